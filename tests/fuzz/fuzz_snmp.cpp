// SNMP answers over the side channel, as the back end relays them: a thread
// plays the back end and answers each query from the input. The input is
//   SELECT (KIND LENGTH VALUE)...
// SELECT picks the PPD (low three bits) and what is asked (bits 3-4: the
// device's encoding, the panel text, a status report); KIND says how each
// query is answered (sidechannel.h).
#include <cups/sidechannel.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "devcheck.h"
#include "harness.h"
#include "sidechannel.h"
#include "platform/textconv.h"
#include "status/channel.h"
#include "status/panel.h"
#include "status/record.h"
#include "status/report.h"
#include "status/snmp.h"

static const char *const kPpds[] = {"korvane-color-laser.ppd", "korvane-mono-laser.ppd",
                                    "korvane-color-ink.ppd",   "korvane-sink.ppd",
                                    "korvane-mfp-fax.ppd",     "korvane-mfp-fax-a3.ppd"};

static void noPause() {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!ReserveFd(4)) {
    fprintf(stderr, "fuzz_snmp: descriptor 4 is in use\n");
    abort();
  }
  setenv("KORVANE_ROOT", SourcePath("bundle").c_str(), 1);
  unsetenv("LANG");
  unsetenv("APPLE_LANGUAGE");
  SetStatusPause(noPause);
  return 0;
}

static void checkPanelText() {
  const char *text = Status().displayText;
  if (!text) return;
  for (const char *p = text; *p; p++)
    if (static_cast<unsigned char>(*p) < 32 || *p == 127)
      CheckFailed("fuzz_snmp", "control byte in the panel text", text);
  if (strlen(text) >= 512) CheckFailed("fuzz_snmp", "panel text too long");
}

static bool knownEncoding(uint32_t e) {
  for (uint32_t k : {0u, uint32_t(kEncodingUTF8), uint32_t(kEncodingWindowsLatin1),
                     uint32_t(kEncodingWindowsLatin2), uint32_t(kEncodingWindowsCyrillic),
                     uint32_t(kEncodingWindowsLatin5), uint32_t(kEncodingShiftJIS),
                     uint32_t(kEncodingInvalidId)})
    if (e == k) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned select = data[0];
  std::vector<SnmpAnswer> answers = ParseSnmpAnswers(data + 1, size - 1);
  if (answers.size() > 600) return -1;

  const std::string ppd = SourcePath("ppd/") + kPpds[(select & 7) % 6];
  setenv("PPD", ppd.c_str(), 1);
  ResetStatusRecord();
  determineModel();
  SetStatusMode(kStatusModeSNMP);

  std::string messages;
  {
    SideChannelPeer peer(std::move(answers));
    StderrCapture capture;
    switch ((select >> 3) & 3) {
    case 0: {
      getDeviceCharCode();
      if (!knownEncoding(EncodingNum()) || EncodingNum() == 0)
        CheckFailed("fuzz_snmp",
                    "encoding " + std::to_string(EncodingNum()) + " after asking the device");
      break;
    }
    case 1:
      getSideChannelSNMPData(kStatusMsgID, 0.5);
      checkPanelText();
      break;
    default:
      getDeviceStatus(0.5);
      checkPanelText();
      break;
    }
    messages = capture.Finish();
  }
  std::string why = CheckSchedulerLines(messages);
  if (!why.empty()) CheckFailed("fuzz_snmp", why, messages.substr(0, 2000));
  return 0;
}

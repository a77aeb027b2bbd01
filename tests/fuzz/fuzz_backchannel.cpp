// The PJL back channel: fuzzed device replies read by the reply parser and
// by a whole status report (reason, message, hold loop). The input is
//   SELECT (LENGTH REPLY)...
// SELECT picks the PPD (low three bits) and the device's text encoding
// before the replies (bits 4-5); each reply arrives as one read (LENGTH 255:
// the rest of the input, up to the reader's 1023 bytes). The scheduler
// lines, the panel text and the reply parser's result are checked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "devcheck.h"
#include "harness.h"
#include "platform/outstream.h"
#include "platform/textconv.h"
#include "status/channel.h"
#include "status/pjlstatus.h"
#include "status/record.h"
#include "status/report.h"

static const char *const kPpds[] = {"korvane-color-laser.ppd", "korvane-mono-laser.ppd",
                                    "korvane-color-ink.ppd",   "korvane-sink.ppd",
                                    "korvane-mfp-fax.ppd",     "korvane-mfp-fax-a3.ppd"};
static const uint32_t kEncodings[] = {0, kEncodingUTF8, kEncodingWindowsLatin1, kEncodingShiftJIS};

static void noPause() {}

static int gSink = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The back channel is descriptor 3; it must be free for the harness.
  if (!ReserveFd(3)) {
    fprintf(stderr, "fuzz_backchannel: descriptor 3 is in use\n");
    abort();
  }
  setenv("KORVANE_ROOT", SourcePath("bundle").c_str(), 1);
  unsetenv("LANG");
  unsetenv("APPLE_LANGUAGE");
  SetStatusPause(noPause);
  gSink = MemoryFile("out", "", 0);
  return 0;
}

// The panel text goes onto "INFO: " lines: one line, no control bytes.
static void checkPanelText(const char *where) {
  const char *text = Status().displayText;
  if (!text) return;
  size_t n = strlen(text);
  if (n >= 512) CheckFailed("fuzz_backchannel", std::string(where) + ": panel text too long");
  for (size_t i = 0; i < n; i++)
    if (static_cast<unsigned char>(text[i]) < 32 || text[i] == 127)
      CheckFailed("fuzz_backchannel", std::string(where) + ": control byte in the panel text",
                  text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned select = data[0];
  std::vector<std::string> replies;
  for (size_t p = 1; p < size;) {
    size_t n = data[p++];
    if (n == 255 || n > size - p) n = std::min<size_t>(size - p, 1023);
    replies.emplace_back(reinterpret_cast<const char *>(data + p), n);
    p += n;
  }
  if (replies.size() > 64) return -1;

  const std::string ppd = SourcePath("ppd/") + kPpds[(select & 7) % 6];
  setenv("PPD", ppd.c_str(), 1);
  ResetStatusRecord();
  determineModel();
  SetStatusMode(kStatusModePJL);
  SetEncodingNum(kEncodings[(select >> 4) & 3]);
  OutSetFd(gSink);

  // The parser alone, on every reply.
  {
    StderrCapture capture;
    for (const std::string &r : replies) {
      int result = parseBackChannelData(r.data(), static_cast<int>(r.size()));
      if (result != 0 && result != 1 && result != static_cast<int>(r.size()))
        CheckFailed("fuzz_backchannel", "parser result " + std::to_string(result) +
                                            " is neither a STATUS value nor the byte count");
      checkPanelText("parser");
    }
    capture.Finish();
  }

  // A status report over the back channel: one read per reply, then the
  // end of the data, which ends any hold. A line the last input left cut
  // off must not carry into this one.
  ResetStatusRecord();
  ResetBackChannelReader();
  determineModel();
  SetStatusMode(kStatusModePJL);
  SetEncodingNum(kEncodings[(select >> 4) & 3]);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) abort();
  for (const std::string &r : replies)
    if (!r.empty() && send(sv[1], r.data(), r.size(), MSG_NOSIGNAL) < 0) break;
  close(sv[1]);
  dup2(sv[0], 3);
  close(sv[0]);
  std::string messages;
  {
    StderrCapture capture;
    getDeviceStatus(0.0);
    checkPanelText("report");
    messages = capture.Finish();
  }
  ReleaseFd(3);
  OutReset();
  if (ftruncate(gSink, 0) != 0 || lseek(gSink, 0, SEEK_SET) != 0) abort();
  std::string why = CheckSchedulerLines(messages);
  if (!why.empty()) CheckFailed("fuzz_backchannel", why, messages.substr(0, 2000));
  return 0;
}

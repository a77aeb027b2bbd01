#include "status/snmp.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/textconv.h"
#include "status/devio.h"
#include "status/panel.h"
#include "status/record.h"

const char kStatusID[] = "1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0";
const char kStatusMsgID[] = "1.3.6.1.2.1.43.16.5.1.2.1.1";
const char kBlackPrintID[] = "1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.26.0";
const char kCharCodeIndexID[] = "1.3.6.1.2.1.43.5.1.1.2.1";
const char kCharCodeID[] = "1.3.6.1.2.1.43.7.1.1.4.1";
const char kLanguageID[] = "1.3.6.1.4.1.6127.2.3.9.4.2.1.5.1.2.12.0";

int getSideChannelSNMPData(const char *oid, double timeout) {
  char buffer[2048];
  int length = static_cast<int>(sizeof(buffer));
  cups_sc_status_t status = DeviceSnmpGet(oid, buffer, &length, timeout);
  if (status != CUPS_SC_STATUS_OK || length <= 0) {
    fprintf(stderr, "%s%s %d\n", "DEBUG: ", "No response!", static_cast<int>(status));
    return 0;
  }
  fprintf(stderr, "%s cupsSideChannelRead %d bytes.\n", "DEBUG: ", length);
  char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (!text) return 0;
  memcpy(text, buffer, static_cast<size_t>(length));
  text[length] = '\0';
  int result;
  if (strcmp(oid, kStatusID) == 0) {
    long long code = strtoll(text, nullptr, 10);
    if (code > 0) SetStatusCode(code);
    result = 1;
  } else if (strcmp(oid, kStatusMsgID) == 0) {
    // The first panel text decides how the device's texts are read.
    if (EncodingNum() == 0) getDeviceCharCode();
    SetDisplayText(convertToUTF8String(text));
    result = 1;
  } else {
    // As atoi reads it, without its overflow.
    long value = strtol(text, nullptr, 10);
    result = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
  }
  free(text);
  return result;
}

// The maker's panel language numbers and the code pages of their text.
static uint32_t languageNumberEncoding(int language) {
  if (language >= 1 && language <= 11) return kEncodingWindowsLatin1;
  switch (language) {
  case 12:
    return kEncodingWindowsLatin5;
  case 13:
  case 16:
  case 17:
  case 18:
  case 20:
    return kEncodingWindowsLatin2;
  case 14:
    return kEncodingShiftJIS;
  case 15:
  case 19:
    return kEncodingWindowsCyrillic;
  default:
    return kEncodingInvalidId;
  }
}

// IANA character-set number of UTF-8.
enum : int { kIanaUTF8 = 106 };

int getDeviceCharCode() {
  switch (GetStatusMode()) {
  case kStatusModePJL:
    if (EncodingNum() != 0) return 0;
    SetEncodingNum(kEncodingInvalidId);
    return -1;
  case kStatusModeSNMP: {
    int index = getSideChannelSNMPData(kCharCodeIndexID, 0.5);
    if (index < 0) {
      fprintf(stderr, "%s getDeviceCharCode(): unknown device charcode\n", "DEBUG: ");
      SetEncodingNum(kEncodingInvalidId);
      return index;
    }
    char oid[128];
    snprintf(oid, sizeof(oid), "%s.%d", kCharCodeID, index);
    int charset = getSideChannelSNMPData(oid, 0.5);
    if (charset == kIanaUTF8) {
      SetEncodingNum(kEncodingUTF8);
      return charset;
    }
    int language = getSideChannelSNMPData(kLanguageID, 0.5);
    SetEncodingNum(languageNumberEncoding(language));
    return language;
  }
  default:
    return -1;
  }
}

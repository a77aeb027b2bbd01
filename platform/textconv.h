// Text conversion between the encodings that the devices use.
//
// Encodings are named by their CoreFoundation CFStringEncoding numbers,
// since the device status record stores them in that form.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  kEncodingASCII = 0x0600,
  kEncodingUTF8 = 0x08000100,
  kEncodingWindowsLatin1 = 0x0500, // Windows-1252
  kEncodingWindowsLatin2 = 0x0501, // Windows-1250
  kEncodingWindowsCyrillic = 0x0502,
  kEncodingWindowsLatin5 = 0x0504, // Windows-1254
  kEncodingShiftJIS = 0x0A01,
  kEncodingInvalidId = 0xFFFFFFFF,
};

// iconv name of an encoding number, or null for one we do not convert.
const char *PlatformEncodingName(uint32_t encoding);

// Converts len bytes of text from one encoding to another into out, which
// holds outSize bytes, and terminates it. Fails (returns false) when an
// encoding is unknown, the input holds bytes that are invalid in the source
// encoding, a character cannot be expressed in the target encoding, or the
// result with its terminator does not fit; out is then an empty string
// (when outSize > 0).
bool PlatformConvertText(const char *src, size_t len, uint32_t from, uint32_t to, char *out,
                         size_t outSize);

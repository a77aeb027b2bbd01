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

// What PlatformUtf8Sequence found at the start of the text.
enum PlatformUtf8Kind {
  kUtf8Character, // one well-formed character
  kUtf8Invalid,   // bytes that begin no character, or a sequence broken off
  kUtf8CutShort,  // the start of a character that the end of the text cuts off
};

// Length of the sequence at the start of len bytes of text (0 when len is
// 0), and its kind in *kind: a well-formed UTF-8 character (Unicode's table
// of well-formed byte sequences: no overlong forms, no surrogates, nothing
// above U+10FFFF), or else the longest start of one that the bytes make
// (at least one byte), which is the unit that a replacement stands for.
size_t PlatformUtf8Sequence(const char *text, size_t len, PlatformUtf8Kind *kind);

// Copies len bytes of UTF-8 text into out (outSize bytes) and terminates
// it, with every invalid sequence replaced by U+FFFD and a character cut
// off at the end of the text left out. Fails (false, out empty when
// outSize > 0) when the result with its terminator does not fit: nothing
// is cut, so no character is split either.
bool PlatformRepairUtf8(const char *src, size_t len, char *out, size_t outSize);

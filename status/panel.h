// The device's panel text in UTF-8.
#pragma once

// text in the device's encoding (status/record.h EncodingNum, which
// getDeviceCharCode of status/snmp.h determines) converted to UTF-8 in the
// converter's own 512-byte buffer, valid until the next call; null when
// text is null, the encoding is undetermined or unusable, the text cannot
// be decoded or the result does not fit. Double quotes are removed from
// converted text; UTF-8 text keeps them, with each invalid sequence
// replaced by U+FFFD and a character cut off at its end left out
// (platform/textconv.h). Control characters become spaces: the text ends
// up on the scheduler's message lines, which it must not be able to split.
const char *convertToUTF8String(const char *text);

// Turns each control character of text (below 0x20, and DEL) into a space.
// Device texts and bundle messages both end up on the scheduler's message
// lines, which they must not be able to split.
void blankControls(char *text);

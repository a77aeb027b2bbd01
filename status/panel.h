// The device's panel text in UTF-8, and the device's text encoding.
#pragma once

// text in the device's encoding (status/record.h EncodingNum; determined
// first when still 0) converted to UTF-8 in the converter's own 512-byte
// buffer, valid until the next call; null when text is null, the encoding
// is unusable, the text cannot be decoded or the result does not fit.
// Double quotes are removed from converted text; UTF-8 text keeps them,
// with each invalid sequence replaced by U+FFFD and a character cut off at
// its end left out (platform/textconv.h). Control characters become
// spaces: the text ends up on the scheduler's message lines, which it must
// not be able to split.
const char *convertToUTF8String(const char *text);

// Turns each control character of text (below 0x20, and DEL) into a space.
// Device texts and bundle messages both end up on the scheduler's message
// lines, which they must not be able to split.
void blankControls(char *text);

// Determines the encoding. PJL mode: the encoding comes only from the
// device's answers to the inquiries, so an undetermined one becomes
// unusable (returns -1; 0 when already known). SNMP mode: asks the device's
// localization and character set, or its panel language; returns the last
// value asked. Other modes: -1, nothing changes.
int getDeviceCharCode();

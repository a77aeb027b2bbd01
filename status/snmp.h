// SNMP questions over the side channel: the objects asked for, the one
// query that decodes their answers, and the device's text encoding that
// the panel texts are read in.
#pragma once

// Maker's device status code (enterprise 6127).
extern const char kStatusID[];
// Printer MIB prtConsoleDisplayBufferText, device 1, line 1: panel text.
extern const char kStatusMsgID[];
// Maker's permission to go on printing in black only.
extern const char kBlackPrintID[];
// Printer MIB prtGeneralCurrentLocalization, device 1.
extern const char kCharCodeIndexID[];
// Printer MIB prtLocalizationCharacterSet, device 1; "." and the
// localization index follow.
extern const char kCharCodeID[];
// Maker's panel language number.
extern const char kLanguageID[];

// Asks one object. For the status object: a positive answer becomes the
// status code, result 1. For the panel-text object: the converted text
// becomes the panel text, result 1 (the device's encoding is determined
// first when still 0). Other objects: the answer read as a
// decimal integer. 0 when no answer came. Dispatches on the OID's text.
int getSideChannelSNMPData(const char *oid, double timeout);

// Determines the encoding. PJL mode: the encoding comes only from the
// device's answers to the inquiries, so an undetermined one becomes
// unusable (returns -1; 0 when already known). SNMP mode: asks the device's
// localization and character set, or its panel language; returns the last
// value asked. Other modes: -1, nothing changes.
int getDeviceCharCode();

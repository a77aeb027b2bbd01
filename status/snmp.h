// SNMP questions over the side channel: the objects asked for and the one
// query that decodes their answers.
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
// becomes the panel text, result 1. Other objects: the answer read as a
// decimal integer. 0 when no answer came. Dispatches on the OID's text.
int getSideChannelSNMPData(const char *oid, double timeout);

// Printer-state reason keywords and the test whether the queue declares
// one. A PPD declares the keywords its queue supports with "cupsIPPReason"
// entries; keywords are compared by their text.
#pragma once

extern const char kGenericMsg[];      // "com.korvane.generic-warning"
extern const char kBlackPrintMsg[];   // "com.korvane.print-black-report"
extern const char kNoBlackPrintMsg[]; // "com.korvane.print-noblack-warning"

// True when the PPD named by the environment variable PPD has a
// "cupsIPPReason" entry for keyword. Reads the file at every call, so the
// answer reflects the file as it is now; false when there is no PPD.
bool isMessageAvailable(const char *keyword);

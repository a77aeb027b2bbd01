// Whether an ink device with an empty colour supply may go on printing in
// black only.
#pragma once

// Asks the device over the current channel, tells the scheduler the
// outcome as a printer-state reason (when the PPD declares it) and returns
// the answer. In PJL mode the inquiry goes into the print data.
bool canBlackPrint();

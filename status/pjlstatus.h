// PJL status exchange over the back channel: the request blocks written
// into the print data, and the reader and parser of the device's replies.
#pragma once

// PJL's Universal Exit Language command, which opens and closes every PJL
// block: the status requests here and the print and fax jobs (printer/,
// fax/) write the same bytes, so they share this one definition.
inline constexpr char kUEL[] = "\x1b%-12345X";

// UEL "@PJL", the inquiries that suit the device kind (code set and
// language when the PPD declares the generic reason and the kind is not 3;
// the current status for a monochrome laser), "@PJL USTATUS DEVICE=ON ",
// UEL; flushed.
void setDeviceOn();
// UEL "@PJL", "@PJL USTATUS DEVICE=OFF ", UEL; flushed.
void setDeviceOff();

// Clears the status code and panel text and reads what the device has sent:
// the first read waits at most timeout seconds, then whatever is already
// waiting is read as well (up to 64 KB). Complete lines are parsed in order,
// so the last status among them is the device's state; a line without its
// end is kept for the next read. A "STATUS=" line is no news here. Returns
// the byte count, 0 at the end of the data, negative on time-out or failure.
int getBackChannelData(double timeout);

// The answer to the black-print inquiry: reads as getBackChannelData does
// until a "STATUS=" line arrives or timeout seconds have passed. 1 for
// "STATUS=TRUE", 0 for any other value, -1 when none came (silence, only
// other data, the end of the data).
int getBlackPrintAnswer(double timeout);

// Forgets a line kept for the next read (the job's channel is closed).
void ResetBackChannelReader();

// The parser alone, on n bytes of reply data (tests): complete lines update
// the device status record, a "STATUS=" line is no news, the unterminated
// rest is dropped. Returns n.
int parseBackChannelData(const char *data, int n);

// PJL status exchange over the back channel: the request blocks written
// into the print data, and the reader and parser of the device's replies.
#pragma once

// UEL "@PJL", the inquiries that suit the device kind (code set and
// language when the PPD declares the generic reason and the kind is not 3;
// the current status for a monochrome laser), "@PJL USTATUS DEVICE=ON ",
// UEL; flushed.
void setDeviceOn();
// UEL "@PJL", "@PJL USTATUS DEVICE=OFF ", UEL; flushed.
void setDeviceOff();

// Clears the status code and panel text, reads what the device sent (at
// most 1023 bytes, waiting at most timeout seconds) and parses it. Returns
// the value of the first "STATUS=" line (1 for "TRUE", else 0), otherwise
// the byte count; 0 for an empty read, negative on time-out or failure.
int getBackChannelData(double timeout);

// The parser alone, on n bytes of reply data (tests and the reader).
int parseBackChannelData(const char *data, int n);

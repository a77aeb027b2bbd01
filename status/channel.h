// Device status channel: selection and lifetime.
//
// Before the first page of a print job the filter chooses how it watches
// the device: PJL over the back channel (USB devices that have one), SNMP
// over the side channel (network devices), or not at all. The choice goes
// into the channel mode of status/record.h.
#pragma once

// The channel mode for this job (status/record.h): 0 for a fax job without
// asking anything; otherwise CheckBackChannel's answer. In mode 2 it
// switches the device's unsolicited status on; in modes 1 and 2 it installs
// the poll timer's SIGALRM handler (unless the timer is switched off,
// status/poll.h).
int BeginBackChannel();
// Closes the channel of `mode` (mode 2 switches unsolicited status off),
// withdraws the reasons the job added and did not withdraw itself, and ends
// with an empty "STATE: " line (through the status line sink,
// status/lines.h).
void EndBackChannel(int mode);

// 2 PJL back channel, 1 SNMP side channel, -1 none.
int CheckBackChannel();

// The printer application has no scheduler to ask: it chooses the channel
// itself. BeginBackChannel then calls choose in place of CheckBackChannel
// (everything else stays); null restores CheckBackChannel.
void SetBackChannelChooser(int (*choose)());
// Fills the model information from the PPD named by the environment
// variable PPD. 1 when the PPD has "cupsCommands", -1 when it has none or
// cannot be opened (the model information is then left as it was).
int determineModel();
// True when DEVICE_URI names an IPP destination.
bool isIPPPrinting();

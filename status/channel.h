// Device status channel: selection and lifetime.
//
// Watching the device (PJL back channel, SNMP side channel, status polls
// and reports) is not built yet. Until it is, BeginBackChannel chooses no
// channel: 0 for a fax job, -1 ("no channel available") for a print job,
// so every print job runs unwatched and nothing is polled.
#pragma once

// Channel modes.
enum : int {
  kStatusModeNone = -1,
  kStatusModeOff = 0,
  kStatusModeSNMP = 1,
  kStatusModePJL = 2,
};

int BeginBackChannel();
// Closes the channel of `mode` and clears the queue's printer-state
// reasons with an empty "STATE: " line.
void EndBackChannel(int mode);

int GetStatusMode();
void SetStatusMode(int mode);

// The status report: what runs at the end of every watched page and at
// every poll of the status timer. It asks the device for its status when
// nothing is pending, turns the code into a printer-state reason, finds a
// message, tells the scheduler with "STATE: " and "INFO: " lines, and holds
// the job while the device needs attention: up to 500 polls, 3 s apart.
#pragma once

// One status report; timeout (seconds) is that of the first poll and of the
// panel-text query.
void getDeviceStatus(double timeout);

// Mode 1: asks the device's panel text into the device status record.
// Other modes: nothing (PJL replies carry the panel text).
void getStatusMessageFromDevice(double timeout);

// keyword with its severity swapped between "-report" and "-warning" (every
// occurrence), in a 128-byte buffer valid until the next call; other
// keywords unchanged; null when keyword is null, not ASCII or too long.
const char *convertWarningErrorStatusMessage(const char *keyword);

// The pause between the polls of a hold: 3 s, during which a cancel acts at
// once. Tests may shorten it with KV_STATUS_PAUSE (seconds, at most 3), or
// replace it (null restores the default).
void SetStatusPause(void (*pause)());

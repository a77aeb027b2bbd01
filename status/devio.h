// The one seam between the status code and the scheduler's channels to the
// device: the back channel (descriptor 3, data the device sends) and the
// side channel (descriptor 4, requests that the back end answers).
//
// Every wait here honours its time-out (libcups's own calls do not always:
// cupsBackChannelRead reads after its select timed out, and a side-channel
// read with a time-out of 0 polls for 0 ms) and lets a pending cancel act at
// once (platform/safepoint.h).
#pragma once

#include <cstddef>
#include <cups/sidechannel.h>
#include <sys/types.h>

// Reads at most n bytes from the back channel, waiting at most timeout
// seconds for data to arrive. Returns the byte count, 0 at the end of the
// data, -1 when nothing came in time or the read failed.
ssize_t DeviceBackChannelRead(char *buffer, size_t n, double timeout);

// CUPS_SC_CMD_GET_BIDI: *length is the size of reply on entry and the
// length of the answer on return.
cups_sc_status_t DeviceGetBidi(char *reply, int *length, double timeout);

// One SNMP GET through the back end. Answers that came too late for an
// earlier query are read away first, and only an answer that names oid is
// taken. *length is the size of data on entry and the value's length on
// return (values longer than data are cut). A time-out of 0 or less waits
// kSnmpMinWait seconds, long enough for the back end to answer at all.
cups_sc_status_t DeviceSnmpGet(const char *oid, char *data, int *length, double timeout);

// The network back ends give up on the device after 1 s.
constexpr double kSnmpMinWait = 1.5;

// The printer application talks to the device over its own connection: it
// replaces the three calls above with its own. A null member keeps the
// scheduler's channel for that call; a null table restores all three. The
// table is copied.
struct DeviceIo {
  ssize_t (*backChannelRead)(char *buffer, size_t n, double timeout);
  cups_sc_status_t (*getBidi)(char *reply, int *length, double timeout);
  cups_sc_status_t (*snmpGet)(const char *oid, char *data, int *length, double timeout);
};
void SetDeviceIo(const DeviceIo *io);

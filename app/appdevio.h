// What the application needs to know of a job's device connection beyond
// PAPPL's device API: where a network device really is (its agent answers
// the filter's SNMP questions there) and whether its connection dropped.
#pragma once

#include <string>

#include <pappl/pappl.h>

// The host of a "socket://host[:port][/...]" device URI; empty for other
// URIs.
std::string AppSocketHost(const char *uri);

// The address of a network device (socket://, and PAPPL's snmp:// and
// dnssd:// devices): where the connection went, numeric, else the
// socket:// URI's host; empty for other devices.
std::string AppDeviceNetworkHost(pappl_device_t *device, const char *deviceUri);

// True when the network device's connection (deviceUri socket://, snmp://
// or dnssd://) was reset or hung up: a drop that PAPPL's buffered writes do
// not report. False for other devices.
bool AppDeviceConnectionLost(pappl_device_t *device, const char *deviceUri);

// Shuts a network device's connection down (PAPPL still closes it), so
// that a write blocked on a device that takes no data returns. Does
// nothing for other devices.
void AppDeviceShutdown(pappl_device_t *device, const char *deviceUri);

// How a job's data ended on its device (AppDeviceFinishJob).
enum class AppDeviceEnd {
  kTaken,     // the device has it all (or the device is no network device)
  kStalled,   // the device took none of what was left for the time limit
  kLost,      // the device dropped the connection first
  kCancelled, // the job was cancelled while it waited
};

// How long a device may take none of a job's last data before the job is
// given up: $KORVANE_DEVICE_TIMEOUT seconds, else 90 (the wait of CUPS's
// socket back end for the device to finish).
double AppDeviceTimeout();

// Ends a job on a network device as CUPS's socket back end does: shuts the
// connection's write side and, when wait is set, waits until the device
// has taken the data (it closes its side, or nothing is left unacknowledged)
// while cancelled() is false. *unsent: the bytes the device did not take.
// Without wait (a cancelled or failed job) the data left goes out on its
// own. kTaken at once for other devices.
AppDeviceEnd AppDeviceFinishJob(pappl_device_t *device, const char *deviceUri, bool wait,
                                bool (*cancelled)(void *), void *data, size_t *unsent);

// Gives a job a connection of its own: PAPPL 1.3.1 keeps a printer's
// connection open while jobs are queued, also one a job finished, one shut
// down after a cancel or one the device closed, and the next job's data met
// a closed connection ("Broken pipe"). Such a connection is replaced with a
// new one to the same address. False with *error set when that fails.
// Does nothing for other devices or a connection that is still open.
bool AppDeviceReconnect(pappl_device_t *device, const char *deviceUri, std::string *error);

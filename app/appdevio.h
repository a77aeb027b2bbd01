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

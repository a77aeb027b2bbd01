// The status channel on the application's own connection to the device:
// what status/devio.h asks the scheduler's back and side channels for, the
// application answers from the PAPPL device connection (PJL replies) and
// over UDP (SNMP, app/appsnmp.h).
#pragma once

#include <cstddef>
#include <string>
#include <cups/sidechannel.h>
#include <pappl/pappl.h>
#include <sys/types.h>

// Aims the three channel calls of status/devio.h at this job's device (the
// connection the job code writes to) and at the host of deviceUri. job may
// be null (no cancel to watch).
void AppDevIoOpen(pappl_job_t *job, pappl_device_t *device, const char *deviceUri);
// Restores the scheduler's channels.
void AppDevIoClose();

// The address of a network device (socket://, and PAPPL's snmp:// and
// dnssd:// devices): where the connection went, else the socket:// URI's
// host; null for other devices.
const char *AppDevIoHost();

// The host of a "socket://host[:port][/...]" device URI; empty for other
// URIs.
std::string AppSocketHost(const char *uri);

// True once the job being watched is cancelled.
bool AppDevIoCancelled();

// Writes the PJL status inquiry through the output writer and waits at most
// timeout seconds for a "CODE=" reply: whether the device answers PJL on
// this connection.
bool AppDevIoAnswersPjl(double timeout);

// The channel calls themselves (installed by AppDevIoOpen).
ssize_t AppBackChannelRead(char *buffer, size_t n, double timeout);
cups_sc_status_t AppGetBidi(char *reply, int *length, double timeout);
cups_sc_status_t AppSnmpGetChannel(const char *oid, char *data, int *length, double timeout);

// True when the network device's connection (deviceUri socket://, snmp://
// or dnssd://) was reset or hung up: a drop that PAPPL's buffered writes do
// not report. False for other devices.
bool AppDeviceConnectionLost(pappl_device_t *device, const char *deviceUri);

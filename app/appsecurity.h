// The printer application on a network: which device URIs a printer may
// have, where the server listens, who may use the administrative web
// pages, and whether raw device data reaches a printer.
#pragma once

#include <pappl/pappl.h>

// True for the device URI schemes a printer of the family can have:
// socket, usb, snmp and dnssd. Everything else (PAPPL's file scheme
// above all, which writes wherever the server may write) is refused, and
// so is a socket URI without a host and a port.
bool AppDeviceUriAllowed(const char *uri);

// Adds the TCP listeners: hostname as PAPPL takes it ("*" for every
// address), or, when it is null or empty, the loopback addresses only
// (127.0.0.1, and ::1 where the machine has IPv6). False, with a message
// on standard error, when a listener cannot be made (the port is taken).
bool AppAddListeners(pappl_system_t *system, const char *hostname);

// Whether the client may use the administrative web pages: an
// administrator of this machine (AppClientIsAdministrator) always; any
// other only once an administrator password or a PAM authentication
// service is set, which PAPPL then asks for.
bool AppClientMayAdminister(pappl_client_t *client);

// Raw device data: documents in the printers' device format or of an
// unrecognized application/octet-stream. Refused unless allowed (the
// server option allow-raw-data=yes): such a job is aborted with
// document-format-error before anything reaches the device. Call before
// the system runs.
void AppAddRawDataFilters(pappl_system_t *system, const char *deviceFormat, bool allowed);

// Whether raw device data was allowed (AppAddRawDataFilters). A document
// declared in the device format is then refused at submit already; an
// application/octet-stream one is not, since clients send that name for
// documents the server is to type itself.
bool AppRawDataAllowed();

// The allow-raw-data server option: true for yes/true/on, false when it is
// missing or no/false/off; *valid is false for any other value.
bool AppRawDataOption(const char *value, bool *valid);

// Who may do what on the server, as cupsd's default policy has it:
// anyone may print and query; a job's owner or an administrator may
// cancel, hold or release it; the printers' and the system's operations
// are for administrators; other users' jobs are listed without their
// names. Requests whose Host: is none of the server's own names are
// refused, so that a web page cannot reach the server under a name of its
// own (DNS rebinding).
#pragma once

#include <pappl/pappl.h>

// The administrators and the server's other names, from the server
// options: admin-group (a group whose members administer the server,
// "lpadmin" unless set; "none" for root and the server's user only) and
// server-alias (more names clients may give in Host:, separated by commas
// or spaces; "*" takes any, as cupsd's ServerAlias). False, with a
// message on standard error, for a group that does not exist. Call before
// the system runs.
bool AppSetAccess(pappl_system_t *system, const char *adminGroup, const char *aliases);

// Whether the client is an administrator by who it is on this machine:
// root, the server's own user or a member of the administrators' group,
// on the domain socket (its peer credentials) or on a loopback address
// (the owner of the connecting socket, which the kernel knows).
bool AppClientIsAdministrator(pappl_client_t *client);

// Whether the client may administer the server: HTTP_STATUS_CONTINUE for
// an administrator (AppClientIsAdministrator, or a user of the
// auth-service whom PAPPL authenticated in the administrators' group),
// else the status to answer with.
http_status_t AppAdminStatus(pappl_client_t *client);

// Whether HOST (a Host: value, with or without its port) names this
// server: localhost, the server's host name, this machine's host name
// (also with .local), an address of this machine, or an alias.
bool AppHostAllowed(pappl_system_t *system, const char *host);

// The client the calling thread serves (null when it is done), so that a
// request's Host: can be checked where PAPPL reads the request's header.
// The connection thread (app/appguard.cpp) sets it.
void AppAccessSetThreadClient(pappl_client_t *client);

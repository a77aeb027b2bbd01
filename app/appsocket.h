// One server per domain socket: a server that starts while another serves
// (or is still loading its printers) must not take the other's socket path
// (listening there removes the path first). Each socket has a lock file
// beside it that its server holds for as long as it runs.
#pragma once

#include <string>

// The domain socket PAPPL's main loop listens on for the sub-commands of
// this user: the temporary folder's NAME<uid>.sock, as root
// $SNAP_COMMON/NAME.sock or /run/NAME.sock.
std::string AppMainloopSocketPath(const char *name);

// Takes path's lock file (path + ".lock") for the rest of the process's
// life. False, with a message on standard error, when another process holds
// it or when a server answers on path (one that takes no lock); a socket
// left behind by a server that died is free to take.
bool AppClaimDomainSocket(const char *program, const std::string &path);

// DNS-SD device discovery only where a daemon answers.
#pragma once

// Call once at start, before PAPPL lists, checks or opens any device.
// Without an avahi-daemon (or without the system bus) PAPPL 1.3.1 hands a
// null client to avahi_service_browser_new, which aborts the process: the
// "dnssd" scheme then lists nothing and refuses to open, and the other
// device schemes stay PAPPL's own. Returns whether DNS-SD is available.
bool AppGuardDnssd();

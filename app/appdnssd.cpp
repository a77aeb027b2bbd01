// The DNS-SD guard: PAPPL 1.3.1 browses, resolves and advertises through
// one avahi client that it makes on first use. When that client cannot be
// made (no avahi-daemon, no system bus), advertising is skipped, but
// listing devices (the Add Printer page, Find-Devices, the `devices`
// sub-command) and opening a dnssd:// device call avahi with a null client
// and the process aborts on avahi's assertion.
#include "app/appdnssd.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <dlfcn.h>

#include <pappl/pappl.h>

// Whether a client of the daemon can be made now. Without
// AVAHI_CLIENT_NO_FAIL, avahi_client_new fails at once when the daemon
// does not answer, instead of waiting for it.
static bool daemonAnswers() {
  AvahiSimplePoll *poll = avahi_simple_poll_new();
  if (!poll) return false;
  int error = 0;
  AvahiClient *client = avahi_client_new(
      avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
  const bool ok = client != nullptr;
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return ok;
}

static bool refuseOpen(pappl_device_t *device, const char *uri, const char *) {
  papplDeviceError(device, "Unable to open '%s': DNS-SD is not available (no avahi-daemon).", uri);
  return false;
}

static void noClose(pappl_device_t *) {}

static ssize_t noRead(pappl_device_t *, void *, size_t) {
  return -1;
}

static ssize_t noWrite(pappl_device_t *, const void *, size_t) {
  return -1;
}

bool AppGuardDnssd() {
  if (daemonAnswers()) return true;
  // PAPPL adds its schemes only while its table is empty, and ignores a
  // scheme that is already there: the stand-in goes in first, then PAPPL's
  // own (their dnssd entry is dropped as a duplicate). The adders are
  // exported but not in PAPPL's headers; without them nothing is changed.
  using Adder = void (*)();
  static const char *const kAdders[] = {
      "_papplDeviceAddFileScheme", "_papplDeviceAddNetworkSchemes", "_papplDeviceAddUSBScheme"};
  Adder adders[3];
  for (int i = 0; i < 3; i++) {
    adders[i] = reinterpret_cast<Adder>(dlsym(RTLD_DEFAULT, kAdders[i]));
    if (!adders[i]) return false;
  }
  papplDeviceAddScheme2("dnssd", PAPPL_DEVTYPE_DNS_SD, nullptr, refuseOpen, noClose, noRead,
                        noWrite, nullptr, nullptr, nullptr);
  for (Adder add : adders)
    add();
  return false;
}

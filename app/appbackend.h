// The back end's side of a filter's side channel, as CUPS's network and USB
// back ends serve it: requests arrive on the application's end of the
// socket pair that is the filter's descriptor 4, and are answered from what
// the application knows of the job's device.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What the answers need to know of the device.
struct AppBackendDevice {
  bool bidi = false;    // the device connection can be read (GET_BIDI)
  std::string deviceId; // IEEE 1284 device ID (GET_DEVICE_ID); empty: none
  std::string snmpHost; // the network device's agent; empty: SNMP requests
                        // are not implemented (a USB device)
};

class AppSideChannelServer {
public:
  // fd: the application's end of the socket pair, non-blocking. drain is
  // called for DRAIN_OUTPUT: it sends everything the filter wrote so far to
  // the device and returns false when that failed. cancelled ends SNMP
  // waits early (a cancelled job); it may be empty.
  AppSideChannelServer(int fd, AppBackendDevice device, std::function<bool()> drain,
                       std::function<bool()> cancelled);

  // Reads from the socket once, at most a message's worth (call it when
  // poll reports POLLIN; what is left keeps the socket readable), and
  // answers every request that is complete; a request split over several
  // reads waits for its rest. Returns false once the filter closed its end
  // or the socket failed; a malformed request is answered with
  // CUPS_SC_STATUS_BAD_MESSAGE and does not end the channel. An answer the
  // filter does not take within kReplyWait seconds (it does not read them)
  // fails the socket too: from then on Service() returns false at once.
  bool Service();

  static constexpr double kReplyWait = 3.0;
  // How long an SNMP request waits for the agent, as the scheduler's
  // network back ends wait.
  static constexpr double kSnmpWait = 1.0;

private:
  // One message: 4 bytes of header, at most 65535 bytes of data.
  static constexpr size_t kMaxMessage = 4 + 65535;

  // False when the answer could not be sent.
  bool answer(unsigned char command, const char *data, size_t length);
  bool answerSnmp(unsigned char command, const char *data, size_t length);
  bool reply(unsigned char command, unsigned char status, const char *data, size_t length);
  static bool snmpCancelled(void *self);

  int fd_;
  AppBackendDevice device_;
  std::function<bool()> drain_;
  std::function<bool()> cancelled_;
  std::vector<char> pending_; // bytes of a request not yet complete
  bool failed_ = false;       // the socket failed or an answer was not taken
};

#include "app/appbackend.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <cups/sidechannel.h>

#include "app/appsnmp.h"
#include "platform/clock.h"

namespace {
// The longest OID text a request may carry: more arcs than SNMP allows
// (128 of up to ten digits) are refused before any parsing.
constexpr size_t kMaxOidText = kAppSnmpOidTextSize - 1;

bool isOidText(const char *text, size_t n) {
  if (n == 0 || n > kMaxOidText) return false;
  for (size_t i = 0; i < n; i++)
    if ((text[i] < '0' || text[i] > '9') && text[i] != '.') return false;
  return true;
}
} // namespace

AppSideChannelServer::AppSideChannelServer(int fd, AppBackendDevice device,
                                           std::function<bool()> drain,
                                           std::function<bool()> cancelled)
    : fd_(fd), device_(std::move(device)), drain_(std::move(drain)),
      cancelled_(std::move(cancelled)) {}

bool AppSideChannelServer::Service() {
  if (failed_) return false;
  // Whatever is pending is less than one message (complete ones were
  // answered), so there is always room, and the buffer never passes
  // kMaxMessage bytes.
  size_t have = pending_.size();
  size_t room = kMaxMessage - have;
  pending_.resize(kMaxMessage);
  ssize_t n;
  do {
    n = read(fd_, pending_.data() + have, room);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    pending_.resize(have);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    failed_ = true;
    return false;
  }
  pending_.resize(have + static_cast<size_t>(n));
  if (n == 0) {
    // The filter is gone; half a request left behind needs no answer.
    failed_ = true;
    return false;
  }

  size_t at = 0;
  while (pending_.size() - at >= 4) {
    const unsigned char *head = reinterpret_cast<const unsigned char *>(pending_.data() + at);
    size_t length = (static_cast<size_t>(head[2]) << 8) | head[3];
    if (pending_.size() - at < 4 + length) break;
    if (!answer(head[0], pending_.data() + at + 4, length)) {
      failed_ = true;
      return false;
    }
    at += 4 + length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

bool AppSideChannelServer::answer(unsigned char command, const char *data, size_t length) {
  switch (command) {
  case CUPS_SC_CMD_GET_BIDI: {
    char bidi =
        static_cast<char>(device_.bidi ? CUPS_SC_BIDI_SUPPORTED : CUPS_SC_BIDI_NOT_SUPPORTED);
    return reply(command, CUPS_SC_STATUS_OK, &bidi, 1);
  }
  case CUPS_SC_CMD_GET_DEVICE_ID: {
    if (device_.deviceId.empty()) return reply(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0);
    size_t n = device_.deviceId.size();
    if (n > kMaxMessage - 4) n = kMaxMessage - 4;
    return reply(command, CUPS_SC_STATUS_OK, device_.deviceId.data(), n);
  }
  case CUPS_SC_CMD_DRAIN_OUTPUT:
    if (!drain_) return reply(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0);
    return reply(command, drain_() ? CUPS_SC_STATUS_OK : CUPS_SC_STATUS_IO_ERROR, nullptr, 0);
  case CUPS_SC_CMD_GET_STATE: {
    char state = static_cast<char>(CUPS_SC_STATE_ONLINE);
    return reply(command, CUPS_SC_STATUS_OK, &state, 1);
  }
  case CUPS_SC_CMD_GET_CONNECTED: {
    char connected = static_cast<char>(CUPS_SC_CONNECTED);
    return reply(command, CUPS_SC_STATUS_OK, &connected, 1);
  }
  case CUPS_SC_CMD_SNMP_GET:
  case CUPS_SC_CMD_SNMP_GET_NEXT:
    return answerSnmp(command, data, length);
  default:
    // SOFT_RESET: nothing here to reset (the scheduler's network back ends
    // do not implement it either). Unknown codes may be a newer libcups's.
    return reply(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0);
  }
}

bool AppSideChannelServer::snmpCancelled(void *self) {
  const AppSideChannelServer *server = static_cast<const AppSideChannelServer *>(self);
  return server->cancelled_ && server->cancelled_();
}

bool AppSideChannelServer::answerSnmp(unsigned char command, const char *data, size_t length) {
  // The checks come in the order of the scheduler's back ends: a request
  // too short to hold an OID is bad even where SNMP is not implemented.
  if (length < 2) return reply(command, CUPS_SC_STATUS_BAD_MESSAGE, nullptr, 0);
  if (device_.snmpHost.empty() || !AppSnmpHostIsSafe(device_.snmpHost.c_str()))
    return reply(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0);
  // The filter is not trusted: the OID must end in its NUL inside the
  // message, and be digits and dots of a bounded length.
  const char *nul = static_cast<const char *>(memchr(data, '\0', length));
  size_t oidLength = nul ? static_cast<size_t>(nul - data) : 0;
  if (!nul || !isOidText(data, oidLength))
    return reply(command, CUPS_SC_STATUS_BAD_MESSAGE, nullptr, 0);
  std::string requested(data, oidLength);

  // The answer is "OID\0value". The OID is written the way the request
  // wrote it (with or without a leading dot), so that a walk's test of
  // "is this still under the OID I began with" holds in both forms.
  std::string out;
  out.resize(kMaxMessage - 4);
  char next[kAppSnmpOidTextSize];
  std::string name;
  AppSnmpResult r;
  int valueLength = 0;
  if (command == CUPS_SC_CMD_SNMP_GET) {
    name = requested;
    valueLength = static_cast<int>(out.size() - name.size() - 1);
    r = AppSnmpGet(device_.snmpHost.c_str(), requested.c_str(), &out[name.size() + 1], &valueLength,
                   kSnmpWait, snmpCancelled, this);
  } else {
    // The value goes to a buffer of its own until the name's length is
    // known.
    std::string value(out.size() - kAppSnmpOidTextSize - 1, '\0');
    valueLength = static_cast<int>(value.size());
    r = AppSnmpGetNext(device_.snmpHost.c_str(), requested.c_str(), next, sizeof(next), &value[0],
                       &valueLength, kSnmpWait, snmpCancelled, this);
    if (r == kAppSnmpOk) {
      name = (requested[0] == '.' ? "." : "") + std::string(next);
      memcpy(&out[name.size() + 1], value.data(), static_cast<size_t>(valueLength));
    }
  }
  switch (r) {
  case kAppSnmpOk:
    break;
  case kAppSnmpNoObject:
    // As the scheduler's back ends pass on an agent's error answer: the
    // OID it echoes (the request's), no value. A walk ends on it, the OID
    // being the one it sent last.
    name = requested;
    valueLength = 0;
    break;
  case kAppSnmpBadRequest:
    return reply(command, CUPS_SC_STATUS_BAD_MESSAGE, nullptr, 0);
  default:
    // No answer in time: the back ends say IO_ERROR and send no data.
    return reply(command, CUPS_SC_STATUS_IO_ERROR, nullptr, 0);
  }
  memcpy(&out[0], name.data(), name.size());
  out[name.size()] = '\0';
  return reply(command, CUPS_SC_STATUS_OK, out.data(),
               name.size() + 1 + static_cast<size_t>(valueLength));
}

bool AppSideChannelServer::reply(unsigned char command, unsigned char status, const char *data,
                                 size_t length) {
  // One write for the whole message: libcups reads an answer with a single
  // read() and takes a short one for a bad message.
  std::vector<char> message(4 + length);
  message[0] = static_cast<char>(command);
  message[1] = static_cast<char>(status);
  message[2] = static_cast<char>((length >> 8) & 0xff);
  message[3] = static_cast<char>(length & 0xff);
  if (length > 0) memcpy(message.data() + 4, data, length);

  double deadline = PlatformMonotonicSeconds() + kReplyWait;
  size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL: a filter gone away must not raise SIGPIPE in the
    // application.
    ssize_t n = send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd_, message.data() + sent, message.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    double left = deadline - PlatformMonotonicSeconds();
    if (left <= 0) return false;
    struct pollfd p = {fd_, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(left * 1000.0 + 0.999));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

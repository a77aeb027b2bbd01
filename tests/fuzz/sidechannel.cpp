#include "sidechannel.h"

#include <cups/sidechannel.h>

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "tests/scframe.h"

std::vector<SnmpAnswer> ParseSnmpAnswers(const uint8_t *p, size_t n) {
  std::vector<SnmpAnswer> answers;
  for (size_t at = 0; at + 2 <= n;) {
    // The loop condition keeps n - at - 2 from wrapping. Bytes 0 5 'a' 'b' give kind 0 and length
    // min(5, 2) = 2; a lone last byte is ignored.
    size_t length = std::min<size_t>(p[at + 1], n - at - 2);
    answers.push_back({p[at], std::string(reinterpret_cast<const char *>(p + at + 2), length)});
    at += 2 + length;
  }
  return answers;
}

static bool readFull(int fd, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One message in the side channel's framing: command, status, 16-bit
// length, data.
static void sendMessage(int fd, unsigned command, cups_sc_status_t status,
                        const std::string &payload) {
  const std::string m = SideChannelFrame(static_cast<int>(command), status, payload);
  if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) < 0) return;
}

SideChannelPeer::SideChannelPeer(std::vector<SnmpAnswer> answers) : answers_(std::move(answers)) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || dup2(sv[0], 4) < 0) abort();
  close(sv[0]);
  fd_ = sv[1];
  thread_ = std::thread(&SideChannelPeer::serve, this);
}

SideChannelPeer::~SideChannelPeer() {
  // This must come while descriptor 4 is still the socket: the blocked read in serve then sees end
  // of file, so join returns. fd_ stays open until the thread is done with it.
  shutdown(4, SHUT_RDWR);
  ReleaseFd(4);
  thread_.join();
  close(fd_);
}

void SideChannelPeer::serve() {
  size_t next = 0;
  for (;;) {
    unsigned char head[4];
    if (!readFull(fd_, head, 4)) return;
    std::string oid((head[2] << 8) | head[3], '\0');
    if (!readFull(fd_, &oid[0], oid.size())) return;
    if (!oid.empty() && oid.back() == '\0') oid.pop_back();
    if (head[0] == CUPS_SC_CMD_GET_BIDI) {
      sendMessage(fd_, head[0], CUPS_SC_STATUS_OK, std::string(1, CUPS_SC_BIDI_SUPPORTED));
      continue;
    }
    if (head[0] != CUPS_SC_CMD_SNMP_GET || next >= answers_.size()) {
      sendMessage(fd_, head[0], CUPS_SC_STATUS_NOT_IMPLEMENTED, "");
      continue;
    }
    // One request uses up one answer, even for kind 1, which sends two messages.
    const SnmpAnswer &a = answers_[next++];
    const std::string name = (a.kind & 4 ? "." : "") + oid;
    switch (a.kind & 3) {
    case 0:
      sendMessage(fd_, head[0], CUPS_SC_STATUS_OK, name + '\0' + a.value);
      break;
    case 1:
      sendMessage(fd_, head[0], CUPS_SC_STATUS_OK,
                  std::string("1.3.6.1.2.1.1.1.0\0", 18) + a.value);
      sendMessage(fd_, head[0], CUPS_SC_STATUS_OK, name + '\0' + a.value);
      break;
    case 2:
      sendMessage(fd_, head[0], CUPS_SC_STATUS_IO_ERROR, "");
      break;
    default:
      sendMessage(fd_, head[0], CUPS_SC_STATUS_OK, name + '\0');
      break;
    }
  }
}

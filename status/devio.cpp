#include "status/devio.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/safepoint.h"

enum : int { kBackChannelFd = 3, kSideChannelFd = 4 };

static DeviceIo gIo = {nullptr, nullptr, nullptr};

void SetDeviceIo(const DeviceIo *io) {
  gIo = io ? *io : DeviceIo{nullptr, nullptr, nullptr};
}

// Waits until fd is readable or the deadline passes: 1 readable, 0 time-out,
// -1 failure. A cancel that is pending acts before the wait (its signal may
// have come between two waits, where no wait was interrupted) and whenever
// a signal interrupts it; the wait goes on after other signals.
static int waitReadable(int fd, double deadline) {
  for (;;) {
    SafePointCancelCheck();
    double left = deadline - PlatformMonotonicSeconds();
    int ms = left <= 0 ? 0 : static_cast<int>(left * 1000.0 + 0.999);
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
    if (r == 0) return 0;
    if (errno != EINTR && errno != EAGAIN) return -1;
    SafePointCancelCheck();
  }
}

ssize_t DeviceBackChannelRead(char *buffer, size_t n, double timeout) {
  if (gIo.backChannelRead) return gIo.backChannelRead(buffer, n, timeout);
  if (waitReadable(kBackChannelFd, PlatformMonotonicSeconds() + (timeout > 0 ? timeout : 0)) != 1)
    return -1;
  // Data (or the end of it) is waiting, so libcups's read does not block.
  return cupsBackChannelRead(buffer, n, 0.0);
}

cups_sc_status_t DeviceGetBidi(char *reply, int *length, double timeout) {
  if (gIo.getBidi) return gIo.getBidi(reply, length, timeout);
  return cupsSideChannelDoRequest(CUPS_SC_CMD_GET_BIDI, reply, length, timeout);
}

// Side-channel messages carry at most 65535 bytes of data.
static char gAnswer[65536];

// Reads exactly n bytes of a message that has begun to arrive.
static bool readFully(char *p, size_t n) {
  double deadline = PlatformMonotonicSeconds() + 1.0;
  while (n > 0) {
    ssize_t r = read(kSideChannelFd, p, n);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN) ||
               waitReadable(kSideChannelFd, deadline) != 1) {
      return false;
    }
  }
  return true;
}

// Reads one message in the side channel's framing (command, status, 16-bit
// length, data). cupsSideChannelRead takes whatever one read brings, so a
// late answer and the next one, arriving together, would cost the second.
static bool readMessage(cups_sc_command_t *command, cups_sc_status_t *status, int *length) {
  unsigned char head[4];
  if (!readFully(reinterpret_cast<char *>(head), sizeof(head))) return false;
  size_t n = (static_cast<size_t>(head[2]) << 8) | head[3];
  if (!readFully(gAnswer, n)) return false;
  *command = static_cast<cups_sc_command_t>(head[0]);
  *status = static_cast<cups_sc_status_t>(head[1]);
  *length = static_cast<int>(n);
  return true;
}

// OIDs are compared without a leading dot, which some back ends add.
static bool sameOid(const char *a, const char *b) {
  if (*a == '.') a++;
  if (*b == '.') b++;
  return strcmp(a, b) == 0;
}

cups_sc_status_t DeviceSnmpGet(const char *oid, char *data, int *length, double timeout) {
  if (gIo.snmpGet) return gIo.snmpGet(oid, data, length, timeout);
  int size = *length;
  *length = 0;
  if (!oid || size < 0) return CUPS_SC_STATUS_BAD_MESSAGE;
  cups_sc_command_t command;
  cups_sc_status_t status;
  int got;
  // Late answers to earlier queries would otherwise pass for this one's.
  while (waitReadable(kSideChannelFd, 0) == 1 && readMessage(&command, &status, &got)) {
  }

  double wait = timeout > 0 ? timeout : kSnmpMinWait;
  double deadline = PlatformMonotonicSeconds() + wait;
  if (cupsSideChannelWrite(CUPS_SC_CMD_SNMP_GET, CUPS_SC_STATUS_NONE, oid,
                           static_cast<int>(strlen(oid)) + 1, wait) != 0)
    return CUPS_SC_STATUS_TIMEOUT;
  for (;;) {
    int r = waitReadable(kSideChannelFd, deadline);
    if (r == 0) return CUPS_SC_STATUS_TIMEOUT;
    if (r < 0 || !readMessage(&command, &status, &got)) return CUPS_SC_STATUS_IO_ERROR;
    if (command != CUPS_SC_CMD_SNMP_GET) continue;
    // An answer without data names no object; after the read-away above it
    // can only be this query's (a back end's error answer).
    if (status != CUPS_SC_STATUS_OK || got <= 0) return status;
    // The payload is "OID\0value".
    const char *nul = static_cast<const char *>(memchr(gAnswer, '\0', static_cast<size_t>(got)));
    if (!nul || !sameOid(gAnswer, oid)) continue;
    int valueLength = got - static_cast<int>(nul - gAnswer) - 1;
    if (valueLength > size) valueLength = size;
    memcpy(data, nul + 1, static_cast<size_t>(valueLength));
    *length = valueLength;
    return CUPS_SC_STATUS_OK;
  }
}

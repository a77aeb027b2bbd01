/*
 * kvusb.c - test back end that stands in for a bidirectional USB printer
 * speaking PJL. It is installed as "usb" in the private scheduler's own
 * ServerBin only (the filter watches the device over PJL for usb:// URIs
 * alone); never into the system's back-end folder.
 *
 * The device URI names the test's folder: usb://Korvane/E2E?serial=E2E1&dir=DIR
 * - the print data goes to DIR/usb-JOB.bin;
 * - DIR/status holds the device's condition, "ready" or "paperout"; the
 *   back end answers each "@PJL USTATUS DEVICE=ON" in the data with it, and
 *   sends it unsolicited whenever the file changes, as a device does while
 *   unsolicited status is on (the filter then polls with a 0 s time-out, so
 *   nothing is sent on request alone);
 * - every reply goes to DIR/usb-JOB.replies too, so the test can see what
 *   the filter was told;
 * - side-channel requests are answered like the libusb back end does.
 * Build: cc -O2 -o usb kvusb.c -lcups
 */
#include <cups/cups.h>
#include <cups/backend.h>
#include <cups/sidechannel.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char device_id[] = "MFG:Korvane;MDL:E2E Color Laser;CMD:PJL,PWGRASTER;CLS:PRINTER;";
static char dir[1024];
static int replies_fd = -1;
static int drain_pending;

static void side_channel(void)
{
  cups_sc_command_t cmd;
  cups_sc_status_t st;
  char data[2048];
  int len = sizeof(data);

  if (cupsSideChannelRead(&cmd, &st, data, &len, 1.0)) return;
  switch (cmd) {
    case CUPS_SC_CMD_GET_BIDI:      data[0] = CUPS_SC_BIDI_SUPPORTED; len = 1; st = CUPS_SC_STATUS_OK; break;
    case CUPS_SC_CMD_GET_DEVICE_ID: len = (int)strlen(device_id); memcpy(data, device_id, (size_t)len); st = CUPS_SC_STATUS_OK; break;
    case CUPS_SC_CMD_GET_STATE:     data[0] = CUPS_SC_STATE_ONLINE; len = 1; st = CUPS_SC_STATUS_OK; break;
    case CUPS_SC_CMD_GET_CONNECTED: data[0] = 1; len = 1; st = CUPS_SC_STATUS_OK; break;
    /* Data is written as it comes, so the output is drained once read. */
    case CUPS_SC_CMD_DRAIN_OUTPUT:  drain_pending = 1; return;
    case CUPS_SC_CMD_SOFT_RESET:    len = 0; st = CUPS_SC_STATUS_OK; break;
    default:                        len = 0; st = CUPS_SC_STATUS_NOT_IMPLEMENTED; break;
  }
  fprintf(stderr, "DEBUG: kvusb: side-channel command %d answered %d\n", (int)cmd, (int)st);
  cupsSideChannelWrite(cmd, st, data, len, 1.0);
}

/* The condition in DIR/status ("ready" when the file is missing). */
static void read_condition(char *cond, size_t size)
{
  char path[1100];
  FILE *f;
  snprintf(path, sizeof(path), "%s/status", dir);
  snprintf(cond, size, "ready");
  if ((f = fopen(path, "r")) == NULL) return;
  if (fgets(cond, (int)size, f)) cond[strcspn(cond, "\r\n \t")] = '\0';
  fclose(f);
}

static void send_status(const char *cond, const char *why)
{
  char reply[512];
  int n;
  if (!strcmp(cond, "paperout"))
    n = snprintf(reply, sizeof(reply), "@PJL USTATUS DEVICE\r\nCODE=60148\r\nDISPLAY=\"PAPER OUT\"\r\nONLINE=TRUE\r\n\f");
  else
    n = snprintf(reply, sizeof(reply), "@PJL USTATUS DEVICE\r\nCODE=10001\r\nDISPLAY=\"READY\"\r\nONLINE=TRUE\r\n\f");
  ssize_t w = cupsBackChannelWrite(reply, (size_t)n, 1.0);
  if (replies_fd >= 0 && write(replies_fd, reply, (size_t)n) != n) fputs("DEBUG: kvusb: short write\n", stderr);
  fprintf(stderr, "DEBUG: kvusb: %s status %s: back channel took %zd of %d bytes\n", why, cond, w, n);
}

/* The directory from the URI's "dir=" field (it runs to the end). */
static int uri_dir(void)
{
  const char *uri = getenv("DEVICE_URI"), *p;
  if (!uri || (p = strstr(uri, "dir=")) == NULL) return -1;
  snprintf(dir, sizeof(dir), "%s", p + 4);
  return 0;
}

int main(int argc, char *argv[])
{
  static const char on[] = "@PJL USTATUS DEVICE=ON";
  char path[1100], buf[65536 + sizeof(on)], cond[64], now[64];
  size_t keep = 0;
  int in = 0, out;

  setbuf(stderr, NULL);
  if (argc == 1) {
    puts("direct usb://Korvane/E2E \"Korvane E2E\" \"Korvane E2E (test back end)\" \"MFG:Korvane;MDL:E2E Color Laser;\" \"\"");
    return CUPS_BACKEND_OK;
  }
  if (argc < 6 || argc > 7) { fputs("Usage: usb job user title copies options [file]\n", stderr); return CUPS_BACKEND_FAILED; }
  if (uri_dir()) { fputs("ERROR: kvusb: no dir= in DEVICE_URI\n", stderr); return CUPS_BACKEND_STOP; }
  /* Like the real back ends: a cancel lets the filter's closing data through. */
  if (argc == 6) signal(SIGTERM, SIG_IGN);
  /* A status change after the filter has gone must not end the back end. */
  signal(SIGPIPE, SIG_IGN);
  if (argc == 7 && (in = open(argv[6], O_RDONLY)) < 0) return CUPS_BACKEND_FAILED;
  snprintf(path, sizeof(path), "%s/usb-%s.bin", dir, argv[1]);
  if ((out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0) { perror("ERROR: kvusb: capture"); return CUPS_BACKEND_FAILED; }
  snprintf(path, sizeof(path), "%s/usb-%s.replies", dir, argv[1]);
  replies_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fputs("STATE: -connecting-to-device\n", stderr);
  read_condition(cond, sizeof(cond));

  for (;;) {
    struct pollfd p[2] = { { in, POLLIN, 0 }, { CUPS_SC_FD, POLLIN, 0 } };
    if (poll(p, 2, 100) < 0) { if (errno == EINTR) continue; break; }
    if (p[1].revents & POLLIN) side_channel();
    if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) p[1].fd = -1;

    read_condition(now, sizeof(now));
    if (strcmp(now, cond)) { snprintf(cond, sizeof(cond), "%s", now); send_status(cond, "unsolicited"); }

    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(in, buf + keep, sizeof(buf) - keep - 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (write(out, buf + keep, (size_t)n) != n) fputs("DEBUG: kvusb: short write\n", stderr);
      /* The request may straddle two reads: the tail of the last one is kept. */
      size_t have = keep + (size_t)n, i;
      for (i = 0; i + sizeof(on) - 1 <= have; i++)
        if (!memcmp(buf + i, on, sizeof(on) - 1)) { send_status(cond, "requested"); i += sizeof(on) - 2; }
      keep = have < sizeof(on) - 1 ? have : sizeof(on) - 1;
      if (i > have - keep) keep = have - i;   /* a match's bytes are not kept */
      memmove(buf, buf + have - keep, keep);
    }
    if (drain_pending) {
      drain_pending = 0;
      cupsSideChannelWrite(CUPS_SC_CMD_DRAIN_OUTPUT, CUPS_SC_STATUS_OK, NULL, 0, 1.0);
    }
  }
  close(out);
  if (replies_fd >= 0) close(replies_fd);
  return CUPS_BACKEND_OK;
}

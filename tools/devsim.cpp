// kvdevsim: runs one filter the way cupsd and a CUPS back end would, with a
// scripted device behind the back and side channels, and writes down what
// the filter did on a timeline. This file starts the filter; the device is
// in devsim_server.cpp, the scenario reader in devsim_scenario.cpp.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devsim_scenario.h"
#include "devsim_server.h"

// Replays a print job's surroundings for one filter process and logs what passes through its
// descriptors. Scenario lines are parsed into globals, the filter is forked with pipes and a
// socket on descriptors 0 to 4, and a single-threaded poll loop then does the rest. Each turn runs
// due timers, feeds stdin, works out the pacing limits, polls, handles ready descriptors and
// checks whether the child has ended. Handlers rarely write straight to the back channel: they
// queue bytes that a later writable poll sends. The scenario must be read before the fork, and
// descriptors 3 and 4 are set up in the parent only after it.
extern char **environ;

// This text doubles as the reference for the scenario language and the log format, so a change to
// parseLine, to a default below or to a logEvent format needs the matching change here.
static const char kUsage[] =
    "usage: kvdevsim [-s scenario] [-i raster-file] [-o stdout-file] [-e stderr-file]\n"
    "                [-l log-file] [-P ppd] -- FILTER job-id user title copies options [file]\n"
    "\n"
    "Runs FILTER once as cupsd and a CUPS back end would and plays the device:\n"
    "stdin is a pipe fed from the raster file, stdout and stderr are pipes that are\n"
    "recorded, descriptor 3 is the back channel (a pipe kvdevsim writes with\n"
    "cupsBackChannelWrite) and descriptor 4 the side channel (a socket kvdevsim\n"
    "answers with cupsSideChannelRead/Write). argv[0] is the queue name ($PRINTER).\n"
    "\n"
    "Options:\n"
    "  -s FILE  scenario (below); without one the device is a bidirectional USB printer\n"
    "           that answers nothing on the back channel\n"
    "  -i FILE  raster input for the filter's stdin (default: none, stdin ends at once)\n"
    "  -o FILE  records the filter's stdout byte for byte (default: read and dropped)\n"
    "  -e FILE  records the filter's stderr byte for byte (default: read and dropped)\n"
    "  -l FILE  timeline log, one event a line; \"-\" is kvdevsim's stderr (default: none)\n"
    "  -P FILE  sets PPD for the filter\n"
    "  -h       this text\n"
    "\n"
    "Environment of the filter: kvdevsim's own, then DEVICE_URI=usb://Korvane/Test?serial=1,\n"
    "PRINTER=kvtest, CONTENT_TYPE=application/vnd.cups-raster, FINAL_CONTENT_TYPE=\n"
    "printer/$PRINTER, SOFTWARE=CUPS/2.4.2, CHARSET=utf-8, CUPS_SERVERBIN=/usr/lib/cups,\n"
    "CUPS_DATADIR=/usr/share/cups, CUPS_FILETYPE=document, PRINTER_STATE_REASONS=none,\n"
    "LANG=en_US.UTF-8 if unset, PPD from -P; then the scenario's env and unset lines.\n"
    "\n"
    "Exit status: the filter's, 128+N when signal N ended it, 127 when FILTER cannot be\n"
    "run, 125 when kvdevsim itself fails (bad usage or scenario, I/O errors).\n"
    "\n"
    "Scenario: one directive a line; blank lines and lines starting with # are skipped.\n"
    "Arguments are separated by blanks; \"...\" quotes one with blanks in it. The last\n"
    "argument (VALUE, DATA) is the rest of the line without trailing blanks, or one\n"
    "quoted string. Escapes work everywhere: \\r \\n \\f \\t \\\\ \\\" \\xNN. A status N is\n"
    "0-7 or its libcups name: NONE OK IO_ERROR TIMEOUT NO_RESPONSE BAD_MESSAGE TOO_BIG\n"
    "NOT_IMPLEMENTED. OIDs match with or without a leading dot.\n"
    "  env NAME VALUE          sets NAME in the filter's environment\n"
    "  unset NAME              removes NAME from it\n"
    "  device-id VALUE         the GET_DEVICE_ID answer (default\n"
    "                          MFG:Korvane;MDL:Test;CMD:PJL;CLS:PRINTER;)\n"
    "  bidi BYTE               GET_BIDI answers OK and this byte (default 1)\n"
    "  bidi status N           GET_BIDI answers status N without data\n"
    "  bidi silent             GET_BIDI is never answered\n"
    "  snmp OID VALUE          SNMP_GET of OID answers OK, \"OID\\0VALUE\"; repeated lines\n"
    "                          make a sequence: the Nth GET gets the Nth, the last repeats\n"
    "  snmp-status OID N       adds \"status N, no data\" to OID's sequence\n"
    "  snmp-delay OID SECONDS  OID's answers go out this long after the request; other\n"
    "                          requests are served meanwhile\n"
    "  snmp-default MODE       GET of an OID not listed: empty (OK, empty value, as the\n"
    "                          network back ends), notimpl (NOT_IMPLEMENTED, as the usb\n"
    "                          back end; the default), timeout (status TIMEOUT), silent\n"
    "                          (no answer)\n"
    "  pjl-on PREFIX DATA      each stdout line that begins with PREFIX writes DATA into\n"
    "                          the back channel; every matching rule fires. Lines end at\n"
    "                          LF (a CR before it is dropped) and at a UEL; they are\n"
    "                          assembled across reads\n"
    "  pjl-delay SECONDS       pjl-on rules after this line write that much later\n"
    "  raster-time SECONDS     feeds the raster evenly over about this long\n"
    "                          (default: as fast as the filter reads)\n"
    "  raster-hold             after the raster, stdin stays open (no EOF) until the\n"
    "                          filter exits or a signal directive is applied\n"
    "  stdout-rate BYTES       reads the filter's stdout at most this many bytes a\n"
    "                          second (a slow device: the filter's writes block)\n"
    "  stdout-close BYTES      stops reading the filter's stdout after this many bytes\n"
    "                          and closes it (the device went away: writes fail)\n"
    "  backchannel-flood SECONDS DATA  writes DATA into the back channel every SECONDS\n"
    "                          (0: whenever the pipe has room) until the filter ends\n"
    "  at T backchannel DATA   writes DATA into the back channel T seconds after start\n"
    "  at T snmp OID VALUE     from T on OID answers VALUE (consecutive lines with the\n"
    "  at T snmp-status OID N  same T and OID make a sequence)\n"
    "  at T signal NAME        sends TERM, INT, KILL, HUP, QUIT, USR1 or USR2 to the filter\n"
    "  at T closebackchannel   closes kvdevsim's end of the back channel (filter sees EOF)\n"
    "Other side-channel requests: GET_DEVICE_ID, GET_STATE (online), GET_CONNECTED (1),\n"
    "DRAIN_OUTPUT, SOFT_RESET answer OK; SNMP_GET_NEXT and the rest NOT_IMPLEMENTED.\n"
    "An SNMP answer carries the OID with a leading dot, as CUPS's network back end.\n"
    "\n"
    "Log: \"SECONDS KIND DETAILS\", SECONDS (%.3f) since the filter started. Kinds:\n"
    "  start FILTER ARGS...              the filter was started\n"
    "  sc CMD -> status=N(NAME) len=L data=D  a side-channel request and its answer\n"
    "  sc CMD -> no answer               a request left unanswered (bidi silent)\n"
    "  sc error ... / sc N late answers not sent  a failed read or write, answers\n"
    "                                    still due when the filter ended\n"
    "  snmp GET OID -> status=N(NAME) \"VALUE\"  an SNMP request and its answer\n"
    "  snmp GET OID -> due T / no answer a delayed or unanswered SNMP request\n"
    "  snmp set OID N answers            an at-snmp directive took effect\n"
    "  rule \"PREFIX\" -> N bytes [due T] a pjl-on rule matched\n"
    "  bc write N \"DATA\"                 bytes written into the back channel\n"
    "  bc close / bc error ...           the back channel was closed or failed\n"
    "  pjl OFFSET LINE                   a stdout line starting with @PJL, at this offset\n"
    "  ff OFFSET                         a form feed right after a UEL (ESC%-12345X)\n"
    "  out OFFSET LEN                    a chunk read from the filter's stdout\n"
    "  stderr LINE                       a line the filter wrote to stderr\n"
    "  raster done BYTES                 the whole raster was fed\n"
    "  raster cut BYTES                  the filter closed stdin or ended after BYTES\n"
    "  raster close                      stdin was closed after raster-hold\n"
    "  out close BYTES                   stdout was closed after BYTES (stdout-close)\n"
    "  bc flood N BYTES                  the Nth flood write (logged for N = 1, 2, 4, ...)\n"
    "  signal NAME                       a signal was sent to the filter; TERM, INT\n"
    "                                    and HUP sent to kvdevsim are passed on too\n"
    "  exit STATUS [signal NAME]         the filter ended\n"
    "Lines and data in the log are escaped and cut after 512 bytes.\n";

// Moves a descriptor out of the way of 0-4 and keeps it from the filter.
static int high(int fd) {
  if (fd < 0) return fd;
  // F_DUPFD_CLOEXEC picks the lowest free number from 20 up. The copy made by dup2 in the child
  // does not inherit the close-on-exec flag, so descriptors 0 to 4 survive the exec.
  int h = fcntl(fd, F_DUPFD_CLOEXEC, 20);
  if (h < 0) fail("cannot move a descriptor: %s", strerror(errno));
  close(fd);
  return h;
}

static void nonBlocking(int fd) {
  // Adds the flag to those already set. The two ends of a pipe have separate flags, so making
  // kvdevsim's end non-blocking leaves the filter's end blocking, as filters expect.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

static int openOutput(const char *path) {
  // No path means no recording; the -1 is what later tests such as gOutFile >= 0 look for.
  if (!path) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot create %s: %s", path, strerror(errno));
  return high(fd);
}

static std::vector<std::string> filterEnvironment(const char *ppd,
                                                  const std::vector<EnvOp> &envOps) {
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&env](const std::string &name, const std::string &value) {
    for (auto &e : env)
      if (e.first == name) {
        e.second = value;
        return;
      }
    env.emplace_back(name, value);
  };
  for (char **e = environ; *e; e++) {
    const char *eq = strchr(*e, '=');
    if (eq) env.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  set("DEVICE_URI", "usb://Korvane/Test?serial=1");
  set("PRINTER", "kvtest");
  set("CONTENT_TYPE", "application/vnd.cups-raster");
  set("FINAL_CONTENT_TYPE", "printer/kvtest");
  set("SOFTWARE", "CUPS/2.4.2");
  set("CHARSET", "utf-8");
  set("CUPS_SERVERBIN", "/usr/lib/cups");
  set("CUPS_DATADIR", "/usr/share/cups");
  set("CUPS_FILETYPE", "document");
  set("PRINTER_STATE_REASONS", "none");
  if (!getenv("LANG")) set("LANG", "en_US.UTF-8");
  if (ppd) set("PPD", ppd);
  bool finalTypeSet = false;
  for (const EnvOp &op : envOps) {
    if (op.name == "FINAL_CONTENT_TYPE") finalTypeSet = true;
    if (op.name == "PRINTER" && !op.unset && !finalTypeSet)
      set("FINAL_CONTENT_TYPE", "printer/" + op.value);
    if (op.unset) {
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&op](const std::pair<std::string, std::string> &e) {
                                 return e.first == op.name;
                               }),
                env.end());
    } else {
      set(op.name, op.value);
    }
  }
  std::vector<std::string> out;
  for (const auto &e : env)
    out.push_back(e.first + "=" + e.second);
  return out;
}

[[noreturn]] static void usage(int status) {
  fputs(kUsage, status ? stderr : stdout);
  exit(status);
}

int main(int argc, char *argv[]) {
  const char *scenario = nullptr, *input = nullptr, *outPath = nullptr, *errPath = nullptr,
             *logPath = nullptr, *ppd = nullptr;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    const char *opt = argv[i];
    if (strcmp(opt, "-h") == 0 || strcmp(opt, "--help") == 0) usage(0);
    if (opt[0] != '-' || strlen(opt) != 2 || !strchr("sioelP", opt[1]) || i + 1 >= argc) {
      fprintf(stderr, "kvdevsim: bad option %s\n", opt);
      usage(kSimFailure);
    }
    const char *value = argv[++i];
    switch (opt[1]) {
    case 's':
      scenario = value;
      break;
    case 'i':
      input = value;
      break;
    case 'o':
      outPath = value;
      break;
    case 'e':
      errPath = value;
      break;
    case 'l':
      logPath = value;
      break;
    case 'P':
      ppd = value;
      break;
    }
  }
  int nargs = argc - i - 1;
  if (i >= argc || nargs < 6 || nargs > 7) {
    fputs("kvdevsim: give -- FILTER job-id user title copies options [file]\n", stderr);
    usage(kSimFailure);
  }
  char **filterArgs = argv + i + 1;
  Scenario script;
  if (scenario) {
    std::string error;
    if (!readScenario(scenario, &script, &error)) fail("%s", error.c_str());
  }

  // Every descriptor kvdevsim keeps sits above 20 so that 3 and 4 are free
  // for libcups' back-end calls once the filter runs.
  Channels ch;
  if (logPath && strcmp(logPath, "-") != 0) {
    int fd = openOutput(logPath);
    FILE *log = fdopen(fd, "w");
    if (!log) fail("cannot open the log: %s", strerror(errno));
    openTimeline(log);
  } else if (logPath) {
    openTimeline(stderr);
  }
  ch.outFile = openOutput(outPath);
  ch.errFile = openOutput(errPath);
  if (input) {
    ch.rasterIn = open(input, O_RDONLY);
    if (ch.rasterIn < 0) fail("cannot open %s: %s", input, strerror(errno));
    ch.rasterIn = high(ch.rasterIn);
    struct stat st;
    if (fstat(ch.rasterIn, &st) == 0 && S_ISREG(st.st_mode)) ch.rasterSize = st.st_size;
  }

  int in[2], out[2], err[2], bc[2], sc[2], wake[2];
  if (pipe(in) || pipe(out) || pipe(err) || pipe(bc) || pipe(wake) ||
      socketpair(AF_LOCAL, SOCK_STREAM, 0, sc))
    fail("cannot make pipes: %s", strerror(errno));
  for (int *pair : {in, out, err, bc, sc, wake}) {
    pair[0] = high(pair[0]);
    pair[1] = high(pair[1]);
  }
  nonBlocking(wake[0]);
  nonBlocking(wake[1]);

  std::vector<std::string> env = filterEnvironment(ppd, script.envOps);
  std::vector<char *> envp;
  std::string queue = "kvtest";
  for (std::string &e : env) {
    envp.push_back(&e[0]);
    if (e.compare(0, 8, "PRINTER=") == 0) queue = e.substr(8);
  }
  envp.push_back(nullptr);
  // cupsd passes the queue name as argv[0].
  std::vector<char *> fargv;
  fargv.push_back(&queue[0]);
  for (int k = 1; k <= nargs - 1; k++)
    fargv.push_back(filterArgs[k]);
  fargv.push_back(nullptr);

  catchSignals(wake);
  signal(SIGPIPE, SIG_IGN);

  startClock();
  // Until the child has dropped our handlers, a signal sent to it (an early
  // "at T signal") would run kvdevsim's handler there and be lost: keep signals
  // pending over the fork.
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  pid_t child = fork();
  if (child < 0) fail("cannot fork: %s", strerror(errno));
  if (child == 0) {
    // cupsd starts filters with default signal handling; a signal that came
    // meanwhile acts as soon as the mask is cleared, as it would on a
    // filter that has not installed its handlers yet.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
      sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    dup2(bc[0], 3);
    dup2(sc[1], 4);
    long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 5; fd < limit; fd++)
      close(fd);
    execve(filterArgs[0], fargv.data(), envp.data());
    fprintf(stderr, "kvdevsim: cannot run %s: %s\n", filterArgs[0], strerror(errno));
    _exit(127);
  }
  setFilter(child);
  sigprocmask(SIG_SETMASK, &saved, nullptr);

  // The back-end ends go to 3 and 4, where libcups looks for them.
  if (dup2(bc[1], 3) < 0 || dup2(sc[0], 4) < 0) fail("cannot set up 3 and 4: %s", strerror(errno));
  for (int fd : {in[0], out[1], err[1], bc[0], sc[1], bc[1], sc[0]})
    close(fd);
  ch.stdinW = in[1];
  ch.outR = out[0];
  ch.errR = err[0];
  nonBlocking(ch.stdinW);
  nonBlocking(ch.outR);
  nonBlocking(ch.errR);

  std::string args;
  for (int k = 0; k < nargs; k++)
    args += std::string(k ? " " : "") + filterArgs[k];
  logEvent("start %s", escape(args, false).c_str());

  int status = serve(std::move(script), ch);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

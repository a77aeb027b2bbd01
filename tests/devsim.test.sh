#!/bin/bash
# Checks kvdevsim, the device simulator, against a stand-in filter built here
# on libcups' real filter-side calls (cupsSideChannelDoRequest,
# cupsSideChannelSNMPGet, cupsBackChannelRead): side-channel answers, SNMP
# sequences, defaults and delays, pjl-on replies with their exact bytes, timed
# back-channel data, signals, raster pacing, byte-exact recording of stdout
# and stderr, the timeline log, and scenario errors.
# Usage: bash tests/devsim.test.sh BUILD_DIR SOURCE_DIR
set -u
BUILD=${1:?build dir}
SOURCE=$(cd "${2:?source dir}" && pwd)
SIM=$BUILD/tools/kvdevsim

T=$(mktemp -d /tmp/kvdevsim.XXXXXX)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1

. "$SOURCE/tests/checks.sh"

[ -x "$SIM" ] || { echo "FAIL: $SIM is missing"; exit 1; }
command -v cc >/dev/null || { echo "FAIL: cc is missing"; exit 1; }

# The stand-in filter runs the ";"-separated commands in argv[5] and writes
# what it got, with its own clock, to $KVCLIENT_OUT.
cat >client.c <<'EOF'
#include <cups/cups.h>
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

static FILE *res;
static struct timespec t0;

static double elapsed(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)(t.tv_sec - t0.tv_sec) + (double)(t.tv_nsec - t0.tv_nsec) / 1e9;
}

/* Printable ASCII as is, every other byte (and the backslash) as \xNN. */
static void show(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)p[i];
    if (c >= 32 && c < 127 && c != '\\') fputc(c, res);
    else fprintf(res, "\\x%02x", c);
  }
  fputc('\n', res);
}

static void writeAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) exit(97);
    p += w;
    n -= (size_t)w;
  }
}

static void copyFile(const char *path, int fd) {
  char buf[4096];
  ssize_t n;
  int in = open(path, O_RDONLY);
  while (in >= 0 && (n = read(in, buf, sizeof(buf))) > 0) writeAll(fd, buf, (size_t)n);
  close(in);
}

int main(int argc, char **argv) {
  static char data[65536];
  clock_gettime(CLOCK_MONOTONIC, &t0);
  res = fopen(getenv("KVCLIENT_OUT"), "w");
  if (!res || argc < 6) return 99;
  setvbuf(res, NULL, _IOLBF, 0);
  fprintf(res, "argv0 %s argc %d\n", argv[0], argc);
  for (char *cmd = strtok(argv[5], ";"); cmd; cmd = strtok(NULL, ";")) {
    char arg[256];
    double timeout;
    int n, len = sizeof(data);
    if (sscanf(cmd, "sc %d %lf", &n, &timeout) == 2) {
      cups_sc_status_t st = cupsSideChannelDoRequest((cups_sc_command_t)n, data, &len, timeout);
      fprintf(res, "%.3f sc %d status=%d data=", elapsed(), n, (int)st);
      show(data, st == CUPS_SC_STATUS_OK ? (size_t)len : 0);
    } else if (sscanf(cmd, "snmpraw %255s", arg) == 1) {
      /* The answer as it is on the wire, OID included. */
      cups_sc_command_t rc;
      cups_sc_status_t st;
      cupsSideChannelWrite(CUPS_SC_CMD_SNMP_GET, CUPS_SC_STATUS_NONE, arg, (int)strlen(arg) + 1,
                           1.0);
      int r = cupsSideChannelRead(&rc, &st, data, &len, 1.0);
      fprintf(res, "%.3f snmpraw r=%d cmd=%d status=%d data=", elapsed(), r, (int)rc, (int)st);
      show(data, r ? 0 : (size_t)len);
    } else if (sscanf(cmd, "scread %lf", &timeout) == 1) {
      /* Whatever message is waiting on the side channel. */
      cups_sc_command_t rc;
      cups_sc_status_t st;
      int r = cupsSideChannelRead(&rc, &st, data, &len, timeout);
      fprintf(res, "%.3f scread r=%d cmd=%d status=%d data=", elapsed(), r, (int)rc, (int)st);
      show(data, r ? 0 : (size_t)len);
    } else if (sscanf(cmd, "snmp %255s %lf", arg, &timeout) == 2) {
      len = 4096;
      cups_sc_status_t st = cupsSideChannelSNMPGet(arg, data, &len, timeout);
      fprintf(res, "%.3f snmp %s status=%d len=%d value=", elapsed(), arg, (int)st,
              st == CUPS_SC_STATUS_OK ? len : 0);
      show(data, st == CUPS_SC_STATUS_OK ? (size_t)len : 0);
    } else if (sscanf(cmd, "bc %lf %d", &timeout, &n) == 2) {
      /* Back-channel bytes until n form feeds, EOF or the timeout. */
      size_t got = 0;
      int eof = 0, feeds = 0;
      double end = elapsed() + timeout;
      while (!eof && feeds < n && got < sizeof(data)) {
        double left = end - elapsed();
        if (left <= 0) break;
        fd_set rs;
        FD_ZERO(&rs);
        FD_SET(3, &rs);
        struct timeval tv = {(time_t)left, (suseconds_t)((left - (double)(long)left) * 1e6)};
        if (select(4, &rs, NULL, NULL, &tv) <= 0) break;
        ssize_t r = cupsBackChannelRead(data + got, sizeof(data) - got, 0.0);
        if (r <= 0) eof = 1;
        for (ssize_t i = 0; i < r; i++) feeds += data[got + (size_t)i] == '\f';
        if (r > 0) got += (size_t)r;
      }
      fprintf(res, "%.3f bc eof=%d data=", elapsed(), eof);
      show(data, got);
    } else if (strncmp(cmd, "pjl ", 4) == 0) {
      printf("%s\r\n", cmd + 4);
      fflush(stdout);
      fprintf(res, "%.3f wrote %s\n", elapsed(), cmd + 4);
    } else if (strncmp(cmd, "pjlslow ", 8) == 0) {
      /* The line in two writes, so it spans two reads on the other side. */
      size_t all = strlen(cmd + 8), half = all / 2;
      writeAll(1, cmd + 8, half);
      usleep(150000);
      writeAll(1, cmd + 8 + half, all - half);
      writeAll(1, "\r\n", 2);
    } else if (strncmp(cmd, "cat ", 4) == 0) {
      copyFile(cmd + 4, 1);
    } else if (strncmp(cmd, "errcat ", 7) == 0) {
      copyFile(cmd + 7, 2);
    } else if (strncmp(cmd, "env ", 4) == 0) {
      const char *v = getenv(cmd + 4);
      fprintf(res, "env %s%s%s\n", cmd + 4, v ? "=" : " unset", v ? v : "");
    } else if (strcmp(cmd, "stdin") == 0) {
      /* Copies stdin to stdout, noting when the first and last bytes came. */
      double first = -1, last = -1;
      long total = 0;
      ssize_t r;
      while ((r = read(0, data, sizeof(data))) > 0) {
        if (first < 0) first = elapsed();
        last = elapsed();
        total += r;
        writeAll(1, data, (size_t)r);
      }
      fprintf(res, "%.3f stdin bytes=%ld first=%.3f last=%.3f\n", elapsed(), total, first, last);
    } else if (sscanf(cmd, "sleep %lf", &timeout) == 1) {
      usleep((useconds_t)(timeout * 1e6));
    } else if (sscanf(cmd, "exit %d", &n) == 1) {
      return n;
    } else {
      fprintf(res, "unknown command %s\n", cmd);
      return 98;
    }
  }
  fprintf(res, "%.3f done\n", elapsed());
  return 0;
}
EOF
cc -O2 -Wall -Werror -o client client.c -lcups || { echo "FAIL: cannot build the client"; exit 1; }

# run NAME SCENARIO COMMANDS [kvdevsim options...]: runs the client under
# kvdevsim; NAME.res, .log, .out, .err and .rc (the exit status) are left.
run() {
  local name=$1 scenario=$2 commands=$3
  shift 3
  printf '%b' "$scenario" >"$name.scn"
  KVCLIENT_OUT=$PWD/$name.res timeout 30 "$SIM" -s "$name.scn" -l "$name.log" -o "$name.out" \
    -e "$name.err" "$@" -- ./client 42 tester "a title" 1 "$commands" 2>"$name.simerr"
  echo $? >"$name.rc"
}
rcIs() { [ "$(cat "$1.rc")" = "$2" ]; }
# has FILE TEXT: FILE has a line that is exactly TEXT.
has() { grep -qxF -- "$2" "$1"; }
# Field 1 of the first line matching an extended regex, "" if none.
timeOf() { grep -m1 -E -- "$2" "$1" | cut -d' ' -f1; }
# within VALUE LOW HIGH: LOW <= VALUE < HIGH, VALUE a number.
within() { [ -n "$1" ] && awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v < hi) }'; }

echo "== a USB device: environment, pjl-on replies, timed back channel, recording"
UEL=$'\033%-12345X'
{ printf '%s@PJL\r\n@PJL SET RESOLUTION=600\r\n@PJL ENTER LANGUAGE=PWGRASTER\n' "$UEL"
  head -c 150000 /dev/urandom | tr '@' 'x'; printf '%s' "$UEL"; } >head.bin
{ printf '%s\f%s@PJL EOJ NAME="a title"\r\n%s' "$UEL" "$UEL" "$UEL"; } >tail.bin
{ printf 'DEBUG: one\nINFO: two\r\n'; head -c 10000 /dev/zero | tr '\0' 'L'; printf '\n'
  printf 'bin \001\377\t end\n'; printf 'no newline'; } >errdata.bin
export KVTEST_GONE=present
run usb 'env KVTEST_VAR "a b\\tc"\nunset KVTEST_GONE\n# replies\n
pjl-on "@PJL USTATUS DEVICE=ON" CODE=10001\\r\\nDISPLAY="READY"\\r\\nONLINE=TRUE\\r\\n\\f\n
pjl-on "@PJL INFO" "@PJL INFO STATUS\\r\\nCODE=10001\\r\\n\\f"\n
pjl-on "@PJL INFO STATUS" second rule\\f\n
pjl-delay 0.3\npjl-on "@PJL INQUIRE LANG" LANG=EN\\r\\n\\f\n
at 1.0 backchannel "@PJL USTATUS JOB\\r\\nEND\\r\\n\\f"\n' \
  "env KVTEST_VAR;env KVTEST_GONE;env DEVICE_URI;env PRINTER;env SOFTWARE;env PPD;cat head.bin;\
pjlslow @PJL USTATUS DEVICE=ON ;bc 2 1;pjl @PJL INFO STATUS;bc 2 2;pjl @PJL INQUIRE LANG;bc 2 1;\
bc 2 1;errcat errdata.bin;cat tail.bin" -P /some/queue.ppd
check "exit status is the filter's (0)" rcIs usb 0
check "argv[0] is the queue name, argv[1..5] are passed" has usb.res "argv0 kvtest argc 6"
for line in $'env KVTEST_VAR=a b\tc' "env KVTEST_GONE unset" "env DEVICE_URI=usb://Korvane/Test?serial=1" \
  "env PRINTER=kvtest" "env SOFTWARE=CUPS/2.4.2" "env PPD=/some/queue.ppd"; do
  check "filter environment: $line" has usb.res "$line"
done
check "USTATUS DEVICE=ON (sent in two pieces) gets its reply, byte for byte" \
  grep -qE '^[0-9.]+ bc eof=0 data=CODE=10001\\x0d\\x0aDISPLAY="READY"\\x0d\\x0aONLINE=TRUE\\x0d\\x0a\\x0c$' usb.res
check "INFO STATUS fires both matching rules, in order" \
  grep -qE '^[0-9.]+ bc eof=0 data=@PJL INFO STATUS\\x0d\\x0aCODE=10001\\x0d\\x0a\\x0csecond rule\\x0c$' usb.res
check "a pjl-delay rule's reply comes" grep -qE '^[0-9.]+ bc eof=0 data=LANG=EN\\x0d\\x0a\\x0c$' usb.res
ruleAt=$(timeOf usb.log '^[0-9.]+ rule "@PJL INQUIRE LANG" -> 10 bytes due')
replyAt=$(timeOf usb.log '^[0-9.]+ bc write 10 "LANG=EN')
check "the pjl-delay 0.3 reply goes out 0.3 s after the line (rule $ruleAt, write $replyAt)" \
  within "$(awk -v a="$ruleAt" -v b="$replyAt" 'BEGIN { print b - a }')" 0.28 0.6
check "at 1.0 backchannel arrives" grep -qE '^[0-9.]+ bc eof=0 data=@PJL USTATUS JOB\\x0d\\x0aEND\\x0d\\x0a\\x0c$' usb.res
jobAt=$(timeOf usb.log ' bc write 24 "@PJL USTATUS JOB\\r\\nEND\\r\\n\\f"$')
check "at 1.0 backchannel is written at 1.0 s ($jobAt)" within "$jobAt" 1.0 1.3
printf '@PJL USTATUS DEVICE=ON \r\n@PJL INFO STATUS\r\n@PJL INQUIRE LANG\r\n' >mid.bin
cat head.bin mid.bin tail.bin >expected.out
check "stdout is recorded byte for byte" cmp -s usb.out expected.out
check "stderr is recorded byte for byte" cmp -s usb.err errdata.bin
# grep's byte offsets of every "@PJL" (there is no "@" in the random part).
grep -boa $'@PJL[^\r]*' expected.out | sed -E 's/^([0-9]+):/pjl \1 /' >expected.pjl
grep -E '^[0-9.]+ pjl ' usb.log | cut -d' ' -f2- >got.pjl
check "the log lists all $(wc -l <expected.pjl) @PJL lines with their offsets (after a UEL, across reads)" \
  cmp -s got.pjl expected.pjl
ff=$(($(stat -c %s head.bin) + $(stat -c %s mid.bin) + 9))
check "the log marks the one form feed after a UEL, at offset $ff" \
  [ "$(grep -E '^[0-9.]+ ff ' usb.log | cut -d' ' -f2-)" = "ff $ff" ]
check "the out chunks are contiguous and add up to the stdout size" \
  awk -v size="$(stat -c %s expected.out)" '$2 == "out" { if ($3 != sum) exit 1; sum += $4 }
    END { exit sum != size }' usb.log
cut -d' ' -f2- usb.log >usb.events
for line in "stderr DEBUG: one" 'stderr INFO: two\r' 'stderr bin \x01\xff\t end' "stderr no newline" \
  "stderr $(head -c 512 /dev/zero | tr '\0' L)...(10000 bytes)"; do
  check "stderr line in the log: ${line:0:40}" has usb.events "$line"
done
check "the log starts with start and ends with exit 0" \
  bash -c "head -1 usb.log | grep -qE '^0\.0[0-9]{2} start ./client 42 tester a title 1 ' &&
    tail -1 usb.log | grep -qE '^[0-9.]+ exit 0$'"
check "log times never go back" awk '$1 < last { exit 1 } { last = $1 }' usb.log

echo "== side channel: GET_BIDI variants and the other commands"
# scenario line | client result for GET_BIDI (command 3)
while IFS='|' read -r line expected; do
  run bidi "$line\n" "sc 3 0.4;sc 4 1;sc 5 1;sc 8 1;sc 2 1;sc 7 1"
  check "'${line:-no scenario line}': GET_BIDI gives $expected" grep -qE "^[0-9.]+ sc 3 $expected\$" bidi.res
  check "'${line:-no scenario line}': then GET_DEVICE_ID, GET_STATE, GET_CONNECTED, DRAIN_OUTPUT OK, SNMP_GET_NEXT not implemented" \
    bash -c 'grep -qE "sc 4 status=1 data=MFG:Korvane;MDL:Test;CMD:PJL;CLS:PRINTER;$" bidi.res &&
      grep -qE "sc 5 status=1 data=\\\\x01$" bidi.res && grep -qE "sc 8 status=1 data=\\\\x01$" bidi.res &&
      grep -qE "sc 2 status=1 data=$" bidi.res && grep -qE "sc 7 status=7 data=$" bidi.res'
done <<'EOF'
|status=1 data=\\x01
bidi 0|status=1 data=\\x00
bidi 255|status=1 data=\\xff
bidi status 7|status=7 data=
bidi status NO_RESPONSE|status=4 data=
bidi silent|status=3 data=
EOF
check "bidi silent: the client waited its 0.4 s ($(timeOf bidi.res ' sc 3 '))" \
  within "$(timeOf bidi.res ' sc 3 ')" 0.38 1.0
check "bidi silent: the log says so" grep -qE '^[0-9.]+ sc GET_BIDI -> no answer$' bidi.log
run devid 'device-id MFG:Other;MDL:X 1;\n' "sc 4 1"
check "device-id sets the GET_DEVICE_ID answer" grep -qE 'sc 4 status=1 data=MFG:Other;MDL:X 1;$' devid.res
check "the log shows a side-channel answer" \
  grep -qE '^[0-9.]+ sc GET_DEVICE_ID -> status=1\(OK\) len=18 data="MFG:Other;MDL:X 1;"$' devid.log

echo "== SNMP: values, sequences, statuses, timed changes, delays"
long=$(head -c 3000 /dev/urandom | base64 -w0 | head -c 2048)
OIDK=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0
S=1.3.6.1.2.1.1
run snmp "snmp-default empty\nsnmp $OIDK 40038\nsnmp .$S.5.0 one\nsnmp $S.5.0 \"two words\"\n
snmp-status $S.5.0 NO_RESPONSE\nsnmp $S.5.0 three\nsnmp 1.3.6.1.2.1.43.5.1.1.17.1 $long\n
snmp $S.9.0 \\\\x01\\\\xff\\\\t\nsnmp $S.6.0 old\nat 0.5 snmp $S.6.0 new\nat 0.5 snmp $S.6.0 newer\n
snmp-delay $S.7.0 1.0\nsnmp $S.7.0 slow\nsnmp $S.8.0 fast\n" \
  "snmp $OIDK 1;snmp $S.5.0 1;snmp .$S.5.0 1;snmp $S.5.0 1;snmp $S.5.0 1;snmp $S.5.0 1;\
snmp 1.3.6.1.2.1.99.0 1;snmpraw $OIDK;snmp 1.3.6.1.2.1.43.5.1.1.17.1 1;snmp $S.9.0 1;snmp $S.6.0 1;\
snmp $S.7.0 0.3;snmp $S.8.0 1;sleep 1.0;scread 0.5;snmp $S.6.0 1;snmp $S.6.0 1;snmp $S.6.0 1;\
snmp $S.7.0 2"
grep -E '^[0-9.]+ (snmp|snmpraw|scread) ' snmp.res | cut -d' ' -f2- >got.snmp
cat >expected.snmp <<EOF
snmp $OIDK status=1 len=5 value=40038
snmp $S.5.0 status=1 len=3 value=one
snmp .$S.5.0 status=1 len=9 value=two words
snmp $S.5.0 status=4 len=0 value=
snmp $S.5.0 status=1 len=5 value=three
snmp $S.5.0 status=1 len=5 value=three
snmp 1.3.6.1.2.1.99.0 status=1 len=0 value=
snmpraw r=0 cmd=6 status=1 data=.$OIDK\\x0040038
snmp 1.3.6.1.2.1.43.5.1.1.17.1 status=1 len=2048 value=$long
snmp $S.9.0 status=1 len=3 value=\\x01\\xff\\x09
snmp $S.6.0 status=1 len=3 value=old
snmp $S.7.0 status=3 len=0 value=
snmp $S.8.0 status=1 len=4 value=fast
scread r=0 cmd=6 status=1 data=.$S.7.0\\x00slow
snmp $S.6.0 status=1 len=3 value=new
snmp $S.6.0 status=1 len=5 value=newer
snmp $S.6.0 status=1 len=5 value=newer
snmp $S.7.0 status=1 len=4 value=slow
EOF
if cmp -s got.snmp expected.snmp; then
  ok "answers in order: sequence with a status, the last repeating, OIDs with and without a dot," \
    "empty default, the wire form .OID NUL value, 2048 bytes, binary, at-snmp sequence, late answer"
else
  bad "SNMP answers differ:"
  diff expected.snmp got.snmp | head -20
fi
asked=$(timeOf snmp.log "snmp GET $S.7.0 -> due")
late=$(timeOf snmp.log "snmp GET $S.7.0 -> status=1\\(OK\\) \"slow\" \\(late\\)")
check "the delayed answer left 1.0 s after its request (asked $asked, sent $late)" \
  within "$(awk -v a="$asked" -v b="$late" 'BEGIN { print b - a }')" 1.0 1.3
check "the next request was answered while the delayed one waited" \
  within "$(awk -v a="$(timeOf snmp.res " snmp $S.7.0 status=3")" -v b="$(timeOf snmp.res " snmp $S.8.0 ")" \
    'BEGIN { print b - a }')" 0 0.2
check "a delay shorter than the filter's timeout is waited for" \
  within "$(awk -v a="$(timeOf snmp.res "snmp $S.6.0 status=1 len=5 value=newer")" \
    -v b="$(timeOf snmp.res "snmp $S.7.0 status=1")" 'BEGIN { print b - a }')" 0.95 1.5
check "the log shows the SNMP request and answer" \
  grep -qE "^[0-9.]+ snmp GET $OIDK -> status=1\\(OK\\) \"40038\"\$" snmp.log
check "the log shows the at-snmp change at 0.5 s" \
  within "$(timeOf snmp.log "snmp set $S.6.0 2 answers")" 0.5 0.8

# snmp-default line | status the client sees | whether it waited its 0.4 s timeout
while IFS='|' read -r line expected waited; do
  run snmpdef "$line\n" "snmp 1.3.6.1.2.1.1.1.0 0.4;sc 4 1"
  got=$(grep -E ' snmp 1.3.6.1.2.1.1.1.0 ' snmpdef.res | cut -d' ' -f4-)
  check "'${line:-no snmp-default}': unlisted OID gets $expected" [ "$got" = "$expected" ]
  t=$(timeOf snmpdef.res ' snmp 1.3.6.1.2.1.1.1.0 ')
  if [ "$waited" = yes ]; then range="0.38 1.0"; else range="0 0.3"; fi
  check "'${line:-no snmp-default}': answered after $t s (waited: $waited)" within "$t" $range
  check "'${line:-no snmp-default}': the device is still served after it" \
    grep -qE ' sc 4 status=1 data=MFG' snmpdef.res
done <<'EOF'
|status=7 len=0 value=|no
snmp-default notimpl|status=7 len=0 value=|no
snmp-default empty|status=1 len=0 value=|no
snmp-default timeout|status=3 len=0 value=|no
snmp-default silent|status=3 len=0 value=|yes
EOF
check "snmp-default silent: the log says no answer" \
  grep -qE '^[0-9.]+ snmp GET 1.3.6.1.2.1.1.1.0 -> no answer$' snmpdef.log

echo "== signals, closing the back channel, exit status"
head -c 1000 /dev/urandom >small.ras
# signal | exit status
while read -r sig status; do
  run signal "raster-hold\nat 0.5 signal $sig\n" "stdin" -i small.ras
  check "raster-hold + at 0.5 signal $sig: exit status $status" rcIs signal "$status"
  check "signal $sig: sent at 0.5 s" within "$(timeOf signal.log " signal $sig\$")" 0.5 0.8
  check "signal $sig: the filter had all the raster but no EOF" \
    bash -c "grep -qE ' raster done 1000$' signal.log && ! grep -q ' stdin bytes=' signal.res &&
      cmp -s signal.out small.ras"
  check "signal $sig: the log ends with the exit" grep -qE "^[0-9.]+ exit $status signal $sig\$" signal.log
done <<'EOF'
TERM 143
INT 130
EOF
KVCLIENT_OUT=$PWD/fwd.res "$SIM" -l fwd.log -- ./client 1 u t 1 "sleep 5" &
sim=$!
sleep 0.3
kill -TERM $sim
wait $sim
status=$?
check "TERM sent to kvdevsim goes on to the filter: status $status" \
  bash -c "[ $status = 143 ] && grep -qE ' signal TERM \(sent to kvdevsim, passed on\)$' fwd.log"
run closebc "at 1 closebackchannel\n" "bc 4 1;exit 3"
check "at 1 closebackchannel: closed at 1 s" within "$(timeOf closebc.log ' bc close')" 1 1.5
# The client's clock starts when it runs, after kvdevsim's: on a loaded
# machine (the whole suite in parallel) that has been seen to be a few
# tenths of a second later.
check "at 1 closebackchannel: the filter reads EOF then, not at once" \
  within "$(timeOf closebc.res ' bc eof=1 data=$')" 0.4 1.9
check "the exit status is the filter's (3)" rcIs closebc 3

echo "== raster feeding"
head -c 200000 /dev/urandom >big.ras
run paced "raster-time 1.0\n" "stdin" -i big.ras
read -r first last < <(sed -nE 's/.* stdin bytes=200000 first=([0-9.]+) last=([0-9.]+)$/\1 \2/p' paced.res)
check "raster-time 1.0: 200000 bytes arrive over about a second (first $first, last $last)" \
  within "$(awk -v a="${first:-0}" -v b="${last:-0}" 'BEGIN { print b - a }')" 0.75 1.5
check "raster-time 1.0: the filter got the raster unchanged" cmp -s paced.out big.ras
check "raster-time 1.0: raster done at about 1 s" within "$(timeOf paced.log ' raster done 200000$')" 0.9 1.4
run fast "" "stdin" -i big.ras
read -r first last < <(sed -nE 's/.* stdin bytes=200000 first=([0-9.]+) last=([0-9.]+)$/\1 \2/p' fast.res)
check "no raster-time: the raster comes at once (first $first, last $last)" \
  within "$(awk -v a="${first:-9}" -v b="${last:-9}" 'BEGIN { print b - a }')" 0 0.3
check "no raster-time: the filter got the raster unchanged" cmp -s fast.out big.ras

echo "== the filter dying early"
head -c 4000000 /dev/urandom >huge.ras
start=$(date +%s.%N)
run dies "pjl-on @PJL x\\f\nat 0.2 backchannel y\nsnmp-delay 1.2.3 3\nat 2 signal TERM\n" \
  "snmp 1.2.3 0.1;pjl @PJL INFO STATUS;exit 5" -i huge.ras
took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
check "a filter that exits without reading stdin: exit status 5, no SIGPIPE, done in $took s" \
  bash -c "[ \"\$(cat dies.rc)\" = 5 ] && awk -v t=$took 'BEGIN { exit !(t < 1.5) }'"
check "the log notes the cut raster and the unsent late answer" \
  bash -c "grep -qE ' raster cut [0-9]+$' dies.log && grep -qE ' sc 1 late answers not sent$' dies.log &&
    tail -1 dies.log | grep -qE ' exit 5$'"

echo "== example scenarios"
run usbex "$(sed 's/\\/\\\\/g' "$SOURCE/tools/scenarios/usb-bidi.scn")\n" \
  "sc 3 1;snmp $OIDK 1;pjl @PJL USTATUS DEVICE=ON;bc 2 1;pjl @PJL INFO STATUS;bc 2 1"
cut -d' ' -f2- usbex.res >usbex.got
check "usb-bidi.scn: bidirectional" has usbex.got 'sc 3 status=1 data=\x01'
check "usb-bidi.scn: SNMP not implemented" has usbex.got "snmp $OIDK status=7 len=0 value="
check "usb-bidi.scn: ready on USTATUS DEVICE=ON" has usbex.got \
  'bc eof=0 data=CODE=10001\x0d\x0aDISPLAY="READY"\x0d\x0aONLINE=TRUE\x0d\x0a\x0c'
check "usb-bidi.scn: ready on INFO STATUS" has usbex.got \
  'bc eof=0 data=@PJL INFO STATUS\x0d\x0aCODE=10001\x0d\x0aDISPLAY="READY"\x0d\x0aONLINE=TRUE\x0d\x0a\x0c'
run sockex "$(sed 's/\\/\\\\/g' "$SOURCE/tools/scenarios/socket-snmp.scn")\n" \
  "env DEVICE_URI;snmp $OIDK 1;snmp 1.3.6.1.2.1.1.1.0 1"
cut -d' ' -f2- sockex.res >sockex.got
check "socket-snmp.scn: socket URI" has sockex.res "env DEVICE_URI=socket://192.0.2.10:9100"
check "socket-snmp.scn: the status OID answers 10001" has sockex.got "snmp $OIDK status=1 len=5 value=10001"
check "socket-snmp.scn: other OIDs answer empty" has sockex.got "snmp 1.3.6.1.2.1.1.1.0 status=1 len=0 value="

echo "== bad scenarios and usage"
# The bad line is line 2 of each scenario.
while IFS= read -r line; do
  printf '# first\n%s\n' "$line" >bad.scn
  "$SIM" -s bad.scn -- ./client 1 u t 1 "exit 0" 2>bad.err
  status=$?
  check "rejected with status 125 and the line number: $line ($(head -c 80 bad.err))" \
    bash -c "[ $status = 125 ] && grep -q '^kvdevsim: bad.scn:2: ' bad.err"
done <<'EOF'
bogus 1
bidi 256
bidi status 8
snmp-default sometimes
snmp-status 1.2.3 BUSY
at soon signal TERM
at 1 signal FOO
at 1 bidi 0
pjl-on "@PJL INFO
pjl-on "@PJL INFO"
env X bad\q
snmp 1.2 \x4
raster-time -1
raster-hold now
EOF
"$SIM" -h >usage.txt 2>&1
status=$?
missing=""
for word in -s -i -o -e -l -P env unset device-id "bidi BYTE" "bidi status" "bidi silent" "snmp OID" \
  snmp-status snmp-delay snmp-default pjl-on pjl-delay raster-time raster-hold "at T backchannel" \
  "at T snmp" "at T signal" "at T closebackchannel" "start " "sc CMD" "snmp GET" "snmp set" "rule " \
  "bc write" "bc close" "pjl OFFSET" "ff OFFSET" "out OFFSET" "stderr LINE" "raster done" "raster cut" \
  "raster close" "signal NAME" "exit STATUS"; do
  grep -qF -- "$word" usage.txt || missing="$missing [$word]"
done
check "-h exits 0 and names every option, directive and log kind${missing:+, missing:$missing}" \
  bash -c "[ $status = 0 ] && [ -z '$missing' ]"
"$SIM" -x 2>usage.txt
status=$?
check "a bad option gives status 125 and the usage" bash -c "[ $status = 125 ] && grep -q '^usage: kvdevsim' usage.txt"
"$SIM" -- ./client 1 u t 1 2>usage.txt
status=$?
check "too few filter arguments give status 125" bash -c "[ $status = 125 ] && grep -q '^usage: kvdevsim' usage.txt"
"$SIM" -e noexec.err -- ./no-such-filter 1 u t 1 "" 2>/dev/null
status=$?
check "a filter that cannot run gives 127 and says so on its stderr" \
  bash -c "[ $status = 127 ] && grep -q 'cannot run ./no-such-filter' noexec.err"

finish

#!/bin/bash
# A printer prints its jobs one at a time, each once, in the order they
# came, however they come. PAPPL 1.3.1 marks a job as started only once the
# job's thread runs, and starts the newest pending job first. The server
# runs with slowstart.so preloaded: each new thread starts 200 ms late, as
# on a loaded machine, so that PAPPL's looks for a job to start overlap.
# - at once: two jobs sent together to an idle printer (the first one was
#   started twice, or both at once on the one connection);
# - streamed: a streamed PWG raster job that comes while a spooled job's
#   thread is starting (that thread took the streamed job, which has no
#   file);
# - order: jobs sent while the printer prints come out in the order sent.
# Usage: bash tests/app_once.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_once "$@"
app_need ipptool python3 pnmtojpeg /usr/lib/cups/filter/rastertopwg
[ -f "$BUILD/slowstart.so" ] || { echo "FAIL: $BUILD/slowstart.so is not built"; exit 1; }

JOBS=$SOURCE/tests/app_jobs
export LANG=en_US.UTF-8 KV_STATUS_PAUSE=0.5
DEV_PID= HELD_PID=
APP_PID_VARS="DEV_PID HELD_PID"
app_listen DEV_PID
app_listen HELD_PID held hold
[ -s port ] && [ -s heldport ] || { bad "the devices did not start"; finish; exit; }
python3 -c '
import sys
w, h = 300, 300
sys.stdout.buffer.write(b"P5\n%d %d\n255\n" % (w, h) + bytes([200]) * (w * h))' | pnmtojpeg >page.jpg
"$MAKE" --size A4.Fullbleed --dpi 150 --color sgray --content text -o page.ras &&
  /usr/lib/cups/filter/rastertopwg 1 alice t 1 "" page.ras >page.pwg 2>/dev/null
[ -s page.jpg ] && [ -s page.pwg ] || { bad "the pages could not be made"; finish; exit; }

# (The sanitizer build's runtime wants to come first; a preload is before it.)
export LD_PRELOAD=$BUILD/slowstart.so KV_THREAD_START_DELAY_MS=200
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
check "the server starts with every thread starting 200 ms late" \
  app_start_server -o listen-hostname=127.0.0.1 -o log-level=info || { tail -5 server.out; finish; exit; }
unset LD_PRELOAD
for row in "p|$(cat port)" "q|$(cat heldport)"; do
  "$APP" add -d "${row%%|*}" -v "socket://127.0.0.1:${row#*|}" -m korvane-mono-laser >add.out 2>&1 ||
    { bad "add ${row%%|*}: $(cat add.out)"; finish; exit; }
done

submit() {  # submit PRINTER FILE FORMAT TITLE: the new job's id (empty when refused)
  ipptool -T 30 -c -d u=alice -d title="$4" -d format="$3" -f "$2" \
    "$(app_uri "$1")" "$JOBS/submit.test" >"submit-$4.out" 2>&1
  tail -1 "submit-$4.out" | grep -x '[0-9][0-9]*'
}
state() {  # state PRINTER JOB
  ipptool -T 5 -c -d job="$2" "$(app_uri "$1")" "$JOBS/job-state.test" 2>/dev/null | tail -1
}
ended() {  # ended PRINTER JOB: the job's state once it has ended (30 s at most)
  local st
  for _ in $(seq 150); do
    st=$(state "$1" "$2")
    case "$st" in completed* | aborted* | canceled*) break ;; esac
    sleep 0.2
  done
  echo "${st%%,*}"
}
# names PREFIX: the names of the jobs the device got, in order, once its
# connections have ended (PAPPL keeps one for the printer's next job).
names() {
  for _ in $(seq 100); do ls "$1"cap-*.tmp >/dev/null 2>&1 || break; sleep 0.2; done
  cat $(ls -v "$1"cap-*.bin 2>/dev/null) </dev/null | grep -a '^@PJL JOB NAME=' |
    sed 's/^@PJL JOB NAME="\([^"]*\)".*/\1/' | tr -d '\r' | tr '\n' ' '
}

# --- at once, streamed ---------------------------------------------------------
# round | first job (format file) | second job, sent DELAY s later
ROUNDS=(
  "at once 1|image/jpeg page.jpg|image/jpeg page.jpg|0"
  "at once 2|image/jpeg page.jpg|image/jpeg page.jpg|0"
  "at once 3|image/jpeg page.jpg|image/jpeg page.jpg|0"
  "streamed|image/jpeg page.jpg|image/pwg-raster page.pwg|0.05"
)
want=
for row in "${ROUNDS[@]}"; do
  IFS='|' read -r round first second delay <<<"$row"
  tag=${round// /}
  submit p "${first#* }" "${first%% *}" "$tag-a" >"id-a" &
  pa=$!
  sleep "$delay"
  submit p "${second#* }" "${second%% *}" "$tag-b" >"id-b" &
  pb=$!
  wait "$pa" "$pb"
  for k in a b; do
    id=$(cat "id-$k")
    if [ -z "$id" ]; then
      bad "$round: job $k was refused: $(grep -m1 -E 'status-code|FAIL' "submit-$tag-$k.out")"
      continue
    fi
    want+="$tag-$k "
    st=$(ended p "$id")
    check "$round: job $k completes ($st)" test "$st" = completed
  done
done
got=$(names "")
for title in $want; do
  n=$(grep -o "\b$title " <<<"$got" | wc -l)
  check "the device got $title once (got it $n times)" test "$n" -eq 1
done
# One job at a time: no job starts before the one before it has ended.
# (The log at level info: a few lines a job, far from PAPPL's 1 MB limit.)
check "the printer printed one job at a time" python3 - app.log <<'EOF'
import re, sys
running = set()
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"\[Job (\d+)\] (Starting print job|Completed|Aborted|Canceled)", line)
    if not m:
        continue
    if m.group(2) == "Starting print job":
        if running:
            print("job %s started while %s printed" % (m.group(1), sorted(running)))
            sys.exit(1)
        running.add(m.group(1))
    else:
        running.discard(m.group(1))
EOF

# --- order ---------------------------------------------------------------------
# The first job takes the printer (its device reads nothing yet); three more
# come one after the other; then the device reads.
ids=()
id=$(submit q page.jpg image/jpeg q1)
for _ in $(seq 50); do state q "$id" | grep -q '^processing' && break; sleep 0.1; done
ids+=("$id")
for k in 2 3 4; do ids+=("$(submit q page.jpg image/jpeg "q$k")"); done
touch heldgo
for id in "${ids[@]}"; do [ -n "$id" ] && ended q "$id" >/dev/null; done
got=$(names held)
check "order: the jobs came out in the order sent ($got)" test "$got" = "q1 q2 q3 q4 "

check "the server still runs" app_alive
finish

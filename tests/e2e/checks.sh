# shellcheck shell=bash
# The scheduler tests' checks: each is reported with the output of a failed
# command, and `finish` sums up and ends the test (T_START: when it began).
PASS=0; FAIL=0
ok()   { PASS=$((PASS+1)); echo "ok   - $1"; }
fail() { FAIL=$((FAIL+1)); echo "FAIL - $1"; [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/       | /'; true; }
check() {  # check "name" command... (the command's output is shown on failure)
  local name=$1 out; shift
  if out=$("$@" 2>&1); then ok "$name"; else fail "$name" "$out"; fi
}
finish() {
  echo "# took $(awk -v a="$T_START" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}') s"
  echo "$PASS passed, $FAIL failed"
  [ "$FAIL" -eq 0 ]
  exit
}

# At the end, however it comes: the private cupsd and snmpd stopped, the
# build's install manifest put back, $E2E removed (kept with E2E_KEEP=1).
e2e_cleanup() {
  e2e_stop
  e2e_restore_manifest
  if [ -n "${E2E:-}" ] && [ -d "$E2E" ]; then
    if [ "${E2E_KEEP:-0}" = 1 ]; then echo "kept $E2E"; else rm -rf "$E2E"; fi
  fi
}
e2e_traps() {
  trap e2e_cleanup EXIT
  trap 'fail "interrupted"; finish' INT TERM HUP
}

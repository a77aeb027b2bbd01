# Shared by the shell tests: count checks, report each, sum up at the end.
# Source it, then call ok/bad/check, and `finish` last (its status is the
# test's).
checks=0
failures=0
ok() {
  checks=$((checks + 1))
  echo "ok: $*"
}
bad() {
  checks=$((checks + 1))
  failures=$((failures + 1))
  echo "FAIL: $*"
}
# check DESCRIPTION COMMAND...: the command's success is the check.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
finish() {
  echo "$checks checks, $failures failed"
  [ "$failures" -eq 0 ]
}

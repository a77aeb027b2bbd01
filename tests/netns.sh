# shellcheck shell=bash
# netns.sh - a network of its own for a test that binds fixed ports.
#
# A test that needs udp 127.0.0.1:161 (snmpd, where CUPS's back ends always
# ask) or any other fixed port collides with the machine's own agents and
# with other tests. At its top such a script calls
#
#   . "$SRC/tests/netns.sh"; kv_netns_enter "$0" "$@"
#
# As root, where unshare(1) may make a network namespace, this starts the
# script again in a new one with only the loopback up: nothing on the
# machine holds its ports, and nothing it sends leaves the namespace.
# KV_NETNS is set inside, so the second start goes on as usual; setting
# KV_NETNS beforehand (e.g. KV_NETNS=off) keeps the test on the machine's
# network. Without root or without namespaces the call returns and the test
# runs as before, with its own checks for busy ports.

kv_netns_enter() {  # kv_netns_enter SCRIPT [ARGS...]
  [ -z "${KV_NETNS:-}" ] || return 0
  [ "$(id -u)" -eq 0 ] || return 0
  command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 || return 0
  # Try it first: once exec'd there is no way back to the fallback.
  unshare --net -- ip link set lo up >/dev/null 2>&1 || return 0
  export KV_NETNS=1
  # No --fork: unshare execs in place, so the test keeps its pid and the
  # caller's signals and time-outs still reach it.
  exec unshare --net -- bash -c 'ip link set lo up || exit 1; exec bash "$@"' kv-netns "$@"
}

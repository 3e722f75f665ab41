#!/bin/sh
# pellan stopped (SIGSTOP) past its callers' time-out, while an add and then a removal wait in its
# queue: once it runs again it starts neither, so the drive is where the failed calls left it.
# The service runs in a second namespace.
set -eu
. "$(dirname "$0")/netns.sh"
. "$(dirname "$0")/initiator.sh"
. "$(dirname "$0")/desktop.sh" # for wait_until
service=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
pellan=$HALVEX_BINARY_DIR/morvik/pellan
drive=$HALVEX_BINARY_DIR/tests/morvik/morvik_drive
require_initiator_peers
work=$(mktemp -d)
service_pid=""
pellan_pid=""
cleanup() {
  set +e
  [ -n "$pellan_pid" ] && kill -CONT "$pellan_pid" 2>/dev/null
  stop_initiator_side
  netns_down
  rm -rf "$work"
  return 0
}
netns_up
trap cleanup EXIT INT TERM
fail() { echo "morvik stopped pellan: $*" >&2; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done >&2; exit 1; }

mkdir -m 700 "$work/runtime"
export HALVEX_RUNTIME_DIR="$work/runtime"
serve_iso_drive STOPPED_PELLAN "served to the stopped-pellan test"
in_own_net() { nsenter --net="/run/netns/$NS_CLIENT" "$@"; }
# Started as a simple command, so that $! is pellan itself, the process that is stopped below.
nsenter --net="/run/netns/$NS_CLIENT" "$pellan" 2>"$work/pellan.log" &
pellan_pid=$!
wait_until 100 test -S "$work/runtime/pellan/socket" || fail "pellan did not listen"
address="#iscsi:$NS_SERVICE_ADDR:9260"
record=$(in_own_net "$drive" remote "$address" | cut -d' ' -f3-)
[ -n "$record" ] || fail "the remote list is empty"

# Each of pellan's lines about a caller that left: one for every call queued while it was stopped.
caller_lines() { grep -c "caller" "$work/pellan.log" || true; }
more_caller_lines() { [ "$(caller_lines)" -ge "$1" ]; }
# stopped_call N ARGS...: the call, with pellan stopped, times out after 1 s; then pellan runs
# on and has dealt with the N requests that the call queued.
stopped_call() {
  queued=$(($(caller_lines) + $1))
  shift
  kill -STOP "$pellan_pid"
  if in_own_net "$drive" --timeout 1000 "$@" >"$work/call.out" 2>&1; then
    fail "'$*' did not time out: $(cat "$work/call.out")"
  fi
  grep -q "result 2," "$work/call.out" || fail "'$*' failed otherwise: $(cat "$work/call.out")"
  kill -CONT "$pellan_pid"
  wait_until 100 more_caller_lines "$queued" || fail "pellan did not take the requests of '$*'"
}

# The add asks the local list first: two requests.
stopped_call 2 add "$address" "$record"
in_own_net "$drive" local >"$work/local.out" || fail "the local list failed"
[ ! -s "$work/local.out" ] || fail "the add that timed out was done: $(cat "$work/local.out")"
echo "morvik stopped pellan: the add that timed out was not done"

added=$(in_own_net "$drive" add "$address" "$record") || fail "the add failed"
id=${added#added }
stopped_call 1 remove "$id"
in_own_net "$drive" local | grep -q "^0 $id $record\$" || fail "the removal that timed out was done"
echo "morvik stopped pellan: the removal that timed out was not done"
echo "morvik stopped pellan: ok"

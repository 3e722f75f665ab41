#!/bin/sh
# pellan stopped (SIGSTOP) past its callers' time-out, while an add and then a removal wait in its
# queue: once it runs again it starts neither, so the drive is where the failed calls left it.
# More callers than its listen queue holds all end with their time-out while it is stopped, and
# a list works once it runs again; an add whose caller was killed is undone. The service runs in
# a second namespace.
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

# 24 callers with a time-out of 1 s: the first ones fill the stopped pellan's listen queue, the
# others wait to connect. Each ends with a time-out while pellan is still stopped.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Not find: it would look into the stopped pellan's mount and wait with it.
ended_callers() { ls "$work" | grep -c '^caller.*\.end$' || true; }
callers_ended() { [ "$(ended_callers)" -eq 24 ]; }
queued() { in_own_net ss -xlH | awk -v socket="$work/runtime/pellan/socket" '$5 == socket {print $3}'; }
kill -STOP "$pellan_pid"
for i in $(seq 24); do
  (
    start=$(now_ms)
    code=0
    "$drive" --timeout 1000 local >"$work/caller$i.out" 2>&1 || code=$?
    echo "$code $(($(now_ms) - start))" >"$work/caller$i.time"
    mv "$work/caller$i.time" "$work/caller$i.end"
  ) &
done
wait_until 300 callers_ended || fail "$(ended_callers) of 24 callers ended while pellan was stopped"
[ "$(cut -d' ' -f2,3 "/proc/$pellan_pid/stat")" = "(pellan) T" ] || fail "pellan ran before the callers ended"
full=$(queued)
echo "morvik stopped pellan: pellan's listen queue holds $full connections; each caller's ms: $(cut -d' ' -f2 "$work"/caller*.end | sort -n | tr '\n' ' ')"
[ "${full:-0}" -gt 16 ] || fail "the callers did not fill the listen queue ($full)"
for i in $(seq 24); do
  grep -q "result 2," "$work/caller$i.out" || fail "caller $i did not time out: $(cat "$work/caller$i.out")"
done
kill -CONT "$pellan_pid"
"$drive" local | grep -q "^0 $id $record\$" || fail "the local list after the callers failed"
echo "morvik stopped pellan: 24 callers timed out, the list works again"

# An add whose caller was killed while the service was stopped: once the service answers, the
# add is made, its answer finds no caller, and the drive is removed again.
in_own_net "$drive" remove "$id" || fail "the removal failed"
lost_answers() { grep -c "an answer could not be sent" "$work/pellan.log" || true; }
adds() { grep -c "as target id" "$work/pellan.log" || true; }
add_lost() { [ "$(adds)" -gt "$made" ] && [ "$(lost_answers)" -gt "$lost" ]; }
lost=$(lost_answers)
made=$(adds)
kill -STOP "$service_pid"
"$drive" add "$address" "$record" >/dev/null 2>&1 &
caller=$!
logging_in() { in_own_net ss -tnH state established dst "$NS_SERVICE_ADDR:9260" | grep -q .; }
wait_until 100 logging_in || fail "pellan did not connect to the service for the add"
kill -KILL "$caller"
wait "$caller" 2>/dev/null || true
kill -CONT "$service_pid"
wait_until 300 add_lost || fail "the add was not made, or its answer did not meet its caller's end"
listed_none() { [ -z "$(in_own_net "$drive" local)" ]; }
wait_until 50 listed_none || fail "the add whose caller was killed is listed: $(in_own_net "$drive" local)"
echo "morvik stopped pellan: the add whose caller was killed was undone"
echo "morvik stopped pellan: ok"

#!/bin/sh
# pellan against a target that lies (hostile_target.py, on loopback): names and a label with
# escape bytes, READ CAPACITY(10) of 0xFFFFFFFF with and without READ CAPACITY(16), capacities
# that cannot be a medium (the add fails), a read answered by a flood of data, a login never
# answered. pellan stays within its memory bound, logs and lists only printable text, and mounts
# nothing wrong.
set -eu
pellan=${HALVEX_BINARY_DIR:?}/morvik/pellan
drive=$HALVEX_BINARY_DIR/tests/morvik/morvik_drive
target="/usr/bin/python3 $(dirname "$0")/hostile_target.py"
[ -c /dev/fuse ] || { echo "peer test: /dev/fuse is missing; run tools/setup" >&2; exit 1; }
work=$(mktemp -d)
pellan_pid=""
targets=""
cleanup() {
  set +e
  [ -n "$pellan_pid" ] && kill "$pellan_pid" 2>/dev/null && wait "$pellan_pid" 2>/dev/null
  for pid in $targets; do kill "$pid" 2>/dev/null; done
  for m in "$work"/runtime/pellan/?; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
  return 0
}
trap cleanup EXIT INT TERM
fail() { echo "pellan_hostile_target: $*" >&2; for f in "$work"/*.log; do echo "== $f"; cat -v "$f"; done >&2; exit 1; }

# The flood is far above pellan's bound, and the bound far above what pellan needs.
flood=$((512 * 1024 * 1024))
bound_kb=$((64 * 1024))
# Each target's name of its own: pellan mounts a name once.
name_of() { echo "iqn.2026-12.example.halvex:$1.spti:cddvd.e"; }

mkdir -m 700 "$work/runtime"
export HALVEX_RUNTIME_DIR="$work/runtime"
"$pellan" 2>"$work/pellan.log" &
pellan_pid=$!
for _ in $(seq 50); do [ -S "$work/runtime/pellan/socket" ] && break; sleep 0.1; done
"$drive" version >/dev/null || fail "pellan does not answer"

# start_target KEY OPTIONS...: a target of its own on a free loopback port named after KEY, its
# portal in $portal, its record's name in $record.
start_target() {
  key=$1
  shift
  record="TargetName=$(name_of "$key")"
  $target --port-file "$work/$key.port" --name "$(name_of "$key")" "$@" >"$work/target-$key.log" 2>&1 &
  targets="$targets $!"
  for _ in $(seq 50); do [ -s "$work/$key.port" ] && break; sleep 0.1; done
  [ -s "$work/$key.port" ] || fail "the target $key did not listen"
  portal="#iscsi:127.0.0.1:$(cat "$work/$key.port")"
}

# add_device: the id of the added device in $id.
add_device() {
  out=$("$drive" add "$portal" "$record") || fail "add at $portal failed"
  id=${out#added }
}

# Garbage names and label: only printable text reaches the list, the label and the log.
start_target garbage --name 'iqn.x:\x1b]0;owned\x07' --name 'iqn.x:\x1b[2J\r' \
  --label '\x1b[31mEVIL\x07' --capacity10 0xffffffff:2048 --capacity16 63:2048
"$drive" remote "$portal" >"$work/remote.out" || fail "the remote list failed"
[ "$(cat "$work/remote.out")" = "0 0 $record" ] || fail "the remote list holds more than the one good name"
add_device
[ "$("$drive" letter "$id" 10)" = D ] || fail "the good target got no letter"
[ "$("$drive" info "$id" | sed -n 4p)" = '?[31mEVIL?' ] || fail "the label was not cleaned"
# READ CAPACITY(10) said 0xFFFFFFFF: the size is READ CAPACITY(16)'s 64 blocks.
[ "$(stat -c %s "$work/runtime/pellan/D/medium")" = 131072 ] || fail "the medium's size is not (16)'s"
grep -q 'EVIL' "$work/pellan.log" || fail "the label was not logged"

# Capacities that are no medium: the add fails, nothing is listed, a log line says why.
for case in "nosixteen --capacity10 0xffffffff:2048:READ CAPACITY(16) failed" \
  "huge --capacity10 0xffffffff:2048 --capacity16 0xffffffffffffffff:2048:cannot be a medium" \
  "zero --capacity10 0:0:cannot be a medium"; do
  key=${case%% *}
  rest=${case#* }
  options=${rest%:*}
  why=${rest##*:}
  # shellcheck disable=SC2086
  start_target "$key" $options
  "$drive" add "$portal" "$record" >/dev/null 2>"$work/add.err" && fail "$key: the target was mounted"
  grep -q "status 17" "$work/add.err" || fail "$key: the add failed otherwise: $(cat "$work/add.err")"
  "$drive" local | grep -q "$record" && fail "$key: the failed add is listed"
  grep -q "$why" "$work/pellan.log" || fail "$key: no line says '$why'"
done

# A read answered by a flood: the read fails, pellan's memory stays within its bound.
start_target flood --flood "$flood" --capacity10 63:2048
add_device
# The probe's read of the volume descriptors is flooded too; the drive comes without a label.
letter=$("$drive" letter "$id" 10) || fail "the flooding target's letter"
[ "$letter" != - ] || fail "the flooding target got no letter"
timeout 60 dd if="$work/runtime/pellan/$letter/medium" of=/dev/null bs=128k count=1 2>"$work/dd.log" &&
  fail "a read of flooded data succeeded"
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pellan_pid/status")
echo "pellan's peak memory after a flood of $((flood / 1048576)) MiB: $peak kB"
[ "$peak" -lt "$bound_kb" ] || fail "pellan's peak memory is $peak kB"

# A login that is never answered ends in time, and says so.
start_target silent --silent
"$drive" add "$portal" "$record" >/dev/null 2>"$work/silent.log" && fail "a login without an answer succeeded"
grep -q "no answer to the login in time from 127.0.0.1" "$work/pellan.log" || fail "the time-out is not logged as one"
grep -q "no libiscsi context" "$work/pellan.log" && fail "a time-out is logged as \"no libiscsi context\""

# Not one control byte in what pellan wrote.
if LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$work/pellan.log"; then
  fail "control bytes reached pellan's log"
fi
kill "$pellan_pid"
wait "$pellan_pid" || fail "pellan did not stop cleanly"
pellan_pid=""
echo "pellan_hostile_target: ok"

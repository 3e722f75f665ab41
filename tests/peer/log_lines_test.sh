#!/bin/sh
# The log lines of normal use and of floods, against libiscsi initiators in namespaces of the
# test's own: one initiator that logs in 10 times 0.2 s apart, and 20 initiators (each a host
# of its own on one bridge) that log in at once, keep every key line (">>> ") at the default
# level. Floods of logins, of forged discovery requests and of wrong control logons, from one
# address and from the 20, at the default level and at level 3, each on a fresh service, grow
# the log by a bounded number of bytes a second. Prints the key lines of each login and the
# bytes a second of each flood. LOG_FLOOD_SECONDS (default 10) is the length of each flood.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bindir=${HALVEX_BINARY_DIR:?}
bin=$bindir/service/program/HalvexServiceLite
client="/usr/bin/python3 $here/stress_client.py"
seconds=${LOG_FLOOD_SECONDS:-10}
hosts=20
. "$here/netns.sh"
command -v iscsi-inq >/dev/null || { echo "log lines: iscsi-inq not found; run tools/setup" >&2; exit 1; }
[ -x "$bin" ] || { echo "log lines: $bin not found; build first" >&2; exit 1; }

netns_up
work=$(mktemp -d)
pid=
host_ns() { echo "hh$1$tag"; }
cleanup() {
  # Every step runs, whatever one before it found already gone.
  set +e
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  for n in $(seq $hosts); do
    ip netns pids "$(host_ns "$n")" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$(host_ns "$n")" 2>/dev/null
  done
  netns_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 1' INT TERM

# The 20 hosts and the client share one bridge with the service, which keeps its address.
ip -n "$NS_SERVICE" link add "hvb$tag" type bridge
ip -n "$NS_SERVICE" addr del "$NS_SERVICE_ADDR/24" dev "hvs$tag"
ip -n "$NS_SERVICE" link set "hvs$tag" master "hvb$tag"
for n in $(seq $hosts); do
  ns=$(host_ns "$n")
  ip netns add "$ns"
  ip link add "hs$n$tag" type veth peer name "hc$n$tag"
  ip link set "hs$n$tag" netns "$NS_SERVICE"
  ip link set "hc$n$tag" netns "$ns"
  ip -n "$NS_SERVICE" link set "hs$n$tag" master "hvb$tag"
  ip -n "$NS_SERVICE" link set "hs$n$tag" up
  ip -n "$ns" addr add "192.0.2.$((100 + n))/24" dev "hc$n$tag"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "hc$n$tag" up
done
ip -n "$NS_SERVICE" addr add "$NS_SERVICE_ADDR/24" dev "hvb$tag"
ip -n "$NS_SERVICE" link set "hvb$tag" up
in_host() { n=$1; shift; ip netns exec "$(host_ns "$n")" "$@"; }

iscsiport=3260
ctlport=3261
bcastport=9262
target=iqn.2026-12.example.halvex:loglines.disk
portal=iscsi://$NS_SERVICE_ADDR:$iscsiport
truncate -s 16M "$work/disk.img"
echo "PhysicalDrive1 disk $work/disk.img" >"$work/drives.map"
cat >"$work/HalvexLite.cfg" <<CFG
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
      <CtlPort value="$ctlport"/>
      <BCastEnable value="yes"/>
      <BCastPort value="$bcastport"/>
    </connections>
    <authentication>
      <Login value="admin"/>
      <Password value="secret"/>
    </authentication>
  </parameters>
  <devices>
    <device name="PhysicalDrive1" target="$target" sessions="64"/>
  </devices>
</configuration>
CFG

failed=
fail_later() { echo "log lines: FAILED: $*"; failed="$failed; $*"; }

start_service() {
  (cd "$work" && exec ip netns exec "$NS_SERVICE" env HALVEX_DRIVES="$work/drives.map" \
    "$bin" --console -c"$work/HalvexLite.cfg" $iscsiport >"$work/service.log" 2>&1) &
  pid=$!
  # wait_for_port sets port.
  for listening in $iscsiport $ctlport; do
    wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" $listening || { tail -n 20 "$work/service.log"; exit 1; }
  done
}

stop_service() {
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

set_level() {
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "set LogLevel = $1" >/dev/null ||
    { echo "log lines: the log level could not be set"; exit 1; }
}

key_lines() { grep -c '>>> ' "$work/service.log" || true; }
log_bytes() { stat -c %s "$work/service.log"; }

# One initiator, 10 logins 0.2 s apart: each login keeps as many key lines as the first.
start_service
counts=
for i in $(seq 10); do
  before=$(key_lines)
  in_client timeout 30 iscsi-inq "$portal/$target/0" >/dev/null 2>&1 ||
    fail_later "login $i of one initiator failed"
  counts="$counts $(( $(key_lines) - before ))"
  sleep 0.2
done
first=${counts# }
first=${first%% *}
echo "log lines: key lines of 10 logins of one initiator 0.2 s apart:$counts"
[ "$first" -gt 0 ] || fail_later "the first login wrote no key line"
for c in $counts; do [ "$c" -eq "$first" ] || { fail_later "a login of one initiator lost key lines"; break; }; done

# 20 initiators at once, each from a host of its own.
stop_service
start_service
before=$(key_lines)
started=$(date +%s.%N)
jobs=
for n in $(seq $hosts); do
  in_host "$n" timeout 30 iscsi-inq "$portal/$target/0" >"$work/inq$n.out" 2>&1 &
  jobs="$jobs $!"
done
for job in $jobs; do wait "$job" || fail_later "a login of the 20 initiators failed"; done
took=$(echo "$(date +%s.%N) - $started" | bc)
total=$(( $(key_lines) - before ))
echo "log lines: key lines of 20 logins from 20 addresses in $took s: $total (each login writes $first)"
[ "$total" -eq $((hosts * first)) ] || fail_later "the 20 initiators' logins lost key lines"
stop_service

# One flood on a fresh service; prints and returns its log bytes a second.
flood() {
  name=$1 level=$2 from=$3
  shift 3
  start_service
  [ "$level" -eq 1 ] || set_level "$level"
  before=$(log_bytes)
  started=$(date +%s.%N)
  if [ "$from" = one ]; then
    in_client $client "$@" >/dev/null 2>&1 || true
  else
    jobs=
    for n in $(seq $hosts); do
      in_host "$n" $client "$@" >/dev/null 2>&1 &
      jobs="$jobs $!"
    done
    for job in $jobs; do wait "$job" || true; done
  fi
  took=$(echo "$(date +%s.%N) - $started" | bc)
  rate=$(echo "($(log_bytes) - $before) / $took" | bc)
  echo "log lines: $name at level $level from $from address(es): $rate log bytes a second over $took s"
  stop_service
  flood_rate=$rate
}

# Over 10 s the floods write about 20 KB a second at the default level and 55 KB at level 3,
# most of it the bursts of their first seconds; budgets by address without the bound across
# addresses would let several times that through.
for level in 1 3; do
  bound=32000
  [ $level = 3 ] && bound=96000
  for from in one many; do
    held=200
    [ $from = many ] && held=10
    flood "login flood" $level $from "$NS_SERVICE_ADDR" $iscsiport "$target" loginflood $held "$seconds"
    [ "$flood_rate" -le $bound ] || fail_later "the login flood at level $level from $from grew the log by $flood_rate bytes a second"
    flood "forged requests" $level $from "$NS_SERVICE_ADDR" $bcastport - forge "$seconds"
    [ "$flood_rate" -le $bound ] || fail_later "the forged requests at level $level from $from grew the log by $flood_rate bytes a second"
    flood "password guesser" $level $from "$NS_SERVICE_ADDR" $ctlport - control-guess 8
    [ "$flood_rate" -le $bound ] || fail_later "the guesser at level $level from $from grew the log by $flood_rate bytes a second"
  done
done

[ -z "$failed" ] || { echo "log lines: failed$failed"; exit 1; }
echo "log lines: ok"

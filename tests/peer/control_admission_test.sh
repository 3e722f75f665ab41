#!/bin/sh
# The administrator's logons on the control port from a second namespace while unauthenticated
# peers hold it: silent connections from 1, 16 and 64 addresses that reopen at once, 64 that send
# a line every 2 ms, 16 that pipeline wrong logons, a peer on the administrator's own address
# that keeps its delay on, and 64 line senders after failures from more than 4,096 addresses.
# Each administrator reads the banner for half a second before it types; every logon must get
# in. Only the one on the peer's own address shares that address's places and turns: it may be
# closed before its answer and connect again. Prints the logons, the longest one, and the
# service's descriptors after each pattern.
# ADMISSION_TRIES (default 20) logons a pattern, ADMISSION_SLOW_TRIES (default 2) where a logon
# waits its address's delay; ADMISSION_AUTH=chap logs on with CHAP.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bindir=${HALVEX_BINARY_DIR:?}
bin=$bindir/service/program/HalvexServiceLite
client="/usr/bin/python3 $here/stress_client.py"
tries=${ADMISSION_TRIES:-20}
slow_tries=${ADMISSION_SLOW_TRIES:-2}
auth=${ADMISSION_AUTH:-simple}
. "$here/netns.sh"
[ -x "$bin" ] || { echo "admission: $bin not found; build first" >&2; exit 1; }

netns_up
work=$(mktemp -d)
pid=
hostile=
cleanup() {
  [ -n "$hostile" ] && touch "$work/stop" && wait $hostile
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  netns_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 1' INT TERM

ctlport=3261
password=secret
[ "$auth" = chap ] && password=chap:serversecret
cat >"$work/HalvexLite.cfg" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
      <CtlPort value="$ctlport"/>
    </connections>
    <authentication>
      <Login value="admin"/>
      <Password value="secret"/>
      <CtlAuthMode value="$auth"/>
      <CtlAuthServerName value="server"/>
      <CtlAuthServerSecret value="serversecret"/>
    </authentication>
  </parameters>
  <devices/>
</configuration>
EOF
truncate -s 0 "$work/drives.map"
(cd "$work" && exec ip netns exec "$NS_SERVICE" env HALVEX_DRIVES="$work/drives.map" \
  "$bin" --console -c"$work/HalvexLite.cfg" 3260 >"$work/service.log" 2>&1) &
pid=$!
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" $ctlport

fail() {
  echo "admission: $*"
  tail -n 30 "$work/service.log"
  exit 1
}
descriptors() { ls "/proc/$pid/fd" | wc -l; }

# Holders on 192.0.2.10-.249 and the administrators' own; failing peers beyond 198.18.0.0.
dev=hvc$tag
{
  for n in $(seq 3 249); do echo "addr add 192.0.2.$n/32 dev $dev"; done
  for n in $(seq 0 4399); do echo "addr add 198.18.$((n / 256)).$((n % 256))/32 dev $dev"; done
  echo "addr add 198.18.40.1/32 dev $dev"
} | ip -n "$NS_CLIENT" -batch -
ip -n "$NS_SERVICE" route add 198.18.0.0/16 dev "hvs$tag"
base_fds=$(descriptors)

# pattern NAME ADMIN_SOURCE TRIES ALONE|SHARED HOLD_ARGS...: the administrator's logons beside
# the holders; SHARED where they share its address.
pattern() {
  name=$1 source=$2 count=$3 share=
  [ "$4" = SHARED ] && share=reconnect
  shift 4
  rm -f "$work/stop"
  seen=$(wc -l <"$work/service.log")
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-hold "$@" 900 "$work/stop" >"$work/hold.out" &
  hostile=$!
  # The holders are at work once the service makes room from them or refuses them.
  for _ in $(seq 100); do
    tail -n +$((seen + 1)) "$work/service.log" | grep -q "closed to make room\|refused" && break
    sleep 0.1
  done
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-admin "$password" "$count" 0.5 "$source" $share \
    >"$work/admin.out" 2>&1 || result=failed
  touch "$work/stop"
  wait $hostile || true
  hostile=
  for _ in $(seq 300); do [ "$(descriptors)" -le "$base_fds" ] && break; sleep 0.1; done
  echo "admission: $name: $(cat "$work/admin.out"); then $(descriptors) descriptors (at rest $base_fds)"
  [ "${result:-}" != failed ] || kept_out="$kept_out; $name"
  result=
}
kept_out=

pattern "1 address, 16 silent" 192.0.2.3 "$tries" ALONE 192.0.2.10 16 0 0
pattern "16 addresses, 1 silent each" 192.0.2.3 "$tries" ALONE 192.0.2.10+16 1 0 0
pattern "64 addresses, 1 silent each" 192.0.2.3 "$tries" ALONE 192.0.2.10+64 1 0 0
pattern "64 addresses, a line every 2 ms" 192.0.2.3 "$tries" ALONE 192.0.2.10+64 1 2 0
pattern "4 addresses, 4 connections each pipelining 30 wrong logons" 192.0.2.3 "$tries" ALONE 192.0.2.10+4 4 0 2
pattern "the administrator's own address, delay on, 48 connections with a line every 2 ms" 192.0.2.5 \
  "$slow_tries" SHARED 192.0.2.5 48 2 1
if [ "$auth" = chap ]; then
  [ -z "$kept_out" ] || fail "the administrator was kept out$kept_out"
  echo "admission: ok (the failures from 4,200 addresses are password logons: not in CHAP mode)"
  exit 0
fi
in_client $client "$NS_SERVICE_ADDR" $ctlport - control-fail 198.18.0.0+4200 || fail "not every address failed once"
grep -q "Invalid credentials" "$work/service.log" || fail "no failed logon was logged"
# More failures from addresses not remembered keep the shared delay on meanwhile.
(while [ ! -e "$work/failed" ]; do
   in_client $client "$NS_SERVICE_ADDR" $ctlport - control-fail 198.18.16.104+64 >/dev/null || true
 done) &
failing=$!
pattern "64 addresses with a line every 2 ms after failures from 4,200" 198.18.40.1 "$slow_tries" ALONE 192.0.2.10+64 1 2 0
touch "$work/failed"
wait $failing
[ -z "$kept_out" ] || fail "the administrator was kept out$kept_out"
echo "admission: ok"

#!/bin/sh
# Hostile and busy initiators from a second namespace against the service's virtual disk: many
# logins that send READs and close at once, then connections whose WRITE waits for a CmdSN that
# never comes while one more Data-Out follows and the peer closes. After each pattern the service
# must hold no more threads and descriptors than before; at the end it must still serve a new
# initiator, stop in order and (in a sanitizer build) have logged no sanitizer report. Prints
# descriptors and threads per idle connection. On the management surfaces: 10,000 control
# connections that never log on beside an iSCSI login, a password guesser, a flood of discovery
# requests forged from port 0, concurrent rescans, and a provider's slow control request beside a
# login; it prints the threads and descriptors, the guesser's rate and the log's growth. The
# stop comes while the provider holds a request. STRESS_ROUNDS of 16 parallel clients (default
# 300) and STRESS_SECONDS (default 120) bound each pattern.
# After the stuck connections: aborted WRITEs that must never reach the medium, WRITEs queued
# when their connection ends or their session is reinstated, WRITE and READ pairs beside
# sessions reset during WRITE SAMEs to the end of a second disk, idle sessions after bursts of
# immediate commands, sessions that stall behind a WRITE waiting for data (RSS against the
# logged bounds), sessions that stop reading their immediate READs while a new initiator reads,
# sessions that keep their windows full and read slowly beside a libiscsi queue that keeps to
# its own, ABORT TASKs for the CmdSNs after a gap, one peer that holds the logins from an
# address of its own while another host logs in, and four and 64 addresses that hold theirs.
# One address and 16 that hold the control port, silent or pipelining wrong logons and gone,
# beside the administrator's logons from another; a login flood at trace level.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bindir=${HALVEX_BINARY_DIR:?}
bin=$bindir/service/program/HalvexServiceLite
client="/usr/bin/python3 $here/stress_client.py"
rounds=${STRESS_ROUNDS:-300}
seconds=${STRESS_SECONDS:-120}
. "$here/netns.sh"
command -v iscsi-inq >/dev/null || { echo "stress: iscsi-inq not found; run tools/setup" >&2; exit 1; }
[ -x "$bin" ] || { echo "stress: $bin not found; build first" >&2; exit 1; }

netns_up
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  netns_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 1' INT TERM

port=3260
ctlport=3261
bcastport=9262
target=iqn.2026-12.example.halvex:stress.disk
portal=iscsi://$NS_SERVICE_ADDR:$port
long_target=iqn.2026-12.example.halvex:stress.long
truncate -s 64M "$work/disk.img"
truncate -s 1G "$work/long.img"
printf 'PhysicalDrive1 disk %s\nPhysicalDrive2 disk %s\n' "$work/disk.img" "$work/long.img" >"$work/drives.map"
cat >"$work/HalvexLite.cfg" <<EOF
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
    <device name="PhysicalDrive2" target="$long_target" sessions="64"/>
  </devices>
  <plugins>
    <plugin name="script">
      <Test path="$bindir/service/providers/ScriptProvider.so" flags="0" alias="" extensions=""/>
    </plugin>
  </plugins>
</configuration>
EOF

sanitized=no
grep -q '^HALVEX_\(SANITIZE\|TSAN\):BOOL=ON' "$bindir/CMakeCache.txt" 2>/dev/null && sanitized=yes
# The thread sanitizer's shadow memory grows with every byte the service touches, so its RSS
# says nothing of the service's bounds (the other builds check them), and it runs the service
# many times slower: the holders of the login places, and the service's return to rest, are
# waited for longer there.
tsan=no
grep -q '^HALVEX_TSAN:BOOL=ON' "$bindir/CMakeCache.txt" 2>/dev/null && tsan=yes
# A login beside the holders is given far more than any load takes: only a refusal counts.
login_wait=120
slow=1
[ $tsan = no ] || slow=3
# A sanitizer report goes to a file of its own; the service keeps running after none.
(cd "$work" && exec ip netns exec "$NS_SERVICE" env HALVEX_DRIVES="$work/drives.map" \
  ASAN_OPTIONS="log_path=$work/sanitizer:detect_leaks=0" UBSAN_OPTIONS="log_path=$work/sanitizer" \
  TSAN_OPTIONS="log_path=$work/sanitizer${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
  "$bin" --console -c"$work/HalvexLite.cfg" $port >"$work/service.log" 2>&1) &
pid=$!
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" $port

fail() {
  echo "stress: $*"
  echo "--- service log (last 40 lines) ---"
  tail -n 40 "$work/service.log"
  for report in "$work"/sanitizer*; do
    if [ -e "$report" ]; then echo "--- $report ---"; head -n 60 "$report"; fi
  done
  exit 1
}

running() { [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] && kill -0 "$pid" 2>/dev/null; }
threads() { ls "/proc/$pid/task" | wc -l; }
descriptors() { ls "/proc/$pid/fd" | wc -l; }

serves() {
  in_client timeout 30 iscsi-inq "$portal/$target/0" >"$work/inq.out" 2>&1 &&
    grep -q "DIRECT_ACCESS" "$work/inq.out"
}

# Waits (bounded) until the service holds no more threads and descriptors than at the start.
settles() {
  for _ in $(seq $((300 * slow))); do
    [ "$(threads)" -le "$base_threads" ] && [ "$(descriptors)" -le "$base_fds" ] && return 0
    sleep 0.1
  done
  return 1
}

# Control connections that never log on hold a few places at most; an initiator still logs in.
control_idle_step() {
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-idle 10000 "$work/control-idle" 120 &
  holder=$!
  for _ in $(seq 1200); do [ -e "$work/control-idle" ] && break; sleep 0.1; done
  [ -e "$work/control-idle" ] || fail "the idle control connections were not opened"
  echo "stress: 10000 control connections not logged on: $(threads) threads, $(descriptors)" \
    "descriptors (at rest: $base_threads and $base_fds)"
  serves || fail "no initiator got in beside the idle control connections"
  rm -f "$work/control-idle"
  wait $holder
  # Ended control connections give their descriptors back when the next one is accepted; that
  # one keeps its own two until the one after it.
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret >/dev/null || fail "no logon after them"
  for _ in $(seq 300); do
    [ "$(threads)" -le "$base_threads" ] && [ "$(descriptors)" -le $((base_fds + 2)) ] && return 0
    sleep 0.1
  done
  fail "the idle control connections left $(threads) threads and $(descriptors) descriptors"
}

guesser_step() {
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-guess 11 || fail "the guesser failed"
  grep -q "Invalid credentials" "$work/service.log" || fail "no failed logon was logged"
}

# Every reply to a request from port 0 fails; the log grows by a few lines a second at most.
forged_flood_step() {
  before=$(stat -c %s "$work/service.log")
  in_client $client "$NS_SERVICE_ADDR" $bcastport - forge 5 || fail "the forger failed"
  after=$(stat -c %s "$work/service.log")
  echo "stress: forged requests grew the log by $(( (after - before) / 5 )) bytes a second"
  [ $((after - before)) -lt 20000 ] || fail "the forged requests grew the log by $((after - before)) bytes"
}

# Two clients rescan at once while a third makes the provider's devices come and go; in a
# sanitizer build the report check at the end covers them.
concurrent_rescans_step() {
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-repeat secret 100 "list -rescan:1" &
  first=$!
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-repeat secret 100 "list -rescan:1" &
  second=$!
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-repeat secret 100 \
    "control test -devices:Test0,Test1,Test2" "control test -devices:Test1" || fail "the flips failed"
  wait $first || fail "a rescanning client failed"
  wait $second || fail "a rescanning client failed"
  running || fail "the service ended during the concurrent rescans"
}

# The provider holds one control request for 40 s: a login and the stop go on meanwhile.
slow_control_start() {
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "control test -devices:Test0" \
    "list -rescan:1" "add Test0" "control test -hold:40000" || fail "the provider could not be scripted"
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "control Test0 -x:y" \
    >"$work/slow-control.out" 2>&1 &
  for _ in $(seq 100); do
    in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "control test -counters:yes" |
      grep -q 'control="1"' && return 0
    sleep 0.1
  done
  fail "the slow control request did not reach the provider: $(cat "$work/slow-control.out")"
}

# A stop while the provider holds a control request (the one of slow_control_start let go, a new
# one held for 8 s): the stop waits for it, with the provider still loaded, and ends with 0.
stop_while_held() {
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "control test -release:yes" \
    "control test -hold:8000" >/dev/null || fail "the provider could not be scripted"
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "control Test0 -x:y" \
    >"$work/held-stop.out" 2>&1 &
  held_reached() {
    in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "control test -counters:yes" |
      grep -q 'control="2"'
  }
  for _ in $(seq 100); do held_reached && break; sleep 0.1; done
  held_reached || fail "the held control request did not reach the provider: $(cat "$work/held-stop.out")"
  kill -INT "$pid"
  for _ in $(seq $((400 * slow))); do running || break; sleep 0.1; done
  if running; then fail "the service did not stop within $((40 * slow)) s of SIGINT"; fi
  wait "$pid" && rc=0 || rc=$?
  pid=
  [ $rc -eq 0 ] || fail "the service exited with code $rc when asked to stop"
  grep -q "is still in a request: the stop waits for it." "$work/service.log" ||
    fail "the stop did not meet the request held at the provider"
  echo "stress: the stop waited for the request held at the provider and ended with 0"
}

# An aborted WRITE, queued behind a CmdSN gap or behind a READ at the device, never reaches the
# medium once its abort is answered "Function complete", though a second session writes there.
aborted_writes() {
  in_client $client "$NS_SERVICE_ADDR" $port "$target" aborts 50 "$seconds" >"$work/aborts.out" 2>&1 ||
    { cat "$work/aborts.out"; fail "an aborted WRITE reached the medium or a round failed"; }
  echo "stress: $(cat "$work/aborts.out")"
}

rss_mib() { echo $(( $(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status") / 1024 )); }
# True when a growth of $1 MiB keeps within a bound of $2 MiB, or the build's RSS cannot tell.
within_bound() { [ $tsan = yes ] || [ "$1" -le "$2" ]; }

# Sessions whose WRITE waits for Data-Out that never comes, with READs in the whole window that
# they never read, hold no more data buffers than the service's logged bound.
stalled_sessions() {
  count=24
  bounds=$(sed -n 's/.*Data buffers: at most \([0-9]*\) MiB a session, \([0-9]*\) MiB for the service.*/\1 \2/p' \
    "$work/service.log" | head -n 1)
  [ -n "$bounds" ] || fail "the service logged no data buffer bounds"
  session_mib=${bounds% *}
  service_mib=${bounds#* }
  rest=$(rss_mib)
  in_client $client "$NS_SERVICE_ADDR" $port "$target" bypass $count "$work/bypass" "$seconds" &
  holder=$!
  for _ in $(seq 600); do [ -e "$work/bypass" ] && break; sleep 0.1; done
  [ -e "$work/bypass" ] || fail "$count stalled sessions did not log in"
  # Time for the READs to take their buffers.
  peak=$rest
  for _ in $(seq 30); do
    sleep 0.1
    now=$(rss_mib)
    [ "$now" -gt "$peak" ] && peak=$now
  done
  rm -f "$work/bypass"
  wait $holder
  echo "stress: $count stalled sessions: RSS +$((peak - rest)) MiB ($rest MiB at rest); bounds" \
    "$session_mib MiB a session, $service_mib MiB for the service"
  within_bound $((peak - rest)) "$service_mib" || fail "$count stalled sessions hold more than the service's bound"
}

# 40 sessions send 200 immediate READ(1 MiB) each and read nothing: each holds only what lies
# ahead of what its socket took, so a new initiator's READ is still answered, and the send stall
# time-out (20 s) ends them while their peer still holds them.
stalled_buffers() {
  count=40
  service_mib=$(sed -n 's/.*Data buffers: at most [0-9]* MiB a session, \([0-9]*\) MiB for the service.*/\1/p' \
    "$work/service.log" | head -n 1)
  rest=$(rss_mib)
  in_client $client "$NS_SERVICE_ADDR" $port "$target" stallreads $count 200 "$work/stallreads" 45 &
  holder=$!
  for _ in $(seq 300); do [ -e "$work/stallreads" ] && break; sleep 0.1; done
  [ -e "$work/stallreads" ] || fail "$count sessions that stall on their READs did not log in"
  peak=$rest
  for _ in $(seq 20); do
    sleep 0.1
    now=$(rss_mib)
    [ "$now" -gt "$peak" ] && peak=$now
  done
  in_client $client "$NS_SERVICE_ADDR" $port "$target" firstread 15 >"$work/firstread.out" 2>&1 ||
    fail "a new initiator was not served beside $count stalled sessions: $(cat "$work/firstread.out")"
  echo "stress: beside $count sessions stalled on their READs (RSS +$((peak - rest)) MiB, bound" \
    "$service_mib MiB): $(cat "$work/firstread.out")"
  within_bound $((peak - rest)) "$service_mib" || fail "$count stalled sessions hold more than the service's bound"
  for _ in $(seq 400); do
    [ "$(threads)" -le "$base_threads" ] && [ "$(descriptors)" -le "$base_fds" ] && break
    sleep 0.1
  done
  ended=no
  [ "$(threads)" -le "$base_threads" ] && [ "$(descriptors)" -le "$base_fds" ] && ended=yes
  rm -f "$work/stallreads"
  wait $holder
  [ $ended = yes ] || fail "the stalled connections did not end at the send stall time-out"
}

# 20 sessions keep the windows they are offered full of READ(1 MiB) and read their sockets at
# 50 KB/s, so the send stall never ends them: they hold no more than the service's bound, and a
# libiscsi queue beside them that keeps to its window (depth 64, 1 MiB, every other command a
# WRITE, no retry) meets no TASK SET FULL.
slow_readers() {
  count=20
  service_mib=$(sed -n 's/.*Data buffers: at most [0-9]* MiB a session, \([0-9]*\) MiB for the service.*/\1/p' \
    "$work/service.log" | head -n 1)
  rest=$(rss_mib)
  in_client $client "$NS_SERVICE_ADDR" $port "$target" slowreads $count 50000 "$work/slowreads" 60 \
    >"$work/slowreads.out" 2>&1 &
  holder=$!
  for _ in $(seq 300); do [ -e "$work/slowreads" ] && break; sleep 0.1; done
  [ -e "$work/slowreads" ] || fail "$count slow readers did not log in"
  in_client timeout 60 "$bindir/tests/iscsi_queue" "$portal/$target/0" 64 1048576 200 \
    iqn.2026-12.example.client:queue >"$work/queue.out" 2>&1 ||
    fail "the queue beside $count slow readers failed: $(cat "$work/queue.out")"
  peak=$(rss_mib)
  rm -f "$work/slowreads"
  wait $holder
  echo "stress: beside $count slow readers (RSS +$((peak - rest)) MiB, bound $service_mib MiB):" \
    "$(cat "$work/queue.out"); $(cat "$work/slowreads.out")"
  grep -q " 0 TASK SET FULL, 0 other" "$work/queue.out" || fail "the queue beside $count slow readers was refused"
  within_bound $((peak - rest)) "$service_mib" || fail "$count slow readers hold more than the service's bound"
}

# ABORT TASKs for the CmdSNs after a gap never open the window past its size.
abort_window() {
  in_client $client "$NS_SERVICE_ADDR" $port "$target" abortwindow 20000 >"$work/abortwindow.out" 2>&1 ||
    fail "the abort window client failed: $(cat "$work/abortwindow.out")"
  echo "stress: $(cat "$work/abortwindow.out")"
  window=$(sed -n 's/.*window \([0-9]*\).*/\1/p' "$work/abortwindow.out")
  [ "${window:-0}" -le 64 ] || fail "the window opened to $window commands"
}

# One peer that keeps connections in login from an address of its own, reopening each one the
# service closes, keeps no other host out.
held_login_cap() {
  ip -n "$NS_CLIENT" addr add 192.0.2.3/24 dev "hvc$tag"
  rm -f "$work/holdstop"
  in_client $client "$NS_SERVICE_ADDR" $port "$target" holdlogins 192.0.2.3 300 600 "$work/held" "$work/holdstop" \
    >"$work/hold.out" &
  holder=$!
  for _ in $(seq 1200); do [ -e "$work/held" ] && break; sleep 0.1; done
  [ -e "$work/held" ] || { kill "$holder" 2>/dev/null; fail "the holding peer never filled its address's share"; }
  in_client $client "$NS_SERVICE_ADDR" $port "$target" logins 120 0.5 "$login_wait" >"$work/logins.out" 2>&1 ||
    { cat "$work/logins.out"; kill "$holder" 2>/dev/null; fail "a normal client was kept out"; }
  echo "stress: while one peer holds the logins: $(cat "$work/logins.out")"
  touch "$work/holdstop"
  wait $holder
  echo "stress: $(cat "$work/hold.out"); refusal lines logged:" \
    "$(grep -c 'refused: ' "$work/service.log")"
}

# Connections in login that the service has taken from 192.0.2.$1 and the $2 - 1 addresses after it.
held_from_holders() {
  ip netns exec "$NS_SERVICE" ss -Htnp state established "( sport = :$port )" 2>/dev/null |
    grep "pid=$pid," | awk -v first="$1" -v count="$2" '{
      split($4, peer, ":"); split(peer[1], part, ".")
      if (peer[1] ~ /^192\.0\.2\./ && part[4] >= first && part[4] < first + count) held++
    } END { print held + 0 }'
}

# Four addresses that each hold their share of the login cap, and 64 that together hold it,
# reopening what the service closes, keep no other host out.
held_login_cap_from() {
  count=$1 first=$2
  share=$(sed -n 's/.*Connections in login: at most \([0-9]*\) at once, \([0-9]*\) from one address.*/\1 \2/p' \
    "$work/service.log" | head -n 1)
  [ -n "$share" ] || fail "the service logged no login cap"
  cap=${share% *} share=${share#* }
  each=$share
  [ $((count * share)) -le "$cap" ] || each=$(( (cap + count - 1) / count ))
  full=$((count * each))
  [ "$full" -le "$cap" ] || full=$cap
  holders=
  rm -f "$work/holdstop"
  # The holders hold until the logins are done: started one by one on a loaded machine, all of
  # them hold at once only some time after the first.
  for n in $(seq "$first" $((first + count - 1))); do
    ip -n "$NS_CLIENT" addr add 192.0.2.$n/24 dev "hvc$tag"
    in_client $client "$NS_SERVICE_ADDR" $port "$target" holdlogins 192.0.2.$n "$each" 600 - "$work/holdstop" \
      >"$work/hold$n.out" &
    holders="$holders $!"
  done
  for _ in $(seq $((1200 * slow))); do [ "$(held_from_holders "$first" "$count")" -ge "$full" ] && break; sleep 0.1; done
  [ "$(held_from_holders "$first" "$count")" -ge "$full" ] ||
    { kill $holders 2>/dev/null || true; fail "$count holding addresses never held $full connections in login"; }
  in_client $client "$NS_SERVICE_ADDR" $port "$target" logins 15 0.5 "$login_wait" >"$work/logins$count.out" 2>&1 ||
    { cat "$work/logins$count.out"; kill $holders 2>/dev/null || true; fail "$count holding addresses kept a normal client out"; }
  echo "stress: while $count addresses hold $each connections each in login: $(cat "$work/logins$count.out")"
  touch "$work/holdstop"
  for holder in $holders; do wait "$holder"; done
}

# One address holds every control place not logged on, silent and reopening, then 16 addresses
# hold one each and reopen at once while the administrator reads the banner before it types,
# then one address sends wrong logons in one write from each connection and leaves: the
# administrator's logons from another address all get in.
control_holder_step() {
  ip -n "$NS_CLIENT" addr add 192.0.2.4/24 dev "hvc$tag" 2>/dev/null || true
  in_client $client "$NS_SERVICE_ADDR" $ctlport - holdlogins 192.0.2.4 16 25 "$work/ctlfull" >"$work/ctlhold.out" &
  holder=$!
  for _ in $(seq 300); do [ -e "$work/ctlfull" ] && break; sleep 0.1; done
  [ -e "$work/ctlfull" ] || { kill "$holder" 2>/dev/null; fail "the control holder never filled its address's places"; }
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-logons secret 20 10 >"$work/ctllogons.out" 2>&1 ||
    { cat "$work/ctllogons.out"; kill "$holder" 2>/dev/null || true; fail "a silent control holder kept the administrator off"; }
  echo "stress: while one address holds the control port silent: $(cat "$work/ctllogons.out")"
  wait $holder
  for n in $(seq 40 56); do ip -n "$NS_CLIENT" addr add 192.0.2.$n/24 dev "hvc$tag"; done
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-hold 192.0.2.40+16 1 0 0 60 "$work/ctlstop" \
    "$work/ctlheld" >"$work/ctlhold16.out" &
  holder=$!
  for _ in $(seq 300); do [ -e "$work/ctlheld" ] && break; sleep 0.1; done
  [ -e "$work/ctlheld" ] || { touch "$work/ctlstop"; fail "16 control holders never held their places at once"; }
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-admin secret 20 0.5 192.0.2.56 >"$work/ctladmin.out" 2>&1 ||
    { cat "$work/ctladmin.out"; touch "$work/ctlstop"; fail "16 silent control holders kept a reading administrator off"; }
  touch "$work/ctlstop"
  wait $holder
  echo "stress: while 16 addresses hold the control port silent: $(cat "$work/ctladmin.out"); $(cat "$work/ctlhold16.out")"
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-pipeline 192.0.2.4 16 2900 || fail "the pipeliner failed"
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-logons secret 20 10 >"$work/ctllogons.out" 2>&1 ||
    { cat "$work/ctllogons.out"; fail "gone pipelining connections kept the administrator off"; }
  echo "stress: after 16 connections pipelined 2900 wrong logons each and left: $(cat "$work/ctllogons.out")"
}

# Eight sessions that reset 0.3 s after sending a WRITE SAME to the end of a disk, while it still
# runs, keep no other initiator's commands to other blocks waiting: its WRITE and READ pairs are
# answered GOOD and read back what they wrote.
drop_during_long_command() {
  in_client $client "$NS_SERVICE_ADDR" $port "$long_target" longdrops drop 8 10 >"$work/longdrops.out" 2>&1 &
  loop=$!
  in_client $client "$NS_SERVICE_ADDR" $port "$long_target" pairs 8 >"$work/pairs.out" 2>&1 ||
    { kill "$loop" 2>/dev/null || true; fail "the pairs beside the drops failed: $(cat "$work/pairs.out")"; }
  wait "$loop" || fail "the drop loop failed: $(cat "$work/longdrops.out")"
  echo "stress: beside sessions reset during WRITE SAMEs to the end: $(cat "$work/pairs.out");" \
    "$(cat "$work/longdrops.out")"
}

# Commands queued on a connection that ends (FIN or RST), or whose initiator logs in again with
# its ISID, never land over the writes acknowledged after that end.
dropped_while_queued() {
  for kind in fin rst reinstate; do
    in_client $client "$NS_SERVICE_ADDR" $port "$target" drops $kind 20 50 "$pid" >"$work/drops.out" 2>&1 ||
      { cat "$work/drops.out"; fail "old data over acknowledged writes, or a round failed ($kind)"; }
    echo "stress: $(cat "$work/drops.out")"
  done
}

# Six sessions that each sent a burst of 300 immediate commands hold, once idle, about what
# idle sessions hold.
idle_after_bursts() {
  count=6
  in_client $client "$NS_SERVICE_ADDR" $port "$target" bursts $count "$work/bursts" 60 &
  holder=$!
  for _ in $(seq 600); do [ -e "$work/bursts" ] && break; sleep 0.1; done
  [ -e "$work/bursts" ] || fail "$count sessions did not send their bursts"
  # What the bursts took comes back once the sessions are idle.
  for _ in $(seq 300); do
    fds=$(descriptors)
    [ $(( (fds - base_fds) / count )) -le $(( (held_fds - base_fds) / idle + 2 )) ] && break
    sleep 0.1
  done
  rm -f "$work/bursts"
  wait $holder
  echo "stress: $count idle sessions after bursts: +$((fds - base_fds)) descriptors" \
    "($(( (fds - base_fds) / count )) each; an idle connection $(( (held_fds - base_fds) / idle )))"
  [ $(( (fds - base_fds) / count )) -le $(( (held_fds - base_fds) / idle + 2 )) ] ||
    fail "idle sessions after bursts hold $((fds - base_fds)) descriptors"
}

# A login flood at trace level: fresh connections that each send one Login Request, 200 kept
# open (in a sanitizer build the report check at the end covers it).
login_flood() {
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "set LogLevel = 3" >/dev/null ||
    fail "the log level could not be raised"
  in_client $client "$NS_SERVICE_ADDR" $port "$target" loginflood 200 15 >"$work/flood.out" 2>&1 ||
    { cat "$work/flood.out"; fail "the login flood got nothing through"; }
  in_client $client "$NS_SERVICE_ADDR" $ctlport - control-run secret "set LogLevel = 1" >/dev/null ||
    fail "the log level could not be lowered"
  echo "stress: $(cat "$work/flood.out")"
  running || fail "the service ended during the login flood"
  # The last control connection keeps its two descriptors until the next one is accepted.
  for _ in $(seq $((300 * slow))); do
    [ "$(threads)" -le "$base_threads" ] && [ "$(descriptors)" -le $((base_fds + 2)) ] && return 0
    sleep 0.1
  done
  fail "after the login flood the service holds $(threads) threads and $(descriptors) descriptors"
}

serves || fail "the service does not serve a first initiator"
base_threads=$(threads)
base_fds=$(descriptors)
echo "stress: at rest: $base_threads threads, $base_fds descriptors"

idle=8
in_client $client "$NS_SERVICE_ADDR" $port "$target" idle $idle "$work/idle" 60 &
holder=$!
for _ in $(seq 300); do [ -e "$work/idle" ] && break; sleep 0.1; done
[ -e "$work/idle" ] || fail "$idle idle connections did not log in"
held_threads=$(threads)
held_fds=$(descriptors)
rm -f "$work/idle"
wait $holder
echo "stress: per idle connection: $(( (held_fds - base_fds) / idle )) descriptors," \
  "$(( (held_threads - base_threads) / idle )) threads ($idle held: +$((held_fds - base_fds))," \
  "+$((held_threads - base_threads)))"
settles || fail "idle connections left $(threads) threads and $(descriptors) descriptors behind"

in_client $client "$NS_SERVICE_ADDR" $port "$target" abrupt $((rounds * 16)) 16 "$seconds" ||
  fail "no abrupt client got through"
running || fail "the service ended during the abrupt closes"
settles || fail "after the abrupt closes the service holds $(threads) threads and $(descriptors)" \
  "descriptors (at rest: $base_threads and $base_fds)"
in_client $client "$NS_SERVICE_ADDR" $port "$target" stuck 64 16 "$seconds" ||
  fail "no stuck client got through"
running || fail "the service ended during the stuck connections"

settles || fail "after the stuck connections the service holds $(threads) threads and $(descriptors)" \
  "descriptors (at rest: $base_threads and $base_fds)"
aborted_writes
settles || fail "after the aborts the service holds $(threads) threads and $(descriptors) descriptors"
dropped_while_queued
settles || fail "after the drops the service holds $(threads) threads and $(descriptors) descriptors"
drop_during_long_command
settles || fail "after the drops during long commands the service holds $(threads) threads and" \
  "$(descriptors) descriptors"
idle_after_bursts
settles || fail "after the bursts the service holds $(threads) threads and $(descriptors) descriptors"
stalled_sessions
running || fail "the service ended during the stalled sessions"
settles || fail "after the stalled sessions the service holds $(threads) threads and $(descriptors)" \
  "descriptors (at rest: $base_threads and $base_fds)"
stalled_buffers
running || fail "the service ended during the sessions stalled on their READs"
slow_readers
running || fail "the service ended beside the slow readers"
settles || fail "after the slow readers the service holds $(threads) threads and $(descriptors) descriptors"
abort_window
held_login_cap
running || fail "the service ended while one peer held the logins"
settles || fail "after the held logins the service holds $(threads) threads and $(descriptors) descriptors"
held_login_cap_from 4 11
running || fail "the service ended while four addresses held the logins"
settles || fail "after four addresses held the logins the service holds $(threads) threads and" \
  "$(descriptors) descriptors"
held_login_cap_from 64 100
running || fail "the service ended while 64 addresses held the logins"
settles || fail "after 64 addresses held the logins the service holds $(threads) threads and" \
  "$(descriptors) descriptors"
control_idle_step
forged_flood_step
concurrent_rescans_step
control_holder_step
guesser_step
login_flood
slow_control_start
serves || fail "the service does not serve a new initiator after the stress"
running || fail "the service ended"
stop_while_held
if grep -q "Wait for shutdown failed" "$work/service.log"; then fail "the service's shutdown waited in vain"; fi
for report in "$work"/sanitizer*; do
  if [ $sanitized = yes ] && [ -e "$report" ]; then fail "the sanitizer reported"; fi
done
echo "stress: ok ($sanitized sanitizer build)"

#!/bin/sh
# The service's stop from a shell, in console mode on loopback: each console signal (SIGINT,
# SIGQUIT, SIGHUP, SIGTERM) goes through the whole stop sequence; a SIGINT during the start (the
# configuration read from a FIFO that the test fills late) ends the run right after that read;
# a stop while the scriptable provider holds a control request, with a mail server that answers
# QUIT late (aiosmtpd), waits for the request and ends with 0, or ends the process with the
# forced end's 3 when the request outlasts the stop's wait. The single-instance lock is not
# the abstract socket that any user may bind first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bindir=${HALVEX_BINARY_DIR:?}
bin=$bindir/service/program/HalvexServiceLite
python=/usr/bin/python3
client="$python $here/stress_client.py"
$python -c "import aiosmtpd" 2>/dev/null || { echo "stop: aiosmtpd not found; run tools/setup" >&2; exit 1; }
. "$here/free_port.sh"
work=$(mktemp -d)
pid=
smtp_pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$smtp_pid" ] && kill "$smtp_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() {
  echo "stop: $*"
  echo "--- service log (last 30 lines) ---"
  tail -n 30 "$work/service.log"
  exit 1
}
running() { [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] && kill -0 "$pid" 2>/dev/null; }
wait_for_log() {
  for _ in $(seq 300); do grep -q "$1" "$work/service.log" && return 0; running || return 1; sleep 0.1; done
  return 1
}
# Waits at most $1 tenths of a second for the service to end; rc is its exit code.
wait_for_end() {
  for _ in $(seq "$1"); do running || break; sleep 0.1; done
  running && fail "the service did not end"
  wait "$pid" && rc=0 || rc=$?
  pid=
}

write_config() {
  cat >"$1" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="127.0.0.1"/>
      <CtlInterface value="127.0.0.1"/>
      <CtlPort value="$ctlport"/>
    </connections>
    <authentication>
      <Login value="admin"/>
      <Password value="secret"/>
    </authentication>
  </parameters>
  <plugins>
    <plugin name="script">
      <Test path="$bindir/service/providers/ScriptProvider.so" flags="0" alias="" extensions=""/>
    </plugin>
  </plugins>
  $2
</configuration>
XML
}

# The log is emptied before the start: a background job's own redirection may come after the
# first look for its lines, which would find the last run's.
start_service() {
  port=$(free_port SOCK_STREAM)
  : >"$work/service.log"
  "$bin" --console -c"$1" "$port" >>"$work/service.log" 2>&1 &
  pid=$!
}

ctlport=$(free_port SOCK_STREAM)
write_config "$work/HalvexLite.cfg" ""

console_signals() {
  for pair in INT:0 QUIT:1 HUP:2 TERM:6; do
    signal=${pair%:*}
    number=${pair#*:}
    start_service "$work/HalvexLite.cfg"
    wait_for_log "Waiting for iSCSI connections" || fail "SIG$signal: the service did not start"
    kill -"$signal" "$pid"
    wait_for_end 150
    [ $rc -eq 0 ] || fail "SIG$signal: exit code $rc"
    grep -q "Got $number control signal. Stopping..." "$work/service.log" || fail "SIG$signal: no stop line"
    grep -q "Shutdown completed." "$work/service.log" || fail "SIG$signal: the stop sequence did not complete"
  done
  echo "stop: SIGINT, SIGQUIT, SIGHUP and SIGTERM each ran the stop sequence"
}

stop_during_start() {
  rm -f "$work/slow.cfg"
  mkfifo -m 0600 "$work/slow.cfg"
  start_service "$work/slow.cfg"
  wait_for_log "Config file:" || fail "the service did not begin to read its configuration"
  kill -INT "$pid"
  wait_for_log "Got 0 control signal. Stopping..." || fail "the SIGINT was not taken during the start"
  write_config "$work/slow.cfg" ""
  wait_for_end 450
  [ $rc -eq 0 ] || fail "a stop during the start ended with exit code $rc"
  if grep -q "Waiting for" "$work/service.log"; then fail "the service opened its ports after the stop"; fi
  echo "stop: a SIGINT during the configuration read ended the run right after it"
}

# A mail server that answers QUIT after $1 seconds: the teardown's slow step.
start_slow_smtp() {
  smtp=$(free_port SOCK_STREAM)
  cat >"$work/slowquit.py" <<PY
import asyncio
class SlowQuit:
    async def handle_DATA(self, server, session, envelope):
        return "250 OK"
    async def handle_QUIT(self, server, session, envelope):
        await asyncio.sleep($1)
        return "221 Bye"
PY
  PYTHONPATH="$work" $python -m aiosmtpd -n -c slowquit.SlowQuit -l "127.0.0.1:$smtp" >"$work/smtp.out" 2>&1 &
  smtp_pid=$!
  for _ in $(seq 100); do
    $python -c "import socket; socket.create_connection(('127.0.0.1', $smtp), 1).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the mail server did not start"
}

# The provider holds one control request for $1 ms; SIGINT arrives while it does.
stop_with_held_request() {
  write_config "$work/held.cfg" "<notifications><notification type=\"smtp\" recepient=\"operator@example.org\"
    mailFrom=\"service@example.org\" smtpHost=\"127.0.0.1\" smtpPort=\"$smtp\"><event id=\"6\"/></notification>
    </notifications>"
  start_service "$work/held.cfg"
  wait_for_log "Waiting for Control connections" || fail "the control port did not open"
  $client 127.0.0.1 "$ctlport" - control-run secret "control test -devices:Test0" "list -rescan:1" "add Test0" \
    "control test -hold:$1" >/dev/null || fail "the provider could not be scripted"
  $client 127.0.0.1 "$ctlport" - control-run secret "control Test0 -x:y" >"$work/held.out" 2>&1 &
  held=$!
  for _ in $(seq 100); do
    $client 127.0.0.1 "$ctlport" - control-run secret "control test -counters:yes" | grep -q 'control="1"' && break
    sleep 0.1
  done
  kill -INT "$pid"
  wait_for_end 450
  wait $held || true
  if grep -q "terminating it" "$work/service.log"; then fail "a connection was given up while its request ran"; fi
  grep -q "is still in a request: the stop waits for it." "$work/service.log" ||
    fail "the stop did not meet the request at its provider"
}

console_signals
stop_during_start
start_slow_smtp 8
stop_with_held_request 5000
[ $rc -eq 0 ] || fail "a stop that waited for the request ended with exit code $rc"
grep -q "Shutdown completed." "$work/service.log" || fail "the stop sequence did not complete"
echo "stop: a stop while the provider held a request for 5 s waited for it and ended with 0"
stop_with_held_request 60000
[ $rc -eq 3 ] || fail "a request beyond the stop's wait ended the process with exit code $rc, not 3"
grep -q "Wait for shutdown failed. Terminating...." "$work/service.log" || fail "no forced end line"
echo "stop: a request held beyond the stop's wait ended the process with 3"

# Another user binds the name of the old abstract socket: the service starts all the same.
port=$(free_port SOCK_STREAM)
setpriv --reuid=65534 --regid=65534 --clear-groups $python -c "
import socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind('\0{B21A03F2-53F3-48F0-9611-06A6FE525B69}/$port')
time.sleep(600)" &
squatter=$!
squatted() { grep -qF "@{B21A03F2-53F3-48F0-9611-06A6FE525B69}/$port" /proc/net/unix; }
for _ in $(seq 100); do squatted && break; sleep 0.1; done
squatted || { kill $squatter; fail "the other user's socket was not bound"; }
: >"$work/service.log"
"$bin" --console -c"$work/HalvexLite.cfg" "$port" >>"$work/service.log" 2>&1 &
pid=$!
wait_for_log "Waiting for iSCSI connections" || { kill $squatter; fail "another user's socket kept the service from starting"; }
kill $squatter
"$bin" --console -c"$work/HalvexLite.cfg" "$port" >"$work/second.log" 2>&1 && rc=0 || rc=$?
[ $rc -eq 0 ] || fail "a second instance ended with exit code $rc"
grep -q "An instance is already listening to port $port." "$work/second.log" || fail "the second instance was not refused"
kill -INT "$pid"
wait_for_end 150
echo "stop: ok"

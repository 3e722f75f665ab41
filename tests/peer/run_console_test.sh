#!/bin/sh
# The service in console mode from a shell: it serves, refuses a second instance on its port
# (which writes nothing), writes its log file with -o, and stops in order on SIGINT.
set -eu
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/free_port.sh"
port=$(free_port SOCK_STREAM)
cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="127.0.0.1"/>
    </connections>
  </parameters>
</configuration>
XML
cd "$work"
"$bin" --console "$port" 2>"$work/first.log" &
pid=$!
for _ in $(seq 50); do
  grep -q "Waiting for iSCSI connections" "$work/first.log" && break
  sleep 0.1
done
/usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 2).close()"

# The refused instance leaves its configuration file as it found it, a clear password included.
cat >"$work/second.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <authentication>
      <Password value="clear"/>
    </authentication>
  </parameters>
</configuration>
XML
cp "$work/second.cfg" "$work/second.orig"
"$bin" --console -c"$work/second.cfg" "$port" 2>"$work/second.log" && rc=0 || rc=$?
[ $rc -eq 0 ] || { echo "second instance exit code $rc"; exit 1; }
grep -q "\*ERROR\* An instance is already listening to port $port\." "$work/second.log"
cmp -s "$work/second.cfg" "$work/second.orig" || { echo "second instance rewrote its configuration:"; cat "$work/second.cfg"; exit 1; }

kill -INT $pid
wait $pid && rc=0 || rc=$?
[ $rc -eq 0 ] || { echo "service exit code $rc after SIGINT"; cat "$work/first.log"; exit 1; }
grep -q "Got 0 control signal. Stopping..." "$work/first.log"
grep -q "Shutdown completed." "$work/first.log"

# -o: the log goes to logs/ beside the program, named after the prefix and the time.
cp "$bin" "$work/HalvexServiceLite"
"$work/HalvexServiceLite" --console -o -lptest "$port" 2>/dev/null &
pid=$!
for _ in $(seq 50); do
  ls "$work"/logs/test-*.log >/dev/null 2>&1 && grep -q "Waiting for iSCSI" "$work"/logs/test-*.log && break
  sleep 0.1
done
kill -INT $pid
wait $pid
ls "$work"/logs | grep -Eq '^test-[0-9]{8}-[0-9]{6}\.log$'
echo "console run: ok"

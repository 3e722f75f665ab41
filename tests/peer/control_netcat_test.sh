#!/bin/sh
# A real line client (netcat) drives plain control sessions against the service program:
# logon, add a virtual drive, list, set and get of a secret, remove, quit.
set -eu
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
command -v nc >/dev/null || { echo "nc (netcat-openbsd) is missing: run tools/setup"; exit 1; }
command -v genisoimage >/dev/null || { echo "genisoimage is missing: run tools/setup"; exit 1; }
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/free_port.sh"
port=$(free_port SOCK_STREAM)
ctl=$(free_port SOCK_STREAM)
mkdir "$work/iso"
echo "control" >"$work/iso/readme.txt"
genisoimage -quiet -V CONTROL -o "$work/image.iso" "$work/iso"
echo "E: cdrom image.iso" >"$work/drives.conf"
cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="127.0.0.1"/>
      <CtlInterface value="127.0.0.1"/>
      <CtlPort value="$ctl"/>
    </connections>
    <authentication>
      <Login value="admin"/>
      <Password value="secret"/>
    </authentication>
  </parameters>
  <devices/>
  <permissions/>
</configuration>
XML
cd "$work"
HALVEX_DRIVES="$work/drives.conf" "$bin" --console "$port" 2>"$work/service.log" &
pid=$!
for _ in $(seq 100); do
  grep -q "Waiting for Control connections at 127.0.0.1:$ctl" "$work/service.log" && break
  sleep 0.1
done
fail() { echo "FAIL: $*"; cat "$work/service.log"; exit 1; }
session() { # the lines to send, one argument each; the transcript goes to stdout
  for line in "$@"; do printf '%s\r\n' "$line"; done | nc -N -w5 127.0.0.1 "$ctl"
}

# The bytes of the smallest session, exactly.
session help quit >"$work/help.out"
printf '\033[2JHalvex Service Lite 1.0 (build 1)\r\niSCSI target for CD/DVD drives and other SCSI devices.\r\n\r\n\r\n200 Completed.\r\n\r\nRTFM\r\n\r\n200 Completed.\r\n\r\n\r\n' >"$work/help.expected"
cmp "$work/help.out" "$work/help.expected" || fail "help session: $(od -c "$work/help.out" | head -20)"

session 'logon admin secret' 'add "E:"' list quit >"$work/first.out"
grep -q '^DeviceName="E:"' "$work/first.out" || fail "add: $(cat "$work/first.out")"
grep -q '<device name="E:"/>' "$work/HalvexLite.cfg" || fail "the added drive is not in the file"
id=$(sed -n 's/^DeviceId="\(0x[0-9A-Fa-f]*\)".*/\1/p' "$work/first.out" | head -1)
[ -n "$id" ] || fail "no DeviceId in: $(cat "$work/first.out")"

session 'logon admin secret' 'set CtlAuthServerSecret = topsecret123' 'get CtlAuthServerSecret' \
  "remove $id" quit >"$work/second.out"
grep -q 'topsecret123"' "$work/second.out" && fail "a secret was shown: $(cat "$work/second.out")"
[ "$(grep -c '^Value="\*\*\*\*\*\*\*\*"' "$work/second.out")" -eq 2 ] || fail "set/get: $(cat "$work/second.out")"
grep -q "has been removed" "$work/second.out" || fail "remove: $(cat "$work/second.out")"
grep -q '<device ' "$work/HalvexLite.cfg" && fail "the removed drive is still in the file"

# Before logon only the pre-logon commands answer.
session 'add "E:"' quit | grep -q '^102 Authorization required' || fail "add before logon was not refused"

kill -INT $pid
wait $pid || fail "service exit code $? after SIGINT"
pid=
grep -q "Control connection closed." "$work/service.log" || fail "no connection was closed"
echo "== transcript"
cat "$work/first.out" "$work/second.out" | tr -d '\r' | sed 's/\x1b\[2J//'
echo "control with netcat: ok"

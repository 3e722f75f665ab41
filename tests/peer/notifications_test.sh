#!/bin/sh
# The service tells its start and stop to a mail server (aiosmtpd), a trap receiver
# (snmptrapd) and a file, each configured under <notifications>.
set -eu
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
python=/usr/bin/python3
for peer in $python /usr/sbin/snmptrapd; do
  [ -x "$peer" ] || { echo "notifications: $peer is missing (tools/setup installs it)"; exit 1; }
done
work=$(mktemp -d)
pids=""
# The peers write into the work folder until they are gone: wait for them before removing it.
trap 'for p in $pids; do kill $p 2>/dev/null || true; done; for p in $pids; do wait $p 2>/dev/null || true; done
rm -rf "$work"' EXIT
. "$(dirname "$0")/free_port.sh"
port=$(free_port SOCK_STREAM)
smtp=$(free_port SOCK_STREAM)
snmp=$(free_port SOCK_DGRAM)

$python -m aiosmtpd -n -c aiosmtpd.handlers.Mailbox -l "127.0.0.1:$smtp" "$work/mail" >"$work/smtp.out" 2>&1 &
pids="$pids $!"
echo "disableAuthorization yes" >"$work/snmptrapd.conf"
SNMP_PERSISTENT_DIR="$work" /usr/sbin/snmptrapd -f -Lo -C -c "$work/snmptrapd.conf" -m '' -M /dev/null -On \
  -F '%b|%P|%v\n' -p "$work/snmptrapd.pid" "udp:127.0.0.1:$snmp" >"$work/traps.out" 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do
  grep -q "NET-SNMP version" "$work/traps.out" &&
    $python -c "import socket; socket.create_connection(('127.0.0.1', $smtp), 1).close()" 2>/dev/null && break
  sleep 0.1
done

cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="127.0.0.1"/>
    </connections>
    <options>
      <SnmpCommunity value="halvex-ops"/>
    </options>
  </parameters>
  <notifications>
    <notification type="smtp" recepient="operator@example.org" mailFrom="service@example.org"
                  smtpHost="127.0.0.1" smtpPort="$smtp"><event id="1"/><event id="6"/></notification>
    <notification type="snmp" recepient="127.0.0.1:$snmp"><event id="6"/></notification>
    <notification type="file" recepient="$work/events.txt"><event id="6"/></notification>
  </notifications>
</configuration>
XML
cd "$work"
"$bin" --console "$port" 2>"$work/service.log" &
pid=$!
pids="$pids $pid"
for _ in $(seq 50); do
  grep -q "Waiting for iSCSI connections" "$work/service.log" && break
  sleep 0.1
done
kill -INT $pid
wait $pid && rc=0 || rc=$?
[ $rc -eq 0 ] || { echo "service exit code $rc"; cat "$work/service.log"; exit 1; }

fail() { echo "notifications: $1"; cat "$work/service.log" "$work/smtp.out" "$work/traps.out"; exit 1; }
grep -q "Notification 'smtp' loaded successfully." "$work/service.log" || fail "smtp not loaded"
# The stop is told once by the signal's stop and once more by the server's end.
head -n 1 "$work/events.txt" | grep -q "	Service has started$" || fail "file: no start"
[ "$(grep -c "	Service has been shut down$" "$work/events.txt")" -ge 1 ] || fail "file: no stop"
[ "$(grep -vc "	Service has been shut down$" "$work/events.txt")" -eq 1 ] || fail "file: $(cat "$work/events.txt")"

for _ in $(seq 100); do
  grep -q "Service has been shut down" "$work/traps.out" && grep -qs "Service has been shut down" "$work"/mail/new/* &&
    break
  sleep 0.1
done
[ "$(grep -l "Service has started" "$work"/mail/new/* | wc -l)" -eq 1 ] || fail "start mails"
started=$(grep -l "Service has started" "$work"/mail/new/*)
grep -q "^X-MailFrom: service@example.org$" "$started" || fail "envelope sender"
grep -q "^X-RcptTo: operator@example.org$" "$started" || fail "envelope recipient"
grep -q "^Subject: Notification from iSCSI service at " "$started" || fail "subject"
grep -q "Service has been shut down" "$work"/mail/new/* || fail "no stop mail"

grep -q "Service has been shut down" "$work/traps.out" || fail "no stop trap"
grep -q "|TRAP2, SNMP v2c, community halvex-ops|.1.3.6.1.6.3.1.1.4.1.0 = STRING: \"Notification from iSCSI service at .*\"	.1.3.6.1.2.1.1.3.0 = STRING: \".*	Service has started\"" \
  "$work/traps.out" || fail "start trap"

echo "--- mail stored by aiosmtpd"; cat "$started"
echo "--- snmptrapd"; grep "Service has started" "$work/traps.out"
echo "--- file"; cat "$work/events.txt"
echo "notifications: ok"

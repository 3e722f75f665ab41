#!/bin/sh
# The discovery responder as the run starts it: a client in a second namespace finds the service
# with a broadcast, and a request one byte short gets no reply. The broadcast never leaves the
# test's namespaces: the client's only route is the veth pair to the service.
set -eu
. "$(dirname "$0")/netns.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
work=$(mktemp -d)
netns_up
trap 'netns_down; rm -rf "$work"' EXIT INT TERM
cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
      <BCastEnable value="yes"/>
      <BCastPort value="9262"/>
    </connections>
  </parameters>
</configuration>
XML
cd "$work"
# Started without the shell function, so that $! is the service itself.
ip netns exec "$NS_SERVICE" "$bin" --console -l2 -lm0x1FFFFF 9260 2>"$work/service.log" &
service=$!
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260
in_client ip route add default dev "hvc$tag"
outer=$(stat -L -c %i /proc/self/ns/net)
in_client /usr/bin/python3 - "$NS_SERVICE_ADDR" "$outer" >"$work/replies" <<'PY'
import os, socket, sys
# Broadcasts go out only from a network namespace of this test's own.
if os.stat('/proc/self/ns/net').st_ino == int(sys.argv[2]):
    sys.exit('not in a namespace of its own')
service = sys.argv[1]
request = b'HvBCReqv' + bytes(4)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.settimeout(5)
s.sendto(request, ('255.255.255.255', 9262))
reply, source = s.recvfrom(64)
print('broadcast', reply.hex(), source[0], source[1])
# The short request first, a full one after it: only the full one may be answered.
s.sendto(request[:11], (service, 9262))
s.sendto(request, (service, 9262))
reply, source = s.recvfrom(64)
s.setblocking(False)
try:
    extra = s.recv(64)
    print('short answered', extra.hex())
except BlockingIOError:
    print('short unanswered')
print('port', s.getsockname()[1])
PY
kill -TERM "$service"
wait "$service" || { echo "service ended with $?"; cat "$work/service.log"; exit 1; }
cat "$work/replies"
grep -qx "broadcast 48764243526573702c242d24 $NS_SERVICE_ADDR 9262" "$work/replies"
grep -qx "short unanswered" "$work/replies"
client_port=$(sed -n 's/^port //p' "$work/replies")
for line in "Waiting for a UDP packets at 0.0.0.0:9262..." \
    "Received UDP broadcast Request from $NS_CLIENT_ADDR:$client_port len=12." \
    "Received invalid UDP broadcast from $NS_CLIENT_ADDR:$client_port len=11!" \
    "Stop listening to UDP packets."; do
  grep -qF "$line" "$work/service.log" || { echo "missing: $line"; cat "$work/service.log"; exit 1; }
done
echo "responder: ok"

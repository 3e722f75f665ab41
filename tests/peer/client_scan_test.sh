#!/bin/sh
# The client's LAN scan against the service's discovery responder: the client in a second
# namespace finds the service once, on its portal port, and not itself. The broadcasts never leave
# the test's namespaces: the client's only route is the veth pair to the service.
set -eu
. "$(dirname "$0")/netns.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
scan=$HALVEX_BINARY_DIR/tests/client_scan_drive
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
ip netns exec "$NS_SERVICE" "$bin" --console 3270 2>"$work/service.log" &
service=$!
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 3270
in_client ip route add default dev "hvc$tag"
outer=$(stat -L -c %i /proc/self/ns/net)
in_client "$scan" "$outer" >"$work/found"
kill -TERM "$service"
wait "$service" || { echo "service ended with $?"; cat "$work/service.log"; exit 1; }
cat "$work/found"
[ "$(cat "$work/found")" = "3270 3271 $NS_SERVICE_ADDR" ] || { echo "expected the service once"; exit 1; }
echo "client scan: ok"

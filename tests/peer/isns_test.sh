#!/bin/sh
# iSNS registration against isnsd: the service registers its entity with a node and a portal
# for every exported drive, and withdraws the nodes when it stops. isnsd runs in the service's
# namespace, so the registrations never leave it.
set -eu
. "$(dirname "$0")/netns.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
for peer in isnsd isnsadm; do
  command -v $peer >/dev/null || { echo "peer test: $peer not found; run tools/setup" >&2; exit 1; }
done
work=$(mktemp -d)
netns_up
trap 'netns_down; rm -rf "$work"' EXIT INT TERM
mkdir "$work/db" "$work/iso"
# A second address of the service's host: a further portal of the entity.
ip -n "$NS_SERVICE" addr add 192.0.2.3/24 dev "hvs$tag"
cat >"$work/isnsd.conf" <<CONF
SourceName = iqn.2026-12.example.isns:server
Database = $work/db
PIDFile = $work/isnsd.pid
ControlSocket = $work/isnsd.control
Security = 0
SLPRegister = 0
DefaultDiscoveryDomain = 1
RegistrationPeriod = 0
BindAddress = 127.0.0.1:3205
CONF
cat >"$work/isnsadm.conf" <<CONF
SourceName = iqn.2026-12.example.isns:admin
ControlSocket = $work/isnsd.control
Security = 0
CONF
list() { in_service isnsadm --config "$work/isnsadm.conf" --local --list "$1" 2>/dev/null; }
in_service isnsd --config "$work/isnsd.conf" --foreground 2>"$work/isnsd.log" &
wait_for_port "$NS_SERVICE" 127.0.0.1 3205
genisoimage -quiet -o "$work/image.iso" "$work/iso"
printf 'E: cdrom image.iso\nF: dvdrom image.iso\n' >"$work/drives.conf"
cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
    </connections>
    <options>
      <iSnsServer value="127.0.0.1:3205"/>
    </options>
  </parameters>
  <devices>
    <device name="E:"/>
    <device name="F:"/>
  </devices>
</configuration>
XML
cd "$work"
# Started without the shell function, so that $! is the service itself.
HALVEX_DRIVES="$work/drives.conf" ip netns exec "$NS_SERVICE" "$bin" --console -l1 -lm0x1FFFFF 9260 \
  2>"$work/service.log" &
service=$!
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260
host=$(hostname | cut -d. -f1 | tr '[:upper:]' '[:lower:]')
prefix=iqn.2026-12.example.halvex:$host.spti:cddvd
# The registrations run on their own worker: wait for both nodes, bounded.
for _ in $(seq 100); do
  [ "$(list nodes | grep -c "iSCSI name = \"$prefix")" -eq 2 ] && break
  sleep 0.1
done
list entities >"$work/entities"
list nodes >"$work/nodes"
list portals >"$work/portals"
cat "$work/entities" "$work/nodes" "$work/portals"
fail() { echo "$1"; cat "$work/service.log" "$work/isnsd.log"; exit 1; }
grep -q "Entity identifier = \"Halvex iSCSI Target $host:9260\"" "$work/entities" || fail "no entity"
for drive in e f; do
  grep -q "iSCSI name = \"$prefix.$drive\"" "$work/nodes" || fail "no node $drive"
done
grep -q "iSCSI alias = \"E:\"" "$work/nodes" || fail "no alias"
grep -q "Portal IP address = $NS_SERVICE_ADDR$" "$work/portals" || fail "no portal"
grep -q "Portal IP address = 192.0.2.3$" "$work/portals" || fail "no further portal"
[ "$(grep -c "Portal TCP/UDP port = 9260/tcp" "$work/portals")" -eq 2 ] || fail "no portal port"
kill -TERM "$service"
wait "$service" || fail "service ended with $?"
list nodes >"$work/nodes.after"
if grep -q "$prefix" "$work/nodes.after"; then fail "nodes left after the stop"; fi
if grep -q "iSNS: .*Error" "$work/service.log"; then fail "an iSNS exchange failed"; fi
[ "$(grep -c "iSNS: Unregistering isns node" "$work/service.log")" -eq 2 ] || fail "not deregistered"
echo "isns: ok"

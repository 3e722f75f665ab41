#!/bin/sh
# The wizard's whole road: the service with its discovery responder in one namespace, pellan and
# the wizard's driver in the other. The first page lists the service's drive E, the finish page
# shows the mounted drive's letter and label, its medium file is the image, a second mount is
# refused as present, and the remove wizard ends the service's session. The broadcasts never
# leave the test's namespaces: the client's only route is the veth pair to the service.
set -eu
. "$(dirname "$0")/netns.sh"
. "$(dirname "$0")/initiator.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
pellan=$HALVEX_BINARY_DIR/morvik/pellan
wizard=$HALVEX_BINARY_DIR/tests/client_wizard_drive
require_initiator_peers
work=$(mktemp -d)
service_pid=""
pellan_pid=""
netns_up
trap cleanup EXIT INT TERM
fail() { echo "client wizard: $*" >&2; for f in "$work"/*.log "$work"/*.txt; do echo "== $f"; cat "$f"; done >&2; exit 1; }

mkdir "$work/iso" "$work/runtime" "$work/config"
chmod 700 "$work/runtime"
export HALVEX_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
head -c 2000000 /dev/urandom >"$work/iso/data.bin"
genisoimage -quiet -V HALVEX_E2E -J -r -o "$work/image.iso" "$work/iso"
echo "E: cdrom image.iso" >"$work/drives.conf"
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
  <devices>
    <device name="E:"/>
  </devices>
</configuration>
XML
cd "$work"
HALVEX_DRIVES="$work/drives.conf" ip netns exec "$NS_SERVICE" "$bin" --console -l2 9260 2>"$work/service.log" &
service_pid=$!
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260
in_client ip route add default dev "hvc$tag"
# Mounts made under 'ip netns exec' would stay in a private mount namespace: the driver reads the
# label from pellan's FUSE mount, so both share the test's.
client() { nsenter --net="/run/netns/$NS_CLIENT" "$@"; }
client "$pellan" 2>"$work/pellan.log" &
pellan_pid=$!
for _ in $(seq 50); do [ -S "$work/runtime/pellan/socket" ] && break; sleep 0.1; done
[ -S "$work/runtime/pellan/socket" ] || fail "pellan does not listen"
outer=$(stat -L -c %i /proc/self/ns/net)

host=$(hostname | cut -d. -f1)
HOST=$(echo "$host" | tr '[:lower:]' '[:upper:]')
record="TargetName=iqn.2026-12.example.halvex:$(echo "$host" | tr '[:upper:]' '[:lower:]').spti:cddvd.e"
client "$wizard" "$outer" add >"$work/add.txt" 2>"$work/add.log" || fail "the add wizard failed"
cat "$work/add.txt"
grep -qx "row: $HOST $NS_SERVICE_ADDR 9260 (E:) Opical Drive" "$work/add.txt" || fail "the first page lacks drive E"
grep -qx "headline: The following remote device was installed:" "$work/add.txt" || fail "no mount"
letter=$(sed -n 's/^Drive Letter: \(.\):\\$/\1/p' "$work/add.txt")
[ -n "$letter" ] || fail "the finish page shows no letter"
grep -qx "Drive Label: HALVEX_E2E" "$work/add.txt" || fail "the finish page shows no label"
iso_sum=$(sha256sum <"$work/image.iso" | cut -d' ' -f1)
medium_sum=$(sha256sum <"$work/runtime/pellan/$letter/medium" | cut -d' ' -f1)
echo "sha256 image:  $iso_sum"
echo "sha256 medium: $medium_sum"
[ "$iso_sum" = "$medium_sum" ] || fail "the medium differs from the image"

client "$wizard" "$outer" add >"$work/again.txt" 2>"$work/again.log" || fail "the second add wizard failed"
grep "^result:" "$work/again.txt"
grep -qx "result: This device already exists in the system!" "$work/again.txt" || fail "a second mount was not refused"

before=$(wc -l <"$work/service.log")
client "$wizard" "$outer" remove "$record" >"$work/remove.txt" 2>"$work/remove.log" || fail "the remove wizard failed"
cat "$work/remove.txt"
grep -qx "summary: Drive Letter: $letter:\\\\ | Drive Label: HALVEX_E2E | Drive Type: Optical Drive | " "$work/remove.txt" ||
  fail "the summary differs"
grep -qx "result: The device was removed successfully!" "$work/remove.txt" || fail "not removed"
logged_out() { tail -n +"$((before + 1))" "$work/service.log" | grep "logout response has been sent"; }
for _ in $(seq 50); do logged_out >/dev/null && break; sleep 0.1; done
logout=$(logged_out) || fail "the service saw no logout"
echo "service: $logout"
if grep -q "$work/runtime" /proc/mounts; then fail "a FUSE mount was left: $(grep "$work/runtime" /proc/mounts)"; fi
echo "client wizard: ok"

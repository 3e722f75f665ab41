#!/bin/sh
# Logins from a second namespace with libiscsi: without authentication, one-way and mutual
# CHAP with right and wrong secrets; a drive whose permission record is refused accepts no
# login; an initiator on the service's own machine is refused a drive, but not an unclaimed one.
set -eu
bin=${HALVEX_BINARY_DIR:?}
service=$bin/service/program/HalvexServiceLite
reader=$bin/tests/iscsi_read_image
. "$(dirname "$0")/netns.sh"
netns_up
work=$(mktemp -d)
trap 'netns_down; rm -rf "$work"' EXIT

mkdir -p "$work/disc"
head -c 3000000 /dev/urandom >"$work/disc/data.bin"
genisoimage -quiet -V PEER -J -r -o "$work/cd.iso" "$work/disc"
cp "$work/cd.iso" "$work/cd2.iso"
cat >"$work/drives.conf" <<EOF2
E: cdrom $work/cd.iso
F: cdrom $work/cd2.iso
- cdrom $work/cd2.iso
G: cdrom $work/cd2.iso
EOF2
cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections><Port value="9260"/></connections>
  </parameters>
  <devices>
    <device name="E:"/>
    <device name="F:"/>
    <device name="G:"/>
    <device name="ScsiDevice2" ScsiPort="100" ScsiTarget="2"/>
  </devices>
  <permissions>
    <permission device="F:" chapPeerName="peer-user" chapPeerSecret="peer-secret-123"
                chapLocalName="target-user" chapLocalSecret="target-secret-456"/>
    <permission device="G:" chapPeerName="peer-user" chapPeerSecret="peer-secret-123"/>
  </permissions>
</configuration>
XML
cd "$work"
HALVEX_DRIVES=$work/drives.conf in_service "$service" --console 2>"$work/service.log" &
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260

host=$(in_service /usr/bin/python3 -c "import socket; print(socket.gethostname().split('.')[0].lower())")
e=iqn.2026-12.example.halvex:$host.spti:cddvd.e
f=iqn.2026-12.example.halvex:$host.spti:cddvd.f
g=iqn.2026-12.example.halvex:$host.spti:cddvd.g
portal=$NS_SERVICE_ADDR:9260
failures=0
check() {
  name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}

expected=$(sha256sum <"$work/cd.iso" | cut -d' ' -f1)
read_sha() { in_client "$reader" "$1" 2>>"$work/reader.log" | sha256sum | cut -d' ' -f1; }
check "E: without authentication" [ "$(read_sha "iscsi://$portal/$e/0")" = "$expected" ]

refused() { ! in_client "$reader" "$1" >/dev/null 2>>"$work/reader.log"; }
check "F: refuses a login without CHAP" refused "iscsi://$portal/$f/0"
check "F: one-way CHAP" [ "$(read_sha "iscsi://peer-user%peer-secret-123@$portal/$f/0")" = "$expected" ]
check "F: one-way CHAP with a wrong secret is refused" refused "iscsi://peer-user%wrong-secret-1@$portal/$f/0"
check "F: unknown CHAP name is refused" refused "iscsi://stranger%peer-secret-123@$portal/$f/0"
check "F: mutual CHAP" [ "$(read_sha "iscsi://peer-user%peer-secret-123@$portal/$f/0?target_user=target-user&target_password=target-secret-456")" = "$expected" ]
check "F: mutual CHAP with a wrong target secret is refused" \
  refused "iscsi://peer-user%peer-secret-123@$portal/$f/0?target_user=target-user&target_password=other-secret-78"

check "G: the refused record is an error" grep -q "\*ERROR\* Permission for 'G:' refused" "$work/service.log"
check "G: refuses a login without CHAP" refused "iscsi://$portal/$g/0"
check "G: the refused record authenticates nobody" refused "iscsi://peer-user%peer-secret-123@$portal/$g/0"

local_refused() { ! in_service "$reader" "iscsi://$portal/$e/0" >/dev/null 2>>"$work/reader.log"; }
check "an initiator on the service's machine is refused" local_refused
check "the refusal is logged" grep -q "can't be accessed from the local machine" "$work/service.log"
unclaimed=iqn.2026-12.example.halvex:$host.spti:cddvd.scsidevice2
local_unclaimed() { [ "$(in_service "$reader" "iscsi://$portal/$unclaimed/0" 2>>"$work/reader.log" | sha256sum | cut -d' ' -f1)" = "$expected" ]; }
check "an unclaimed drive may be used from the service's machine" local_unclaimed

if [ $failures -ne 0 ]; then
  echo "--- service log"; tail -40 "$work/service.log"; echo "--- reader"; tail -20 "$work/reader.log"
  exit 1
fi
echo "chap matrix: all passed"

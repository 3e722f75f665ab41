#!/bin/sh
# AutoExportDevices "tarnel": a virtual disk of the drive map is wrapped into a Tarnel device of
# the image-file provider. An initiator in a second namespace finds the target ending in
# tarnel0 and reads the whole image back; under AutoExportMode "ro" its write gets DATA PROTECT
# and the file stays as it was.
set -eu
. "$(dirname "$0")/netns.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
provider=$HALVEX_BINARY_DIR/service/providers/ImageDiskProvider.so
reader=$HALVEX_BINARY_DIR/tests/iscsi_read_image
writer=$HALVEX_BINARY_DIR/tests/iscsi_write_block
command -v iscsi-ls >/dev/null || { echo "peer test: iscsi-ls not found; run tools/setup" >&2; exit 1; }
work=$(mktemp -d)
netns_up
trap 'netns_down; rm -rf "$work"' EXIT INT TERM
head -c 4194304 /dev/urandom >"$work/disk.raw"
echo "PhysicalDrive1 disk disk.raw" >"$work/drives.conf"
host=$(hostname | cut -d. -f1 | tr '[:upper:]' '[:lower:]')
portal="iscsi://$NS_SERVICE_ADDR:9260"

# Starts the service with the given AutoExportMode and leaves its pid in $service.
start_service() {
  cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
    </connections>
    <options>
      <AutoExportDevices value="tarnel"/>
      <AutoExportMode value="$1"/>
    </options>
  </parameters>
  <plugins>
    <plugin name="image">
      <Tarnel path="$provider" flags="0" alias="" extensions=""/>
    </plugin>
  </plugins>
</configuration>
XML
  (cd "$work" && HALVEX_DRIVES="$work/drives.conf" exec ip netns exec "$NS_SERVICE" "$bin" --console -l2 9260 \
    2>"$work/service-$1.log") &
  service=$!
  wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260
}

stop_service() {
  kill "$service"
  wait "$service" || true
}

start_service rw
in_client iscsi-ls -s "$portal" >"$work/luns"
target=$(sed -n "s/^Target:\(iqn[^ ]*tarnel0\) .*/\1/p" "$work/luns")
[ "$target" = "iqn.2026-12.example.halvex:$host.ssc:disk.tarnel0" ] || { cat "$work/luns" "$work/service-rw.log"; exit 1; }
[ "$(grep -c "^Lun:" "$work/luns")" -eq 1 ] && grep -q "^Lun:0 *Type:DIRECT_ACCESS" "$work/luns" || {
  cat "$work/luns"; exit 1; }
in_client "$reader" "$portal/$target/0" >"$work/read.raw"
[ "$(sha256sum <"$work/read.raw")" = "$(sha256sum <"$work/disk.raw")" ] || { ls -l "$work"; exit 1; }
stop_service

before=$(sha256sum <"$work/disk.raw")
start_service ro
answer=$(in_client "$writer" "$portal/$target/0")
[ "$answer" = "CHECK CONDITION 7/27/00" ] || { echo "write under ro: $answer"; cat "$work/service-ro.log"; exit 1; }
stop_service
[ "$(sha256sum <"$work/disk.raw")" = "$before" ] || { echo "the file changed under ro"; exit 1; }
cat "$work/luns"
grep -h "Plugin 'Tarnel'\|Exporting device" "$work/service-rw.log"
echo "read back: $(sha256sum <"$work/read.raw" | cut -d' ' -f1), file: $(sha256sum <"$work/disk.raw" | cut -d' ' -f1)"
echo "write under ro: $answer; file before $(echo "$before" | cut -d' ' -f1), after $(sha256sum <"$work/disk.raw" | cut -d' ' -f1)"
echo "tarnel: ok"

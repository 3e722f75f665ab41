#!/bin/sh
# Drives exported from a drive map: one added by the configuration, one exported automatically;
# an initiator in a second namespace lists both, sees LUN 0 of each as an MMC device and reads
# the whole image through one of them.
set -eu
. "$(dirname "$0")/netns.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
reader=$HALVEX_BINARY_DIR/tests/iscsi_read_image
command -v iscsi-ls >/dev/null || { echo "peer test: iscsi-ls not found; run tools/setup" >&2; exit 1; }
command -v genisoimage >/dev/null || { echo "peer test: genisoimage not found; run tools/setup" >&2; exit 1; }
work=$(mktemp -d)
netns_up
trap 'netns_down; rm -rf "$work"' EXIT INT TERM
mkdir "$work/iso"
head -c 1000000 /dev/urandom >"$work/iso/data.bin"
genisoimage -quiet -o "$work/image.iso" "$work/iso"
cat >"$work/drives.conf" <<MAP
E: cdrom image.iso
F: dvdrom image.iso
PhysicalDrive0 disk image.iso readonly
MAP
cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
    </connections>
    <devices>
      <AutoExportDevices value="SPTI:CD/DVD"/>
    </devices>
  </parameters>
  <devices>
    <device name="E:"/>
  </devices>
</configuration>
XML
cd "$work"
HALVEX_DRIVES="$work/drives.conf" in_service "$bin" --console -l2 9260 2>"$work/service.log" &
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260
host=$(hostname | cut -d. -f1 | tr '[:upper:]' '[:lower:]')
in_client iscsi-ls "iscsi://$NS_SERVICE_ADDR:9260" >"$work/targets"
grep -qx "Target:iqn.2026-12.example.halvex:$host.spti:cddvd.e Portal:$NS_SERVICE_ADDR:9260,1" "$work/targets" || {
  cat "$work/targets" "$work/service.log"; exit 1; }
grep -q "Target:iqn.2026-12.example.halvex:$host.spti:cddvd.f " "$work/targets"
if grep -q "physicaldrive0" "$work/targets"; then echo "the disk was exported"; exit 1; fi
# Discovery's Windows name of the added drive is that drive, not a second device.
if grep -q "Found SPTI device '\\\\\\\\.\\\\E:'" "$work/service.log"; then echo "E: was found again"; exit 1; fi
grep -q "Found SPTI device '\\\\\\\\.\\\\PhysicalDrive0'" "$work/service.log"
in_client iscsi-ls -s "iscsi://$NS_SERVICE_ADDR:9260" >"$work/luns"
[ "$(grep -c "Lun:0 *Type:MMC" "$work/luns")" -eq 2 ] || { cat "$work/luns"; exit 1; }
in_client "$reader" "iscsi://$NS_SERVICE_ADDR:9260/iqn.2026-12.example.halvex:$host.spti:cddvd.f/0" >"$work/read.iso"
[ "$(sha256sum <"$work/read.iso")" = "$(sha256sum <"$work/image.iso")" ] || {
  ls -l "$work/read.iso" "$work/image.iso"; exit 1; }
echo "exports: ok"

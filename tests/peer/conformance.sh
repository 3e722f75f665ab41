#!/bin/sh
# libiscsi's conformance suite (iscsi-test-cu) from a second namespace against the service's
# virtual disk (the iSCSI and reservation families) and its virtual CD (the families that apply to
# an MMC device). Failures that the service's design calls for are listed, with the reason, in
# conformance_expected_failures.txt; any other failure, or a listed case that passes, fails the run.
# CONFORMANCE_LOG_LEVEL sets the service's LogLevel (default 1); its log is shown on failure.
# CONFORMANCE_OUTPUT names a folder that keeps the suite's output and the service's log.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${HALVEX_BINARY_DIR:-$root/build}/service/server/HalvexServiceLite
table=$here/conformance_expected_failures.txt
. "$here/netns.sh"

for tool in iscsi-test-cu iscsi-inq genisoimage; do
  command -v $tool >/dev/null || { echo "conformance: $tool not found; run tools/setup" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "conformance: $bin not found; build first" >&2; exit 1; }

netns_up
work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  [ -n "${CONFORMANCE_OUTPUT:-}" ] && mkdir -p "$CONFORMANCE_OUTPUT" && cp "$work"/*.out "$work"/*.log "$CONFORMANCE_OUTPUT" 2>/dev/null
  netns_down
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

initiator=iqn.2026-12.example.client:conformance-1
initiator2=iqn.2026-12.example.client:conformance-2
port=3260
host=$(uname -n | cut -d. -f1 | tr 'A-Z' 'a-z')
cd_target=iqn.2026-12.example.halvex:$host.spti:cddvd.e
disk_target=iqn.2026-12.example.halvex:conformance.disk
portal=iscsi://$NS_SERVICE_ADDR:$port

# Fixtures: a sparse raw disk and an ISO image with a few MiB of data.
truncate -s 64M "$work/disk.img"
mkdir "$work/iso"
head -c 4194304 /dev/urandom >"$work/iso/data.bin"
echo "conformance fixture" >"$work/iso/readme.txt"
genisoimage -quiet -V CONFORMANCE -o "$work/cd.iso" "$work/iso"

cat >"$work/drives.map" <<EOF
E: cdrom $work/cd.iso
PhysicalDrive1 disk $work/disk.img
EOF
# The disk takes two sessions: the reservation cases log in as two initiators at once.
cat >"$work/HalvexLite.cfg" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <logging>
      <LogLevel value="${CONFORMANCE_LOG_LEVEL:-1}"/>
    </logging>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
    </connections>
  </parameters>
  <devices>
    <device name="E:"/>
    <device name="PhysicalDrive1" target="$disk_target" sessions="2"/>
  </devices>
</configuration>
EOF

show_log() {
  echo "--- service log (last 60 lines) ---"
  tail -n 60 "$work/service.log"
}

(cd "$work" && exec ip netns exec "$NS_SERVICE" env HALVEX_DRIVES="$work/drives.map" \
  "$bin" --console -c"$work/HalvexLite.cfg" $port >"$work/service.log" 2>&1) &
service_pid=$!
if ! wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" $port; then
  echo "conformance: the service does not listen on $NS_SERVICE_ADDR:$port" >&2
  show_log
  exit 1
fi

# Without a working login the suite would report every case as failed; say so once instead.
for target in "$disk_target" "$cd_target"; do
  if ! in_client timeout 30 iscsi-inq -i "$initiator" "$portal/$target/0" >"$work/inq.out" 2>&1; then
    echo "conformance: cannot log in to $target at $NS_SERVICE_ADDR:$port and read its INQUIRY:"
    sed 's/^/  /' "$work/inq.out"
    show_log
    exit 1
  fi
done

# suite <device> <url> <families> [iscsi-test-cu options]
suite() {
  device=$1 url=$2 families=$3
  shift 3
  echo "conformance: $device: $families"
  in_client timeout 900 iscsi-test-cu -v -i "$initiator" -I "$initiator2" "$@" -t "$families" "$url" \
    >"$work/$device.out" 2>&1 || true
}

suite disk "$portal/$disk_target/0" \
  iSCSI,SCSI.Reserve6,SCSI.PrinReadKeys,SCSI.PrinServiceactionRange,SCSI.PrinReportCapabilities,SCSI.ProutRegister,SCSI.ProutReserve,SCSI.ProutClear,SCSI.ProutPreempt \
  --dataloss
suite cd "$portal/$cd_target/0" \
  SCSI.Inquiry,SCSI.TestUnitReady,SCSI.ReadCapacity10,SCSI.Read10,SCSI.Read12,SCSI.ModeSense6,SCSI.StartStopUnit

if ! /usr/bin/python3 "$here/conformance_results.py" "$table" disk="$work/disk.out" cd="$work/cd.out"; then
  show_log
  exit 1
fi

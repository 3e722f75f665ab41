#!/bin/sh
# libiscsi's conformance suite (iscsi-test-cu) from a second namespace against the service's
# virtual disk (the iSCSI and reservation families) and its virtual CD (the families that apply to
# an MMC device). Failures that the service's design calls for are listed, with the reason, in
# conformance_expected_failures.txt; any other failure, or a listed case that passes, fails the run.
# CONFORMANCE_LOG_LEVEL sets the service's LogLevel (default 1); CONFORMANCE_OUTPUT names a folder
# that keeps each case's output and the service's log of that case.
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
  service_pid=
  [ -n "${CONFORMANCE_OUTPUT:-}" ] && mkdir -p "$CONFORMANCE_OUTPUT" && cp "$work"/*.out "$work"/*.log "$CONFORMANCE_OUTPUT" 2>/dev/null
  netns_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 1' INT TERM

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

# The service's log of the current start; its tail is shown when something goes wrong.
log=$work/service.log
show_log() {
  echo "--- service log (last 60 lines) ---"
  tail -n 60 "$log"
}

start_service() {
  log=$1
  (cd "$work" && exec ip netns exec "$NS_SERVICE" env HALVEX_DRIVES="$work/drives.map" \
    "$bin" --console -c"$work/HalvexLite.cfg" $port >"$log" 2>&1) &
  service_pid=$!
  if ! wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" $port; then
    echo "conformance: the service does not listen on $NS_SERVICE_ADDR:$port" >&2
    show_log
    exit 1
  fi
}

running() {
  [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ] && kill -0 "$1" 2>/dev/null
}

# Stops the service in order; $problem says why when it had ended already or did not stop cleanly.
stop_service() {
  pid=$service_pid
  service_pid=
  problem=
  if ! running "$pid"; then
    wait "$pid" && rc=0 || rc=$?
    problem="the service ended by itself during the run (exit code $rc)"
    return
  fi
  kill -INT "$pid"
  for _ in $(seq 200); do
    running "$pid" || break
    sleep 0.1
  done
  if running "$pid"; then
    kill -KILL "$pid"
    problem="the service did not stop within 20 s of SIGINT"
  fi
  wait "$pid" && rc=0 || rc=$?
  [ -n "$problem" ] || [ $rc -eq 0 ] || problem="the service exited with code $rc when asked to stop"
}

start_service "$work/service.log"
# Without a working login the suite would report every case as failed; say so once instead.
for target in "$disk_target" "$cd_target"; do
  if ! in_client timeout 30 iscsi-inq -i "$initiator" "$portal/$target/0" >"$work/inq.out" 2>&1; then
    echo "conformance: cannot log in to $target at $NS_SERVICE_ADDR:$port and read its INQUIRY:"
    sed 's/^/  /' "$work/inq.out"
    show_log
    exit 1
  fi
done
stop_service
[ -z "$problem" ] || { echo "conformance: $problem"; show_log; exit 1; }

# Every case runs against a service of its own, so that a case that fails half-way (and leaves a
# reservation behind, say) does not make the cases after it fail.
# cases <device> <url> <suite ...> -- [iscsi-test-cu options]
cases() {
  device=$1 url=$2
  shift 2
  suites=
  while [ "$1" != -- ]; do suites="$suites $1"; shift; done
  shift
  echo "conformance: $device:$suites"
  for suite in $suites; do
    iscsi-test-cu --list | grep "^$suite\.[^.]*\$" || { echo "conformance: iscsi-test-cu has no suite $suite" >&2; exit 1; }
  done >"$work/$device.list"
  while read -r case; do
    out=$work/$device.$case.out
    start_service "$work/$device.$case.log"
    in_client timeout 300 iscsi-test-cu -v -V -i "$initiator" -I "$initiator2" "$@" -t "$case" "$url" \
      >"$out" 2>&1 </dev/null || true
    stop_service
    [ -z "$problem" ] || echo "conformance: $problem" >>"$out"
    echo "$device=$out" >>"$work/results"
  done <"$work/$device.list"
}

: >"$work/results"
cases disk "$portal/$disk_target/0" iSCSI.iSCSIcmdsn iSCSI.iSCSIdatasn iSCSI.iSCSIResiduals iSCSI.iSCSITMF \
  SCSI.Reserve6 SCSI.PrinReadKeys SCSI.PrinServiceactionRange SCSI.PrinReportCapabilities \
  SCSI.ProutRegister SCSI.ProutReserve SCSI.ProutClear SCSI.ProutPreempt -- --dataloss
cases cd "$portal/$cd_target/0" SCSI.Inquiry SCSI.TestUnitReady SCSI.ReadCapacity10 SCSI.Read10 SCSI.Read12 \
  SCSI.ModeSense6 SCSI.StartStopUnit --

/usr/bin/python3 "$here/conformance_results.py" "$table" $(cat "$work/results") && exit 0
[ -n "${CONFORMANCE_OUTPUT:-}" ] || echo "conformance: CONFORMANCE_OUTPUT=<folder> keeps each case's output and service log"
exit 1

#!/bin/sh
# libiscsi's conformance suite (iscsi-test-cu) from a second namespace against the service's
# virtual disk (every family) and its virtual CD (the families that apply to an MMC device), each
# suite against a freshly started service. Failures that the service's design calls for are
# listed, with the reason, in conformance_expected_failures.txt; any other failure, or a listed
# case that passes, fails the run.
# CONFORMANCE_LOG_LEVEL sets the service's LogLevel (default 1); CONFORMANCE_OUTPUT names a folder
# that keeps each suite's output and the service's log of that suite. CONFORMANCE_TGTD=1 runs every
# suite against tgtd on the same images too and shows both targets' results side by side;
# CONFORMANCE_SUITES (an extended regular expression) runs only the suites that match it, and then
# the table is not checked.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${HALVEX_BINARY_DIR:-$root/build}/service/program/HalvexServiceLite
table=$here/conformance_expected_failures.txt
. "$here/netns.sh"

for tool in iscsi-test-cu iscsi-inq genisoimage; do
  command -v $tool >/dev/null || { echo "conformance: $tool not found; run tools/setup" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "conformance: $bin not found; build first" >&2; exit 1; }

netns_up
work=$(mktemp -d)
service_pid=
tgtd_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  service_pid=
  stop_tgtd
  [ -n "${CONFORMANCE_OUTPUT:-}" ] && mkdir -p "$CONFORMANCE_OUTPUT" && cp "$work"/*.out "$work"/*.log "$CONFORMANCE_OUTPUT" 2>/dev/null
  netns_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 1' INT TERM

initiator=iqn.2026-12.example.client:conformance-1
initiator2=iqn.2026-12.example.client:conformance-2
service_port=3260
host=$(uname -n | cut -d. -f1 | tr 'A-Z' 'a-z')
cd_target=iqn.2026-12.example.halvex:$host.spti:cddvd.e
disk_target=iqn.2026-12.example.halvex:conformance.disk
portal=iscsi://$NS_SERVICE_ADDR:$service_port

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
# The disk is clustered: the reservation cases log in as two initiators at once.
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
    <device name="PhysicalDrive1" target="$disk_target" clustered="yes"/>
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
    "$bin" --console -c"$work/HalvexLite.cfg" $service_port >"$log" 2>&1) &
  service_pid=$!
  if ! wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" $service_port; then
    echo "conformance: the service does not listen on $NS_SERVICE_ADDR:$service_port" >&2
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

# tgtd beside the service: its own port and management channel, the same images.
tgtd_port=3261
tgtd_control=$(( $$ % 20000 + 20000 ))
tgtd_portal=iscsi://$NS_SERVICE_ADDR:$tgtd_port
tgtadm_() { ip netns exec "$NS_SERVICE" tgtadm -C $tgtd_control "$@"; }
start_tgtd() {
  ip netns exec "$NS_SERVICE" tgtd -f -C $tgtd_control --iscsi portal=$NS_SERVICE_ADDR:$tgtd_port >>"$work/tgtd.log" 2>&1 &
  tgtd_pid=$!
  wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" $tgtd_port || exit 1
  tgtadm_ --lld iscsi --op new --mode target --tid 1 -T "$disk_target"
  tgtadm_ --lld iscsi --op new --mode logicalunit --tid 1 --lun 1 -b "$work/disk.img"
  tgtadm_ --lld iscsi --op new --mode target --tid 2 -T "$cd_target"
  tgtadm_ --lld iscsi --op new --mode logicalunit --tid 2 --lun 1 --device-type cd -b "$work/cd.iso"
  for tid in 1 2; do tgtadm_ --lld iscsi --op bind --mode target --tid $tid -I ALL; done
}
stop_tgtd() {
  [ -n "$tgtd_pid" ] || return 0
  kill -KILL "$tgtd_pid" 2>/dev/null
  wait "$tgtd_pid" 2>/dev/null || true
  tgtd_pid=
  rm -f "/var/run/tgtd/socket.$tgtd_control" "/var/run/tgtd/socket.$tgtd_control.lock"
}

start_service "$work/service.log"
# Without a working login the suite would report every case as failed; say so once instead.
for target in "$disk_target" "$cd_target"; do
  if ! in_client timeout 30 iscsi-inq -i "$initiator" "$portal/$target/0" >"$work/inq.out" 2>&1; then
    echo "conformance: cannot log in to $target at $NS_SERVICE_ADDR:$service_port and read its INQUIRY:"
    sed 's/^/  /' "$work/inq.out"
    show_log
    exit 1
  fi
done
stop_service
[ -z "$problem" ] || { echo "conformance: $problem"; show_log; exit 1; }

# Every suite runs against a service of its own, so that a suite that fails half-way (and leaves a
# reservation behind, say) does not make the suites after it fail.
# suites <device> <url> <suite ...> -- [iscsi-test-cu options]
suites() {
  device=$1 url=$2
  shift 2
  list=
  while [ "$1" != -- ]; do list="$list $1"; shift; done
  shift
  echo "conformance: $device:$list"
  for suite in $list; do
    echo "$suite" | grep -Eq "${CONFORMANCE_SUITES:-.}" || continue
    iscsi-test-cu --list | grep -q "^$suite\.[^.]*\$" || { echo "conformance: iscsi-test-cu has no suite $suite" >&2; exit 1; }
    out_name=$device.$suite.out
    out=$work/$out_name
    # The multipath cases reach the LUN over two sessions.
    paths=1
    [ "$suite" = SCSI.MultipathIO ] && paths=2
    start_service "$work/$device.$suite.log"
    in_client timeout 300 iscsi-test-cu -v -V -i "$initiator" -I "$initiator2" "$@" -t "$suite" \
      $(for _ in $(seq $paths); do echo "$url"; done) >"$out" 2>&1 </dev/null || true
    stop_service
    [ -z "$problem" ] || echo "conformance: $problem" >>"$out"
    echo "$device=$out" >>"$work/results"
    [ "${CONFORMANCE_TGTD:-}" = 1 ] || continue
    start_tgtd
    in_client timeout 300 iscsi-test-cu -v -V -i "$initiator" -I "$initiator2" "$@" -t "$suite" \
      $(for _ in $(seq $paths); do echo "$url" | sed "s|^$portal|$tgtd_portal|; s|/0\$|/1|"; done) \
      >"$work/tgtd.$out_name" 2>&1 </dev/null || true
    stop_tgtd
    echo "$device=$work/tgtd.$out_name" >>"$work/tgtd.results"
  done
}

: >"$work/results"
: >"$work/tgtd.results"
# Every family on the disk; on the CD, the families of commands that an MMC device has.
suites disk "$portal/$disk_target/0" $(iscsi-test-cu --list | grep -E '^(SCSI|iSCSI)\.[^.]+$') -- --dataloss
suites cd "$portal/$cd_target/0" SCSI.Inquiry SCSI.Mandatory SCSI.ModeSense6 SCSI.NoMedia SCSI.PreventAllow SCSI.Read10 \
  SCSI.Read12 SCSI.ReadCapacity10 SCSI.StartStopUnit SCSI.TestUnitReady SCSI.Verify10 --

# Commands that a disk need not have and that the virtual disk does not answer (nor does tgtd):
# there the suite's "not implemented" is a skip.
optional="disk:SCSI.CompareAndWrite,disk:SCSI.ExtendedCopy,disk:SCSI.ReadDefectData10,disk:SCSI.ReadDefectData12"
optional="$optional,disk:SCSI.ReceiveCopyResults,disk:SCSI.Sanitize,disk:SCSI.Unmap,disk:SCSI.WriteAtomic16"
if [ -n "${CONFORMANCE_SUITES:-}" ]; then
  table=$work/empty.table
  : >"$table"
fi
peer=
[ "${CONFORMANCE_TGTD:-}" = 1 ] && peer="--peer tgtd $(cat "$work/tgtd.results")"
/usr/bin/python3 "$here/conformance_results.py" "$table" --optional "$optional" $(cat "$work/results") $peer && exit 0
[ -n "${CONFORMANCE_OUTPUT:-}" ] || echo "conformance: CONFORMANCE_OUTPUT=<folder> keeps each suite's output and service log"
exit 1

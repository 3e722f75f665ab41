#!/bin/sh
# The initiator library and pellan against the service, the initiator in a second namespace:
# remote list, add, the medium file read whole, the label, the duplicate check of the local
# list, the session back after the service restarted, remove, and pellan's own stop.
set -eu
. "$(dirname "$0")/netns.sh"
. "$(dirname "$0")/initiator.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
pellan=$HALVEX_BINARY_DIR/morvik/pellan
drive=$HALVEX_BINARY_DIR/tests/morvik/morvik_drive
start_stop=$HALVEX_BINARY_DIR/tests/morvik/iscsi_start_stop
require_initiator_peers
work=$(mktemp -d)
service_pid=""
pellan_pid=""
netns_up
trap cleanup EXIT INT TERM
fail() { echo "morvik: $*" >&2; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done >&2; exit 1; }

mkdir "$work/iso" "$work/runtime"
chmod 700 "$work/runtime"
export HALVEX_RUNTIME_DIR="$work/runtime"
head -c 3000000 /dev/urandom >"$work/iso/data.bin"
genisoimage -quiet -V HALVEX_E2E -J -r -o "$work/image.iso" "$work/iso"
# Drives C: to Z: of the service, E: first; F: asks for CHAP. The 23 others fill the letters D
# to Z of the initiator.
others="C D G H I J K L M N O P Q R S T U V W X Y Z"
for d in E F $others; do echo "$d: cdrom image.iso"; done >"$work/drives.conf"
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
    <device name="F:"/>
  </devices>
  <permissions>
    <permission device="F:" chapPeerName="peer-user" chapPeerSecret="peer-secret-123"
                chapLocalName="target-user" chapLocalSecret="target-secret-456"/>
  </permissions>
</configuration>
XML
cd "$work"
start_service() {
  # Not through in_service: the pid must be the service's own, to stop it.
  HALVEX_DRIVES="$work/drives.conf" ip netns exec "$NS_SERVICE" "$bin" --console -l2 9260 2>>"$work/service.log" &
  service_pid=$!
  wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260
}
start_service
# A mount made under 'ip netns exec' would stay in its private mount namespace.
nsenter --net="/run/netns/$NS_CLIENT" "$pellan" 2>"$work/pellan.log" &
pellan_pid=$!
# Until this pellan listens, the library would start one of its own outside the namespace.
for _ in $(seq 50); do [ -S "$work/runtime/pellan/socket" ] && break; sleep 0.1; done
"$drive" version >/dev/null || fail "pellan does not answer"

address="#iscsi:$NS_SERVICE_ADDR:9260"
host=$(hostname | cut -d. -f1 | tr '[:upper:]' '[:lower:]')
record="TargetName=iqn.2026-12.example.halvex:$host.spti:cddvd.e"
"$drive" remote "$address" >"$work/remote.txt" || fail "remote list failed"
listed=$(grep -x "[0-9]* 0 $record" "$work/remote.txt") || fail "remote list: $(cat "$work/remote.txt")"
[ "$(wc -l <"$work/remote.txt")" -eq 24 ] || fail "remote list of $(wc -l <"$work/remote.txt") records"
echo "listed: $listed"

added=$("$drive" add "$address" "$record") || fail "add failed"
id=${added#added }
[ "$added" = "added $id" ] || fail "add said '$added'"
letter=$("$drive" letter "$id" 20)
[ "$letter" = D ] || fail "letter '$letter'"
echo "letter: $letter"
medium="$work/runtime/pellan/$letter/medium"
iso_sum=$(sha256sum <"$work/image.iso" | cut -d' ' -f1)
medium_sum=$(sha256sum <"$medium" | cut -d' ' -f1)
echo "sha256 image:  $iso_sum"
echo "sha256 medium: $medium_sum"
[ "$iso_sum" = "$medium_sum" ] || fail "the medium differs from the image"
[ "$(dd if="$medium" bs=1 skip="$(stat -c %s "$work/image.iso")" 2>/dev/null | wc -c)" -eq 0 ] || fail "a read past the end returned bytes"
"$drive" info "$id" >"$work/info.txt"
label=$(sed -n 4p "$work/info.txt")
echo "label: $label"
[ "$(sed -n 1p "$work/info.txt")" = 5 ] && [ "$label" = HALVEX_E2E ] || fail "info: $(cat "$work/info.txt")"
[ "$("$drive" add "$address" "$record")" = "present $id" ] || fail "a second add was not seen as present"
"$drive" local | grep -qx "0 $id $record" || fail "local list: $("$drive" local)"

# Faults leave the daemon and its mounted device working.
refused() { # expected status, then the driver's arguments
  want=$1; shift
  if "$drive" "$@" 2>"$work/refused.txt"; then fail "'$*' was not refused"; fi
  grep -q "status $want\$" "$work/refused.txt" || fail "'$*': $(cat "$work/refused.txt"), not status $want"
}
refused 4 remote "#iscsi:$NS_SERVICE_ADDR:12abc"
# Nothing listens there (9261 is the control port).
refused 5 remote "#iscsi:$NS_SERVICE_ADDR:9259"
refused 4 add "#iscsi:$NS_SERVICE_ADDR:9260x" "${record}x"
refused 8 add "$address" "TargetName=iqn.2026-12.example.halvex:nosuch"
refused 11 add "$address" "TargetName=iqn.2026-12.example.halvex:$(printf '%1100s' x | tr ' ' n)"
refused 7 add "$address" "TargetName=iqn.2026-12.example.halvex:$host.spti:cddvd.f"
refused 9 letter 999
[ "$(sha256sum <"$medium" | cut -d' ' -f1)" = "$iso_sum" ] || fail "the medium differs after the faults"

# The service goes away: a read fails once the reconnect has not come back in time, and never
# returns other bytes; the service comes back: so does the session.
kill "$service_pid"
wait "$service_pid" || true
if dd if="$medium" of=/dev/null bs=65536 count=1 2>"$work/dd.txt"; then fail "a read without the service succeeded"; fi
grep -q "Input/output error" "$work/dd.txt" || fail "the read failed with $(cat "$work/dd.txt")"
start_service
for _ in $(seq 100); do grep -q "reconnected to" "$work/pellan.log" && break; sleep 0.2; done
grep "reconnected to" "$work/pellan.log" || fail "the session did not come back"
[ "$(sha256sum <"$medium" | cut -d' ' -f1)" = "$iso_sum" ] || fail "the medium differs after the reconnect"

# The medium ejected under an open file: that file reads EIO, the medium file is empty; loaded
# again: the old file still reads EIO (another medium), a new one reads the image.
url="iscsi://$NS_SERVICE_ADDR:9260/${record#TargetName=}/0"
exec 3<"$medium"
in_client "$start_stop" "$url" eject || fail "eject failed"
if dd bs=65536 count=1 of=/dev/null <&3 2>"$work/dd.txt"; then fail "a read after the eject succeeded"; fi
for _ in $(seq 50); do [ "$(stat -c %s "$medium")" -eq 0 ] && break; sleep 0.1; done
[ "$(stat -c %s "$medium")" -eq 0 ] || fail "the medium file keeps its size without a medium"
in_client "$start_stop" "$url" load || fail "load failed"
for _ in $(seq 50); do [ "$(stat -c %s "$medium")" -gt 0 ] && break; sleep 0.1; done
if dd bs=65536 count=1 of=/dev/null <&3 2>"$work/dd.txt"; then fail "a file of the ejected medium read again"; fi
exec 3<&-
[ "$(sha256sum <"$medium" | cut -d' ' -f1)" = "$iso_sum" ] || fail "the medium differs after it was loaded again"

before=$(wc -l <"$work/service.log")
"$drive" remove "$id" || fail "remove failed"
logged_out() { tail -n +"$((before + 1))" "$work/service.log" | grep "logout response has been sent"; }
for _ in $(seq 50); do logged_out >/dev/null && break; sleep 0.1; done
logout=$(logged_out) || fail "the service saw no logout"
echo "service: $logout"
if grep -q "$work/runtime" /proc/mounts; then fail "a FUSE mount was left: $(grep "$work/runtime" /proc/mounts)"; fi
"$drive" letter "$id" 2>/dev/null && fail "a removed id still answers"

added=$("$drive" add "$address" "$record") || fail "add after remove failed"
[ "$("$drive" letter "${added#added }" 20)" = D ] || fail "no letter after the second add"
# D is taken again; E to Z go to the 22 others, and the next add finds no letter.
for d in $others; do
  "$drive" add "$address" "TargetName=iqn.2026-12.example.halvex:$host.spti:cddvd.$(echo "$d" | tr A-Z a-z)" \
    >/dev/null || fail "add of drive $d failed"
done
refused 10 add "$address" "TargetName=iqn.2026-12.example.halvex:$host.spti:cddvd.f"
[ "$("$drive" local | wc -l)" -eq 23 ] || fail "local list: $("$drive" local)"
kill "$pellan_pid"
wait "$pellan_pid" || fail "pellan did not stop cleanly"
pellan_pid=""
grep -q "stopped" "$work/pellan.log" || fail "pellan did not log its stop"
if grep -q "$work/runtime" /proc/mounts; then fail "pellan's stop left a mount"; fi
echo "morvik: ok"

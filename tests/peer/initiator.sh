# The initiator side of a peer test: pellan and its FUSE drives beside the service. Source it
# after netns.sh; the test sets $work, and $service_pid and $pellan_pid once it starts them.

require_initiator_peers() {
  command -v genisoimage >/dev/null || { echo "peer test: genisoimage not found; run tools/setup" >&2; exit 1; }
  command -v nsenter >/dev/null || { echo "peer test: nsenter not found" >&2; exit 1; }
  [ -c /dev/fuse ] || { echo "peer test: /dev/fuse is missing; run tools/setup" >&2; exit 1; }
}

# pellan first, so that its drives unmount and log out while the service still answers; then
# whatever mount a killed pellan left behind.
stop_initiator_side() {
  [ -n "${pellan_pid:-}" ] && kill "$pellan_pid" 2>/dev/null && wait "$pellan_pid" 2>/dev/null
  [ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null
  for m in "$work"/runtime/pellan/?; do umount -l "$m" 2>/dev/null || true; done
  return 0
}

# The end of a test of the initiator side: what it started, its namespaces and $work go.
cleanup() {
  set +e
  stop_initiator_side
  netns_down
  rm -rf "$work"
  return 0
}

# The service in $NS_SERVICE on port 9260 with one drive E over an ISO image labelled $1 that
# holds readme.txt with the text $2; sets $service_pid. The test sets $service and fail().
serve_iso_drive() {
  mkdir "$work/iso"
  echo "$2" >"$work/iso/readme.txt"
  genisoimage -quiet -V "$1" -J -r -o "$work/image.iso" "$work/iso"
  echo "E: cdrom $work/image.iso" >"$work/drives.conf"
  cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters><connections><Interface value="$NS_SERVICE_ADDR"/></connections></parameters>
  <devices><device name="E:"/></devices>
</configuration>
XML
  (cd "$work" && HALVEX_DRIVES="$work/drives.conf" exec ip netns exec "$NS_SERVICE" "$service" --console 9260 \
    2>"$work/service.log") &
  service_pid=$!
  wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260 || fail "the service did not listen"
}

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

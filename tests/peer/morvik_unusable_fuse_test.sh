#!/bin/sh
# A user who cannot use FUSE (/dev/fuse mode 0600, the user not root): the add of a drive that
# the service offers fails with the mount's status, nothing is listed, its session is logged out
# and nothing is left of it. The service runs in a second namespace.
set -eu
. "$(dirname "$0")/netns.sh"
. "$(dirname "$0")/initiator.sh"
. "$(dirname "$0")/desktop.sh" # for wait_until
service=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
pellan=$HALVEX_BINARY_DIR/morvik/pellan
drive=$HALVEX_BINARY_DIR/tests/morvik/morvik_drive
require_initiator_peers
command -v setpriv >/dev/null || { echo "peer test: setpriv not found" >&2; exit 1; }
work=$(mktemp -d)
service_pid=""
pellan_pid=""
netns_up
trap cleanup EXIT INT TERM
fail() { echo "morvik unusable fuse: $*" >&2; echo "== pellan.log" >&2; cat "$work/pellan.log" >&2; exit 1; }

# pellan and its caller run as nobody, in a folder that nobody may pass through.
chmod 711 "$work"
mkdir -m 700 "$work/runtime"
chown nobody "$work/runtime"
export HALVEX_RUNTIME_DIR="$work/runtime"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
serve_iso_drive UNUSABLE_FUSE "served to the unusable-FUSE test"
# pellan's own mount namespace has a /dev/fuse of mode 0600, whatever the machine's allows.
mkdir "$work/dev"
nsenter --net="/run/netns/$NS_CLIENT" unshare --mount --propagation private sh -c '
  mount -t tmpfs -o mode=755 devices "$1" && mknod -m 600 "$1/fuse" c 10 229 && mount --bind "$1/fuse" /dev/fuse &&
  shift && exec "$@"' sh "$work/dev" setpriv --reuid=nobody --regid=nogroup --clear-groups "$pellan" \
  2>"$work/pellan.log" &
pellan_pid=$!
wait_until 100 test -S "$work/runtime/pellan/socket" || fail "pellan did not listen"
address="#iscsi:$NS_SERVICE_ADDR:9260"
record=$(as_nobody "$drive" remote "$address" | cut -d' ' -f3-)
[ -n "$record" ] || fail "the remote list is empty"

before=$(wc -l <"$work/service.log")
if as_nobody "$drive" add "$address" "$record" >"$work/add.out" 2>&1; then
  fail "the add without FUSE succeeded: $(cat "$work/add.out")"
fi
grep -q "result 4, status 18" "$work/add.out" || fail "the add failed otherwise: $(cat "$work/add.out")"
grep -q "cannot be mounted" "$work/pellan.log" || fail "pellan did not say that the drive cannot be mounted"
[ -z "$(as_nobody "$drive" local)" ] || fail "the failed add is listed: $(as_nobody "$drive" local)"
[ ! -e "$work/runtime/pellan/D" ] || fail "the failed add left its mount folder"
logged_out() { tail -n +"$((before + 1))" "$work/service.log" | grep -q "Event - LOGOUT"; }
wait_until 50 logged_out || fail "the failed add's session was not logged out"
echo "morvik unusable fuse: the add failed with: $(cat "$work/add.out")"
echo "morvik unusable fuse: ok"

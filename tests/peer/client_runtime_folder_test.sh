#!/bin/sh
# The desktop program started with no runtime folder in its environment, where the fallback
# folder under /tmp was made first by another user (mode 0777) with a lock in it that names a
# live process: the program says why it cannot start and ends, instead of ending silently as a
# second start; the folder stays as that user left it. Runs in a mount and network namespace of
# its own with a fresh /tmp, where this script's folder and the build folder, when they lie
# under the old /tmp, are bound back at their places. With $VORLEN_SCREENSHOT_DIR it keeps the
# message as runtime-folder-refused.png.
set -eu
if [ -z "${HALVEX_OWN_TMP:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "peer test: runs as root (a namespace of its own, another user's folder)" >&2; exit 1; }
  here=$(cd "$(dirname "$0")" && pwd -P)
  binaries=$(cd "${HALVEX_BINARY_DIR:?}" && pwd -P)
  # The folders are opened before the mount hides them and bound from those descriptors.
  HALVEX_OWN_TMP=1 HALVEX_BINARY_DIR=$binaries exec unshare --mount --net --propagation private sh -c '
    set -e
    exec 8<"$1" 9<"$2"
    mount -t tmpfs tmpfs /tmp
    [ ! -d /run/user ] || mount -t tmpfs tmpfs /run/user
    keep() { case $2 in /tmp/*) mkdir -p "$2" && mount --no-canonicalize --bind "/proc/self/fd/$1" "$2" ;; esac; }
    keep 8 "$1"
    keep 9 "$2"
    exec 8<&- 9<&-
    exec sh "$1/$3"' sh "$here" "$binaries" "$(basename "$0")"
fi
. "$(dirname "$0")/desktop.sh"
vorlen=${HALVEX_BINARY_DIR:?}/morvik/Vorlen
command -v import >/dev/null || { echo "peer test: import (imagemagick) not found; run tools/setup" >&2; exit 1; }
work=$(mktemp -d)
holder_pid=""
vorlen_pid=""
cleanup() {
  set +e
  [ -n "$vorlen_pid" ] && kill "$vorlen_pid" 2>/dev/null
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  desktop_down
  return 0
}
trap cleanup EXIT INT TERM
fail() { fail_with_logs "client runtime folder" "$*"; }

uid=$(id -u)
folder=/tmp/halvex-runtime-$uid
lock="$folder/{2A6D8AC1-0492-4d31-9502-CFCBC0AF274B}-$uid.lock"
mkdir -m 777 "$folder"
sleep 600 &
holder_pid=$!
# The lock file's lines: process id, program name, host, machine and boot ids.
printf '%s\nsleep\n%s\n%s\n%s\n' "$holder_pid" "$(hostname)" "$(cat /etc/machine-id 2>/dev/null || true)" \
  "$(cat /proc/sys/kernel/random/boot_id)" >"$lock"
chown -R 65534:65534 "$folder"
before=$(stat -c '%a %u %h' "$folder")

unset XDG_RUNTIME_DIR HALVEX_RUNTIME_DIR
export XDG_CONFIG_HOME="$work/config" HALVEX_TRACE_FILE="$work/trace.log"
desktop_up wm
"$vorlen" 2>"$work/vorlen.log" &
vorlen_pid=$!
ended() { ! kill -0 "$vorlen_pid" 2>/dev/null; }
said() { grep -q "cannot start: the folder $folder belongs to another user" "$work/trace.log" 2>/dev/null; }
wait_until 100 said || fail "the program did not say why it cannot start"
wait_until 50 has_window '^Vorlen$' || fail "no message box"
echo "client runtime folder: $(grep -o 'Vorlen cannot start.*' "$work/trace.log")"
if [ -n "${VORLEN_SCREENSHOT_DIR:-}" ]; then
  shot_unlike="" settled_shot -frame -window "$(xdotool search --onlyvisible --name '^Vorlen$' | head -n 1)" \
    "$VORLEN_SCREENSHOT_DIR/runtime-folder-refused.png" || fail "the message box was not drawn"
fi
xdotool windowfocus "$(xdotool search --onlyvisible --name '^Vorlen$' | head -n 1)" key Return
wait_until 50 ended || fail "the program did not end after the message"
vorlen_pid=""
! grep -q "Second start" "$work/trace.log" || fail "taken for a second start"
[ "$(stat -c '%a %u %h' "$folder")" = "$before" ] || fail "the folder was changed: $(ls -la "$folder")"
echo "client runtime folder: ok"

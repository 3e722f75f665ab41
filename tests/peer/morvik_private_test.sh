#!/bin/sh
# The initiator library starts pellan when none answers; pellan's socket is private to its user:
# its folder is mode 0700 and it refuses the requests of every other user, root included.
set -eu
build=${HALVEX_BINARY_DIR:?}
command -v setpriv >/dev/null || { echo "peer test: setpriv not found" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "peer test: switching users needs root" >&2; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"
# The build may lie beneath a folder only root may enter: the user runs copies, with the library
# and the pellan that it starts beside its program.
bin=$work/bin
mkdir -m 755 "$bin"
cp "$build/tests/morvik/morvik_drive" "$build/morvik/libmorvik.so" "$build/morvik/pellan" "$bin"
drive=$bin/morvik_drive
runtime=$work/runtime
mkdir -m 700 "$runtime"
chown nobody "$runtime"
daemon_pid() {
  ss -xlpn | grep -F "$runtime/pellan/socket" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n1
}
cleanup() {
  set +e
  pid=$(daemon_pid)
  [ -n "$pid" ] && kill "$pid"
  rm -rf "$work"
  return 0
}
trap cleanup EXIT INT TERM
fail() { echo "morvik private: $*" >&2; cat "$runtime/pellan/pellan.log" >&2 2>/dev/null; exit 1; }
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HALVEX_RUNTIME_DIR="$runtime" LD_LIBRARY_PATH="$bin" "$@"
}

# No daemon answers: the library's start-up starts the one beside it, in the background.
[ "$(as_nobody "$drive" version)" = 1 ] || fail "no daemon was started"
pid=$(daemon_pid)
[ -n "$pid" ] || fail "no pellan listens"
[ "$(stat -c %a "$runtime/pellan")" = 700 ] || fail "the folder is mode $(stat -c %a "$runtime/pellan")"
[ "$(stat -c %U "$runtime/pellan/socket")" = nobody ] || fail "the socket belongs to $(stat -c %U "$runtime/pellan/socket")"
# The library trusts no folder of another user; root passes the folder's mode, and the daemon's
# own check must refuse it.
if HALVEX_RUNTIME_DIR="$runtime" LD_LIBRARY_PATH="$bin" "$drive" local 2>"$work/root.txt"; then fail "root's request was answered"; fi
grep -q "status 1$" "$work/root.txt" || fail "root's request: $(cat "$work/root.txt")"
answer=$(/usr/bin/python3 -c "
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
try:
    s.sendall(bytes([24, 0, 0, 0, 1]) + bytes(23))
    print(len(s.recv(100)))
except (ConnectionResetError, BrokenPipeError):
    print(0)" "$runtime/pellan/socket")
[ "$answer" = 0 ] || fail "root got an answer of $answer bytes"
grep -q "refused a connection of user 0" "$runtime/pellan/pellan.log" || fail "no log line of the refusal"
as_nobody "$drive" local >/dev/null || fail "the daemon stopped answering its own user"
[ "$(daemon_pid)" = "$pid" ] || fail "a second daemon was started"
kill "$pid"
for _ in $(seq 50); do [ -z "$(daemon_pid)" ] && break; sleep 0.1; done
[ -z "$(daemon_pid)" ] || fail "pellan did not stop"
echo "morvik private: ok"

#!/bin/sh
# The desktop program under Xvfb while pellan is stopped (SIGSTOP) with a drive mounted and the
# finish page open, whose refresh asks pellan each second: the tray menu, its Remove submenu
# and Exit each answer within a second, and the open wizard has its hidden marker window while
# the sheet's own children are no X windows. The service runs in a second namespace.
set -eu
. "$(dirname "$0")/netns.sh"
. "$(dirname "$0")/initiator.sh"
. "$(dirname "$0")/desktop.sh"
vorlen=${HALVEX_BINARY_DIR:?}/morvik/Vorlen
pellan=$HALVEX_BINARY_DIR/morvik/pellan
service=$HALVEX_BINARY_DIR/service/program/HalvexServiceLite
require_initiator_peers
work=$(mktemp -d)
service_pid=""
pellan_pid=""
vorlen_pid=""
cleanup() {
  set +e
  [ -n "$pellan_pid" ] && kill -CONT "$pellan_pid" 2>/dev/null
  [ -n "$vorlen_pid" ] && kill "$vorlen_pid" 2>/dev/null
  stop_initiator_side
  desktop_down
  netns_down
  rm -rf "$work"
  return 0
}
netns_up
trap cleanup EXIT INT TERM
fail() { fail_with_logs "client frozen pellan" "$*"; }

client_folders
desktop_up tray wm

serve_iso_drive FROZEN_PELLAN "served to the frozen-pellan test"
in_own_net() { nsenter --net="/run/netns/$NS_CLIENT" "$@"; }
# Started as a simple command, so that $! is pellan itself, the process that is stopped below.
nsenter --net="/run/netns/$NS_CLIENT" "$pellan" 2>"$work/pellan.log" &
pellan_pid=$!
wait_until 100 test -S "$work/runtime/pellan/socket" || fail "pellan did not listen"
in_own_net "$vorlen" 2>"$work/vorlen.log" &
vorlen_pid=$!
wait_until 100 more_trace_lines "GetVersion(): success" 0 || fail "the program did not start"
title=Quenfar
ended() { ! kill -0 "$vorlen_pid" 2>/dev/null; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# within_1s WHAT COMMAND...: the command comes true within a second of $start (taken before the
# click or key); says how long it took.
within_1s() {
  what=$1
  shift
  wait_until 10 "$@" || fail "$what: not within a second"
  echo "client frozen pellan: $what after $(($(now_ms) - start)) ms"
}

# The drive mounted through the add wizard, its address typed; the finish page stays open.
tray_click 1 2
wait_until 50 has_window "^$title\$" || fail "a double-click did not open the add wizard"
wait_until 300 wizard_ready "$title" 0 || fail "the scan did not end"
xdotool key Tab Tab space Tab
xdotool type --delay 80 "$NS_SERVICE_ADDR"
xdotool key Tab
xdotool type --delay 80 "9260"
closed=$(trace_lines "Wait dialog closed")
xdotool key alt+n
wait_until 300 wizard_ready "$title" "$closed" || fail "the device list did not come"
closed=$(trace_lines "Wait dialog closed")
xdotool key alt+n
wait_until 300 more_trace_lines "MountRemoteISCSI(): mounted as" 0 || fail "the drive was not mounted"
wait_until 100 wizard_ready "$title" "$closed" || fail "the wait dialog of the mount did not end"
markers=$(xdotool search --name '^\{[0-9A-F]+\}$' 2>/dev/null | wc -l)
[ "$markers" -eq 1 ] || fail "$markers marker windows of the open wizard, not 1"
xdotool search --onlyvisible --name '^\{[0-9A-F]+\}$' >/dev/null 2>&1 && fail "the marker window is shown"
# The sheet's header, page and buttons are drawn inside it, none an X window of its own.
sheet=$(xdotool search --onlyvisible --name "^$title\$")
native=$(xwininfo -children -id "$sheet" | sed -n 's/^ *\([0-9][0-9]*\) child.*/\1/p')
[ "$native" = 0 ] || fail "the sheet holds ${native:-no count of} X windows of its own"

# pellan stopped under the finish page's refresh, which has met it: its calls fail.
failed=$(trace_lines "GetDeviceLetter(): failed")
kill -STOP "$pellan_pid"
wait_until 100 more_trace_lines "GetDeviceLetter(): failed" "$failed" || fail "the refresh never met the stopped pellan"
[ "$(cut -d' ' -f2,3 "/proc/$pellan_pid/stat")" = "(pellan) T" ] || fail "pellan is not the stopped process"
before=$(trace_lines "Tray menu:")
start=$(now_ms)
tray_click 3
within_1s "the tray menu" more_trace_lines "Tray menu:" "$before"
wait_until 100 menus_open 1 || fail "the tray menu was not shown"
before=$(trace_lines "Remove menu:")
start=$(now_ms)
xdotool key Down Down Right
within_1s "the Remove submenu" more_trace_lines "Remove menu:" "$before"
echo "client frozen pellan: the Remove submenu shows '$(last_trace_line "Remove menu:")'"
# The menus closed, and the next refresh met pellan again.
failed=$(trace_lines "GetDeviceLetter(): failed")
xdotool key Escape Escape
wait_until 100 menus_open 0 || fail "Escape did not close the menus"
wait_until 100 more_trace_lines "GetDeviceLetter(): failed" "$failed" || fail "the refresh stopped"
before=$(trace_lines "Tray menu:")
start=$(now_ms)
tray_click 3
within_1s "the tray menu again" more_trace_lines "Tray menu:" "$before"
wait_until 100 menus_open 1 || fail "the tray menu was not shown again"
menu_keys 7
start=$(now_ms)
xdotool key Return
within_1s "Exit" ended
vorlen_pid=""
kill -CONT "$pellan_pid"
echo "client frozen pellan: ok"

#!/bin/sh
# The add wizard's first wait (its LAN scan) under Xvfb, without a window manager and with one:
# in each of three starts the wait dialog lies above the wizard and has the keyboard's focus for
# as long as it is shown, and the wizard has them once it closed. The program runs in a network
# namespace of the test's own: the scan broadcasts.
set -eu
. "$(dirname "$0")/netns.sh"
. "$(dirname "$0")/initiator.sh"
. "$(dirname "$0")/desktop.sh"
vorlen=${HALVEX_BINARY_DIR:?}/morvik/Vorlen
pellan=$HALVEX_BINARY_DIR/morvik/pellan
command -v xwininfo >/dev/null || { echo "peer test: xwininfo not found; run tools/setup" >&2; exit 1; }
work=$(mktemp -d)
pellan_pid=""
vorlen_pid=""
cleanup() {
  set +e
  [ -n "$vorlen_pid" ] && kill "$vorlen_pid" 2>/dev/null
  stop_initiator_side
  desktop_down
  netns_down
  rm -rf "$work"
  return 0
}
netns_up
trap cleanup EXIT INT TERM
fail() { fail_with_logs "client wait dialog" "$*"; }

client_folders
nsenter --net="/run/netns/$NS_CLIENT" "$pellan" 2>"$work/pellan.log" &
pellan_pid=$!
wait_until 100 test -S "$work/runtime/pellan/socket" || fail "pellan did not listen"
title=Quenfar

# The child of the root that holds window $1: the window itself, or the frame a window manager
# put it in.
top_of() {
  window=$(printf '0x%x' "$1")
  while :; do
    parent=$(xwininfo -tree -id "$window" 2>/dev/null | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')
    [ -n "$parent" ] || return 1
    [ "$parent" = "$root" ] && break
    window=$parent
  done
  echo "$window"
}
# The wait dialog (the smaller of the two windows titled like the wizard) lies above the wizard
# and has the focus.
dialog_forward() {
  windows=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null) || return 1
  [ "$(echo "$windows" | wc -l)" -eq 2 ] || return 1
  dialog=$(for w in $windows; do echo "$(xwininfo -id "$w" 2>/dev/null | sed -n 's/^ *Width: //p') $w"; done | sort -n |
    head -n 1 | cut -d' ' -f2)
  sheet=$(echo "$windows" | grep -v -x "$dialog")
  [ "$(xdotool getwindowfocus 2>/dev/null)" = "$dialog" ] || return 1
  order=$(xwininfo -root -children | grep -o '^ *0x[0-9a-f]*' | tr -d ' ')
  upper=$(echo "$order" | grep -n -x "$(top_of "$dialog")" | cut -d: -f1)
  lower=$(echo "$order" | grep -n -x "$(top_of "$sheet")" | cut -d: -f1)
  [ -n "$upper" ] && [ -n "$lower" ] && [ "$upper" -lt "$lower" ]
}
wait_closed() { more_trace_lines "Wait dialog closed" 0; }

# One start: the wizard from the tray, its wait dialog forward until it closes.
start_wizard() {
  rm -f "$HALVEX_TRACE_FILE"
  nsenter --net="/run/netns/$NS_CLIENT" "$vorlen" 2>>"$work/vorlen.log" &
  vorlen_pid=$!
  wait_until 100 more_trace_lines "GetVersion(): success" 0 || fail "$1: the program did not start"
  tray_click 1 2
  wait_until 100 dialog_forward || fail "$1: the wait dialog did not come above the wizard with the focus"
  [ -z "${VORLEN_SCREENSHOT_DIR:-}" ] || [ "$2" != 1 ] ||
    import -window root "$VORLEN_SCREENSHOT_DIR/wizard-wait-forward-${desktop:-nowm}.png"
  # A look that finds it elsewhere is right only when it has just closed.
  while ! wait_closed; do
    dialog_forward || wait_until 10 wait_closed || fail "$1: the wait dialog lost its place or its focus"
  done
  wait_until 100 wizard_ready "$title" 0 || fail "$1: the wizard does not take the keys after the wait"
  kill "$vorlen_pid"
  wait "$vorlen_pid" 2>/dev/null || true
  vorlen_pid=""
}

for desktop in "" wm; do
  desktop_up tray $desktop
  root=$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
  for start in 1 2 3; do
    start_wizard "${desktop:-no window manager}, start $start" "$start"
  done
  echo "client wait dialog: ${desktop:-no window manager}: the wait dialog was forward in 3 of 3 starts"
  desktop_down
done
echo "client wait dialog: ok"

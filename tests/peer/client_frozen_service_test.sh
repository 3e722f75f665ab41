#!/bin/sh
# The desktop program under Xvfb while the service of its drive is frozen (SIGSTOP), the service
# in a second namespace: the address typed into the wizard's address field with the keyboard
# (dots, Backspace, overtyping), a mount started against the frozen service behind the wait
# dialog while the tray answers, then the tray menu and its Remove submenu (the label from the
# library) with the mounted drive's service frozen, each within 2 s. With $VORLEN_SCREENSHOT_DIR
# it keeps the address page after the typing, as wizard-address-typed-<en|ru>.png.
set -eu
. "$(dirname "$0")/netns.sh"
. "$(dirname "$0")/initiator.sh"
. "$(dirname "$0")/desktop.sh"
vorlen=${HALVEX_BINARY_DIR:?}/morvik/Vorlen
pellan=$HALVEX_BINARY_DIR/morvik/pellan
service=$HALVEX_BINARY_DIR/service/program/HalvexServiceLite
require_initiator_peers
command -v import >/dev/null || { echo "peer test: import (imagemagick) not found; run tools/setup" >&2; exit 1; }
work=$(mktemp -d)
service_pid=""
pellan_pid=""
vorlen_pid=""
cleanup() {
  set +e
  [ -n "$service_pid" ] && kill -CONT "$service_pid" 2>/dev/null
  [ -n "$vorlen_pid" ] && kill "$vorlen_pid" 2>/dev/null
  stop_initiator_side
  desktop_down
  netns_down
  rm -rf "$work"
  return 0
}
netns_up
trap cleanup EXIT INT TERM
fail() { fail_with_logs "client frozen service" "$*"; }

client_folders
desktop_up tray wm

serve_iso_drive FROZEN_E2E "served to the frozen-service test"
in_own_net() { nsenter --net="/run/netns/$NS_CLIENT" "$@"; }
in_own_net "$pellan" 2>"$work/pellan.log" &
pellan_pid=$!
wait_until 100 test -S "$work/runtime/pellan/socket" || fail "pellan did not listen"
in_own_net "$vorlen" 2>"$work/vorlen.log" &
vorlen_pid=$!
wait_until 100 more_trace_lines "GetVersion(): success" 0 || fail "the program did not start"
title=Quenfar

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# within_2s WHAT COMMAND...: the command comes true within 2 s; says how long it took.
within_2s() {
  what=$1
  shift
  start=$(now_ms)
  wait_until 20 "$@" || fail "$what: not within 2 s"
  echo "client frozen service: $what after $(($(now_ms) - start)) ms"
}
tray_menu_within_2s() {
  before=$(trace_lines "Tray menu:")
  tray_click 3
  within_2s "$1" more_trace_lines "Tray menu:" "$before"
  wait_until 100 menus_open 1 || fail "$1: the menu was not shown"
}
windows_titled() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | wc -l; }
titled_windows() { [ "$(windows_titled)" -eq "$1" ]; }
wizard_window() { xdotool search --onlyvisible --name "^$title\$" | head -n 1; }
# The page once the typed address shows on it: other than before the typing, and drawn.
page_shot() {
  [ -n "${VORLEN_SCREENSHOT_DIR:-}" ] || return 0
  shot_unlike="$work/untyped.png" settled_shot -frame -window "$(wizard_window)" \
    "$VORLEN_SCREENSHOT_DIR/wizard-address-typed-$1.png" || fail "the typed address was not drawn"
}

# The add wizard: its scan finds nothing here; then the address typed with the keys.
type_address() {
  closed=$(trace_lines "Wait dialog closed")
  tray_click 1 2
  wait_until 50 has_window "^$title\$" || fail "a double-click did not open the add wizard"
  wait_until 300 wizard_ready "$title" "$closed" || fail "the scan did not end"
  [ -z "${VORLEN_SCREENSHOT_DIR:-}" ] || shot_unlike="" settled_shot -frame -window "$(wizard_window)" "$work/untyped.png" ||
    fail "the address page was not drawn"
  # From the list: past Scan to the box, ticked; on into the address field's first part.
  xdotool key Tab Tab space Tab
  # Over the stored 0.0.0.0: "0" replaced, a dot after a full part not a second move, a part
  # emptied and left with Backspace, then the last part typed again.
  xdotool type --delay 80 "192.0.2.77"
  xdotool key --delay 80 BackSpace BackSpace BackSpace period
  xdotool type --delay 80 "1"
  xdotool key Tab
  xdotool type --delay 80 "9260"
}
type_address
page_shot en
closed=$(trace_lines "Wait dialog closed")
xdotool key alt+n
wait_until 300 wizard_ready "$title" "$closed" || fail "the device list did not come"
grep -q "DeviceListQueryRemote(): #iscsi:$NS_SERVICE_ADDR:9260" "$work/trace.log" ||
  fail "the list was not asked of the typed address: $(grep 'DeviceListQueryRemote(): #' "$work/trace.log")"

# The mount against the frozen service: the wait dialog over the wizard, the tray answering.
kill -STOP "$service_pid"
xdotool key alt+n
within_2s "the wait dialog of the mount" titled_windows 2
tray_menu_within_2s "the tray menu during the mount"
xdotool key Escape
wait_until 50 menus_open 0 || fail "Escape did not close the tray menu"
titled_windows 2 || fail "the wait dialog went before the mount ended"
closed=$(trace_lines "Wait dialog closed")
kill -CONT "$service_pid"
wait_until 300 wizard_ready "$title" "$closed" || fail "the mount did not end once the service answered"
grep -q "MountRemoteISCSI(): mounted as" "$work/trace.log" || fail "the drive was not mounted"
wait_until 100 test -f "$work/runtime/pellan/D/medium" || fail "the drive got no letter D"
xdotool key alt+f
wait_until 50 titled_windows 0 || fail "Finish did not close the wizard"

# The mounted drive's service frozen: the tray menu and its Remove submenu, label and all.
kill -STOP "$service_pid"
service_stopped() { [ "$(cut -d' ' -f3 "/proc/$service_pid/stat")" = T ]; }
wait_until 50 service_stopped || fail "the service did not stop"
tray_menu_within_2s "the tray menu with the service frozen"
before=$(trace_lines "Remove menu:")
xdotool key Down Down Right
within_2s "the Remove submenu with the service frozen" more_trace_lines "Remove menu:" "$before"
[ "$(last_trace_line "Remove menu:")" = 'Remove menu: (D:\) FROZEN_E2E' ] ||
  fail "the Remove submenu shows '$(last_trace_line "Remove menu:")'"
xdotool key Escape Escape
wait_until 50 menus_open 0 || fail "Escape did not close the menus"
kill -CONT "$service_pid"

# The address page in Russian, for the picture.
if [ -n "${VORLEN_SCREENSHOT_DIR:-}" ]; then
  open_tray_menu || fail "the tray menu did not open"
  menu_keys 3 Right Down Return
  russian_saved() { grep -q '^DefaultLanguage=Russian$' "$work/config/Halvex/Vorlen.conf" 2>/dev/null; }
  wait_until 50 russian_saved || fail "Russian was not chosen"
  title=$(grep -o '<Phrase ID="IDS_APP_NAME">[^<]*' "$HALVEX_SOURCE_DIR/client/core/lang/Russian.xml" | cut -d'>' -f2)
  type_address
  page_shot ru
fi
echo "client frozen service: ok"

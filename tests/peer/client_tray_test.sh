#!/bin/sh
# The desktop program under Xvfb with trayer as its tray host: the tray menu in order with its
# submenus (a drive mounted from the service in the second namespace listed for removal), a
# language chosen there and kept while the tooltip keeps the language of the start, the tray
# answering while a dialog is open, a second start bringing the add wizard forward, Exit while
# the wizard is open, the mount surviving it; then no driver, and no tray. The program says what it shows in its trace file. It runs in a network
# namespace of the test's own: the add wizard's LAN scan broadcasts.
set -eu
. "$(dirname "$0")/netns.sh"
. "$(dirname "$0")/initiator.sh"
. "$(dirname "$0")/desktop.sh"
vorlen=${HALVEX_BINARY_DIR:?}/morvik/Vorlen
pellan=$HALVEX_BINARY_DIR/morvik/pellan
service=$HALVEX_BINARY_DIR/service/program/HalvexServiceLite
drive=$HALVEX_BINARY_DIR/tests/morvik/morvik_drive
require_initiator_peers
work=$(mktemp -d)
service_pid=""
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
fail() { fail_with_logs "client tray" "$*"; }

client_folders
desktop_up tray

# The service's drive E, mounted by pellan (with nsenter: its FUSE mount stays visible here).
serve_iso_drive HALVEX_E2E "served to the tray test"
nsenter --net="/run/netns/$NS_CLIENT" "$pellan" 2>"$work/pellan.log" &
pellan_pid=$!
wait_until 100 test -S "$work/runtime/pellan/socket" || fail "pellan did not listen"
host=$(hostname | cut -d. -f1 | tr '[:upper:]' '[:lower:]')
added=$("$drive" add "#iscsi:$NS_SERVICE_ADDR:9260" "TargetName=iqn.2026-12.example.halvex:$host.spti:cddvd.e") ||
  fail "the drive was not mounted"
[ "$("$drive" letter "${added#added }" 20)" = D ] || fail "the drive got no letter D"
medium="$work/runtime/pellan/D/medium"

# The program sees the test's display and runtime folder, and only the test's network.
in_own_net() { nsenter --net="/run/netns/$NS_CLIENT" "$@"; }
open_menu() { open_tray_menu || fail "the tray menu did not open"; }
# Whether window $1 lies above window $2 (xwininfo lists the root's children top first).
above() {
  order=$(xwininfo -root -children | grep -o '^ *0x[0-9a-f]*' | tr -d ' ')
  upper=$(echo "$order" | grep -n -x "$(printf '0x%x' "$1")" | cut -d: -f1)
  lower=$(echo "$order" | grep -n -x "$(printf '0x%x' "$2")" | cut -d: -f1)
  [ -n "$upper" ] && [ -n "$lower" ] && [ "$upper" -lt "$lower" ]
}
expect_line() {
  [ "$(last_trace_line "$1")" = "$2" ] || fail "expected '$2', got '$(last_trace_line "$1")'"
}
# Whether a tooltip of the program lies in the strip below the tray icon (the start balloon
# shows elsewhere).
tooltip_in_strip() {
  for tip in $(tooltips); do
    (
      eval "$(xdotool getwindowgeometry --shell "$tip")"
      [ "$X" -ge "$strip_x" ] && [ "$X" -lt $((strip_x + 240)) ] && [ "$Y" -ge "$strip_y" ] && [ "$Y" -lt $((strip_y + 40)) ]
    ) && return 0
  done
  return 1
}
no_tooltip_in_strip() { ! tooltip_in_strip; }
# The strip as a picture, with the pointer resting on the icon once its tooltip shows there,
# drawn (unlike the strip without it), or, with "away", elsewhere once no tooltip shows.
tooltip_strip() {
  panel=$(tray_panel)
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  strip_x=$((X + WIDTH - 240)) strip_y=$((Y + HEIGHT))
  if [ "${2:-}" = away ]; then
    xdotool mousemove 0 700
    wait_until 100 no_tooltip_in_strip || fail "a tooltip stays with the pointer away"
    shot_unlike="" settled_shot -window root -crop "240x40+$strip_x+$strip_y" "$1" || fail "the strip did not settle"
  else
    # Resting on the icon, then a step within it, as a hand does.
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) sleep 0.3 mousemove $((X + WIDTH / 2 + 1)) $((Y + HEIGHT / 2))
    wait_until 100 tooltip_in_strip || fail "the tray icon shows no tooltip"
    shot_unlike="$work/no-tooltip.png" settled_shot -window root -crop "240x40+$strip_x+$strip_y" "$1" ||
      fail "the tray icon's tooltip was not drawn"
  fi
  xdotool mousemove 0 700
  wait_until 100 no_tooltip_in_strip || fail "the tooltip stays with the pointer away"
}
same_picture() { compare -metric AE "$1" "$2" null: 2>/dev/null; }

in_own_net "$vorlen" 2>"$work/vorlen.log" &
vorlen_pid=$!
wait_until 100 more_trace_lines "GetVersion(): success" 0 || fail "the program did not start"

! has_window "^Vorlen\$" || fail "the hidden host window is on screen"
tooltip_strip "$work/no-tooltip.png" away
tooltip_strip "$work/tooltip-start.png"

# Right-click: the entries in order, English checked; the Remove submenu when shown.
open_menu
expect_line "Tray menu:" "Tray menu: Mount optical drive | Remove optical drive | - | Language | Settings... | - | Help | About | Exit"
expect_line "Language menu:" "Language menu: [x] English | [ ] Russian"
[ "$(trace_lines "Remove menu:")" -eq 0 ] || fail "the Remove submenu was filled before it was shown"
menu_keys 2 Right
wait_until 20 more_trace_lines "Remove menu:" 0 || fail "the Remove submenu was not filled when shown"
expect_line "Remove menu:" "Remove menu: (D:\\) HALVEX_E2E"

# The drive chosen there: the remove wizard, which a second start does not take for the add
# wizard.
xdotool key Return
wait_until 50 has_window "^Quenfar\$" || fail "choosing the drive did not open the remove wizard"
HALVEX_TRACE_FILE="$work/second.log" in_own_net "$vorlen" 2>"$work/second-stderr.log" ||
  fail "the second start ended with $?"
expect_line "Second start:" "Second start: no add wizard"
xdotool windowfocus "$(xdotool search --onlyvisible --name '^Quenfar$' | head -n 1)" key Escape
wait_until 50 sh -c '! xdotool search --onlyvisible --name "^Quenfar\$" >/dev/null' ||
  fail "the remove wizard did not close on Esc"

# Russian from the Language submenu: saved, and the next menu is Russian.
open_menu
menu_keys 3 Right Down Return
russian_saved() { grep -q '^DefaultLanguage=Russian$' "$work/config/Halvex/Vorlen.conf" 2>/dev/null; }
wait_until 50 russian_saved || fail "DefaultLanguage was not saved"
wait_until 50 menus_open 0 || fail "the menus stayed open after the choice"
open_menu
expect_line "Tray menu:" "Tray menu: Подключить оптический привод | Отключить оптический привод | - | Язык | Настройки... | - | Справка | О программе | Выход"
expect_line "Language menu:" "Language menu: [ ] English | [x] Russian"
xdotool key Escape
wait_until 50 menus_open 0 || fail "Escape did not close the menu"
# The tooltip keeps the language of the start.
tooltip_strip "$work/tooltip-russian.png"
same_picture "$work/tooltip-russian.png" "$work/tooltip-start.png" || fail "the tooltip changed with the language"

# The settings dialog open, and the tray menu still opens.
open_menu
menu_keys 4 Return
wait_until 50 has_window "^Настройки$" || fail "the settings dialog did not open"
open_menu
xdotool key Escape
wait_until 50 menus_open 0 || fail "Escape did not close the menu over the settings dialog"

# A double-click opens the add wizard; a second start brings it forward and ends.
wizard_title=$(grep -o '<Phrase ID="IDS_APP_NAME">[^<]*' "$HALVEX_SOURCE_DIR/client/core/lang/Russian.xml" | cut -d'>' -f2)
tray_click 1 2
wait_until 50 has_window "^$wizard_title\$" || fail "a double-click did not open the add wizard"
# The page's LAN scan shows a wait dialog of the same title; it finds nothing here and closes.
titled() { xdotool search --onlyvisible --name "^$wizard_title\$" | wc -l; }
one_titled() { [ "$(titled)" -eq 1 ]; }
wait_until 300 one_titled || fail "the add wizard's scan did not end"
wizard=$(xdotool search --onlyvisible --name "^$wizard_title\$")
settings=$(xdotool search --onlyvisible --name '^Настройки$' | head -n 1)
xdotool windowraise "$settings"
wait_until 20 above "$settings" "$wizard" || fail "the settings dialog could not be put over the wizard"
HALVEX_TRACE_FILE="$work/second.log" in_own_net "$vorlen" 2>"$work/second-stderr.log" &
second=$!
wait_until 50 sh -c "! kill -0 $second 2>/dev/null" || fail "the second start did not end"
wait "$second" || fail "the second start ended with $?"
grep -q "Second start: the first instance answered" "$work/second.log" || fail "the second start did not wake the first"
expect_line "Second start:" "Second start: the add wizard comes forward"
wait_until 20 above "$wizard" "$settings" || fail "the add wizard did not come forward"
# So does a double-click, which opens no second wizard.
xdotool windowraise "$settings"
wait_until 20 above "$settings" "$wizard" || fail "the settings dialog could not be put over the wizard"
tray_click 1 2
wait_until 20 above "$wizard" "$settings" || fail "a double-click did not bring the add wizard forward"
[ "$(titled)" -eq 1 ] || fail "a double-click opened a second add wizard"

# Exit from the tray while the wizard and the settings dialog are open: code 0 at once, and
# pellan, which holds the drives, stays.
open_menu
menu_keys 7 Return
wait_until 50 sh -c "! kill -0 $vorlen_pid 2>/dev/null" || fail "Exit did not end the program"
wait "$vorlen_pid" && code=0 || code=$?
vorlen_pid=""
[ "$code" -eq 0 ] || fail "Exit ended the program with $code"
kill -0 "$pellan_pid" 2>/dev/null || fail "pellan did not outlive the program"
cmp -s "$medium" "$work/image.iso" || fail "the mounted drive did not outlive the program"

# No driver: a copy of the program and its library without pellan beside them.
mkdir "$work/nodriver" "$work/runtime2"
cp "$vorlen" "$HALVEX_BINARY_DIR/morvik/libmorvik.so" "$work/nodriver/"
: >"$work/trace.log"
HALVEX_RUNTIME_DIR="$work/runtime2" LD_LIBRARY_PATH="$work/nodriver" in_own_net "$work/nodriver/Vorlen" 2>>"$work/vorlen.log" &
vorlen_pid=$!
wait_until 300 more_trace_lines "GetVersion(): failed" 0 || fail "the missing driver was not found out"
box_title=$(grep -o '<Phrase ID="IDS_APP_NAME">[^<]*' "$HALVEX_SOURCE_DIR/client/core/lang/Russian.xml" | cut -d'>' -f2)
wait_until 50 has_window "^$box_title\$" || fail "no message about the missing driver"
xdotool windowfocus "$(xdotool search --onlyvisible --name "^$box_title\$" | head -n 1)" key Return
wait_until 50 sh -c "! kill -0 $vorlen_pid 2>/dev/null" || fail "the program went on without its driver"
wait "$vorlen_pid" && code=0 || code=$?
vorlen_pid=""
[ "$code" -eq 0 ] || fail "without its driver the program ended with $code"

# No tray: the program says so and goes on, with the add wizard in the tray's place. Two
# starts at once: one runs, the other wakes it and ends.
desktop_down
desktop_up
HALVEX_TRACE_FILE="$work/one.log" in_own_net "$vorlen" 2>>"$work/vorlen.log" &
one=$!
HALVEX_TRACE_FILE="$work/two.log" in_own_net "$vorlen" 2>>"$work/vorlen.log" &
two=$!
one_ended() { ! kill -0 "$one" 2>/dev/null || ! kill -0 "$two" 2>/dev/null; }
wait_until 50 one_ended || fail "of two starts at once neither ended"
if kill -0 "$one" 2>/dev/null; then vorlen_pid=$one later=$two; else vorlen_pid=$two later=$one; fi
wait "$later" || fail "the later of two starts ended with $?"
kill -0 "$vorlen_pid" 2>/dev/null || fail "both of two starts at once ended"
[ "$later" = "$one" ] && HALVEX_TRACE_FILE="$work/two.log" || HALVEX_TRACE_FILE="$work/one.log"
wait_until 100 more_trace_lines "No system tray available" 0 || fail "the missing tray was not found out"
wait_until 50 has_window "^$box_title\$" || fail "no message about the missing tray"
box=$(xdotool search --onlyvisible --name "^$box_title\$" | head -n 1)
xdotool windowfocus "$box" key Return
other_window() { xdotool search --onlyvisible --name "^$box_title\$" | grep -v -x "$box" | grep -q .; }
wait_until 50 other_window || fail "no add wizard after the missing tray was said"
kill -0 "$vorlen_pid" 2>/dev/null || fail "the program ended without a tray"

echo "client tray: ok"

# A desktop of the test's own: an Xvfb display and, on request, trayer as its tray host.
# Source it, then call desktop_up [tray]; everything is stopped again by desktop_down.
#   $DISPLAY is the new display; tray_click BUTTON [COUNT] clicks the program's tray icon.

desktop_pids=""

desktop_down() {
  for pid in $desktop_pids; do kill "$pid" 2>/dev/null; done
  desktop_pids=""
  return 0
}

# Polls a condition every 0.1 s, at most $1 times.
wait_until() {
  tries=$1
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

has_window() {
  xdotool search --onlyvisible --name "$1" >/dev/null 2>&1
}

# The tray's panel once trayer has mapped it, with the icons it embeds.
tray_panel() {
  xdotool search --onlyvisible --class trayer 2>/dev/null | while read -r id; do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    [ "$WIDTH" -gt 10 ] && echo "$id" && break
  done
}

desktop_up() {
  for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || { echo "peer test: $tool not found; run tools/setup" >&2; exit 1; }
  done
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  desktop_pids="$desktop_pids $!"
  wait_until 100 test -s "$display_file" || { echo "peer test: Xvfb did not start" >&2; exit 1; }
  DISPLAY=:$(cat "$display_file")
  export DISPLAY
  rm -f "$display_file"
  [ "${1:-}" = tray ] || return 0
  command -v trayer >/dev/null || { echo "peer test: trayer not found; run tools/setup" >&2; exit 1; }
  trayer --edge top --align right --widthtype request --height 24 --SetDockType false \
    --transparent false 2>/dev/null &
  desktop_pids="$desktop_pids $!"
  wait_until 100 has_window . || { echo "peer test: trayer did not map its panel" >&2; exit 1; }
}

# Clicks the middle of the tray's panel: the one icon it holds.
tray_click() {
  panel=$(tray_panel)
  [ -n "$panel" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click --repeat "${2:-1}" --delay 100 "$1"
}

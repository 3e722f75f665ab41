# A desktop of the test's own: an Xvfb display and, on request, trayer as its tray host.
# Source it, then call desktop_up [tray] [wm] (wm: openbox frames the windows, for pictures);
# everything is stopped again by desktop_down.
#   $DISPLAY is the new display; tray_click BUTTON [COUNT] clicks the program's tray icon;
#   with $HALVEX_TRACE_FILE, the trace of the program, open_tray_menu opens its tray menu and
#   menu_keys walks it.

desktop_pids=""
stopped=""

# The display's clients first, then the display.
desktop_down() {
  for pid in $desktop_pids; do
    stopped="$pid $stopped"
  done
  for pid in ${stopped:-}; do
    kill "$pid" 2>/dev/null || true
  done
  desktop_pids=""
  stopped=""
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

wm_runs() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

desktop_up() {
  for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || { echo "peer test: $tool not found; run tools/setup" >&2; exit 1; }
  done
  display_file=$(mktemp)
  # -noreset: the polls below are clients too, and the last one to leave would reset the
  # server under a client that is still starting.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$display_file" 2>/dev/null &
  desktop_pids="$desktop_pids $!"
  wait_until 100 test -s "$display_file" || { echo "peer test: Xvfb did not start" >&2; exit 1; }
  DISPLAY=:$(cat "$display_file")
  export DISPLAY
  rm -f "$display_file"
  dock=false
  case " $* " in *" wm "*)
    command -v openbox >/dev/null || { echo "peer test: openbox not found; run tools/setup" >&2; exit 1; }
    openbox >/dev/null 2>&1 &
    desktop_pids="$desktop_pids $!"
    dock=true
    wait_until 100 wm_runs || { echo "peer test: openbox did not start" >&2; exit 1; } ;;
  esac
  case " $* " in *" tray "*) ;; *) return 0 ;; esac
  command -v trayer >/dev/null || { echo "peer test: trayer not found; run tools/setup" >&2; exit 1; }
  trayer_log=$(mktemp)
  # A loaded machine starts trayer slowly, and now and then one never maps its panel: wait as
  # long as it runs, up to 30 s, and start it again twice before giving up.
  for attempt in 1 2 3; do
    trayer --edge top --align right --widthtype request --height 24 --SetDockType "$dock" \
      --transparent false 2>"$trayer_log" &
    trayer_pid=$!
    wait_until 300 trayer_settled || true
    has_window . && break
    kill -0 "$trayer_pid" 2>/dev/null && state="still runs" || state="has ended"
    echo "peer test: trayer did not map its panel in attempt $attempt (it $state); its output:" >&2
    cat "$trayer_log" >&2
    kill "$trayer_pid" 2>/dev/null || true
    wait "$trayer_pid" 2>/dev/null || true
  done
  desktop_pids="$desktop_pids $trayer_pid"
  rm -f "$trayer_log"
  has_window . || { echo "peer test: trayer did not map its panel" >&2; exit 1; }
}

trayer_settled() {
  has_window . || ! kill -0 "$trayer_pid" 2>/dev/null
}

# Clicks the middle of the tray's panel: the one icon it holds.
tray_click() {
  panel=$(tray_panel)
  [ -n "$panel" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click --repeat "${2:-1}" --delay 100 "$1"
}

trace_lines() {
  if [ -f "$HALVEX_TRACE_FILE" ]; then grep -c "$1" "$HALVEX_TRACE_FILE" || true; else echo 0; fi
}
more_trace_lines() { [ "$(trace_lines "$1")" -gt "$2" ]; }
last_trace_line() { grep "$1" "$HALVEX_TRACE_FILE" | tail -n 1 | cut -d' ' -f2-; }

# Opens the tray menu with a right-click (again until the icon is embedded) and waits until the
# program has built it.
open_tray_menu() {
  before=$(trace_lines "Tray menu:")
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    tray_click 3 || true
    wait_until 10 more_trace_lines "Tray menu:" "$before" && sleep 0.3 && return 0
  done
  return 1
}

# The open menu's items by keyboard: Down n times from the top, then the given keys.
menu_keys() {
  n=$1
  shift
  while [ "$n" -gt 0 ]; do
    xdotool key Down
    n=$((n - 1))
  done
  [ $# -eq 0 ] || xdotool key "$@"
  sleep 0.3
}

# A desktop of the test's own: an Xvfb display and, on request, trayer as its tray host.
# Source it, then call desktop_up [tray] [wm] (wm: openbox frames the windows, for pictures);
# everything is stopped again by desktop_down.
#   $DISPLAY is the new display; tray_click BUTTON [COUNT] clicks the program's tray icon;
#   with $HALVEX_TRACE_FILE, the trace of the program, open_tray_menu opens its tray menu and
#   menu_keys walks it; menus_open N says whether N of its menus show, wizard_ready TITLE N
#   whether the wizard takes keys after the Nth wait dialog.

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

# Clicks the middle of the tray's panel: the one icon it holds, once it shows there.
tray_click() {
  wait_until 100 tray_icon_shown || return 1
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

# The program's viewable override-redirect windows whose window types read $1: its menus are of
# the plain type, its tray icon and its tooltips (the start balloon too) have types of their own.
popups_of_type() {
  for popup_id in $(xdotool search --onlyvisible --class '^Vorlen$' 2>/dev/null); do
    [ "$(xprop -id "$popup_id" _NET_WM_WINDOW_TYPE 2>/dev/null)" = "_NET_WM_WINDOW_TYPE(ATOM) = $1" ] || continue
    xwininfo -id "$popup_id" 2>/dev/null | grep -q 'Override Redirect State: yes' && echo "$popup_id"
  done
  return 0
}
menus_open() { [ "$(popups_of_type _NET_WM_WINDOW_TYPE_NORMAL | wc -l)" -eq "$1" ]; }
tray_icon_shown() {
  popups_of_type "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE, _NET_WM_WINDOW_TYPE_NORMAL" | grep -q .
}
tooltips() {
  popups_of_type "_NET_WM_WINDOW_TYPE_TOOLTIP, _KDE_NET_WM_WINDOW_TYPE_OVERRIDE, _NET_WM_WINDOW_TYPE_NORMAL"
}

# import ARGS... FILE, once the picture is drawn: two in a row the same, and, with $shot_unlike
# set, other than the picture that it names.
settled_shot() {
  eval "shot_file=\${$#}"
  shot_last="$shot_file.last.png"
  rm -f "$shot_last"
  for _ in $(seq 50); do
    import "$@"
    if [ -z "${shot_unlike:-}" ] || ! compare -metric AE "$shot_file" "$shot_unlike" null: 2>/dev/null; then
      if [ -f "$shot_last" ] && compare -metric AE "$shot_file" "$shot_last" null: 2>/dev/null; then
        rm -f "$shot_last"
        return 0
      fi
      cp "$shot_file" "$shot_last"
    fi
    sleep 0.1
  done
  rm -f "$shot_last"
  return 1
}

# The window titled $1 (a wizard) alone on screen with the keyboard's focus, once the trace has
# told of more closed wait dialogs than $2: its page takes keys.
wizard_ready() {
  more_trace_lines "Wait dialog closed" "$2" &&
    [ "$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l)" -eq 1 ] &&
    [ "$(xdotool getwindowfocus getwindowname 2>/dev/null)" = "$1" ]
}

# Opens the tray menu with a right-click (again until the icon is embedded) and waits until the
# program has built it and it is on screen, where it takes the keys.
open_tray_menu() {
  before=$(trace_lines "Tray menu:")
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    tray_click 3 || true
    if wait_until 10 more_trace_lines "Tray menu:" "$before"; then
      wait_until 100 menus_open 1
      return
    fi
  done
  return 1
}

# The open menu's items by keyboard: Down n times from the top, then the given keys. The caller
# waits for what they do.
menu_keys() {
  n=$1
  shift
  while [ "$n" -gt 0 ]; do
    xdotool key Down
    n=$((n - 1))
  done
  [ $# -eq 0 ] || xdotool key "$@"
}

# Ends the test with its message and every log of its folder: fail_with_logs <test> <message>
fail_with_logs() {
  echo "$1: $2" >&2
  for f in "$work"/*.log; do echo "== $f"; cat "$f"; done >&2
  exit 1
}

# The client's own folders under $work, as a user's, with its trace.
client_folders() {
  mkdir -m 700 "$work/runtime"
  export HALVEX_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" HALVEX_TRACE_FILE="$work/trace.log"
  unset XDG_RUNTIME_DIR
}

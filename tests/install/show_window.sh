#!/usr/bin/env bash
# Inside an isolated display session: starts the program and waits until its
# main window "QuillFerry" is mapped, with the icon of the installed theme
# (at the sizes GTK takes from the theme; the built-in icon is one 48x48
# image). Its WM_CLASS is what the desktop entry's StartupWMClass names. A
# second start with a path then hands over to it.
#   show_window.sh <program> <log file>
set -euo pipefail
program=$1 log=$2
for tool in xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "show-window: $tool is missing" >&2; exit 1; }
done
"$program" >"$log" 2>&1 &
app=$!
dump_log() { echo "--- program log" >&2; cat "$log" >&2 || true; }
if ! win=$(timeout 120 xdotool search --sync --onlyvisible --name '^QuillFerry$' 2>/dev/null | head -n 1) ||
  [ -z "$win" ]; then
  dump_log
  kill -0 "$app" 2>/dev/null || echo "show-window: the program ended" >&2
  echo "show-window: FAIL: no main window" >&2
  exit 1
fi
echo "show-window: main window $win"
wm_class=$(xprop -id "$win" WM_CLASS)
echo "show-window: $wm_class"
[[ "$wm_class" == *'"quillferry"'* ]] || { echo "show-window: FAIL: WM_CLASS is not quillferry" >&2; exit 1; }
icons=$(xprop -id "$win" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u)
echo "show-window: window icons: $(echo "$icons" | tr '\n' ' ')"
if [ -z "$icons" ] || [ "$icons" = "Icon (48 x 48)" ]; then
  dump_log
  echo "show-window: FAIL: the window does not show the installed icon" >&2
  exit 1
fi
# A second start with a path, as "Open with" makes it, hands the path to the
# running copy and ends; no second main window appears.
if ! timeout 60 "$program" "$log" >>"$log.second" 2>&1; then
  cat "$log.second" >&2 || true
  echo "show-window: FAIL: the second start did not hand over and end" >&2
  exit 1
fi
kill -0 "$app" 2>/dev/null || { dump_log; echo "show-window: FAIL: the first copy ended" >&2; exit 1; }
windows=$(xdotool search --onlyvisible --name '^QuillFerry$' | wc -l)
[ "$windows" = 1 ] || { echo "show-window: FAIL: $windows main windows" >&2; exit 1; }
kill -TERM "$app"
wait "$app" || true

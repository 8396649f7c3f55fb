#!/usr/bin/env bash
# Runs one command inside an isolated display session and tears it all down:
#
#   scripts/isolated-display.sh [--notifications] [--compositor] -- COMMAND [ARGS...]
#
# The session lives in namespaces of its own: a network namespace with only
# loopback up (the application broadcasts its presence and asks the gateway
# for port mappings; nothing may leave), a PID namespace (when the session
# ends the kernel kills everything still in it, so no process outlives it)
# and a mount namespace for its own /proc. Inside run Xvfb on a free display
# (file-system socket only), a session bus, optionally a notification server
# and a compositor, and the command with its own HOME, TMPDIR and XDG folders.
#
# The command's exit status is passed on. Exit 77 (CTest's skip) only when the
# namespaces or the display cannot be made at all.
set -euo pipefail

notifications=0
compositor=0
while [ $# -gt 0 ]; do
  case "$1" in
    --notifications) notifications=1; shift ;;
    --compositor) compositor=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--notifications] [--compositor] -- COMMAND [ARGS...]" >&2
  exit 2
fi

skip() {
  echo "isolated-display: SKIP: $*" >&2
  exit 77
}

if [ -z "${QF_ISOLATED_INNER:-}" ]; then
  command -v unshare >/dev/null || skip "unshare is missing"
  command -v ip >/dev/null || skip "ip (iproute2) is missing"
  command -v Xvfb >/dev/null || skip "Xvfb is missing"
  if ! unshare --net --pid --fork --mount --mount-proc true 2>/dev/null; then
    skip "cannot create network/PID/mount namespaces here"
  fi
  flags=()
  [ "$notifications" = 1 ] && flags+=(--notifications)
  [ "$compositor" = 1 ] && flags+=(--compositor)
  root=$(mktemp -d "${TMPDIR:-/tmp}/qf-session.XXXXXX")
  # unshare ignores SIGTERM and SIGINT while it waits, so this shell stays
  # in front: on a signal it kills unshare, and --kill-child then takes the
  # namespace's first process down, and the kernel every other one with it.
  QF_ISOLATED_INNER=1 QF_ISOLATED_ROOT="$root" \
    unshare --net --pid --fork --mount --mount-proc --kill-child \
    bash "$0" "${flags[@]}" -- "$@" &
  child=$!
  trap 'kill -KILL "$child" 2>/dev/null || true' TERM INT HUP
  trap 'rm -rf "$root"' EXIT
  status=0
  while :; do
    wait "$child" && status=0 || status=$?
    kill -0 "$child" 2>/dev/null || break
  done
  exit "$status"
fi

# ---- inside the namespaces -------------------------------------------------

ip link set lo up || skip "cannot bring loopback up"

root=$QF_ISOLATED_ROOT
pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  # Anything the command left running (stray children of the application,
  # web processes) goes now; the PID namespace guarantees it at the latest
  # when this shell exits.
  kill -TERM -1 2>/dev/null || true
  sleep 0.2
  kill -KILL -1 2>/dev/null || true
  wait 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

export HOME="$root/home"
export TMPDIR="$root/tmp"
export XDG_CONFIG_HOME="$root/home/.config"
export XDG_DATA_HOME="$root/home/.local/share"
export XDG_CACHE_HOME="$root/home/.cache"
export XDG_STATE_HOME="$root/home/.local/state"
export XDG_RUNTIME_DIR="$root/runtime"
mkdir -p "$HOME" "$TMPDIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" \
  "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1

# The X sockets live in a folder of the session's own: /tmp is shared with
# other sessions, whose Xvfb lock files name processes this PID namespace
# cannot see (so they look stale), and two sessions could otherwise take the
# same display number and replace each other's socket.
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777,size=1m qf-x11 /tmp/.X11-unix || true

# Xvfb picks the first free display itself and tells its number on a pipe.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1600x1000x24 -nolisten tcp -nolisten local \
  >"$root/xvfb.log" 2>&1 &
pids+=($!)
display=""
if ! read -r -t 15 display <&"$displayfd" || [ -z "$display" ]; then
  cat "$root/xvfb.log" >&2 || true
  skip "Xvfb did not start"
fi
exec {displayfd}<&-
export DISPLAY=":$display"

dbus-daemon --session --nofork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" \
  >"$root/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
for _ in $(seq 100); do
  [ -S "$XDG_RUNTIME_DIR/bus" ] && break
  sleep 0.05
done
[ -S "$XDG_RUNTIME_DIR/bus" ] || { cat "$root/dbus.log" >&2; echo "isolated-display: session bus did not start" >&2; exit 1; }

if [ "$notifications" = 1 ]; then
  dunst >"$root/dunst.log" 2>&1 &
  pids+=($!)
fi
if [ "$compositor" = 1 ]; then
  xcompmgr >"$root/xcompmgr.log" 2>&1 &
  pids+=($!)
fi

export QF_ISOLATED_DISPLAY="$DISPLAY"
set +e
"$@"
status=$?
set -e
exit "$status"

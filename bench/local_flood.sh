#!/usr/bin/env bash
# Starts a copy of the program in an isolated display session and floods its
# local endpoint with local_flood (see local_flood.cpp), which prints the
# memory of the copy's process tree before, at the peak of and after the
# flood. Run it with the program of an older build and with the current one
# for the before and after figures:
#
#   bench/local_flood.sh PROGRAM LOCAL_FLOOD [LOCAL_FLOOD_ARGS after PID PORT...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${QF_FLOOD_INNER:-}" ]; then
  [ $# -ge 2 ] || { echo "usage: $0 PROGRAM LOCAL_FLOOD [ARGS...]" >&2; exit 2; }
  program=$(readlink -f "$1")
  flood=$(readlink -f "$2")
  shift 2
  exec env QF_FLOOD_INNER=1 bash "$here/../scripts/isolated-display.sh" -- bash "$here/local_flood.sh" "$program" "$flood" "$@"
fi
program=$1
flood=$2
shift 2
log=$(mktemp)
QUILLFERRY_RELAYS='' "$program" >"$log" 2>&1 &
app=$!
for _ in $(seq 600); do
  port=$(sed -n 's/.*Local HTTP server started on port \([0-9]*\).*/\1/p' "$log" | head -n1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "the program did not start its endpoint" >&2; cat "$log" >&2; exit 1; }
# The page is up once the process tree's memory stops growing.
tree_rss() {
  ps -eo pid=,ppid=,rss= | awk -v root="$app" '
    { parent[$1] = $2; rss[$1] = $3 }
    END { for (p in rss) { q = p; while (q > 1 && q != root) q = parent[q]; if (q == root) s += rss[p] } print s + 0 }'
}
last=0
for _ in $(seq 60); do
  now=$(tree_rss)
  if [ "$last" -gt 0 ] && [ $(( now - last )) -lt 2048 ] && [ $(( last - now )) -lt 2048 ]; then break; fi
  last=$now
  sleep 2
done
"$flood" "$app" "$port" "$@"
kill "$app" 2>/dev/null || true

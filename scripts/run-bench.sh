#!/usr/bin/env bash
# Runs every benchmark of a built tree, one after the other (each prints its
# figures and its ratio against a baseline run in the same process or run).
#   run-bench.sh [build folder] [benchmark name ...]
set -euo pipefail
build=${1:-build}
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$build"/bench/*; do
    name=$(basename "$f")
    # shell_baseline is the empty window shell_bench measures against;
    # relay_flood is a driver that needs a relay executable (README).
    if [ -f "$f" ] && [ -x "$f" ] && [ "$name" != shell_baseline ] && [ "$name" != relay_flood ]; then
      names+=("$name")
    fi
  done
fi
status=0
for name in "${names[@]}"; do
  echo "== $name"
  "$build/bench/$name" || { echo "$name failed" >&2; status=1; }
done
exit "$status"

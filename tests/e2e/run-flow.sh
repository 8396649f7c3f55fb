#!/usr/bin/env bash
# Runs one file of flows against a program in an isolated display session.
#   run-flow.sh <program> <flow file> <node folder from npm-ci.sh> <artifacts folder>
# Screenshots and each copy's log are kept in the artifacts folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
app=$(realpath -m "$1") flow=$2 node_dir=$(realpath -m "$3") artifacts=$(realpath -m "$4")
for tool in node WebKitWebDriver xwininfo import xdotool; do
  command -v "$tool" >/dev/null || { echo "run-flow: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$app" ] || { echo "run-flow: no program at $app" >&2; exit 1; }
mkdir -p "$artifacts"
exec bash "$here/../../scripts/isolated-display.sh" -- \
  env QF_APP="$app" QF_E2E_ARTIFACTS="$artifacts" QF_E2E_NODE_MODULES="$node_dir/node_modules" \
  node --test --test-reporter=spec "$here/flows/$flow"

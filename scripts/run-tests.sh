#!/usr/bin/env bash
# Runs every test of a configured and built tree: the CTest suite, then the
# bounded fuzzing runs where clang's libFuzzer is available.
set -euo pipefail
build=${1:-build}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
if [ -x scripts/run-fuzzers.sh ]; then
  bash scripts/run-fuzzers.sh "$build"
fi

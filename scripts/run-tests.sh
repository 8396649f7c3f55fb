#!/usr/bin/env bash
# Runs every test of a configured and built tree: the CTest suite, the bounded
# fuzzing runs where clang's libFuzzer is available, then the suite again in
# sanitizer builds (scripts/run-sanitizer-tests.sh).
#
# QF_SANITIZERS picks those builds: unset (or `on`, `all`), ASan + UBSan
# (address) and TSan (thread); `off`, none; or the names themselves
# (`address`, `thread`, `address thread`).
set -euo pipefail
build=${1:-build}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
if [ -x scripts/run-fuzzers.sh ]; then
  bash scripts/run-fuzzers.sh "$build"
fi
case "${QF_SANITIZERS:-all}" in
  off) kinds=() ;;
  on | all) kinds=(address thread) ;;
  *) read -r -a kinds <<<"$QF_SANITIZERS" ;;
esac
for kind in "${kinds[@]}"; do
  bash scripts/run-sanitizer-tests.sh "$build" "$kind"
done

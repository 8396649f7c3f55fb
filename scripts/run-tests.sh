#!/usr/bin/env bash
# Runs every test of a configured and built tree: the CTest suite, the bounded
# fuzzing runs where clang's libFuzzer is available, then the suite again in
# two sanitizer builds (ASan + UBSan, and TSan; scripts/run-sanitizer-tests.sh).
# QF_SANITIZERS=off leaves the sanitizer builds out (a quicker local run).
set -euo pipefail
build=${1:-build}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
if [ -x scripts/run-fuzzers.sh ]; then
  bash scripts/run-fuzzers.sh "$build"
fi
if [ "${QF_SANITIZERS:-on}" != off ]; then
  bash scripts/run-sanitizer-tests.sh "$build" address
  bash scripts/run-sanitizer-tests.sh "$build" thread
fi

#!/usr/bin/env bash
# Builds a configured tree and runs every test: the CTest suite, the bounded
# fuzzing runs where clang's libFuzzer is available, then the suite again in
# sanitizer builds (scripts/run-sanitizer-tests.sh).
#
# QF_SANITIZERS picks those builds: unset (or `on`, `all`), ASan + UBSan
# (address) and TSan (thread); `off`, none; or the names themselves
# (`address`, `thread`, `address thread`).
#
# When the address build runs, the plain tree runs only what the sanitizer
# trees leave out (scripts/suite-labels.sh) and the tests held back from the
# address build: the rest of the suite runs there, built once, instead of
# twice in a row, and the plain tree builds only what its own run needs
# (target qf_plain_suite: the application, its installer and those tests'
# programs). QF_PLAIN_SUITE=all builds and runs the whole suite in the plain
# tree too. JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
. scripts/suite-labels.sh
jobs=$(nproc)
build_jobs=${JOBS:-$jobs}
case "${QF_SANITIZERS:-all}" in
  off) kinds=() ;;
  on | all) kinds=(address thread) ;;
  *) read -r -a kinds <<<"$QF_SANITIZERS" ;;
esac
stage() {
  local name=$1 started=$SECONDS
  shift
  "$@"
  echo "stage $name: $((SECONDS - started)) s"
}
plain=(ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600)
held_back=$(held_back_tests address)
if [[ " ${kinds[*]} " == *" address "* && "${QF_PLAIN_SUITE:-}" != all ]]; then
  # The tests held back from the address build may sit in any program: then
  # the whole tree is built.
  target=(--target qf_plain_suite)
  if [ -n "$held_back" ]; then target=(); fi
  cmake -S . -B "$build" -DQF_SUITE_SKIP_LABELS="${sanitizer_skip_labels//|/;}" >/dev/null
  stage plain-build cmake --build "$build" -j "$build_jobs" "${target[@]}"
  stage plain-labels "${plain[@]}" -L "$sanitizer_skip_labels"
  if [ -n "$held_back" ]; then stage plain-held-back "${plain[@]}" -R "$held_back"; fi
else
  stage plain-build cmake --build "$build" -j "$build_jobs"
  stage plain "${plain[@]}"
fi
if [ -x scripts/run-fuzzers.sh ]; then
  stage fuzz bash scripts/run-fuzzers.sh "$build"
fi
for kind in "${kinds[@]}"; do
  stage "$kind" bash scripts/run-sanitizer-tests.sh "$build" "$kind"
done

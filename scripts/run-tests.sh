#!/usr/bin/env bash
# Runs every test of a configured and built tree: the CTest suite, the bounded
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
# twice in a row. QF_PLAIN_SUITE=all runs the whole suite in the plain tree too.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
. scripts/suite-labels.sh
jobs=$(nproc)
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
if [[ " ${kinds[*]} " == *" address "* && "${QF_PLAIN_SUITE:-}" != all ]]; then
  stage plain-labels "${plain[@]}" -L "$sanitizer_skip_labels"
  held_back=$(held_back_tests address)
  if [ -n "$held_back" ]; then stage plain-held-back "${plain[@]}" -R "$held_back"; fi
else
  stage plain "${plain[@]}"
fi
if [ -x scripts/run-fuzzers.sh ]; then
  stage fuzz bash scripts/run-fuzzers.sh "$build"
fi
for kind in "${kinds[@]}"; do
  stage "$kind" bash scripts/run-sanitizer-tests.sh "$build" "$kind"
done

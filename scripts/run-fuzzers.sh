#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time when clang is present:
#   scripts/run-fuzzers.sh BUILD_DIR
# The targets are built in BUILD_DIR-fuzz with clang and AddressSanitizer /
# UndefinedBehaviorSanitizer; any crash, hang, leak or sanitizer report fails.
set -euo pipefail
build=${1:-build}
seconds=${QF_FUZZ_SECONDS:-25}
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "fuzz: clang not found, skipping the fuzzers"
  exit 0
fi

fuzz_build="${build%/}-fuzz"
mkdir -p "$fuzz_build"
# Through ccache when it is there, hashed relative to the checkout as the
# other trees are.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DQF_FUZZ=ON -DQF_WERROR=OFF >"$fuzz_build/configure.log" 2>&1 ||
  { cat "$fuzz_build/configure.log"; exit 1; }
cmake --build "$fuzz_build" -j "${JOBS:-$(nproc)}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$fuzz_build/artifacts"
# fuzz_one NAME: one bounded run; its verdict lands in $work/NAME.result.
fuzz_one() {
  local name=$1 extra=() target corpus log runs
  # Just above the image decoders' memory limit of 512 MiB: a larger single
  # allocation is a failure.
  if [ "$name" = image ]; then extra=(-malloc_limit_mb=560); fi
  target="$fuzz_build/tests/fuzz/${name}_fuzz"
  corpus="$work/$name"
  mkdir -p "$corpus"
  # The seeds are copied so that new inputs found now do not land in the repository.
  cp tests/fuzz/corpus/"$name"/* "$corpus"/
  log="$fuzz_build/${name}_fuzz.log"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 "${extra[@]}" \
       -print_final_stats=1 -artifact_prefix="$fuzz_build/artifacts/${name}-" "$corpus" \
       >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $name: $runs inputs, no failure" >"$work/$name.result"
  else
    echo "fuzz $name: FAILED (log $log, artifacts in $fuzz_build/artifacts)" >"$work/$name.result"
  fi
}
# Each target runs on one thread: as many at once as there are cores.
names=(ticket metadata discovery presence local_request image)
running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait
failed=0
for name in "${names[@]}"; do
  cat "$work/$name.result"
  if grep -q FAILED "$work/$name.result"; then
    failed=1
    tail -n 40 "$fuzz_build/${name}_fuzz.log"
  fi
done
exit "$failed"

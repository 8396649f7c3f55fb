#!/usr/bin/env bash
# Builds the project with a sanitizer in a tree of its own and runs the CTest
# suite there:
#   scripts/run-sanitizer-tests.sh BUILD_DIR address   # ASan + UBSan in BUILD_DIR-asan
#   scripts/run-sanitizer-tests.sh BUILD_DIR thread    # TSan in BUILD_DIR-tsan
# Any report (memory error, undefined behaviour, leak, data race) fails the run.
#
# Left out, by label: netns (root-only namespaces, run in the plain tree),
# e2e and gui (GTK and WebKitGTK are not instrumented and keep allocations
# until exit; their windows are what those tests exercise), frontend (Node,
# nothing of ours compiled) and mingw (a compile-only check).
set -euo pipefail
build=${1:-build}
kind=${2:?address or thread}
cd "$(dirname "$0")/.."
root=$(pwd)

case "$kind" in
  address) tree="${build%/}-asan" ;;
  thread) tree="${build%/}-tsan" ;;
  *) echo "unknown sanitizer '$kind' (address or thread)" >&2; exit 2 ;;
esac

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Warnings do not stop this build: GCC's flow analysis warns falsely on
# instrumented code (maybe-uninitialized, mismatched-new-delete in asio's
# coroutine frames); the plain build keeps -Werror.
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DQF_SANITIZE="$kind" -DQF_WERROR=OFF -DQF_BUILD_FRONTEND=OFF -DQF_BUILD_BENCH=OFF >"$tree.configure.log" 2>&1 ||
  { cat "$tree.configure.log"; exit 1; }
cmake --build "$tree" -j "${QF_SANITIZER_JOBS:-$(nproc)}"

supp="$root/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:halt_on_error=0:exitcode=66"

excluded_labels='netns|e2e|gui|frontend|mingw'
# Tests held back until the fixes in their own modules land; each line names
# the report (see tests/sanitizers/README.md). Empty: the whole suite runs.
held_back=$(grep -v '^#' "$supp/held-back-$kind.txt" 2>/dev/null | sed '/^$/d' | paste -sd'|' || true)
args=(--test-dir "$tree" --output-on-failure -j "$(nproc)" --timeout 900 -LE "$excluded_labels")
if [ -n "$held_back" ]; then
  echo "sanitizer ($kind): holding back: $held_back"
  args+=(-E "$held_back")
fi
ctest "${args[@]}"

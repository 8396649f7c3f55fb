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
  # Paths under the checkout are hashed relative to it, and the build folder
  # is left out of the hash, so a fresh clone in another folder reuses what an
  # earlier one compiled (the reports may then name the earlier checkout's
  # path for a file whose object came from there: the same source).
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
fi
# Warnings do not stop this build: GCC's flow analysis warns falsely on
# instrumented code (maybe-uninitialized, mismatched-new-delete in asio's
# coroutine frames); the plain build keeps -Werror.
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DQF_SANITIZE="$kind" -DQF_WERROR=OFF -DQF_BUILD_FRONTEND=OFF -DQF_BUILD_BENCH=OFF >"$tree.configure.log" 2>&1 ||
  { cat "$tree.configure.log"; exit 1; }
started=$SECONDS
cmake --build "$tree" -j "${QF_SANITIZER_JOBS:-$(nproc)}"
echo "sanitizer ($kind): built in $((SECONDS - started)) s"

supp="$root/tests/sanitizers"
# alloc_dealloc_mismatch=0: asio allocates coroutine frames through its own
# operator new and frees them with aligned_delete, which ASan built by GCC
# reports as a mismatch although both ends use malloc/free underneath.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:alloc_dealloc_mismatch=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:halt_on_error=0:exitcode=66"

excluded_labels='netns|e2e|gui|frontend|mingw'
# Tests held back until the fixes in their own modules land; each line names
# the report that holds it back. Empty: the whole suite runs.
held_back=$(grep -v '^#' "$supp/held-back-$kind.txt" 2>/dev/null | sed '/^$/d' | paste -sd'|' || true)
args=(--test-dir "$tree" --output-on-failure -j "$(nproc)" --timeout 900 -LE "$excluded_labels")
if [ -n "$held_back" ]; then
  echo "sanitizer ($kind): holding back: $held_back"
  args+=(-E "$held_back")
fi
started=$SECONDS
status=0
ctest "${args[@]}" || status=$?
echo "sanitizer ($kind): tests ran in $((SECONDS - started)) s"
exit "$status"

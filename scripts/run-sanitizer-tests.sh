#!/usr/bin/env bash
# Builds the project with a sanitizer in a tree of its own and runs the CTest
# suite there:
#   scripts/run-sanitizer-tests.sh BUILD_DIR address   # ASan + UBSan in BUILD_DIR-asan
#   scripts/run-sanitizer-tests.sh BUILD_DIR thread    # TSan in BUILD_DIR-tsan
# Any report (memory error, undefined behaviour, leak, data race) fails the run.
#
# Left out, by label: what scripts/suite-labels.sh lists, run in the plain tree.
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
# The sanitizers' options and the suppressions of tests/sanitizers/ are built
# into every program of the tree (cmake/sanitizer_defaults.cpp.in), so the
# children the tests start report the same way; nothing is set here.

# shellcheck source=scripts/suite-labels.sh
. "$root/scripts/suite-labels.sh"
excluded_labels=$sanitizer_skip_labels
# Tests held back until the fixes in their own modules land; each line names
# the report that holds it back. Empty: the whole suite runs.
held_back=$(held_back_tests "$kind")

# Warnings do not stop this build: GCC's flow analysis warns falsely on
# instrumented code (maybe-uninitialized, mismatched-new-delete in asio's
# coroutine frames); the plain build keeps -Werror.
# Only what the tests run here need is built (target qf_suite): neither the
# programs of the labels left out nor the application itself.
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DQF_SANITIZE="$kind" -DQF_WERROR=OFF -DQF_BUILD_FRONTEND=OFF -DQF_BUILD_BENCH=OFF \
  -DQF_SUITE_SKIP_LABELS="${excluded_labels//|/;}" >"$tree.configure.log" 2>&1 ||
  { cat "$tree.configure.log"; exit 1; }
started=$SECONDS
cmake --build "$tree" -j "${QF_SANITIZER_JOBS:-$(nproc)}" --target qf_suite
echo "sanitizer ($kind): built in $((SECONDS - started)) s"

log="$tree/Testing/Temporary/LastTest.log"
# A program left unbuilt shows up as one test named <program>_NOT_BUILT,
# without labels; qf_suite leaves out only the programs of the labels above.
not_built='_NOT_BUILT$'
args=(--test-dir "$tree" --output-on-failure -j "$(nproc)" --timeout 900 -LE "$excluded_labels"
      --test-output-size-passed 16777216 --test-output-size-failed 16777216)
if [ -n "$held_back" ]; then
  echo "sanitizer ($kind): holding back: $held_back"
  args+=(-E "$held_back|$not_built")
else
  args+=(-E "$not_built")
fi
started=$SECONDS
status=0
ctest "${args[@]}" || status=$?
echo "sanitizer ($kind): tests ran in $((SECONDS - started)) s"
logs=("$log")

# The leak checker stops the process and scans it from a thread of its own;
# on a loaded machine that thread itself has been seen to crash after the test
# had passed ("Tracer caught signal 11 ... LeakSanitizer has encountered a
# fatal error"), a fault of the checker, not a report about our code. When
# every failed test failed only that way, those tests run again, up to three
# times, and the last run decides. A leak report, or any other
# failure, is never retried.
failed_list="$tree/Testing/Temporary/LastTestsFailed.log"
checker_faults_in() {
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; fault = 0; report = 0 }
    /LeakSanitizer has encountered a fatal error/ { fault = 1 }
    /ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error: / { report = 1 }
    /^Test Failed\./ && fault && !report { print name }
  ' "$1" | sort -u
}
earlier=()
while [ "$status" -ne 0 ] && [ -s "$failed_list" ] && [ "${#earlier[@]}" -lt 3 ]; do
  checker_faults=$(checker_faults_in "$log")
  failed=$(cut -d: -f2- "$failed_list" | sort -u)
  if [ -z "$checker_faults" ] || [ "$checker_faults" != "$failed" ]; then break; fi
  echo "sanitizer ($kind): the leak checker itself crashed in: $(echo $failed); running those again" >&2
  earlier+=("$tree/Testing/Temporary/Run${#earlier[@]}.log")
  cp "$log" "${earlier[-1]}"
  status=0
  ctest "${args[@]}" --rerun-failed || status=$?
done
logs=("${earlier[@]}" "$log")

# A report from a child process whose exit status its test does not check
# still fails the run.
reports='^(==[0-9]+==ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|SUMMARY: [A-Za-z]+Sanitizer)|runtime error: '
if grep -Eq "$reports" "${logs[@]}"; then
  echo "sanitizer ($kind): reports in the test output:" >&2
  grep -hE "$reports" "${logs[@]}" | head -50 >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

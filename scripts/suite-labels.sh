# shellcheck shell=bash
# Sourced by the test scripts. The labels the sanitizer trees leave out:
# netns (root-only namespaces), e2e and gui (GTK and WebKitGTK are not
# instrumented and keep allocations until exit; their windows are what those
# tests exercise), frontend (Node, nothing of ours compiled), mingw (a
# compile-only check) and install (the installed program's window, as e2e).
# Only the plain tree runs them.
# shellcheck disable=SC2034
sanitizer_skip_labels='netns|e2e|gui|frontend|mingw|install'

# The tests held back from a sanitizer build (address or thread), as one
# CTest regex; empty when none is. Run from the checkout's root.
held_back_tests() {
  grep -v '^#' "tests/sanitizers/held-back-$1.txt" 2>/dev/null | sed '/^$/d' | paste -sd'|' || true
}

# Sourced by the test scripts. The labels the sanitizer trees leave out:
# netns (root-only namespaces), e2e and gui (GTK and WebKitGTK are not
# instrumented and keep allocations until exit; their windows are what those
# tests exercise), frontend (Node, nothing of ours compiled), mingw (a
# compile-only check) and install (the installed program's window, as e2e).
# Only the plain tree runs them.
# shellcheck disable=SC2034
sanitizer_skip_labels='netns|e2e|gui|frontend|mingw|install'

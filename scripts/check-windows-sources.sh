#!/usr/bin/env bash
# Compiles every source that only builds on Windows (files below a "win" or
# "windows" folder) with mingw-w64 as a syntax-and-types check against the
# Windows headers. Nothing is linked or run.
set -euo pipefail
root=${1:-.}
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
if [ -z "$cxx" ]; then
  echo "mingw-w64 g++ is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
cd "$root"
mapfile -t sources < <(find src plugins platform quillferry-core -name '*.cpp' \
  \( -path '*/win/*' -o -path '*/windows/*' \) | sort)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no Windows sources found" >&2
  exit 1
fi
# Header-only libraries the sources use, without the rest of the host's
# headers (which would clash with the Windows ones).
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
for lib in nlohmann; do
  if [ -d "/usr/include/$lib" ]; then ln -s "/usr/include/$lib" "$shim/$lib"; fi
done
status=0
for f in "${sources[@]}"; do
  if "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DUNICODE -D_UNICODE \
       -I. -Iquillferry-core/src -isystem "$shim" "$f"; then
    echo "ok      $f"
  else
    echo "FAILED  $f" >&2
    status=1
  fi
done
exit $status

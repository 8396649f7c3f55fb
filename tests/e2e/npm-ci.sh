#!/usr/bin/env bash
# Installs the flows' Node packages into the build tree with `npm ci`, only
# when the lockfile differs from the one installed last (a stamp holds its
# hash). The source tree stays free of node_modules.
#   npm-ci.sh <folder in the build tree>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=$1
mkdir -p "$dest"
want=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)
stamp="$dest/.lock-stamp"
if [ -d "$dest/node_modules" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
rm -f "$stamp"
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" >"$stamp"

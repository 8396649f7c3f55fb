#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR under an unusual prefix, checks
# what landed where, validates the desktop entry and the AppStream metainfo,
# then starts the installed program in an isolated display session
# (scripts/isolated-display.sh: its own network namespace, Xvfb) and waits for
# its main window, which must carry the icon from the installed theme, and
# for a second start with a path to hand over to it.
#   install_test.sh <build dir>
# Exit 77 (skip) when a validator is missing; the window part is skipped the
# same way where the session cannot be made (no root, no Xvfb).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
id=com.quillferry.desktop
prefix=/opt/quillferry

skip() {
  echo "install-test: SKIP: $*" >&2
  exit 77
}
fail() {
  echo "install-test: FAIL: $*" >&2
  exit 1
}
for tool in desktop-file-validate appstreamcli rsvg-convert; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh installs it)"
done

stage=$(mktemp -d "${TMPDIR:-/tmp}/qf-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >"$stage/install.log" ||
  { cat "$stage/install.log" >&2; fail "cmake --install failed"; }
root="$stage$prefix"

# The program, its module, the relay and the driver; the desktop files.
for f in bin/quillferry bin/quillferry-relay bin/quillferry-transfer; do
  [ -x "$root/$f" ] || fail "$f was not installed"
done
compgen -G "$root/lib*/quillferry/libquillferry-media.so" >/dev/null || fail "the media module was not installed"
desktop="$root/share/applications/$id.desktop"
metainfo="$root/share/metainfo/$id.metainfo.xml"
[ -f "$desktop" ] || fail "no desktop entry"
[ -f "$metainfo" ] || fail "no metainfo"
[ -f "$root/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
# Each package's copyright file names the project's licence.
for pkg in quillferry quillferry-relay quillferry-transfer; do
  grep -qx "License: Apache-2.0" "$root/share/doc/$pkg/copyright" 2>/dev/null || fail "no copyright file for $pkg"
done
# Each PNG is drawn at its folder's size (width and height from the header).
for size in 16 32 48 64 128 256 512; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  read -r w h < <(od -An -tu4 --endian=big -j16 -N8 "$png")
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "the ${size}x${size} icon is ${w}x${h}"
done
# The entry starts the installed program with the path it is handed.
grep -qx "Exec=$prefix/bin/quillferry %f" "$desktop" || fail "Exec does not name the installed program: $(grep ^Exec= "$desktop")"
grep -qx "MimeType=application/octet-stream;inode/directory;" "$desktop" || fail "the entry takes no files and folders"

desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

# The installed program under Xvfb in a network namespace of its own.
bash "$here/../../scripts/isolated-display.sh" -- bash "$here/show_window.sh" "$root/bin/quillferry" "$stage/app.log"

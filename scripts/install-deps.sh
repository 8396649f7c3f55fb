#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: it asks apt only for what is missing, and refreshes the package
# lists only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain and test frameworks; ccache keeps the sanitizer trees' objects
  build-essential cmake ninja-build pkg-config git ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # async runtime, formatting, JSON
  libasio-dev libfmt-dev nlohmann-json3-dev
  # peer-to-peer layer: QUIC, TLS with raw public keys, Ed25519, port mapping
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libsodium-dev
  libminiupnpc-dev libnatpmp-dev
  # address discovery: DNS lookups (c-ares); the tests' authoritative DNS server
  libc-ares-dev knot knot-dnsutils
  # blob store: BLAKE3 C sources, SQLite index
  librust-blake3-dev libsqlite3-dev b3sum
  # archives, thumbnails
  libarchive-dev libzstd-dev zstd tar libstb-dev libturbojpeg0-dev ffmpeg
  libwebp-dev libtiff-dev libopenexr-dev
  # web assets embedded at build time, the shell's services (updater downloads)
  libbrotli-dev brotli libsoup-3.0-dev
  # webview shell, and real windows in tests (Xvfb, a session bus, WebDriver)
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev
  xvfb xauth dbus dbus-x11 webkit2gtk-driver
  # the interface's secrets (account token, hint key) in the Secret Service;
  # the cloud flow gives each copy a Secret Service of its own
  libsecret-1-dev gnome-keyring
  # network-namespace tests
  iproute2 nftables util-linux
  # the transfer benchmark's scp baseline: a private sshd on loopback
  openssh-server openssh-client
  # the installed program: its icons drawn from the interface's artwork, the
  # check of its desktop entry and AppStream metainfo, the Debian package's
  # dependencies (dpkg-shlibdeps)
  librsvg2-bin desktop-file-utils appstream dpkg-dev
  # compile check of the Windows-only sources
  g++-mingw-w64-x86-64
  # end-to-end flows and the shell benchmark: the GTK/WebKitGTK window, an
  # isolated X display with a session bus, notification server and
  # compositor, WebKitGTK's WebDriver (and its MiniBrowser), screen captures,
  # typing into the program's own file dialog
  libgtk-3-dev libwebkit2gtk-4.1-dev libwebkit2gtk-4.1-0 webkit2gtk-driver
  xvfb xauth dbus dbus-x11 x11-utils imagemagick dunst xcompmgr procps xdotool
)

# The web interface is built with Node.js (20.19 or newer) and npm; its
# packages are installed by the build itself (npm ci), so a fresh clone builds.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install-deps: Node.js 20.19+ and npm are required for the web interface; install them first" >&2
  exit 1
fi
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "install-deps: Node.js $(node --version) is too old for the web interface; 20.19 or newer is required" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The tests build the tree three times (plain, ASan + UBSan, TSan), and the
# instrumented objects are several times larger: a cache of the default 5 GB
# would drop one tree's objects while building the next. Only ever raised.
raise_ccache_size() {
  command -v ccache >/dev/null || return 0
  local want=20000000000
  local have
  have=$(ccache --get-config max_size 2>/dev/null | numfmt --from=auto 2>/dev/null || echo 0)
  if [ "${have:-0}" -lt "$want" ]; then ccache --max-size 20G >/dev/null; fi
}

if [ ${#missing[@]} -eq 0 ]; then
  raise_ccache_size
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
raise_ccache_size

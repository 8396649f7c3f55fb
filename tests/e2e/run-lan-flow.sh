#!/usr/bin/env bash
# Runs a flow whose copies sit on a network of their own (lib/lan.mjs): one
# network namespace per copy, joined by a bridge, made inside the isolated
# display session. Same arguments as run-flow.sh. Exit 77 (skip) where such
# namespaces cannot be made: not root, or no veth, bridge or `ip netns` here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "run-lan-flow: SKIP: $*" >&2
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "ip (iproute2) is missing"
command -v unshare >/dev/null || skip "unshare is missing"
# The same steps lib/lan.mjs takes, tried in throw-away namespaces.
unshare --net --mount sh -c '
  mkdir -p /run/netns && mount -t tmpfs -o size=1m qf-lan-probe /run/netns &&
  ip link add qfprobebr type bridge && ip link add qfprobe0 type veth peer name qfprobe1 &&
  ip netns add qf-lan-probe && ip link set qfprobe1 netns qf-lan-probe && ip netns del qf-lan-probe' \
  >/dev/null 2>&1 || skip "cannot make network namespaces joined by a bridge here"
exec bash "$here/run-flow.sh" "$@"

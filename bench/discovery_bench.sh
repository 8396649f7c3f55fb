#!/usr/bin/env bash
# Address discovery on loopback: time from a sender's start until its record
# is in DNS, and time to the first answer from an identity-only ticket against
# a ticket with full addresses (the baseline, in the same run), with the ratio.
#   bench/discovery_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec bash "$here/../tests/discovery/loopback.sh" bench "$build/relay/quillferry-relay" \
  "$build/tools/quillferry-transfer" "${2:-7}"

#!/usr/bin/env bash
# One file received across the NAT lab of the network-namespace tests
# (tests/netns/nat_lab.sh), in the same run: first through the relay, with
# UDP between the two home routers dropped, then over the direct path the
# peers punch once it is allowed again. Prints both throughputs, their ratio,
# and the relay process's CPU time (user + system) per GiB it carried.
#
#   relay_netns_bench.sh RELAY_EXE TRANSFER_EXE [MIB]   (default 256 MiB)
#
# Needs root; exits 77 (skipped) where namespaces cannot be made.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/../tests/netns/lab_transfer.sh
source "$here/../tests/netns/lab_transfer.sh"

[[ $# -ge 2 ]] || { echo "usage: $0 RELAY_EXE TRANSFER_EXE [MIB]" >&2; exit 2; }
LAB_RELAY_EXE=$1
LAB_TRANSFER_EXE=$2
mib=${3:-256}
LAB_DRIVER_ENV=(-u QUILLFERRY_RELAYS QUILLFERRY_LOG=warn)

lab_require
lab_create

# cpu_ticks PID: user + system time of PID in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

now() { date +%s.%N; }

# run NAME: shares the payload from peer1, receives it in peer2 and prints
# the seconds the receive took.
run() {
  local name=$1 t0 t1
  lab_start_sender "send-$name" peer1 120 "$LAB_DIR/payload.bin" --relay "$LAB_RELAY_URL"
  local sender=$LAB_SENDER_PID
  t0=$(now)
  lab_receive "$name" peer2 600 "$LAB_TICKET" --relay "$LAB_RELAY_URL" || { echo "receive $name failed" >&2; return 1; }
  t1=$(now)
  cmp -s "$LAB_DIR/payload.bin" "$LAB_DIR/$name/payload.bin" || { echo "receive $name: content differs" >&2; return 1; }
  lab_stop "$sender" TERM >/dev/null 2>&1 || true
  rm -rf "${LAB_DIR:?}/$name" "$LAB_DIR/tmp-$name" "$LAB_DIR/tmp-send-$name"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$LAB_DIR/payload.bin"
lab_start_relay
relay_pid=$LAB_RELAY_PID

lab_watch_udp_between_nats drop
cpu0=$(cpu_ticks "$relay_pid")
relay_s=$(run relayed)
cpu1=$(cpu_ticks "$relay_pid")
lab_exec pub nft delete table ip qflab_pub
direct_s=$(run direct)

ticks=$(getconf CLK_TCK)
awk -v mib="$mib" -v r="$relay_s" -v d="$direct_s" -v c=$((cpu1 - cpu0)) -v hz="$ticks" 'BEGIN {
  mb = mib * 1048576 / 1e6
  printf "bytes=%d relay_s=%.3f direct_s=%.3f relay_process_cpu_s=%.2f relay_process_cpu_s_per_GiB=%.2f\n",
         mib * 1048576, r, d, c / hz, (c / hz) / (mib / 1024)
  printf "relay_MBps=%.0f direct_MBps=%.0f ratio=%.2f\n", mb / r, mb / d, d / r
}'

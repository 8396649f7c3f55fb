#!/usr/bin/env bash
# A receive killed (kill -9) half-way, then the application's start-up sweep
# and a second receive of the same ticket, all through the transfer driver
# (the application's own command bodies) on loopback. The baseline is what
# the first receive had left to fetch when it was killed (by its last
# progress event, which lags the download by up to a tenth of a second) and
# what its store had recorded as verified (what the sweep reports keeping);
# the figure is what the second receive read from the sender:
#
#   left=<bytes> unrecorded=<bytes> fetched=<bytes> fetched_over_unrecorded=<ratio> extra_mib=<MiB>
#
#   resume_bench.sh TRANSFER_EXE [MIB]   (default 1024 MiB, killed at 50 %)
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 TRANSFER_EXE [MIB]" >&2; exit 2; }
exe=$1
mib=${2:-1024}
size=$((mib << 20))

work=$(mktemp -d "${TMPDIR:-/tmp}/qf-resume-bench-XXXXXX")
sender_pid=
receiver_pid=
cleanup() {
  [[ -n $receiver_pid ]] && kill -9 "$receiver_pid" 2>/dev/null || true
  if [[ -n $sender_pid ]]; then
    kill -INT "$sender_pid" 2>/dev/null || true
    wait "$sender_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tmp" "$work/out"
export TMPDIR=$work/tmp NO_COLOR=1
unset QUILLFERRY_RELAYS

# Data that differs from group to group.
head -c "$size" /dev/urandom >"$work/payload.bin"

"$exe" send --loopback --no-relay "$work/payload.bin" >"$work/send.out" 2>"$work/send.err" &
sender_pid=$!
for _ in $(seq 600); do
  grep -q '^ticket ' "$work/send.out" && break
  kill -0 "$sender_pid" 2>/dev/null || { cat "$work/send.err" >&2; exit 1; }
  sleep 0.1
done
ticket=$(sed -n 's/^ticket //p' "$work/send.out" | head -n1)
[[ -n $ticket ]] || { echo "the sender printed no ticket" >&2; exit 1; }

# done:total:speed of the latest progress event of a receive's output.
progress_done() { sed -n 's/^event quill:receive-progress "\([0-9]*\):.*/\1/p' "$1" | tail -n1; }

"$exe" receive --loopback --no-relay "$ticket" "$work/out" >"$work/recv1.out" 2>"$work/recv1.err" &
receiver_pid=$!
done_bytes=0
while ((done_bytes < size / 2)); do
  kill -0 "$receiver_pid" 2>/dev/null || { echo "the receive ended before it could be killed" >&2; exit 1; }
  sleep 0.01
  done_bytes=$(progress_done "$work/recv1.out")
  done_bytes=${done_bytes:-0}
done
kill -9 "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true
receiver_pid=
done_bytes=$(progress_done "$work/recv1.out")
((done_bytes < size)) || { echo "the receive ended before it could be killed" >&2; exit 1; }
left=$((size - done_bytes))

QUILLFERRY_LOG=quillferry_lib=info "$exe" sweep 2>"$work/sweep.err"
verified=$(sed -n 's/.*Keeping the partial download.*verified_bytes=\([0-9]*\).*/\1/p' "$work/sweep.err" | tail -n1)
[[ -n $verified ]] || { cat "$work/sweep.err" >&2; echo "the sweep kept no download" >&2; exit 1; }
unrecorded=$((size - verified))
QUILLFERRY_LOG=quillferry_core::core::inbound=debug \
  "$exe" receive --loopback --no-relay "$ticket" "$work/out" >"$work/recv2.out" 2>"$work/recv2.err" ||
  { cat "$work/recv2.out" "$work/recv2.err" >&2; exit 1; }
fetched=$(sed -n 's/.*download finished.*bytes_read=\([0-9]*\).*/\1/p' "$work/recv2.err" | tail -n1)
[[ -n $fetched ]] || { echo "the second receive logged no download" >&2; exit 1; }
cmp -s "$work/payload.bin" "$work/out/payload.bin" || { echo "the received file differs" >&2; exit 1; }

echo "load=$(cut -d' ' -f1 /proc/loadavg) size=$size killed_at=$done_bytes"
awk -v l="$left" -v u="$unrecorded" -v f="$fetched" 'BEGIN {
  printf "left=%d unrecorded=%d fetched=%d fetched_over_unrecorded=%.4f extra_mib=%.1f\n", l, u, f, f / u, (f - u) / 1048576
}'

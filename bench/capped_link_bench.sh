#!/usr/bin/env bash
# One file sent across a link capped with a token bucket (tc tbf), between two
# network namespaces joined by a veth pair: by the transfer driver (send in
# one namespace, receive in the other) and, in the same run, by scp to an
# sshd of this benchmark's own in the receiving namespace (throwaway host and
# user keys). Each link rate gets a file that takes about ten seconds.
#
#   capped_link_bench.sh TRANSFER_EXE
#
# QF_BENCH_LINKS lists the links as MBIT:MIB pairs (default "100:128
# 1000:1024"), QF_BENCH_RUNS the timed runs of each (default 3, alternating
# ours and scp; the median counts). A run is timed from the receiving
# process's start (scp's start) to its exit, with the file synced to disk
# after scp as our receiver does before it exits. For each link it prints
#
#   link=<Mbit/s> ours_s=… scp_s=… ours_link=… scp_link=… ours_vs_scp=…
#   ours: download_s=… download_link=… wire_over_payload=… wire_packet_bytes=… link_busy=…
#
# ours_link and scp_link being goodput ÷ link rate; download_* counts only
# the transfer driver's download (the sizes known to the last byte),
# wire_over_payload the bytes the sending side put on the link (Ethernet
# headers included, as the token bucket counts them) over the file's,
# wire_packet_bytes their mean packet size and link_busy those bytes ÷ what
# the link could carry during the download. The last line is
#
#   ours_vs_scp_<Mbit>=… … ratio=<the lowest of them>
#
# Needs root, ip and tc; prints "skipped: why" and exits 0 where it cannot
# run. No packet leaves the two namespaces, which are removed at the end,
# also after a failure or an interrupt.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 TRANSFER_EXE" >&2; exit 2; }
exe=$1
links=${QF_BENCH_LINKS:-100:128 1000:1024}
runs=${QF_BENCH_RUNS:-3}

skip() {
  echo "skipped: $*"
  exit 0
}

[[ $(id -u) -eq 0 ]] || skip "network namespaces need root"
for tool in ip tc timeout; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

prefix="qfcap$$"
ns_send="$prefix-send"
ns_recv="$prefix-recv"
if_send="${prefix}s"
if_recv="${prefix}r"
addr_send=10.88.0.1
addr_recv=10.88.0.2
ssh_port=2222
work=""
namespaces=()
pids=()

cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do
    ip netns delete "$ns" 2>/dev/null || true
  done
  [[ -n $work ]] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_send() { ip netns exec "$ns_send" "$@"; }
in_recv() { ip netns exec "$ns_recv" "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qf-capped-link-XXXXXX")
ip netns add "$ns_send" 2>/dev/null || skip "cannot create network namespaces here"
namespaces+=("$ns_send")
ip netns add "$ns_recv"
namespaces+=("$ns_recv")
# Made directly inside the two namespaces: nothing is left in the host's.
ip link add "$if_send" netns "$ns_send" type veth peer name "$if_recv" netns "$ns_recv"
ip -n "$ns_send" -batch - <<IP
link set lo up
addr add $addr_send/24 dev $if_send
link set $if_send up
IP
ip -n "$ns_recv" -batch - <<IP
link set lo up
addr add $addr_recv/24 dev $if_recv
link set $if_recv up
IP

# cap MBIT: both ends of the veth pair sent through a token bucket of MBIT
# Mbit/s, with a burst of a millisecond's worth (16 KiB at least) and 50 ms
# of queue.
cap() {
  local mbit=$1 burst dev ns
  burst=$((mbit * 1000000 / 8 / 1000))
  ((burst >= 16384)) || burst=16384
  for ns in "$ns_send:$if_send" "$ns_recv:$if_recv"; do
    dev=${ns#*:}
    ip netns exec "${ns%%:*}" tc qdisc replace dev "$dev" root tbf rate "${mbit}mbit" burst "$burst" latency 50ms \
      2>"$work/tc.err" || skip "tc cannot shape here ($(head -n 1 "$work/tc.err"))"
  done
}

# tx_count: the bytes and packets the sending side has put through its token
# bucket so far, as the bucket counts them: a segmentation-offload batch as
# the packets it leaves as, each with its headers.
tx_count() {
  in_send tc -s qdisc show dev "$if_send" | awk '$1 == "Sent" { print $2, $4; exit }'
}

sync_file() { python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.fdatasync(fd)' "$1"; }

# The sshd, when there is one to start.
ssh_dir=$work/ssh
have_scp=0
if [[ -x /usr/sbin/sshd ]] && command -v scp >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1 &&
  command -v python3 >/dev/null 2>&1; then
  mkdir -p "$ssh_dir" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/user_key" >/dev/null
  cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
  cat >"$ssh_dir/sshd_config" <<CONF
Port $ssh_port
ListenAddress $addr_recv
HostKey $ssh_dir/host_key
AuthorizedKeysFile $ssh_dir/authorized_keys
PidFile $ssh_dir/sshd.pid
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
Subsystem sftp internal-sftp
CONF
  in_recv /usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "Server listening" "$ssh_dir/sshd.err" && have_scp=1 && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  ((have_scp)) || echo "scp: sshd did not start, skipped ($(tail -n 1 "$ssh_dir/sshd.err"))"
else
  echo "scp: no sshd, scp or python3 here, skipped"
fi

export NO_COLOR=1
unset QUILLFERRY_RELAYS

# start_sender FILE: shares FILE from the sending namespace; sets sender_pid and ticket.
start_sender() {
  mkdir -p "$work/tmp-send"
  in_send env TMPDIR="$work/tmp-send" QUILLFERRY_LOG=warn "$exe" send --no-relay "$1" \
    >"$work/send.out" 2>"$work/send.err" &
  sender_pid=$!
  pids+=("$sender_pid")
  for _ in $(seq 300); do
    ticket=$(sed -n 's/^ticket //p' "$work/send.out" | head -n 1)
    [[ -n $ticket ]] && return 0
    kill -0 "$sender_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the sender printed no ticket: $(tail -n 3 "$work/send.err")" >&2
  return 1
}

# ours FILE: receives the ticket in the receiving namespace; prints the
# seconds from start to exit, the download's seconds (from the sizes being
# known to the last byte) and the bytes the link carried meanwhile.
ours() {
  local file=$1 out=$work/recv-ours
  rm -rf "$out" "$work/tmp-recv"
  mkdir -p "$out" "$work/tmp-recv"
  local tx0 t0 t1 status=0
  read -r -a tx0 <<<"$(tx_count)"
  t0=$EPOCHREALTIME
  # Each line stamped as it comes (the receiver prints a few a second).
  timeout -k 5 600 ip netns exec "$ns_recv" env TMPDIR="$work/tmp-recv" QUILLFERRY_LOG=warn \
    "$exe" receive --no-relay "$ticket" "$out" 2>"$work/recv.err" |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/recv.out" ||
    status=$?
  t1=$EPOCHREALTIME
  if ((status != 0)) || ! cmp -s "$file" "$out/$(basename "$file")"; then
    echo "our receive failed ($status): $(tail -n 3 "$work/recv.err")" >&2
    return 1
  fi
  local tx1
  read -r -a tx1 <<<"$(tx_count)"
  rm -rf "$out" "$work/tmp-recv"
  awk -v t0="$t0" -v t1="$t1" -v wire=$((tx1[0] - tx0[0])) -v packets=$((tx1[1] - tx0[1])) '
    $2 == "event" && $3 == "quill:receive-progress" {
      split(substr($4, 2), p, ":")
      if (p[1] == 0 && start == "") start = $1
      if (p[1] == p[2] && last == "") last = $1
    }
    END { printf "%.3f %.3f %d %d\n", t1 - t0, (start != "" && last != "") ? last - start : 0, wire, packets }' "$work/recv.out"
}

# scp_copy FILE: copies FILE from the sending namespace to the sshd and
# syncs it; prints the seconds.
scp_copy() {
  local file=$1 out=$work/recv-scp
  rm -rf "$out"
  mkdir -p "$out"
  local t0 t1
  t0=$EPOCHREALTIME
  in_send scp -q -P "$ssh_port" -i "$ssh_dir/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes "$file" "$addr_recv:$out/" || { echo "scp failed" >&2; return 1; }
  sync_file "$out/$(basename "$file")"
  t1=$EPOCHREALTIME
  cmp -s "$file" "$out/$(basename "$file")" || { echo "scp: the copy differs" >&2; return 1; }
  rm -rf "$out"
  awk -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f\n", t1 - t0 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

summary=()
worst=""
for link in $links; do
  mbit=${link%%:*}
  mib=${link#*:}
  cap "$mbit"
  file=$work/payload-${mib}MiB.bin
  head -c "$((mib << 20))" /dev/urandom >"$file"
  start_sender "$file"
  bytes=$((mib << 20))
  rate_bytes=$((mbit * 1000000 / 8))
  : >"$work/ours.txt"
  : >"$work/scp.txt"
  # One untimed run of each warms the sender and the page cache.
  ours "$file" >/dev/null
  ((have_scp)) && scp_copy "$file" >/dev/null
  for ((run = 0; run < runs; run++)); do
    if ((run % 2 == 0)); then
      ours "$file" >>"$work/ours.txt"
      ((have_scp)) && scp_copy "$file" >>"$work/scp.txt"
    else
      ((have_scp)) && scp_copy "$file" >>"$work/scp.txt"
      ours "$file" >>"$work/ours.txt"
    fi
  done
  kill -TERM "$sender_pid" 2>/dev/null || true
  wait "$sender_pid" 2>/dev/null || true
  rm -f "$file"

  ours_s=$(cut -d' ' -f1 "$work/ours.txt" | median)
  download_s=$(cut -d' ' -f2 "$work/ours.txt" | median)
  wire=$(cut -d' ' -f3 "$work/ours.txt" | median)
  packets=$(cut -d' ' -f4 "$work/ours.txt" | median)
  echo "link=${mbit}Mbit/s file=${mib}MiB ours_runs_s=$(cut -d' ' -f1 "$work/ours.txt" | paste -sd,)" \
    "scp_runs_s=$( ((have_scp)) && paste -sd, "$work/scp.txt" || echo -)"
  awk -v b="$bytes" -v r="$rate_bytes" -v d="$download_s" -v w="$wire" -v n="$packets" 'BEGIN {
    printf "ours: download_s=%.3f download_link=%.3f wire_over_payload=%.4f wire_packet_bytes=%.0f link_busy=%.3f\n",
           d, (d > 0 ? b / d / r : 0), w / b, (n > 0 ? w / n : 0), (d > 0 ? w / d / r : 0) }'
  if ((have_scp)); then
    scp_s=$(median <"$work/scp.txt")
    line=$(awk -v m="$mbit" -v b="$bytes" -v r="$rate_bytes" -v o="$ours_s" -v s="$scp_s" 'BEGIN {
      printf "link=%d ours_s=%.3f scp_s=%.3f ours_link=%.3f scp_link=%.3f ours_vs_scp=%.3f", m, o, s, b / o / r, b / s / r, s / o }')
    echo "$line"
    ratio=${line##*ours_vs_scp=}
    summary+=("ours_vs_scp_${mbit}=$ratio")
    if [[ -z $worst ]] || awk -v a="$ratio" -v b="$worst" 'BEGIN { exit !(a < b) }'; then worst=$ratio; fi
  else
    awk -v m="$mbit" -v b="$bytes" -v r="$rate_bytes" -v o="$ours_s" 'BEGIN {
      printf "link=%d ours_s=%.3f ours_link=%.3f\n", m, o, b / o / r }'
    summary+=("ours_link_${mbit}=$(awk -v b="$bytes" -v r="$rate_bytes" -v o="$ours_s" 'BEGIN { printf "%.3f", b / o / r }')")
  fi
done
echo "${summary[*]} ratio=${worst:-n/a} (ours ÷ scp, the lowest link; goal >= 1 and ours_link >= 0.95)"

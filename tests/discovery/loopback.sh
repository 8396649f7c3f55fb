#!/usr/bin/env bash
# Address discovery end to end on loopback: a DNS server (Knot, knot.sh), the
# relay with its discovery service, and a sender that publishes its address.
#
#   loopback.sh test RELAY_EXE TRANSFER_EXE
#       a ticket stripped to the sender's identity previews and receives,
#       hash-checked
#   loopback.sh bench RELAY_EXE TRANSFER_EXE [ROUNDS]
#       prints the time from the sender's start until its record is in DNS,
#       and the time to the first answer (a preview: connect and the sender's
#       first bytes) from an identity-only ticket against one with full
#       addresses, with their ratio
#
# Exits 77 (skipped) when knotd is not installed.
set -euo pipefail
mode=$1 relay_exe=$2 transfer_exe=$3 rounds=${4:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v knotd >/dev/null 2>&1 || { echo "SKIP: knotd is not installed" >&2; exit 77; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/qf-discovery-XXXXXX")
pids=()
cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  bash "$here/knot.sh" stop "$dir/dns"
  if [[ $status -ne 0 ]]; then
    for f in "$dir"/*.err "$dir"/dns/knotd.log; do [[ -s $f ]] && { echo "---- ${f##*/}" >&2; tail -n 30 "$f" >&2; }; done
  fi
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT

# wait_for FILE PATTERN SECONDS
wait_for() {
  for ((i = 0; i < $3 * 20; i++)); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no line /$2/ in $1 after $3 s" >&2
  return 1
}

dns_port=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  if bash "$here/knot.sh" start "$dir/dns" 127.0.0.1 "$port" disc.test 2>"$dir/knot-start.err"; then
    dns_port=$port
    break
  fi
  bash "$here/knot.sh" stop "$dir/dns"
done
[[ -n $dns_port ]] || { cat "$dir/knot-start.err" >&2; exit 1; }

QUILLFERRY_LOG=info "$relay_exe" --listen 127.0.0.1:0 --no-probe --discovery-listen 127.0.0.1:0 \
  --discovery-dns "127.0.0.1:$dns_port" --discovery-zone disc.test --discovery-tsig-file "$dir/dns/tsig.key" \
  >"$dir/relay.err" 2>&1 &
pids+=($!)
wait_for "$dir/relay.err" "relay listening" 10
line=$(grep "relay listening" "$dir/relay.err" | sed 's/\x1b\[[0-9;]*m//g')
relay_url="http://$(sed -n 's/.* tcp=\([^ ]*\).*/\1/p' <<<"$line")"
disc_url="http://$(sed -n 's/.* discovery=\([^ ]*\).*/\1/p' <<<"$line")"

export QUILLFERRY_DISCOVERY="$disc_url" QUILLFERRY_DISCOVERY_ORIGIN=disc.test
export QUILLFERRY_DISCOVERY_RESOLVER="127.0.0.1:$dns_port"
unset QUILLFERRY_RELAYS
export TMPDIR="$dir"

file="$dir/payload.bin"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$file"

now_ms() { date +%s%3N; }

start_sender() {
  : >"$dir/send.out"
  local started
  started=$(now_ms)
  QUILLFERRY_LOG=quillferry_p2p::discovery=debug,info "$transfer_exe" send --loopback --relay "$relay_url" "$file" \
    >"$dir/send.out" 2>"$dir/send.err" &
  sender_pid=$!
  pids+=("$sender_pid")
  wait_for "$dir/send.out" '^ticket ' 30
  # The service acknowledges only after the DNS server took the update.
  wait_for "$dir/send.err" 'address record published .*relay_urls: \["http' 30
  published_ms=$(( $(date -d "$(grep -m1 'address record published .*relay_urls: \["http' "$dir/send.err" |
    sed 's/\x1b\[[0-9;]*m//g' | awk '{print $1}')" +%s%3N) - started ))
  ticket=$(sed -n 's/^ticket //p' "$dir/send.out" | head -n 1)
  bare=$("$transfer_exe" ticket-strip --id-only "$ticket" | sed -n 's/^ticket //p')
  [[ -n $bare ]] || { echo "ticket-strip printed no ticket" >&2; return 1; }
}

case $mode in
  test)
    start_sender
    "$transfer_exe" preview --loopback --no-relay "$bare" >"$dir/preview.out" 2>"$dir/preview.err"
    grep -q '"file_name":"payload.bin"' "$dir/preview.out" || { echo "preview did not name the file" >&2; exit 1; }
    mkdir -p "$dir/recv"
    "$transfer_exe" receive --loopback --no-relay "$bare" "$dir/recv" >"$dir/recv.out" 2>"$dir/recv.err"
    grep -q '^done ' "$dir/recv.out" || { echo "receive printed no done line" >&2; exit 1; }
    [[ $(sha256sum <"$file") == "$(sha256sum <"$dir/recv/payload.bin")" ]] ||
      { echo "received content differs" >&2; exit 1; }
    # Without discovery the same ticket cannot be reached, and says why.
    if QUILLFERRY_DISCOVERY_ORIGIN= "$transfer_exe" preview --loopback --no-relay "$bare" >"$dir/none.out" 2>"$dir/none.err"; then
      echo "an identity-only ticket was reached without discovery" >&2
      exit 1
    fi
    ;;
  bench)
    publish_times=() full_times=() bare_times=()
    for ((r = 0; r < rounds; r++)); do
      start_sender
      publish_times+=("$published_ms")
      for kind in full bare; do
        t=$ticket
        [[ $kind == bare ]] && t=$bare
        s=$(now_ms)
        "$transfer_exe" preview --loopback --no-relay "$t" >/dev/null 2>&1
        eval "${kind}_times+=(\$(( \$(now_ms) - s )))"
      done
      kill "$sender_pid"
      wait "$sender_pid" 2>/dev/null || true
    done
    median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
    p=$(median "${publish_times[@]}") f=$(median "${full_times[@]}") b=$(median "${bare_times[@]}")
    echo "discovery: sender start to record in DNS (median of $rounds): ${p} ms"
    echo "discovery: first answer, full-address ticket (baseline): ${f} ms"
    echo "discovery: first answer, identity-only ticket: ${b} ms"
    awk -v b="$b" -v f="$f" 'BEGIN { printf "discovery: identity-only / full-address ratio: %.2f\n", b / f }'
    ;;
  *) echo "usage: $0 test|bench RELAY_EXE TRANSFER_EXE [ROUNDS]" >&2; exit 2 ;;
esac

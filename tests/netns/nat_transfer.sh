#!/usr/bin/env bash
# Whole transfers with the headless driver across the NAT lab (nat_lab.sh).
#
#   nat_transfer.sh CASE RELAY_EXE TRANSFER_EXE
#
# CASE:
#   behind_nat      sender on the public side, receiver behind nat1
#   direct          both peers behind their own NAT with a relay: the
#                   transfer completes and the path becomes direct
#   relay_fallback  UDP between the two NATs dropped: the transfer completes
#                   through the relay and no direct path is confirmed
#   relay_ticket    the receiver, with no relay of its own, has a ticket that
#                   carries only the sender's relay URL
#   discovery       the sender behind nat1 publishes its address to the
#                   discovery service beside the relay (a DNS server on the
#                   public side holds the records); the receiver behind nat2
#                   holds a ticket with the sender's identity alone, looks it
#                   up through DNS and receives
#   relay_restart   the relay restarts during a transfer that goes through it:
#                   the transfer completes or ends with an error line (never
#                   hangs), and a new receive of the same ticket succeeds
#
# Needs root; exits 77 (skipped) where namespaces cannot be made or the
# driver has no relay option.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/lab_transfer.sh
source "$here/lab_transfer.sh"

[[ $# -eq 3 ]] || { echo "usage: $0 CASE RELAY_EXE TRANSFER_EXE" >&2; exit 2; }
case_name=$1
LAB_RELAY_EXE=$2
LAB_TRANSFER_EXE=$3

relay_url=$LAB_RELAY_URL
# Logged by the path layer when a ping/pong exchange confirms a direct path.
direct_path_log="direct path confirmed"
# The drivers log what the cases look for and know no relay but the lab's.
LAB_DRIVER_ENV=(-u QUILLFERRY_RELAYS QUILLFERRY_LOG=quillferry_p2p=debug)
# Every step is bounded, and all of them together stay inside the CTest
# timeout even when each one runs out, so the teardown always runs.
receive_seconds=60

lab_require

needs_relay_option() {
  local usage
  usage=$("$LAB_TRANSFER_EXE" --help 2>&1 || true)
  [[ $usage == *"--relay URL"* ]] || lab_skip "quillferry-transfer has no --relay option yet"
}

# payload MIB: a file of random bytes to send; prints its path.
payload() {
  local file="$LAB_DIR/send/payload.bin"
  mkdir -p "$LAB_DIR/send"
  head -c "$(($1 * 1024 * 1024))" /dev/urandom >"$file"
  echo "$file"
}

start_relay() {
  lab_start_relay
  relay_pid=$LAB_RELAY_PID
}

# start_sender NS FILE [DRIVER OPTION...]: shares FILE from NS; sets ticket.
start_sender() {
  lab_start_sender send "$1" 30 "${@:2}"
  sender_pid=$LAB_SENDER_PID
  ticket=$LAB_TICKET
}

# receive NAME NS TICKET [DRIVER OPTION...]: receives into $LAB_DIR/NAME with
# output in NAME.out / NAME.err; answers the driver's exit status.
receive() { lab_receive "$1" "$2" "$receive_seconds" "${@:3}"; }

# expect_received NAME FILE: the receive NAME ended with a done line and
# FILE arrived intact.
expect_received() {
  local name=$1 file=$2
  grep -q '^done ' "$LAB_DIR/$name.out" || { echo "receive $name printed no done line" >&2; return 1; }
  local got
  got="$LAB_DIR/$name/$(basename "$file")"
  [[ -f $got ]] || { echo "receive $name wrote no $(basename "$file")" >&2; return 1; }
  local want have
  want=$(sha256sum <"$file")
  have=$(sha256sum <"$got")
  [[ $want == "$have" ]] || { echo "receive $name: content differs from what was sent" >&2; return 1; }
}

direct_path_seen() { grep -Fq -- "$direct_path_log" "$LAB_DIR/send.err" "$@"; }

case_behind_nat() {
  lab_create
  local file
  file=$(payload 4)
  start_sender pub "$file"
  receive recv peer1 "$ticket" || { echo "receive failed with status $?" >&2; return 1; }
  expect_received recv "$file"
}

# relayed_transfer MIB: a relay on the public side, a share of MIB random
# MiB from peer1 and a whole receive in peer2, both told the relay.
relayed_transfer() {
  start_relay
  local file
  file=$(payload "$1")
  start_sender peer1 "$file" --relay "$relay_url"
  receive recv peer2 "$ticket" --relay "$relay_url" || { echo "receive failed with status $?" >&2; return 1; }
  expect_received recv "$file"
}

case_direct() {
  needs_relay_option
  lab_create
  lab_watch_udp_between_nats
  local mib=4 packets bytes
  relayed_transfer "$mib"
  read -r packets bytes < <(lab_udp_between_nats)
  echo "UDP between the NATs: $packets packets, $bytes bytes"
  # The relay may carry the first packets; once punched, the path is direct
  # and carries the bulk of the content.
  if ((bytes < mib * 1024 * 1024 / 2)); then
    echo "most of the content did not go directly between the NATs" >&2
    return 1
  fi
  direct_path_seen "$LAB_DIR/recv.err" || { echo "no direct path was confirmed" >&2; return 1; }
}

case_relay_fallback() {
  needs_relay_option
  lab_create
  lab_watch_udp_between_nats drop
  local packets bytes
  relayed_transfer 4
  read -r packets bytes < <(lab_udp_between_nats)
  echo "UDP between the NATs dropped: $packets packets, $bytes bytes"
  if direct_path_seen "$LAB_DIR/recv.err"; then
    echo "a direct path was confirmed although UDP between the NATs is dropped" >&2
    return 1
  fi
}

case_relay_ticket() {
  needs_relay_option
  lab_create
  start_relay
  local file stripped
  file=$(payload 4)
  start_sender peer1 "$file" --relay "$relay_url"
  stripped=$("$LAB_TRANSFER_EXE" ticket-strip --relay-only "$ticket" | sed -n 's/^ticket //p')
  [[ -n $stripped ]] || { echo "ticket-strip printed no ticket" >&2; return 1; }
  receive recv peer2 "$stripped" || { echo "receive failed with status $?" >&2; return 1; }
  expect_received recv "$file"
}

case_discovery() {
  needs_relay_option
  command -v knotd >/dev/null 2>&1 || lab_skip "knotd is not installed"
  command -v openssl >/dev/null 2>&1 || lab_skip "openssl is not installed"
  lab_create
  start_relay
  local dns_dir="$LAB_DIR/dns" disc_port=8443
  lab_exec pub bash "$here/../discovery/knot.sh" start "$dns_dir" "$LAB_RELAY_HOST" 53 disc.test
  # Records travel over HTTPS: a certificate for the service's address that
  # only the lab's endpoints trust.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=$LAB_RELAY_HOST" -addext "subjectAltName=IP:$LAB_RELAY_HOST" \
    -keyout "$LAB_DIR/disc.key" -out "$LAB_DIR/disc.pem" 2>/dev/null
  lab_spawn pub "$LAB_DIR/disc.out" "$LAB_DIR/disc.err" \
    env QUILLFERRY_LOG=info "$LAB_RELAY_EXE" --listen "$LAB_RELAY_HOST:3341" --no-probe \
    --tls-cert "$LAB_DIR/disc.pem" --tls-key "$LAB_DIR/disc.key" \
    --discovery-listen "$LAB_RELAY_HOST:$disc_port" --discovery-dns "$LAB_RELAY_HOST:53" \
    --discovery-zone disc.test --discovery-tsig-file "$dns_dir/tsig.key"
  lab_wait_for "$LAB_DIR/disc.out" "relay listening" 10 "$LAB_LAST_PID"
  LAB_DRIVER_ENV+=(QUILLFERRY_DISCOVERY="https://$LAB_RELAY_HOST:$disc_port" QUILLFERRY_DISCOVERY_CA="$LAB_DIR/disc.pem"
                   QUILLFERRY_DISCOVERY_ORIGIN=disc.test QUILLFERRY_DISCOVERY_RESOLVER="$LAB_RELAY_HOST:53")
  local file stripped
  file=$(payload 4)
  start_sender peer1 "$file" --relay "$relay_url"
  # The record that names the home relay, so the receiver can meet the sender there.
  lab_wait_for "$LAB_DIR/send.err" 'address record published .*relay_urls: \["http' 20 "$sender_pid"
  stripped=$("$LAB_TRANSFER_EXE" ticket-strip --id-only "$ticket" | sed -n 's/^ticket //p')
  [[ -n $stripped ]] || { echo "ticket-strip printed no ticket" >&2; return 1; }
  receive recv peer2 "$stripped" || { echo "receive failed with status $?" >&2; return 1; }
  expect_received recv "$file"
  grep -q "peer discovered" "$LAB_DIR/recv.err" || { echo "the receiver did not look the sender up" >&2; return 1; }
}

case_relay_restart() {
  needs_relay_option
  lab_create
  lab_watch_udp_between_nats drop
  start_relay
  local file
  file=$(payload 32)
  start_sender peer1 "$file" --relay "$relay_url"
  # A few seconds through the relay: shape what nat1 sends towards pub.
  lab_exec nat1 tc qdisc add dev "${LAB_PREFIX}w1" root tbf rate 40mbit burst 64kb latency 200ms

  local status=0
  receive first peer2 "$ticket" --relay "$relay_url" &
  local receiver=$!
  LAB_PIDS+=("$receiver")
  lab_wait_for "$LAB_DIR/first.out" 'receive-progress' 30 "$receiver"
  sleep 1
  if ! kill -0 "$receiver" 2>/dev/null; then
    echo "the receive ended before the relay restarted; the link is not slow enough for this case" >&2
    return 1
  fi
  echo "relay stopped at $(grep -c receive-progress "$LAB_DIR/first.out") progress events," \
    "last $(grep receive-progress "$LAB_DIR/first.out" | tail -n 1)"
  lab_stop "$relay_pid" TERM || true
  sleep 1
  start_relay
  wait "$receiver" || status=$?
  case $status in
    0) expect_received first "$file" ;;
    1) grep -q '^error ' "$LAB_DIR/first.out" || { echo "receive failed without an error line" >&2; return 1; } ;;
    124) echo "receive hung after the relay restarted" >&2; return 1 ;;
    *) echo "receive ended with status $status" >&2; return 1 ;;
  esac
  echo "first receive across the restart: status $status"

  lab_exec nat1 tc qdisc del dev "${LAB_PREFIX}w1" root
  receive second peer2 "$ticket" --relay "$relay_url" || { echo "receive after the restart failed with status $?" >&2; return 1; }
  expect_received second "$file"
}

case "$case_name" in
  behind_nat | direct | relay_fallback | relay_ticket | relay_restart | discovery) "case_$case_name" ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

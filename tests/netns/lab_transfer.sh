#!/usr/bin/env bash
# Transfers with the headless driver inside the NAT lab: a relay on the public
# side, a sender that shares a file from one namespace, a receive in another.
# Shared by the NAT transfer cases and the relay benchmark.
#
# Use: source this file (it brings nat_lab.sh along); set LAB_TRANSFER_EXE,
# LAB_RELAY_EXE and LAB_DRIVER_ENV (the `env` arguments every driver runs
# with) before the first transfer. Output of each process goes to
# $LAB_DIR/NAME.out and NAME.err.

# What this file sets is read by the scripts that source it.
# shellcheck disable=SC2034

# shellcheck source=SCRIPTDIR/nat_lab.sh
source "$(dirname "${BASH_SOURCE[0]}")/nat_lab.sh"

LAB_RELAY_PORT=3340
LAB_RELAY_URL="http://$LAB_RELAY_HOST:$LAB_RELAY_PORT"
LAB_RELAY_PID=""
LAB_SENDER_PID=""
LAB_TICKET=""

# lab_start_relay: the relay at LAB_RELAY_URL, on the public side.
lab_start_relay() {
  lab_spawn pub "$LAB_DIR/relay.out" "$LAB_DIR/relay.err" \
    env QUILLFERRY_LOG=info "$LAB_RELAY_EXE" --listen "$LAB_RELAY_HOST:$LAB_RELAY_PORT"
  LAB_RELAY_PID=$LAB_LAST_PID
  lab_wait_for "$LAB_DIR/relay.out" "relay listening" 10 "$LAB_RELAY_PID"
}

# lab_start_sender NAME NS SECONDS FILE [DRIVER OPTION...]: shares FILE from
# NS and waits up to SECONDS for its ticket; sets LAB_SENDER_PID and LAB_TICKET.
lab_start_sender() {
  local name=$1 ns=$2 seconds=$3 file=$4
  shift 4
  mkdir -p "$LAB_DIR/tmp-$name"
  lab_spawn "$ns" "$LAB_DIR/$name.out" "$LAB_DIR/$name.err" \
    env "${LAB_DRIVER_ENV[@]}" TMPDIR="$LAB_DIR/tmp-$name" "$LAB_TRANSFER_EXE" send "$@" "$file"
  LAB_SENDER_PID=$LAB_LAST_PID
  lab_wait_for "$LAB_DIR/$name.out" '^ticket ' "$seconds" "$LAB_SENDER_PID"
  LAB_TICKET=$(sed -n 's/^ticket //p' "$LAB_DIR/$name.out" | head -n 1)
}

# lab_receive NAME NS SECONDS TICKET [DRIVER OPTION...]: receives TICKET in NS
# into $LAB_DIR/NAME, given up after SECONDS; answers the driver's exit status
# (124 when it ran out of time).
lab_receive() {
  local name=$1 ns=$2 seconds=$3 ticket=$4
  shift 4
  mkdir -p "$LAB_DIR/$name" "$LAB_DIR/tmp-$name"
  local status=0
  timeout -k 5 "$seconds" ip netns exec "$(lab_ns "$ns")" \
    env "${LAB_DRIVER_ENV[@]}" TMPDIR="$LAB_DIR/tmp-$name" "$LAB_TRANSFER_EXE" receive "$@" "$ticket" "$LAB_DIR/$name" \
    >"$LAB_DIR/$name.out" 2>"$LAB_DIR/$name.err" || status=$?
  return "$status"
}

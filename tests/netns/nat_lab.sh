#!/usr/bin/env bash
# A small routed internet in network namespaces, for transfers across NAT.
#
#   pub    the "internet": routes between the two home routers and holds the
#          relay host 203.0.113.1 on its loopback
#   nat1   home router: 198.51.100.2/30 towards pub, 10.1.0.1/24 towards peer1
#   nat2   home router: 198.51.100.6/30 towards pub, 10.2.0.1/24 towards peer2
#   peer1  10.1.0.2, default route via nat1
#   peer2  10.2.0.2, default route via nat2
#
# The routers masquerade what leaves towards pub and drop unsolicited packets
# from pub, like a home router. Linux masquerade keeps the source port when it
# is free, so a socket keeps one public port whoever it talks to (the mapping
# is endpoint-independent) while inbound packets pass only once the inside has
# sent to that remote address and port. Dropping rather than answering
# unsolicited packets matters: a packet that reached the router itself would
# leave a connection-tracking entry behind and make the router pick another
# public port for the inside socket later.
#
# The lab has no link to the host's network, so no packet leaves it. Every
# name starts with qf<pid> (namespaces qf<pid>-NAME, interfaces qf<pid>XX).
#
# Use: source this file, then lab_require and lab_create; the teardown is
# installed as the EXIT trap and removes the processes started with
# lab_spawn, the namespaces (and with them every interface) and the lab's
# folder, also after a failure or an interrupt. Skips exit with 77.

LAB_SKIP=77
LAB_PREFIX="qf$$"
LAB_NAMESPACES=()
LAB_PIDS=()
LAB_DIR=""
LAB_LAST_PID=""
LAB_RELAY_HOST=203.0.113.1
LAB_NAT1_PUBLIC=198.51.100.2
LAB_NAT2_PUBLIC=198.51.100.6

lab_skip() {
  echo "SKIP: $*" >&2
  exit "$LAB_SKIP"
}

lab_require() {
  [[ $(id -u) -eq 0 ]] || lab_skip "network namespaces need root"
  local tool
  for tool in ip nft timeout sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || lab_skip "$tool is not installed"
  done
}

lab_ns() { echo "${LAB_PREFIX}-$1"; }

# lab_exec NS COMMAND...: runs COMMAND inside the lab namespace NS.
lab_exec() {
  local ns
  ns=$(lab_ns "$1")
  shift
  ip netns exec "$ns" "$@"
}

# lab_spawn NS OUT ERR COMMAND...: starts COMMAND in the background inside NS
# with its output in the files OUT and ERR; its pid is LAB_LAST_PID and the
# teardown stops it.
lab_spawn() {
  local ns out=$2 err=$3
  ns=$(lab_ns "$1")
  shift 3
  # `ip netns exec` execs the command, so $! is the command's own pid.
  ip netns exec "$ns" "$@" >"$out" 2>"$err" &
  LAB_LAST_PID=$!
  LAB_PIDS+=("$LAB_LAST_PID")
}

# lab_stop PID [SIGNAL]: signals one process started by lab_spawn and waits
# up to 5 s for it to end, then kills it. Answers its exit status.
lab_stop() {
  local pid=$1 signal=${2:-TERM} i
  kill -s "$signal" "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -s KILL "$pid" 2>/dev/null || true
  local status=0
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# lab_wait_for FILE PATTERN SECONDS PID: waits until a line of FILE matches
# the extended regular expression PATTERN; fails when PID ends first or the
# time runs out.
lab_wait_for() {
  local file=$1 pattern=$2 seconds=$3 pid=$4 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
      echo "process $pid ended before printing /$pattern/ to $file" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "no line /$pattern/ in $file after ${seconds}s" >&2
  return 1
}

# lab_nat NS WAN_IF: masquerade towards the WAN leg, drop what nobody inside
# asked for.
lab_nat() {
  local wan="${LAB_PREFIX}$2"
  lab_exec "$1" sysctl -qw net.ipv4.ip_forward=1
  lab_exec "$1" nft -f - <<NFT
table ip qflab_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "$wan" masquerade
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "$wan" ct state established,related accept
    iifname "$wan" drop
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "$wan" ct state established,related accept
    iifname "$wan" drop
  }
}
NFT
}

# lab_home N PUBLIC GATEWAY: home router natN (PUBLIC towards pub, whose side
# is GATEWAY; 10.N.0.1 inside) and peerN (10.N.0.2) behind it.
lab_home() {
  local n=$1 public=$2 gateway=$3 p=$LAB_PREFIX
  ip -n "$p-nat$n" -batch - <<IP
link set lo up
addr add $public/30 dev ${p}w$n
addr add 10.$n.0.1/24 dev ${p}l$n
link set ${p}w$n up
link set ${p}l$n up
route add default via $gateway
IP
  ip -n "$p-peer$n" -batch - <<IP
link set lo up
addr add 10.$n.0.2/24 dev ${p}e$n
link set ${p}e$n up
route add default via 10.$n.0.1
IP
  lab_nat "nat$n" "w$n"
}

lab_create() {
  LAB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/${LAB_PREFIX}-lab.XXXXXX")
  local ns p=$LAB_PREFIX
  if ! ip netns add "$(lab_ns pub)" 2>/dev/null; then
    lab_skip "cannot create network namespaces here"
  fi
  LAB_NAMESPACES+=("$(lab_ns pub)")
  for ns in nat1 nat2 peer1 peer2; do
    ip netns add "$(lab_ns "$ns")"
    LAB_NAMESPACES+=("$(lab_ns "$ns")")
  done
  # Each veth pair is made directly inside its two namespaces, so nothing is
  # ever left in the host's namespace.
  ip -batch - <<IP
link add ${p}u1 netns $p-pub type veth peer name ${p}w1 netns $p-nat1
link add ${p}u2 netns $p-pub type veth peer name ${p}w2 netns $p-nat2
link add ${p}l1 netns $p-nat1 type veth peer name ${p}e1 netns $p-peer1
link add ${p}l2 netns $p-nat2 type veth peer name ${p}e2 netns $p-peer2
IP
  ip -n "$p-pub" -batch - <<IP
link set lo up
addr add $LAB_RELAY_HOST/32 dev lo
addr add 198.51.100.1/30 dev ${p}u1
addr add 198.51.100.5/30 dev ${p}u2
link set ${p}u1 up
link set ${p}u2 up
IP
  lab_exec pub sysctl -qw net.ipv4.ip_forward=1
  lab_home 1 "$LAB_NAT1_PUBLIC" 198.51.100.1
  lab_home 2 "$LAB_NAT2_PUBLIC" 198.51.100.5
}

# lab_watch_udp_between_nats [drop]: pub counts the UDP it forwards between
# the two home routers and, with "drop", drops it, so no direct path can form.
# UDP to the relay host itself (its address-discovery service) is not
# forwarded and always passes.
lab_watch_udp_between_nats() {
  local verdict=${1:-accept}
  lab_exec pub nft -f - <<NFT
table ip qflab_pub {
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip saddr { $LAB_NAT1_PUBLIC, $LAB_NAT2_PUBLIC } ip daddr { $LAB_NAT1_PUBLIC, $LAB_NAT2_PUBLIC } meta l4proto udp counter $verdict
  }
}
NFT
}

# lab_udp_between_nats: "PACKETS BYTES" counted by the rule above.
lab_udp_between_nats() {
  lab_exec pub nft list table ip qflab_pub | sed -n 's/.*counter packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p'
}

lab_teardown() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  local pid ns file
  for pid in "${LAB_PIDS[@]}"; do kill -s TERM "$pid" 2>/dev/null; done
  for pid in "${LAB_PIDS[@]}"; do lab_stop "$pid" TERM >/dev/null 2>&1; done
  # Whatever still runs inside the lab was started inside it by this script.
  for ns in "${LAB_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -s KILL "$pid" 2>/dev/null; done
  done
  for ns in "${LAB_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if [[ -n $LAB_DIR && -d $LAB_DIR ]]; then
    if [[ $status -ne 0 && $status -ne $LAB_SKIP ]]; then
      for file in "$LAB_DIR"/*.out "$LAB_DIR"/*.err; do
        [[ -s $file ]] || continue
        echo "---- ${file##*/} (last 40 lines)" >&2
        tail -n 40 "$file" >&2
      done
    fi
    rm -rf "$LAB_DIR"
  fi
  exit "$status"
}

trap lab_teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

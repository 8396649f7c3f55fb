#!/usr/bin/env bash
# An authoritative DNS server (Knot) for discovery tests, with a zone and a
# TSIG update key made up on the spot:
#   knot.sh start DIR ADDR PORT ZONE   writes DIR/knot.conf, DIR/tsig.key
#                                      ("hmac-sha256:NAME:SECRET"), starts knotd
#                                      (pid in DIR/knotd.pid) and waits until it answers
#   knot.sh stop DIR
# Exit 77 when knotd is not installed, 75 when ADDR@PORT is already taken (pick
# another port and start again).
set -euo pipefail
cmd=$1 dir=$2

if [ "$cmd" = stop ]; then
  if [ -f "$dir/knotd.pid" ]; then
    pid=$(cat "$dir/knotd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$dir/knotd.pid"
  fi
  exit 0
fi

addr=$3 port=$4 zone=$5
command -v knotd >/dev/null 2>&1 || { echo "knotd not installed" >&2; exit 77; }
mkdir -p "$dir/db"
secret=$(head -c 32 /dev/urandom | base64)
# Knot shares its UDP port with another knotd of the same user (SO_REUSEPORT), so
# an answer on ADDR@PORT may come from someone else's server for a while: this
# server is up once it gives its own instance mark.
mark=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "hmac-sha256:qf-update:$secret" > "$dir/tsig.key"
cat > "$dir/$zone.zone" <<ZONE
\$ORIGIN $zone.
\$TTL 60
@   SOA ns.$zone. hostmaster.$zone. 1 3600 600 86400 5
@   NS  ns
ns  A   127.0.0.1
qf-instance TXT "$mark"
ZONE
cat > "$dir/knot.conf" <<CONF
server:
    rundir: "$dir"
    listen: $addr@$port
log:
  - target: stderr
    any: warning
database:
    storage: "$dir/db"
key:
  - id: qf-update
    algorithm: hmac-sha256
    secret: $secret
acl:
  - id: update
    key: qf-update
    action: update
template:
  - id: default
    storage: "$dir"
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
zone:
  - domain: $zone
    acl: update
CONF
knotd -c "$dir/knot.conf" >"$dir/knotd.log" 2>&1 &
pid=$!
echo $pid > "$dir/knotd.pid"
# Loading the zone may take a while on a busy machine: poll for it rather than
# give up early.
for _ in $(seq 300); do
  if kdig +short +timeout=1 +retry=0 @"$addr" -p "$port" TXT "qf-instance.$zone" 2>/dev/null | grep -q "$mark"; then
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -f "$dir/knotd.pid"
if grep -q "address already in use" "$dir/knotd.log"; then
  echo "knotd: $addr@$port is taken" >&2
  exit 75
fi
echo "knotd did not start:" >&2
cat "$dir/knotd.log" >&2
exit 1

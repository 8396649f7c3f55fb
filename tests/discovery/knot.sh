#!/usr/bin/env bash
# An authoritative DNS server (Knot) for discovery tests, with a zone and a
# TSIG update key made up on the spot:
#   knot.sh start DIR ADDR PORT ZONE   writes DIR/knot.conf, DIR/tsig.key
#                                      ("hmac-sha256:NAME:SECRET"), starts knotd
#                                      (pid in DIR/knotd.pid) and waits until it answers
#   knot.sh stop DIR
# Exit 77 when knotd is not installed.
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
echo "hmac-sha256:qf-update:$secret" > "$dir/tsig.key"
cat > "$dir/$zone.zone" <<ZONE
\$ORIGIN $zone.
\$TTL 60
@   SOA ns.$zone. hostmaster.$zone. 1 3600 600 86400 5
@   NS  ns
ns  A   127.0.0.1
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
echo $! > "$dir/knotd.pid"
for _ in $(seq 100); do
  if kdig +short +timeout=1 +retry=0 @"$addr" -p "$port" SOA "$zone" 2>/dev/null | grep -q hostmaster; then exit 0; fi
  kill -0 "$(cat "$dir/knotd.pid")" 2>/dev/null || break
  sleep 0.1
done
echo "knotd did not start:" >&2
cat "$dir/knotd.log" >&2
exit 1

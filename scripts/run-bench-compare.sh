#!/usr/bin/env bash
# Runs the same benchmarks of two built trees in turns, in one run, and prints
# the median of every figure each printed (`name=number`) side by side:
#   run-bench-compare.sh OLD_BUILD NEW_BUILD [ROUNDS] [benchmark ...]
# Default: 3 rounds of transfer_bench, blob_bench and relay_bench. The order
# of the two trees alternates from round to round, so neither always runs on
# a warmer (or busier) machine. The load average is printed with each run:
# on a shared machine the figures move with it. The benchmarks' own settings
# pass through the environment (QF_BENCH_BYTES, QF_BENCH_FILES), and
# QF_BENCH_ARGS_<name> gives one its arguments (QF_BENCH_ARGS_blob_bench=
# "--size 268435456").
set -euo pipefail
old=${1:?old build folder}
new=${2:?new build folder}
rounds=${3:-3}
shift $(($# < 3 ? $# : 3))
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(transfer_bench blob_bench relay_bench)

for tree in "$old" "$new"; do
  for name in "${names[@]}"; do
    [ -x "$tree/bench/$name" ] || { echo "missing: $tree/bench/$name" >&2; exit 2; }
  done
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/qf-bench-compare-XXXXXX")
trap 'rm -rf "$logs"' EXIT

run() {  # side round name
  local tree=$1 side=$2 round=$3 name=$4
  local out="$logs/$side.$name.$round"
  local args_var="QF_BENCH_ARGS_$name"
  local args
  read -r -a args <<<"${!args_var:-}"
  echo "== round $round $side $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
  if ! "$tree/bench/$name" "${args[@]}" >"$out" 2>&1; then
    cat "$out" >&2
    echo "$side $name failed in round $round" >&2
    exit 1
  fi
  cat "$out"
}

for round in $(seq 1 "$rounds"); do
  for name in "${names[@]}"; do
    if [ $((round % 2)) -eq 1 ]; then
      run "$old" old "$round" "$name"
      run "$new" new "$round" "$name"
    else
      run "$new" new "$round" "$name"
      run "$old" old "$round" "$name"
    fi
  done
done

# A figure is named by its benchmark, the text before the line's first ':'
# when there is one ("round 2: hash_MBps=" pools with the other rounds'
# lines), and its own name.
python3 - "$logs" "${names[@]}" <<'EOF'
import collections, os, re, statistics, sys
logs, names = sys.argv[1], sys.argv[2:]
figures = collections.defaultdict(lambda: {"old": [], "new": []})
order = []
for entry in sorted(os.listdir(logs)):
    side, name, _ = entry.split(".")
    for line in open(os.path.join(logs, entry), errors="replace"):
        if "\x1b" in line:  # the drivers' coloured log lines carry no figures
            continue
        head, sep, rest = line.partition(":")
        prefix = re.sub(r"\s*\d+\s*", "", head).strip() if sep and "=" not in head else ""
        for key, value in re.findall(r"([A-Za-z_][\w]*)=(-?[\d.]+(?:e[-+]?\d+)?)", line):
            figure = (name, f"{prefix}: {key}" if prefix else key)
            if figure not in order:
                order.append(figure)
            figures[figure][side].append(float(value))
print(f"{'benchmark':<15} {'figure':<34} {'old':>12} {'new':>12} {'new/old':>8}")
for name in names:
    for figure in (f for f in order if f[0] == name):
        old, new = (statistics.median(figures[figure][s]) if figures[figure][s] else float("nan")
                    for s in ("old", "new"))
        ratio = new / old if old else float("nan")
        print(f"{name:<15} {figure[1]:<34} {old:12.3f} {new:12.3f} {ratio:8.2f}")
EOF

#!/usr/bin/env bash
# Runs the transfer bench against two transfer drivers in turn, base and
# branch alternating, and prints the median of each side's figures. Builds
# nothing: every binary is given as a path.
#
#   bench/transfer_ab.sh BENCH BASE_DRIVER BRANCH_DRIVER [RUNS] [PARTS]
#
#   BENCH          a transfer_bench binary (one that reads the progress lines
#                  of both drivers; the branch's own is fine for both sides)
#   BASE_DRIVER    the quillferry-transfer of the base (kept outside the tree)
#   BRANCH_DRIVER  the quillferry-transfer of the branch
#   RUNS           runs per side (5)
#   PARTS          QF_BENCH_PARTS of every run (many; "single" for the 1 GiB file)
#
# Each run prints its line of figures with the load average beside it, and
# the raw output of every run is kept in the folder named at the start. Run
# it on a quiet machine: every run has its own baseline (tar over TLS, or
# TLS and cp for the single file) in the same process, but other load still
# moves both.
set -euo pipefail

if [[ $# -lt 3 ]]; then
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
bench=$1 base=$2 branch=$3 runs=${4:-5} parts=${5:-many}
for f in "$bench" "$base" "$branch"; do
  [[ -x $f ]] || { echo "not an executable: $f" >&2; exit 2; }
done

out=$(mktemp -d "${TMPDIR:-/tmp}/qf-transfer-ab-XXXXXX")
echo "raw output in $out"

# The value of `key=` in a file's figure lines (the last one that names it).
figure() { grep -o "$2=[0-9.na]*" "$1" | tail -1 | cut -d= -f2; }

run_one() {  # side index
  local side=$1 i=$2 driver file
  driver=$([[ $side == base ]] && echo "$base" || echo "$branch")
  file="$out/$side-$i.txt"
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  QF_TRANSFER_EXE=$driver QF_BENCH_PARTS=$parts "$bench" >"$file" 2>"$out/$side-$i.err"
  if [[ $parts == many ]]; then
    printf '%-6s run %d  load %s  many_ratio=%s peak_rss_MiB=%s  %s\n' "$side" "$i" "$load" \
      "$(figure "$file" many_ratio | tail -1)" "$(figure "$file" peak_rss_MiB)" \
      "$(grep '^many phases:' "$file" | sed 's/^many phases: //; s/ (tar.*//')"
  else
    printf '%-6s run %d  load %s  single_MBps=%s single_ratio=%s single_vs_copy_sync=%s\n' "$side" "$i" "$load" \
      "$(figure "$file" single_MBps)" "$(figure "$file" single_ratio)" "$(figure "$file" single_vs_copy_sync)"
  fi
}

for ((i = 1; i <= runs; i++)); do
  # Alternating which side goes first, as the bench itself does.
  if ((i % 2)); then run_one base "$i"; run_one branch "$i"; else run_one branch "$i"; run_one base "$i"; fi
done

median() { sort -g | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "nan"}'; }
summary() {  # side
  local side=$1 keys
  if [[ $parts == many ]]; then
    keys="many_ratio peak_rss_MiB import_s receiver_start_s sizes_s download_s export_sync_s exit_s"
  else
    keys="single_MBps single_ratio single_vs_copy_sync receiver_user_s_per_GiB receiver_system_s_per_GiB"
  fi
  printf '%-6s median of %d:' "$side" "$runs"
  for k in $keys; do
    # many_ratio appears on two lines (unsynced first): take each file's last.
    printf ' %s=%s' "$k" "$(for f in "$out/$side"-*.txt; do figure "$f" "$k"; done | median)"
  done
  printf '\n'
}
summary base
summary branch
[[ $parts == many ]] && echo "goals: many_ratio >= 1.2, peak_rss_MiB < 64"
exit 0

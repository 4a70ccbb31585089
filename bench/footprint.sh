#!/usr/bin/env bash
# Counts the cache lines one login exchange touches once every cache was flushed: through a
# bare libcurl loop, through the context layer's Post, through the GraphQL client, and the
# client's own work over a transport that answers from memory. Between network waits an
# exchange finds little of itself in the caches, so each line it touches costs a fetch;
# these counts, unlike wall times, repeat exactly from run to run.
#
#   bench/footprint.sh [BUILD_DIR]    (a Release build; needs valgrind)
#
# It runs exchange_bench's Cold/ rows under callgrind's cache simulation. The simulated
# first-level instruction cache is too small to keep anything, so every code line an
# exchange runs is counted; the last level (8 MB) is emptied by the benchmark's flush.
set -euo pipefail

build=${1:-build-rel}
bench="$build/bench/exchange_bench"
[[ -x $bench ]] || { echo "footprint: no $bench; build the exchange_bench target first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "footprint: valgrind is not installed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Prints "code data-read data-written" lines per exchange for one Cold/ row.
count() {
  local row=$1 function=$2
  valgrind --tool=callgrind --cache-sim=yes --I1=1024,2,64 --D1=32768,8,64 --LL=8388608,16,64 \
    --callgrind-out-file="$out/$row.out" "--toggle-collect=*::$function(*" \
    "$bench" "--benchmark_filter=^Cold/$row/" --benchmark_repetitions=1 >/dev/null 2>&1
  # One exchange before the timed 100 (the row's check) is counted too.
  callgrind_annotate "$out/$row.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {
    n = 0
    for (i = 1; i <= NF; i++) if ($i ~ /^[0-9,]+$/) { gsub(",", "", $i); v[++n] = $i }
    # Events: Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw
    printf "%d %d %d\n", v[7] / 101, v[8] / 101, v[9] / 101
  }'
}

declare -A total
printf '%-18s %6s %6s %6s %6s\n' "lines/exchange" code read write total
for spec in BareCurl:coldBare ContextLayerPost:coldPost GraphQLClient:coldClient \
  ClientWorkAlone:coldClient; do
  row=${spec%%:*}
  read -r code rd wr < <(count "$row" "${spec##*:}")
  total[$row]=$((code + rd + wr))
  printf '%-18s %6d %6d %6d %6d\n' "$row" "$code" "$rd" "$wr" "${total[$row]}"
done
awk -v bare="${total[BareCurl]}" -v post="${total[ContextLayerPost]}" \
  -v client="${total[GraphQLClient]}" 'BEGIN {
  printf "ContextLayerPost / BareCurl = %.2f, GraphQLClient / BareCurl = %.2f (lines touched)\n",
    post / bare, client / bare
}'

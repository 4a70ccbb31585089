#!/usr/bin/env bash
# Compile time of a record description against a plain struct with the same members,
# both compiled the same way (the project's compiler, C++20, -O2), for records of 100 and
# 1,000 fields; prints each pair's seconds and their ratio against the goal.
#   bench/compile_time.sh [compiler]      (default: c++)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cxx="${1:-c++}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/nimbrel"
printf '#pragma once\n#define NIMBREL_VERSION_STRING "0"\n' >"$work/nimbrel/version.h"

# source FILE FIELDS DESCRIBED: a record of FIELDS String members, with or without its
# description; either way one function uses the record, so that nothing is left unbuilt.
source_file() {
  local file="$1" fields="$2" described="$3"
  {
    echo '#include "nimbrel/graphql/scalar.h"'
    echo '#include "nimbrel/graphql/typeinfo.h"'
    echo 'namespace graphql = nimbrel::graphql;'
    echo 'struct Rec {'
    for ((i = 0; i < fields; i++)); do echo "  graphql::String F$i;"; done
    if [ "$described" = yes ]; then
      echo -n '  NIMBREL_RECORD(Rec'
      for ((i = 0; i < fields; i++)); do echo -n ", NIMBREL_FIELD(F$i)"; done
      echo ')'
      echo '};'
      echo 'const void* use() { static Rec r; return &r; }'
      echo 'const void* describe() { return &graphql::typeOf<Rec>(); }'
    else
      echo '};'
      echo 'const void* use() { static Rec r; return &r; }'
    fi
  } >"$file"
}

# The least of three compile times of FILE, in seconds.
compile_seconds() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$cxx" -std=c++20 -O2 -I"$root" -I"$work" -c "$1" -o "$work/out.o"
    end=$(date +%s.%N)
    best=$(awk -v a="$start" -v b="$end" -v best="$best" \
      'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
  done
  echo "$best"
}

status=0
for pair in "100 2.0" "1000 3.0"; do
  read -r fields goal <<<"$pair"
  source_file "$work/plain.cpp" "$fields" no
  source_file "$work/described.cpp" "$fields" yes
  plain=$(compile_seconds "$work/plain.cpp")
  described=$(compile_seconds "$work/described.cpp")
  awk -v n="$fields" -v p="$plain" -v d="$described" -v g="$goal" 'BEGIN {
    r = d / p
    printf "%5d fields: described %6.2f s, plain %6.2f s, ratio %.2fx (goal <= %.1fx: %s)\n",
      n, d, p, r, g, (r <= g ? "met" : "missed")
  }'
done
exit $status

#!/usr/bin/env bash
# What a unit that includes one public header pays: its preprocessed lines and the CPU
# seconds (user + system, the least of three) of compiling it as the project does (C++20,
# -O2), beside a unit of only the standard headers the same header brings in, which is as
# little as its API's own types (std::function, std::shared_ptr, std::map, std::chrono, ...)
# can cost. The difference is the library's own part.
#   bench/include_cost.sh [BUILD_DIR] [compiler]   (defaults: build, c++)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
cxx="${2:-c++}"
[[ -f $build/generated/nimbrel/version.h ]] || {
  echo "include_cost: no $build/generated/nimbrel/version.h; configure a build first" >&2
  exit 1
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
flags=(-std=c++20 -O2 -I"$root" -I"$build/generated")

lines() { "$cxx" "${flags[@]}" -E "$1" | wc -l; }

seconds() {
  local best=""
  for _ in 1 2 3; do
    local t
    t=$({ /usr/bin/time -f '%U %S' "$cxx" "${flags[@]}" -c "$1" -o "$work/out.o"; } 2>&1 |
      awk '{ print $1 + $2 }')
    best=$(awk -v a="$best" -v t="$t" 'BEGIN { print (a == "" || t < a) ? t : a }')
  done
  echo "$best"
}

printf '%-32s %9s %7s   %-22s %9s %7s\n' header lines cpu_s "its standard headers" lines cpu_s
for header in nimbrel/graphql/graphql.h nimbrel/nimbrel.h nimbrel/graphql/subscription.h \
  nimbrel/graphql/async.h; do
  echo "#include <$header>" >"$work/unit.cpp"
  # The standard headers the unit reads, each named as a user would include it.
  "$cxx" "${flags[@]}" -H -fsyntax-only "$work/unit.cpp" 2>&1 |
    awk '/^\.+ \/usr\/include\/c\+\+\/[0-9]+\/[a-z_]+$/ { sub(".*/", "", $2); print "#include <" $2 ">" }' |
    sort -u >"$work/floor.cpp"
  read -r l s < <(echo "$(lines "$work/unit.cpp") $(seconds "$work/unit.cpp")")
  read -r fl fs < <(echo "$(lines "$work/floor.cpp") $(seconds "$work/floor.cpp")")
  printf '%-32s %9d %7.2f   %-22s %9d %7.2f   library: %d lines, %.2f s\n' "$header" "$l" "$s" \
    "($(wc -l <"$work/floor.cpp") headers)" "$fl" "$fs" $((l - fl)) "$(awk -v a="$s" -v b="$fs" 'BEGIN { print a - b }')"
done

#!/usr/bin/env bash
# The package table of the documentation (the one headed "| For | Packages |") lists what
# set-up installs: its first two rows the demo's packages, all its rows the test suite's.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
source "$e2e_root/scripts/setup"

shopt -s nullglob
tables=$(grep -lFx '| For | Packages |' "$e2e_root"/README.md "$e2e_root"/docs/*.md || true)
[ "$(printf '%s' "$tables" | grep -c .)" -eq 1 ] ||
  e2e_fail "not one page with the package table: ${tables:-none}"

# The packages of each row, one row a line: the first `...` of the second column.
awk -F'|' '
  $0 == "| For | Packages |" { table = 1; next }
  table && /^\|---/ { next }
  table && /^\|/ { split($3, quoted, "`"); print quoted[2]; next }
  table { exit }
' "$tables" >"$e2e_work/rows"

# same WHAT EXPECTED ACTUAL: the two word lists hold the same words.
# shellcheck disable=SC2086 # the lists are words
same() {
  local expected actual
  expected=$(printf '%s\n' $2 | sort -u)
  actual=$(printf '%s\n' $3 | sort -u)
  [ "$expected" = "$actual" ] || e2e_fail "$1: set-up has but the table lacks:
$(comm -23 <(echo "$expected") <(echo "$actual"))
the table has but set-up lacks:
$(comm -13 <(echo "$expected") <(echo "$actual"))"
}
same "the demo's rows" "${NIMBREL_DEMO_PACKAGES[*]}" "$(head -n 2 "$e2e_work/rows")"
same "the table" "${NIMBREL_TEST_PACKAGES[*]}" "$(cat "$e2e_work/rows")"
echo "ok: the package table of $(basename "$tables") matches set-up"

#!/usr/bin/env bash
# The marked examples of the README and the guide, as the consumer test takes them: first
# the extraction over pages made to fail each way, then over the real pages, whose marks
# must all be sound and hold the examples the consumer test runs.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1

fence='```'
good="<!-- example: one -->
${fence}cpp
int main() {}
$fence"

# NAME|FIRST PAGE|SECOND PAGE|EXPECTED ERROR (PAGE:LINE: WHY), empty where none is.
cases=(
  "a name in two pages|$good|$good|b.md:1: the example one is marked again, first at a.md:1"
  "a mark before a paragraph|<!-- example: one -->
The program:
${fence}cpp|x|a.md:1: the example one is not a ${fence}cpp block"
  "a mark before a block of another language|<!-- example: one -->
${fence}cmake
$fence|x|a.md:1: the example one is not a ${fence}cpp block"
  "a mark at the end of the page|x
<!-- example: one -->|x|a.md:2: the example one is not a ${fence}cpp block"
  "a malformed mark|<!-- example: One-Two -->|x|a.md:1: a malformed example marker"
  "a mark without its blank|<!--example: one -->|x|a.md:1: a malformed example marker"
  "an empty block|<!-- example: one -->
${fence}cpp
$fence|x|a.md:2: the example one is empty"
  "a block left open|<!-- example: one -->
${fence}cpp
int main() {}|x|a.md:2: the example one is not closed"
  "two pages, two examples|$good|${good//one/two}|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r -d '' name first second expected <<<"$case" || true
  expected=${expected%$'\n'}
  dir="$e2e_work/case"
  rm -rf "$dir"
  mkdir -p "$dir/pages"
  printf '%s\n' "$first" >"$dir/pages/a.md"
  printf '%s\n' "$second" >"$dir/pages/b.md"
  status=0
  names=$(cd "$dir/pages" && e2e_extract_examples "$dir/out" a.md b.md 2>"$dir/err") || status=$?
  if [ -z "$expected" ]; then
    [ "$status" -eq 0 ] || e2e_fail "$name: the extraction failed: $(cat "$dir/err")"
    [ "$names" = $'one\ntwo' ] || e2e_fail "$name: the extraction named: $names"
    [ "$(cat "$dir/out/two.cpp")" = "int main() {}" ] || e2e_fail "$name: two.cpp holds other text"
  else
    [ "$status" -ne 0 ] || e2e_fail "$name: the extraction succeeded"
    [ "$(cat "$dir/err")" = "$expected" ] ||
      e2e_fail "$name: the extraction said '$(cat "$dir/err")', not '$expected'"
  fi
done

cd "$e2e_root"
shopt -s nullglob
names=$(e2e_extract_examples "$e2e_work/examples" README.md docs/*.md) ||
  e2e_fail "the pages' examples are not marked soundly"
for name in first login testing; do
  grep -qx "$name" <<<"$names" || e2e_fail "no example marked '$name'"
done
echo "ok: $(grep -c . <<<"$names") marked examples"

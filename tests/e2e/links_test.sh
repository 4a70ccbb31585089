#!/usr/bin/env bash
# Every relative link of the README and the guide (docs/*.md) names a file of the tree,
# and every #anchor a heading of the page it points into, by the rules GitHub makes
# anchors with. Links to http(s) and mail addresses are not fetched. The checker first
# runs over pages with known faults, so that a checker that finds nothing fails too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1

# The links of Markdown pages as lines "PAGE:LINE<TAB>TARGET", outside fenced blocks and
# code spans. A paragraph is read whole, so that a link may break across lines.
links_of() {
  awk '
    function flush(   text, target) {
      text = para
      para = ""
      gsub(/`+[^`]*`+/, "", text)
      while (match(text, /\]\([^)]*\)/)) {
        target = substr(text, RSTART + 2, RLENGTH - 3)
        text = substr(text, RSTART + RLENGTH)
        emit(target)
      }
    }
    function emit(target) {
      sub(/^ */, "", target)
      sub(/^</, "", target)
      sub(/[> ].*$/, "", target)
      if (target ~ /^(https?|mailto):/ || target == "") return
      printf "%s\t%s\n", where, target
    }
    FNR == 1 { flush(); fence = "" }
    fence != "" { if (index($0, fence) == 1) fence = ""; next }
    /^ ? ? ?(```|~~~)/ {
      flush()
      fence = substr($0, match($0, /(```|~~~)/), 3)
      next
    }
    /^ ? ? ?\[[^]]+\]: / {
      flush()
      where = FILENAME ":" FNR
      target = $0
      sub(/^ *\[[^]]+\]: */, "", target)
      emit(target)
      next
    }
    /^[ \t]*$/ { flush(); next }
    /^#/ { flush() }
    { if (para == "") where = FILENAME ":" FNR; para = para " " $0 }
    END { flush() }
  ' "$@"
}

# The anchors of one Markdown page, one a line: each heading outside fenced blocks in
# lower case, its punctuation dropped but for '-' and '_', blanks as '-', and a heading
# met again numbered from -1.
anchors_of() {
  awk '
    fence != "" { if (index($0, fence) == 1) fence = ""; next }
    /^ ? ? ?(```|~~~)/ { fence = substr($0, match($0, /(```|~~~)/), 3); next }
    /^#+ / {
      text = $0
      sub(/^#+ +/, "", text)
      sub(/ +#+ *$/, "", text)
      sub(/ +$/, "", text)
      while (match(text, /\[[^]]*\]\([^)]*\)/)) {
        link = substr(text, RSTART, RLENGTH)
        sub(/\]\(.*$/, "", link)
        text = substr(text, 1, RSTART - 1) substr(link, 2) substr(text, RSTART + RLENGTH)
      }
      gsub(/<[^>]*>/, "", text)
      slug = tolower(text)
      gsub(/[^a-z0-9 _-]/, "", slug)
      gsub(/ /, "-", slug)
      if (slug in seen) print slug "-" seen[slug]++
      else { print slug; seen[slug] = 1 }
    }
  ' "$1"
}

# check_links ROOT PAGE...: one line for each broken link of the pages, which lie under
# ROOT: "PAGE:LINE: TARGET: why".
check_links() {
  local root page target path anchor file
  root=$(realpath "$1")
  shift
  while IFS=$'\t' read -r page target; do
    path=${target%%#*}
    anchor=""
    [ "$path" != "$target" ] && anchor=${target#*#}
    file=${page%:*}
    [ -n "$path" ] && file=$(dirname "$file")/$path
    file=$(realpath -m "$file")
    case "$file/" in
      "$root"/*) ;;
      *) echo "$page: $target: outside the tree"; continue ;;
    esac
    if [ ! -e "$file" ]; then
      echo "$page: $target: no such file"
    elif [ -n "$anchor" ] && [[ "$file" != *.md ]]; then
      echo "$page: $target: an anchor into a file that is not a Markdown page"
    elif [ -n "$anchor" ] && ! anchors_of "$file" | grep -qxF -- "$anchor"; then
      echo "$page: $target: no heading with that anchor"
    fi
  done < <(links_of "$@")
}

# Pages with one link of each kind, good and broken; only the broken ones are named.
pages="$e2e_work/pages"
mkdir -p "$pages/docs/sub" "$pages/outside"
touch "$pages/docs/sub/code.h" "$pages/outside/note.md"
cat >"$pages/docs/a.md" <<'EOF'
# A page

## What `cmake --install` puts where

## Again

## Again

## [A linked](b.md) heading, with punctuation: (yes)!

Good: [b](b.md), [b's heading](b.md#b-heading), [own](#a-page), [code](#what-cmake---install-puts-where),
[second again](#again-1), [linked](#a-linked-heading-with-punctuation-yes), [a
folder](sub/), [the header](sub/code.h), [web](https://example.com/nowhere.md),
[mail](mailto:ann@example.com), [titled](b.md "B's title"), [bracketed](<b.md>).

Broken: [missing](nope.md), [no such heading](b.md#nothing), [own missing](#nowhere),
[third again](#again-2), [an anchor into code](sub/code.h#L3), [above the
tree](../outside/note.md), [across
lines](b.md#across-lines-missing), [fenced heading](#not-a-heading).

Not links: `[in code](nope.md)`, ``[in double code](nope.md)``.

```bash
# not a heading
[in a fence](nope.md)
```

[ref]: gone.md
EOF
printf '%s\n' '# B heading' '' '[back](a.md#again)' >"$pages/docs/b.md"
a="$pages/docs/a.md"
expected="$a:16: nope.md: no such file
$a:16: b.md#nothing: no heading with that anchor
$a:16: #nowhere: no heading with that anchor
$a:16: #again-2: no heading with that anchor
$a:16: sub/code.h#L3: an anchor into a file that is not a Markdown page
$a:16: ../outside/note.md: outside the tree
$a:16: b.md#across-lines-missing: no heading with that anchor
$a:16: #not-a-heading: no heading with that anchor
$a:28: gone.md: no such file"
found=$(check_links "$pages/docs" "$pages"/docs/*.md)
[ "$found" = "$expected" ] || e2e_fail "the link check of pages with known faults found:
$found
instead of:
$expected"

cd "$e2e_root"
shopt -s nullglob
guide=(docs/*.md)
[ "${#guide[@]}" -gt 0 ] || e2e_fail "no pages in docs/"
broken=$(check_links . README.md "${guide[@]}")
[ -z "$broken" ] || e2e_fail "broken links:
$broken"
echo "ok: the links of README.md and ${#guide[@]} pages of docs/ resolve"

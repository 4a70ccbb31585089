# Shared part of the end-to-end tests, sourced by bash: a private work directory, one
# sandbox per test (always stopped, also on failure), the fixture settings and failure
# reports.

set -euo pipefail

e2e_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
e2e_work=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-e2e.XXXXXX")
e2e_sandbox_pid=""

e2e_cleanup() {
  [ -n "$e2e_sandbox_pid" ] && kill "$e2e_sandbox_pid" 2>/dev/null
  rm -rf "$e2e_work"
}
trap e2e_cleanup EXIT

e2e_fail() {
  echo "FAIL: $*"
  for f in "$e2e_work"/stdout "$e2e_work"/stderr; do
    [ -f "$f" ] && { echo "--- $(basename "$f"):"; cat -A "$f" | head -n 120; }
  done
  exit 1
}

# e2e_copy_tree DIR: a fresh copy of the source tree in DIR, without build directories and
# what .gitignore leaves out.
e2e_copy_tree() {
  mkdir -p "$1"
  tar -C "$e2e_root" --exclude=./.git --exclude='./build*' --exclude=./sandbox/node_modules \
    --exclude=./fuzz/corpus-work -cf - . | tar -C "$1" -xf - || e2e_fail "copying the source tree"
}

e2e_require_sandbox() {
  command -v node >/dev/null 2>&1 || e2e_fail "node not found"
  [ -f "$e2e_root/sandbox/node_modules/graphql/package.json" ] ||
    e2e_fail "sandbox npm packages not installed (run: cd $e2e_root/sandbox && npm ci)"
}

# json_field JSON NAME: one top-level member of a JSON object, as text.
json_field() {
  node -e 'process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]]))' "$1" "$2"
}

# fixture PATH: a value of sandbox/fixtures.json, e.g. developmentAccount.email.
fixture() {
  node -e 'const f=require(process.argv[1]); process.stdout.write(String(process.argv[2].split(".").reduce((o,k)=>o[k],f)))' \
    "$e2e_root/sandbox/fixtures.json" "$1"
}

# Starts a sandbox and sets sandbox_https, sandbox_http and sandbox_ca. Its output, the
# shutdown counts included, goes to $e2e_work/sandbox.log.
e2e_start_sandbox() {
  local ready
  ready=$(SANDBOX_LOG="$e2e_work/sandbox.log" sh "$e2e_root/sandbox/start.sh") ||
    e2e_fail "the sandbox did not start"
  e2e_sandbox_pid=$(json_field "$ready" pid)
  sandbox_https=$(json_field "$ready" https)
  sandbox_http=$(json_field "$ready" http)
  sandbox_ca=$(json_field "$ready" caFile)
}

# Stops the sandbox and waits (at most 10 s) until it has written its shutdown counts.
e2e_stop_sandbox() {
  local pid=$e2e_sandbox_pid tries=0
  e2e_sandbox_pid=""
  kill "$pid" 2>/dev/null || e2e_fail "the sandbox (pid $pid) had already ended"
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -gt 100 ] && { kill -9 "$pid" 2>/dev/null; e2e_fail "the sandbox did not stop"; }
    sleep 0.1
  done
}

# The shutdown counts of the stopped sandbox's HTTPS listener, as "CONNECTIONS REQUESTS".
e2e_https_counts() {
  local line
  line=$(grep '"stopped"' "$e2e_work/sandbox.log") || e2e_fail "no shutdown line in the sandbox log"
  node -e 'const c=JSON.parse(process.argv[1]).https; process.stdout.write(c.connections+" "+c.requests)' "$line"
}

# The fixture settings of nimbrel-demo as NAME=VALUE words, the sandbox's SANDBOX_*
# replacements honoured as the sandbox honours them.
e2e_demo_env() {
  printf '%s\n' \
    "SSL_CERT_FILE=$sandbox_ca" \
    "NIMBREL_HOST=localhost:$sandbox_https" \
    "NIMBREL_PUBLIC_KEY_FILE=$e2e_root/sandbox/keys/development-public-key.pem" \
    "NIMBREL_CLIENT_ID=${SANDBOX_CLIENT_ID:-$(fixture developmentApplication.clientId)}" \
    "NIMBREL_APP_SECRET=${SANDBOX_APP_SECRET:-$(fixture developmentApplication.appSecret)}" \
    "NIMBREL_SAMPLE_EMAIL=${SANDBOX_EMAIL:-$(fixture developmentAccount.email)}" \
    "NIMBREL_SAMPLE_PASSWORD=${SANDBOX_PASSWORD-$(fixture developmentAccount.password)}"
}

# e2e_extract_examples DIR PAGE...: each block of the Markdown pages marked by the line
# `<!-- example: NAME -->` just before its ```cpp fence, as DIR/NAME.cpp; prints the names,
# one a line. A marker that is malformed or not followed by a ```cpp block, an empty or
# unclosed block and a name marked twice (in any of the pages) fail, naming the place.
e2e_extract_examples() {
  local dir=$1
  shift
  mkdir -p "$dir"
  awk -v dir="$dir" '
    function fail(where, why) {
      print where ": " why | "cat 1>&2"
      failed = 1
      exit 1
    }
    function unclosed() {
      if (pending != "") fail(seen[pending], "the example " pending " is not a ```cpp block")
      if (file != "") fail(opened, "the example " name " is not closed")
    }
    FNR == 1 { unclosed() }
    pending != "" {
      if ($0 != "```cpp") unclosed()
      name = pending
      pending = ""
      file = dir "/" name ".cpp"
      opened = FILENAME ":" FNR
      lines = 0
      next
    }
    /^<!-- *example/ {
      if ($0 !~ /^<!-- example: [a-z_]+ -->$/) fail(FILENAME ":" FNR, "a malformed example marker")
      if ($3 in seen) fail(FILENAME ":" FNR, "the example " $3 " is marked again, first at " seen[$3])
      seen[$3] = FILENAME ":" FNR
      pending = $3
      next
    }
    file != "" && /^```$/ {
      if (lines == 0) fail(opened, "the example " name " is empty")
      close(file)
      print name
      file = ""
      next
    }
    file != "" { print > file; lines++ }
    END {
      if (failed) exit 1
      unclosed()
    }
  ' "$@"
}

#!/bin/sh
# Starts the sandbox in the background, waits (at most 20 s) until both endpoints listen,
# and prints its ready line: {"https":PORT,"http":PORT,"caFile":PATH,"pid":PID}.
# Stop it with: kill PID. Its output (the shutdown counts included) goes to $SANDBOX_LOG
# when that is set, otherwise nowhere once it is ready. Exits 1 with the reason when the
# sandbox cannot start.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sandbox-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=${SANDBOX_LOG:-$work/sandbox.log}

node "$here/server.js" --ready-file "$work/ready.json" </dev/null >"$log" 2>&1 &
pid=$!

tries=0
while [ ! -s "$work/ready.json" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "sandbox did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    kill "$pid" 2>/dev/null || true
    echo "sandbox not ready after 20 s:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
cat "$work/ready.json"

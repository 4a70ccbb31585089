#!/bin/sh
# Runs the sandbox's tests with Node's test runner; exits 77 (skipped) when Node or the
# installed npm packages are missing, so that ctest reports a skip, not a failure.
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node not found" >&2
  exit 77
fi
if [ ! -f "$here/node_modules/graphql/package.json" ]; then
  echo "skipped: sandbox npm packages not installed (run: cd $here && npm ci)" >&2
  exit 77
fi
cd "$here" && exec node --test test/*.test.js

#!/usr/bin/env bash
# End-to-end runs of nimbrel-demo against a sandbox of its own.
#   demo_test.sh CASE DEMO
# CASE: success | wrong-secret | wrong-password | terminal | no-color
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1

case_name=${1:?case}
demo=${2:?path of nimbrel-demo}
e2e_require_sandbox

tab=$'\t'
dated='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# run_demo [NAME=VALUE...]: runs the demo with the fixture settings, the given ones on top,
# standard output and standard error to files; sets demo_status.
run_demo() {
  local settings
  mapfile -t settings < <(e2e_demo_env)
  demo_status=0
  env "${settings[@]}" "$@" "$demo" </dev/null >"$e2e_work/stdout" 2>"$e2e_work/stderr" ||
    demo_status=$?
}

# run_demo_in_terminal [NAME=VALUE...]: the same with the demo's standard output and
# standard error on a pseudo-terminal; what it shows lands in $e2e_work/stdout.
run_demo_in_terminal() {
  command -v script >/dev/null 2>&1 || e2e_fail "script (bsdutils) not found"
  local settings
  mapfile -t settings < <(e2e_demo_env)
  demo_status=0
  env "${settings[@]}" TERM=xterm "$@" script -qec "$(printf '%q' "$demo")" /dev/null \
    </dev/null >"$e2e_work/stdout" 2>"$e2e_work/stderr" || demo_status=$?
}

expect_status() {
  [ "$demo_status" -eq "$1" ] || e2e_fail "exit status $demo_status, expected $1"
}

expect_stdout_line() {  # a whole line, as written
  grep -qFx -- "$1" "$e2e_work/stdout" || e2e_fail "no line '$1' on standard output"
}

expect_stdout_lacks() {
  ! grep -q -- "$1" "$e2e_work/stdout" || e2e_fail "standard output holds '$1'"
}

# expect_one_stderr_line TEXT: standard error is one dated log line ending in TEXT.
expect_one_stderr_line() {
  local lines
  lines=$(wc -l <"$e2e_work/stderr")
  [ "$lines" -eq 1 ] || e2e_fail "$lines lines on standard error, expected 1"
  grep -qE "${dated}" "$e2e_work/stderr" || e2e_fail "the standard error line is not dated"
  [ "$(cut -c21- "$e2e_work/stderr")" = "$1" ] ||
    e2e_fail "standard error line is not '<date> <time> $1'"
}

# expect_counts CONNECTIONS REQUESTS: what the sandbox saw on its HTTPS endpoint.
expect_counts() {
  e2e_stop_sandbox
  local counts
  counts=$(e2e_https_counts)
  [ "$counts" = "$1 $2" ] ||
    e2e_fail "the sandbox counted (connections requests) '$counts', expected '$1 $2'"
}

# Both records: the login's account and the status check's answer.
expect_success_records() {
  expect_stdout_line "${tab}\"Login\": {"
  expect_stdout_line "${tab}${tab}\"Email\": \"$(fixture developmentAccount.email)\","
  expect_stdout_line "${tab}${tab}\"LoginsCount\": 1,"
  expect_stdout_line "${tab}\"CheckLoginStatus\": {"
  expect_stdout_line "${tab}${tab}\"Status\": true"
}

e2e_start_sandbox
case "$case_name" in
  success)
    run_demo
    expect_status 0
    expect_success_records
    [ -s "$e2e_work/stderr" ] && e2e_fail "standard error is not empty"
    ! grep -q $'\e' "$e2e_work/stdout" || e2e_fail "escape characters on a pipe"
    # Every answer echoed on standard output: none carries an error entry, so the sandbox
    # parsed and validated each document the client sent.
    expect_stdout_lacks '"errors"'
    # Token exchange, login and status check over one kept-alive connection.
    expect_counts 1 3
    ;;
  wrong-secret)
    run_demo NIMBREL_APP_SECRET=00000000000000000000000000000000
    expect_status 1
    expect_one_stderr_line "invalid client ID or application secret"
    [ -s "$e2e_work/stdout" ] && e2e_fail "standard output is not empty"
    # The failed exchange is the only request.
    expect_counts 1 1
    ;;
  wrong-password)
    run_demo NIMBREL_SAMPLE_PASSWORD=not-the-password
    expect_status 0
    expect_one_stderr_line ">>>>Login failed: wrong password"
    # The login's answer carries the service's refusal, not a complaint about the document.
    grep -qE '^ +"code": 2006,$' "$e2e_work/stdout" || e2e_fail "no error code 2006 in the login answer"
    ! grep -qE '"code": 100[0-9]' "$e2e_work/stdout" || e2e_fail "a request-level error code"
    # No account record, and the status check still runs, with the empty token.
    expect_stdout_lacks "^${tab}\"Login\""
    expect_stdout_line "${tab}\"CheckLoginStatus\": {"
    expect_stdout_line "${tab}${tab}\"Status\": false"
    # An error answer does not cost the connection.
    expect_counts 1 3
    ;;
  terminal)
    run_demo_in_terminal
    expect_status 0
    grep -q $'\e\\[[0-9;]*m' "$e2e_work/stdout" || e2e_fail "no colour sequences on a terminal"
    tr -d '\r' <"$e2e_work/stdout" >"$e2e_work/plain" && mv "$e2e_work/plain" "$e2e_work/stdout"
    expect_stdout_line "${tab}${tab}\"Status\": true"
    expect_counts 1 3
    ;;
  no-color)
    # Set but empty still means no colour.
    run_demo_in_terminal NO_COLOR=
    expect_status 0
    ! grep -q $'\e' "$e2e_work/stdout" || e2e_fail "escape characters with NO_COLOR set"
    tr -d '\r' <"$e2e_work/stdout" >"$e2e_work/plain" && mv "$e2e_work/plain" "$e2e_work/stdout"
    expect_success_records
    expect_counts 1 3
    ;;
  *)
    e2e_fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"

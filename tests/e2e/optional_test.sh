#!/usr/bin/env bash
# Configures the project as the top project with packages hidden, as on a machine with the
# libraries' and the demo's packages alone: each part whose packages are missing is left
# out with one status line naming them; NIMBREL_REQUIRE_ALL turns that into an error.
#   optional_test.sh CMAKE GENERATOR CXX_COMPILER
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1

cmake=${1:?cmake}
generator=${2:?generator}
compiler=${3:?compiler}

# The lines that say what is left out, and the errors that NIMBREL_REQUIRE_ALL makes.
out="-- nimbrel: leaving out"
tests_out="$out the tests in tests/, which need GTest (libgtest-dev libgmock-dev)"
asio_out="$out the Asio cases of async_loop_test and completion_throw_test, which need Asio (libasio-dev)"
bench_out="$out the benchmarks, which need"
tests_error="nimbrel: the tests in tests/ need GTest (libgtest-dev libgmock-dev), not found here"
asio_error="nimbrel: the Asio cases of async_loop_test and completion_throw_test need Asio (libasio-dev), not found here"
bench_error="nimbrel: the benchmarks need simdjson (libsimdjson-dev), not found here"
json="nlohmann_json (nlohmann-json3-dev)"
every_package="GTest benchmark nlohmann_json simdjson Asio"
asio="Asio (libasio-dev)"
every_bench="benchmark (libbenchmark-dev), $json, simdjson (libsimdjson-dev), $asio"

# NAME|HIDDEN PACKAGES|NIMBREL_REQUIRE_ALL|EXPECTED: with the option off, EXPECTED is every
# line the configure prints about what it leaves out, in order, separated by ';'; with it
# on, the configure fails and EXPECTED is its error.
cases=(
  "the libraries' packages alone|$every_package|OFF|$tests_out;$bench_out $every_bench"
  "one benchmark package and Asio|nlohmann_json Asio|OFF|$asio_out;$bench_out $json, $asio"
  "every package, all required||ON|"
  "GoogleTest, all required|GTest|ON|$tests_error"
  "a benchmark package, all required|simdjson|ON|$bench_error"
  "Asio, all required|Asio|ON|$asio_error"
)

n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name hidden require expected <<<"$entry"
  n=$((n + 1))
  args=(-S "$e2e_root" -B "$e2e_work/build-$n" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DNIMBREL_REQUIRE_ALL="$require")
  for package in $hidden; do
    args+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
  done
  status=0
  "$cmake" "${args[@]}" >"$e2e_work/stdout" 2>"$e2e_work/stderr" || status=$?
  if [ "$require" = OFF ] || [ -z "$hidden" ]; then
    [ "$status" -eq 0 ] || e2e_fail "$name: the configure failed with status $status"
    lines=$(grep -F -e 'nimbrel: leaving out' "$e2e_work/stdout" | paste -sd ';' || true)
    [ "$lines" = "$expected" ] || e2e_fail "$name: the lines about what is left out are
$lines
expected
$expected"
  else
    [ "$status" -ne 0 ] || e2e_fail "$name: the configure succeeded"
    # CMake wraps an error's text; compare it with the lines joined.
    error=$(tr -s ' \n' '  ' <"$e2e_work/stderr")
    [[ "$error" == *"$expected"* ]] || e2e_fail "$name: the error does not say '$expected'"
  fi
done
echo "ok: $n configures"

#!/usr/bin/env bash
# Installs the built project into a fresh prefix, builds tests/consumer against that
# prefix alone (a copy of it, away from the source tree), and runs it against a sandbox.
#   consumer_test.sh BUILD_DIR GENERATOR MAKE_PROGRAM CXX_COMPILER BUILD_TYPE CXX_FLAGS
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1

build_dir=${1:?build directory}
generator=${2:?generator}
make_program=${3:-}
compiler=${4:?compiler}
build_type=${5:-}
cxx_flags=${6:-}
e2e_require_sandbox

prefix="$e2e_work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$e2e_work/install.log" 2>&1 ||
  { cat "$e2e_work/install.log"; e2e_fail "cmake --install"; }

cp -R "$e2e_root/tests/consumer" "$e2e_work/src"
configure=(cmake -S "$e2e_work/src" -B "$e2e_work/build" -G "$generator"
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type"
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
[ -n "$make_program" ] && configure+=(-DCMAKE_MAKE_PROGRAM="$make_program")
"${configure[@]}" >"$e2e_work/configure.log" 2>&1 ||
  { cat "$e2e_work/configure.log"; e2e_fail "configuring the consumer"; }
cmake --build "$e2e_work/build" >"$e2e_work/build.log" 2>&1 ||
  { cat "$e2e_work/build.log"; e2e_fail "building the consumer"; }

# The package came from the prefix, and nothing of the source tree reached the compiler.
grep -qx "nimbrel_DIR:PATH=$prefix/.*" "$e2e_work/build/CMakeCache.txt" ||
  e2e_fail "find_package(nimbrel) did not take the package from $prefix"
! grep -qF "$e2e_root" "$e2e_work/build/compile_commands.json" ||
  e2e_fail "the consumer's compile commands name the source tree $e2e_root"

e2e_start_sandbox
client_id=${SANDBOX_CLIENT_ID:-$(fixture developmentApplication.clientId)}
email=${SANDBOX_EMAIL:-$(fixture developmentAccount.email)}
status=0
SSL_CERT_FILE="$sandbox_ca" "$e2e_work/build/nimbrel_consumer" \
  "localhost:$sandbox_https" "127.0.0.1:$sandbox_http" "$client_id" \
  "${SANDBOX_APP_SECRET:-$(fixture developmentApplication.appSecret)}" "$email" \
  "${SANDBOX_PASSWORD-$(fixture developmentAccount.password)}" \
  >"$e2e_work/stdout" 2>"$e2e_work/stderr" || status=$?
[ "$status" -eq 0 ] || e2e_fail "the consumer exited with status $status"

expected="graphql: access token of 64 characters
graphql: wrong secret: invalid client ID or application secret
service: logged in $email, logins 1, token of 64 characters
service: status true 200 logged in"
[ "$(cat "$e2e_work/stdout")" = "$expected" ] ||
  e2e_fail "the consumer's output differs from:
$expected"
echo "ok: consumer"

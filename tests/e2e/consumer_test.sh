#!/usr/bin/env bash
# Builds tests/consumer (a copy of it, away from the source tree) with the examples of the
# README and the guide in docs/, taken as they stand, and runs the programs against a
# sandbox.
#   consumer_test.sh installed BUILD_DIR GENERATOR MAKE_PROGRAM CXX_COMPILER BUILD_TYPE CXX_FLAGS
#     installs the built project into a fresh prefix and builds against that prefix alone,
#     through the CMake package and through pkg-config;
#   consumer_test.sh subproject - GENERATOR ...
#     builds against a fresh copy of the source tree taken in with add_subdirectory.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1

mode=${1:?installed or subproject}
build_dir=${2:?build directory}
generator=${3:?generator}
make_program=${4:-}
compiler=${5:?compiler}
build_type=${6:-}
cxx_flags=${7:-}
e2e_require_sandbox

# The consumer's sources: main.cpp and each block of the README and the guide marked
# <!-- example: NAME -->.
src="$e2e_work/src"
cp -R "$e2e_root/tests/consumer" "$src"
shopt -s nullglob
examples=$(cd "$e2e_root" && e2e_extract_examples "$src/examples" README.md docs/*.md) ||
  e2e_fail "the examples of the README and docs/ are not marked soundly"
for name in login testing; do
  grep -qx "$name" <<<"$examples" || e2e_fail "no page has an example marked '$name'"
done

configure=(cmake -S "$src" -B "$e2e_work/build" -G "$generator" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type"
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
[ -n "$make_program" ] && configure+=(-DCMAKE_MAKE_PROGRAM="$make_program")
prefix="$e2e_work/prefix"
if [ "$mode" = installed ]; then
  cmake --install "$build_dir" --prefix "$prefix" >"$e2e_work/install.log" 2>&1 ||
    { cat "$e2e_work/install.log"; e2e_fail "cmake --install"; }
  ! find "$prefix" -path '*internal*' | grep -q . || e2e_fail "headers of internal/ were installed"
  configure+=(-DCMAKE_PREFIX_PATH="$prefix")
else
  tree="$e2e_work/tree"
  e2e_copy_tree "$tree"
  configure+=(-DNIMBREL_SOURCE="$tree")
fi
"${configure[@]}" >"$e2e_work/configure.log" 2>&1 ||
  { cat "$e2e_work/configure.log"; e2e_fail "configuring the consumer"; }
cmake --build "$e2e_work/build" -j "$(nproc)" >"$e2e_work/build.log" 2>&1 ||
  { cat "$e2e_work/build.log"; e2e_fail "building the consumer"; }

# The library came from the prefix or the copy, and nothing of the source tree reached
# the compiler.
if [ "$mode" = installed ]; then
  grep -qx "nimbrel_DIR:PATH=$prefix/.*" "$e2e_work/build/CMakeCache.txt" ||
    e2e_fail "find_package(nimbrel) did not take the package from $prefix"
else
  cmake --install "$e2e_work/build" --prefix "$prefix" >"$e2e_work/install.log" 2>&1 ||
    { cat "$e2e_work/install.log"; e2e_fail "cmake --install of the consumer"; }
  ! find "$prefix" -type f | grep -q . || e2e_fail "the nimbrel subproject installed files"
fi
! grep -qF "$e2e_root/" "$e2e_work/build/compile_commands.json" ||
  e2e_fail "the consumer's compile commands name the source tree $e2e_root"

e2e_start_sandbox
client_id=${SANDBOX_CLIENT_ID:-$(fixture developmentApplication.clientId)}
app_secret=${SANDBOX_APP_SECRET:-$(fixture developmentApplication.appSecret)}
email=${SANDBOX_EMAIL:-$(fixture developmentAccount.email)}
password=${SANDBOX_PASSWORD-$(fixture developmentAccount.password)}

# run NAME PROGRAM ARGS...: runs one program, its output kept in $e2e_work/stdout.
run() {
  local name=$1 status=0
  shift
  "$@" >"$e2e_work/stdout" 2>"$e2e_work/stderr" || status=$?
  [ "$status" -eq 0 ] || e2e_fail "$name exited with status $status"
}

run "the consumer" env SSL_CERT_FILE="$sandbox_ca" "$e2e_work/build/nimbrel_consumer" \
  "localhost:$sandbox_https" "127.0.0.1:$sandbox_http" "$client_id" "$app_secret" "$email" \
  "$password"
expected="graphql: access token of 64 characters
graphql: wrong secret: invalid client ID or application secret
service: logged in $email, logins 1, token of 64 characters
service: status true 200 logged in"
[ "$(cat "$e2e_work/stdout")" = "$expected" ] ||
  e2e_fail "the consumer's output differs from:
$expected"

login_args=("127.0.0.1:$sandbox_http" "$client_id" "$app_secret" "$email" "$password")
run "the login example" "$e2e_work/build/login" "${login_args[@]}"
[ "$(cat "$e2e_work/stdout")" = "$email: logged in" ] ||
  e2e_fail "the login example printed other than '$email: logged in'"

run "the testing example" "$e2e_work/build/testing"
[ "$(cat "$e2e_work/stdout")" = passed ] ||
  e2e_fail "the testing example printed other than 'passed': $(cat "$e2e_work/stdout")"

if [ "$mode" = installed ]; then
  # Every example built by hand with nothing but the flags pkg-config gives: the service's
  # package for those that use the service client, the test doubles' for those that use
  # them, the GraphQL client's for the others.
  pc_dir=$(dirname "$(find "$prefix" -name nimbrel-service.pc)")
  for example in "$src"/examples/*.cpp; do
    name=$(basename "$example" .cpp)
    package=nimbrel-graphql
    grep -q '#include <nimbrel/testing/' "$example" && package=nimbrel-testing
    grep -q '#include <nimbrel/nimbrel.h>' "$example" && package=nimbrel-service
    # shellcheck disable=SC2086 # the flags are words
    "$compiler" $cxx_flags -std=c++20 -o "$e2e_work/$name-pc" "$example" \
      $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs "$package") \
      >"$e2e_work/pc.log" 2>&1 ||
      { cat "$e2e_work/pc.log"; e2e_fail "building the $name example with $package's pkg-config flags"; }
  done
  [ -x "$e2e_work/repos-pc" ] || e2e_fail "no GraphQL-only example was built with pkg-config"
  run "the testing example built with pkg-config" env LD_LIBRARY_PATH="$pc_dir/.." \
    "$e2e_work/testing-pc"
  run "the login example built with pkg-config" env LD_LIBRARY_PATH="$pc_dir/.." \
    "$e2e_work/login-pc" "${login_args[@]}"
fi
echo "ok: consumer ($mode)"

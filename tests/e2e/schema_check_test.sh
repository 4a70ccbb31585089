#!/usr/bin/env bash
# Builds tests/schema_consumer: with a wrong record the build fails with the diagnostic at
# the record's line, and with the record put right it builds.
#   schema_check_test.sh installed BUILD_DIR GENERATOR MAKE_PROGRAM CXX_COMPILER BUILD_TYPE CXX_FLAGS
#     against the built project installed into a fresh prefix;
#   schema_check_test.sh subproject - GENERATOR ...
#     against a fresh copy of the source tree taken in with add_subdirectory.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1

mode=${1:?installed or subproject}
build_dir=${2:?build directory}
generator=${3:?generator}
make_program=${4:-}
compiler=${5:?compiler}
build_type=${6:-}
cxx_flags=${7:-}

src="$e2e_work/src"
cp -R "$e2e_root/tests/schema_consumer" "$src"
if [ "$mode" = installed ]; then
  prefix="$e2e_work/prefix"
  cmake --install "$build_dir" --prefix "$prefix" >"$e2e_work/install.log" 2>&1 ||
    { cat "$e2e_work/install.log"; e2e_fail "cmake --install"; }
  library=(-DCMAKE_PREFIX_PATH="$prefix")
else
  tree="$e2e_work/tree"
  e2e_copy_tree "$tree"
  library=(-DNIMBREL_SOURCE="$tree")
fi

# build WRONG: configures and builds the consumer, its output in $e2e_work/stdout. Both
# builds share one directory, so that a subproject's library is compiled once.
build() {
  local configure=(cmake -S "$src" -B "$e2e_work/build" -G "$generator"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "${library[@]}"
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type"
    -DCMAKE_CXX_FLAGS="$cxx_flags" -DWRONG_RECORD="$1")
  [ -n "$make_program" ] && configure+=(-DCMAKE_MAKE_PROGRAM="$make_program")
  "${configure[@]}" >"$e2e_work/stdout" 2>&1 || e2e_fail "configuring the consumer"
  cmake --build "$e2e_work/build" -j "$(nproc)" --target record_check_check \
    >"$e2e_work/stdout" 2>&1
}

! build ON || e2e_fail "the consumer with a wrong record built"
line=$(grep -n 'the wrong record' "$src/records.h" | cut -d: -f1)
expected="$src/records.h:$line: error: RepoQuery::Repository::Stras (repository.stras): Repository has no field \"stras\"; did you mean \"stars\"? (schema line 4)"
grep -qxF "$expected" "$e2e_work/stdout" || e2e_fail "the build did not report:
$expected"
build OFF || e2e_fail "the consumer with its records put right did not build"
echo "ok: records checked as the consumer builds ($mode)"

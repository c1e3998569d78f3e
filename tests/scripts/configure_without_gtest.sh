#!/usr/bin/env bash
# Without GoogleTest the configure still succeeds, says once that the tests
# are off, and leaves kormix to be built (and no test). GoogleTest is hidden
# from find_package rather than removed from the machine.
# Arguments: binary, source dir, build dir.
set -euo pipefail
source_dir="$2"
build_dir="$3"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/kormix-without-tests.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
status=0
fail() { echo "FAIL: $*"; status=1; }

if ! cmake -S "$source_dir" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     ${compiler:+-DCMAKE_CXX_COMPILER="$compiler"} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
     >"$tmp/configure.log" 2>&1; then
  cat "$tmp/configure.log"
  echo "FAIL: the configure without GoogleTest failed"
  exit 1
fi
notes="$(grep -c 'GoogleTest not found: the tests are off' "$tmp/configure.log" || true)"
[ "$notes" -eq 1 ] || { fail "the note that the tests are off appears $notes times:"; cat "$tmp/configure.log"; }
! grep -qi 'error\|warning' "$tmp/configure.log" || { fail "the configure complained:"; cat "$tmp/configure.log"; }
# kormix can be built, and nothing of the tests is.
ninja -C "$tmp/build" -n kormix >/dev/null || fail "no way to build kormix"
! grep -q 'e2e_tests\|libgtest' "$tmp/build/build.ninja" || fail "the build still names the tests"
[ ! -e "$tmp/build/tests" ] || fail "the tests directory was configured"

# Asked for no tests, it says nothing about them.
cmake -S "$source_dir" -B "$tmp/build" -DKORMIX_BUILD_TESTS=OFF >"$tmp/configure.log" 2>&1 || fail "the configure with KORMIX_BUILD_TESTS=OFF failed"
! grep -q 'GoogleTest' "$tmp/configure.log" || fail "KORMIX_BUILD_TESTS=OFF still mentions GoogleTest"

[ "$status" -eq 0 ] && echo "ok: without GoogleTest the configure builds kormix alone and says so once"
exit "$status"

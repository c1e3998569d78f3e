#!/usr/bin/env bash
# Installs what a fresh machine lacks, builds the preset (default or asan)
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

# Debian's packages for the build and the tests: tool, then package.
source scripts/lib/prerequisites.sh
mapfile -t need < <(missing_packages <<'TOOLS'
cmake cmake
ninja ninja-build
g++ g++
strace strace
groff groff-base
man man-db
TOOLS
)
[ "$(id -u)" -ne 0 ] || command -v setpriv >/dev/null || need+=(util-linux)
# GoogleTest is a library: asked of dpkg where there is one, else left to the
# configure, which says when it finds none.
if command -v dpkg-query >/dev/null; then
  [ "$(dpkg-query -W -f='${db:Status-Status}' libgtest-dev 2>/dev/null)" = installed ] || need+=(libgtest-dev)
fi
install_packages "${need[@]}"

if ! configure_log="$(cmake --preset "$preset" -DKORMIX_BUILD_TESTS=ON 2>&1)"; then
  printf '%s\n' "$configure_log"
  exit 1
fi
# This command is for running the tests: without them it fails, rather than
# passing with nothing tested.
if grep -q 'GoogleTest not found' <<<"$configure_log"; then
  echo "test.sh: the configure found no GoogleTest, so there are no tests to run (install libgtest-dev)" >&2
  exit 1
fi
cmake --build --preset "$preset"
ctest --preset "$preset" --no-tests=error

#!/usr/bin/env bash
# Installs what a fresh machine lacks, builds the preset (default or asan)
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
need=()
for tool in cmake ninja g++ strace; do command -v "$tool" >/dev/null || need+=("$tool"); done
[ -e /usr/lib/x86_64-linux-gnu/libgtest.a ] || [ -e /usr/lib/libgtest.a ] || [ -e /usr/lib/aarch64-linux-gnu/libgtest.a ] || need+=(libgtest-dev)
if [ ${#need[@]} -gt 0 ]; then
  pkgs=()
  for n in "${need[@]}"; do case "$n" in g++) pkgs+=(g++);; ninja) pkgs+=(ninja-build);; *) pkgs+=("$n");; esac; done
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${pkgs[@]}"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"

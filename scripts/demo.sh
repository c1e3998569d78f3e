#!/usr/bin/env bash
# Runs the empty-file sweep on the bundled example (examples/sweep) in a
# temporary copy and shows what it did: the tree before and after, the bytes
# of filekill.lst and the exit code. The checkout itself is never touched.
#
# Builds the optimised kormix first (installing cmake, ninja and g++ with
# apt-get when they are missing; the program needs no GoogleTest). Set
# KORMIX=/path/to/kormix to run a binary you already have instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$PWD"

if [ -z "${KORMIX:-}" ]; then
  need=()
  for tool in cmake ninja g++; do command -v "$tool" >/dev/null || need+=("$tool"); done
  if [ ${#need[@]} -gt 0 ]; then
    pkgs=()
    for n in "${need[@]}"; do case "$n" in ninja) pkgs+=(ninja-build);; *) pkgs+=("$n");; esac; done
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    echo "Installing ${pkgs[*]} ..."
    $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${pkgs[@]}"
  fi
  log="$(mktemp "${TMPDIR:-/tmp}/kormix-demo-build.XXXXXX")"
  echo "Building kormix (cmake --preset default) ..."
  if ! { [ -f build/default/build.ninja ] || cmake --preset default; } >"$log" 2>&1 ||
     ! cmake --build --preset default --target kormix >>"$log" 2>&1; then
    cat "$log"; rm -f "$log"
    echo "demo: the build failed" >&2
    exit 1
  fi
  rm -f "$log"
  KORMIX="$source_dir/build/default/kormix"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kormix-demo.XXXXXX")"
output="$(mktemp "${TMPDIR:-/tmp}/kormix-demo-output.XXXXXX")"
trap 'rm -rf "$work" "$output"' EXIT
cp -R "$source_dir/examples/sweep/." "$work/"

show_tree() {
  (cd "$work" && find . -mindepth 1 -printf '%P\t%y\t%s\n' | LC_ALL=C sort |
    while IFS=$'\t' read -r name type size; do
      if [ "$type" = d ]; then printf '  %-20s %s\n' "$name/" "(directory)"
      else printf '  %-20s %6s bytes\n' "$name" "$size"; fi
    done)
}

echo "Working in a temporary copy of examples/sweep (removed when the demo ends)."
echo
echo "Files.lst (od -c, so the CR LF line ends show):"
od -c "$work/Files.lst" | sed 's/^/  /'
echo
echo "Before:"
show_tree
echo
echo "Running: kormix   (no arguments: the empty-file sweep)"
set +e
(cd "$work" && "$KORMIX" </dev/null >"$output" 2>&1)
code=$?
set -e
if [ -s "$output" ]; then
  echo "kormix printed (od -c):"
  od -c "$output" | sed 's/^/  /'
else
  echo "kormix printed nothing."
fi
echo "Exit code: $code"
echo
echo "After:"
show_tree
echo
if [ -f "$work/filekill.lst" ]; then
  echo "filekill.lst (od -c):"
  od -c "$work/filekill.lst" | sed 's/^/  /'
else
  echo "filekill.lst was not written."
fi
echo
echo "A later 'kormix /D' would delete every name recorded there that exists again, then filekill.lst itself."

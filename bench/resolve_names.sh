#!/usr/bin/env bash
# Name resolution cost: N upper-case DOS names resolved in a directory of N
# host entries, spelled in lower case (rules 1 and 2: one fstatat each) and
# in mixed case (rule 3: the directory index), for N = 10,000 and 100,000.
# Prints the seconds of each run, the time ratio of the two sizes (linear
# growth gives about 10; the goal is at most 12) and the system calls per
# lookup of the lower-case case, counted with strace.
#
# usage: bench/resolve_names.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target bench_resolve_names >/dev/null
driver="$build/bench_resolve_names"
small=10000
large=100000
repeat="${REPEAT:-3}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The best of a few runs, so that a busy moment of the machine does not count.
best() {
  local dir="$1" n="$2" kind="$3" best="" t
  for _ in $(seq "$repeat"); do
    t=$("$driver" resolve "$dir" "$n" "$kind")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" -eq 1 ]; then best="$t"; fi
  done
  echo "$best"
}

status=0
for kind in lower mixed; do
  for n in $small $large; do
    mkdir -p "$work/$kind-$n"
    "$driver" make "$work/$kind-$n" "$n" "$kind"
  done
  t_small=$(best "$work/$kind-$small" $small $kind)
  t_large=$(best "$work/$kind-$large" $large $kind)
  ratio=$(echo "$t_large / $t_small" | bc -l)
  printf '%s case: %d names %.4f s, %d names %.4f s, ratio %.2f (goal <= 12)\n' \
    "$kind" $small "$t_small" $large "$t_large" "$ratio"
  if [ "$(echo "$ratio > 12" | bc -l)" -eq 1 ]; then status=1; fi
done

if command -v strace >/dev/null; then
  # The layer's fixed start-up calls are measured with 0 names and taken off.
  count_calls() {
    strace -c -f -o "$work/strace.out" "$driver" resolve "$work/lower-$small" "$1" lower >/dev/null
    awk '$NF == "total" { print $4; exit }' "$work/strace.out"
  }
  base=$(count_calls 0)
  full=$(count_calls $small)
  printf 'lower case: %.2f system calls per lookup (%d calls for %d names, %d at start)\n' \
    "$(echo "($full - $base) / $small" | bc -l)" "$full" $small "$base"
else
  echo "strace is missing: system calls per lookup not counted"
fi
exit $status

#!/usr/bin/env bash
# Line I/O speed: a list of 1,000,000 names read with at_end_of_file and
# read_line and written back with write_line, next to wc -l and cp on the
# same file.
#
# usage: bench/line_io.sh [BUILD_DIR] [NAMES]   (default build/default, 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
count="${2:-1000000}"
[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target bench_line_io >/dev/null
driver="$build/bench_line_io"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "DIR%02d\\NAME%06d.TXT\r\n", i % 100, i }' >"$work/files.lst"
bytes=$(stat -c %s "$work/files.lst")
echo "list: $count names, $bytes bytes"

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }

"$driver" "$work" FILES.LST KILL.LST
cmp -s "$work/files.lst" "$work/kill.lst" || { echo "output differs from input" >&2; exit 1; }
t=$(seconds wc -l "$work/files.lst")
printf 'wc -l: %.3f s, %.0f lines/s\n' "$t" "$(echo "$count / $t" | bc -l)"
t=$(seconds cp "$work/files.lst" "$work/copy.lst")
printf 'cp:    %.3f s, %.0f lines/s\n' "$t" "$(echo "$count / $t" | bc -l)"

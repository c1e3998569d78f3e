#!/usr/bin/env bash
# Peak resident memory of kormix (GNU time -v, "Maximum resident set size")
# at each N of MEMORY_N_LIST (default "1000 1000000"):
#   sweep-lower   the sweep of N lower-case names, half of them empty; the
#                 goal: it must not grow with the list
#   recorded      kormix /D over a filekill.lst of N lower-case names
#   sweep-mixed   the sweep of N mixed-case names listed upper-case, which
#                 the directory index resolves; it grows with the directory
#                 (information, no goal)
# Runs on a tmpfs when it can (BENCH_FS=disk to use the work disk).
source "$(dirname "$0")/common.sh"

N_LIST="${MEMORY_N_LIST:-1000 1000000}"
GNU_TIME=/usr/bin/time

if ! "$GNU_TIME" -v true >/dev/null 2>&1; then
  ensure_tool /usr/bin/time time >/dev/null || true
  "$GNU_TIME" -v true >/dev/null 2>&1 || die "GNU time (/usr/bin/time -v) is missing"
fi
build_kormix
BENCH_FS="${BENCH_FS:-tmpfs}" setup_filesystems
base="${FS_DIRS[${#FS_DIRS[@]}-1]}"
fs="${FS_NAMES[${#FS_NAMES[@]}-1]}"
note "on $fs; N_LIST=$N_LIST"

peak_kb() {  # DIR ARGS...: runs kormix in DIR, prints its peak RSS in KiB
  local dir="$1"; shift
  cd "$dir"
  "$GNU_TIME" -v -o "$BENCH_BUILD/time.out" "$KORMIX" "$@" </dev/null >"$BENCH_OUT" 2>&1
  cd "$BENCH_ROOT"
  check_silent "kormix $*"
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$BENCH_BUILD/time.out"
}

declare -A peak
for n in $N_LIST; do
  dir="$base/lower-$n"
  note "N=$n: building the trees (untimed)"
  make_tree "$dir" "$n" lower half
  peak[sweep-lower,$n]="$(peak_kb "$dir")"
  check_gone "$dir" "$dir.empty" "kormix"
  rm -rf "$dir" "$dir".*

  dir="$base/recorded-$n"
  make_tree "$dir" "$n" lower none
  mv "$dir/Files.lst" "$dir/filekill.lst"
  peak[recorded,$n]="$(peak_kb "$dir" /D)"
  check_gone "$dir" "$dir.empty" "kormix /D"
  rm -rf "$dir" "$dir".*

  dir="$base/mixed-$n"
  make_tree "$dir" "$n" mixed half
  peak[sweep-mixed,$n]="$(peak_kb "$dir")"
  check_gone "$dir" "$dir.empty" "kormix"
  rm -rf "$dir" "$dir".*

  for what in sweep-lower recorded sweep-mixed; do
    printf 'memory %-5s N=%-7s %-12s peak RSS %8s KiB\n' "$fs" "$n" "$what" "${peak[$what,$n]}"
  done
done

first="${N_LIST%% *}"
last="${N_LIST##* }"
if [ "$first" != "$last" ]; then
  for what in sweep-lower recorded sweep-mixed; do
    r="$(ratio "${peak[$what,$last]}" "${peak[$what,$first]}")"
    printf 'memory %-5s %-12s peak(N=%s)/peak(N=%s) %8s\n' "$fs" "$what" "$last" "$first" "$r"
    [ "$what" = sweep-mixed ] || goal "memory $what peak(N=$last)/peak(N=$first)" "$r" 1.1
  done
fi

print_summary "peak memory"

#!/usr/bin/env bash
# Peak resident memory of kormix (GNU time -v, "Maximum resident set size")
# at each N of MEMORY_N_LIST (default "1000 1000000"):
#   sweep-list    the sweep of a Files.lst of N lines over a directory of
#                 1,000 files (fk000000.txt to fk000999.txt, half of them
#                 empty, listed over and over): the list grows, the
#                 directory does not. The goal: memory does not grow with N.
#   recorded      kormix /D over a filekill.lst of N names (the directory
#                 holds the N files, spelled as listed, which rule 1 finds:
#                 no directory index is needed). The goal: as sweep-list.
#   recorded-lower  the same with lower-case host names (information: rule 1
#                 keeps failing there, so the directory gets its index,
#                 which grows with the directory)
#   sweep-dir     the sweep of N lower-case names in a directory of N files,
#                 half empty (information: the directory index grows with
#                 the directory once a name needs it, as "Files.lst" does)
#   sweep-mixed   as sweep-dir with mixed-case names listed upper-case
#                 (information)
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
  "$GNU_TIME" -v -o "$BENCH_BUILD/time.$$.out" "$KORMIX" "$@" </dev/null >"$BENCH_OUT" 2>&1
  cd "$BENCH_ROOT"
  check_silent "kormix $*"
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$BENCH_BUILD/time.$$.out"
}

KINDS="sweep-list recorded recorded-lower sweep-dir sweep-mixed"
GOAL_KINDS="sweep-list recorded"

# A directory of 1,000 files and a Files.lst that lists them over and over,
# N lines in all: after the first round the empty ones are missing, so the
# Random open makes each again and the sweep deletes and records it again.
make_cycling_tree() {
  local dir="$1" n="$2"
  make_tree "$dir" 1000 lower half
  perl -e '
    my ($dir, $n) = @ARGV;
    open(my $l, ">", "$dir/Files.lst") or die;
    for my $i (0 .. $n - 1) { printf $l "fk%06d.txt\r\n", $i % 1000; }
    close($l) or die;
  ' "$dir" "$n"
}

declare -A peak
for n in $N_LIST; do
  note "N=$n: building the trees (untimed)"
  dir="$base/list-$n"
  make_cycling_tree "$dir" "$n"
  peak[sweep-list,$n]="$(peak_kb "$dir")"
  lines="$(tr -cd '\n' <"$dir/filekill.lst" | wc -c)"
  [ "$lines" -eq $(((n + 1) / 2)) ] || die "sweep-list: $lines names recorded, expected $(((n + 1) / 2))"
  rm -rf "$dir" "$dir".*

  for spelling in upper lower; do
    what=recorded
    [ "$spelling" = lower ] && what=recorded-lower
    dir="$base/$what-$n"
    make_tree "$dir" "$n" "$spelling" none
    mv "$dir/Files.lst" "$dir/filekill.lst"
    peak[$what,$n]="$(peak_kb "$dir" /D)"
    check_gone "$dir" "$dir.empty" "kormix /D"
    rm -rf "$dir" "$dir".*
  done

  dir="$base/lower-$n"
  make_tree "$dir" "$n" lower half
  peak[sweep-dir,$n]="$(peak_kb "$dir")"
  check_gone "$dir" "$dir.empty" "kormix"
  rm -rf "$dir" "$dir".*

  dir="$base/mixed-$n"
  make_tree "$dir" "$n" mixed half
  peak[sweep-mixed,$n]="$(peak_kb "$dir")"
  check_gone "$dir" "$dir.empty" "kormix"
  rm -rf "$dir" "$dir".*

  for what in $KINDS; do
    # A failed run dies inside the command substitution: stop here too.
    [ -n "${peak[$what,$n]}" ] || die "$what at N=$n gave no figure"
    printf 'memory %-5s N=%-7s %-14s peak RSS %8s KiB\n' "$fs" "$n" "$what" "${peak[$what,$n]}"
  done
done

first="${N_LIST%% *}"
last="${N_LIST##* }"
if [ "$first" != "$last" ]; then
  for what in $KINDS; do
    r="$(ratio "${peak[$what,$last]}" "${peak[$what,$first]}")"
    printf 'memory %-5s %-14s peak(N=%s)/peak(N=%s) %8s\n' "$fs" "$what" "$last" "$first" "$r"
    [[ " $GOAL_KINDS " == *" $what "* ]] && goal "memory $what peak(N=$last)/peak(N=$first)" "$r" 1.1
  done
fi

print_summary "peak memory"

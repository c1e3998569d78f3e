#!/usr/bin/env bash
# How the run time grows with the list, for every mix of names a list can be.
#
# Each mix is timed at N, 10 N and 100 N listed names (N = 2,000 and 20,000;
# SCALE_LARGE=1 adds N = 100,000 for the uniform trees, which then reach
# 1,000,000 names), median of REPEAT (3) runs, and the table gives
# time(10N) / time(N). A run linear in the list gives about 10; the goal is
# at most 12 for every mix and every N. The mixes (i is the name's number):
#   exact        FK-style host names spelled as listed (F0000001.TXT), odd ones kept
#   lower        lower-case host names listed in lower case (rule 2), odd ones kept
#   mixed        mixed-case host names (F0000001.Txt) listed upper case (rule 3)
#   missing      empty exact-named files alternating with names that do not
#                exist (the sweep creates each and deletes it)
#   interleaved  deleted, kept and missing names in turn, spelled exact, lower
#                and mixed in turn
#   index-only   empty exact-named files alternating with empty mixed-case ones
#                that only the index finds
#   d-exact      /D of recorded names spelled as on the host
#   d-pattern    /D of patterns, each matching one file (F0000001.T?T)
#   d-both       /D of exact names and patterns in turn
#   sub          the interleaved-spelling sweep over 10 subdirectories, the
#                names taking the directories in turn
#   d-sub        /D of exact names and patterns in turn over 10 subdirectories
# Every tree is made anew, untimed, before each run; after it, the run must
# have printed nothing and left exactly the files it should. Runs on the work
# disk and, as root, on a tmpfs mounted for the run (BENCH_FS picks one).
# SCALE_MIXES="exact d-both" picks mixes; SCALE_N="2000" picks the values of N.
# The figures go to build/bench/scale-<fs>.dat, and with gnuplot to
# build/bench/performance-scale-<fs>.png (PLOT=0 skips it; UPDATE_DOCS=1
# copies the plots into docs/).
SCALE_REPEAT="${REPEAT:-3}"
source "$(dirname "$0")/common.sh"

REPEAT="$SCALE_REPEAT"
UNIFORM="exact lower mixed"
MIXES="${SCALE_MIXES:-$BENCH_MIXES}"
SCALE_N="${SCALE_N:-2000 20000}"
[ "${SCALE_LARGE:-0}" = 1 ] && SCALE_N="$SCALE_N 100000"
LIMIT=12

build_kormix
setup_filesystems
note "mixes: $MIXES; N: $SCALE_N (and 10 N); REPEAT=$REPEAT (median; times in ms)"

# time_mix DIR MIX N: one timed run in a fresh tree; ELAPSED_US holds its time.
time_mix() {
  local dir="$1" mix="$2" n="$3" args left want
  make_mix "$dir" "$mix" "$n"
  args="$(cat "$dir.args")"
  sync_if_disk "$dir"
  # shellcheck disable=SC2086
  time_in "$dir" "$KORMIX" $args
  check_silent "kormix $args ($mix, N=$n)"
  left="$(find "$dir" -type f | wc -l)"
  want="$(cat "$dir.remain")"
  [ "$left" = "$want" ] || die "kormix $args ($mix, N=$n) left $left files, expected $want"
}

# On the disk, the tree's own writes are flushed first so that they are not
# timed as the run's.
sync_if_disk() { [ "$FS" = disk ] && sync -f "$1" 2>/dev/null || true; }

declare -A TIME
TABLE=()
for i in "${!FS_NAMES[@]}"; do
  FS="${FS_NAMES[$i]}"
  root="${FS_DIRS[$i]}"
  dat="$BENCH_BUILD/scale-$FS.dat"
  : >"$dat.raw"
  for mix in $MIXES; do
    sizes=()
    for n in $SCALE_N; do
      [ "$n" -ge 100000 ] && [[ " $UNIFORM " != *" $mix "* ]] && continue
      sizes+=("$n" "$((10 * n))")
    done
    # Each size once, also where it is N of one ratio and 10 N of another.
    mapfile -t sizes < <(printf '%s\n' "${sizes[@]}" | sort -n -u)
    for n in "${sizes[@]}"; do
      runs=()
      for ((r = 0; r < REPEAT; r++)); do
        time_mix "$root/tree" "$mix" "$n"
        runs+=("$ELAPSED_US")
      done
      rm -rf "$root/tree"
      TIME["$FS $mix $n"]="$(median "${runs[@]}")"
      echo "$FS $mix $n $(ms "${TIME["$FS $mix $n"]}")"
      echo "$mix $n ${TIME["$FS $mix $n"]}" >>"$dat.raw"
    done
    for n in $SCALE_N; do
      [ -n "${TIME["$FS $mix $n"]:-}" ] || continue
      r="$(ratio "${TIME["$FS $mix $((10 * n))"]}" "${TIME["$FS $mix $n"]}")"
      TABLE+=("$(printf '| %-11s | %-5s | %9s | %12s | %12s | %6s |' "$mix" "$FS" "$n" \
        "$(ms "${TIME["$FS $mix $n"]}")" "$(ms "${TIME["$FS $mix $((10 * n))"]}")" "$r")")
      goal "$FS $mix time(10N)/time(N), N=$n" "$r" "$LIMIT"
    done
  done
  # One column per mix, one row per N, for the plot (NaN where not measured).
  perl -e '
    my ($raw, $mixes) = @ARGV; my (%t, %n);
    open(my $f, "<", $raw) or die; while (<$f>) { my ($m, $n, $us) = split; $t{"$m $n"} = $us / 1000; $n{$n} = 1 }
    my @m = split " ", $mixes;
    print "# N ", join(" ", @m), "\n";
    for my $n (sort { $a <=> $b } keys %n) {
      print join(" ", $n, map { exists $t{"$_ $n"} ? $t{"$_ $n"} : "NaN" } @m), "\n";
    }
  ' "$dat.raw" "$MIXES" >"$dat"
  rm -f "$dat.raw"
  if [ "${PLOT:-1}" != 0 ] && ensure_tool gnuplot gnuplot-nox; then
    png="$BENCH_BUILD/performance-scale-$FS.png"
    gnuplot -e "datafile='$dat'; outfile='$png'; fsname='$FS'; repeat=$REPEAT; mixes='$MIXES'" \
      "$BENCH_ROOT/bench/plot_scale.gp" && note "plot: $png"
    [ "${UPDATE_DOCS:-0}" = 1 ] && cp "$png" "$BENCH_ROOT/docs/"
  fi
done

echo
echo "| mix | fs | N | time(N) ms | time(10N) ms | ratio |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${TABLE[@]}"
print_summary "time(10N)/time(N) at most $LIMIT for every mix"

#!/usr/bin/env bash
# The empty-file sweep against what a user would run instead.
#
# For each N (N_LIST, default "10000 100000 1000000") one directory holds N
# files, the even ones empty and the odd ones one byte long, and a Files.lst
# that lists them all with CR LF line ends. Timed, median of REPEAT (5) runs:
#   kormix-lower  kormix on lower-case host names listed in lower case
#   kormix-mixed  kormix on mixed-case host names (Fk000001.Txt) listed in
#                 upper case, which only the directory index can resolve
#   find          find DIR -maxdepth 1 -type f -empty -delete
#   floor         a perl loop that only unlinks the empty files
#   shell         the naive port, a shell loop over the list (N = 10,000 only)
# After each timed run the deleted files are made again, untimed, so every
# contender meets the same directory. Runs on the work disk and, as root, on
# a fresh tmpfs too (BENCH_FS=disk or tmpfs picks one).
# PLOT=0 skips the plot; UPDATE_DOCS=1 copies it into docs/.
source "$(dirname "$0")/common.sh"

N_LIST="${N_LIST:-10000 100000 1000000}"
SHELL_N="${SHELL_N:-10000}"

build_kormix
setup_filesystems
note "N_LIST=$N_LIST REPEAT=$REPEAT (median of REPEAT runs; times in ms)"

run_kormix_sweep() {  # DIR LABEL
  local dir="$1"
  time_in "$dir" "$KORMIX"
  check_silent "kormix $2"
  local want got
  want="$(cat "$dir.killbytes")"
  got="$(stat -c %s "$dir/filekill.lst")"
  [ "$got" = "$want" ] || die "kormix $2: filekill.lst holds $got bytes, expected $want"
  check_gone "$dir" "$dir.empty" "kormix $2"
  rm -f "$dir/filekill.lst"
}

run_find() {
  time_in "$1" find . -maxdepth 1 -type f -empty -delete
  check_gone "$1" "$1.empty" "find"
}

run_floor() {
  time_in "$1" perl -e 'open(my $l, "<", $ARGV[0]) or die; while (<$l>) { chomp; unlink($_) or die "$_: $!" }' "$1.empty"
  check_gone "$1" "$1.empty" "floor"
}

# The naive port. read -r keeps the CR of a CR LF line, so the loop drops it
# first; without that it would test names that do not exist.
run_shell() {
  time_in "$1" bash -c 'while read -r n; do n=${n%$'"'"'\r'"'"'}; [ -s "$n" ] || { rm -f "$n"; echo "$n" >> filekill.lst; }; done < Files.lst'
  check_gone "$1" "$1.empty" "shell loop"
  rm -f "$1/filekill.lst"
}

# The goals are set for tmpfs; the disk figures stand as information unless
# no tmpfs could be had.
goal_fs="${FS_NAMES[0]}"
[[ " ${FS_NAMES[*]} " == *" tmpfs "* ]] && goal_fs=tmpfs
[ "$goal_fs" = tmpfs ] || note "no tmpfs: the goals are checked on $goal_fs instead"

for i in "${!FS_NAMES[@]}"; do
  fs="${FS_NAMES[$i]}"
  base="${FS_DIRS[$i]}"
  dat="$BENCH_BUILD/sweep-$fs.dat"
  echo "# N kormix_lower_ms kormix_mixed_ms find_ms floor_ms shell_ms" >"$dat"
  for n in $N_LIST; do
    lower="$base/lower-$n"
    mixed="$base/mixed-$n"
    note "$fs N=$n: building the trees (untimed)"
    make_tree "$lower" "$n" lower half
    make_tree "$mixed" "$n" mixed half
    declare -a t_lower=() t_mixed=() t_find=() t_floor=() t_shell=()
    for ((r = 1; r <= REPEAT; r++)); do
      run_kormix_sweep "$lower" lower; t_lower+=("$ELAPSED_US"); refill "$lower" "$lower.empty"
      run_kormix_sweep "$mixed" mixed; t_mixed+=("$ELAPSED_US"); refill "$mixed" "$mixed.empty"
      run_find "$lower"; t_find+=("$ELAPSED_US"); refill "$lower" "$lower.empty"
      run_floor "$lower"; t_floor+=("$ELAPSED_US"); refill "$lower" "$lower.empty"
      if [ "$n" -eq "$SHELL_N" ]; then
        run_shell "$lower"; t_shell+=("$ELAPSED_US"); refill "$lower" "$lower.empty"
      fi
    done
    m_lower="$(median "${t_lower[@]}")"
    m_mixed="$(median "${t_mixed[@]}")"
    m_find="$(median "${t_find[@]}")"
    m_floor="$(median "${t_floor[@]}")"
    m_shell="-"
    [ "${#t_shell[@]}" -gt 0 ] && m_shell="$(median "${t_shell[@]}")"
    printf 'sweep %-5s N=%-7s kormix-lower %10s ms\n' "$fs" "$n" "$(ms "$m_lower")"
    printf 'sweep %-5s N=%-7s kormix-mixed %10s ms\n' "$fs" "$n" "$(ms "$m_mixed")"
    printf 'sweep %-5s N=%-7s find         %10s ms\n' "$fs" "$n" "$(ms "$m_find")"
    printf 'sweep %-5s N=%-7s floor        %10s ms\n' "$fs" "$n" "$(ms "$m_floor")"
    [ "$m_shell" != "-" ] && printf 'sweep %-5s N=%-7s shell-loop   %10s ms\n' "$fs" "$n" "$(ms "$m_shell")"
    printf 'sweep %-5s N=%-7s kormix/find  %10s\n' "$fs" "$n" "$(ratio "$m_lower" "$m_find")"
    printf 'sweep %-5s N=%-7s kormix/floor %10s\n' "$fs" "$n" "$(ratio "$m_lower" "$m_floor")"
    printf 'sweep %-5s N=%-7s mixed/lower  %10s\n' "$fs" "$n" "$(ratio "$m_mixed" "$m_lower")"
    [ "$m_shell" != "-" ] && printf 'sweep %-5s N=%-7s shell/kormix %10s\n' "$fs" "$n" "$(ratio "$m_shell" "$m_lower")"
    echo "$n $(ms "$m_lower") $(ms "$m_mixed") $(ms "$m_find") $(ms "$m_floor") $([ "$m_shell" = "-" ] && echo NaN || ms "$m_shell")" >>"$dat"
    rm -rf "$lower" "$mixed" "$lower".* "$mixed".*
  done
  # kormix against find at 100,000 and 1,000,000 names on every file system.
  while read -r n lo mi fi fl sh; do
    [ "$n" = "#" ] && continue
    if [ "$n" = 100000 ] || [ "$n" = 1000000 ]; then
      goal "sweep $fs N=$n kormix/find" "$(ratio "$lo" "$fi")" 2.2
    fi
  done <"$dat"
  if [ "$fs" = "$goal_fs" ]; then
    label="$fs"
    while read -r n lo mi fi fl sh; do
      [ "$n" = "#" ] && continue
      goal "sweep $label N=$n mixed/lower" "$(ratio "$mi" "$lo")" 1.5
    done <"$dat"
    t100k="$(awk '$1 == 100000 {print $2}' "$dat")"
    t1m="$(awk '$1 == 1000000 {print $2}' "$dat")"
    [ -n "$t100k" ] && [ -n "$t1m" ] && goal "sweep $label time(1M)/time(100k), lower" "$(ratio "$t1m" "$t100k")" 11
    t100k="$(awk '$1 == 100000 {print $3}' "$dat")"
    t1m="$(awk '$1 == 1000000 {print $3}' "$dat")"
    [ -n "$t100k" ] && [ -n "$t1m" ] && goal "sweep $label time(1M)/time(100k), mixed" "$(ratio "$t1m" "$t100k")" 11
  fi
done

if [ "${PLOT:-1}" != 0 ] && [ "$(wc -w <<<"$N_LIST")" -gt 1 ]; then
  if ensure_tool gnuplot gnuplot-nox; then
    for fs in "${FS_NAMES[@]}"; do
      png="$BENCH_BUILD/performance-sweep-$fs.png"
      gnuplot -e "datafile='$BENCH_BUILD/sweep-$fs.dat'; outfile='$png'; fsname='$fs'; repeat=$REPEAT" "$BENCH_ROOT/bench/plot.gp"
      note "plot: $png"
      [ "${UPDATE_DOCS:-0}" = 1 ] && cp "$png" "$BENCH_ROOT/docs/performance-sweep-$fs.png" && note "copied to docs/"
    done
  else
    note "gnuplot is missing: no plot"
  fi
fi

print_summary "sweep"

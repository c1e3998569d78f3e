#!/usr/bin/env bash
# The recorded deletion (kormix /D) against xargs -d '\n' rm -f.
#
# For each N (N_LIST, default "10000 100000 1000000") one directory holds N
# empty files with lower-case names and a filekill.lst that records them all
# in lower case with CR LF line ends, as a sweep writes it after the files
# were made again. Timed, median of REPEAT (5) runs:
#   kormix /D   deletes every recorded file, then filekill.lst
#   xargs       xargs -d '\n' rm -f < list (the same names, LF line ends,
#               since xargs would keep the CR in each name)
#   floor       bench_floor recorded (bench/floor.cpp): kormix's host calls
#               for the same list and nothing else
# After each run the files (and filekill.lst) are made again, untimed.
source "$(dirname "$0")/common.sh"

N_LIST="${N_LIST:-10000 100000 1000000}"

build_kormix
build_floor
setup_filesystems
note "N_LIST=$N_LIST REPEAT=$REPEAT (median of REPEAT runs; times in ms)"

goal_fs="${FS_NAMES[0]}"
[[ " ${FS_NAMES[*]} " == *" tmpfs "* ]] && goal_fs=tmpfs
[ "$goal_fs" = tmpfs ] || note "no tmpfs: the goals are checked on $goal_fs instead"

for i in "${!FS_NAMES[@]}"; do
  fs="${FS_NAMES[$i]}"
  base="${FS_DIRS[$i]}"
  for n in $N_LIST; do
    dir="$base/recorded-$n"
    note "$fs N=$n: building the tree (untimed)"
    make_tree "$dir" "$n" lower none
    mv "$dir/Files.lst" "$dir.kill"
    cp "$dir.kill" "$dir/filekill.lst"
    declare -a t_kormix=() t_xargs=() t_floor=()
    for ((r = 1; r <= REPEAT; r++)); do
      time_in "$dir" "$KORMIX" /D
      check_silent "kormix /D"
      [ ! -e "$dir/filekill.lst" ] || die "kormix /D left filekill.lst"
      check_gone "$dir" "$dir.empty" "kormix /D"
      t_kormix+=("$ELAPSED_US")
      refill "$dir" "$dir.empty"

      time_in "$dir" sh -c "xargs -d '\n' rm -f < '$dir.listed'"
      check_gone "$dir" "$dir.empty" "xargs rm -f"
      t_xargs+=("$ELAPSED_US")
      refill "$dir" "$dir.empty"
      cp "$dir.kill" "$dir/filekill.lst"
      time_in "$dir" "$FLOOR" recorded
      check_silent "bench_floor recorded"
      check_gone "$dir" "$dir.empty" "bench_floor recorded"
      t_floor+=("$ELAPSED_US")
      refill "$dir" "$dir.empty"
      cp "$dir.kill" "$dir/filekill.lst"
    done
    m_kormix="$(median "${t_kormix[@]}")"
    m_xargs="$(median "${t_xargs[@]}")"
    printf 'recorded %-5s N=%-7s kormix-/D    %10s ms\n' "$fs" "$n" "$(ms "$m_kormix")"
    printf 'recorded %-5s N=%-7s xargs-rm     %10s ms\n' "$fs" "$n" "$(ms "$m_xargs")"
    m_floor="$(median "${t_floor[@]}")"
    printf 'recorded %-5s N=%-7s floor        %10s ms\n' "$fs" "$n" "$(ms "$m_floor")"
    printf 'recorded %-5s N=%-7s kormix/xargs %10s\n' "$fs" "$n" "$(ratio "$m_kormix" "$m_xargs")"
    printf 'recorded %-5s N=%-7s floor/xargs  %10s\n' "$fs" "$n" "$(ratio "$m_floor" "$m_xargs")"
    printf 'recorded %-5s N=%-7s kormix/floor %10s\n' "$fs" "$n" "$(ratio "$m_kormix" "$m_floor")"
    if [ "$fs" = "$goal_fs" ] && [ "$n" = 100000 ]; then
      goal "recorded $fs N=$n kormix/xargs" "$(ratio "$m_kormix" "$m_xargs")" 1.7
    fi
    rm -rf "$dir" "$dir".*
  done
done

print_summary "recorded deletion"

#!/usr/bin/env bash
# kormix against its floor: bench_floor (bench/floor.cpp) makes the host
# calls that kormix makes for the same Files.lst and nothing else, so the
# ratio is the cost of the run-time's and the layer's own work.
#
# For each spelling (FLOOR_SPELLINGS, default "lower exact mixed") one
# directory of N = FLOOR_N (100,000) files, half of them empty, listed in
# Files.lst (mixed: the interleaved list of bench/common.sh's make_mix,
# deleted, kept and missing names spelled exact, lower and mixed in turn):
#   kormix   the sweep
#   floor    bench_floor SPELLING
#   find     find . -maxdepth 1 -type f -empty -delete (what the floor
#            itself costs against the tool a user would run instead)
# timed, median of REPEAT (5) runs, the deleted files made again untimed
# after each run. The system calls of both are counted first (strace -f,
# N = 2,000) to show that the floor makes the same calls per file.
#
# The goal is checked on the median of the rounds' own ratios (kormix and
# the floor run next to each other in each round), which the machine's
# drift between rounds moves less than the ratio of the two medians.
#
# KORMIX_BEFORE_BIN=path times that build of kormix too, in the same
# rounds (before, kormix, floor, find in turn), so that a change is measured
# against the same floor under the same load: this machine's speed drifts
# by more than a round of changes saves between runs minutes apart.
source "$(dirname "$0")/common.sh"

N="${FLOOR_N:-100000}"
BEFORE="${KORMIX_BEFORE_BIN:+$(realpath -- "$KORMIX_BEFORE_BIN")}"
[ -z "$BEFORE" ] || [ -x "$BEFORE" ] || die "KORMIX_BEFORE_BIN=$BEFORE is not an executable"
SPELLINGS="${FLOOR_SPELLINGS:-lower exact mixed}"

build_kormix
build_floor
BENCH_FS="${BENCH_FS:-tmpfs}" setup_filesystems
base="${FS_DIRS[0]}"
note "N=$N on ${FS_NAMES[0]}, REPEAT=$REPEAT (median; times in ms)"

count_calls() {  # DIR PROGRAM...: the system calls of one run
  local dir="$1"; shift
  cd "$dir"
  strace -f -qq -o "$BENCH_BUILD/floor.$$.trace" "$@" </dev/null >"$BENCH_OUT" 2>&1
  cd "$BENCH_ROOT"
  grep -c '^[0-9 ]*[a-z_0-9]*(' "$BENCH_BUILD/floor.$$.trace"
  rm -f "$BENCH_BUILD/floor.$$.trace"
}

# round_ratios A B: the median of A[i]/B[i] over the rounds (arrays by name);
# rounds_text A B: each round's ratio.
rounds_text() {
  local -n a="$1" b="$2"
  local i out=""
  for i in "${!a[@]}"; do out+="$(ratio "${a[$i]}" "${b[$i]}") "; done
  echo "${out% }"
}
round_ratios() {
  local -n a="$1" b="$2"
  local i
  local -a r=()
  for i in "${!a[@]}"; do r+=("$(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN {printf "%.6f", x / y}')"); done
  awk -v m="$(median "${r[@]}")" 'BEGIN {printf "%.2f", m}'
}

# time_sweep DIR LABEL PROGRAM...: one timed sweep of DIR, checked to have
# deleted every empty file and recorded each; the files made again after.
# The mixed list's tree is made anew, untimed, before each run (its missing
# names must stay missing); the others have their deleted files made again.
time_sweep() {
  local dir="$1" label="$2"; shift 2
  if [ "$spelling" = mixed ]; then
    make_mix "$dir" interleaved "$n_now"
    sync -f "$dir" 2>/dev/null || true
    time_in "$dir" "$@"
    check_silent "$label"
    [ "$(find "$dir" -type f | wc -l)" = "$(cat "$dir.remain")" ] || die "$label left the wrong files"
    kill_bytes="$(stat -c %s "$dir/filekill.lst")"
    [ -z "${want_kill:-}" ] || [ "$kill_bytes" = "$want_kill" ] || die "$label: filekill.lst has the wrong size"
    want_kill="$kill_bytes"
    return
  fi
  rm -f "$dir/filekill.lst"
  time_in "$dir" "$@"
  check_silent "$label"
  check_gone "$dir" "$dir.empty" "$label"
  [ "$(stat -c %s "$dir/filekill.lst")" = "$(cat "$dir.killbytes")" ] || die "$label: filekill.lst has the wrong size"
  refill "$dir" "$dir.empty"
}

# make_floor_tree DIR N: the tree of the spelling, half of the files empty
# (the mixed list: deleted, kept and missing names in turn, every spelling).
make_floor_tree() {
  n_now="$2"
  want_kill=
  if [ "$spelling" = mixed ]; then make_mix "$1" interleaved "$2"; else make_tree "$1" "$2" "$host" half; fi
}

for spelling in $SPELLINGS; do
  case "$spelling" in
    exact) host=upper ;;
    lower) host=lower ;;
    mixed) host=mixed ;;
    *) die "unknown spelling $spelling" ;;
  esac
  dir="$base/floor-$spelling"

  if command -v strace >/dev/null; then
    make_floor_tree "$dir" 2000
    k="$(count_calls "$dir" "$KORMIX")"
    check_silent "kormix under strace"
    make_floor_tree "$dir" 2000
    f="$(count_calls "$dir" "$FLOOR" "$spelling")"
    check_silent "bench_floor under strace"
    printf 'floor %-5s N=2000 system calls: kormix %d, floor %d (%s per listed file apart)\n' \
      "$spelling" "$k" "$f" "$(awk -v a="$k" -v b="$f" 'BEGIN {printf "%.2f", (a - b) / 2000}')"
  fi

  make_floor_tree "$dir" "$N"
  declare -a t_kormix=() t_floor=() t_find=() t_before=()
  for ((r = 1; r <= REPEAT; r++)); do
    if [ -n "$BEFORE" ]; then
      time_sweep "$dir" "kormix before" "$BEFORE"
      t_before+=("$ELAPSED_US")
    fi
    time_sweep "$dir" kormix "$KORMIX"
    t_kormix+=("$ELAPSED_US")
    time_sweep "$dir" bench_floor "$FLOOR" "$spelling"
    t_floor+=("$ELAPSED_US")

    # What the floor itself costs against the tool a user would run instead.
    rm -f "$dir/filekill.lst"
    [ "$spelling" = mixed ] && make_mix "$dir" interleaved "$N"
    time_in "$dir" find . -maxdepth 1 -type f -empty -delete
    [ "$spelling" = mixed ] || check_gone "$dir" "$dir.empty" "find"
    t_find+=("$ELAPSED_US")
    [ "$spelling" = mixed ] || refill "$dir" "$dir.empty"
  done
  m_kormix="$(median "${t_kormix[@]}")"
  m_floor="$(median "${t_floor[@]}")"
  printf 'floor %-5s N=%-7s kormix       %10s ms\n' "$spelling" "$N" "$(ms "$m_kormix")"
  printf 'floor %-5s N=%-7s floor        %10s ms\n' "$spelling" "$N" "$(ms "$m_floor")"
  m_find="$(median "${t_find[@]}")"
  printf 'floor %-5s N=%-7s find         %10s ms\n' "$spelling" "$N" "$(ms "$m_find")"
  printf 'floor %-5s N=%-7s kormix/floor %10s\n' "$spelling" "$N" "$(ratio "$m_kormix" "$m_floor")"
  r_kormix="$(round_ratios t_kormix t_floor)"
  printf 'floor %-5s N=%-7s kormix/floor %10s (median of the rounds: %s)\n' "$spelling" "$N" "$r_kormix" \
    "$(rounds_text t_kormix t_floor)"
  printf 'floor %-5s N=%-7s floor/find   %10s\n' "$spelling" "$N" "$(ratio "$m_floor" "$m_find")"
  printf 'floor %-5s N=%-7s kormix/find  %10s\n' "$spelling" "$N" "$(ratio "$m_kormix" "$m_find")"
  if [ -n "$BEFORE" ]; then
    m_before="$(median "${t_before[@]}")"
    printf 'floor %-5s N=%-7s before       %10s ms\n' "$spelling" "$N" "$(ms "$m_before")"
    printf 'floor %-5s N=%-7s before/floor %10s\n' "$spelling" "$N" "$(ratio "$m_before" "$m_floor")"
    printf 'floor %-5s N=%-7s before/floor %10s (median of the rounds: %s)\n' "$spelling" "$N" \
      "$(round_ratios t_before t_floor)" "$(rounds_text t_before t_floor)"
  fi
  goal "floor $spelling N=$N kormix/floor (median of rounds)" "$r_kormix" "${FLOOR_GOAL:-1.10}"
  rm -rf "$dir" "$dir".*
done

print_summary "kormix against its floor"

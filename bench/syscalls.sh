#!/usr/bin/env bash
# System calls per listed file, per recorded name of /D and per 512 bytes
# of list, counted with strace -f at N = SYSCALL_N (10,000) names.
#
# For each spelling (exact: FK000001.TXT listed so, found by rule 1; lower:
# fk000001.txt listed so, rule 2; mixed: Fk000001.Txt listed upper-case,
# rule 3, for information) the sweep runs three times: over a list of N
# empty files, over a list of N one-byte files, and over an empty list (the
# baseline of start-up and end). (empty - baseline) / N is the cost of a
# zero-length listed file, (kept - baseline) / N that of a kept one. The
# list I/O figures count read calls in the kept run per 512 bytes of
# Files.lst and write calls in the empty run per 512 bytes of filekill.lst.
# The recorded deletion (/D) runs over a filekill.lst that records N empty
# files in the listed spelling, against one that records none.
# Then every mix of names a list can be, at N / 10 and N names: all calls
# per listed name must stay flat in N (SYSCALL_MIXES picks mixes).
# VERBOSE=1 prints the calls per file by name.
source "$(dirname "$0")/common.sh"

N="${SYSCALL_N:-10000}"
SPELLINGS="${SPELLINGS:-exact lower mixed}"

ensure_tool strace strace || die "strace is missing"
build_kormix
BENCH_FS="${BENCH_FS:-tmpfs}" setup_filesystems
base="${FS_DIRS[0]}"
note "N=$N on ${FS_NAMES[0]}"

# strace_counts DIR OUT [ARG]: runs kormix (the sweep, or with ARG /D the
# recorded deletion) in DIR under strace -f and writes
# "name calls" lines, and "total calls", to OUT. The calls are counted from
# the whole trace, not with strace -c: strace 6.1's -c leaves out the calls
# it has no name for (getxattrat, which the trace shows as syscall_0x1d0).
strace_counts() {
  local dir="$1" out="$2"
  shift 2
  cd "$dir"
  strace -f -qq -o "$out.raw" "$KORMIX" "$@" </dev/null >"$BENCH_OUT" 2>&1
  cd "$BENCH_ROOT"
  check_silent "kormix under strace"
  awk '{ sub(/^[0-9]+ +/, "") }
       /^[a-z_0-9]+\(/ { c[substr($0, 1, index($0, "(") - 1)]++; t++ }
       END { for (n in c) print n, c[n]; print "total", t }' "$out.raw" >"$out"
  rm -f "$out.raw"
}
calls() { awk -v n="$2" '$1 == n {s += $2} END {print s + 0}' "$1"; }
sum_calls() {  # FILE NAME...
  local f="$1" s=0 c; shift
  for c in "$@"; do s=$((s + $(calls "$f" "$c"))); done
  echo "$s"
}
# The calls a run makes for all its files together rather than for one:
# the list I/O (one read and one write per 512 bytes of list, about 0.05 per
# file), the directory scans of an index and the memory they take.
shared_calls() {
  sum_calls "$1" read pread64 readv preadv preadv2 write pwrite64 writev pwritev pwritev2 \
    lseek getdents64 mmap munmap brk mremap
}
# own_per_file RUN BASE: the calls per file of one file's own sequence.
own_per_file() {
  awk -v a="$(calls "$1" total)" -v b="$(calls "$2" total)" -v sa="$(shared_calls "$1")" \
    -v sb="$(shared_calls "$2")" -v n="$N" 'BEGIN {printf "%.2f", ((a - sa) - (b - sb)) / n}'
}
per_file() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.3f", (a - b) / n}'; }
breakdown() {  # RUN BASE N: calls per file by name, largest first
  join -a1 -e0 -o 0,1.2,2.2 <(sort "$1") <(sort "$2") |
    awk -v n="$3" '$1 != "total" && $2 - $3 > 0 {printf "%s=%.2f\n", $1, ($2 - $3) / n}' |
    sort -t= -k2 -nr | tr '\n' ' '
}

for spelling in $SPELLINGS; do
  case "$spelling" in
    exact) host=upper rule="rule 1" ;;
    lower) host=lower rule="rule 2" ;;
    mixed) host=mixed rule="rule 3" ;;
    *) die "unknown spelling $spelling" ;;
  esac
  d_base="$base/$spelling-base"; d_empty="$base/$spelling-empty"; d_kept="$base/$spelling-kept"
  make_tree "$d_base" 0 "$host" none
  make_tree "$d_empty" "$N" "$host" none
  make_tree "$d_kept" "$N" "$host" all
  strace_counts "$d_base" "$base/$spelling-base.calls"
  strace_counts "$d_empty" "$base/$spelling-empty.calls"
  check_gone "$d_empty" "$d_empty.empty" "kormix"
  strace_counts "$d_kept" "$base/$spelling-kept.calls"

  b="$(calls "$base/$spelling-base.calls" total)"
  e="$(calls "$base/$spelling-empty.calls" total)"
  k="$(calls "$base/$spelling-kept.calls" total)"
  pe="$(per_file "$e" "$b" "$N")"
  pk="$(per_file "$k" "$b" "$N")"
  printf 'syscalls %-5s (%s) per zero-length listed file %8s\n' "$spelling" "$rule" "$pe"
  printf 'syscalls %-5s (%s) per kept listed file        %8s\n' "$spelling" "$rule" "$pk"
  if [ "${VERBOSE:-0}" = 1 ]; then
    echo "  zero-length: $(breakdown "$base/$spelling-empty.calls" "$base/$spelling-base.calls" "$N")"
    echo "  kept:        $(breakdown "$base/$spelling-kept.calls" "$base/$spelling-base.calls" "$N")"
  fi
  # The goals count the calls of one file's own sequence; the calls shared
  # by all files (list I/O, directory scans, memory) come on top, about 0.05
  # per file, and are in the figures above.
  case "$spelling" in
    exact) goal_empty=8 goal_kept=5 goal_recorded=7 ;;
    lower) goal_empty=10 goal_kept=6 goal_recorded= ;;
    *) goal_empty= goal_kept= goal_recorded= ;;
  esac
  if [ -n "$goal_empty" ]; then
    goal "syscalls $spelling ($rule) per zero-length file, own" \
      "$(own_per_file "$base/$spelling-empty.calls" "$base/$spelling-base.calls")" "$goal_empty"
    goal "syscalls $spelling ($rule) per kept file, own" \
      "$(own_per_file "$base/$spelling-kept.calls" "$base/$spelling-base.calls")" "$goal_kept"
  fi

  # The recorded deletion: filekill.lst records the N empty files (as the
  # sweep above wrote it) or none.
  d_rec="$base/$spelling-recorded"; d_rec_base="$base/$spelling-recorded-base"
  make_tree "$d_rec" "$N" "$host" none
  mv "$d_rec/Files.lst" "$d_rec/filekill.lst"
  make_tree "$d_rec_base" 0 "$host" none
  mv "$d_rec_base/Files.lst" "$d_rec_base/filekill.lst"
  strace_counts "$d_rec_base" "$base/$spelling-recorded-base.calls" /D
  strace_counts "$d_rec" "$base/$spelling-recorded.calls" /D
  check_gone "$d_rec" "$d_rec.empty" "kormix /D"
  [ ! -e "$d_rec/filekill.lst" ] || die "kormix /D left filekill.lst"
  rb="$(calls "$base/$spelling-recorded-base.calls" total)"
  rn="$(calls "$base/$spelling-recorded.calls" total)"
  pr="$(per_file "$rn" "$rb" "$N")"
  printf 'syscalls %-5s (%s) per recorded name (/D)     %8s\n' "$spelling" "$rule" "$pr"
  if [ "${VERBOSE:-0}" = 1 ]; then
    echo "  recorded:    $(breakdown "$base/$spelling-recorded.calls" "$base/$spelling-recorded-base.calls" "$N")"
  fi
  [ -n "$goal_recorded" ] && goal "syscalls $spelling ($rule) per recorded name (/D), own" \
    "$(own_per_file "$base/$spelling-recorded.calls" "$base/$spelling-recorded-base.calls")" "$goal_recorded"
  rm -rf "$d_rec" "$d_rec_base" "$d_rec".* "$d_rec_base".*

  if [ "$spelling" = lower ]; then
    reads_kept="$(sum_calls "$base/$spelling-kept.calls" read pread64 readv preadv preadv2)"
    reads_base="$(sum_calls "$base/$spelling-base.calls" read pread64 readv preadv preadv2)"
    writes_empty="$(sum_calls "$base/$spelling-empty.calls" write pwrite64 writev pwritev pwritev2)"
    writes_base="$(sum_calls "$base/$spelling-base.calls" write pwrite64 writev pwritev pwritev2)"
    list_bytes="$(stat -c %s "$d_kept/Files.lst")"
    kill_bytes="$(stat -c %s "$d_empty/filekill.lst")"
    rpb="$(awk -v r="$((reads_kept - reads_base))" -v s="$list_bytes" 'BEGIN {printf "%.3f", r / (s / 512)}')"
    wpb="$(awk -v w="$((writes_empty - writes_base))" -v s="$kill_bytes" 'BEGIN {printf "%.3f", w / (s / 512)}')"
    printf 'syscalls list: %d read calls for %d bytes of Files.lst: %s per 512 bytes\n' \
      "$((reads_kept - reads_base))" "$list_bytes" "$rpb"
    printf 'syscalls list: %d write calls for %d bytes of filekill.lst: %s per 512 bytes\n' \
      "$((writes_empty - writes_base))" "$kill_bytes" "$wpb"
    # A list of S bytes needs ceil(S / 512) transfers at the least (the
    # read that finds the end is matched by the baseline's).
    goal "syscalls list reads / ceil(Files.lst bytes / 512)" \
      "$(ratio "$((reads_kept - reads_base))" "$(((list_bytes + 511) / 512))")" 1.00
    goal "syscalls list writes / ceil(filekill.lst bytes / 512)" \
      "$(ratio "$((writes_empty - writes_base))" "$(((kill_bytes + 511) / 512))")" 1.00
  fi
  rm -rf "$d_base" "$d_empty" "$d_kept" "$base/$spelling"-*.*
done

# Every mix of names a list can be (bench/scale.sh describes them), at
# N / 10 and N names: the calls per listed name, all calls counted (list
# I/O and directory scans included) less those of an empty list of the same
# kind, must stay flat in N. A call that grows with the directory (a scan
# per name, a look at every entry) shows as a figure that grows tenfold.
MIX_N="$((N / 10))"
note "mixes at N=$MIX_N and N=$N: all calls per listed name, and directory scans (getdents64) per name"
for mix in ${SYSCALL_MIXES:-$BENCH_MIXES}; do
  make_mix "$base/mix-base" "$mix" 0
  args="$(cat "$base/mix-base.args")"
  # shellcheck disable=SC2086
  strace_counts "$base/mix-base" "$base/mix-base.calls" $args
  per=()
  for n in "$MIX_N" "$N"; do
    make_mix "$base/mix" "$mix" "$n"
    # shellcheck disable=SC2086
    strace_counts "$base/mix" "$base/mix.calls" $args
    left="$(find "$base/mix" -type f | wc -l)"
    [ "$left" = "$(cat "$base/mix.remain")" ] || die "kormix $args ($mix, N=$n) left $left files"
    pn="$(per_file "$(calls "$base/mix.calls" total)" "$(calls "$base/mix-base.calls" total)" "$n")"
    scans="$(per_file "$(calls "$base/mix.calls" getdents64)" "$(calls "$base/mix-base.calls" getdents64)" "$n")"
    printf 'syscalls mix %-11s N=%-7s per listed name %7s   getdents64 per name %6s\n' "$mix" "$n" "$pn" "$scans"
    if [ "${VERBOSE:-0}" = 1 ]; then
      echo "  $(breakdown "$base/mix.calls" "$base/mix-base.calls" "$n")"
    fi
    per+=("$pn")
    rm -rf "$base/mix" "$base/mix".*
  done
  goal "syscalls mix $mix per name, N=$N / N=$MIX_N" "$(ratio "${per[1]}" "${per[0]}")" 1.05
  rm -rf "$base/mix-base" "$base/mix-base".*
done

print_summary "system calls (N=$N)"

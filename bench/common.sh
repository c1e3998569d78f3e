# Shared helpers of the benchmark scripts; sourced, never run.
#
# Every script builds the optimised binary into build/bench, makes its trees
# untimed, times each contender with the shell's microsecond clock, and prints
# one line per figure followed by a summary of the goals.

set -euo pipefail

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_BUILD="$BENCH_ROOT/build/bench"
# KORMIX_BIN=path measures that binary instead of building one.
KORMIX="${KORMIX_BIN:+$(realpath -- "$KORMIX_BIN")}"
KORMIX="${KORMIX:-$BENCH_BUILD/kormix}"
REPEAT="${REPEAT:-5}"
mkdir -p "$BENCH_BUILD"
BENCH_OUT="$BENCH_BUILD/run.$$.out"
SUMMARY=()
BENCH_MOUNTS=()
BENCH_DIRS=()

die() { echo "bench: $*" >&2; exit 1; }
note() { echo "# $*"; }

build_kormix() {
  if [ -n "${KORMIX_BIN:-}" ]; then
    [ -x "$KORMIX" ] || die "KORMIX_BIN=$KORMIX is not an executable"
    note "measuring $KORMIX (KORMIX_BIN; not rebuilt)"
    return
  fi
  command -v cmake >/dev/null || die "cmake is missing"
  note "building kormix (preset default) in $BENCH_BUILD"
  (cd "$BENCH_ROOT" && cmake --preset default -B "$BENCH_BUILD" >"$BENCH_BUILD.log" 2>&1 &&
     cmake --build "$BENCH_BUILD" --target kormix >>"$BENCH_BUILD.log" 2>&1) ||
    { tail -20 "$BENCH_BUILD.log" >&2; die "build failed (log: $BENCH_BUILD.log)"; }
  [ -x "$KORMIX" ] || die "no binary at $KORMIX"
}

# Installs a Debian package when the command it provides is missing and we
# are root; otherwise says what is missing and lets the caller go without.
ensure_tool() {
  local tool="$1" package="$2"
  command -v "$tool" >/dev/null && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    note "installing $package for $tool"
    (apt-get install -y -qq "$package" || { apt-get update -qq && apt-get install -y -qq "$package"; }) \
      >/dev/null 2>&1 || true
  fi
  command -v "$tool" >/dev/null
}

bench_cleanup() {
  local m d
  cd "$BENCH_ROOT"
  rm -f "$BENCH_OUT" "$BENCH_BUILD/time.$$.out"
  for m in "${BENCH_MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for d in "${BENCH_DIRS[@]}"; do rm -rf "$d"; done
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# Prints "NAME DIR" lines, one per file system to run on: the work disk
# always, a fresh tmpfs as well when we may mount one. BENCH_FS=disk or
# BENCH_FS=tmpfs picks one of them.
setup_filesystems() {
  local want="${BENCH_FS:-disk tmpfs}" dir
  mkdir -p "$BENCH_BUILD"
  FS_NAMES=()
  FS_DIRS=()
  if [[ " $want " == *" disk "* ]]; then
    dir="$(mktemp -d "$BENCH_BUILD/work.XXXXXX")"
    BENCH_DIRS+=("$dir")
    FS_NAMES+=("disk")
    FS_DIRS+=("$dir")
  fi
  if [[ " $want " == *" tmpfs "* ]]; then
    dir="$(mktemp -d /tmp/kormix-bench.XXXXXX)"
    BENCH_DIRS+=("$dir")
    if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=8g,nr_inodes=0,mode=0755 kormix-bench "$dir" 2>/dev/null; then
      BENCH_MOUNTS+=("$dir")
      FS_NAMES+=("tmpfs")
      FS_DIRS+=("$dir")
    else
      note "tmpfs: cannot mount one here (needs root); running on the work disk only"
    fi
  fi
  [ "${#FS_NAMES[@]}" -gt 0 ] || die "no file system to run on (BENCH_FS=$want)"
  local i
  for i in "${!FS_NAMES[@]}"; do
    note "file system ${FS_NAMES[$i]}: ${FS_DIRS[$i]} ($(df -T "${FS_DIRS[$i]}" | awk 'NR==2 {print $2}'))"
  done
}

now_us() { local t="$EPOCHREALTIME"; echo "${t/./}"; }

# Runs a command in a directory and leaves the elapsed microseconds in
# ELAPSED_US. Standard input is /dev/null and standard output goes to
# $BENCH_OUT, so kormix never waits at an exit prompt.
time_in() {
  local dir="$1"; shift
  local t0 t1
  cd "$dir"
  t0="$(now_us)"
  "$@" </dev/null >"$BENCH_OUT" 2>&1
  t1="$(now_us)"
  cd "$BENCH_ROOT"
  ELAPSED_US=$((t1 - t0))
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "inf"; else printf "%.2f", a / b}'; }
# verdict VALUE LIMIT: MET when VALUE <= LIMIT.
verdict() { awk -v v="$1" -v l="$2" 'BEGIN {print (v != "inf" && v + 0 <= l + 0) ? "met" : "NOT MET"}'; }

goal() {  # goal TEXT VALUE LIMIT
  local line
  line="$(printf '%-58s %8s  (goal <= %s)  %s' "$1" "$2" "$3" "$(verdict "$2" "$3")")"
  SUMMARY+=("$line")
}

# Prints the goals and exits non-zero when any of them is missed.
print_summary() {
  echo
  echo "== summary: $1"
  local line missed=0
  for line in "${SUMMARY[@]}"; do
    echo "$line"
    [[ "$line" == *"NOT MET" ]] && missed=$((missed + 1))
  done
  if [ "$missed" -gt 0 ]; then
    echo "== $missed goal(s) not met"
    exit 1
  fi
}

# Sets FLOOR to the floor program (bench/floor.cpp), built here unless
# FLOOR_BIN names one.
build_floor() {
  FLOOR="$BENCH_BUILD/bench_floor"
  if [ -n "${FLOOR_BIN:-}" ]; then
    FLOOR="$(realpath -- "$FLOOR_BIN")"
  else
    (cd "$BENCH_ROOT" && cmake --preset default -B "$BENCH_BUILD" >>"$BENCH_BUILD.log" 2>&1 &&
       cmake --build "$BENCH_BUILD" --target bench_floor >>"$BENCH_BUILD.log" 2>&1) ||
      die "building bench_floor failed (log: $BENCH_BUILD.log)"
  fi
  [ -x "$FLOOR" ] || die "no floor program at $FLOOR (FLOOR_BIN=path names one)"
}

# make_tree DIR N SPELLING KEPT
# N files in DIR (names fk000000.txt and on, so N <= 1,000,000); with KEPT
# "half" the odd ones hold one byte and the even ones are empty, with "none"
# all are empty, with "all" all hold a byte. SPELLING is the host spelling
# and the listed one: lower (fk000001.txt listed so), upper (FK000001.TXT
# listed so) or mixed (Fk000001.Txt listed as FK000001.TXT). Writes DIR's
# Files.lst with CR LF line ends, and beside DIR: DIR.empty (host names of
# the empty files, one a line), DIR.listed (the listed names, LF) and
# DIR.killbytes (the size filekill.lst must reach after a sweep).
make_tree() {
  local dir="$1" n="$2" spelling="$3" kept="$4"
  [ "$n" -le 1000000 ] || die "N=$n: at most 1,000,000 names fit the 8.3 pattern"
  rm -rf "$dir"
  mkdir -p "$dir"
  perl -e '
    use strict;
    my ($dir, $n, $spelling, $kept) = @ARGV;
    open(my $list, ">", "$dir/Files.lst") or die "$dir/Files.lst: $!";
    open(my $empty, ">", "$dir.empty") or die;
    open(my $listed, ">", "$dir.listed") or die;
    my $kill = 0;
    for my $i (0 .. $n - 1) {
      my $digits = sprintf("%06d", $i);
      my $host = $spelling eq "lower" ? "fk$digits.txt"
               : $spelling eq "upper" ? "FK$digits.TXT" : "Fk$digits.Txt";
      my $name = $spelling eq "lower" ? $host : uc($host);
      my $has_byte = $kept eq "all" || ($kept eq "half" && ($i & 1));
      open(my $f, ">", "$dir/$host") or die "$host: $!";
      print $f "x" if $has_byte;
      close($f);
      print $list "$name\r\n";
      print $listed "$name\n";
      unless ($has_byte) { print $empty "$host\n"; $kill += length($name) + 2; }
    }
    close($list) or die; close($empty) or die; close($listed) or die;
    open(my $k, ">", "$dir.killbytes") or die; print $k "$kill\n"; close($k);
  ' "$dir" "$n" "$spelling" "$kept"
}

# make_mix DIR MIX N: a tree of one of the mixes of names a list can be
# (MIXES below; bench/scale.sh describes them) and its list, Files.lst or,
# for the mixes of /D, filekill.lst, with CR LF line ends; names follow the
# 8.3 pattern F0000001.TXT, so N < 10,000,000. DIR.remain gets the number
# of regular files the run must leave, DIR.args the arguments of the run.
BENCH_MIXES="exact lower mixed missing interleaved index-only d-exact d-pattern d-both sub d-sub"
make_mix() {
  local dir="$1" mix="$2" n="$3"
  rm -rf "$dir"
  mkdir -p "$dir"
  perl -e '
    use strict;
    my ($dir, $mix, $n) = @ARGV;
    my $recorded = $mix =~ /^d-/;
    my $subdirs = $mix eq "sub" || $mix eq "d-sub";
    if ($subdirs) { for my $d (0 .. 9) { mkdir(sprintf("%s/D%02d", $dir, $d)) or die "$!" } }
    my $list_name = $recorded ? "filekill.lst" : "Files.lst";
    open(my $list, ">", "$dir/$list_name") or die "$list_name: $!";
    my ($remain, $deleted) = (0, 0);
    sub make_file { my ($path, $bytes) = @_; open(my $f, ">", $path) or die "$path: $!"; print $f $bytes; close($f); }
    for my $i (0 .. $n - 1) {
      my $digits = sprintf("%07d", $i);
      my $dos = "F$digits.TXT";
      my ($host, $kept, $listed) = ($dos, 0, $dos);
      # the spelling: 0 exact, 1 lower, 2 mixed
      my $spelling = 0;
      if ($mix eq "lower") { $spelling = 1 }
      elsif ($mix eq "mixed") { $spelling = 2 }
      elsif ($mix eq "index-only") { $spelling = ($i & 1) ? 2 : 0 }
      elsif ($mix eq "interleaved" || $mix eq "sub") { $spelling = $i % 3 }
      $host = $spelling == 1 ? lc($dos) : $spelling == 2 ? "F$digits.Txt" : $dos;
      $listed = $spelling == 1 ? lc($dos) : $dos;
      my $missing = ($mix eq "missing" && ($i & 1)) || ($mix eq "interleaved" && $i % 4 == 2);
      if ($mix eq "exact" || $mix eq "lower" || $mix eq "mixed") { $kept = $i & 1 }
      elsif ($mix eq "interleaved") { $kept = $i % 4 == 1 }
      elsif ($mix eq "sub") { $kept = $i % 4 == 3 }
      if ($mix eq "d-pattern" || (($mix eq "d-both" || $mix eq "d-sub") && ($i & 1))) {
        $listed = "F$digits.T?T";
      }
      my $prefix = "";
      if ($subdirs) { $prefix = sprintf("D%02d", $i % 10); $listed = "$prefix\\$listed"; $host = "$prefix/$host" }
      make_file("$dir/$host", $kept ? "x" : "") unless $missing;
      $remain += 1 if $kept;
      $deleted += 1 unless $kept;
      print $list "$listed\r\n";
    }
    close($list) or die;
    # A sweep leaves its list and, once it deleted a name, its record; /D leaves nothing.
    $remain += 1 + ($deleted ? 1 : 0) unless $recorded;
    open(my $r, ">", "$dir.remain") or die; print $r "$remain\n"; close($r);
    open(my $a, ">", "$dir.args") or die; print $a ($recorded ? "/D" : ""), "\n"; close($a);
  ' "$dir" "$mix" "$n"
}

# Makes the files named in LIST (one host name a line) again, empty, in DIR.
refill() {
  local dir="$1" list="$2"
  perl -e '
    my ($dir, $list) = @ARGV;
    open(my $l, "<", $list) or die "$list: $!";
    while (my $name = <$l>) {
      chomp $name;
      open(my $f, ">", "$dir/$name") or die "$name: $!";
      close($f);
    }
  ' "$dir" "$list"
}

# Checks that none of the files in LIST is left in DIR (first, middle, last).
check_gone() {
  local dir="$1" list="$2" what="$3" total first mid last
  total="$(wc -l <"$list")"
  [ "$total" -gt 0 ] || return 0
  first="$(sed -n 1p "$list")"
  mid="$(sed -n "$(((total + 1) / 2))p" "$list")"
  last="$(sed -n "${total}p" "$list")"
  for name in "$first" "$mid" "$last"; do
    if [ -e "$dir/$name" ]; then
      echo "bench: $what left $name in place; output:" >&2
      cat "$BENCH_OUT" >&2
      die "$what did not do the whole job"
    fi
  done
}

# Checks that a kormix run printed nothing (no error report).
check_silent() {
  if [ -s "$BENCH_OUT" ]; then
    echo "bench: $1 printed:" >&2
    cat "$BENCH_OUT" >&2
    die "$1 failed"
  fi
}

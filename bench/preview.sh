#!/usr/bin/env bash
# The preview of a sweep against the sweep itself.
#
# One directory holds N files (N, default 100000), the even ones empty and
# the odd ones one byte long, and a Files.lst that lists them all with CR LF
# line ends. Timed, median of REPEAT (5) runs each:
#   sweep    kormix, which deletes the N/2 empty files and records them
#   preview  kormix-preview, which plays the same run in memory and prints
#            its report (text; PREVIEW_ARGS=--json times the JSON form)
# After each sweep the deleted files are made again, untimed. After each
# preview the tree is checked unchanged (no file deleted, no filekill.lst).
# Runs on a fresh tmpfs when we may mount one (root), else on the work disk;
# BENCH_FS=disk picks the disk.
source "$(dirname "$0")/common.sh"

N="${N:-100000}"
BENCH_FS="${BENCH_FS:-tmpfs}"
PREVIEW_ARGS="${PREVIEW_ARGS:-}"

build_kormix
PREVIEW="${KORMIX_PREVIEW_BIN:+$(realpath -- "$KORMIX_PREVIEW_BIN")}"
PREVIEW="${PREVIEW:-$(dirname "$KORMIX")/kormix-preview}"
if [ -z "${KORMIX_PREVIEW_BIN:-}" ] && [ -z "${KORMIX_BIN:-}" ]; then
  (cd "$BENCH_ROOT" && cmake --build "$BENCH_BUILD" --target kormix-preview >>"$BENCH_BUILD.log" 2>&1) ||
    { tail -20 "$BENCH_BUILD.log" >&2; die "build of kormix-preview failed (log: $BENCH_BUILD.log)"; }
fi
[ -x "$PREVIEW" ] || die "no kormix-preview at $PREVIEW (KORMIX_PREVIEW_BIN=path names one)"

setup_filesystems
if [ "${FS_NAMES[0]}" != tmpfs ] && [ "$BENCH_FS" = tmpfs ]; then
  BENCH_FS=disk setup_filesystems
fi
fs="${FS_NAMES[0]}"
base="${FS_DIRS[0]}"
note "N=$N REPEAT=$REPEAT on $fs (median of REPEAT runs; times in ms)"

dir="$base/tree-$N"
note "building the tree (untimed)"
make_tree "$dir" "$N" lower half
half="$(wc -l <"$dir.empty")"

declare -a t_sweep=() t_preview=()
for ((r = 1; r <= REPEAT; r++)); do
  time_in "$dir" "$PREVIEW" $PREVIEW_ARGS
  t_preview+=("$ELAPSED_US")
  [ ! -e "$dir/filekill.lst" ] || die "the preview made filekill.lst"
  [ "$(find "$dir" -maxdepth 1 -type f | wc -l)" -eq $((N + 1)) ] || die "the preview changed the tree"
  if [ -z "$PREVIEW_ARGS" ]; then
    grep -q "^  files deleted: $half\$" "$BENCH_OUT" || die "the preview did not predict $half deletions"
  fi

  time_in "$dir" "$KORMIX"
  t_sweep+=("$ELAPSED_US")
  check_silent "kormix"
  check_gone "$dir" "$dir.empty" "kormix"
  rm -f "$dir/filekill.lst"
  refill "$dir" "$dir.empty"
done

m_sweep="$(median "${t_sweep[@]}")"
m_preview="$(median "${t_preview[@]}")"
printf 'preview %-5s N=%-7s sweep          %10s ms\n' "$fs" "$N" "$(ms "$m_sweep")"
printf 'preview %-5s N=%-7s preview        %10s ms\n' "$fs" "$N" "$(ms "$m_preview")"
printf 'preview %-5s N=%-7s preview/sweep  %10s\n' "$fs" "$N" "$(ratio "$m_preview" "$m_sweep")"
goal "preview $fs N=$N preview/sweep" "$(ratio "$m_preview" "$m_sweep")" 1.0
print_summary "preview"

#!/usr/bin/env bash
# Real disk faults, where the machine allows them (root, tmpfs): a disk that
# fills while filekill.lst is written, and a disk remounted read-only.
# Args: the kormix binary, the source directory, the build directory.
set -euo pipefail
kormix="$(realpath "$1")"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: real faults need root (mount)"
  exit 77
fi
work="$(mktemp -d /tmp/kormix-faults.XXXXXX)"
mnt="$work/disk"
mkdir "$mnt"
cleanup() {
  umount "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! mount -t tmpfs -o size=64k,mode=0777 tmpfs "$mnt" 2>/dev/null; then
  echo "SKIP: cannot mount a tmpfs here"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Exactly one report line with this message, exit code 0.
expect_report() {
  local label="$1" message="$2" output="$3" status="$4"
  [ "$status" -eq 0 ] || fail "$label: exit status $status"
  local want
  want="$(printf '\r\n%s in module KORMIX1  at address ' "$message")"
  case "$output" in
    "$want"[0-9A-F][0-9A-F][0-9A-F][0-9A-F]:[0-9A-F][0-9A-F][0-9A-F][0-9A-F]$'\r\n') ;;
    *) fail "$label: expected one \"$message\" report, got: $(printf '%s' "$output" | od -c | head -5)" ;;
  esac
}

run_kormix() {  # dir, args...: prints the output; the status goes to $status
  local dir="$1"
  shift
  set +e
  output="$(cd "$dir" && timeout 20 "$kormix" "$@" </dev/null 2>"$work/stderr"; printf x)"
  status=$?
  set -e
  output="${output%x}"
  [ ! -s "$work/stderr" ] || fail "stderr: $(cat "$work/stderr")"
}

# 1. The disk fills while filekill.lst is written: 61 "Disk full", and the
# record holds whole lines of the deleted names, in order, cut back to its
# last line end; only the names of the buffer whose write failed are lost,
# and no name beyond them is deleted.
names=800
expected=""
for i in $(seq 1 $names); do
  f="$(printf 'N%04d.TXT' "$i")"
  : >"$mnt/$f"
  expected+="$f"$'\r\n'
done
printf '%s' "$expected" >"$mnt/Files.lst"
# Leave one page free: the record (8,800 bytes) cannot fit.
dd if=/dev/zero of="$mnt/filler" bs=4096 2>/dev/null || true
rm -f "$mnt/filler"
avail=$(df -k --output=avail "$mnt" | tail -1 | tr -d ' ')
dd if=/dev/zero of="$mnt/filler" bs=1024 count=$((avail - 4)) 2>/dev/null
run_kormix "$mnt"
expect_report "disk full" "Disk full" "$output" "$status"
record="$(cat "$mnt/filekill.lst"; printf x)"
record="${record%x}"
if [ "${#record}" -ge "${#expected}" ]; then
  fail "disk full: the record (${#record} bytes) did not come up short"
elif [ "${expected:0:${#record}}" != "$record" ]; then
  fail "disk full: the record is not a prefix of the deleted names"
elif [ $((${#record} % 11)) -ne 0 ]; then
  # The front of a name that the full disk cut is cut off again.
  fail "disk full: the record ends inside a line (${#record} bytes)"
fi
recorded=$((${#record} / 11))
deleted=0
for i in $(seq 1 $names); do
  [ -e "$mnt/$(printf 'N%04d.TXT' "$i")" ] || deleted=$((deleted + 1))
done
for i in $(seq 1 "$recorded"); do
  f="$(printf 'N%04d.TXT' "$i")"
  [ ! -e "$mnt/$f" ] || fail "disk full: $f is recorded but still there"
done
# The lost buffer holds at most 512 bytes, the line being written with them.
if [ "$deleted" -lt "$recorded" ] || [ "$deleted" -gt $((recorded + 512 / 11 + 2)) ]; then
  fail "disk full: $deleted files deleted, $recorded recorded"
fi
for i in $(seq $((deleted + 1)) $names); do
  f="$(printf 'N%04d.TXT' "$i")"
  [ -e "$mnt/$f" ] || fail "disk full: $f deleted after the failure"
done
echo "disk full: $recorded names recorded, $deleted deleted"

# 2. A write-protected disk (read-only remount). The platform reports EROFS
# through the critical-error road as a write-protect violation, code 0, which
# the run-time layer raises as 70 "Permission denied".
rm -f "$mnt"/*
printf 'EMPTY.TXT\r\n' >"$mnt/Files.lst"
: >"$mnt/EMPTY.TXT"
printf 'OLD.TXT\r\n' >"$mnt/old.lst"
mount -o remount,ro "$mnt"
listing() { ls -la --time-style=full-iso "$mnt"; }
before="$(listing)"
run_kormix "$mnt"
[ "$before" = "$(listing)" ] || fail "read-only sweep: the disk changed"
expect_report "read-only sweep" "Permission denied" "$output" "$status"
[ -e "$mnt/EMPTY.TXT" ] || fail "read-only sweep: EMPTY.TXT is gone"
[ ! -e "$mnt/filekill.lst" ] || fail "read-only sweep: filekill.lst appeared"
mount -o remount,rw "$mnt"
printf 'EMPTY.TXT\r\n' >"$mnt/filekill.lst"
mount -o remount,ro "$mnt"
before="$(listing)"
run_kormix "$mnt" /D
[ "$before" = "$(listing)" ] || fail "read-only deletion: the disk changed"
expect_report "read-only deletion" "Permission denied" "$output" "$status"
[ -e "$mnt/EMPTY.TXT" ] || fail "read-only deletion: EMPTY.TXT is gone"
[ "$(cat "$mnt/filekill.lst")" = $'EMPTY.TXT\r' ] || fail "read-only deletion: filekill.lst changed"
# An existing filekill.lst opened for writing on the read-only disk.
run_kormix "$mnt"
[ "$before" = "$(listing)" ] || fail "read-only record: the disk changed"
expect_report "read-only record" "Permission denied" "$output" "$status"
[ "$(cat "$mnt/filekill.lst")" = $'EMPTY.TXT\r' ] || fail "read-only record: filekill.lst changed"
echo "read-only: sweep, recorded deletion and an existing record checked"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS"

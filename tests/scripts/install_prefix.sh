#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts exactly the program, its manual
# page and its documents in place, and the installed program works from
# there. Arguments: binary, source dir, build dir.
set -euo pipefail
source_dir="$2"
build_dir="$3"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/kormix-prefix.XXXXXX")"
work="$(mktemp -d "${TMPDIR:-/tmp}/kormix-installed-run.XXXXXX")"
trap 'rm -rf "$prefix" "$work"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }

expected="$( {
  echo bin/kormix
  echo share/man/man1/kormix.1
  echo bin/kormix-preview
  echo share/man/man1/kormix-preview.1
  echo share/doc/kormix/README.md
  for doc in "$source_dir"/docs/*.md; do echo "share/doc/kormix/$(basename "$doc")"; done
} | LC_ALL=C sort)"
installed="$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)"
if [ "$installed" != "$expected" ]; then
  fail "installed files differ from the expected set"
  diff <(echo "$expected") <(echo "$installed") | sed 's/^/  /' || true
fi

[ -x "$prefix/bin/kormix" ] || fail "bin/kormix is not executable"
[ -x "$prefix/bin/kormix-preview" ] || fail "bin/kormix-preview is not executable"
cmp -s "$source_dir/docs/kormix-preview.1" "$prefix/share/man/man1/kormix-preview.1" ||
  fail "the installed manual page differs from docs/kormix-preview.1"
cmp -s "$source_dir/docs/kormix.1" "$prefix/share/man/man1/kormix.1" || fail "the installed manual page differs from docs/kormix.1"
cmp -s "$source_dir/README.md" "$prefix/share/doc/kormix/README.md" || fail "the installed README differs"
for doc in "$source_dir"/docs/*.md; do
  cmp -s "$doc" "$prefix/share/doc/kormix/$(basename "$doc")" || fail "installed $(basename "$doc") differs"
done
if command -v man >/dev/null; then
  MANPATH="$prefix/share/man" man -w kormix 2>/dev/null | grep -q "^$prefix/share/man/man1/kormix.1" ||
    fail "man does not find the page under the prefix"
fi

# The installed program runs the sweep.
printf 'EMPTY.TXT\r\nDATA.TXT\r\n' >"$work/Files.lst"
: >"$work/empty.txt"
head -c 100 /dev/zero >"$work/data.txt"
# The installed preview shows the sweep and changes nothing.
preview="$(cd "$work" && "$prefix/bin/kormix-preview" 2>&1)" || fail "the installed kormix-preview failed"
grep -q "host: empty.txt (0 bytes): delete" <<<"$preview" || fail "the installed preview did not show the deletion"
[ -e "$work/empty.txt" ] && [ ! -e "$work/filekill.lst" ] || fail "the installed preview changed the tree"

set +e
output="$(cd "$work" && "$prefix/bin/kormix" </dev/null 2>&1)"
code=$?
set -e
[ "$code" -eq 0 ] || fail "the installed kormix exited with $code"
[ -z "$output" ] || fail "the installed kormix printed: $(printf '%s' "$output" | od -c | head -3)"
[ ! -e "$work/empty.txt" ] || fail "empty.txt was not deleted"
[ "$(stat -c %s "$work/data.txt")" -eq 100 ] || fail "data.txt was changed"
[ "$(od -An -c "$work/filekill.lst" | tr -s ' ')" = " E M P T Y . T X T \r \n" ] || fail "filekill.lst is not EMPTY.TXT CR LF"

[ "$status" -eq 0 ] && echo "ok: install into $prefix"
exit "$status"

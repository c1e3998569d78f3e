#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts exactly the program, its manual
# page, its documents and the example in place, each as the installation
# needs it; the installed program works from there; `--strip` strips it; and
# the README's uninstall recipe removes every installed file again.
# Arguments: binary, source dir, build dir.
set -euo pipefail
source_dir="$2"
build_dir="$3"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/kormix-prefix.XXXXXX")"
stripped="$(mktemp -d "${TMPDIR:-/tmp}/kormix-stripped.XXXXXX")"
work="$(mktemp -d "${TMPDIR:-/tmp}/kormix-installed-run.XXXXXX")"
# cmake --install rewrites the build directory's install_manifest.txt; a
# manifest of the user's own install is put back afterwards.
manifest="$build_dir/install_manifest.txt"
saved_manifest=""
if [ -f "$manifest" ]; then
  saved_manifest="$(mktemp "${TMPDIR:-/tmp}/kormix-manifest.XXXXXX")"
  cp "$manifest" "$saved_manifest"
fi
cleanup() {
  rm -rf "$prefix" "$stripped" "$work"
  if [ -n "$saved_manifest" ]; then mv "$saved_manifest" "$manifest"; else rm -f "$manifest"; fi
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
cp "$manifest" "$work/manifest"

status=0
fail() { echo "FAIL: $*"; status=1; }
doc="$prefix/share/doc/kormix"

expected="$( {
  echo bin/kormix
  echo share/man/man1/kormix.1.gz
  echo bin/kormix-preview
  echo share/man/man1/kormix-preview.1.gz
  for name in README.md copyright changelog.gz; do echo "share/doc/kormix/$name"; done
  for file in "$source_dir"/docs/*.md "$source_dir"/docs/*.png; do echo "share/doc/kormix/$(basename "$file")"; done
  (cd "$source_dir/examples" && find . -type f ! -name .gitattributes -printf 'share/doc/kormix/examples/%P\n')
} | LC_ALL=C sort)"
installed="$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)"
if [ "$installed" != "$expected" ]; then
  fail "installed files differ from the expected set"
  diff <(echo "$expected") <(echo "$installed") | sed 's/^/  /' || true
fi
[ -x "$prefix/bin/kormix" ] || fail "bin/kormix is not executable"
[ -x "$prefix/bin/kormix-preview" ] || fail "bin/kormix-preview is not executable"

# The documents that need no change are the sources, byte for byte.
for file in "$source_dir"/docs/*.md "$source_dir"/docs/*.png; do
  cmp -s "$file" "$doc/$(basename "$file")" || fail "installed $(basename "$file") differs"
done
cmp -s "$source_dir/packaging/debian/copyright" "$doc/copyright" || fail "the installed copyright differs"
diff -r -x .gitattributes "$source_dir/examples" "$doc/examples" >/dev/null || fail "the installed example tree differs"

# gzip -9n: no name, no time stamp, best compression.
for gz in "$doc/changelog.gz" "$prefix/share/man/man1/kormix.1.gz" "$prefix/share/man/man1/kormix-preview.1.gz"; do
  [ "$(od -An -tx1 -N10 "$gz" | tr -d ' \n')" = 1f8b0800000000000203 ] ||
    fail "$(basename "$gz") is not compressed with gzip -9n: $(od -An -tx1 -N10 "$gz")"
done
cmp -s <(zcat "$doc/changelog.gz") "$source_dir/packaging/debian/changelog" || fail "changelog.gz is not the changelog"

# The manual page names the documents where this install put them, and they
# are there.
roff_doc="${doc//-/\\-}"
cmp -s <(zcat "$prefix/share/man/man1/kormix.1.gz") \
       <(sed "s|/usr/share/doc/kormix|${roff_doc//\\/\\\\}|g" "$source_dir/docs/kormix.1") ||
  fail "the installed manual page is not docs/kormix.1 with the prefix's documentation directory"
page="$(zcat "$prefix/share/man/man1/kormix.1.gz" | sed 's/\\-/-/g')"
named="$(grep -o "$doc/[A-Za-z0-9_./]*[A-Za-z0-9_]" <<<"$page" | sort -u)"
[ -n "$named" ] || fail "the installed manual page names no installed document"
while IFS= read -r path; do
  [ -e "$path" ] || fail "the manual page names $path, which was not installed"
done <<<"$named"
! grep -q /usr/share/doc <<<"$page" || fail "the installed manual page still names /usr/share/doc"
# The page's EXAMPLES work as printed, the example tree taken from where the
# page says it is.
if [ "$(id -u)" -ne 0 ] || command -v setpriv >/dev/null; then
  source "$(cd "$(dirname "$0")" && pwd)/lib/transcripts.sh"
  chmod 755 "$prefix"
  zcat "$prefix/share/man/man1/kormix.1.gz" >"$work/kormix.1"
  grep -qF "$roff_doc/examples/sweep" "$work/kormix.1" || fail "the installed manual page's EXAMPLES do not use $doc/examples"
  run_transcripts "$work/kormix.1" manual "$prefix/bin/kormix" /nonexistent 4 || status=1
  rm -f "$work/kormix.1"
fi
if command -v man >/dev/null; then
  MANPATH="$prefix/share/man" man -w kormix 2>/dev/null | grep -q "^$prefix/share/man/man1/kormix.1.gz" ||
    fail "man does not find the page under the prefix"
fi

# The installed README: no passage about the source tree, and every link
# leads to an installed file; the same for the documents' links.
readme="$doc/README.md"
for word in 'scripts/' 'bench/' 'docs/' 'source tree only' 'test.sh' 'demo.sh'; do
  ! grep -qF -- "$word" "$readme" || fail "the installed README mentions $word: $(grep -F -- "$word" "$readme" | head -1)"
done
grep -q '^## Usage' "$readme" || fail "the installed README lost its usage section"
for file in "$doc"/*.md "$doc"/examples/README.md; do
  while IFS= read -r target; do
    case "$target" in http*|'#'*) continue ;; esac
    [ -e "$(dirname "$file")/${target%%#*}" ] || fail "$(basename "$file") links $target, which is not installed"
  done < <(grep -o '](\([^)]*\))' "$file" | sed 's/^](\(.*\))$/\1/')
done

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

# --strip: a stripped program without the compiler's notes, that still runs.
cmake --install "$build_dir" --prefix "$stripped" --strip >/dev/null
if command -v readelf >/dev/null; then
  ! grep -q '\.symtab' <<<"$(readelf -SW "$stripped/bin/kormix")" || fail "--strip left the symbol table"
  ! grep -q '\.comment' <<<"$(readelf -SW "$stripped/bin/kormix")" || fail "--strip left the .comment section"
fi
[ "$(stat -c %s "$stripped/bin/kormix")" -lt "$(stat -c %s "$prefix/bin/kormix")" ] || fail "--strip made the program no smaller"
printf 'DATA.TXT\r\n' >"$work/Files.lst"
output="$(cd "$work" && "$stripped/bin/kormix" </dev/null 2>&1)" || fail "the stripped kormix failed"
[ -z "$output" ] || fail "the stripped kormix printed: $output"

# The manifest names every installed file; the README's uninstall removes
# them all.
[ "$(LC_ALL=C sort "$work/manifest")" = "$(sed "s|^|$prefix/|" <<<"$expected")" ] || fail "install_manifest.txt is not the installed files"
xargs rm <"$work/manifest"
left="$(find "$prefix" -type f)"
[ -z "$left" ] || fail "xargs rm < install_manifest.txt left: $left"

[ "$status" -eq 0 ] && echo "ok: install into $prefix"
exit "$status"

#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts exactly the program, its manual
# page, its documents and the example in place, each as the installation
# needs it, and the manual pages format without a warning under any prefix;
# the installed program works from there; `--strip` strips it; and the
# README's uninstall removes exactly the installed files, even after cpack
# rewrote the build directory's install_manifest.txt.
# Arguments: binary, source dir, build dir.
set -euo pipefail
source_dir="$2"
build_dir="$3"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/kormix-prefix.XXXXXX")"
stripped="$(mktemp -d "${TMPDIR:-/tmp}/kormix-stripped.XXXXXX")"
work="$(mktemp -d "${TMPDIR:-/tmp}/kormix-installed-run.XXXXXX")"
staged="$(mktemp -d "${TMPDIR:-/tmp}/kormix-staged.XXXXXX")"
# cmake --install rewrites the build directory's install_manifest.txt; a
# manifest of the user's own install is put back afterwards.
manifest="$build_dir/install_manifest.txt"
saved_manifest=""
if [ -f "$manifest" ]; then
  saved_manifest="$(mktemp "${TMPDIR:-/tmp}/kormix-manifest.XXXXXX")"
  cp "$manifest" "$saved_manifest"
fi
cleanup() {
  rm -rf "$prefix" "$stripped" "$work" "$staged"
  if [ -n "$saved_manifest" ]; then mv "$saved_manifest" "$manifest"; else rm -f "$manifest"; fi
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
cp "$manifest" "$work/manifest"

status=0
fail() { echo "FAIL: $*"; status=1; }
# What this machine lacks for a check: the test then counts as skipped.
skipped=()
doc="$prefix/share/doc/kormix"
record="$prefix/share/kormix/install_manifest.txt"
# The users' documents; architecture.md, a guide to the source, stays out.
documents=("$source_dir"/docs/{usage,names,performance}.md "$source_dir"/docs/*.png)

expected="$( {
  echo bin/kormix
  echo share/man/man1/kormix.1.gz
  echo bin/kormix-preview
  echo share/man/man1/kormix-preview.1.gz
  echo share/kormix/install_manifest.txt
  for name in README.md copyright changelog.gz; do echo "share/doc/kormix/$name"; done
  for file in "${documents[@]}"; do echo "share/doc/kormix/$(basename "$file")"; done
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
for file in "${documents[@]}"; do
  cmp -s "$file" "$doc/$(basename "$file")" || fail "installed $(basename "$file") differs"
done
cmp -s "$source_dir/packaging/debian/copyright" "$doc/copyright" || fail "the installed copyright differs"
diff -r -x .gitattributes -x README.md "$source_dir/examples" "$doc/examples" >/dev/null || fail "the installed example tree differs"
# The example's README: its source-tree passage gone, its path this install's.
for word in 'scripts/' 'source tree only' 'demo.sh' 'cp -R examples/'; do
  ! grep -qF -- "$word" "$doc/examples/README.md" ||
    fail "the installed examples/README.md mentions $word: $(grep -F -- "$word" "$doc/examples/README.md" | head -1)"
done
grep -qF "cp -R $doc/examples/sweep " "$doc/examples/README.md" || fail "the installed examples/README.md does not copy $doc/examples/sweep"
! grep -q /usr/share/doc "$doc/examples/README.md" || fail "the installed examples/README.md still names /usr/share/doc"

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
# So do the example README's.
if [ "$(id -u)" -ne 0 ] || command -v setpriv >/dev/null; then
  source "$(cd "$(dirname "$0")" && pwd)/lib/transcripts.sh"
  chmod 755 "$prefix"
  zcat "$prefix/share/man/man1/kormix.1.gz" >"$work/kormix.1"
  grep -qF "$roff_doc/examples/sweep" "$work/kormix.1" || fail "the installed manual page's EXAMPLES do not use $doc/examples"
  run_transcripts "$work/kormix.1" manual "$prefix/bin/kormix" /nonexistent 4 || status=1
  run_transcripts "$doc/examples/README.md" markdown "$prefix/bin/kormix" /nonexistent 1 || status=1
  rm -f "$work/kormix.1"
else
  skipped+=("running as root without setpriv, the installed transcripts were not run")
fi
if command -v man >/dev/null; then
  MANPATH="$prefix/share/man" man -w kormix 2>/dev/null | grep -q "^$prefix/share/man/man1/kormix.1.gz" ||
    fail "man does not find the page under the prefix"
else
  skipped+=("man is not installed")
fi

# The installed manual pages format without a warning, under this prefix, the
# default /usr/local and a long home directory's ~/.local (longer paths to the
# documents): with groff as the documentation tests do, and with man.
# kormix.1 waits for a change of its SEE ALSO, whose filled list of paths
# cannot be adjusted once they are long; its warnings are shown, not failed,
# and the test fails once it formats clean, so that the mark goes with them.
pending_pages=()
if command -v groff >/dev/null && command -v gzip >/dev/null; then
  maintainer_placeholder="$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$source_dir/packaging/debian/changelog" | head -1)"
  for other in /usr/local /home/a-rather-long-login-name/.local; do
    DESTDIR="$staged" cmake -DCMAKE_INSTALL_PREFIX="$other" -Dkormix_source_dir="$source_dir" \
      -Dkormix_docdir=share/doc/kormix -Dkormix_mandir=share/man -Dkormix_gzip="$(command -v gzip)" \
      -Dkormix_maintainer="A. Distributor <a.distributor@example.net>" \
      -Dkormix_placeholder_maintainer="$maintainer_placeholder" \
      -P "$source_dir/packaging/install_docs.cmake" >/dev/null || fail "install_docs.cmake failed for $other"
  done
  for gz in "$prefix"/share/man/man1/*.1.gz "$staged"/usr/local/share/man/man1/*.1.gz "$staged"/home/*/.local/share/man/man1/*.1.gz; do
    name="$(basename "$gz" .gz)"
    zcat "$gz" >"$work/$name"
    warnings="$(groff -man -ww -z "$work/$name" 2>&1)"
    if command -v man >/dev/null; then
      warnings="$(printf '%s\n%s' "$warnings" "$(MANWIDTH=80 man --warnings=w -l "$work/$name" 2>&1 >/dev/null)" | sed '/^$/d')"
    fi
    if [[ " ${pending_pages[*]} " == *" $name "* ]]; then
      if [ -z "$warnings" ]; then
        fail "$name now formats clean under ${gz%/share/man/*}: take it off pending_pages"
      else
        echo "note: $name under ${gz%/share/man/*} warns (pending a change of its SEE ALSO):"
        sed 's/^/  /' <<<"$warnings"
      fi
    elif [ -n "$warnings" ]; then
      fail "the installed $name warns under ${gz%/share/man/*}:"
      sed 's/^/  /' <<<"$warnings"
    fi
    rm -f "$work/$name"
  done
  # The changelog names the package's maintainer where the placeholder was.
  changelog="$(zcat "$staged/usr/local/share/doc/kormix/changelog.gz")"
  grep -q '^ -- A\. Distributor <a\.distributor@example\.net>  ' <<<"$changelog" ||
    fail "the changelog does not name the maintainer given: $(grep '^ -- ' <<<"$changelog" | head -1)"
  ! grep -qF -- "$maintainer_placeholder" <<<"$changelog" || fail "the changelog still names the placeholder maintainer"
  grep -q kormix-preview <<<"$changelog" || fail "the changelog does not mention kormix-preview"
else
  skipped+=("groff or gzip is not installed, the installed manual pages were not formatted")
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
else
  skipped+=("readelf is not installed, the stripped program's sections were not checked")
fi
[ "$(stat -c %s "$stripped/bin/kormix")" -lt "$(stat -c %s "$prefix/bin/kormix")" ] || fail "--strip made the program no smaller"
printf 'DATA.TXT\r\n' >"$work/Files.lst"
output="$(cd "$work" && "$stripped/bin/kormix" </dev/null 2>&1)" || fail "the stripped kormix failed"
[ -z "$output" ] || fail "the stripped kormix printed: $output"

# The manifest names every installed file, and so does the install's own
# list in the prefix.
[ "$(LC_ALL=C sort "$work/manifest")" = "$(sed "s|^|$prefix/|" <<<"$expected")" ] || fail "install_manifest.txt is not the installed files"
[ "$(LC_ALL=C sort "$record")" = "$(sed "s|^|$prefix/|" <<<"$expected")" ] || fail "$record is not the installed files"

# cpack stages its own install and rewrites the build directory's
# install_manifest.txt with the package's paths; the prefix's list stays.
before="$(cat "$record")"
cpack --config "$build_dir/CPackConfig.cmake" -G TGZ -B "$staged/cpack" >"$staged/cpack.log" 2>&1 ||
  { cat "$staged/cpack.log"; fail "cpack failed"; }
! grep -qF "$prefix/" "$manifest" || fail "cpack did not rewrite install_manifest.txt (the test does not show what it should)"
[ "$before" = "$(cat "$record")" ] || fail "cpack changed $record"
! find "$staged/cpack/_CPack_Packages" -path '*/share/kormix/*' | grep -q . || fail "cpack's staged install kept a list of installed files"

# The README's uninstall removes exactly the listed files, then kormix's
# own directories left empty; a file of someone else's stays, with its
# directory, and so do the shared directories.
uninstall=(cmake -D PREFIX="$prefix" -P "$source_dir/packaging/uninstall.cmake")
echo mine >"$doc/notes.txt"
echo other >"$prefix/bin/other"
"${uninstall[@]}" >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; fail "the uninstall failed"; }
left="$(cd "$prefix" && find . -mindepth 1 -printf '%P %y\n' | LC_ALL=C sort)"
want="$(printf '%s\n' 'bin d' 'bin/other f' 'share d' 'share/doc d' 'share/doc/kormix d' 'share/doc/kormix/notes.txt f' 'share/man d' 'share/man/man1 d')"
[ "$left" = "$want" ] || { fail "the uninstall left something else than the foreign files and the shared directories:"; diff <(echo "$want") <(echo "$left") | sed 's/^/  /'; }
# Once removed, there is nothing to uninstall, and it says so.
if "${uninstall[@]}" >"$work/uninstall.log" 2>&1; then
  fail "a second uninstall succeeded"
fi
grep -q "No kormix install is recorded under $prefix" "$work/uninstall.log" || fail "a second uninstall said: $(cat "$work/uninstall.log")"
# A list naming a file outside the prefix removes nothing at all.
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
echo keep >"$work/outside.txt"
echo "$work/outside.txt" >>"$record"
if "${uninstall[@]}" >"$work/uninstall.log" 2>&1; then
  fail "the uninstall accepted a list naming $work/outside.txt"
fi
[ -f "$work/outside.txt" ] && [ -f "$prefix/bin/kormix" ] || fail "a list naming a file outside the prefix still removed files"

if [ "$status" -ne 0 ]; then
  exit "$status"
fi
if [ ${#skipped[@]} -gt 0 ]; then
  printf 'SKIP: %s\n' "${skipped[@]}"
  exit 77
fi
echo "ok: install into $prefix"

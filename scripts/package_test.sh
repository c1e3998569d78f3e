#!/usr/bin/env bash
# Builds the Debian package, checks what it holds and runs lintian on it (no
# error, no warning; what it needs is fetched with apt-get where it is
# missing). As root, also installs
# it with apt-get, runs the sweep and the recorded deletion with the
# installed /usr/bin/kormix on a temporary copy of examples/sweep (or of a
# tiny tree made here if that is absent), checks the result on disk and
# removes the package again. Without root the install part is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$PWD"
build="$source_dir/build/package"

# cpack's DEB generator needs dpkg-deb, and for the library dependencies
# dpkg-shlibdeps and file; the checks below need readelf and lintian. What
# is missing is installed with apt-get (through sudo when not root).
source scripts/lib/prerequisites.sh
mapfile -t need < <(missing_packages <<'TOOLS'
cmake cmake
ninja ninja-build
g++ g++
dpkg-deb dpkg
dpkg-shlibdeps dpkg-dev
file file
readelf binutils
lintian lintian
TOOLS
)
install_packages "${need[@]}" || { echo "FAIL: the package cannot be built and checked here"; exit 1; }

# A distributor's maintainer, given as KORMIX_MAINTAINER="Name <address>",
# goes into the package and its changelog; without it the build directory's
# cache is cleared of an earlier one, so the default applies.
maintainer_option=(-UKORMIX_MAINTAINER)
[ -z "${KORMIX_MAINTAINER:-}" ] || maintainer_option=(-DKORMIX_MAINTAINER="$KORMIX_MAINTAINER")
cmake --preset default -B "$build" -DKORMIX_BUILD_TESTS=OFF -DKORMIX_BUILD_BENCH=OFF "${maintainer_option[@]}" >/dev/null
cmake --build "$build" --target kormix kormix-preview >/dev/null
rm -f "$build"/kormix_*.deb
if ! (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log"
  echo "FAIL: cpack failed"
  exit 1
fi
debs=("$build"/kormix_*.deb)
deb="${debs[0]}"
[ -f "$deb" ] || { echo "FAIL: cpack made no kormix_*.deb"; exit 1; }
echo "built $(basename "$deb")"

status=0
fail() { echo "FAIL: $*"; status=1; }

contents="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
doc=./usr/share/doc/kormix
for path in ./usr/bin/kormix ./usr/bin/kormix-preview ./usr/share/man/man1/kormix.1.gz \
    ./usr/share/man/man1/kormix-preview.1.gz $doc/README.md $doc/copyright $doc/changelog.gz; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done
for file in "$source_dir"/docs/{usage,names,performance}.md "$source_dir"/docs/*.png; do
  grep -qx -- "$doc/$(basename "$file")" <<<"$contents" || fail "the package lacks $(basename "$file")"
done
while IFS= read -r file; do
  grep -qx -- "$doc/examples/$file" <<<"$contents" || fail "the package lacks the example's $file"
done < <(cd "$source_dir/examples" && find . -type f ! -name .gitattributes -printf '%P\n')
# A staged install keeps no list of installed files: the package's files are
# dpkg's to remove, never the uninstall script's.
! grep -q '^\./usr/share/kormix' <<<"$contents" || fail "the package holds share/kormix: $(grep '^\./usr/share/kormix' <<<"$contents")"
! grep -qx -- "$doc/architecture.md" <<<"$contents" || fail "the package holds architecture.md, a guide to the source files"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kormix ] || fail "package name is $(field Package)"
[ "$(field Section)" = utils ] || fail "section is $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
grep -q 'libc6' <<<"$(field Depends)" || fail "Depends does not name libc6: $(field Depends)"
[ -n "$(field Description)" ] || fail "no description"
grep -q 'kormix-preview' <<<"$(field Description)" || fail "the description does not mention kormix-preview"
[ -z "${KORMIX_MAINTAINER:-}" ] || [ "$(field Maintainer)" = "$KORMIX_MAINTAINER" ] ||
  fail "the maintainer is \"$(field Maintainer)\", KORMIX_MAINTAINER is \"$KORMIX_MAINTAINER\""

unpacked="$(mktemp -d "${TMPDIR:-/tmp}/kormix-unpacked.XXXXXX")"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
changelog_version="$(zcat "$unpacked/$doc/changelog.gz" | sed -n '1s/^kormix (\([^)]*\)).*/\1/p')"
[ "$changelog_version" = "$(field Version)" ] ||
  fail "the changelog's newest entry is for \"$changelog_version\", the package is $(field Version)"
changelog_maintainer="$(zcat "$unpacked/$doc/changelog.gz" | sed -n 's/^ -- \(.*>\)  .*/\1/p' | head -1)"
[ "$changelog_maintainer" = "$(field Maintainer)" ] ||
  fail "the changelog's newest entry is by \"$changelog_maintainer\", the package's maintainer is \"$(field Maintainer)\""
zcat "$unpacked/$doc/changelog.gz" | grep -q 'kormix-preview' || fail "the changelog does not mention kormix-preview"
zcat "$unpacked/usr/share/man/man1/kormix.1.gz" | grep -q '/usr/share/doc/kormix/names.md' ||
  fail "the manual page does not name /usr/share/doc/kormix/names.md"
# The hardening, also where lintian is not at hand: PIE, full RELRO with
# immediate binding, the stack protector and fortified calls; and stripped.
for binary in "$unpacked/usr/bin/kormix" "$unpacked/usr/bin/kormix-preview"; do
  # (Here-strings, not pipes: grep -q ends early, and pipefail would count that.)
  name="$(basename "$binary")"
  grep -q 'Type:[[:space:]]*DYN' <<<"$(readelf -h "$binary")" || fail "$name is not a PIE"
  grep -q GNU_RELRO <<<"$(readelf -lW "$binary")" || fail "$name has no RELRO segment"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$(readelf -dW "$binary")" || fail "$name does not bind now"
  symbols="$(readelf --dyn-syms -W "$binary")"
  grep -q ' __stack_chk_fail@' <<<"$symbols" || fail "$name has no stack protector"
  grep -Eq ' __[a-z_]+_chk@' <<<"$symbols" || fail "$name calls no fortified function"
  grep -q ', stripped' <<<"$(file "$binary")" || fail "$name is not stripped"
  ! grep -q '\.comment' <<<"$(readelf -SW "$binary")" || fail "$name keeps its .comment section"
done

lintian_log="$build/lintian.log"
lintian_code=0
lintian -EvI --pedantic "$deb" >"$lintian_log" 2>&1 || lintian_code=$?
# 1 is "tags found", judged below; anything else is lintian failing to run.
if [ "$lintian_code" -gt 1 ]; then
  cat "$lintian_log"
  fail "lintian did not run (exit status $lintian_code)"
fi
# Errors and warnings fail; so do the informational tags that were fixed
# once (hardening, the unneeded section), lest they come back unnoticed.
if grep -E '^(E|W): |^[IP]: .*(hardening-|binary-has-unneeded-section)' "$lintian_log"; then
  fail "lintian reports the tags above"
fi
grep -E '^[IPX]: ' "$lintian_log" | sed 's/^/note: /' || true
[ "$status" -ne 0 ] || echo "lintian: no error, no warning"
[ "$status" -eq 0 ] || exit "$status"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: not root, so the package was built and inspected but not installed"
  exit 0
fi
if dpkg -s kormix >/dev/null 2>&1; then
  echo "SKIP: a kormix package is already installed; it is left alone and the install test is not run"
  exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kormix-package.XXXXXX")"
cleanup() {
  rm -rf "$work" "$work.out" "$unpacked"
  if dpkg -s kormix >/dev/null 2>&1; then apt-get remove -y -qq kormix >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$deb" >/dev/null
[ -x /usr/bin/kormix ] || fail "/usr/bin/kormix is not installed"
/usr/bin/kormix-preview --help >/dev/null || fail "the installed kormix-preview does not run"

if [ -f "$source_dir/examples/sweep/Files.lst" ]; then
  cp -R "$source_dir/examples/sweep/." "$work/"
  echo "running the installed kormix on a copy of examples/sweep"
else
  mkdir -p "$work/sub"
  printf 'EMPTY.TXT\r\nDATA.TXT\r\nSUB\\GONE.LOG\r\nNEW.TMP\r\n' >"$work/Files.lst"
  : >"$work/empty.txt"
  printf 'data\n' >"$work/data.txt"
  : >"$work/sub/gone.log"
  echo "running the installed kormix on a tiny tree (examples/sweep is absent)"
fi

# What the sweep must do, worked out from the list: every listed file that
# is empty or missing (the open creates it empty) is deleted and recorded as
# listed; every other one is left alone. The example's names are plain
# relative names, found here without regard to case.
expected_record=""
deleted=()
kept=()
while IFS= read -r line || [ -n "$line" ]; do
  name="${line%$'\r'}"
  relative="${name//\\//}"
  host="$(cd "$work" && find . -ipath "./$relative" -print -quit)"
  if [ -z "$host" ]; then
    deleted+=("$(tr '[:upper:]' '[:lower:]' <<<"./$relative")")
    expected_record+="$name"$'\r\n'
  elif [ ! -s "$work/$host" ]; then
    deleted+=("$host")
    expected_record+="$name"$'\r\n'
  else
    kept+=("$host:$(stat -c %s "$work/$host")")
  fi
done <"$work/Files.lst"
echo "expecting ${#deleted[@]} names deleted and recorded, ${#kept[@]} files kept"

# Runs the installed kormix in the work tree, output to a file (so no key is
# awaited); fails unless it exits with 0 and prints nothing.
run_installed() {
  local code=0
  (cd "$work" && /usr/bin/kormix "$@" </dev/null >"$work.out" 2>&1) || code=$?
  [ "$code" -eq 0 ] || fail "kormix $* exited with $code"
  [ ! -s "$work.out" ] || { fail "kormix $* printed:"; od -c "$work.out" | sed 's/^/  /'; }
  rm -f "$work.out"
}

run_installed /X
[ ! -e "$work/filekill.lst" ] || fail "an unknown switch wrote filekill.lst"
run_installed
for path in "${deleted[@]}"; do [ ! -e "$work/$path" ] || fail "the sweep left $path"; done
for entry in "${kept[@]}"; do
  path="${entry%:*}"
  [ -f "$work/$path" ] && [ "$(stat -c %s "$work/$path")" = "${entry##*:}" ] || fail "the sweep changed $path"
done
[ -f "$work/filekill.lst" ] || fail "the sweep wrote no filekill.lst"
if ! cmp -s <(printf '%s' "$expected_record") "$work/filekill.lst"; then
  fail "filekill.lst is not the list of deleted names"
  od -c "$work/filekill.lst" | sed 's/^/  got:      /'
  printf '%s' "$expected_record" | od -c | sed 's/^/  expected: /'
fi

# The recorded deletion removes the recorded files once they are back, then
# the record itself.
for path in "${deleted[@]}"; do : >"$work/$path"; done
run_installed /D
for path in "${deleted[@]}"; do [ ! -e "$work/$path" ] || fail "kormix /D left $path"; done
[ ! -e "$work/filekill.lst" ] || fail "kormix /D left filekill.lst"
for entry in "${kept[@]}"; do [ -f "$work/${entry%:*}" ] || fail "kormix /D deleted ${entry%:*}"; done

apt-get remove -y -qq kormix >/dev/null
[ ! -e /usr/bin/kormix ] || fail "/usr/bin/kormix is still there after apt-get remove"
[ ! -e /usr/bin/kormix-preview ] || fail "/usr/bin/kormix-preview is still there after apt-get remove"

[ "$status" -eq 0 ] && echo "ok: the package installs, sweeps, deletes what was recorded and removes cleanly"
exit "$status"

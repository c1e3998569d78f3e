#!/usr/bin/env bash
# The examples of the README, docs/usage.md, docs/names.md and the manual page
# give the results they show: every terminal transcript is run (see
# lib/transcripts.sh), every row of names.md's table of examples and of
# usage.md's table of command lines that do nothing is checked on disk, the
# CR LF recipe is the one that can be run twice, and every link of the
# documents leads to a file of the source tree.
# Arguments: binary, source dir, build dir.
set -euo pipefail
kormix="$(realpath "$1")"
source_dir="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/transcripts.sh"

if [ "$(id -u)" -eq 0 ] && ! command -v setpriv >/dev/null; then
  echo "SKIP: running as root without setpriv, so the transcripts cannot run as another user"
  exit 77
fi

status=0
fail() { echo "FAIL: $*"; status=1; }

# 1. The transcripts.
run_transcripts "$source_dir/README.md" markdown "$kormix" "$source_dir/examples" 0 || status=1
run_transcripts "$source_dir/docs/usage.md" markdown "$kormix" "$source_dir/examples" 7 || status=1
run_transcripts "$source_dir/docs/names.md" markdown "$kormix" "$source_dir/examples" 2 || status=1
run_transcripts "$source_dir/docs/kormix.1" manual "$kormix" "$source_dir/examples" 4 || status=1
run_transcripts "$source_dir/examples/README.md" markdown "$kormix" "$source_dir/examples" 1 || status=1

# 2. The CR LF recipe: `sed 's/$/\r/'` makes CR CR LF of a line that already
# ends in CR LF; `sed 's/\r*$/\r/'` does not.
for doc in README.md docs/usage.md docs/kormix.1; do
  text="$(sed 's/\\e/\\/g' "$source_dir/$doc")"
  ! grep -qF "s/\$/\\r/" <<<"$text" || fail "$doc still gives sed 's/\$/\\r/'"
  grep -qF "sed 's/\\r*\$/\\r/'" <<<"$text" || fail "$doc does not give sed 's/\\r*\$/\\r/'"
done
converted="$(printf 'A.TXT\nB.TXT\r\nC.TXT' | sed 's/\r*$/\r/' | od -An -c | tr -s ' \n' ' ')"
[ "$converted" = " A . T X T \r \n B . T X T \r \n C . T X T \r " ] || fail "the CR LF recipe gives $converted"

# A run of kormix in a fresh directory: prepare it with `setup` (a shell
# command), run the mode with the list line, compare the report (without its
# address) and which files are gone and which are kept.
#   check LABEL MODE LINE SETUP MESSAGE GONE KEPT
check() {
  local label="$1" mode="$2" line="$3" setup="$4" message="$5" gone="$6" kept="$7"
  local dir output want path
  dir="$(mktemp -d "${TMPDIR:-/tmp}/kormix-docrow.XXXXXX")"
  mkdir "$dir/job" "$dir/outside"
  (cd "$dir/job" && eval "$setup")
  if [ "$mode" = /D ]; then
    printf '%s\r\n' "$line" >"$dir/job/filekill.lst"
    output="$(cd "$dir/job" && env -u NO87 -u KORMIX_DRIVES -u KORMIX_DOS_VERSION "$kormix" /D </dev/null 2>&1)" || true
  else
    printf '%s\r\n' "$line" >"$dir/job/Files.lst"
    output="$(cd "$dir/job" && env -u NO87 -u KORMIX_DRIVES -u KORMIX_DOS_VERSION "$kormix" </dev/null 2>&1)" || true
  fi
  output="$(tr -d '\r' <<<"$output" | sed -E 's/ at address [0-9A-F]{4}:[0-9A-F]{4}$//')"
  want=""
  [ -z "$message" ] || want="$(printf '\n%s in module KORMIX1 ' "$message")"
  [ "$output" = "$want" ] || fail "$label: printed \"$output\", expected \"$want\""
  for path in $gone; do [ ! -e "$dir/job/$path" ] && [ ! -L "$dir/job/$path" ] || fail "$label: $path was not deleted"; done
  for path in $kept; do [ -e "$dir/job/$path" ] || [ -L "$dir/job/$path" ] || fail "$label: $path was deleted"; done
  rm -rf "$dir"
}

# 3. names.md's table of examples, row by row; the first column is the key.
declare -A names_rows=()
row() { names_rows["$1"]=1; }
row '`EMPTY.TXT`'
check 'EMPTY.TXT, rule 1' sweep 'EMPTY.TXT' ': > EMPTY.TXT; : > empty.txt; : > Empty.Txt' '' EMPTY.TXT 'empty.txt Empty.Txt'
check 'EMPTY.TXT, rule 2' sweep 'EMPTY.TXT' ': > empty.txt; : > Empty.Txt' '' empty.txt Empty.Txt
check 'EMPTY.TXT, rule 3' sweep 'EMPTY.TXT' ': > Empty.Txt' '' Empty.Txt ''
row '`logs\old.log`'
check 'logs\old.log' sweep 'logs\old.log' 'mkdir logs; : > logs/old.log' '' logs/old.log ''
check 'logs\old.log, upper case' sweep 'logs\old.log' 'mkdir LOGS; : > LOGS/OLD.LOG' '' LOGS/OLD.LOG ''
row '`C:\LOGS\OLD.LOG`'
check 'C:\LOGS\OLD.LOG' sweep 'C:\LOGS\OLD.LOG' 'mkdir logs; : > logs/old.log' '' logs/old.log ''
row '`VERYLONG.NAM`'
check 'VERYLONG.NAM' sweep 'VERYLONG.NAM' ': > verylongname' '' verylongname ''
check 'VERYLONG.NAM, two long names' sweep 'VERYLONG.NAM' ': > verylongname; : > verylongnamex' \
  'Path/File access error' '' 'verylongname verylongnamex'
row '`verylongname`'
check 'verylongname' sweep 'verylongname' ': > verylongname' '' verylongname ''
row '`REPORT.HTML`'
for host in REPORT.HTM report.htm report.html; do
  check "REPORT.HTML finds $host" sweep 'REPORT.HTML' ": > $host" '' "$host" ''
done
row '`..\other\x.tmp`'
check '..\other\x.tmp' sweep '..\other\x.tmp' ': > ../outside/x.tmp' 'Bad file name' '' ../outside/x.tmp
row '`D:X.TMP`'
check 'D:X.TMP' sweep 'D:X.TMP' ': > x.tmp' 'Device unavailable' '' x.tmp
row '`NOTES.TXT` with `Notes.txt` and `NOTES.txt` present'
check 'NOTES.TXT, ambiguous' sweep 'NOTES.TXT' ': > Notes.txt; : > NOTES.txt' 'Path/File access error' '' 'Notes.txt NOTES.txt'
row '`my.file.txt`'
check 'my.file.txt' sweep 'my.file.txt' ': > my.file.txt' 'Bad file name' '' my.file.txt
row '`LINK.TXT`, a link to `/etc/passwd`'
check 'LINK.TXT to /etc/passwd' sweep 'LINK.TXT' 'ln -s /etc/passwd LINK.TXT' 'Path/File access error' '' LINK.TXT
check 'LINK.TXT to an empty file outside' sweep 'LINK.TXT' ': > ../outside/target; ln -s ../outside/target LINK.TXT' \
  'Path/File access error' '' 'LINK.TXT ../outside/target'
row '`NUL` or `LOGS\NUL.TXT`'
check 'NUL' sweep 'NUL' ': > NUL' 'Path/File access error' '' NUL
check 'LOGS\NUL.TXT' sweep 'LOGS\NUL.TXT' 'mkdir LOGS; : > LOGS/NUL.TXT' 'Path/File access error' '' LOGS/NUL.TXT
row '`*.TMP` (in `/D` only)'
check '*.TMP in /D' /D '*.TMP' ': > a.tmp; echo data > B.TMP; : > c.txt; mkdir d.tmp' '' 'a.tmp B.TMP filekill.lst' 'c.txt d.tmp'
check '*.TMP in the sweep' sweep '*.TMP' ': > a.tmp' 'Bad file name' '' a.tmp
row '`*` (in `/D` only)'
check '* in /D' /D '*' ': > README; : > x.txt' '' 'README filekill.lst' x.txt

# The examples in names.md's text.
check 'Q:NAME' sweep 'Q:NAME' '' 'Device unavailable' '' ''
check 'Q:\NAME in the sweep' sweep 'Q:\NAME' '' 'Path not found' '' ''
check 'Q:\NAME in /D' /D 'Q:\NAME' '' 'File not found' '' filekill.lst
check 'VERYLONGNAME.TXT' sweep 'VERYLONGNAME.TXT' ': > verylongname.txt' 'Bad file name' '' verylongname.txt
check 'a trailing blank' sweep 'EMPTY.TXT ' ': > EMPTY.TXT' '' EMPTY.TXT ''
check 'a leading blank' sweep ' EMPTY.TXT' ': > EMPTY.TXT' 'File not found' '' EMPTY.TXT
check 'ÄRGER.TXT' sweep 'ÄRGER.TXT' ': > ärger.txt' '' '' ärger.txt
check 'Änderung.txt' sweep 'Änderung.txt' ': > änderung.txt' 'Bad file name' '' änderung.txt

documented="$(awk '/^## Examples/ { on = 1 } on && /^\| `/ { split($0, cell, " \\| "); sub(/^\| /, "", cell[1]); print cell[1] }' \
  "$source_dir/docs/names.md")"
[ -n "$documented" ] || fail "names.md: no table of examples found"
while IFS= read -r key; do
  [ -n "$key" ] || continue
  [ -n "${names_rows[$key]:-}" ] || fail "names.md: the example $key is not checked here"
done <<<"$documented"
for key in "${!names_rows[@]}"; do
  grep -qxF -- "$key" <<<"$documented" || fail "names.md no longer has the example $key"
done

# 4. usage.md's table of command lines that do nothing: no output, no file
# touched; and the two that do something.
nothing_done() {
  local label="$1"
  shift
  local dir before output
  dir="$(mktemp -d "${TMPDIR:-/tmp}/kormix-docmode.XXXXXX")"
  printf 'EMPTY.TXT\r\n' >"$dir/Files.lst"
  printf 'OLD.TMP\r\n' >"$dir/filekill.lst"
  : >"$dir/empty.txt"
  : >"$dir/old.tmp"
  before="$(cd "$dir" && find . -printf '%P %s\n' | sort; cat filekill.lst)"
  output="$(cd "$dir" && env -u NO87 "$kormix" "$@" </dev/null 2>&1)" || fail "$label: exit status $?"
  [ -z "$output" ] || fail "$label: printed $output"
  [ "$before" = "$(cd "$dir" && find . -printf '%P %s\n' | sort; cat filekill.lst)" ] || fail "$label: files changed"
  rm -rf "$dir"
}
declare -A usage_rows=()
usage_rows['`kormix "/D "` or a batch line `kormix /D ` whose trailing blank reaches the program']=1
nothing_done 'kormix "/D "' "/D "
usage_rows['`kormix -D`, `kormix D`, `kormix /DX`, `kormix /X`']=1
for tail in -D D /DX /X; do nothing_done "kormix $tail" "$tail"; done
usage_rows['`kormix /D /D`']=1
nothing_done 'kormix /D /D' /D /D
usage_rows['a tab before `/D`']=1
nothing_done 'a tab before /D' $'\t/D'
documented="$(awk '/^\| command line \| why \|/ { on = 1; next } on && /^\|---/ { next } on && /^\|/ { split($0, cell, " \\| "); sub(/^\| /, "", cell[1]); print cell[1]; next } on { exit }' \
  "$source_dir/docs/usage.md")"
[ -n "$documented" ] || fail "usage.md: no table of command lines found"
while IFS= read -r key; do
  [ -n "${usage_rows[$key]:-}" ] || fail "usage.md: the command line $key is not checked here"
done <<<"$documented"
[ "$(grep -c . <<<"$documented")" -eq "${#usage_rows[@]}" ] || fail "usage.md's table of command lines changed"

dir="$(mktemp -d "${TMPDIR:-/tmp}/kormix-docmode.XXXXXX")"
printf 'OLD.TMP\r\n' >"$dir/filekill.lst"
: >"$dir/old.tmp"
(cd "$dir" && "$kormix" "  /d" </dev/null >/dev/null 2>&1)
[ ! -e "$dir/old.tmp" ] && [ ! -e "$dir/filekill.lst" ] || fail 'kormix "  /d" is not the recorded deletion'
printf 'EMPTY.TXT\r\n' >"$dir/Files.lst"
: >"$dir/empty.txt"
(cd "$dir" && "$kormix" "   " </dev/null >/dev/null 2>&1)
[ ! -e "$dir/empty.txt" ] && [ "$(cat "$dir/filekill.lst")" = $'EMPTY.TXT\r' ] || fail 'kormix "   " is not the sweep'
rm -rf "$dir"

# 5. The report the README and the manual page show is the one a missing
# Files.lst gives (the address aside).
dir="$(mktemp -d "${TMPDIR:-/tmp}/kormix-docmode.XXXXXX")"
report="$(cd "$dir" && env -u NO87 "$kormix" </dev/null | tr -d '\r' | sed -n 2p | sed -E 's/[0-9A-F]{4}:[0-9A-F]{4}$/XXXX:XXXX/')"
rm -rf "$dir"
for doc in README.md docs/kormix.1; do
  shown="$(grep -o 'File not found in module KORMIX1  at address [0-9A-F:]*' "$source_dir/$doc" | head -1 |
    sed -E 's/[0-9A-F]{4}:[0-9A-F]{4}$/XXXX:XXXX/')"
  [ "$shown" = "$report" ] || fail "$doc shows the report \"$shown\", a missing Files.lst gives \"$report\""
done

# 6. Every relative link of the documents leads to a file of the source tree.
for doc in "$source_dir"/README.md "$source_dir"/docs/*.md "$source_dir"/examples/README.md; do
  while IFS= read -r target; do
    case "$target" in http*|'#'*) continue ;; esac
    [ -e "$(dirname "$doc")/${target%%#*}" ] || fail "${doc#"$source_dir"/} links $target, which does not exist"
  done < <(grep -o '](\([^)]*\))' "$doc" | sed 's/^](\(.*\))$/\1/')
done

[ "$status" -eq 0 ] && echo "ok: the documents' examples give the results they show"
exit "$status"

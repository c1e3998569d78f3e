#!/usr/bin/env bash
# The shell recipe docs/usage.md gives for telling a failed cleanup from a
# good one, run as written (only /data/job becomes a temporary directory),
# with sh and with bash: it passes a good run, and catches a real report, a
# missing directory, a missing program and a refused start; and each recipe
# (the sweep's, the recorded deletion's) checks the effect it is for, so that
# a run that did nothing (a command line kormix ignores) does not pass.
# Arguments: binary, source dir, build dir.
set -euo pipefail
kormix="$(realpath "$1")"
source_dir="$2"

# The first sh block with /data/job and without `kormix /D` (the sweep's), or
# with it (the recorded deletion's).
recipe_of() {
  awk -v deletion="$1" '/^```sh$/ { block = ""; inside = 1; next }
       /^```$/ && inside { inside = 0
                           if (block ~ /\/data\/job/ && (block ~ /kormix \/D/) == deletion) { printf "%s", block; exit }
                           next }
       inside { block = block $0 "\n" }' "$source_dir/docs/usage.md"
}
recipe="$(recipe_of 0)"
if [ -z "$recipe" ]; then
  echo "FAIL: docs/usage.md has no sh block with /data/job"
  exit 1
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kormix-recipe.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/tools" "$tmp/with-kormix"
# Only what the recipe calls besides the shell's built-ins; no kormix that
# happens to be installed can stand in for a missing one.
ln -s "$(command -v tr)" "$tmp/tools/tr"
ln -s "$(command -v tr)" "$tmp/with-kormix/tr"
ln -s "$kormix" "$tmp/with-kormix/kormix"
# What the recipes may call to check their effect.
for tool in touch find; do
  ln -s "$(command -v "$tool")" "$tmp/tools/$tool"
  ln -s "$(command -v "$tool")" "$tmp/with-kormix/$tool"
done
# A kormix that is reached but does nothing: the command line "/D " in
# place of the recipe's, which kormix ignores.
cp -R "$tmp/tools" "$tmp/ignoring"
printf '#!/bin/sh\nexec %s "/D "\n' "'$kormix'" >"$tmp/ignoring/kormix"
chmod 755 "$tmp/ignoring/kormix"
printf '%s' "${recipe//\/data\/job/$tmp/job}" >"$tmp/recipe.sh"

status=0
fail() { echo "FAIL: $*"; status=1; }

# Runs the recipe with the shell and PATH given; sets code and err.
run_recipe() {
  local shell="$1" path="$2"
  shift 2
  run_recipe_file "$tmp/recipe.sh" "$shell" "$path" "$@"
}
run_recipe_file() {
  local file="$1" shell="$2" path="$3"
  shift 3
  code=0
  env -i PATH="$path" "$@" "$(command -v "$shell")" "$file" >"$tmp/out" 2>"$tmp/err" </dev/null || code=$?
  err="$(cat "$tmp/err")"
  [ ! -s "$tmp/out" ] || fail "$shell: the recipe printed on standard output: $(cat "$tmp/out")"
}

for shell in sh bash; do
  command -v "$shell" >/dev/null || { fail "no $shell here"; continue; }

  # A good run: nothing to report.
  rm -rf "$tmp/job"
  mkdir "$tmp/job"
  printf 'DATA.TXT\r\n' >"$tmp/job/Files.lst"
  echo data >"$tmp/job/data.txt"
  run_recipe "$shell" "$tmp/with-kormix"
  [ "$code" -eq 0 ] && [ -z "$err" ] || fail "$shell, good run: status $code, said \"$err\""
  [ -f "$tmp/job/filekill.lst" ] || fail "$shell, good run: kormix did not run"

  # A real report: Files.lst is missing.
  rm -f "$tmp/job/Files.lst"
  run_recipe "$shell" "$tmp/with-kormix"
  [ "$code" -eq 1 ] || fail "$shell, report: status $code"
  grep -Eqx 'cleanup failed: File not found in module KORMIX1  at address [0-9A-F]{4}:[0-9A-F]{4}' <<<"$err" ||
    fail "$shell, report: said \"$err\""

  # The directory does not exist.
  rm -rf "$tmp/job"
  run_recipe "$shell" "$tmp/with-kormix"
  [ "$code" -eq 1 ] || fail "$shell, missing directory: status $code"
  grep -Eq '^cleanup did not run \(exit status [1-9][0-9]*\)$' <<<"$err" || fail "$shell, missing directory: said \"$err\""

  # kormix is not on PATH.
  mkdir "$tmp/job"
  printf 'DATA.TXT\r\n' >"$tmp/job/Files.lst"
  run_recipe "$shell" "$tmp/tools"
  [ "$code" -eq 1 ] || fail "$shell, missing program: status $code"
  grep -q '^cleanup did not run (exit status 127)$' <<<"$err" || fail "$shell, missing program: said \"$err\""

  # kormix refuses to start (exit status 2, its line on standard error).
  run_recipe "$shell" "$tmp/with-kormix" KORMIX_DRIVES='C=/nonexistent/kormix-drive'
  [ "$code" -eq 1 ] || fail "$shell, refused start: status $code"
  grep -q '^kormix: KORMIX_DRIVES: ' <<<"$err" && grep -q '^cleanup did not run (exit status 2)$' <<<"$err" ||
    fail "$shell, refused start: said \"$err\""
done

# The effect each recipe is for. Pending usage.md's recipes that check it:
# until they land, these failures are shown as notes; once they all pass,
# the mark must go (the test fails until it does).
pending_effect=0
effect_failures=0
effect_fail() {
  effect_failures=$((effect_failures + 1))
  if [ "$pending_effect" -eq 1 ]; then echo "note (pending usage.md's recipes): $*"; else fail "$*"; fi
}
deletion_recipe="$(recipe_of 1)"
[ -n "$deletion_recipe" ] || effect_fail "docs/usage.md has no sh block with /data/job and kormix /D"
printf '%s' "${deletion_recipe//\/data\/job/$tmp/job}" >"$tmp/deletion.sh"
for shell in sh bash; do
  # The sweep: a good run rewrites an existing filekill.lst and passes; a run
  # that did nothing leaves it and must not pass.
  rm -rf "$tmp/job"
  mkdir "$tmp/job"
  printf 'DATA.TXT\r\n' >"$tmp/job/Files.lst"
  echo data >"$tmp/job/data.txt"
  printf 'OLD.TMP\r\n' >"$tmp/job/filekill.lst"
  run_recipe "$shell" "$tmp/with-kormix"
  [ "$code" -eq 0 ] && [ -z "$err" ] || fail "$shell, good sweep over an old filekill.lst: status $code, said \"$err\""
  [ ! -s "$tmp/job/filekill.lst" ] || fail "$shell, good sweep over an old filekill.lst: the list was not rewritten"
  printf 'OLD.TMP\r\n' >"$tmp/job/filekill.lst"
  run_recipe "$shell" "$tmp/ignoring"
  [ "$code" -eq 1 ] && [ -n "$err" ] || effect_fail "$shell, a sweep that did nothing: status $code, said \"$err\""

  [ -n "$deletion_recipe" ] || continue
  # The recorded deletion: a good run leaves no list; a report, a run that
  # did nothing and a missing program do not pass.
  printf 'OLD.TMP\r\n' >"$tmp/job/filekill.lst"
  : >"$tmp/job/old.tmp"
  run_recipe_file "$tmp/deletion.sh" "$shell" "$tmp/with-kormix"
  [ "$code" -eq 0 ] && [ -z "$err" ] && [ ! -e "$tmp/job/filekill.lst" ] && [ ! -e "$tmp/job/old.tmp" ] ||
    effect_fail "$shell, good recorded deletion: status $code, said \"$err\""
  printf 'OLD.TMP\r\n' >"$tmp/job/filekill.lst"
  run_recipe_file "$tmp/deletion.sh" "$shell" "$tmp/with-kormix"
  [ "$code" -eq 1 ] && grep -q 'File not found in module KORMIX1' <<<"$err" ||
    effect_fail "$shell, recorded deletion of a missing file: status $code, said \"$err\""
  : >"$tmp/job/old.tmp"
  run_recipe_file "$tmp/deletion.sh" "$shell" "$tmp/ignoring"
  [ "$code" -eq 1 ] && [ -n "$err" ] && [ -e "$tmp/job/old.tmp" ] ||
    effect_fail "$shell, a recorded deletion that did nothing: status $code, said \"$err\""
  run_recipe_file "$tmp/deletion.sh" "$shell" "$tmp/tools"
  [ "$code" -eq 1 ] && grep -q '(exit status 127)' <<<"$err" ||
    effect_fail "$shell, recorded deletion without the program: status $code, said \"$err\""
done
if [ "$pending_effect" -eq 1 ] && [ "$effect_failures" -eq 0 ]; then
  fail "the recipes check their effect now: set pending_effect=0"
fi

[ "$status" -eq 0 ] && echo "ok: the failure recipe of usage.md tells every failure from a good run"
exit "$status"

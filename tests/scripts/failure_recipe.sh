#!/usr/bin/env bash
# The shell recipe docs/usage.md gives for telling a failed cleanup from a
# good one, run as written (only /data/job becomes a temporary directory),
# with sh and with bash: it passes a good run, and catches a real report, a
# missing directory, a missing program and a refused start.
# Arguments: binary, source dir, build dir.
set -euo pipefail
kormix="$(realpath "$1")"
source_dir="$2"

recipe="$(awk '/^```sh$/ { block = ""; inside = 1; next }
               /^```$/ && inside { inside = 0; if (block ~ /\/data\/job/) { printf "%s", block; exit } next }
               inside { block = block $0 "\n" }' "$source_dir/docs/usage.md")"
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
printf '%s' "${recipe//\/data\/job/$tmp/job}" >"$tmp/recipe.sh"

status=0
fail() { echo "FAIL: $*"; status=1; }

# Runs the recipe with the shell and PATH given; sets code and err.
run_recipe() {
  local shell="$1" path="$2"
  shift 2
  code=0
  env -i PATH="$path" "$@" "$(command -v "$shell")" "$tmp/recipe.sh" >"$tmp/out" 2>"$tmp/err" </dev/null || code=$?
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

[ "$status" -eq 0 ] && echo "ok: the failure recipe of usage.md tells every failure from a good run"
exit "$status"

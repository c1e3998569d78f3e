#!/usr/bin/env bash
# The preview's manual page formats without a groff warning and has the
# sections a user looks for. Arguments: binary, source dir, build dir.
set -euo pipefail
page="$2/docs/kormix-preview.1"
[ -f "$page" ] || { echo "FAIL: $page is missing"; exit 1; }
if ! command -v groff >/dev/null; then
  echo "SKIP: groff is not installed; the manual page was not checked"
  exit 77
fi
warnings="$(groff -ww -z -man "$page" 2>&1)"
[ -z "$warnings" ] || { echo "FAIL: groff warns about docs/kormix-preview.1:"; echo "$warnings"; exit 1; }
text="$(groff -man -Tutf8 -P-c -P-b -P-u "$page" 2>/dev/null)"
status=0
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -q "^$section\$" <<<"$text" || { echo "FAIL: no section $section"; status=1; }
done
for word in --json --help create+delete "first thing to run"; do
  grep -qF -- "$word" <<<"$(tr -s ' \n' ' ' <<<"$text")" || { echo "FAIL: $word is not explained"; status=1; }
done
[ "$status" -eq 0 ] && echo "ok: docs/kormix-preview.1"
exit "$status"

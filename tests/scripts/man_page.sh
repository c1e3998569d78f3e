#!/usr/bin/env bash
# The manual page formats without a single groff warning, and names every
# section a user looks for. Arguments: binary, source dir, build dir.
set -euo pipefail
source_dir="$2"
page="$source_dir/docs/kormix.1"
[ -f "$page" ] || { echo "FAIL: $page is missing"; exit 1; }
if ! command -v groff >/dev/null; then
  echo "SKIP: groff is not installed; the manual page was not checked"
  exit 77
fi
warnings="$(groff -ww -z -man "$page" 2>&1)"
if [ -n "$warnings" ]; then
  echo "FAIL: groff warns about docs/kormix.1:"
  echo "$warnings"
  exit 1
fi
text="$(groff -man -Tutf8 -P-c -P-b -P-u "$page" 2>/dev/null)"
status=0
for section in NAME SYNOPSIS DESCRIPTION FILES ENVIRONMENT "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO"; do
  grep -q "^$section\$" <<<"$text" || { echo "FAIL: no section $section"; status=1; }
done
# Every message the program can print is explained.
while IFS= read -r message; do
  grep -qF -- "$message" <<<"$(tr -s ' \n' ' ' <<<"$text")" || { echo "FAIL: message not explained: $message"; status=1; }
done <<'MESSAGES'
Illegal function call
Out of memory
Out of string space
String formula too complex
Device timeout
Device fault
Out of paper
Bad file name or number
File not found
Bad file mode
File already open
Device I/O error
Disk full
Input past end of file
Bad record number
Bad file name
Too many files
Device unavailable
Permission denied
Disk not ready
Disk-media error
Path/File access error
Path not found
Requires DOS 2.10 or later
Hit any key to return to system
COM1:
32,767 bytes
NO87
KORMIX_DRIVES
KORMIX_DOS_VERSION
names.md
MESSAGES
[ "$status" -eq 0 ] && echo "ok: docs/kormix.1 formats cleanly and covers every message"
exit "$status"

#!/usr/bin/env bash
# The documentation test passes in a checkout nobody else may enter: a copy
# of the source tree under a fresh directory of mode 0700, its files as
# private as a clone made under umask 077, while the transcripts run as
# another user. Arguments: binary, source dir, build dir.
set -euo pipefail
kormix="$(realpath "$1")"
source_dir="$2"
build_dir="$3"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: not root, so the transcripts run as the checkout's own user and a private checkout changes nothing"
  exit 77
fi

private="$(mktemp -d "${TMPDIR:-/tmp}/kormix-private.XXXXXX")"
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
mkdir "$private/kormix"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$private/kormix" -xf -
chmod -R go-rwx "$private/kormix"

status=0
(umask 077 && bash "$private/kormix/tests/scripts/doc_examples.sh" "$kormix" "$private/kormix" "$build_dir") || status=$?
case "$status" in
  0) echo "ok: the documentation test passes in a checkout under a directory of mode 0700" ;;
  77) echo "SKIP: the documentation test could not run" ;;
  *) echo "FAIL: the documentation test fails in a checkout under a directory of mode 0700" ;;
esac
exit "$status"

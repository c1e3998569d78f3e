# Runs the terminal transcripts of the documents: the ```console blocks of a
# Markdown file and the .nf blocks of a manual page's EXAMPLES section. In a
# transcript a line "$ command" is a command; the lines after it, up to the
# next command, are what it prints (standard output and standard error, as a
# terminal shows them: carriage returns are not seen).
#
# Each block runs as one shell session in a fresh empty directory, with
# `kormix` on PATH, standard input from /dev/null, LC_ALL=C, and none of
# kormix's environment entries set; as a user other than root (a root run
# drops to nobody), since root may write any directory. The host paths the
# documents use as examples are directories of the session's own (created
# empty), except /tmp/sweep (only its parent exists) and
# /usr/share/doc/kormix/examples, which is the example tree given to
# run_transcripts. Report addresses are not compared (they follow the
# program's source lines).
#
# Sourced by the tests in tests/scripts; needs bash.

transcript_made_dirs=(/srv/data /mnt/usb /home/ann)
transcript_parent_dirs=(/tmp/sweep)

# Writes the blocks of a document to dir/1, dir/2, ... and prints their count.
#   transcripts_of_markdown FILE DIR | transcripts_of_manual FILE DIR
transcripts_of_markdown() {
  awk -v dir="$2" '
    /^```console[[:space:]]*$/ { n++; inside = 1; printf "" > (dir "/" n); next }
    /^```/ && inside { inside = 0; close(dir "/" n); next }
    inside { print > (dir "/" n) }
    END { print n + 0 }' "$1"
}
transcripts_of_manual() {
  awk -v dir="$2" '
    /^\.SH / { examples = ($0 ~ /^\.SH EXAMPLES/); next }
    examples && /^\.nf/ { n++; inside = 1; printf "" > (dir "/" n); next }
    examples && /^\.fi/ { inside = 0; close(dir "/" n); next }
    inside {
      line = $0
      gsub(/\\e/, "\001", line); gsub(/\\-/, "-", line); gsub(/\\\(aq/, "\047", line)
      gsub(/\\\(dq/, "\"", line); gsub(/\\&/, "", line); gsub(/\001/, "\\", line)
      print line > (dir "/" n)
    }
    END { print n + 0 }' "$1"
}

# Runs one block; prints what differs and fails when the output does not
# match.   run_transcript BLOCK KORMIX EXAMPLES_DIR LABEL
run_transcript() {
  local block="$1" kormix="$2" examples="$3" label="$4"
  local tmp
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/kormix-transcript.XXXXXX")"
  chmod 755 "$tmp"
  mkdir "$tmp/bin" "$tmp/work" "$tmp/root"
  cp "$kormix" "$tmp/bin/kormix"
  chmod 755 "$tmp/bin/kormix"
  # The session reads the example tree from a copy beside it: the checkout
  # may sit where the session's user cannot enter (a clone in a home of mode
  # 0700), and its files may be private (a clone made under umask 077).
  if [ -d "$examples" ]; then
    cp -R "$examples" "$tmp/examples"
    chmod -R a+rX "$tmp/examples"
    examples="$tmp/examples"
  fi
  local path
  for path in "${transcript_made_dirs[@]}"; do mkdir -p "$tmp/root$path"; done
  for path in "${transcript_parent_dirs[@]}"; do mkdir -p "$tmp/root$(dirname "$path")"; done

  map_to_session() {
    local text="$1" path
    text="${text//\/usr\/share\/doc\/kormix\/examples/"$examples"}"
    for path in "${transcript_made_dirs[@]}" "${transcript_parent_dirs[@]}"; do
      text="${text//"$path"/"$tmp/root$path"}"
    done
    printf '%s' "$text"
  }

  # The session script prints a marker before each command, so that each
  # command's output can be told apart; the expected output gets the same.
  local script="$tmp/session.sh" expected="$tmp/expected" line n=0
  : >"$expected"
  printf 'cd %q\n' "$tmp/work" >"$script"
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ "$line" == '$ '* ]]; then
      n=$((n + 1))
      printf 'printf "\\036 command %d\\n"\n%s\n' "$n" "$(map_to_session "${line#\$ }")" >>"$script"
      printf '\036 command %d: %s\n' "$n" "${line#\$ }" >>"$expected"
    else
      printf '%s\n' "$line" >>"$expected"
    fi
  done <"$block"

  local run=(env -i PATH="$tmp/bin:/usr/local/bin:/usr/bin:/bin" HOME="$tmp/work" TMPDIR="$tmp" LC_ALL=C
             timeout 60 bash --noprofile --norc "$script")
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$tmp/work" "$tmp/root"
    chmod 755 "$tmp/root" "$tmp/bin"
    run=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups "${run[@]}")
    local as_nobody=("${run[0]}" "${run[1]}" "${run[2]}" "${run[3]}") unreadable
    if ! "${as_nobody[@]}" test -x "$tmp/bin/kormix" || ! "${as_nobody[@]}" test -r "$script"; then
      echo "FAIL: $label: nobody cannot reach $tmp (set TMPDIR to a directory all may enter)"
      rm -rf "$tmp"
      return 1
    fi
    if [ -d "$tmp/examples" ]; then
      unreadable="$("${as_nobody[@]}" find "$tmp/examples" ! -readable -print 2>&1 | head -3)"
      if [ -n "$unreadable" ]; then
        echo "FAIL: $label: nobody cannot read the copy of the example tree: $unreadable"
        rm -rf "$tmp"
        return 1
      fi
    fi
  fi
  (cd "$tmp" && "${run[@]}" </dev/null >"$tmp/output" 2>&1) || true

  # Back to the documents' view: their paths, no CR, the commands as written.
  local actual="$tmp/actual"
  n=0
  while IFS= read -r line || [ -n "$line" ]; do
    line="${line//$'\r'/}"
    line="${line//"$examples"//usr/share/doc/kormix/examples}"
    line="${line//"$tmp/root"/}"
    if [[ "$line" == $'\036 command '* ]]; then
      n=$((n + 1))
      line="$(sed -n "${n}p" <(grep '^\$ ' "$block") | sed 's/^\$ //')"
      line=$'\036'" command $n: $line"
    fi
    printf '%s\n' "$line"
  done <"$tmp/output" >"$actual"
  local mask='s/at address [0-9A-F]{4}:[0-9A-F]{4}/at address XXXX:XXXX/'
  local status=0
  if ! diff <(sed -E "$mask" "$expected") <(sed -E "$mask" "$actual") >"$tmp/diff"; then
    echo "FAIL: $label: the transcript does not match (< as written, > as run):"
    tr '\036' '#' <"$tmp/diff" | sed 's/^/  /'
    status=1
  fi
  chmod -R u+w "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
  return "$status"
}

# Runs every block of the document; fails when one does not match or when the
# document has fewer than `least` blocks.
#   run_transcripts FILE markdown|manual KORMIX EXAMPLES_DIR LEAST
run_transcripts() {
  local file="$1" kind="$2" kormix="$3" examples="$4" least="$5"
  local blocks count i status=0 saved_umask
  # What a session reads must be readable by its user, whatever the caller's
  # umask.
  saved_umask="$(umask)"
  umask 022
  blocks="$(mktemp -d "${TMPDIR:-/tmp}/kormix-blocks.XXXXXX")"
  count="$("transcripts_of_$kind" "$file" "$blocks")"
  if [ "$count" -lt "$least" ]; then
    echo "FAIL: $(basename "$file"): $count transcripts found, expected at least $least"
    status=1
  fi
  for i in $(seq 1 "$count"); do
    run_transcript "$blocks/$i" "$kormix" "$examples" "$(basename "$file") transcript $i ($(grep -m1 '^\$ ' "$blocks/$i"))" || status=1
  done
  rm -rf "$blocks"
  umask "$saved_umask"
  return "$status"
}

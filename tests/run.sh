#!/bin/sh
# Runs the tests of a test preset (`test` unless another is named), with
# ctest's output made to fit the terminal, and lists each test that was
# skipped, once, under its reason, which ctest keeps to its log.
#   - Lines are at most as wide as the terminal (COLUMNS, else the
#     terminal's own width), and never wider than 100 columns.
#   - Each finished test takes one line: count, result, time, name. A name
#     that would make a passed or skipped test's line wider is shortened in
#     its middle; a test that failed keeps its whole name, and its output
#     and ctest's list of failures stay as ctest prints them.
#   - ctest's "Start" lines and its list of tests that did not run are left
#     out: the list below gives each of those with its reason.
# Usage: tests/run.sh [preset [ctest options...]]
set -u
cd "$(dirname "$0")/.." || exit 1
preset=${1:-test}
[ $# -gt 0 ] && shift
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
width=${COLUMNS:-}
if [ -z "$width" ] && [ -t 1 ]; then
  width=$(stty size 2>/dev/null </dev/tty | cut -d' ' -f2)
fi
case $width in
  '' | *[!0-9]*) width=100 ;;
esac
[ "$width" -gt 100 ] && width=100
[ "$width" -lt 60 ] && width=60

# ctest's status comes back through a file: the pipe's is awk's. Its
# standard error goes the same way, so that its closing notes stay last.
{ ctest --preset "$preset" "$@" 2>&1; echo $? >"$tmp/status"; } | awk -v width="$width" -v not_run="$tmp/not-run" '
  # A blank line is printed once a line follows it, so that the lines left
  # out leave no gaps.
  function out(line) {
    if (blank) print ""
    blank = 0
    print line
    fflush()
  }
  /^$/ { blank = 1; next }
  # A result line: "  12/553 Test  #12: NAME ......   Passed    0.01 sec".
  /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
    count = $1
    line = $0
    sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", line)
    if (match(line, / \.+ */) || match(line, / +/)) {
      name = substr(line, 1, RSTART - 1)
      rest = substr(line, RSTART + RLENGTH)
    } else {
      out($0); next
    }
    n = split(rest, word, " ")
    time = ""
    if (n >= 2 && word[n] == "sec") { time = word[n - 1] " s"; n -= 2 }
    result = word[1]
    for (i = 2; i <= n; i++) result = result " " word[i]
    head = sprintf("%7s %-10s %7s  ", count, result, time)
    if (result == "Passed" || result == "***Skipped") {
      room = width - length(head)
      if (length(name) > room && room > 10) {
        keep = room - 3
        name = substr(name, 1, int(keep / 2)) "..." substr(name, length(name) - (keep - int(keep / 2)) + 1)
      }
    }
    out(head name)
    next
  }
  /^ +Start +[0-9]+: / { next }
  # ctest lists the tests that did not run; tests/run.sh lists them below,
  # each with its reason.
  /^The following tests did not run:/ { in_not_run = 1; next }
  in_not_run && /^\t/ {
    entry = $0
    sub(/^\t *[0-9]+ - /, "", entry)
    print entry > not_run
    next
  }
  { in_not_run = 0; out($0) }
'
status=$(cat "$tmp/status" 2>/dev/null || echo 1)
log=build-$preset/Testing/Temporary/LastTest.log
[ -r "$log" ] || exit "$status"
[ -f "$tmp/not-run" ] || : >"$tmp/not-run"
# A test's section of the log starts "N/M Testing: NAME"; GoogleTest prints
# a skip's reason on the line after "...: Skipped", a script on a line that
# starts "SKIP: ". A test that did not run without giving a reason is
# listed under what ctest says of it.
awk -v width="$width" '
  FILENAME == ARGV[1] {
    entry = $0
    state = entry; sub(/.* \(/, "", state); sub(/\)$/, "", state)
    sub(/ \([^()]*\)$/, "", entry)
    said[entry] = "ctest: " state
    next
  }
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
  reason_next { reason[name] = $0; reason_next = 0; next }
  /: Skipped$/ { reason_next = 1; next }
  /^SKIP: / { r = $0; sub(/^SKIP: /, "", r); reason[name] = r; next }
  # Folds `text` into lines of at most `width` columns, the first indented
  # by `first`, the rest by `rest`, breaking after a space or a slash.
  function fold(text, first, rest,    line, room, cut, i, c) {
    line = first
    while (length(line) + length(text) > width) {
      room = width - length(line)
      cut = 0
      for (i = room; i > 0; i--) {
        c = substr(text, i, 1)
        if (c == " " || c == "/") { cut = i; break }
      }
      if (cut == 0) cut = room
      print line substr(text, 1, cut)
      text = substr(text, cut + 1)
      sub(/^ +/, "", text)
      line = rest
    }
    print line text
  }
  END {
    for (t in said) if (!(t in reason)) reason[t] = said[t]
    n = 0
    for (t in reason) { list[++n] = t }
    if (n == 0) exit
    # Sorted by reason, then name, so that the list reads the same every time.
    for (i = 1; i <= n; i++) key[i] = reason[list[i]] "\t" list[i]
    for (i = 2; i <= n; i++) { v = key[i]; j = i - 1; while (j > 0 && key[j] > v) { key[j + 1] = key[j]; j-- } key[j + 1] = v }
    printf "\n%d tests skipped:\n", n
    last = ""
    for (i = 1; i <= n; i++) {
      split(key[i], part, "\t")
      if (part[1] != last) { fold(part[1] ":", "  ", "    "); last = part[1] }
      fold(part[2], "    ", "      ")
    }
  }
' "$tmp/not-run" "$log"
exit "$status"

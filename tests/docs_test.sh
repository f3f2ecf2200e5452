#!/bin/sh
# Checks the documents against the texts the tool prints. The manual page
# is their one full reference: every fixed piece of text in
# src/messages.cpp (the one place the tool's texts are built) must stand in
# it as the tool prints it. README.md quotes some of them: each text it
# quotes must stand in the page too, so that neither can drift from the
# code unseen.
# Usage: docs_test.sh SOURCE_DIR
# Exits 77 (skipped) when groff is not installed to render the page.
set -u
source=$1

command -v groff >/dev/null 2>&1 || { echo "SKIP: groff is not installed"; exit 77; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM

# One line, white space folded, for a text that the documents may wrap.
fold_spaces() { tr '\n' ' ' | tr -s ' \t' '  '; }

groff -man -Tascii -rLL=2000n "$source/doc/Kelvaro.1" 2>/dev/null | col -bx |
  sed 's/\\n/ /g' | fold_spaces >"$tmp/page"

# The string literals of messages.cpp that hold at least two words: the
# fixed parts of the texts, without line feeds and the spaces around them.
grep -o '"[^"]*"' "$source/src/messages.cpp" | sed 's/^"//; s/"$//; s/\\n/ /g' |
  grep -E '[A-Za-z]+[^A-Za-z]+[A-Za-z]+' | grep -v -e '<what>' -e '\.h$' -e 'append(' |
  sed 's/^ *//; s/ *$//' | sort -u >"$tmp/texts"

count=$(wc -l <"$tmp/texts")
[ "$count" -ge 20 ] || { echo "FAIL: only $count texts found in messages.cpp"; exit 1; }

failed=0
while IFS= read -r text; do
  if ! grep -qF -- "$text" "$tmp/page"; then
    echo "FAIL: the manual page does not quote: $text"
    failed=1
  fi
done <"$tmp/texts"

# README's quotations of the tool's texts: the code spans that hold
# "Error:", "Warning:" or "Kelvaro:", or begin with "Bytes ", cut at each placeholder (<path>, …)
# into the fixed pieces between, a block length printed before the text
# left out.
tr '\n' ' ' <"$source/README.md" | tr -s ' ' ' ' | grep -o '`[^`]*`' | tr -d '`' |
  grep -E 'Error:|Warning:|Kelvaro:|^Bytes ' | sed 's/^[0-9a-f]*\(Error\|Warning\)/\1/' |
  sed 's/<[^>]*>/\n/g; s/…/\n/g' | sed 's/^ *//; s/ *$//' |
  grep -E '[A-Za-z]+[^A-Za-z]+[A-Za-z]+' | sort -u >"$tmp/quoted"
quoted=$(wc -l <"$tmp/quoted")
[ "$quoted" -ge 3 ] || { echo "FAIL: only $quoted quoted texts found in README.md"; exit 1; }
while IFS= read -r text; do
  if ! grep -qF -- "$text" "$tmp/page"; then
    echo "FAIL: README.md quotes a text that the tool does not print: $text"
    failed=1
  fi
done <"$tmp/quoted"

[ "$failed" -eq 0 ] &&
  echo "the manual page quotes all $count texts; README.md's $quoted quotations match it"
exit "$failed"

#!/bin/sh
# Checks that README.md and the manual page quote the texts the tool prints
# as the tool prints them: every fixed piece of text in src/messages.cpp
# (the one place the tool's texts are built) stands in both, and a text
# that changes in the code without the documents fails here.
# Usage: docs_test.sh SOURCE_DIR
# Exits 77 (skipped) when groff is not installed to render the page.
set -u
source=$1

command -v groff >/dev/null 2>&1 || { echo "SKIP: groff is not installed"; exit 77; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM

# One line, white space folded, for a text that the documents may wrap.
fold_spaces() { tr '\n' ' ' | tr -s ' \t' '  '; }

sed 's/\\n/ /g' "$source/README.md" | fold_spaces >"$tmp/readme"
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
  for document in readme page; do
    if ! grep -qF -- "$text" "$tmp/$document"; then
      echo "FAIL: the $document does not quote: $text"
      failed=1
    fi
  done
done <"$tmp/texts"
[ "$failed" -eq 0 ] && echo "README.md and the manual page quote all $count texts"
exit "$failed"

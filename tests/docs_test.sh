#!/bin/sh
# Checks the documents against the code. The manual page is the one full
# reference of the texts the tool prints: every fixed piece of text in
# src/command/messages.cpp (the one place the tool's texts are built) must stand in
# it as the tool prints it. README.md quotes some of them: each text it
# quotes must stand in the page too, so that neither can drift from the
# code unseen. And doc/design.md, the map of the source, names every file
# under src/ and only files that exist.
# Usage: docs_test.sh SOURCE_DIR
# Exits 77 (skipped) when groff is not installed to render the page and
# the map is right.
set -u
source=$1

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
failed=0

# doc/design.md is the map of the source: it names every file under src/,
# and every file it names exists. A name in backquotes is a path from the
# top of the tree. A name in a listing (a line indented four spaces) is
# one too where it begins with one of the tree's folders; otherwise it lies
# in the folder of its section (a heading that names `src/.../`) or of the
# listing's entry (an entry that begins with a folder, such as "linux/",
# names files in it). name.{h,cpp} names both; name.* and other patterns
# with * name every file they match, ** any depth of folders.
design=$source/doc/design.md
top_folders=$(cd "$source" && for d in */ .*/; do [ -d "$d" ] && printf '%s ' "${d%/}"; done)
awk -v top="$top_folders" '
  BEGIN { n = split(top, list, " "); for (i = 1; i <= n; i++) is_top[list[i]] = 1 }
  function resolve(name, folder,    first) {
    first = name
    sub(/\/.*/, "", first)
    if (index(name, "/") && (first in is_top)) return name
    return folder name
  }
  # The name as an extended regular expression over paths.
  function pattern(path,    out, c, i) {
    gsub(/\./, "\\.", path)
    gsub(/\{h,cpp\}/, "(h|cpp)", path)
    gsub(/\*\*\//, "\001", path)
    gsub(/\*/, "[^/]*", path)
    gsub(/\001/, "(.*/)?", path)
    return "^" path "$"
  }
  function take(word, folder) {
    sub(/^[(`]+/, "", word)
    sub(/[`),.;:]+$/, "", word)
    if (word !~ /^[A-Za-z0-9_.*\/{},-]+\.([a-z]+|\{h,cpp\}|\*)$/) return
    if (word !~ /\.(h|cpp|sh|py|json|txt|md|\{h,cpp\}|\*)$/) return
    print pattern(resolve(word, folder)) "\t" word "\t" NR
  }
  /^## / {
    section = ""
    if (match($0, /`src\/[^`]*\/`/)) section = substr($0, RSTART + 1, RLENGTH - 2)
    entry = section
    next
  }
  /^    [^ ]/ {
    # A new entry: a folder, whose files the entry goes on to name, or a file.
    if ($1 ~ /\/$/) entry = resolve($1, section)
    else entry = section
  }
  /^    / {
    for (i = 1; i <= NF; i++) take($i, entry)
    next
  }
  {
    line = $0
    while (match(line, /`[^`]+`/)) {
      take(substr(line, RSTART, RLENGTH), "")
      line = substr(line, RSTART + RLENGTH)
    }
  }
' "$design" >"$tmp/design_names"

(cd "$source" && find . \( -name '.git' -o -name 'build*' \) -prune -o -type f -print) |
  sed 's|^\./||' | sort >"$tmp/tree"
grep '^src/' "$tmp/tree" >"$tmp/sources"
[ -s "$tmp/sources" ] || { echo "FAIL: no file found under $source/src"; exit 1; }
[ -s "$tmp/design_names" ] || { echo "FAIL: doc/design.md names no file"; exit 1; }

while IFS="$(printf '\t')" read -r regex name line; do
  if ! grep -Eq -- "$regex" "$tmp/tree"; then
    echo "FAIL: doc/design.md line $line names $name, which is no file of the tree"
    failed=1
  fi
done <"$tmp/design_names"
cut -f1 "$tmp/design_names" >"$tmp/design_patterns"
grep -Ev -f "$tmp/design_patterns" "$tmp/sources" | while IFS= read -r file; do
  echo "FAIL: doc/design.md does not name $file"
done >"$tmp/unnamed"
if [ -s "$tmp/unnamed" ]; then
  cat "$tmp/unnamed"
  failed=1
fi

if ! command -v groff >/dev/null 2>&1; then
  [ "$failed" -eq 0 ] || exit 1
  echo "SKIP: groff is not installed"
  exit 77
fi

# One line, white space folded, for a text that the documents may wrap.
fold_spaces() { tr '\n' ' ' | tr -s ' \t' '  '; }

groff -man -Tascii -rLL=2000n "$source/doc/Kelvaro.1" 2>/dev/null | col -bx |
  sed 's/\\n/ /g' | fold_spaces >"$tmp/page"

# The string literals of messages.cpp that hold at least two words: the
# fixed parts of the texts, without line feeds and the spaces around them.
grep -o '"[^"]*"' "$source/src/command/messages.cpp" | sed 's/^"//; s/"$//; s/\\n/ /g' |
  grep -E '[A-Za-z]+[^A-Za-z]+[A-Za-z]+' | grep -v -e '<what>' -e '\.h$' -e 'append(' |
  sed 's/^ *//; s/ *$//' | sort -u >"$tmp/texts"

count=$(wc -l <"$tmp/texts")
[ "$count" -ge 20 ] || { echo "FAIL: only $count texts found in messages.cpp"; exit 1; }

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
  echo "the manual page quotes all $count texts; README.md's $quoted quotations match it;" \
    "doc/design.md names all $(wc -l <"$tmp/sources") files under src/"
exit "$failed"

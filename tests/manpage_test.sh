#!/bin/sh
# Renders the manual page the way man and groff do and fails on any
# warning; checks that its footer carries the project's version and the
# date of the release: the latest entry of the changelog, which must be
# that version's.
# Usage: manpage_test.sh PAGE VERSION CHANGELOG
# Exits 77 (skipped) when neither man nor groff is installed.
set -u
page=$1
version=$2
changelog=$3

have() { command -v "$1" >/dev/null 2>&1; }
if ! have groff && ! have man; then
  echo "SKIP: neither groff nor man is installed"
  exit 77
fi

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
failed=0

# Runs "$@" with the page as its last argument, output discarded, and
# fails when anything reaches standard error or the status is not 0.
check() {
  label=$1; target=$2; shift 2
  "$@" "$target" >/dev/null 2>"$tmp/err"
  status=$?
  if [ "$status" -ne 0 ] || [ -s "$tmp/err" ]; then
    echo "FAIL: $label (status $status):"
    cat "$tmp/err"
    return 1
  fi
  return 0
}

# Every way the page is read: groff with all warnings for print and for
# the terminal, and man at a few widths, in plain and UTF-8 locales.
check_all() {
  target=$1
  ok=0
  if have groff; then
    check "groff -man -ww -z" "$target" groff -man -ww -z || ok=1
    check "groff -man -ww -z -Tutf8" "$target" groff -man -ww -z -Tutf8 || ok=1
  fi
  if have man; then
    for locale in C C.UTF-8; do
      for width in 60 80 132; do
        check "man --warnings -l (LC_ALL=$locale MANWIDTH=$width)" "$target" \
          env LC_ALL=$locale MANWIDTH=$width MANPAGER=cat PAGER=cat \
          man --warnings -l || ok=1
      done
    done
  fi
  return $ok
}

# First make sure a broken page is caught, so that a silent renderer does
# not pass the real page by default.
printf '%s\n' '.TH BROKEN 1' '.SH NAME' 'broken \- page' '.XQ' \
  'an \[nosuchglyph] here' > "$tmp/broken.1"
if check_all "$tmp/broken.1" >/dev/null 2>&1; then
  echo "FAIL: the checks report no warning on a page with an undefined macro"
  failed=1
fi

if ! check_all "$page"; then
  failed=1
fi

# The footer names the version the build installs.
if ! grep -q "^\.TH [^ ]* 1 [^ ]* \"Kelvaro $version\"" "$page"; then
  echo "FAIL: the .TH line does not name Kelvaro $version:"
  grep '^\.TH' "$page"
  failed=1
fi

# The release is the changelog's first entry: "kelvaro (1.0) ...", and
# its trailer " -- Name <address>  Mon, 21 Dec 2026 12:00:00 +0000".
release_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$changelog")
release_date=$(awk '
  /^ -- / {
    split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", names, " ")
    for (i = 1; i <= 12; i++) month[names[i]] = i
    for (i = 1; i <= NF; i++) if ($i ~ /^[0-9][0-9][0-9][0-9]$/ && ($(i - 1) in month)) {
      printf "%s-%02d-%02d\n", $i, month[$(i - 1)], $(i - 2)
      exit
    }
    exit
  }' "$changelog")
if [ "$release_version" != "$version" ]; then
  echo "FAIL: the changelog's latest entry is for ${release_version:-no version}, not $version"
  failed=1
fi
if [ -z "$release_date" ]; then
  echo "FAIL: no date in the changelog's latest entry"
  failed=1
elif ! grep -q "^\.TH [^ ]* 1 $release_date " "$page"; then
  echo "FAIL: the .TH line is not dated $release_date, the changelog's latest entry:"
  grep '^\.TH' "$page"
  failed=1
fi

[ "$failed" -eq 0 ] && echo "manual page renders without warnings and is dated $release_date"
exit "$failed"

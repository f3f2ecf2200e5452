#!/bin/sh
# Runs the tests of a test preset (`test` unless another is named) and
# lists, after ctest's own summary, each test that was skipped with its
# reason, which ctest keeps to its log.
# Usage: tests/run.sh [preset [ctest options...]]
set -u
cd "$(dirname "$0")/.." || exit 1
preset=${1:-test}
[ $# -gt 0 ] && shift
ctest --preset "$preset" "$@"
status=$?
log=build-$preset/Testing/Temporary/LastTest.log
[ -r "$log" ] || exit "$status"
# A test's section of the log starts "N/M Testing: NAME"; GoogleTest prints
# a skip's reason on the line after "...: Skipped", a script on a line that
# starts "SKIP: ".
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
  reason_next { reason[name] = $0; reason_next = 0; next }
  /: Skipped$/ { reason_next = 1; next }
  /^SKIP: / { r = $0; sub(/^SKIP: /, "", r); reason[name] = r; next }
  END {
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
      if (part[1] != last) { printf "  %s:\n", part[1]; last = part[1] }
      printf "    %s\n", part[2]
    }
  }
' "$log"
exit "$status"

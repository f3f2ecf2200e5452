#!/usr/bin/env bash
# Runs the end-to-end and fault tests once with every run of the tool under
# valgrind's memcheck, and fails on any error valgrind reports: invalid
# reads or writes, uses of uninitialised values, leaks, bad frees.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Linked dynamically: memcheck sees the heap only through the shared C library.
cmake -S . -B build-valgrind -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARO_STATIC_RUNTIME=OFF
cmake --build build-valgrind

logs="$(mktemp -d /tmp/kelvaro-valgrind-XXXXXX)"
trap 'rm -rf "$logs"' EXIT
# Some tests run the tool as an unprivileged user, which must be able to
# run the wrapper and the tool and write the log. The clone may lie where
# only root can enter, so the tool is copied out of it.
chmod 1777 "$logs"
cp build-valgrind/Kelvaro "$logs/Kelvaro.bin"
cp .ci/valgrind.supp "$logs/valgrind.supp"
chmod 755 "$logs/Kelvaro.bin"
chmod 644 "$logs/valgrind.supp"
wrapper="$logs/Kelvaro"
# The log is opened by the shell on a high number and handed over: with
# --log-file, valgrind would open it on the lowest free number, which is a
# standard descriptor when the caller closed one, and the tool's text meant
# for that descriptor would land in the log. $$ is the pid valgrind runs as.
cat >"$wrapper" <<SCRIPT
#!/bin/sh
exec 9>"$logs/memcheck.\$\$.log"
exec valgrind --quiet --error-exitcode=99 --leak-check=full \\
  --errors-for-leak-kinds=definite,indirect --suppressions=$logs/valgrind.supp --log-fd=9 \\
  $logs/Kelvaro.bin "\$@"
SCRIPT
chmod 755 "$wrapper"

status=0
# The signal and progress suites are left out: they time the tool, which
# valgrind slows down many times.
for tests in kelvaro_command_tests kelvaro_refused_tests kelvaro_injected_failure_tests \
             kelvaro_injected_mid_copy_tests \
             kelvaro_filesystem_space_tests kelvaro_filesystem_preallocation_tests \
             kelvaro_filesystem_holes_tests kelvaro_concurrency_tests; do
  echo "== $tests under valgrind"
  KELVARO_TEST_TOOL="$wrapper" "build-valgrind/tests/$tests" --gtest_brief=1 || status=1
done

# Valgrind's notes on system calls and ioctls it does not model (cachestat,
# LOOP_GET_STATUS64) are no finding: the tool falls back without the first,
# and a value the second leaves unknown would be reported as an error.
benign='^--[0-9]+-- |^==[0-9]+== (Warning: noted but unhandled ioctl |   This could cause spurious value errors|   See README_MISSING_SYSCALL_OR_IOCTL)'
runs=0
reports=0
for log in "$logs"/memcheck.*.log; do
  [ -e "$log" ] || continue
  runs=$((runs + 1))
  if grep -Evq "$benign" "$log"; then
    reports=$((reports + 1))
    echo "== $log"
    cat "$log"
  fi
done
echo "valgrind: $runs runs of the tool, $reports with a report"
[ "$reports" -eq 0 ] || status=1
[ "$runs" -gt 0 ] || { echo "valgrind never ran the tool"; status=1; }
exit "$status"

#!/usr/bin/env bash
# README's test suite again, with every process held to two CPUs, as on a
# machine with two cores: the planner picks other methods and fewer
# workers there, and a test that passes on this machine's CPUs but not on
# two fails the step. Two of the CPUs this process may use, so that it also
# runs where CPU 0 or 1 is not allowed. It reuses the main run's build.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() { echo "FAIL: $*" >&2; exit 1; }

command -v taskset >/dev/null || fail "no taskset (Debian's util-linux)"
# The CPUs this process may use, as taskset lists them: "0-14" or "0,2,5-7".
allowed=$(taskset -cp $$) || fail "taskset cannot read this process's CPUs"
allowed=${allowed##*: }
cpus=()
IFS=, read -r -a ranges <<<"$allowed"
for range in "${ranges[@]}"; do
  case "$range" in
    *-*) for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do cpus+=("$cpu"); done ;;
    *) cpus+=("$range") ;;
  esac
done
if [ "${#cpus[@]}" -lt 2 ]; then
  echo "two-CPU run skipped: this process may use one CPU only ($allowed), which the main run had"
  exit 0
fi
pair="${cpus[0]},${cpus[1]}"

# The main run's build, brought up to date (nothing to do after it).
cmake --preset test >/dev/null
cmake --build --preset test

echo "-- tests/run.sh under taskset -c $pair (of $allowed)"
taskset -c "$pair" tests/run.sh
echo "README's test suite passed on two CPUs ($pair)"

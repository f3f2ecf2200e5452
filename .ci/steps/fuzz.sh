#!/usr/bin/env bash
# Builds the libFuzzer target over argument parsing and the checks with
# clang and runs it for a bounded time. Any finding (a crash, a sanitizer
# report, a failed check, a time-out) fails the step and prints the input.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${KELVARO_FUZZ_SECONDS:-60}"

cmake --preset fuzz
cmake --build --preset fuzz

# The target's files live on tmpfs where there is one: it rewrites them on
# every input, and nothing needs to outlive the run.
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work="$(mktemp -d "$base/kelvaro-fuzz-ci-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts" "$work/tmp"
cp fuzz/corpus/* "$work/corpus/"

status=0
TMPDIR="$work/tmp" build-fuzz/fuzz/fuzz_arguments \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" || status=$?

if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  echo "fuzz_arguments found a problem (exit status $status); inputs:"
  for input in "$work/artifacts"/*; do
    [ -e "$input" ] || continue
    echo "== $input"
    od -c "$input" | head -20
  done
  exit 1
fi
echo "fuzz_arguments: no finding in ${seconds}s"

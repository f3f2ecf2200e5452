#!/bin/sh
# Times Kelvaro against dd and the other tools that do the same copy, and
# prints one table; the cases, what each needs and how each run is prepared
# are described at the top of bench/bench.py, which this runs.
#
# Usage: bench/bench.sh [--launcher PATH] [path to Kelvaro]   (default: build/Kelvaro)
# Environment: ROUNDS (default 7), BENCH_DIR (default: the repository),
#   CASES (groups, default all: warm tmpfs taskset over cold small bigfile
#   sparse xfs btrfs rss devices limits). cold, xfs, btrfs, devices and
#   limits need root.
exec python3 "$(dirname "$0")/bench.py" "$@"

#!/usr/bin/env bash
# Times Kelvaro against GNU dd doing the same in-place copy:
#
#   dd if=S of=D bs=1M skip=X seek=Y count=N iflag=skip_bytes,count_bytes \
#      oflag=seek_bytes conv=notrunc
#
# with bs=1M and with the fastest bs found for each case, and prints the
# median times and the ratio Kelvaro/dd (below 1: Kelvaro is faster), and
# Kelvaro's peak resident set on the 1 GiB block. The runs of the tools are
# interleaved in a random order in every round. Before each run (untimed)
# the destination is flushed to disk, so that no run pays for an earlier
# one's writeback, and both files are read, so that the page cache is warm:
# this measures the copy, not the disk. Runs are started by a small posix_spawn launcher built
# with cc (when there is one), so that a fork of this shell, which costs as
# much as a 4 KiB copy, is not counted.
#
# Usage: bench/bench.sh [path to Kelvaro]      (default: build/Kelvaro)
# Environment: ROUNDS (default 7), BENCH_DIR (a directory on the file
# system to measure; default: the repository's own directory).
# It needs about 2.2 GiB free there and in /dev/shm, and removes its files
# when it ends, also when interrupted.
set -euo pipefail
# The tools run in the caller's locale (dd starts faster in the C locale,
# so the 4 KiB case is run in both); the numbers here are formatted in C.
awk() { LC_ALL=C command awk "$@"; }
sort() { LC_ALL=C command sort "$@"; }
caller_locale=${LC_ALL:-${LC_CTYPE:-${LANG:-C}}}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kelvaro=${1:-$repo/build/Kelvaro}
rounds=${ROUNDS:-7}
if [ ! -x "$kelvaro" ]; then
  echo "bench.sh: no executable Kelvaro at $kelvaro; build it first or pass its path" >&2
  exit 2
fi
kelvaro=$(realpath "$kelvaro")
for program in dd awk shuf sync; do
  command -v "$program" >/dev/null || { echo "bench.sh: $program is missing" >&2; exit 2; }
done

MiB=$((1 << 20))
GiB=$((1 << 30))
# Unaligned offsets, not even to each other modulo a page or a cache line.
from=$((0x1235))
to=$((0x3579))
file_size=$((GiB + 64 * MiB))

disk_dir=
shm_dir=
cleanup() { rm -rf -- "$disk_dir" "$shm_dir"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
disk_dir=$(mktemp -d "${BENCH_DIR:-$repo}/.bench.XXXXXX")
shm_dir=$(mktemp -d /dev/shm/kelvaro-bench.XXXXXX)

fs_type() { df --output=fstype "$1" | tail -n 1; }

need_space() {
  local dir=$1 kib
  kib=$(df --output=avail -k "$dir" | tail -n 1)
  if [ "$kib" -lt $((2 * file_size / 1024 + 65536)) ]; then
    echo "bench.sh: not enough free space in $dir" >&2
    exit 2
  fi
}
need_space "$disk_dir"
need_space "$shm_dir"

# Fills `path` with `size` bytes (a multiple of 64 MiB) of random data.
make_file() {
  local path=$1 size=$2 chunk=$disk_dir/chunk i
  [ -e "$chunk" ] || head -c $((64 * MiB)) /dev/urandom >"$chunk"
  for ((i = 0; i < size / (64 * MiB); i++)); do cat "$chunk"; done >"$path"
}

echo "Preparing files in $disk_dir ($(fs_type "$disk_dir")) and $shm_dir ($(fs_type "$shm_dir"))..." >&2
make_file "$disk_dir/src" "$file_size"
make_file "$disk_dir/dst" "$file_size"
make_file "$shm_dir/src" "$file_size"
make_file "$shm_dir/dst" "$file_size"
head -c $((4 * MiB)) "$disk_dir/chunk" >"$disk_dir/small-src"
tail -c $((4 * MiB)) "$disk_dir/chunk" >"$disk_dir/small-dst"
rm -f "$disk_dir/chunk"
sync

# The cases: name, source, destination, block length, runs per sample, and
# the locale the tools run in. A 4 KiB copy takes about a millisecond, so
# its samples time a batch of runs.
case_names=(
  "1 GiB, $(fs_type "$disk_dir")"
  "1 GiB, tmpfs"
  "1 GiB, $(fs_type "$disk_dir") to tmpfs"
  "64 MiB, $(fs_type "$disk_dir")"
  "4 KiB, end to end"
  "4 KiB, end to end, C"
)
case_src=("$disk_dir/src" "$shm_dir/src" "$disk_dir/src" "$disk_dir/src" "$disk_dir/small-src"
  "$disk_dir/small-src")
case_dst=("$disk_dir/dst" "$shm_dir/dst" "$shm_dir/dst" "$disk_dir/dst" "$disk_dir/small-dst"
  "$disk_dir/small-dst")
case_length=("$GiB" "$GiB" "$GiB" $((64 * MiB)) 4096 4096)
case_batch=(1 1 1 1 200 200)
case_locale=("$caller_locale" "$caller_locale" "$caller_locale" "$caller_locale"
  "$caller_locale" C)

# A launcher that starts a command N times with posix_spawn and prints the
# seconds per run, so that a sample does not include the cost of a fork of
# this shell, which is larger than a 4 KiB copy; built with the C compiler
# when there is one, else the samples are timed from the shell.
launcher=$disk_dir/launch
cat >"$disk_dir/launch.c" <<'C'
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
extern char **environ;
int main(int argc, char **argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int runs = atoi(argv[1]);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < runs; i++) {
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ) != 0) return 1;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%.9f\n", ((end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9) / runs);
  return 0;
}
C
if ! "${CC:-cc}" -O2 -o "$launcher" "$disk_dir/launch.c" 2>/dev/null; then
  launcher=
  echo "bench.sh: no C compiler; timing from the shell, which adds a fork per run" >&2
fi
dd_path=$(command -v dd)

# The command line of one tool on case `c`: "kelvaro", or "dd" with block
# size `bs`.
tool_command() {
  local c=$1 tool=$2 bs=${3:-}
  local src=${case_src[c]} dst=${case_dst[c]} length=${case_length[c]}
  if [ "$tool" = kelvaro ]; then
    printf '%s\0' "$kelvaro" "$src" "$dst" "$(printf %x "$from")" \
      "$(printf %x $((from + length)))" "$(printf %x "$to")"
  else
    printf '%s\0' "$dd_path" "if=$src" "of=$dst" "bs=$bs" "skip=$from" "seek=$to" \
      "count=$length" iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc
  fi
}

# Prints the seconds one run of the tool takes on case `c`, the mean over
# a sample of `case_batch[c]` runs.
time_sample() {
  local c=$1 start end i
  local -a command
  mapfile -d '' command < <(tool_command "$@")
  sync "${case_dst[c]}"
  # Reading both files brings back any page the system evicted meanwhile
  # (some machines page out memory that stays idle for a minute).
  cat "${case_src[c]}" "${case_dst[c]}" >/dev/null
  if [ -n "$launcher" ]; then
    LC_ALL=${case_locale[c]} "$launcher" "${case_batch[c]}" "${command[@]}" ||
      { echo "bench.sh: a run failed: ${command[*]}" >&2; exit 1; }
    return
  fi
  start=$EPOCHREALTIME
  for ((i = 0; i < case_batch[c]; i++)); do
    LC_ALL=${case_locale[c]} "${command[@]}" >/dev/null 2>&1 || { echo "bench.sh: a run failed: ${command[*]}" >&2; exit 1; }
  done
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v n="${case_batch[c]}" 'BEGIN { printf "%.9f\n", (b - a) / n }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo, hi }'; }

# The fastest dd block size for case `c`, each tried twice.
best_dd_bs() {
  local c=$1 bs best_bs=1M best_time='' t
  for bs in 64K 128K 256K 512K 1M 2M 4M 8M; do
    t=$( { time_sample "$c" dd "$bs"; time_sample "$c" dd "$bs"; } | sort -g | head -n 1)
    if [ -z "$best_time" ] || awk -v a="$t" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then
      best_time=$t
      best_bs=$bs
    fi
  done
  echo "$best_bs"
}

format_time() {
  awk -v s="$1" 'BEGIN { if (s < 0.01) printf "%.3f ms", s * 1000; else printf "%.1f ms", s * 1000 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "Kelvaro: $kelvaro"
echo "dd: $(dd --version | head -n 1); $rounds rounds, medians; spread is min-max of the ratio per round"
echo "Locale the tools run in: $caller_locale (the last row: C)"
echo "Machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)," \
  "Linux $(uname -r), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM"
echo
printf '%-24s %12s %12s %6s %-11s %12s %12s %6s %-11s\n' case Kelvaro "dd bs=1M" ratio spread \
  "dd best" "(bs)" ratio spread

for ((c = 0; c < ${#case_names[@]}; c++)); do
  echo "Running: ${case_names[c]}..." >&2
  bs=$(best_dd_bs "$c")
  k_times=()
  d_times=()
  b_times=()
  for ((r = 0; r < rounds; r++)); do
    for tool in $(printf '%s\n' kelvaro dd1M ddbest | shuf); do
      case $tool in
        kelvaro) k_times+=("$(time_sample "$c" kelvaro)") ;;
        dd1M) d_times+=("$(time_sample "$c" dd 1M)") ;;
        ddbest) b_times+=("$(time_sample "$c" dd "$bs")") ;;
      esac
    done
  done
  k=$(printf '%s\n' "${k_times[@]}" | median)
  d=$(printf '%s\n' "${d_times[@]}" | median)
  b=$(printf '%s\n' "${b_times[@]}" | median)
  # The ratio in each round, to show how far one round can stray.
  d_spread=$(for ((r = 0; r < rounds; r++)); do ratio "${k_times[r]}" "${d_times[r]}"; echo; done | spread)
  b_spread=$(for ((r = 0; r < rounds; r++)); do ratio "${k_times[r]}" "${b_times[r]}"; echo; done | spread)
  printf '%-24s %12s %12s %6s %-11s %12s %12s %6s %-11s\n' "${case_names[c]}" \
    "$(format_time "$k")" "$(format_time "$d")" "$(ratio "$k" "$d")" "${d_spread/ /-}" \
    "$(format_time "$b")" "($bs)" "$(ratio "$k" "$b")" "${b_spread/ /-}"
done

if [ -x /usr/bin/time ]; then
  rss() {
    local -a command
    mapfile -d '' command < <(tool_command 0 "$@")
    /usr/bin/time -f %M "${command[@]}" 2>&1 >/dev/null | tail -n 1
  }
  echo
  echo "Peak resident set, 1 GiB block: Kelvaro $(rss kelvaro) KiB, dd bs=1M $(rss dd 1M) KiB"
else
  echo
  echo "Peak resident set: /usr/bin/time is missing (Debian package: time)"
fi

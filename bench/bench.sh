#!/usr/bin/env bash
# Times Kelvaro against other tools doing the same copy, chiefly GNU dd
# doing the same in-place copy:
#
#   dd if=S of=D bs=1M skip=X seek=Y count=N iflag=skip_bytes,count_bytes \
#      oflag=seek_bytes conv=notrunc
#
# and prints one table: for each case and each peer the median times, the
# ratio Kelvaro/peer of the medians (below 1: Kelvaro is faster) and the
# lowest and highest ratio within one round. Unless said otherwise the block
# is 1 GiB and the offsets are unaligned (the block starts at 0x1235 and
# lands at 0x3579), so that no case is helped by pages lining up.
#
# The cases, by group (CASES selects groups, see below):
#   warm     1 GiB and 64 MiB on the benchmark's file system (the
#            repository's, or BENCH_DIR), against dd bs=1M, dd at its fastest
#            bs (found first, each bs tried twice) and, for 1 GiB,
#            xfs_io -c "copy_range -s X -d Y -l N S" D (copy_file_range).
#   tmpfs    1 GiB within /dev/shm, and from the file system to /dev/shm,
#            against dd bs=1M and dd at its fastest bs.
#   taskset  1 GiB on the file system with every tool, dd included, started
#            under taskset -c 0,1 (two CPUs), against dd bs=1M and dd's best.
#   cold     1 GiB on the file system with the page cache dropped before
#            every run, against dd bs=1M; also under taskset -c 0,1.
#   small    4 KiB between two 4 MiB files, timed from start to exit, in
#            the caller's locale and in C, against dd bs=1M and dd's best.
#   sparse   a 4 GiB sparse source with three 4 KiB data islands (at 0,
#            2 GiB + 0x123 and 4 GiB - 4 KiB) copied whole into an empty
#            file, against dd conv=sparse,notrunc bs=1M and
#            cp --sparse=always into a new file; the note gives the
#            destination's allocation after each tool (stat %b) and the
#            source's.
#   xfs      an XFS loop image holding a 1 GiB source with 300 MiB left free
#            (the rest taken by fallocate), the whole source copied at offset
#            0 into an empty file, against xfs_io copy_range; the note gives
#            the free space (df) after each tool. A tool that cannot copy
#            within that space shows as "failed".
#   btrfs    the same on btrfs.
#   rss      Kelvaro's peak resident set (/usr/bin/time -f %M) for a 1 GiB
#            and a 3 GiB block on the file system, against dd bs=1M.
# How each run is prepared, untimed:
#   warm     the destination is flushed to disk (no run pays for an earlier
#            one's writeback) and both files are read, so that the page cache
#            is warm: this measures the copy, not the disk.
#   cold     sync; echo 3 > /proc/sys/vm/drop_caches: source, destination
#            and the tools' own binaries come from the disk. Needs root.
#   fresh    (sparse, xfs, btrfs) the destination is removed and, for the
#            tools that need one, made again empty; then sync (so that its
#            space is free again) and the source is read.
# Every case runs all its tools the same number of times, ROUNDS, in a new
# random order in every round. Each tool's output is checked with cmp:
# where the destination starts empty, after every run; elsewhere in one
# untimed run of each tool before the timed rounds, into a destination
# whose target range was zeroed first (that run also warms up each tool).
# Runs are started by a small posix_spawn launcher built with cc (when there
# is one), so that a fork of this shell, which costs as much as a 4 KiB
# copy, is not counted; under taskset the launcher itself is started under
# taskset, so that taskset's own start is not counted either.
#
# Usage: bench/bench.sh [path to Kelvaro]      (default: build/Kelvaro)
# Environment:
#   ROUNDS     rounds per case (default 7)
#   BENCH_DIR  a directory on the file system to measure (default: the
#              repository's own directory)
#   CASES      the groups to run, separated by spaces or commas (default:
#              all: "warm tmpfs taskset cold small sparse xfs btrfs rss");
#              for example CASES="warm cold sparse xfs".
# Space it needs (checked before it starts, per group selected): in
# BENCH_DIR 2.2 GiB for the 1 GiB files (warm, tmpfs, taskset, cold, rss,
# xfs, btrfs), 4.1 GiB more for sparse (in case a tool fills the holes),
# 6.2 GiB more for rss, 1.6 GiB more for each loop image; in /dev/shm
# 2.2 GiB for tmpfs. The cold, xfs and btrfs groups need root (their rows
# say "skipped: needs root" otherwise); xfs and btrfs need mkfs.xfs and
# mkfs.btrfs and a loop device. The full run took 9 minutes on a 15-CPU VM.
# It removes its files, unmounts its images and detaches their loop devices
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
for program in dd awk shuf sync cmp stat df; do
  command -v "$program" >/dev/null || { echo "bench.sh: $program is missing" >&2; exit 2; }
done

all_groups="warm tmpfs taskset cold small sparse xfs btrfs rss"
read -ra group_list <<<"$(tr ',' ' ' <<<"${CASES:-$all_groups}")"
groups=" ${group_list[*]} "
for g in "${group_list[@]}"; do
  case " $all_groups " in
    *" $g "*) ;;
    *) echo "bench.sh: unknown case group in CASES: $g (known: $all_groups)" >&2; exit 2 ;;
  esac
done
want() { [[ $groups == *" $1 "* ]]; }
is_root() { [ "$(id -u)" -eq 0 ]; }
# Whether group `g` is selected and can run here (some need root).
runs() {
  want "$1" || return 1
  case $1 in cold | xfs | btrfs) is_root ;; esac
}

KiB=1024
MiB=$((1 << 20))
GiB=$((1 << 30))
# Unaligned offsets, not even to each other modulo a page or a cache line.
from=$((0x1235))
to=$((0x3579))
file_size=$((GiB + 64 * MiB))
rss_size=$((3 * GiB + 64 * MiB))
sparse_size=$((4 * GiB))
image_free=$((300 * MiB))
# Image sizes that leave at least 300 MiB free next to a 1 GiB file; btrfs
# keeps more for its metadata (a 1.4 GiB btrfs image had 250 MiB left).
declare -A image_size=([xfs]=$((1472 * MiB)) [btrfs]=$((1600 * MiB)))

disk_dir=
shm_dir=
mounts=()
cleanup() {
  local m
  # Unmount first: removing a mounted image's file would leave the loop
  # device holding its space until reboot.
  for m in "${mounts[@]}"; do
    [ -n "$m" ] || continue
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null ||
      echo "bench.sh: could not unmount $m" >&2
  done
  rm -rf -- "$disk_dir" "$shm_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
disk_dir=$(mktemp -d "${BENCH_DIR:-$repo}/.bench.XXXXXX")

fs_type() { df --output=fstype "$1" | tail -n 1; }
disk_fs=$(fs_type "$disk_dir")

# The space each selected group needs, so that a run does not stop half way.
need_disk=0
need_shm=0
need_base=false
for g in warm tmpfs taskset cold rss xfs btrfs; do ! runs "$g" || need_base=true; done
$need_base && need_disk=$((need_disk + 2 * file_size))
want sparse && need_disk=$((need_disk + sparse_size + 64 * MiB))
want rss && need_disk=$((need_disk + 2 * rss_size))
! runs xfs || need_disk=$((need_disk + image_size[xfs]))
! runs btrfs || need_disk=$((need_disk + image_size[btrfs]))
want tmpfs && need_shm=$((2 * file_size))
need_space() {
  local dir=$1 bytes=$2 kib
  kib=$(df --output=avail -k "$dir" | tail -n 1)
  if [ "$kib" -lt $((bytes / 1024 + 65536)) ]; then
    echo "bench.sh: not enough free space in $dir: the groups selected (${group_list[*]}) need" \
      "$((bytes / MiB + 64)) MiB, there are $((kib / 1024)) MiB; select fewer with CASES" >&2
    exit 2
  fi
}
need_space "$disk_dir" "$need_disk"
if want tmpfs; then
  shm_dir=$(mktemp -d /dev/shm/kelvaro-bench.XXXXXX)
  need_space "$shm_dir" "$need_shm"
fi

# Fills `path` with `size` bytes (a multiple of 64 MiB) of random data.
chunk=$disk_dir/chunk
make_file() {
  local path=$1 size=$2 i
  for ((i = 0; i < size / (64 * MiB); i++)); do cat "$chunk"; done >"$path"
}

echo "Preparing files in $disk_dir ($disk_fs)${shm_dir:+ and $shm_dir ($(fs_type "$shm_dir"))}..." >&2
head -c $((64 * MiB)) /dev/urandom >"$chunk"
if $need_base; then
  make_file "$disk_dir/src" "$file_size"
  make_file "$disk_dir/dst" "$file_size"
fi
if want tmpfs; then
  make_file "$shm_dir/src" "$file_size"
  make_file "$shm_dir/dst" "$file_size"
fi
if want small; then
  head -c $((4 * MiB)) "$disk_dir/chunk" >"$disk_dir/small-src"
  tail -c $((4 * MiB)) "$disk_dir/chunk" >"$disk_dir/small-dst"
fi
if want rss; then
  make_file "$disk_dir/rss-src" "$rss_size"
  make_file "$disk_dir/rss-dst" "$rss_size"
fi
if want sparse; then
  # Three islands: at the start, unaligned in the middle (it straddles two
  # blocks) and at the very end, so that no tool can end on a hole.
  truncate -s "$sparse_size" "$disk_dir/sparse-src"
  for island in 0 $((2 * GiB + 0x123)) $((sparse_size - 4 * KiB)); do
    head -c $((4 * KiB)) /dev/urandom |
      dd of="$disk_dir/sparse-src" bs=4K seek="$island" oflag=seek_bytes conv=notrunc status=none
  done
fi
rm -f "$chunk"
sync

# The cases. Each has a name, a group, a source and a destination, the
# block's offsets and length, the runs per sample (a 4 KiB copy takes about
# a millisecond, so its samples time a batch of runs), the locale the tools
# run in, how each run is prepared (warm, cold, fresh), the CPUs the tools
# may use ("" for all), what a sample measures (time, or rss: peak resident
# set), the peers (see tool_command), and why a case is skipped ("" to run).
case_names=() case_group=() case_src=() case_dst=() case_from=() case_to=() case_length=()
case_batch=() case_locale=() case_prep=() case_cpus=() case_metric=() case_peers=() case_skip=()
add_case() {
  case_names+=("$1") case_group+=("$2") case_src+=("$3") case_dst+=("$4") case_from+=("$5")
  case_to+=("$6") case_length+=("$7") case_batch+=("$8") case_locale+=("$9")
  case_prep+=("${10}") case_cpus+=("${11}") case_metric+=("${12}") case_peers+=("${13}")
  case_skip+=("${14:-}")
}
d=$disk_dir s=$shm_dir L=$caller_locale
taskset_skip=
taskset -c 0,1 true 2>/dev/null || taskset_skip="skipped: taskset -c 0,1 failed"
root_skip=
is_root || root_skip="skipped: needs root"
add_case "1 GiB warm, $disk_fs" warm "$d/src" "$d/dst" "$from" "$to" "$GiB" 1 "$L" warm "" time \
  "dd:1M dd:best xfsio"
add_case "64 MiB warm, $disk_fs" warm "$d/src" "$d/dst" "$from" "$to" $((64 * MiB)) 1 "$L" warm "" \
  time "dd:1M dd:best"
add_case "1 GiB warm, tmpfs" tmpfs "$s/src" "$s/dst" "$from" "$to" "$GiB" 1 "$L" warm "" time \
  "dd:1M dd:best"
add_case "1 GiB warm, $disk_fs to tmpfs" tmpfs "$d/src" "$s/dst" "$from" "$to" "$GiB" 1 "$L" warm \
  "" time "dd:1M dd:best"
add_case "1 GiB warm, $disk_fs, 2 CPUs" taskset "$d/src" "$d/dst" "$from" "$to" "$GiB" 1 "$L" warm \
  0,1 time "dd:1M dd:best" "$taskset_skip"
add_case "1 GiB cold, $disk_fs" cold "$d/src" "$d/dst" "$from" "$to" "$GiB" 1 "$L" cold "" time \
  "dd:1M" "$root_skip"
add_case "1 GiB cold, $disk_fs, 2 CPUs" cold "$d/src" "$d/dst" "$from" "$to" "$GiB" 1 "$L" cold \
  0,1 time "dd:1M" "${root_skip:-$taskset_skip}"
add_case "4 KiB, end to end" small "$d/small-src" "$d/small-dst" "$from" "$to" 4096 200 "$L" warm \
  "" time "dd:1M dd:best"
add_case "4 KiB, end to end, C" small "$d/small-src" "$d/small-dst" "$from" "$to" 4096 200 C warm \
  "" time "dd:1M dd:best"
add_case "4 GiB sparse, 3 islands, $disk_fs" sparse "$d/sparse-src" "$d/sparse-dst" 0 0 \
  "$sparse_size" 1 "$L" fresh "" time "ddsparse:1M cp"
for fs in xfs btrfs; do
  skip=$root_skip
  [ -n "$skip" ] || command -v "mkfs.$fs" >/dev/null || skip="skipped: mkfs.$fs is missing"
  [ -n "$skip" ] || command -v xfs_io >/dev/null || skip="skipped: xfs_io is missing"
  add_case "1 GiB aligned, $fs image" "$fs" "$d/mnt-$fs/src" "$d/mnt-$fs/dst" 0 0 "$GiB" 1 "$L" \
    fresh "" time "xfsio" "$skip"
done
rss_skip=
[ -x /usr/bin/time ] || rss_skip="skipped: /usr/bin/time is missing (Debian package: time)"
add_case "peak RSS, 1 GiB, $disk_fs" rss "$d/src" "$d/dst" "$from" "$to" "$GiB" 1 "$L" warm "" rss \
  "dd:1M" "$rss_skip"
add_case "peak RSS, 3 GiB, $disk_fs" rss "$d/rss-src" "$d/rss-dst" "$from" "$to" $((3 * GiB)) 1 "$L" \
  warm "" rss "dd:1M" "$rss_skip"
unset d s L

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
cp_path=$(command -v cp)
xfs_io_path=$(command -v xfs_io || true)

# The command line of one tool on case `c`: "kelvaro"; "dd:BS", dd with
# block size BS; "ddsparse:BS", the same with conv=sparse; "cp",
# cp --sparse=always into the destination (which must not exist: cp is
# given a new file); "xfsio", xfs_io's copy_range (copy_file_range).
tool_command() {
  local c=$1 tool=$2
  local src=${case_src[c]} dst=${case_dst[c]} length=${case_length[c]}
  local skip=${case_from[c]} seek=${case_to[c]}
  case $tool in
    kelvaro)
      printf '%s\0' "$kelvaro" "$src" "$dst" "$(printf %x "$skip")" \
        "$(printf %x $((skip + length)))" "$(printf %x "$seek")" ;;
    dd:* | ddsparse:*)
      local conv=notrunc
      [[ $tool == ddsparse:* ]] && conv=sparse,notrunc
      printf '%s\0' "$dd_path" "if=$src" "of=$dst" "bs=${tool#*:}" "skip=$skip" "seek=$seek" \
        "count=$length" iflag=skip_bytes,count_bytes oflag=seek_bytes "conv=$conv" ;;
    cp) printf '%s\0' "$cp_path" --sparse=always "$src" "$dst" ;;
    xfsio)
      printf '%s\0' "$xfs_io_path" -c "copy_range -s $skip -d $seek -l $length $src" "$dst" ;;
    *) echo "bench.sh: unknown tool $tool" >&2; exit 1 ;;
  esac
}
tool_label() {
  case $1 in
    kelvaro) echo Kelvaro ;;
    dd:*) echo "dd bs=${1#dd:}" ;;
    ddsparse:*) echo "dd conv=sparse bs=${1#*:}" ;;
    cp) echo "cp --sparse=always" ;;
    xfsio) echo "xfs_io copy_range" ;;
  esac
}

# Whether the destination of case `c` holds the block after a run.
copy_is_right() {
  local c=$1
  cmp -s -n "${case_length[c]}" -i "${case_from[c]}:${case_to[c]}" "${case_src[c]}" "${case_dst[c]}" &&
    [ "$(stat -c %s "${case_dst[c]}")" -ge $((case_to[c] + case_length[c])) ]
}

# Untimed: gets case `c` ready for one run of `tool` (see the header).
prepare_run() {
  local c=$1 tool=$2
  local src=${case_src[c]} dst=${case_dst[c]}
  case ${case_prep[c]} in
    warm)
      sync "$dst"
      # Reading both files brings back any page the system evicted meanwhile
      # (some machines page out memory that stays idle for a minute).
      cat "$src" "$dst" >/dev/null ;;
    cold)
      sync
      echo 3 >/proc/sys/vm/drop_caches ;;
    fresh)
      rm -f -- "$dst"
      # Kelvaro never creates its destination, and cp is to make its own.
      [ "$tool" = cp ] || : >"$dst"
      sync -f "${dst%/*}"
      cat "$src" >/dev/null ;;
  esac
}

# Untimed: what a sample notes next to its number: the destination's
# allocation in bytes (sparse), or the free bytes left (loop images).
after_run() {
  local c=$1
  case ${case_group[c]} in
    sparse) stat -c '%b %B' "${case_dst[c]}" | awk '{ print $1 * $2 }' ;;
    xfs | btrfs)
      sync -f "${case_dst[c]%/*}"
      df --output=avail -B1 "${case_dst[c]}" | tail -n 1 ;;
  esac
}

# Prints one sample of `tool` on case `c`: the seconds one run takes (the
# mean over `case_batch[c]` runs) or the peak resident set in KiB, then
# what after_run notes. Where the destination starts empty every run is
# checked; a run that fails or copies wrong there prints "failed" (a loop
# image may be too full for a tool), elsewhere it stops the benchmark.
time_sample() {
  local c=$1 tool=$2 start end i value
  local -a command prefix=()
  mapfile -d '' command < <(tool_command "$c" "$tool")
  [ -z "${case_cpus[c]}" ] || prefix=(taskset -c "${case_cpus[c]}")
  prepare_run "$c" "$tool"
  if [ "${case_metric[c]}" = rss ]; then
    LC_ALL=${case_locale[c]} /usr/bin/time -f %M -o "$disk_dir/rss" "${prefix[@]}" \
      "${command[@]}" >/dev/null 2>&1 && value=$(tail -n 1 "$disk_dir/rss") || value=
  elif [ -n "$launcher" ]; then
    value=$(LC_ALL=${case_locale[c]} "${prefix[@]}" "$launcher" "${case_batch[c]}" \
      "${command[@]}") || value=
  else
    value=
    start=$EPOCHREALTIME
    for ((i = 0; i < case_batch[c]; i++)); do
      LC_ALL=${case_locale[c]} "${prefix[@]}" "${command[@]}" >/dev/null 2>&1 || break
    done
    end=$EPOCHREALTIME
    [ "$i" -lt "${case_batch[c]}" ] ||
      value=$(awk -v a="$start" -v b="$end" -v n="${case_batch[c]}" 'BEGIN { printf "%.9f\n", (b - a) / n }')
  fi
  if [ -n "$value" ] && [ "${case_prep[c]}" = fresh ] && ! copy_is_right "$c"; then
    value=
  fi
  if [ -z "$value" ]; then
    if [ "${case_prep[c]}" = fresh ]; then
      value=failed
    else
      echo "bench.sh: a run failed: ${command[*]}" >&2
      exit 1
    fi
  fi
  echo "$value $(after_run "$c")"
}

# Untimed, before the rounds of a case whose destination is not new for
# every run: zeroes the block's target range and checks that one run of
# `tool` puts the block there.
check_tool() {
  local c=$1 tool=$2
  dd if=/dev/zero of="${case_dst[c]}" bs=1M seek="${case_to[c]}" count="${case_length[c]}" \
    iflag=count_bytes oflag=seek_bytes conv=notrunc status=none
  time_sample "$c" "$tool" >/dev/null
  if ! copy_is_right "$c"; then
    echo "bench.sh: $(tool_label "$tool") copied wrong in case ${case_names[c]}" >&2
    exit 1
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }

# The fastest dd block size for case `c`, each tried twice.
best_dd_bs() {
  local c=$1 bs best_bs=1M best_time='' t
  for bs in 64K 128K 256K 512K 1M 2M 4M 8M; do
    t=$( { time_sample "$c" "dd:$bs"; time_sample "$c" "dd:$bs"; } | sort -g | head -n 1 | cut -d ' ' -f 1)
    if [ -z "$best_time" ] || awk -v a="$t" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then
      best_time=$t
      best_bs=$bs
    fi
  done
  echo "$best_bs"
}

format_value() {
  local c=$1 v=$2
  if [ "$v" = failed ]; then
    echo failed
  elif [ "${case_metric[c]}" = rss ]; then
    echo "$v KiB"
  else
    awk -v s="$v" 'BEGIN { if (s < 0.01) printf "%.3f ms", s * 1000; else printf "%.1f ms", s * 1000 }'
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
bytes_human() {
  awk -v b="$1" 'BEGIN { if (b < 1048576) printf "%.0f KiB", b / 1024; else printf "%.1f MiB", b / 1048576 }'
}

# One line of the table, with no blanks left at its end when the note is empty.
row() { printf '%-32s %-22s %11s %11s %6s %-10s %s\n' "$@" | sed 's/ *$//'; }

# Makes the loop image of group `fs`: a file system holding case `c`'s
# 1 GiB source, filled with fallocate to leave 300 MiB free.
make_image() {
  local c=$1 fs=$2 avail
  local image=$disk_dir/$fs.img mnt=$disk_dir/mnt-$fs
  # Called from an if, where set -e does not act: each step says if it failed.
  truncate -s "${image_size[$fs]}" "$image" || return 1
  if [ "$fs" = xfs ]; then
    mkfs.xfs -q "$image" || return 1
  else
    mkfs.btrfs -q "$image" >/dev/null || return 1
  fi
  mkdir "$mnt" || return 1
  mount -o loop "$image" "$mnt" || return 1
  mounts+=("$mnt")
  head -c "$GiB" "$disk_dir/src" >"${case_src[c]}" || return 1
  sync -f "$mnt" || return 1
  avail=$(df --output=avail -B1 "$mnt" | tail -n 1)
  if [ "$avail" -lt "$image_free" ]; then
    echo "bench.sh: the $fs image has only $(mib "$avail") free next to its source" >&2
    return 1
  fi
  # fallocate takes the space without writing it; the filler is never read.
  if [ "$avail" -gt "$image_free" ]; then
    fallocate -l $((avail - image_free)) "$mnt/filler" || return 1
  fi
  sync -f "$mnt"
}
drop_image() {
  local fs=$1
  local mnt=$disk_dir/mnt-$fs
  umount "$mnt"
  mounts=()
  rm -rf -- "$mnt" "$disk_dir/$fs.img"
}

# The samples of the case being run: samples[i] holds one line per round,
# "value note", for tools[i].
values() { printf '%s' "${samples[$1]}" | cut -d ' ' -f 1; }
last_note() { printf '%s' "${samples[$1]}" | tail -n 1 | cut -d ' ' -f 2; }
failed() { values "$1" | grep -qx failed; }

versions=("$(dd --version | head -n 1)" "$(cp --version | head -n 1)")
[ -z "$xfs_io_path" ] || versions+=("$("$xfs_io_path" -V)")
versions+=("$(taskset --version 2>&1 | head -n 1)")
! command -v mkfs.xfs >/dev/null || versions+=("$(mkfs.xfs -V)")
! command -v mkfs.btrfs >/dev/null || versions+=("$(mkfs.btrfs --version | head -n 1)")
[ -z "$launcher" ] || versions+=("launcher: $("${CC:-cc}" --version | head -n 1)")
echo "Kelvaro: $kelvaro ($("$kelvaro" --version))"
printf 'Tools: %s' "${versions[0]}"
printf '; %s' "${versions[@]:1}"
echo
echo "$rounds rounds, tools interleaved in a random order in each; medians; spread is min-max of" \
  "the ratio within a round; groups: ${group_list[*]}"
echo "Locale the tools run in: $caller_locale (the 4 KiB C row: C)"
model=$(lscpu 2>/dev/null | awk -F': *' '/^Model name/ { print $2; exit }')
[ -n "$model" ] || model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "Machine: $(nproc) CPUs, $model, Linux $(uname -r)," \
  "$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM;" \
  "$disk_dir on $disk_fs ($(df --output=source "$disk_dir" | tail -n 1))${shm_dir:+, /dev/shm on $(fs_type "$shm_dir")}$(want xfs && echo ", xfs loop image")$(want btrfs && echo ", btrfs loop image")"
echo
row case peer Kelvaro peer ratio spread note

for ((c = 0; c < ${#case_names[@]}; c++)); do
  want "${case_group[c]}" || continue
  name=${case_names[c]}
  if [ -n "${case_skip[c]}" ]; then
    row "$name" - - - - - "${case_skip[c]}"
    continue
  fi
  echo "Running: $name..." >&2
  group=${case_group[c]}
  if [ "$group" = xfs ] || [ "$group" = btrfs ]; then
    if ! make_image "$c" "$group"; then
      row "$name" - - - - - "skipped: the image could not be made"
      continue
    fi
    image_note="before: $(mib "$(df --output=avail -B1 "${case_src[c]}" | tail -n 1)") free"
    reflink=$(xfs_info "${case_src[c]%/*}" 2>/dev/null | grep -o 'reflink=[01]' || true)
    image_note+=${reflink:+, $reflink}
  fi
  tools=(kelvaro)
  labels=(Kelvaro)
  for peer in ${case_peers[c]}; do
    if [ "$peer" = dd:best ]; then
      best=$(best_dd_bs "$c")
      tools+=("dd:$best")
      labels+=("dd bs=$best (best)")
    else
      tools+=("$peer")
      labels+=("$(tool_label "$peer")")
    fi
  done
  if [ "${case_prep[c]}" != fresh ]; then
    for tool in "${tools[@]}"; do check_tool "$c" "$tool"; done
  fi
  samples=()
  for ((r = 0; r < rounds; r++)); do
    for i in $(seq 0 $((${#tools[@]} - 1)) | shuf); do
      samples[i]+="$(time_sample "$c" "${tools[i]}")"$'\n'
    done
  done
  k=failed
  failed 0 || k=$(values 0 | median)
  for ((i = 1; i < ${#tools[@]}; i++)); do
    p=failed
    failed "$i" || p=$(values "$i" | median)
    if [ "$k" = failed ] || [ "$p" = failed ]; then
      r_med=- r_spread=-
    else
      r_med=$(ratio "$k" "$p")
      r_spread=$(paste -d ' ' <(values 0) <(values "$i") | while read -r a b; do ratio "$a" "$b"; echo; done | spread)
    fi
    note=
    case $group in
      sparse)
        note="allocated: Kelvaro $(bytes_human "$(last_note 0)"), peer $(bytes_human "$(last_note "$i")")"
        note+=", source $(bytes_human "$(stat -c '%b %B' "${case_src[c]}" | awk '{ print $1 * $2 }')")" ;;
      xfs | btrfs)
        note="free after: Kelvaro $(mib "$(last_note 0)"), peer $(mib "$(last_note "$i")"); $image_note"
        failed 0 && note+="; Kelvaro failed $(values 0 | grep -cx failed)/$rounds runs"
        failed "$i" && note+="; peer failed $(values "$i" | grep -cx failed)/$rounds runs" ;;
    esac
    row "$name" "${labels[i]}" "$(format_value "$c" "$k")" "$(format_value "$c" "$p")" "$r_med" \
      "$r_spread" "$note"
  done
  if [ "$group" = xfs ] || [ "$group" = btrfs ]; then drop_image "$group"; fi
done

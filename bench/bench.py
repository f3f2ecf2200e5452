#!/usr/bin/env python3
"""Times Kelvaro against other tools doing the same copy.

Chiefly against GNU dd doing the same in-place copy:

  dd if=S of=D bs=1M skip=X seek=Y count=N iflag=skip_bytes,count_bytes \\
     oflag=seek_bytes conv=notrunc

(with conv=notrunc,fdatasync where D is a block device: Kelvaro flushes a
device it writes before it exits, so that dd does the same work), and prints
one table: for each case and each peer the median times, the ratio
Kelvaro/peer of the medians (below 1: Kelvaro is faster) and the lowest and
highest ratio within one round. Unless said otherwise the block is 1 GiB and
the offsets are unaligned (the block starts at 0x1235 and lands at 0x3579),
so that no case is helped by pages lining up.

The cases, by group (CASES selects groups, see below):
  warm     1 GiB and 64 MiB on the benchmark's file system (the
           repository's, or BENCH_DIR), against dd bs=1M, dd at its fastest
           bs (found first, each bs tried twice) and, for 1 GiB,
           xfs_io -c "copy_range -s X -d Y -l N S" D (copy_file_range).
  tmpfs    1 GiB within /dev/shm, and from the file system to /dev/shm,
           against dd bs=1M and dd at its fastest bs.
  taskset  1 GiB on the file system and within /dev/shm with every tool, dd
           included, started under taskset -c 0, 0,1 and 0-3 (one, two and
           four CPUs), against dd bs=1M and dd's best, and against the bare
           ways of bench/ways.cpp (the copy alone, one way, in a worker
           process for each CPU): pread and pwrite through 512 KiB,
           copy_file_range, and pread into a mapping of the destination
           (mapped in for reading first on tmpfs). Their note gives each
           bare way's time as a ratio to dd bs=1M's: the limit a way sets.
  over     blocks of 8, 32, 64 and 128 MiB over data (the old bytes kept up
           to 64 MiB, not past it), out of a 1 GiB random source into a
           256 MiB random destination (offsets 4097 and 12345), on the file
           system and within /dev/shm, under taskset -c 0, 0,1 and 0-3 and
           on all CPUs, against dd bs=1M; the note gives the peak resident
           set of one more run of each, summed over its processes. Where
           the old bytes are kept, also against the bare ways written and
           mapped (populated on tmpfs) of bench/ways.cpp, alone and with
           +kept, which keeps the old bytes in memory as the tool does:
           what the copy allows, and the copy with keeping.
  cold     1 GiB on the file system with the page cache dropped before
           every run, against dd bs=1M; also under taskset -c 0,1.
  small    4 KiB between two 4 MiB files, timed from start to exit, in
           the caller's locale and in C, against dd bs=1M and dd's best.
  bigfile  4 KiB out of a 4 GiB file of random data within /dev/shm into a
           4 MiB one, and out of a 4 MiB one into it (offsets 4097 and
           12345), 20 runs a sample, against Kelvaro copying the same block
           between two 4 MiB files there (the ratio: what the large file
           costs) and dd bs=1M; peak resident sets as in over.
  sparse   a 4 GiB sparse source with three 4 KiB data islands (at 0,
           2 GiB + 0x123 and 4 GiB - 4 KiB) copied whole into an empty
           file, against dd conv=sparse,notrunc bs=1M and
           cp --sparse=always into a new file; the note gives the
           destination's allocation after each tool (stat %b) and the
           source's.
  xfs      an XFS loop image holding a 1 GiB source with 300 MiB left free
           (the rest taken by fallocate), the whole source copied at offset
           0 into an empty file, against xfs_io copy_range; the note gives
           the free space (df) after each tool. A tool that cannot copy
           within that space shows as "failed".
  btrfs    the same on btrfs.
  rss      the peak resident set for a 1 GiB and a 3 GiB block on the file
           system, summed over the tool's processes (Kelvaro's worker
           processes too), against dd bs=1M: each process's Rss in
           /proc/PID/smaps_rollup, read every millisecond while it runs.
  devices  two loop devices, each over a file of 1 GiB + 64 MiB of random
           data on the file system: 1 GiB from a file into a device (against
           dd bs=1M and dd's best), from a device into a file at the usual
           offsets and at offset 0 into offset 0 (aligned), also with the
           loop device reading its backing file with direct I/O (losetup
           --direct-io=on for the row), against dd bs=1M and the bare ways
           of bench/ways.cpp that read the device through its page cache and
           past it (written and direct; aligned, mapped and direct-mapped),
           with peak resident sets as in over for the warm rows; from one
           device into the other, and cold from a device into a file
           (against dd bs=1M); and a 1 GiB sparse image with one 6-byte
           island in its middle copied whole to a device at offset 0
           (against dd bs=1M, which writes the zeros; the note gives the
           allocation of the device's backing file after each tool).
  limits   what the loop device itself allows, as rows without Kelvaro, to
           judge the devices rows by: 4 dd at once (bs=1M) each writing a
           quarter of the same 1 GiB into a device, then one fdatasync of
           it, timed as a whole; 4 dd at once reading the quarters from
           the device to /dev/null, warm and cold, and from offset 0 with
           iflag=direct, also with the device's direct I/O on (rows of dd
           through the device's page cache and direct); and zeros made on the
           sparse row's 1 GiB of the device by the device's own command
           (fallocate -z, one call) and one fdatasync.
How each run is prepared, untimed:
  warm     the destination is flushed to disk (no run pays for an earlier
           one's writeback) and both are read, a device through its node, so
           that the page cache is warm: this measures the copy, not the disk.
  cold     sync; echo 3 > /proc/sys/vm/drop_caches: source, destination
           and the tools' own binaries come from the disk. Needs root.
  fresh    (sparse, xfs, btrfs) the destination is removed and, for the
           tools that need one, made again empty; then sync (so that its
           space is free again) and the source is read.
  filled   (a sparse image onto a device, and its limit) random data is
           written over the target range and flushed, as dd's zeros leave
           it written, and the source is read: each run zeroes blocks that
           hold data, wherever it comes in the round.
Every case runs all its tools the same number of times, ROUNDS, in a new
random order in every round. Each tool's output is checked with cmp: where
the destination starts empty, after every run; elsewhere in one untimed run
of each tool before the timed rounds, into a destination whose target range
was overwritten first (with zeros; with random data where the source is a
sparse image, so that its zeros are seen written). That run also warms up
each tool. Runs are started by a small posix_spawn launcher
(bench/launch.cpp, the CMake target kelvaro_bench_launcher), so that a fork
of this program, which costs as much as a 4 KiB copy, is not counted; under
taskset the launcher itself is started under taskset, so that taskset's own
start is not counted either.

Usage: bench/bench.sh [--launcher PATH] [path to Kelvaro]
                                         (default: build/Kelvaro)
  (bench/bench.sh runs this program; python3 bench/bench.py is the same.)
  The launcher is built, or brought up to date, in the CMake build
  directory of this repository that holds Kelvaro (else build/) with
  cmake --build DIR --target kelvaro_bench_launcher; --launcher names one
  built elsewhere. Where there is none, runs are timed from here, which
  adds a fork per run.
Environment:
  ROUNDS     rounds per case (default 7)
  BENCH_DIR  a directory on the file system to measure (default: the
             repository's own directory)
  CASES      the groups to run, separated by spaces or commas (default:
             all: "warm tmpfs taskset over cold small bigfile sparse xfs
             btrfs rss devices limits"); for example CASES="warm cold sparse
             xfs".
Space it needs (checked before it starts, per group selected): in
BENCH_DIR 2.2 GiB for the 1 GiB files (warm, tmpfs, taskset, cold, rss,
xfs, btrfs, devices, limits), 4.1 GiB more for sparse (in case a tool fills
the holes), 6.2 GiB more for rss, 1.6 GiB more for each loop image, 2.2 GiB
more for the devices' backing files (1.1 GiB for limits alone), 1.3 GiB more
for over; in /dev/shm 2.2 GiB for tmpfs and taskset, 1.3 GiB for over, 4.1 GiB
for bigfile. The cold, xfs, btrfs, devices and limits groups need
root (their rows say "skipped: needs root" otherwise); xfs and btrfs need
mkfs.xfs and mkfs.btrfs and a loop device, devices and limits losetup and
two (one) free loop devices. It uses Python 3's standard library alone.
A full run with ROUNDS=7 took about 12 minutes on a 15-CPU VM beside
builds (2027-01-04).
It removes its files, unmounts its images and detaches its loop devices
when it ends, also when interrupted.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys

from cases import BenchCases
from common import (DEVNULL, REPO, ROOT_GROUPS, ALL_GROUPS, Failure, Interrupted, allocated,
                    first_line, free_bytes, fs_type, is_device, median, mib, bytes_human, output,
                    progress, ratio, run, seconds, spread, warn)
from files import BenchFiles
from tools import BenchTools


class Bench(BenchFiles, BenchCases, BenchTools):
    def __init__(self, kelvaro, launcher, rounds, groups, ways=None):
        self.kelvaro = kelvaro
        self.launcher = launcher
        self.ways = ways  # bench/ways.cpp's program, or None
        self.rounds = rounds
        self.groups = groups
        self.disk_dir = ""
        self.disk_fs = ""
        self.shm_dir = ""
        self.chunk = ""
        self.mounts = []
        self.loops = []
        self.loop_skip = ""  # why the loop devices could not be had, or ""
        self.name_width = 32  # the case column's, wider for longer names
        self.caller_locale = (os.environ.get("LC_ALL") or os.environ.get("LC_CTYPE")
                              or os.environ.get("LANG") or "C")
        self.dd = shutil.which("dd")
        self.cp = shutil.which("cp")
        self.xfs_io = shutil.which("xfs_io")

    def want(self, group):
        return group in self.groups

    def runs(self, group):
        """Whether `group` is selected and can run here (some need root)."""
        return self.want(group) and (group not in ROOT_GROUPS or os.geteuid() == 0)

    # The table.

    def format_value(self, case, value):
        if value == "failed":
            return "failed"
        if case.metric == "rss":
            return f"{value} KiB"
        return seconds(value)

    def row(self, *fields):
        """One line of the table, with no blanks left at its end when the note is empty."""
        print(("%-*s %-22s %11s %11s %6s %-10s %s" % ((self.name_width,) + fields)).rstrip(" "))

    def header(self, cases):
        versions = [first_line(output(["dd", "--version"])),
                    first_line(output(["cp", "--version"]))]
        if self.xfs_io:
            versions.append(output([self.xfs_io, "-V"]))
        versions.append(first_line(output(["taskset", "--version"], stderr=subprocess.STDOUT)))
        if shutil.which("mkfs.xfs"):
            versions.append(output(["mkfs.xfs", "-V"]))
        if shutil.which("mkfs.btrfs"):
            versions.append(first_line(output(["mkfs.btrfs", "--version"])))
        if (self.want("devices") or self.want("limits")) and shutil.which("losetup"):
            versions.append(first_line(output(["losetup", "--version"])))
        if self.launcher:
            versions.append(f"launcher: {output([self.launcher, '--version'])}")
        print(f"Kelvaro: {self.kelvaro} ({output([self.kelvaro, '--version'])})")
        print(f"Tools: {'; '.join(versions)}")
        print(f"{self.rounds} rounds, tools interleaved in a random order in each; medians; spread "
              f"is min-max of the ratio within a round; groups: {' '.join(self.groups)}")
        print(f"Locale the tools run in: {self.caller_locale} (the 4 KiB C row: C)")
        model = ""
        lscpu = subprocess.run(["lscpu"], stdout=subprocess.PIPE, stderr=DEVNULL, text=True)
        for line in lscpu.stdout.split("\n") if lscpu.returncode == 0 else []:
            if line.startswith("Model name"):
                model = re.split(r": *", line, maxsplit=1)[-1]
                break
        if not model:
            with open("/proc/cpuinfo") as f:
                model = next((line.split(": ", 1)[1].rstrip("\n") for line in f
                              if line.startswith("model name")), "")
        with open("/proc/meminfo") as f:
            mem_kib = next(int(line.split()[1]) for line in f if line.startswith("MemTotal"))
        where = (f"{self.disk_dir} on {self.disk_fs} "
                 f"({output(['df', '--output=source', self.disk_dir]).split(chr(10))[-1]})")
        if self.shm_dir:
            where += f", /dev/shm on {fs_type(self.shm_dir)}"
        for fs in ("xfs", "btrfs"):
            if self.want(fs):
                where += f", {fs} loop image"
        if self.loops:
            where += f", loop devices {' and '.join(self.loops)} over files there"
        print(f"Machine: {output(['nproc'])} CPUs, {model}, Linux {os.uname().release}, "
              "%.0f GiB RAM; %s" % (mem_kib / 1048576, where))
        print()
        self.name_width = max([32] + [len(c.name) for c in cases if self.want(c.group)])
        self.row("case", "peer", "Kelvaro", "peer", "ratio", "spread", "note")

    def run_case(self, case):
        if case.skip:
            self.row(case.name, "-", "-", "-", "-", "-", case.skip)
            return
        progress(f"Running: {case.name}...")
        if not case.direct_io:
            self.run_rows(case)
            return
        run(["losetup", "--direct-io=on", case.src])
        try:
            self.run_rows(case)
        finally:
            run(["losetup", "--direct-io=off", case.src])

    def run_rows(self, case):
        """Times the tools of `case` and prints its rows."""
        group = case.group
        image_note = ""
        if group in ("xfs", "btrfs"):
            if not self.make_image(case, group):
                self.row(case.name, "-", "-", "-", "-", "-", "skipped: the image could not be made")
                return
            image_note = f"before: {mib(free_bytes(os.path.dirname(case.src)))} free"
            info = subprocess.run(["xfs_info", os.path.dirname(case.src)], stdout=subprocess.PIPE,
                                  stderr=DEVNULL, text=True)
            reflink = re.search(r"reflink=[01]", info.stdout)
            if reflink:
                image_note += f", {reflink.group(0)}"
        tools = ["kelvaro"] if case.kelvaro else []
        labels = ["Kelvaro"] if case.kelvaro else []
        for peer in case.peers:
            if peer == "dd:best":
                best = self.best_dd_bs(case)
                tools.append(f"dd:{best}")
                labels.append(f"dd bs={best} (best)")
            else:
                tools.append(peer)
                labels.append(self.label(peer))
        if case.prep != "fresh" and case.dst != "/dev/null":
            # fallocate -z makes zeros, not the block: nothing to check.
            for tool in (t for t in tools if not t.startswith("zero:")):
                self.check_tool(case, tool)
        samples = [[] for _ in tools]
        for _ in range(self.rounds):
            order = list(range(len(tools)))
            random.shuffle(order)
            for i in order:
                samples[i].append(self.time_sample(case, tools[i]))
        values = [[value for value, _ in tool_samples] for tool_samples in samples]
        notes = [tool_samples[-1][1] for tool_samples in samples]
        medians = ["failed" if "failed" in v else median(v) for v in values]
        rss_note = ""
        if case.rss_note:
            rss_note = (f"peak RSS: Kelvaro {self.peak_rss(case, 'kelvaro')} KiB, "
                        f"dd {self.peak_rss(case, 'dd:1M')} KiB")

        if not case.kelvaro:
            for i, label in enumerate(labels):
                ordered = sorted(values[i], key=float)
                note = f"runs {seconds(ordered[0])} to {seconds(ordered[-1])}"
                self.row(case.name, label, "-", self.format_value(case, medians[i]), "-", "-",
                         note)
            return
        k = medians[0]
        for i in range(1, len(tools)):
            p = medians[i]
            if "failed" in (k, p):
                r_med = r_spread = "-"
            else:
                r_med = ratio(k, p)
                r_spread = spread([ratio(a, b) for a, b in zip(values[0], values[i])])
            note = ""
            if group == "sparse":
                note = (f"allocated: Kelvaro {bytes_human(notes[0])}, peer {bytes_human(notes[i])}"
                        f", source {bytes_human(allocated(case.src))}")
            elif group in ("xfs", "btrfs"):
                note = f"free after: Kelvaro {mib(notes[0])}, peer {mib(notes[i])}; {image_note}"
                if "failed" in values[0]:
                    note += f"; Kelvaro failed {values[0].count('failed')}/{self.rounds} runs"
                if "failed" in values[i]:
                    note += f"; peer failed {values[i].count('failed')}/{self.rounds} runs"
            elif tools[i].startswith("way:") and "dd:1M" in tools and "failed" not in p:
                dd = medians[tools.index("dd:1M")]
                note = f"bare / dd bs=1M: {ratio(p, dd)}" if "failed" not in dd else ""
            elif group == "devices" and is_device(case.dst):
                note = "dd conv=fdatasync"
                if case.backing:
                    note += (f"; backing file allocated after: Kelvaro {bytes_human(notes[0])},"
                             f" peer {bytes_human(notes[i])}")
            if tools[i] == "dd:1M" and rss_note:
                note = f"{note}; {rss_note}" if note else rss_note
            self.row(case.name, labels[i], self.format_value(case, k),
                     self.format_value(case, p), r_med, r_spread, note)
        if group in ("xfs", "btrfs"):
            self.drop_image(group)

    def main(self, bench_dir):
        self.disk_dir = output(["mktemp", "-d", f"{bench_dir}/.bench.XXXXXX"])
        self.disk_fs = fs_type(self.disk_dir)
        self.prepare()
        wanted_loops = 2 if self.runs("devices") else 1 if self.runs("limits") else 0
        if wanted_loops:
            self.loop_skip = self.attach_loops(wanted_loops)
        cases = self.cases()
        self.header(cases)
        for case in cases:
            if self.want(case.group):
                self.run_case(case)


def built_program(kelvaro, target):
    """The program of the benchmark's CMake target `target`, brought up to
    date in a build directory of this repository (Kelvaro's own, else
    build/); None where there is none or it cannot be built."""
    for build_dir in (os.path.dirname(kelvaro), os.path.join(REPO, "build")):
        try:
            with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
                home = next((line.split("=", 1)[1].strip() for line in f
                             if line.startswith("CMAKE_HOME_DIRECTORY:")), "")
        except OSError:
            continue
        if os.path.realpath(home) != REPO:
            continue
        program = os.path.join(build_dir, "bench", target)
        # Brings it up to date; ninja says "no work to do" when it is.
        result = subprocess.run(["cmake", "--build", build_dir, "--target", target],
                                stdout=sys.stderr)
        if result.returncode == 0 and os.access(program, os.X_OK):
            return program
        break
    return None


def find_ways(kelvaro):
    """bench/ways.cpp's program (built on Linux only), or None."""
    ways = built_program(kelvaro, "kelvaro_bench_ways")
    if not ways:
        warn("no bench/ways.cpp program (kelvaro_bench_ways): the taskset and devices rows go "
             "without the bare ways")
    return ways


def find_launcher(given, kelvaro):
    """The launcher's path: `given`, or built in a build directory of this
    repository (Kelvaro's own, else build/); None where there is none."""
    if given:
        if not os.access(given, os.X_OK):
            raise Failure(f"no executable launcher at {given}", 2)
        return os.path.realpath(given)
    launcher = built_program(kelvaro, "kelvaro_bench_launcher")
    if not launcher:
        warn("no launcher (build kelvaro_bench_launcher or pass --launcher); timing from here, "
             "which adds a fork per run")
    return launcher


def parse_arguments():
    parser = argparse.ArgumentParser(
        prog="bench.sh", description="Times Kelvaro against dd and other tools doing the same "
        "copy; ROUNDS, BENCH_DIR and CASES select what (see bench/bench.py's header).")
    parser.add_argument("kelvaro", nargs="?", default=os.path.join(REPO, "build", "Kelvaro"),
                        help="the Kelvaro to time (default: build/Kelvaro)")
    parser.add_argument("--launcher", help="the kelvaro_bench_launcher to start the runs with")
    return parser.parse_args()


def on_signal(signum, frame):
    raise Interrupted(signum)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    arguments = parse_arguments()
    kelvaro = arguments.kelvaro
    if not (os.path.isfile(kelvaro) and os.access(kelvaro, os.X_OK)):
        warn(f"no executable Kelvaro at {kelvaro}; build it first or pass its path")
        return 2
    kelvaro = os.path.realpath(kelvaro)
    rounds = os.environ.get("ROUNDS") or "7"
    if not rounds.isdigit() or int(rounds) < 1:
        warn(f"ROUNDS must be a whole number above 0, not {rounds}")
        return 2
    groups = (os.environ.get("CASES") or " ".join(ALL_GROUPS)).replace(",", " ").split()
    for group in groups:
        if group not in ALL_GROUPS:
            warn(f"unknown case group in CASES: {group} (known: {' '.join(ALL_GROUPS)})")
            return 2
    for program in ("dd", "sync", "cmp", "df", "cat", "head", "tail", "mktemp", "nproc",
                    "taskset"):
        if not shutil.which(program):
            warn(f"{program} is missing")
            return 2

    bench = None
    status = 0
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    try:
        launcher = find_launcher(arguments.launcher, kelvaro)
        ways = (find_ways(kelvaro) if {"taskset", "over", "devices"} & set(groups)
                else None)
        bench = Bench(kelvaro, launcher, int(rounds), groups, ways)
        bench.main(os.environ.get("BENCH_DIR") or REPO)
    except Interrupted:
        status = 130
    except Failure as error:
        warn(error.args[0])
        status = error.args[1] if len(error.args) > 1 else 1
    finally:
        # No second Ctrl-C may leave an image mounted or a device attached.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
        if bench:
            bench.cleanup()
    return status


if __name__ == "__main__":
    sys.exit(main())

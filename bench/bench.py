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
  cold     1 GiB on the file system with the page cache dropped before
           every run, against dd bs=1M; also under taskset -c 0,1.
  small    4 KiB between two 4 MiB files, timed from start to exit, in
           the caller's locale and in C, against dd bs=1M and dd's best.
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
           dd bs=1M and dd's best), from a device into a file, from one
           device into the other, and cold from a device into a file
           (against dd bs=1M); and a 1 GiB sparse image with one 6-byte
           island in its middle copied whole to a device at offset 0
           (against dd bs=1M, which writes the zeros; the note gives the
           allocation of the device's backing file after each tool).
  limits   what the loop device itself allows, as rows without Kelvaro, to
           judge the devices rows by: 4 dd at once (bs=1M) each writing a
           quarter of the same 1 GiB into a device, then one fdatasync of
           it, timed as a whole; 4 dd at once reading the quarters from
           the device to /dev/null, warm and cold; and zeros made on the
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
             all: "warm tmpfs taskset cold small sparse xfs btrfs rss
             devices limits"); for example CASES="warm cold sparse xfs".
Space it needs (checked before it starts, per group selected): in
BENCH_DIR 2.2 GiB for the 1 GiB files (warm, tmpfs, taskset, cold, rss,
xfs, btrfs, devices, limits), 4.1 GiB more for sparse (in case a tool fills
the holes), 6.2 GiB more for rss, 1.6 GiB more for each loop image, 2.2 GiB
more for the devices' backing files (1.1 GiB for limits alone); in /dev/shm
2.2 GiB for tmpfs and taskset. The cold, xfs, btrfs, devices and limits groups need
root (their rows say "skipped: needs root" otherwise); xfs and btrfs need
mkfs.xfs and mkfs.btrfs and a loop device, devices and limits losetup and
two (one) free loop devices. It uses Python 3's standard library alone.
A full run with ROUNDS=7 took 13 minutes on a 15-CPU VM beside builds
(2026-12-21).
It removes its files, unmounts its images and detaches its loop devices
when it ends, also when interrupted.
"""

import argparse
import dataclasses
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

KiB = 1024
MiB = 1 << 20
GiB = 1 << 30
# Unaligned offsets, not even to each other modulo a page or a cache line.
FROM = 0x1235
TO = 0x3579
FILE_SIZE = GiB + 64 * MiB
RSS_SIZE = 3 * GiB + 64 * MiB
SPARSE_SIZE = 4 * GiB
IMAGE_FREE = 300 * MiB
# Image sizes that leave at least 300 MiB free next to a 1 GiB file; btrfs
# keeps more for its metadata (a 1.4 GiB btrfs image had 250 MiB left).
IMAGE_SIZE = {"xfs": 1472 * MiB, "btrfs": 1600 * MiB}
DD_BLOCK_SIZES = ("64K", "128K", "256K", "512K", "1M", "2M", "4M", "8M")
ALL_GROUPS = ("warm", "tmpfs", "taskset", "cold", "small", "sparse", "xfs", "btrfs", "rss",
              "devices", "limits")
ROOT_GROUPS = {"cold", "xfs", "btrfs", "devices", "limits"}
DEVNULL = subprocess.DEVNULL
REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


class Interrupted(Exception):
    """A signal asked the benchmark to stop."""


class Failure(Exception):
    """The benchmark cannot go on; the message says why."""


def warn(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def progress(message):
    print(message, file=sys.stderr, flush=True)


def run(command, **options):
    """Runs `command`, untimed, and raises Failure when it does not exit 0."""
    try:
        return subprocess.run(command, check=True, **options)
    except subprocess.CalledProcessError as error:
        raise Failure(f"{' '.join(map(str, command))} exited with {error.returncode}") from None
    except OSError as error:
        raise Failure(f"{command[0]}: {error.strerror}") from None


def output(command, stderr=None):
    """The standard output of `command`, trailing newlines removed, as $(...)."""
    return run(command, stdout=subprocess.PIPE, stderr=stderr, text=True).stdout.rstrip("\n")


def first_line(text):
    return text.split("\n", 1)[0]


def size_of(path):
    """The size of a file or of a block device, in bytes."""
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.lseek(fd, 0, os.SEEK_END)
    finally:
        os.close(fd)


def is_device(path):
    try:
        return stat.S_ISBLK(os.stat(path).st_mode)
    except OSError:
        return False


def allocated(path):
    """The bytes `path` takes on its file system (stat %b times %B)."""
    return os.stat(path).st_blocks * 512


def free_bytes(path):
    """The bytes free for users of the file system that holds `path` (df)."""
    vfs = os.statvfs(path)
    return vfs.f_bavail * vfs.f_frsize


def fs_type(path):
    return output(["df", "--output=fstype", path]).split("\n")[-1]


def awk_number(value):
    """A number as awk prints a computed one: integers whole, else %.6g."""
    if value == int(value) and abs(value) < 1e16:
        return str(int(value))
    return "%.6g" % value


def process_tree(pid):
    """`pid` and every process below it, as far as /proc shows them now."""
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as f:
                    queue += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return found


def rss_kib(pid):
    """The resident set of process `pid` in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def summed_peak_rss(command, env):
    """The largest sum of the resident sets of `command`'s processes, in KiB
    as a string, read every millisecond while it runs; None where it
    fails."""
    process = subprocess.Popen(command, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL, env=env)
    peak = 0
    while process.poll() is None:
        peak = max(peak, sum(rss_kib(pid) for pid in process_tree(process.pid)))
        time.sleep(0.001)
    return str(peak) if process.returncode == 0 else None


def median(values):
    """The median of sample strings; the middle one itself for an odd count."""
    ordered = sorted(values, key=float)
    n = len(ordered)
    if n % 2:
        return ordered[n // 2]
    return awk_number((float(ordered[n // 2 - 1]) + float(ordered[n // 2])) / 2)


def ratio(a, b):
    return "%.2f" % (float(a) / float(b))


def spread(ratios):
    ordered = sorted(ratios, key=float)
    return f"{ordered[0]}-{ordered[-1]}"


def mib(b):
    return "%.1f MiB" % (b / 1048576)


def bytes_human(b):
    return "%.0f KiB" % (b / 1024) if b < 1048576 else "%.1f MiB" % (b / 1048576)


def seconds(value):
    s = float(value)
    return "%.3f ms" % (s * 1000) if s < 0.01 else "%.1f ms" % (s * 1000)


@dataclasses.dataclass
class Case:
    """One row group of the table: a copy and the tools it is timed with."""
    name: str
    group: str
    src: str
    dst: str
    start: int         # the block's offset in the source
    to: int            # the offset it lands at in the destination
    length: int
    batch: int = 1     # runs per sample (a 4 KiB copy takes about a millisecond)
    locale: str = "C"  # what LC_ALL the tools run in
    prep: str = "warm"  # how each run is prepared: warm, cold, fresh or filled
    cpus: str = ""     # the CPUs the tools may use (taskset -c), "" for all
    metric: str = "time"  # what a sample measures: time, or rss (peak resident set)
    peers: tuple = ("dd:1M",)  # see Bench.command
    skip: str = ""     # why the case is not run, "" to run it
    kelvaro: bool = True  # False for the limits: rows of peers alone
    # What the target range is overwritten with before the untimed check.
    check_fill: str = "/dev/zero"
    backing: str = ""  # a device destination's backing file, to note its allocation


class Bench:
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

    # Files, images and devices.

    def cleanup(self):
        # Unmount first, then detach: removing the file under a mounted image
        # or an attached loop device would leave its space taken until reboot.
        for mount in reversed(self.mounts):
            if subprocess.run(["umount", mount], stderr=DEVNULL).returncode != 0 and \
                    subprocess.run(["umount", "-l", mount], stderr=DEVNULL).returncode != 0:
                warn(f"could not unmount {mount}")
        self.mounts = []
        for loop in reversed(self.loops):
            if subprocess.run(["losetup", "-d", loop]).returncode != 0:
                warn(f"could not detach {loop}")
        self.loops = []
        for directory in (self.disk_dir, self.shm_dir):
            if directory:
                shutil.rmtree(directory, ignore_errors=True)

    def need_space(self, directory, needed):
        kib = free_bytes(directory) // 1024
        if kib < needed // 1024 + 65536:
            raise Failure(f"not enough free space in {directory}: the groups selected "
                          f"({' '.join(self.groups)}) need {needed // MiB + 64} MiB, there are "
                          f"{kib // 1024} MiB; select fewer with CASES", 2)

    def make_file(self, path, size):
        """Fills `path` with `size` bytes (a multiple of 64 MiB) of random data,
        written by cat in its 128 KiB pieces (pieces much smaller than that
        have the page cache keep the file in small folios, and every copy of
        it runs slower)."""
        with open(path, "wb") as f:
            run(["cat"] + [self.chunk] * (size // (64 * MiB)), stdout=f)

    def prepare(self):
        base = [g for g in ("warm", "tmpfs", "taskset", "cold", "rss", "xfs", "btrfs", "devices",
                            "limits") if self.runs(g)]
        need_disk = 2 * FILE_SIZE if base else 0
        if self.want("sparse"):
            need_disk += SPARSE_SIZE + 64 * MiB
        if self.want("rss"):
            need_disk += 2 * RSS_SIZE
        for fs in ("xfs", "btrfs"):
            if self.runs(fs):
                need_disk += IMAGE_SIZE[fs]
        device_images = 2 if self.runs("devices") else 1 if self.runs("limits") else 0
        need_disk += device_images * FILE_SIZE
        self.need_space(self.disk_dir, need_disk)
        if self.want("tmpfs") or self.want("taskset"):
            self.shm_dir = output(["mktemp", "-d", "/dev/shm/kelvaro-bench.XXXXXX"])
            self.need_space(self.shm_dir, 2 * FILE_SIZE)

        d, s = self.disk_dir, self.shm_dir
        shm_note = f" and {s} ({fs_type(s)})" if s else ""
        progress(f"Preparing files in {d} ({self.disk_fs}){shm_note}...")
        self.chunk = f"{d}/chunk"
        with open(self.chunk, "wb") as f:
            run(["head", "-c", str(64 * MiB), "/dev/urandom"], stdout=f)
        if base:
            self.make_file(f"{d}/src", FILE_SIZE)
            self.make_file(f"{d}/dst", FILE_SIZE)
        if self.shm_dir:
            self.make_file(f"{s}/src", FILE_SIZE)
            self.make_file(f"{s}/dst", FILE_SIZE)
        if self.want("small"):
            with open(f"{d}/small-src", "wb") as f:
                run(["head", "-c", str(4 * MiB), self.chunk], stdout=f)
            with open(f"{d}/small-dst", "wb") as f:
                run(["tail", "-c", str(4 * MiB), self.chunk], stdout=f)
        if self.want("rss"):
            self.make_file(f"{d}/rss-src", RSS_SIZE)
            self.make_file(f"{d}/rss-dst", RSS_SIZE)
        if self.want("sparse"):
            # Three islands: at the start, unaligned in the middle (it
            # straddles two blocks) and at the very end, so that no tool can
            # end on a hole.
            self.make_sparse(f"{d}/sparse-src", SPARSE_SIZE,
                             [(0, 4 * KiB), (2 * GiB + 0x123, 4 * KiB),
                              (SPARSE_SIZE - 4 * KiB, 4 * KiB)])
        for name in ("dev-a", "dev-b")[:device_images]:
            self.make_file(f"{d}/{name}.img", FILE_SIZE)
        if self.runs("devices"):
            self.make_sparse(f"{d}/dev-sparse.img", GiB, [(GiB // 2, 6)])
        os.remove(self.chunk)
        run(["sync"])

    @staticmethod
    def make_sparse(path, size, islands):
        with open(path, "wb") as f:
            f.truncate(size)
            for offset, length in islands:
                os.pwrite(f.fileno(), os.urandom(length), offset)

    def attach_loops(self, count):
        """Attaches loop devices over the devices' backing files; why not, or ""."""
        if not shutil.which("losetup"):
            return "skipped: losetup is missing"
        for name in ("dev-a", "dev-b")[:count]:
            result = subprocess.run(["losetup", "--find", "--show", f"{self.disk_dir}/{name}.img"],
                                    stdout=subprocess.PIPE, text=True)
            if result.returncode != 0:
                return "skipped: no loop device could be attached"
            self.loops.append(result.stdout.strip())
        return ""

    def make_image(self, case, fs):
        """Makes the loop image of group `fs`: a file system holding case's
        1 GiB source, filled with fallocate to leave 300 MiB free."""
        image, mnt = f"{self.disk_dir}/{fs}.img", f"{self.disk_dir}/mnt-{fs}"
        try:
            with open(image, "wb") as f:
                f.truncate(IMAGE_SIZE[fs])
            if fs == "xfs":
                run(["mkfs.xfs", "-q", image])
            else:
                run(["mkfs.btrfs", "-q", image], stdout=DEVNULL)
            os.mkdir(mnt)
            run(["mount", "-o", "loop", image, mnt])
            self.mounts.append(mnt)
            with open(case.src, "wb") as f:
                run(["head", "-c", str(GiB), f"{self.disk_dir}/src"], stdout=f)
            run(["sync", "-f", mnt])
            avail = free_bytes(mnt)
            if avail < IMAGE_FREE:
                warn(f"the {fs} image has only {mib(avail)} free next to its source")
                return False
            # fallocate takes the space without writing it; the filler is never read.
            if avail > IMAGE_FREE:
                run(["fallocate", "-l", str(avail - IMAGE_FREE), f"{mnt}/filler"])
            run(["sync", "-f", mnt])
            return True
        except (Failure, OSError) as error:
            warn(str(error))
            return False

    def drop_image(self, fs):
        mnt = f"{self.disk_dir}/mnt-{fs}"
        if mnt in self.mounts:
            run(["umount", mnt])
            self.mounts.remove(mnt)
        shutil.rmtree(mnt, ignore_errors=True)
        if os.path.exists(f"{self.disk_dir}/{fs}.img"):
            os.remove(f"{self.disk_dir}/{fs}.img")

    # The cases.

    def cases(self):
        d, s, L = self.disk_dir, self.shm_dir, self.caller_locale
        fs = self.disk_fs
        def taskset_skip(cpus):
            if subprocess.run(["taskset", "-c", cpus, "true"], stdout=DEVNULL,
                              stderr=DEVNULL).returncode != 0:
                return f"skipped: taskset -c {cpus} failed"
            return ""
        root_skip = "" if os.geteuid() == 0 else "skipped: needs root"
        dd_best = ("dd:1M", "dd:best")
        cases = [
            Case(f"1 GiB warm, {fs}", "warm", f"{d}/src", f"{d}/dst", FROM, TO, GiB, locale=L,
                 peers=("dd:1M", "dd:best", "xfsio")),
            Case(f"64 MiB warm, {fs}", "warm", f"{d}/src", f"{d}/dst", FROM, TO, 64 * MiB,
                 locale=L, peers=dd_best),
            Case("1 GiB warm, tmpfs", "tmpfs", f"{s}/src", f"{s}/dst", FROM, TO, GiB, locale=L,
                 peers=dd_best),
            Case(f"1 GiB warm, {fs} to tmpfs", "tmpfs", f"{d}/src", f"{s}/dst", FROM, TO, GiB,
                 locale=L, peers=dd_best),
        ]
        ways = ("way:written", "way:kernel") if self.ways else ()
        for cpus, shape in (("0", "1 CPU"), ("0,1", "2 CPUs"), ("0-3", "4 CPUs")):
            for where, src, dst, mapped in ((fs, f"{d}/src", f"{d}/dst", "way:mapped"),
                                            ("tmpfs", f"{s}/src", f"{s}/dst", "way:populated")):
                peers = dd_best + ways + ((mapped,) if self.ways else ())
                cases.append(Case(f"1 GiB warm, {where}, {shape}", "taskset", src, dst, FROM, TO,
                                  GiB, locale=L, cpus=cpus, peers=peers,
                                  skip=taskset_skip(cpus)))
        cases += [
            Case(f"1 GiB cold, {fs}", "cold", f"{d}/src", f"{d}/dst", FROM, TO, GiB, locale=L,
                 prep="cold", skip=root_skip),
            Case(f"1 GiB cold, {fs}, 2 CPUs", "cold", f"{d}/src", f"{d}/dst", FROM, TO, GiB,
                 locale=L, prep="cold", cpus="0,1", skip=root_skip or taskset_skip("0,1")),
            Case("4 KiB, end to end", "small", f"{d}/small-src", f"{d}/small-dst", FROM, TO, 4096,
                 batch=200, locale=L, peers=dd_best),
            Case("4 KiB, end to end, C", "small", f"{d}/small-src", f"{d}/small-dst", FROM, TO,
                 4096, batch=200, locale="C", peers=dd_best),
            Case(f"4 GiB sparse, 3 islands, {fs}", "sparse", f"{d}/sparse-src", f"{d}/sparse-dst",
                 0, 0, SPARSE_SIZE, locale=L, prep="fresh", peers=("ddsparse:1M", "cp")),
        ]
        for image_fs in ("xfs", "btrfs"):
            skip = root_skip
            if not skip and not shutil.which(f"mkfs.{image_fs}"):
                skip = f"skipped: mkfs.{image_fs} is missing"
            if not skip and not self.xfs_io:
                skip = "skipped: xfs_io is missing"
            cases.append(Case(f"1 GiB aligned, {image_fs} image", image_fs,
                              f"{d}/mnt-{image_fs}/src", f"{d}/mnt-{image_fs}/dst", 0, 0, GiB,
                              locale=L, prep="fresh", peers=("xfsio",), skip=skip))
        cases += [
            Case(f"peak RSS summed, 1 GiB, {fs}", "rss", f"{d}/src", f"{d}/dst", FROM, TO, GiB, locale=L,
                 metric="rss"),
            Case(f"peak RSS summed, 3 GiB, {fs}", "rss", f"{d}/rss-src", f"{d}/rss-dst", FROM, TO,
                 3 * GiB, locale=L, metric="rss"),
        ]
        a, b = (self.loops + ["", ""])[:2]
        devices_skip = root_skip or self.loop_skip
        cases += [
            Case("1 GiB warm, file to loop device", "devices", f"{d}/src", a, FROM, TO, GiB,
                 locale=L, peers=dd_best, skip=devices_skip),
            Case("1 GiB warm, loop device to file", "devices", a, f"{d}/dst", FROM, TO, GiB,
                 locale=L, skip=devices_skip),
            Case("1 GiB warm, loop device to loop device", "devices", a, b, FROM, TO, GiB,
                 locale=L, skip=devices_skip),
            # On the second device, so that the first keeps its random data.
            Case("1 GiB sparse image to loop device", "devices", f"{d}/dev-sparse.img", b, 0, 0,
                 GiB, locale=L, prep="filled", skip=devices_skip, check_fill=f"{d}/src",
                 backing=f"{d}/dev-b.img"),
            Case("1 GiB cold, loop device to file", "devices", a, f"{d}/dst", FROM, TO, GiB,
                 locale=L, prep="cold", skip=devices_skip),
            Case("limit: 1 GiB to loop device", "limits", f"{d}/src", a, FROM, TO, GiB,
                 locale=L, peers=("dd4:write",), kelvaro=False, skip=devices_skip),
            Case("limit: 1 GiB from loop device", "limits", a, "/dev/null", FROM, 0, GiB,
                 locale=L, peers=("dd4:read",), kelvaro=False, skip=devices_skip),
            Case("limit: 1 GiB cold, loop device", "limits", a, "/dev/null", FROM, 0, GiB,
                 locale=L, prep="cold", peers=("dd4:read",), kelvaro=False, skip=devices_skip),
            Case("limit: zeros on 1 GiB of loop device", "limits", f"{d}/src", a, 0, 0,
                 GiB, locale=L, prep="filled", peers=("zero:device",), kelvaro=False,
                 check_fill=f"{d}/src", skip=devices_skip),
        ]
        return cases

    # The tools.

    def command(self, case, tool):
        """The command line of one tool on `case`: "kelvaro"; "dd:BS", dd
        with block size BS (and conv=fdatasync into a device); "ddsparse:BS",
        the same with conv=sparse; "cp", cp --sparse=always into the
        destination (which must not exist: cp is given a new file); "xfsio",
        xfs_io's copy_range (copy_file_range). "dd4:write" and "dd4:read"
        are four commands at once, see time_jobs; "zero:device" is
        fallocate -z over the target range and then one fdatasync of it."""
        src, dst, length, skip, seek = case.src, case.dst, case.length, case.start, case.to
        if tool == "kelvaro":
            return [self.kelvaro, src, dst, "%x" % skip, "%x" % (skip + length), "%x" % seek]
        kind, _, bs = tool.partition(":")
        if kind in ("dd", "ddsparse"):
            conv = "sparse,notrunc" if kind == "ddsparse" else "notrunc"
            if is_device(dst):
                conv += ",fdatasync"
            return [self.dd, f"if={src}", f"of={dst}", f"bs={bs}", f"skip={skip}", f"seek={seek}",
                    f"count={length}", "iflag=skip_bytes,count_bytes", "oflag=seek_bytes",
                    f"conv={conv}"]
        if tool == "cp":
            return [self.cp, "--sparse=always", src, dst]
        if tool == "xfsio":
            return [self.xfs_io, "-c", f"copy_range -s {skip} -d {seek} -l {length} {src}", dst]
        if kind == "way":
            return [self.ways, bs, src, dst, str(skip), str(length), str(seek)]
        if kind == "dd4":
            # Only for messages: time_jobs runs four dd.
            return ["4 x", self.dd, f"if={src}", f"of={dst}", "bs=1M"]
        if kind == "zero":
            return ["fallocate", "-z", "-o", str(seek), "-l", str(length), dst]
        raise Failure(f"unknown tool {tool}")

    @staticmethod
    def label(tool):
        kind, _, bs = tool.partition(":")
        return {"kelvaro": "Kelvaro", "dd": f"dd bs={bs}", "ddsparse": f"dd conv=sparse bs={bs}",
                "cp": "cp --sparse=always", "xfsio": "xfs_io copy_range",
                "dd4": "4 dd writers + flush" if bs == "write" else "4 dd readers",
                "zero": "fallocate -z + flush", "way": f"bare: {bs}"}[kind]

    def copy_is_right(self, case):
        """Whether the destination of `case` holds the block after a run."""
        result = subprocess.run(["cmp", "-s", "-n", str(case.length), "-i",
                                 f"{case.start}:{case.to}", case.src, case.dst])
        return result.returncode == 0 and size_of(case.dst) >= case.to + case.length

    def prepare_run(self, case, tool):
        """Untimed: gets `case` ready for one run of `tool` (see the header)."""
        src, dst = case.src, case.dst
        if case.prep == "warm":
            if dst != "/dev/null":
                run(["sync", dst])
            # Reading both brings back any page the system evicted meanwhile
            # (some machines page out memory that stays idle for a minute).
            run(["cat", src, dst], stdout=DEVNULL)
        elif case.prep == "cold":
            run(["sync"])
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")
        elif case.prep == "filled":
            # Data written and flushed over the target range, as dd's zeros
            # leave it, so that every run zeroes blocks that hold data.
            run(["dd", f"if={case.check_fill}", f"of={dst}", "bs=1M", f"seek={case.to}",
                 f"count={case.length}", "iflag=count_bytes", "oflag=seek_bytes",
                 "conv=notrunc,fdatasync", "status=none"])
            run(["cat", src], stdout=DEVNULL)
        elif case.prep == "fresh":
            if os.path.lexists(dst):
                os.remove(dst)
            # Kelvaro never creates its destination, and cp is to make its own.
            if tool != "cp":
                open(dst, "wb").close()
            run(["sync", "-f", os.path.dirname(dst)])
            run(["cat", src], stdout=DEVNULL)

    def after_run(self, case):
        """Untimed: what a sample notes next to its number: the destination's
        allocation in bytes (sparse; a device's backing file), or the free
        bytes left (loop images)."""
        if case.group == "sparse":
            return allocated(case.dst)
        if case.backing:
            return allocated(case.backing)
        if case.group in ("xfs", "btrfs"):
            run(["sync", "-f", os.path.dirname(case.dst)])
            return free_bytes(os.path.dirname(case.dst))
        return None

    def time_jobs(self, case, tool, env):
        """The seconds four dd at once take, each on a quarter of the block
        (into the destination, then one fdatasync of it; or from the source
        to /dev/null), or None when one fails."""
        quarter = case.length // 4
        jobs = []
        for q in range(4):
            offset = q * quarter
            job = [self.dd, f"if={case.src}", f"of={case.dst}", "bs=1M",
                   f"skip={case.start + offset}", f"count={quarter}", "iflag=skip_bytes,count_bytes"]
            if tool == "dd4:write":
                job += [f"seek={case.to + offset}", "oflag=seek_bytes", "conv=notrunc"]
            jobs.append(job)
        flush = [self.dd, f"of={case.dst}", "count=0", "conv=notrunc,fdatasync"]
        start = time.perf_counter()
        processes = []
        try:
            for job in jobs:
                processes.append(subprocess.Popen(job, stdin=DEVNULL, stdout=DEVNULL,
                                                  stderr=DEVNULL, env=env))
            statuses = [process.wait() for process in processes]
        finally:
            for process in processes:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        ok = not any(statuses)
        if ok and tool == "dd4:write":
            ok = subprocess.run(flush, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL,
                                env=env).returncode == 0
        end = time.perf_counter()
        return "%.9f" % (end - start) if ok else None

    def time_zeroing(self, case, command, env):
        """The seconds `command` and then one fdatasync of the destination
        take, or None when either fails."""
        flush = [self.dd, f"of={case.dst}", "count=0", "conv=notrunc,fdatasync"]
        start = time.perf_counter()
        for step in (command, flush):
            if subprocess.run(step, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL,
                              env=env).returncode != 0:
                return None
        return "%.9f" % (time.perf_counter() - start)

    def time_sample(self, case, tool):
        """One sample of `tool` on `case`: the seconds one run takes (the mean
        over case.batch runs) or the peak resident set in KiB, as a string,
        and what after_run notes. Where the destination starts empty every
        run is checked; a run that fails or copies wrong there gives "failed"
        (a loop image may be too full for a tool), elsewhere it stops the
        benchmark."""
        command = self.command(case, tool)
        prefix = ["taskset", "-c", case.cpus] if case.cpus else []
        env = dict(os.environ, LC_ALL=case.locale)
        self.prepare_run(case, tool)
        value = None
        if tool.startswith("dd4:"):
            value = self.time_jobs(case, tool, env)
        elif tool.startswith("zero:"):
            value = self.time_zeroing(case, command, env)
        elif case.metric == "rss":
            value = summed_peak_rss(prefix + command, env)
        elif self.launcher:
            result = subprocess.run(prefix + [self.launcher, str(case.batch)] + command,
                                    stdout=subprocess.PIPE, text=True, env=env)
            if result.returncode == 0:
                value = result.stdout.strip()
        else:
            start = time.perf_counter()
            for _ in range(case.batch):
                if subprocess.run(prefix + command, stdout=DEVNULL, stderr=DEVNULL,
                                  env=env).returncode != 0:
                    break
            else:
                value = "%.9f" % ((time.perf_counter() - start) / case.batch)
        if value and case.prep == "fresh" and not self.copy_is_right(case):
            value = None
        if not value:
            if case.prep != "fresh":
                raise Failure(f"a run failed: {' '.join(command)}")
            value = "failed"
        return value, self.after_run(case)

    def check_tool(self, case, tool):
        """Untimed, before the rounds of a case whose destination is not new
        for every run: overwrites the block's target range and checks that
        one run of `tool` puts the block there."""
        run(["dd", f"if={case.check_fill}", f"of={case.dst}", "bs=1M", f"seek={case.to}",
             f"count={case.length}", "iflag=count_bytes", "oflag=seek_bytes", "conv=notrunc",
             "status=none"])
        self.time_sample(case, tool)
        if not self.copy_is_right(case):
            raise Failure(f"{self.label(tool)} copied wrong in case {case.name}")

    def best_dd_bs(self, case):
        """The fastest dd block size for `case`, each tried twice."""
        best_bs, best_time = "1M", None
        for bs in DD_BLOCK_SIZES:
            t = min(float(self.time_sample(case, f"dd:{bs}")[0]) for _ in range(2))
            if best_time is None or t < best_time:
                best_bs, best_time = bs, t
        return best_bs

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
        warn("no bench/ways.cpp program (kelvaro_bench_ways): the taskset rows go without the "
             "bare ways")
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
        ways = find_ways(kelvaro) if "taskset" in groups else None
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

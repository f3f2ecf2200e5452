"""What every part of the benchmark shares: its constants, running commands,
sizes of files and file systems, the resident set of a process tree, the
statistics and their formatting, and the Case a row of the table comes
from."""

import dataclasses
import os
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
# The blocks over data (group over): out of a 1 GiB source into a 256 MiB
# destination, both random, at offsets unaligned to each other.
OVER_FROM = 4097
OVER_TO = 12345
OVER_SOURCE_SIZE = GiB
OVER_DESTINATION_SIZE = 256 * MiB
OVER_SIZES = (8 * MiB, 32 * MiB, 64 * MiB, 128 * MiB)
# The tool keeps the old bytes of blocks of up to this much data, not past it.
OVER_KEPT_UP_TO = 64 * MiB
# The large file a 4 KiB block is copied out of and into (group bigfile).
BIG_SIZE = 4 * GiB
SMALL_SIZE = 4 * MiB
SPARSE_SIZE = 4 * GiB
IMAGE_FREE = 300 * MiB
# Image sizes that leave at least 300 MiB free next to a 1 GiB file; btrfs
# keeps more for its metadata (a 1.4 GiB btrfs image had 250 MiB left).
IMAGE_SIZE = {"xfs": 1472 * MiB, "btrfs": 1600 * MiB}
DD_BLOCK_SIZES = ("64K", "128K", "256K", "512K", "1M", "2M", "4M", "8M")
ALL_GROUPS = ("warm", "tmpfs", "taskset", "over", "cold", "small", "bigfile", "sparse", "xfs",
              "btrfs", "rss", "devices", "limits")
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


def summed_peak_rss(command, env, launched=False):
    """The largest sum of the resident sets of `command`'s processes, in KiB
    as a string, read every half millisecond while it runs; None where it
    fails. Where `launched`, the command is the launcher's --rss, whose own
    process is not counted, and the figure is no less than the peak of the
    largest process, which the system counts and the launcher prints: a run
    too short to be read from /proc still shows."""
    process = subprocess.Popen(command, stdin=DEVNULL, stderr=DEVNULL, env=env,
                               stdout=subprocess.PIPE if launched else DEVNULL, text=True)
    peak = 0
    while process.poll() is None:
        tree = process_tree(process.pid)
        peak = max(peak, sum(rss_kib(pid) for pid in (tree[1:] if launched else tree)))
        time.sleep(0.0005)
    if process.returncode != 0:
        return None
    if launched:
        peak = max(peak, int(process.stdout.read()))
        process.stdout.close()
    return str(peak)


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
    # The same block between two other files (src, dst), which the tool
    # "beside" copies: Kelvaro on files of another size.
    beside: tuple = ()
    # Whether the note gives the peak resident set of Kelvaro and dd bs=1M,
    # summed over their processes, in one untimed run of each.
    rss_note: bool = False
    # Whether the loop device the case reads reads its backing file with
    # direct I/O (losetup --direct-io=on) during the case.
    direct_io: bool = False


"""The benchmark's files: the random data, the sparse images, the loop
images and the loop devices, made before the rows run and removed after."""

import os
import shutil
import subprocess

from common import (BIG_SIZE, DEVNULL, FILE_SIZE, GiB, IMAGE_FREE, IMAGE_SIZE, KiB, MiB,
                    OVER_DESTINATION_SIZE, OVER_SOURCE_SIZE, RSS_SIZE, SMALL_SIZE, SPARSE_SIZE,
                    Failure, free_bytes, fs_type, mib, output, progress, run, warn)


class BenchFiles:
    """Bench's files, images and devices (a part of Bench)."""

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
        over = OVER_SOURCE_SIZE + OVER_DESTINATION_SIZE if self.want("over") else 0
        need_disk += over
        self.need_space(self.disk_dir, need_disk)
        need_shm = (2 * FILE_SIZE if self.want("tmpfs") or self.want("taskset") else 0) + over
        if self.want("bigfile"):
            need_shm += BIG_SIZE + 2 * SMALL_SIZE
        if need_shm:
            self.shm_dir = output(["mktemp", "-d", "/dev/shm/kelvaro-bench.XXXXXX"])
            self.need_space(self.shm_dir, need_shm)

        d, s = self.disk_dir, self.shm_dir
        shm_note = f" and {s} ({fs_type(s)})" if s else ""
        progress(f"Preparing files in {d} ({self.disk_fs}){shm_note}...")
        self.chunk = f"{d}/chunk"
        with open(self.chunk, "wb") as f:
            run(["head", "-c", str(64 * MiB), "/dev/urandom"], stdout=f)
        if base:
            self.make_file(f"{d}/src", FILE_SIZE)
            self.make_file(f"{d}/dst", FILE_SIZE)
        if self.want("tmpfs") or self.want("taskset"):
            self.make_file(f"{s}/src", FILE_SIZE)
            self.make_file(f"{s}/dst", FILE_SIZE)
        if self.want("over"):
            for where in (d, s):
                self.make_file(f"{where}/over-src", OVER_SOURCE_SIZE)
                self.make_file(f"{where}/over-dst", OVER_DESTINATION_SIZE)
        for where, group in ((d, "small"), (s, "bigfile")):
            if self.want(group):
                self.make_small_files(where)
        if self.want("bigfile"):
            self.make_file(f"{s}/big", BIG_SIZE)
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

    def make_small_files(self, directory):
        """small-src and small-dst in `directory`, 4 MiB of random data each."""
        for name, end in (("small-src", "head"), ("small-dst", "tail")):
            with open(f"{directory}/{name}", "wb") as f:
                run([end, "-c", str(SMALL_SIZE), self.chunk], stdout=f)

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


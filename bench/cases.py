"""The rows of the table: each Case, by group (bench.py's header says what
each group measures)."""

import os
import shutil
import subprocess

from common import (DEVNULL, FROM, OVER_FROM, OVER_KEPT_UP_TO, OVER_SIZES, OVER_TO,
                    SPARSE_SIZE, TO, GiB, MiB, Case)


class BenchCases:
    """The cases Bench runs (a part of Bench)."""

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
        all_cpus = f"{len(os.sched_getaffinity(0))} CPUs"
        for where, directory, mapped in ((fs, d, "way:mapped"), ("tmpfs", s, "way:populated")):
            for size in OVER_SIZES:
                # Where the old bytes are kept, the bare ways with and
                # without keeping: what the copy and the keeping allow.
                kept_ways = ()
                if self.ways and size <= OVER_KEPT_UP_TO:
                    kept_ways = ("way:written", "way:written+kept", mapped, f"{mapped}+kept")
                for cpus, shape in (("0", "1 CPU"), ("0,1", "2 CPUs"), ("0-3", "4 CPUs"),
                                    ("", all_cpus)):
                    cases.append(Case(f"{size // MiB} MiB over data, {where}, {shape}", "over",
                                      f"{directory}/over-src", f"{directory}/over-dst",
                                      OVER_FROM, OVER_TO, size, locale=L, cpus=cpus,
                                      peers=("dd:1M",) + kept_ways, rss_note=True,
                                      skip=taskset_skip(cpus) if cpus else ""))
        small = (f"{s}/small-src", f"{s}/small-dst")
        cases += [
            Case("4 KiB out of a 4 GiB tmpfs file", "bigfile", f"{s}/big", small[1], OVER_FROM,
                 OVER_TO, 4096, batch=20, locale=L, peers=("beside", "dd:1M"), beside=small,
                 rss_note=True),
            Case("4 KiB into a 4 GiB tmpfs file", "bigfile", small[0], f"{s}/big", OVER_FROM,
                 OVER_TO, 4096, batch=20, locale=L, peers=("beside", "dd:1M"), beside=small,
                 rss_note=True),
        ]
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
        # What reading the device, through its page cache or past it, and
        # writing the file, through pwrite or a mapping, allow.
        unaligned_ways = ("way:written", "way:direct") if self.ways else ()
        aligned_ways = ("way:mapped", "way:direct-mapped") if self.ways else ()
        cases += [
            Case("1 GiB warm, file to loop device", "devices", f"{d}/src", a, FROM, TO, GiB,
                 locale=L, peers=dd_best, skip=devices_skip),
            Case("1 GiB warm, loop device to file", "devices", a, f"{d}/dst", FROM, TO, GiB,
                 locale=L, rss_note=True, peers=("dd:1M",) + unaligned_ways,
                 skip=devices_skip),
            Case("1 GiB warm, loop device to file, aligned", "devices", a, f"{d}/dst", 0, 0, GiB,
                 locale=L, rss_note=True, peers=("dd:1M",) + aligned_ways, skip=devices_skip),
            Case("1 GiB, loop device with direct I/O to file", "devices", a, f"{d}/dst", FROM, TO,
                 GiB, locale=L, direct_io=True, peers=("dd:1M",) + unaligned_ways,
                 skip=devices_skip),
            Case("1 GiB, loop device with direct I/O to file, aligned", "devices", a, f"{d}/dst",
                 0, 0, GiB, locale=L, direct_io=True, peers=("dd:1M",) + aligned_ways,
                 skip=devices_skip),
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
            # Direct reads need aligned offsets.
            Case("limit: 1 GiB from loop device, direct", "limits", a, "/dev/null", 0, 0, GiB,
                 locale=L, peers=("dd4:direct",), kelvaro=False, skip=devices_skip),
            Case("limit: 1 GiB from loop device with direct I/O", "limits", a, "/dev/null", 0, 0,
                 GiB, locale=L, peers=("dd4:read", "dd4:direct"), kelvaro=False, direct_io=True,
                 skip=devices_skip),
            Case("limit: zeros on 1 GiB of loop device", "limits", f"{d}/src", a, 0, 0,
                 GiB, locale=L, prep="filled", peers=("zero:device",), kelvaro=False,
                 check_fill=f"{d}/src", skip=devices_skip),
        ]
        return cases


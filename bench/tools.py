"""The tools a row times, how each is started and checked, and how one
sample is taken."""

import dataclasses
import os
import subprocess
import time

from common import (DD_BLOCK_SIZES, DEVNULL, Failure, allocated, free_bytes, is_device, run,
                    size_of, summed_peak_rss)


class BenchTools:
    """Bench's tools and samples (a part of Bench)."""

    def command(self, case, tool):
        """The command line of one tool on `case`: "kelvaro"; "dd:BS", dd
        with block size BS (and conv=fdatasync into a device); "ddsparse:BS",
        the same with conv=sparse; "cp", cp --sparse=always into the
        destination (which must not exist: cp is given a new file); "xfsio",
        xfs_io's copy_range (copy_file_range). "dd4:write", "dd4:read" and
        "dd4:direct" are four commands at once, see time_jobs; "zero:device"
        is fallocate -z over the target range and then one fdatasync of it.
        "beside" is Kelvaro on the case's other files (Case.beside), which
        for_tool gives."""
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
                "dd4": {"write": "4 dd writers + flush", "read": "4 dd readers",
                        "direct": "4 dd readers, direct"}.get(bs),
                "zero": "fallocate -z + flush", "way": f"bare: {bs}",
                "beside": "Kelvaro, 4 MiB files"}[kind]

    @staticmethod
    def for_tool(case, tool):
        """The case and tool that a sample of `tool` on `case` runs: "beside"
        is Kelvaro on the case's other files."""
        if tool != "beside":
            return case, tool
        src, dst = case.beside
        return dataclasses.replace(case, src=src, dst=dst, beside=()), "kelvaro"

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
        to /dev/null, "dd4:direct" with direct reads), or None when one
        fails."""
        quarter = case.length // 4
        jobs = []
        for q in range(4):
            offset = q * quarter
            iflag = "skip_bytes,count_bytes" + (",direct" if tool == "dd4:direct" else "")
            job = [self.dd, f"if={case.src}", f"of={case.dst}", "bs=1M",
                   f"skip={case.start + offset}", f"count={quarter}", f"iflag={iflag}"]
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
        case, tool = self.for_tool(case, tool)
        command = self.command(case, tool)
        prefix = ["taskset", "-c", case.cpus] if case.cpus else []
        env = dict(os.environ, LC_ALL=case.locale)
        self.prepare_run(case, tool)
        value = None
        if tool.startswith("dd4:"):
            value = self.time_jobs(case, tool, env)
        elif tool.startswith("zero:"):
            value = self.time_zeroing(case, command, env)
        elif case.metric == "rss" and self.launcher:
            value = summed_peak_rss(prefix + [self.launcher, "--rss"] + command, env,
                                    launched=True)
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
        case, tool = self.for_tool(case, tool)
        run(["dd", f"if={case.check_fill}", f"of={case.dst}", "bs=1M", f"seek={case.to}",
             f"count={case.length}", "iflag=count_bytes", "oflag=seek_bytes", "conv=notrunc",
             "status=none"])
        self.time_sample(case, tool)
        if not self.copy_is_right(case):
            raise Failure(f"{self.label(tool)} copied wrong in case {case.name}")

    def peak_rss(self, case, tool):
        """The peak resident set of one untimed run of `tool` on `case`,
        summed over its processes, in KiB as a string."""
        return self.time_sample(dataclasses.replace(case, metric="rss"), tool)[0]

    def best_dd_bs(self, case):
        """The fastest dd block size for `case`, each tried twice."""
        best_bs, best_time = "1M", None
        for bs in DD_BLOCK_SIZES:
            t = min(float(self.time_sample(case, f"dd:{bs}")[0]) for _ in range(2))
            if best_time is None or t < best_time:
                best_bs, best_time = bs, t
        return best_bs


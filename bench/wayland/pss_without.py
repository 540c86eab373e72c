#!/usr/bin/env python3
"""A process's PSS as if some other processes did not run: each resident page counts 1/n, n its
mappers (kpagecount) less those of the left-out processes that map it. For a shared machine, where
other Qt 6 programs share library pages with the one measured and lower its PSS. Needs root
(physical frame numbers in /proc/PID/pagemap). Usage: pss_without.py PID LEFT_OUT_PID..."""
import collections
import struct
import sys

PAGE = 4096


def present_frames(pid, want=None):
    """{virtual page: frame} of the present pages of `pid`, in file-backed or any mappings."""
    frames = {}
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            fields = line.split()
            if want is not None and (len(fields) < 6 or fields[5] not in want):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if fields[-1] in ("[vsyscall]", "[vvar]"):
                continue
            try:
                pagemap.seek(start // PAGE * 8)
                data = pagemap.read((end - start) // PAGE * 8)
            except OSError:
                continue
            for i, (entry,) in enumerate(struct.iter_unpack("<Q", data)):
                if entry >> 63 & 1 and entry & ((1 << 55) - 1):
                    frames[start // PAGE + i] = entry & ((1 << 55) - 1)
    return frames


def mapcount(frames):
    counts = {}
    with open("/proc/kpagecount", "rb") as f:
        for frame in set(frames):
            f.seek(frame * 8)
            counts[frame] = struct.unpack("<Q", f.read(8))[0]
    return counts


def main():
    pid, left_out = int(sys.argv[1]), [int(p) for p in sys.argv[2:]]
    files = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) > 5:
                files.add(fields[5])
    own = present_frames(pid)
    foreign = collections.Counter()
    for other in left_out:
        try:
            foreign.update(set(present_frames(other, files).values()))
        except OSError:
            pass
    counts = mapcount(own.values())
    pss = sum(1 / max(1, counts[f] - foreign[f]) for f in own.values()) * PAGE / 1024 / 1024
    measured = sum(1 / max(1, counts[f]) for f in own.values()) * PAGE / 1024 / 1024
    print(f"pss {measured:.2f} MiB, without the {len(left_out)} left out {pss:.2f} MiB")


if __name__ == "__main__":
    main()

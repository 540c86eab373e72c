#!/usr/bin/env python3
"""Where a process's memory is, by mapping: Rss, Pss, private (dirty, clean) and anonymous KiB
summed per file (or [heap], [stack], anonymous), largest Pss first. Usage: mappings.py PID [N]"""
import collections
import sys

FIELDS = ("Rss", "Pss", "Private_Dirty", "Private_Clean", "Anonymous")


def by_mapping(pid):
    totals = collections.defaultdict(lambda: dict.fromkeys(FIELDS, 0))
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if not head[0].endswith(":"):
                # A mapping's first line: range perms offset dev inode [path]
                name = head[5] if len(head) > 5 else "[anonymous]"
                name = name.rsplit("/", 1)[-1] if name.startswith("/") else name
                continue
            key = head[0][:-1]
            if key in FIELDS:
                totals[name][key] += int(head[1])
    return totals


def main():
    pid = int(sys.argv[1])
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    totals = by_mapping(pid)
    rows = sorted(totals.items(), key=lambda kv: -kv[1]["Pss"])
    print(f"{'mapping':44}" + "".join(f"{k[:13]:>14}" for k in FIELDS))
    for name, v in rows[:limit]:
        print(f"{name[:44]:44}" + "".join(f"{v[k]:>14}" for k in FIELDS))
    sums = {k: sum(v[k] for v in totals.values()) for k in FIELDS}
    print(f"{'total (KiB)':44}" + "".join(f"{sums[k]:>14}" for k in FIELDS))


if __name__ == "__main__":
    main()

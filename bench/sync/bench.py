#!/usr/bin/env python3
"""Sync between two real trov processes, measured from the outside.

Figures: copy on A -> B's clipboard owner holds the text (p50/p95 over copies with random gaps),
timed from the moment A's clipboard owner (bench-clipboard-owner, one long-lived process) holds
the text; resident memory of a syncing trov with 500 history items (three seconds after start,
after the idle minute, after the copies and after a run of received copies); CPU time and wake-ups (context switches of all its
threads) of an idle syncing trov, per minute and per second, also split by thread name. The latency is split with the
processes' own log times (QT_MESSAGE_PATTERN, monotonic clock): copy -> captured on A,
captured on A -> applied on B, applied on B -> seen by the watcher. The machine's load average
is reported beside the figures.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))

from trov_devices import Lab  # noqa: E402

EMAIL = "bench@example.test"


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    """Per thread: name, CPU time (ns) and context switches."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                cpu = int(f.read().split()[0])
            count = 0
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        count += int(line.split()[1])
            found[task] = (name, cpu, count)
        except OSError:
            pass
    return found


def thread_split(before, after, seconds):
    """CPU ms and wake-ups per minute of each thread that ran, by thread name. Only threads alive at
    the end count (one born meanwhile from zero): summing over the process instead, a pool thread
    that ended within the window took its whole life's counts off the total."""
    split = {}
    for task, (name, cpu, count) in after.items():
        _, cpu0, count0 = before.get(task, (name, 0, 0))
        cpu_ms, wakeups = (cpu - cpu0) / 1e6 * 60 / seconds, (count - count0) * 60 / seconds
        if wakeups == 0 and cpu_ms == 0:
            continue
        entry = split.setdefault(name, {"cpu_ms_per_min": 0.0, "wakeups_per_min": 0.0})
        entry["cpu_ms_per_min"] = round(entry["cpu_ms_per_min"] + cpu_ms, 2)
        entry["wakeups_per_min"] = round(entry["wakeups_per_min"] + wakeups, 1)
    return split


def log_times(device, marker):
    times = []
    with open(device.log_path, "rb") as f:
        for line in f.read().decode(errors="replace").splitlines():
            if marker in line:
                try:
                    times.append(float(line.split()[0]))
                except (ValueError, IndexError):
                    pass
    return times


def first_at_or_after(times, t):
    return next((x for x in times if x >= t), None)


class Owner:
    """A's clipboard owner: takes the clipboard on command and says when it holds it."""

    def __init__(self, lab, device):
        binary = os.path.join(lab.build_dir, "bench", "clipboard", "bench-clipboard-owner")
        if not os.access(binary, os.X_OK):
            sys.exit(f"bench: {binary} is missing: build the target bench-clipboard-owner")
        self.proc = lab.spawn([binary], env=dict(device.env, QT_QPA_PLATFORM="xcb"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def copy(self, text):
        """The monotonic time (s) at which the owner held `text`."""
        self.proc.stdin.write("text " + text + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        if len(answer) != 2:
            sys.exit(f"bench: the clipboard owner refused {text[:40]!r}")
        return float(answer[0]) / 1000.0


def load():
    return round(os.getloadavg()[0], 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--items", type=int, default=500)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--growth-copies", type=int, default=1000,
                        help="copies received back to back to watch B's resident memory (0: none)")
    args = parser.parse_args()

    r = {}
    with Lab(args.build) as lab:
        server = lab.start_server()
        a, b = lab.device("Trov A"), lab.device("Trov B")
        key = os.urandom(32)
        for device in (a, b):
            device.seed_account(server.sign_in(EMAIL), key)
        for device in (a, b):
            device.start_trov(server, history_items=args.items, extra_env={"QT_MESSAGE_PATTERN": "%{time boot} %{message}"})
        time.sleep(3)
        # Three seconds in, trov is still finishing its start; the idle figure below is the steady one.
        r[f"rss_at_start_{args.items}_items_mib"] = proc_status(b.trov.pid, "VmRSS") / 1024
        r["load_at_start"] = load()
        # Idle means after start-up: trov gives start-up's pages back three seconds after its start,
        # and that work (with the first faults after it) is not idle work.
        time.sleep(3)

        threads0 = {d.name: threads(d.trov.pid) for d in (a, b)}
        time.sleep(args.idle_seconds)
        for d in (a, b):
            side = d.name[-1]
            split = thread_split(threads0[d.name], threads(d.trov.pid), args.idle_seconds)
            r[f"idle_cpu_ms_per_min_{side}"] = sum(t["cpu_ms_per_min"] for t in split.values())
            r[f"idle_wakeups_per_s_{side}"] = sum(t["wakeups_per_min"] for t in split.values()) / 60
            r[f"idle_threads_{side}"] = split
        r["load_after_idle"] = load()
        r[f"rss_syncing_{args.items}_items_mib"] = proc_status(b.trov.pid, "VmRSS") / 1024

        owner = Owner(lab, a)
        watch = b.watch_clipboard()
        rng = random.Random(args.seed)
        latencies, marks, missed = [], [], 0
        # The first copy after start pays for lazy set-up in both processes; it is reported apart.
        for i in range(args.copies + 1):
            text = f"bench-sync-{i}-{uuid.uuid4().hex[:8]}"
            t0 = owner.copy(text)
            seen = watch.wait_for(text, 10)
            if i == 0:
                r["first_copy_ms"] = None if seen is None else (seen - t0) * 1000
            elif seen is None:
                missed += 1
            else:
                latencies.append((seen - t0) * 1000)
                marks.append((t0, seen))
            time.sleep(rng.uniform(0.15, 1.1))
        r["load_after_copies"] = load()
        captured, applied = log_times(a, "clip.capture item="), log_times(b, "📋 Received clipboard")
        parts = {"capture_on_a": [], "a_to_applied_on_b": [], "applied_to_seen": []}
        for t0, seen in marks:
            c = first_at_or_after(captured, t0)
            p = first_at_or_after(applied, c) if c is not None else None
            if c is None or p is None or p > seen + 0.002:
                continue
            parts["capture_on_a"].append((c - t0) * 1000)
            parts["a_to_applied_on_b"].append((p - c) * 1000)
            parts["applied_to_seen"].append((seen - p) * 1000)
        for name, values in parts.items():
            if values:
                r[f"part_{name}_ms_p50"] = percentile(values, 0.5)
                r[f"part_{name}_ms_p95"] = percentile(values, 0.95)
        r["copy_to_peer_clipboard_ms_p50"] = percentile(latencies, 0.5) if latencies else None
        r["copy_to_peer_clipboard_ms_p95"] = percentile(latencies, 0.95) if latencies else None
        r["copy_to_peer_clipboard_ms_max"] = max(latencies) if latencies else None
        r["copies_measured"] = len(latencies)
        r["copies_missed"] = missed
        r[f"rss_syncing_after_{args.copies}_copies_mib"] = proc_status(b.trov.pid, "VmRSS") / 1024

        # Received copies back to back: each waits until B holds the previous one.
        if args.growth_copies:
            before = proc_status(b.trov.pid, "VmRSS") / 1024
            lost = 0
            for i in range(args.growth_copies):
                text = f"bench-growth-{i}-{uuid.uuid4().hex[:8]}"
                owner.copy(text)
                if watch.wait_for(text, 10) is None:
                    lost += 1
            time.sleep(3)
            after = proc_status(b.trov.pid, "VmRSS") / 1024
            r[f"rss_growth_over_{args.growth_copies}_received_mib"] = after - before
            r[f"rss_after_{args.growth_copies}_received_mib"] = after
            r["growth_copies_missed"] = lost
            r["load_after_growth"] = load()
        r["history_items_b"] = len(b.history())

    r["load_at_end"] = load()
    print(json.dumps(r, indent=2))
    goals = [("copy_to_peer_clipboard_ms_p50", 15), ("copy_to_peer_clipboard_ms_p95", 30),
             ("part_a_to_applied_on_b_ms_p50", 5), ("idle_wakeups_per_s_B", 0.4), ("idle_cpu_ms_per_min_B", 10),
             (f"rss_syncing_{args.items}_items_mib", 45)]
    if args.growth_copies:
        goals.append((f"rss_after_{args.growth_copies}_received_mib", 45))
    for name, goal in goals:
        value = r.get(name)
        verdict = "-" if value is None else ("met" if value <= goal else "MISSED")
        print(f"{name:40} {'-' if value is None else f'{value:.1f}':>8}  goal <= {goal}: {verdict}")


if __name__ == "__main__":
    main()

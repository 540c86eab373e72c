#!/usr/bin/env python3
"""Sync between two real trov processes, measured from the outside.

Figures: copy on A -> B's clipboard owner holds the text (p50/p95 over copies with random gaps),
resident memory of a syncing trov with 500 history items (after start and after the copies),
and CPU time and wake-ups (context switches) of an idle syncing trov over a minute. The
latency is split with the processes' own log times (QT_MESSAGE_PATTERN, monotonic clock):
copy -> captured on A, captured on A -> applied on B, applied on B -> seen by the watcher.
"""
import argparse
import json
import os
import random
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


def cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--items", type=int, default=500)
    parser.add_argument("--seed", type=int, default=1)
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
        r[f"rss_syncing_{args.items}_items_mib"] = proc_status(b.trov.pid, "VmRSS") / 1024

        cpu0 = {d.name: cpu_ns(d.trov.pid) for d in (a, b)}
        sw0 = {d.name: switches(d.trov.pid) for d in (a, b)}
        time.sleep(args.idle_seconds)
        for d in (a, b):
            r[f"idle_cpu_ms_per_{args.idle_seconds}s_{d.name[-1]}"] = (cpu_ns(d.trov.pid) - cpu0[d.name]) / 1e6
            r[f"idle_wakeups_per_{args.idle_seconds}s_{d.name[-1]}"] = switches(d.trov.pid) - sw0[d.name]

        watch = b.watch_clipboard()
        rng = random.Random(args.seed)
        latencies, marks, missed = [], [], 0
        # The first copy after start pays for lazy set-up in both processes; it is reported apart.
        for i in range(args.copies + 1):
            text = f"bench-sync-{i}-{uuid.uuid4().hex[:8]}"
            t0 = time.monotonic()
            a.copy(text)
            seen = watch.wait_for(text, 10)
            if i == 0:
                r["first_copy_ms"] = None if seen is None else (seen - t0) * 1000
            elif seen is None:
                missed += 1
            else:
                latencies.append((seen - t0) * 1000)
                marks.append((t0, seen))
            time.sleep(rng.uniform(0.15, 1.1))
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
        r["history_items_b"] = len(b.history())

    r["load_average_1min_at_end"] = os.getloadavg()[0]
    print(json.dumps(r, indent=2))
    goals = [("copy_to_peer_clipboard_ms_p50", 60), ("copy_to_peer_clipboard_ms_p95", 150),
             (f"rss_syncing_{args.items}_items_mib", 50)]
    for name, goal in goals:
        value = r.get(name)
        verdict = "-" if value is None else ("met" if value <= goal else "MISSED")
        print(f"{name:40} {'-' if value is None else f'{value:.1f}':>8}  goal <= {goal}: {verdict}")


if __name__ == "__main__":
    main()

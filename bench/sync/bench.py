#!/usr/bin/env python3
"""Sync between two real trov processes, measured from the outside.

Figures: copy on A -> B's clipboard owner holds the text (p50/p95 over copies with random gaps),
resident memory of a syncing trov with 500 history items (after start and after the copies),
and CPU time and wake-ups (context switches) of an idle syncing trov over a minute.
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
            device.start_trov(server, history_items=args.items)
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
        latencies, missed = [], 0
        for i in range(args.copies):
            text = f"bench-sync-{i}-{uuid.uuid4().hex[:8]}"
            t0 = time.monotonic()
            a.copy(text)
            seen = watch.wait_for(text, 10)
            if seen is None:
                missed += 1
            else:
                latencies.append((seen - t0) * 1000)
            time.sleep(rng.uniform(0.15, 1.1))
        r["copy_to_peer_clipboard_ms_p50"] = percentile(latencies, 0.5) if latencies else None
        r["copy_to_peer_clipboard_ms_p95"] = percentile(latencies, 0.95) if latencies else None
        r["copy_to_peer_clipboard_ms_max"] = max(latencies) if latencies else None
        r["copies_measured"] = len(latencies)
        r["copies_missed"] = missed
        r[f"rss_syncing_after_{args.copies}_copies_mib"] = proc_status(b.trov.pid, "VmRSS") / 1024
        r["history_items_b"] = len(b.history())

    print(json.dumps(r, indent=2))
    goals = [("copy_to_peer_clipboard_ms_p50", 60), ("copy_to_peer_clipboard_ms_p95", 150),
             (f"rss_syncing_{args.items}_items_mib", 50)]
    for name, goal in goals:
        value = r.get(name)
        verdict = "-" if value is None else ("met" if value <= goal else "MISSED")
        print(f"{name:40} {'-' if value is None else f'{value:.1f}':>8}  goal <= {goal}: {verdict}")


if __name__ == "__main__":
    main()

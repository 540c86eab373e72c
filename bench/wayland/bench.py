#!/usr/bin/env python3
"""Trov and CopyQ measured the same way in a headless sway started here (data-control clipboard).

Per program, one after the other in the same compositor and with an empty history: PSS after a
cold start (once start-up is over), idle CPU and wake-ups counted on the program's own process tree (never the
compositor's), copy -> stored latency (p50/p95, random gaps between copies), a burst of copies
50 ms apart (captured, CPU per capture) and PSS afterwards. Copies come from one long-lived
data-control owner (tests/support/wayland_offer in its "lines" mode); a copy's moment is taken
once the compositor announced it. Trov and CopyQ run as native Wayland clients (no X server in
their environment).
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "clipboard"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
from bench import CopyQ, Owner, Trov, burst_figures, copy_figures, idle_figures, memory_figures  # noqa: E402
from trov_devices import Sway  # noqa: E402


def measure(program, owner, args):
    r = {}
    program.seed(0)
    pid = program.start()
    program.settle()
    time.sleep(3)
    # Taken once start-up is over for both: trov gives back what only its start used three seconds
    # after the start (its last start-up timer, the diagnostics notice, fires at two seconds).
    r.update(memory_figures(pid, "cold"))
    r.update(idle_figures(pid, args.idle_seconds))
    r.update(copy_figures(program, owner, args.copies))
    r.update(burst_figures(program, owner, pid, args.burst))
    program.stop()
    return r


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trov", required=True)
    parser.add_argument("--owner", required=True, help="the wayland_offer program of tests/support")
    parser.add_argument("--copies", type=int, default=40)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--burst", type=int, default=500)
    parser.add_argument("--only", choices=("trov", "copyq"), help="measure one program")
    args = parser.parse_args()

    load_before = os.getloadavg()
    sway = Sway().start()
    # Native Wayland clients only: without DISPLAY nothing falls back to an X server.
    os.environ.pop("DISPLAY", None)
    os.environ["WAYLAND_DISPLAY"] = sway.display
    os.environ["QT_QPA_PLATFORM"] = "wayland"
    owner = Owner([args.owner, "lines"])
    results = {}
    workdir = tempfile.mkdtemp(prefix="trov-bench-")
    try:
        makers = {"trov": lambda home: Trov(args.trov, home), "copyq": lambda home: CopyQ(home)}
        for name, make in makers.items():
            if args.only and name != args.only:
                continue
            results[name] = measure(make(f"{workdir}/{name}"), owner, args)
            print(name, json.dumps(results[name]), flush=True)
    finally:
        owner.close()
        sway.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    fmt = lambda v: "-" if v is None else f"{v:.2f}"  # noqa: E731
    t, c = results.get("trov", {}), results.get("copyq", {})
    # The machine's load beside the figures: other work on it moves the latencies and the burst.
    print("\nload average (1, 5, 15 min) before: {:.2f} {:.2f} {:.2f}, after: {:.2f} {:.2f} {:.2f}".format(
        *load_before, *os.getloadavg()))
    print(f"\n{'headless sway 1.7':34}{'trov':>12}{'copyq':>12}")
    for key in t or c:
        print(f"{key:34}{fmt(t.get(key)):>12}{fmt(c.get(key)):>12}")
    if t.get("pss_after_burst_mib") and c.get("pss_after_burst_mib"):
        print(f"{'pss ratio trov/copyq':34}{t['pss_after_burst_mib'] / c['pss_after_burst_mib']:>12.2f}")


if __name__ == "__main__":
    main()

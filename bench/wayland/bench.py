#!/usr/bin/env python3
"""Trov and CopyQ measured the same way in a headless sway started here (data-control clipboard).

Per program, one after the other in the same compositor and with an empty history: PSS after a
cold start, idle CPU and wake-ups counted on the program's own process tree (never the
compositor's), copy -> stored latency (p50/p95, random gaps between copies), a burst of copies
50 ms apart (captured, CPU per capture) and PSS afterwards. Copies come from one long-lived
data-control owner (bench-wayland-owner); a copy's moment is taken once the compositor announced
it. Trov and CopyQ run as native Wayland clients (no X server in their environment).
"""
import argparse
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clipboard"))
from bench import CopyQ, Owner, Trov, burst, copy_figures, idle_figures, pss_kib, uss_kib, wait_for  # noqa: E402


class Sway:
    """A headless sway of its own; under root it runs as "nobody" and clients use its socket's path."""

    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix="trov-bench-sway-")
        self.proc = None
        self.display = None
        self.ipc = None

    def start(self):
        config = os.path.join(self.runtime, "config")
        with open(config, "w") as f:
            f.write("xwayland disable\noutput HEADLESS-1 resolution 1280x720\n")
        command = ["sway", "-c", config]
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for path in (self.runtime, config):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            command = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"] + command
        os.chmod(self.runtime, 0o700)
        env = {"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": self.runtime, "WLR_BACKENDS": "headless",
               "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def ready():
            names = os.listdir(self.runtime)
            sockets = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [n for n in names if n.startswith("sway-ipc.")]
            if not sockets or not ipc:
                return False
            self.display = os.path.join(self.runtime, sockets[0])
            self.ipc = os.path.join(self.runtime, ipc[0])
            return subprocess.run(["swaymsg", "-s", self.ipc, "-t", "get_version"],
                                  capture_output=True).returncode == 0
        if not wait_for(ready, 15, 0.05):
            sys.exit("bench: sway did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            subprocess.run(["swaymsg", "-s", self.ipc, "exit"], capture_output=True)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


def measure(program, owner, args):
    r = {}
    program.seed(0)
    pid = program.start()
    program.settle()
    r["pss_cold_mib"] = pss_kib(pid) / 1024
    r["uss_cold_mib"] = uss_kib(pid) / 1024
    time.sleep(3)
    r.update(idle_figures(pid, args.idle_seconds))
    r.update(copy_figures(program, owner, args.copies))

    captured, cpu_per_capture = burst(program, owner, pid, args.burst, 0.05)
    r[f"burst_{args.burst}_captured"] = captured
    r["burst_cpu_ms_per_capture"] = cpu_per_capture
    r["pss_after_burst_mib"] = pss_kib(pid) / 1024
    r["uss_after_burst_mib"] = uss_kib(pid) / 1024
    program.stop()
    return r


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trov", required=True)
    parser.add_argument("--owner", required=True, help="the bench-wayland-owner program")
    parser.add_argument("--copies", type=int, default=40)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--burst", type=int, default=500)
    parser.add_argument("--only", choices=("trov", "copyq"), help="measure one program")
    args = parser.parse_args()

    sway = Sway()
    sway.start()
    # Native Wayland clients only: without DISPLAY nothing falls back to an X server.
    os.environ.pop("DISPLAY", None)
    os.environ["WAYLAND_DISPLAY"] = sway.display
    os.environ["QT_QPA_PLATFORM"] = "wayland"
    owner = Owner(args.owner)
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
    print(f"\n{'headless sway 1.7':34}{'trov':>12}{'copyq':>12}")
    for key in t or c:
        print(f"{key:34}{fmt(t.get(key)):>12}{fmt(c.get(key)):>12}")
    if t.get("pss_after_burst_mib") and c.get("pss_after_burst_mib"):
        print(f"{'pss ratio trov/copyq':34}{t['pss_after_burst_mib'] / c['pss_after_burst_mib']:>12.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Trov and CopyQ measured the same way on the X server of the session (DISPLAY).

Every figure is taken with the history empty and already holding 500 items, once without a tray
host and once with one (trayer, started and stopped here):
idle CPU and wake-ups over a minute, proportional, private and resident memory (PSS, USS, RSS) of the process tree after a cold
start and after a burst of captures, copy -> stored latency (p50/p95, random gaps between
copies), a burst of copies 50 ms apart (captured, CPU per capture), a 1920x1080 PNG copy, and the
time from process start until its tray icon is embedded.
Copies come from one long-lived owner (bench-clipboard-owner), and a copy's moment is taken once
that owner holds the clipboard, so no figure includes starting a process.
Only public tools are used besides: xclip, xdotool, trayer, /proc, the copyq command line, and the two
helpers built beside this script (bench-clipboard-owner, bench-tray-watch).
"""
import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zlib


def now_ms():
    return time.monotonic() * 1000.0


# ---------------------------------------------------------------- process tree measurements

def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                kids.append(int(entry))
        except OSError:
            pass
    return kids


def tree(pid):
    pids = [pid]
    for kid in children_of(pid):
        pids.extend(tree(kid))
    return pids


def per_task(pid, read):
    values = {}
    for p in tree(pid):
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                values[task] = read(f"/proc/{p}/task/{task}")
        except (OSError, ValueError):
            pass
    return values


def since(before, after):
    # Threads that ended in between (an idle thread pool's) are left out rather than counted negative.
    return sum(value - before.get(task, 0) for task, value in after.items())


def cpu_sample(pid):
    def read(task):
        with open(f"{task}/schedstat") as f:
            return int(f.read().split()[0])
    return per_task(pid, read)


def cpu_ns_since(pid, before):
    return since(before, cpu_sample(pid))


def smaps_kib(pid, fields):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.split(":")[0] in fields:
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_kib(pid):
    return smaps_kib(pid, ("Pss",))


def uss_kib(pid):
    # Memory no other process shares: unlike PSS it does not move with whatever else runs.
    return smaps_kib(pid, ("Private_Clean", "Private_Dirty"))


def wakeup_sample(pid):
    # Every voluntary context switch is a sleep that something later ended.
    def read(task):
        with open(f"{task}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
        return 0
    return per_task(pid, read)


# ---------------------------------------------------------------- X helpers

def tray_window():
    out = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True, text=True).stdout.split()
    return out or None


class TrayHost:
    """A trayer of our own, so the same run can measure with and without a tray host."""

    def __init__(self):
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                      "--height", "24"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: tray_window() is not None, 10, 0.1):
            sys.exit("bench: trayer did not start")
        time.sleep(0.5)
        return tray_window()

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(5)
            self.proc = None
        wait_for(lambda: tray_window() is None, 5, 0.1)


def wait_for(predicate, timeout_s, interval_s=0.001):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval_s)
    return False


def xclip_copy(target, data):
    proc = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", target], stdin=subprocess.PIPE)
    proc.communicate(data)


class Owner:
    """One long-lived clipboard owner (bench-clipboard-owner): a copy costs no process start, and
    each copy's moment is taken right after the owner holds the clipboard."""

    def __init__(self, command):
        command = [command] if isinstance(command, str) else command
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.png_path = None

    def _command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        if len(answer) != 2:
            sys.exit(f"bench: the clipboard owner refused {line[:40]!r}")
        return float(answer[0]), float(answer[1])

    def text(self, text):
        """Owns the clipboard with `text`; gives (monotonic ms, wall ms) of the copy."""
        return self._command("text " + text)

    def png(self, png_bytes):
        if self.png_path is None:
            fd, self.png_path = tempfile.mkstemp(suffix=".png")
            with os.fdopen(fd, "wb") as f:
                f.write(png_bytes)
        return self._command(f"file image/png {self.png_path}")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(5)
        if self.png_path:
            os.unlink(self.png_path)


def png_1920x1080():
    width, height = 1920, 1080
    rng = random.Random(7)
    rows = []
    for y in range(height):
        noise = bytes(rng.getrandbits(8) & 0x0F for _ in range(64))
        row = bytearray(b"\x00")
        for x in range(width):
            n = noise[x % 64]
            row += bytes(((x * 255 // width) ^ n) & 0xFF for _ in range(1)) + bytes(((y * 255 // height) + n) & 0xFF for _ in range(1)) + bytes((128 + n,))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


# ---------------------------------------------------------------- the two programs

class Trov:
    name = "trov"

    def __init__(self, binary, home):
        self.binary, self.home = binary, home
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                        XDG_RUNTIME_DIR=f"{home}/runtime", QT_LOGGING_RULES="quorrel.sync=false")
        os.makedirs(f"{home}/runtime", mode=0o700, exist_ok=True)
        self.history = f"{home}/.local/share/Quorrel/history.json"
        self.proc = None

    def seed(self, count):
        os.makedirs(os.path.dirname(self.history), mode=0o700, exist_ok=True)
        os.makedirs(f"{self.home}/.config/quorrel", mode=0o700, exist_ok=True)
        with open(f"{self.home}/.config/quorrel/config.json", "w") as f:
            json.dump({"supabaseURL": "", "supabaseAnonKey": "", "userID": str(uuid.uuid4()).upper(),
                       "historyLimit": 500}, f)
        items = [{"id": str(uuid.uuid4()).upper(), "kind": "text", "text": f"seeded item {i} " + "lorem ipsum " * 8,
                  "sourceDevice": "Bench", "createdAt": "2026-12-01T10:00:00Z", "isPinned": False} for i in range(count)]
        with open(self.history, "w") as f:
            json.dump(items, f)

    def start(self):
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.proc.pid

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(5)
            self.proc = None

    def settle(self):
        time.sleep(2)

    def newest_is(self, token):
        try:
            with open(self.history, "rb") as f:
                head = f.read(4096)
            return token.encode() in head
        except OSError:
            return False

    def count_tokens(self, prefix):
        try:
            with open(self.history) as f:
                return sum(1 for item in json.load(f) if item.get("text", "").startswith(prefix))
        except (OSError, ValueError):
            return 0

    def newest_image_is(self):
        try:
            with open(self.history, "rb") as f:
                head = f.read(1024)
        except OSError:
            return False
        first = head[:head.find(b"}") + 1]
        return b'"kind":"image"' in first and b"Image 1920x1080" in first

    def measure_copy(self, owner, token):
        t0, _ = owner.text(token)
        ok = wait_for(lambda: self.newest_is(token), 5)
        return now_ms() - t0 if ok else None

    def measure_image(self, owner, png):
        t0, _ = owner.png(png)
        ok = wait_for(self.newest_image_is, 10)
        return now_ms() - t0 if ok else None


class CopyQ:
    name = "copyq"

    def __init__(self, home):
        self.home = home
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                        XDG_RUNTIME_DIR=f"{home}/runtime")
        os.makedirs(f"{home}/runtime", mode=0o700, exist_ok=True)
        self.proc = None

    def cli(self, *args, timeout=30):
        return subprocess.run(["copyq", *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def seed(self, count):
        self.start()
        self.settle()
        self.cli("config", "maxitems", "1000")
        for start in range(0, count, 100):
            self.cli("add", *[f"seeded item {i} " + "lorem ipsum " * 8 for i in range(start, min(start + 100, count))])
        self.stop()

    def start(self):
        self.proc = subprocess.Popen(["copyq"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.proc.pid

    def stop(self):
        if self.proc:
            self.cli("exit")
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def settle(self):
        wait_for(lambda: self.cli("count").returncode == 0, 20, 0.1)
        time.sleep(2)

    def waiter(self, script):
        proc = subprocess.Popen(["copyq", "eval", script], env=self.env, stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "ready"
        return proc

    @staticmethod
    def finish(proc, t0, timeout):
        try:
            out, _ = proc.communicate(timeout=timeout)
            return float(out.strip()) - t0
        except (subprocess.TimeoutExpired, ValueError):
            proc.kill()
            proc.wait()
            return None

    def measure_copy(self, owner, token):
        # The waiter runs inside CopyQ's script engine and asks the server for the newest item.
        proc = self.waiter(f"print('ready' + String.fromCharCode(10)); while (str(read(0)) != '{token}') sleep(2); print(Date.now())")
        _, t0 = owner.text(token)
        return self.finish(proc, t0, 10)

    def count_tokens(self, prefix):
        out = self.cli("eval", f"var n = 0; for (var i = 0; i < size(); ++i) if (str(read(i)).indexOf('{prefix}') == 0) ++n; print(n)")
        try:
            return int(out.stdout.strip())
        except ValueError:
            return 0

    def measure_image(self, owner, png):
        proc = self.waiter(f"print('ready' + String.fromCharCode(10)); while (str(read('?', 0)).indexOf('image/') < 0) sleep(2); print(Date.now())")
        _, t0 = owner.png(png)
        return self.finish(proc, t0, 20)


# ---------------------------------------------------------------- the measurements

def start_to_tray(program, tray, watcher):
    # The watcher waits on X events; polling the window tree would take CPU from the start measured.
    watch = subprocess.Popen([watcher, *tray], stdout=subprocess.PIPE, text=True)
    if watch.stdout.readline().strip() != "ready":
        sys.exit("bench: bench-tray-watch did not start")
    t0 = now_ms()
    pid = program.start()
    line = watch.stdout.readline().strip()
    watch.wait(25)
    elapsed = float(line) - t0 if watch.returncode == 0 and line else None
    return pid, elapsed


def burst(program, owner, pid, count, gap_s):
    """Copies `count` texts at least `gap_s` apart; how many were captured, the CPU each cost and the
    shortest gap between two copies. A copy that came late does not pull the next one closer: copies
    closer than the gap may rightly be taken as one change."""
    prefix = f"burst-{uuid.uuid4().hex[:6]}-"
    c0 = cpu_sample(pid)
    previous = None
    shortest = None
    for i in range(count):
        if previous is not None:
            delay = previous + gap_s * 1000 - now_ms()
            if delay > 0:
                time.sleep(delay / 1000)
        copied, _ = owner.text(f"{prefix}{i}")
        if previous is not None:
            shortest = copied - previous if shortest is None else min(shortest, copied - previous)
        previous = copied
    time.sleep(3)
    captured = program.count_tokens(prefix)
    cpu_ms = cpu_ns_since(pid, c0) / 1e6
    return captured, cpu_ms / captured if captured else None, shortest


def rss_kib(pid):
    # Every page mapped, shared or not: unlike PSS it does not move with whatever else runs.
    return smaps_kib(pid, ("Rss",))


def memory_figures(pid, moment):
    return {f"pss_{moment}_mib": pss_kib(pid) / 1024, f"uss_{moment}_mib": uss_kib(pid) / 1024,
            f"rss_{moment}_mib": rss_kib(pid) / 1024}


def burst_figures(program, owner, pid, count):
    """A burst of copies 50 ms apart, and the memory held after it."""
    captured, cpu_per_capture, shortest_gap = burst(program, owner, pid, count, 0.05)
    return {f"burst_{count}_captured": captured, "burst_cpu_ms_per_capture": cpu_per_capture,
            "burst_shortest_gap_ms": shortest_gap, **memory_figures(pid, "after_burst")}


def idle_figures(pid, seconds):
    """CPU and wake-ups of the process tree left alone for `seconds`."""
    c0, w0 = cpu_sample(pid), wakeup_sample(pid)
    time.sleep(seconds)
    return {"idle_cpu_ms_per_60s": cpu_ns_since(pid, c0) / 1e6 * 60 / seconds,
            "idle_wakeups_per_s": since(w0, wakeup_sample(pid)) / seconds}


def copy_figures(program, owner, copies):
    """Copy -> stored, with random gaps between copies."""
    rng = random.Random(1)
    latencies = []
    for i in range(copies):
        token = f"bench-{program.name}-{i}-{uuid.uuid4().hex[:8]}"
        value = program.measure_copy(owner, token)
        if value is not None:
            latencies.append(value)
        time.sleep(rng.uniform(0.15, 1.1))
    return {"copy_ms_p50": percentile(latencies, 0.5) if latencies else None,
            "copy_ms_p95": percentile(latencies, 0.95) if latencies else None,
            "copies_measured": len(latencies)}


def measure(program, owner, size, tray, args, png):
    r = {}
    program.seed(size)
    if tray:
        starts = []
        for _ in range(args.starts):
            pid, elapsed = start_to_tray(program, tray, args.tray_watch)
            if elapsed is not None:
                starts.append(elapsed)
            program.settle()
            program.stop()
            time.sleep(0.5)
        r["start_to_tray_ms_median"] = statistics.median(starts) if starts else None
    if args.start_only:
        return r
    pid = program.start()
    program.settle()
    time.sleep(3)
    # Taken once start-up is over for both: trov gives back what only its start used three seconds
    # after the start (its last start-up timer, the diagnostics notice, fires at two seconds).
    r.update(memory_figures(pid, "cold"))
    r.update(idle_figures(pid, args.idle_seconds))

    # For comparison only: what starting xclip costs (the figures below are taken without it).
    spawns = []
    for _ in range(10):
        t0 = now_ms()
        xclip_copy("UTF8_STRING", uuid.uuid4().hex.encode())
        spawns.append(now_ms() - t0)
        time.sleep(0.2)
    r["xclip_start_ms_p50"] = percentile(spawns, 0.5)
    time.sleep(1)

    r.update(copy_figures(program, owner, args.copies))

    images = []
    for _ in range(3):
        value = program.measure_image(owner, png)
        if value is not None:
            images.append(value)
        owner.text(uuid.uuid4().hex)
        time.sleep(1)
    r["png_1920x1080_ms_median"] = statistics.median(images) if images else None

    r.update(burst_figures(program, owner, pid, args.burst))
    program.stop()
    return r


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trov", required=True)
    parser.add_argument("--owner", required=True, help="the bench-clipboard-owner program")
    parser.add_argument("--tray-watch", required=True, help="the bench-tray-watch program")
    parser.add_argument("--copies", type=int, default=40)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--burst", type=int, default=500)
    parser.add_argument("--sizes", default="0,500", help="history sizes to measure, comma-separated")
    parser.add_argument("--trays", default="none,trayer", help="tray setups to measure: none, trayer")
    parser.add_argument("--start-only", action="store_true", help="measure start to tray icon alone (quick)")
    parser.add_argument("--only", choices=("trov", "copyq"), help="measure one program")
    args = parser.parse_args()

    if tray_window() is not None:
        sys.exit("bench: another tray host runs on this display; run without one (run.sh does)")
    png = png_1920x1080()
    host = TrayHost()
    owner = Owner(args.owner)
    results = {}
    workdir = tempfile.mkdtemp(prefix="trov-bench-")
    try:
        makers = {"trov": lambda home: Trov(args.trov, home), "copyq": lambda home: CopyQ(home)}
        for setup in args.trays.split(","):
            tray = host.start() if setup == "trayer" else None
            for size in (int(s) for s in args.sizes.split(",")):
                for name, make in makers.items():
                    if args.only and name != args.only:
                        continue
                    key = f"{'tray' if tray else 'no tray'}, {size} items"
                    program = make(f"{workdir}/{name}-{setup}-{size}")
                    results.setdefault(key, {})[name] = measure(program, owner, size, tray, args, png)
                    print(key, name, json.dumps(results[key][name]), flush=True)
            host.stop()
    finally:
        host.stop()
        owner.close()
        shutil.rmtree(workdir, ignore_errors=True)

    print(json.dumps(results, indent=2))
    fmt = lambda v: "-" if v is None else f"{v:.1f}"
    for key, programs in results.items():
        t, c = programs.get("trov", {}), programs.get("copyq", {})
        print(f"\n{key:34}{'trov':>12}{'copyq':>12}")
        for measure_name in t or c:
            print(f"{measure_name:34}{fmt(t.get(measure_name)):>12}{fmt(c.get(measure_name)):>12}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Trov on GNOME's Wayland session through its Shell extension, in a headless GNOME Shell started here.

The shell runs on a bus of its own with the extension enabled (a throw-away home, settings in a
keyfile). Figures: wake-ups of the shell's process (where the extension runs) left alone without
Trov, then with Trov running, and Trov's own; then copy -> stored latency (p50/p95, random gaps)
for copies made in native Wayland windows (tests/support/wayland_window), each a new window that
copies when it gets the focus: a copy's moment is taken when the window reports it.

As in a desktop session, a Secret Service (gnome-keyring) runs on the shell's bus: without one,
Trov's start waits for the bus to give up on it, and that wait would fall into the idle figures.
The shell's animations are off unless --animations is given: each copy opens a window here, and
the shell drawing its opening animation (in software) beside the copy is not part of a copy made
in a window already open.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clipboard"))
from bench import Trov, copy_figures, cpu_ns_since, cpu_sample, now_ms, since, wait_for, wakeup_sample  # noqa: E402

UUID = "trov@quorrel.com"


class GnomeShell:
    """A headless GNOME Shell (Wayland only, one virtual monitor) on a private session bus."""

    def __init__(self, extension):
        self.home = tempfile.mkdtemp(prefix="trov-bench-gnome-")
        self.extension = extension
        self.bus = self.system_bus = self.proc = self.keyring = None
        self.address = self.system_address = None
        self.runtime = f"{self.home}/runtime"
        self.display = f"{self.runtime}/wayland-trov"

    def env(self):
        return {"PATH": os.environ["PATH"], "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
                "XDG_DATA_HOME": f"{self.home}/share", "XDG_CONFIG_HOME": f"{self.home}/config",
                "XDG_CACHE_HOME": f"{self.home}/cache", "XDG_CURRENT_DESKTOP": "GNOME",
                "XDG_SESSION_TYPE": "wayland", "DBUS_SESSION_BUS_ADDRESS": self.address or "",
                "DBUS_SYSTEM_BUS_ADDRESS": self.system_address or "",
                "GSETTINGS_BACKEND": "keyfile", "LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1"}

    def start_bus(self, name):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                f"--address=unix:path={self.runtime}/{name}"], stdout=subprocess.PIPE, text=True)
        return bus, bus.stdout.readline().strip()

    def start(self, animations):
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(f"{self.home}/config/glib-2.0/settings")
        shutil.copytree(self.extension, f"{self.home}/share/gnome-shell/extensions/{UUID}")
        with open(f"{self.home}/config/glib-2.0/settings/keyfile", "w") as f:
            f.write(f"[org/gnome/shell]\nenabled-extensions=['{UUID}']\nwelcome-dialog-last-shown-version='999'\n")
            if not animations:
                f.write("[org/gnome/desktop/interface]\nenable-animations=false\n")
        # A private system bus too: the shell asks logind and others there, and the machine may have none.
        self.bus, self.address = self.start_bus("bus")
        self.system_bus, self.system_address = self.start_bus("system-bus")
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        env=self.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(b"trov-bench")
        self.keyring.stdin.close()
        log = open(f"{self.home}/shell.log", "w")
        self.proc = subprocess.Popen(["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                      "1280x800", "--wayland-display", "wayland-trov"],
                                     env=self.env(), stdout=log, stderr=subprocess.STDOUT)

        def extension_on_bus():
            return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                                   "string:com.quorrel.TrovShell"], env=self.env(), capture_output=True).returncode == 0
        if not wait_for(lambda: os.path.exists(self.display) and extension_on_bus(), 60, 0.1):
            sys.exit("bench: gnome-shell did not get ready with the extension: " + open(f"{self.home}/shell.log").read()[-2000:])

        # The shell ends its start in the overview, where new windows get no keyboard focus.
        def overview(method, *value):
            return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.gnome.Shell", "/org/gnome/Shell",
                                   f"org.freedesktop.DBus.Properties.{method}", "string:org.gnome.Shell",
                                   "string:OverviewActive", *value], env=self.env(), capture_output=True, text=True).stdout
        if not wait_for(lambda: "boolean true" in overview("Get"), 60, 0.1):
            sys.exit("bench: gnome-shell did not finish its start")
        overview("Set", "variant:boolean:false")
        if not wait_for(lambda: "boolean false" in overview("Get"), 10, 0.1):
            sys.exit("bench: gnome-shell stayed in the overview")

    def stop(self):
        for proc in (self.proc, self.keyring, self.bus, self.system_bus):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class WindowOwner:
    """Copies in native Wayland windows: each copy is a new window that copies when it gets the focus.
    Mutter takes a copy only with an input event newer than the last copy's, and no keyboard types
    here; a new window's focus is one. The copy's moment is taken when the window reports it."""

    def __init__(self, binary, env):
        self.binary, self.env = binary, env
        self.windows = []

    def text(self, text):
        # The window before goes first. While it stayed, the shell gave the new window the focus only
        # every other time, and refused the copy of a window without it. The shell then keeps the old
        # window's text itself (a change of owner, same text), which settles before the next copy.
        self.close()
        time.sleep(0.3)
        window = subprocess.Popen([self.binary, "org.trov.BenchWindow", "text/plain", text], env=self.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.windows.append(window)
        line = window.stdout.readline().strip()
        t0 = now_ms()
        if line != "copied":
            sys.exit(f"bench: the window did not copy ({line!r})")
        return t0, None

    def close(self):
        for window in self.windows:
            window.kill()
            window.wait()
        self.windows.clear()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trov", required=True)
    parser.add_argument("--window", required=True, help="the wayland_window test program")
    parser.add_argument("--extension", required=True, help="the built extension folder (form 43)")
    parser.add_argument("--copies", type=int, default=40)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--animations", action="store_true", help="leave the shell's animations on")
    parser.add_argument("--copy-delay-ms", type=int, default=300,
                        help="how long after getting the focus each window copies (0: at once)")
    args = parser.parse_args()

    shell = GnomeShell(args.extension)
    shell.start(args.animations)
    workdir = tempfile.mkdtemp(prefix="trov-bench-")
    trov = window = None
    r = {}
    try:
        time.sleep(5)
        w0, c0 = wakeup_sample(shell.proc.pid), cpu_sample(shell.proc.pid)
        time.sleep(args.idle_seconds)
        r["shell_alone_wakeups_per_s"] = since(w0, wakeup_sample(shell.proc.pid)) / args.idle_seconds
        r["shell_alone_cpu_ms_per_60s"] = cpu_ns_since(shell.proc.pid, c0) / 1e6 * 60 / args.idle_seconds

        env = dict(os.environ, **{k: v for k, v in shell.env().items() if k.startswith("DBUS") or k == "XDG_CURRENT_DESKTOP"})
        env.pop("DISPLAY", None)
        env["WAYLAND_DISPLAY"] = shell.display
        os.environ.update(env)
        os.environ.pop("DISPLAY", None)
        trov = Trov(args.trov, f"{workdir}/trov")
        trov.seed(0)
        pid = trov.start()
        time.sleep(5)
        w0, t0, c0 = wakeup_sample(shell.proc.pid), wakeup_sample(pid), cpu_sample(shell.proc.pid)
        time.sleep(args.idle_seconds)
        r["shell_with_trov_wakeups_per_s"] = since(w0, wakeup_sample(shell.proc.pid)) / args.idle_seconds
        r["shell_with_trov_cpu_ms_per_60s"] = cpu_ns_since(shell.proc.pid, c0) / 1e6 * 60 / args.idle_seconds
        r["trov_idle_wakeups_per_s"] = since(t0, wakeup_sample(pid)) / args.idle_seconds

        # Each window copies a moment after it got the focus, when the shell has drawn it: a copy in a
        # window already open, as a user's, rather than one racing the window's first frames.
        window_env = dict(os.environ, QT_QPA_PLATFORM="wayland", XDG_RUNTIME_DIR=shell.runtime,
                          TROV_WINDOW_COPY_DELAY_MS=str(args.copy_delay_ms))
        window = WindowOwner(args.window, window_env)
        r.update(copy_figures(trov, window, args.copies))
    finally:
        if window:
            window.close()
        if trov:
            trov.stop()
        shell.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print(json.dumps(r))
    print(f"\n{'headless GNOME Shell 43':34}{'value':>12}")
    for key, value in r.items():
        print(f"{key:34}{value:>12.2f}")


if __name__ == "__main__":
    main()

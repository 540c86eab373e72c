#!/usr/bin/env python3
"""`make run` twice: scripts/run-trov.sh starts the local trov-server and trov, as a new user does.

The first run changes a setting in the real panel, which makes trov keep the backend address in
its settings; the second run must start the backend at that same address, so that signing in
through the mailed link works. A third run, whose remembered port another program holds, stops
with a message that says so instead of pointing trov at the wrong backend.
Usage: tst_makerun.py BUILD_DIR SOURCE_DIR
"""
import json
import os
import signal
import socket
import subprocess
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from trov_devices import Checks, Lab, LabError, run_test, wait_until  # noqa: E402

EMAIL = "make-run@example.test"
check = Checks(screens=True)


class Run:
    """One `scripts/run-trov.sh` with the device's home, session bus and display."""

    def __init__(self, lab, device, script):
        self.device = device
        self.log_start = len(device.log_text())
        instance = os.path.join(device.runtime, "trov", "instance")
        if os.path.exists(instance):
            os.unlink(instance)
        log = open(device.log_path, "ab")
        self.process = lab.spawn([script], env=dict(device.env, TROV_BUILD_DIR=lab.build_dir), stdout=log,
                                 stderr=log)
        log.close()
        self.started = wait_until(lambda: os.path.exists(instance) or self.process.poll() is not None, 60, 0.05) \
            and self.process.poll() is None

    def output(self):
        return self.device.log_text()[self.log_start:]

    def backend_url(self):
        for line in self.output().splitlines():
            if line.startswith("run: no SUPABASE_URL; started trov-server at "):
                return line.split(" at ", 1)[1].split(" ")[0]
        return None

    def stop(self):
        """Ends the script as a terminal's Ctrl+C would; it ends trov and the backend it started."""
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(5)
            return None


def port_open(url):
    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex((host, int(port))) == 0


def stored_backend(device):
    try:
        with open(f"{device.home}/.config/quorrel/config.json") as f:
            return json.load(f).get("supabaseURL")
    except (OSError, ValueError):
        return None


def second_start(device, args):
    return subprocess.run([device.lab.binary("trov")] + args, env=device.env, capture_output=True, timeout=20)


def open_panel_tab(device, key, shows):
    if not device.find("frame", "Trov"):
        check(second_start(device, ["--toggle-panel"]).returncode == 0, "trov --toggle-panel hands over")
        check(wait_until(lambda: device.find("frame", "Trov"), 10, 0.1), "the panel opens", device)
    device.key(key)
    return check(device.wait_for(*shows), f"the panel shows {shows[1]!r}", device)


def dismiss_diagnostics_notice(device):
    if device.wait_for("label", "Diagnostic logs", 15):
        device.press("push button", "OK")
        wait_until(lambda: not device.find("label", "Diagnostic logs"), 10, 0.1)


def sign_in_by_mail(device, outbox):
    """Continue with email, the address and Return; the mailed link opened as the browser would."""
    def mails():
        try:
            with open(outbox) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    before = len(mails())
    pressed = device.press("push button", "Continue with email")
    check(pressed, "Continue with email", device)
    check(device.wait_for("text", "Email address", 5), "the e-mail field unfolds", device)
    device.type(EMAIL)
    device.key("Return")
    if not check(wait_until(lambda: len(mails()) > before, 15, 0.1), "the backend mails a sign-in link", device):
        return
    link = mails()[-1]["link"]

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None
    callback = None
    try:
        urllib.request.build_opener(NoRedirect).open(link, timeout=10)
    except urllib.error.HTTPError as error:
        callback = error.headers.get("Location")
    check(callback and callback.startswith("quorrel://auth-callback"), f"the link leads to the app, found {callback!r}")
    check(second_start(device, [callback]).returncode == 0, "a second trov hands the callback over")


def main():
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    script = os.path.join(source_dir, "scripts", "run-trov.sh")
    with Lab(build_dir) as lab:
        device = lab.device("Trov")
        device.enable_screen_reader()
        outbox = f"{device.home}/.local/share/trov-server/outbox.jsonl"

        first = Run(lab, device, script)
        if not check(first.started, "the first run starts trov", device):
            raise LabError("no first run")
        url = first.backend_url()
        check(url and port_open(url), f"the first run starts the local backend, at {url}", device)
        dismiss_diagnostics_notice(device)
        if open_panel_tab(device, "alt+3", ("check box", "Images")):
            check(device.press("check box", "Images"), "a setting changes in the Settings tab", device)
        check(wait_until(lambda: stored_backend(device) == url, 10, 0.1),
              f"trov keeps the backend address in its settings, found {stored_backend(device)!r}")
        check(first.stop() is not None and not port_open(url), "ending the run ends trov and its backend")

        second = Run(lab, device, script)
        if not check(second.started, "the second run starts trov", device):
            raise LabError("no second run")
        check(second.backend_url() == url, f"the second run's backend has the same address, {second.backend_url()}")
        if open_panel_tab(device, "alt+2", ("label", "Sign in to Trov")):
            sign_in_by_mail(device, outbox)
        check(wait_until(lambda: "Signed in from the e-mail link" in second.output(), 20, 0.1),
              "trov signs in to the backend of the second run", device)
        check(device.wait_for("push button", "Sign out", 15), "the Sync tab shows the account", device)
        check(second.stop() is not None and not port_open(url), "ending the second run frees the port")

        # Someone else on the remembered port: a clear message, and no trov pointed elsewhere.
        host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
        with socket.socket() as squatter:
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind((host, int(port)))
            squatter.listen()
            third = Run(lab, device, script)
            status = third.process.wait(30)
            check(status != 0 and not third.started, f"a run whose port is taken stops (exit {status})")
            check(f"the local backend's port {port}" in third.output() and "is taken" in third.output(),
                  "and says the remembered port is taken", device)
    return check.outcome()


if __name__ == "__main__":
    run_test(main)

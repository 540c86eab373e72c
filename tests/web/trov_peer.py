#!/usr/bin/env python3
"""A real trov, under its own Xvfb, D-Bus session and keyring, for the web page's tests to talk to.

Reads one JSON command a line on stdin and answers each with one JSON line on stdout:
  {"cmd": "start", "server": {"url", "anon_key", "data"}, "session": {...}, "key": "<base64>"}
      starts trov as "Trov Desktop", signed in with `session` and holding the sync key
  {"cmd": "allow", "name": "Browser on Linux"}
      opens the Sync tab, reads the verification codes beside Allow, presses "Allow <name>"
  {"cmd": "wait_clipboard", "text": "...", "timeout": 20}   the X clipboard holds `text`
  {"cmd": "copy", "text": "..."}                            copies `text` on trov's display
  {"cmd": "stop"}
Everything it starts ends with it (tests/support/trov_devices.py). Usage: trov_peer.py BUILD_DIR
"""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from trov_devices import Lab, LabError, Server, wait_until  # noqa: E402


def answer(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def open_sync_tab(device, server):
    """Opens the panel from the command line, as a desktop shortcut does, and Alt+2 picks the Sync tab."""
    if not device.find("frame", "Trov"):
        device.run_trov(server, ["--toggle-panel"])
        wait_until(lambda: device.find("frame", "Trov"), 10, 0.1)
    device.key("alt+2")


def main():
    with Lab(sys.argv[1]) as lab:
        device = None
        server = None
        for line in sys.stdin:
            command = json.loads(line)
            name = command.get("cmd")
            try:
                if name == "start":
                    info = command["server"]
                    server = Server(lab, {"url": info["url"], "anon_key": info["anon_key"], "_data": info["data"]}, None)
                    device = lab.device("Trov Desktop")
                    device.seed_account(command["session"], base64.b64decode(command["key"]))
                    device.enable_screen_reader()
                    device.start_trov(server)
                    # The one-time diagnostics notice comes up 2 s after the first start.
                    if device.wait_for("label", "Diagnostic logs", 15):
                        device.press("push button", "OK")
                    answer(ok=True)
                elif name == "allow":
                    button = f"Allow {command['name']}"
                    open_sync_tab(device, server)
                    shown = device.wait_for("push button", button, 30)
                    codes = sorted(node["name"] for node in device.find("label", "Verification code *"))
                    answer(ok=bool(shown) and device.press("push button", button), codes=codes)
                elif name == "wait_clipboard":
                    ok = device.wait_for_clipboard(command["text"], command.get("timeout", 20))
                    answer(ok=ok, clipboard=device.clipboard())
                elif name == "copy":
                    device.copy(command["text"])
                    answer(ok=True)
                elif name == "stop":
                    answer(ok=True)
                    break
                else:
                    answer(ok=False, error=f"unknown command {name!r}")
            except LabError as error:
                answer(ok=False, error=str(error), log=device.log_tail() if device else "")


if __name__ == "__main__":
    main()

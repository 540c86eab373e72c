#!/usr/bin/env python3
"""Two real trov processes in one Wayland session (a headless sway) sync through a real trov-server.

Both watch the same clipboard, so A captures text and B does not: the copy in B's history came from
A through the server. An item sent by trov-cli reaches both and is on the Wayland clipboard, read
with wl-paste. Each trov has its own home, D-Bus session and unlocked keyring, and no X server.
Usage: tst_waylandsync.py BUILD_DIR
"""
import os
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from trov_devices import Checks, Lab, run_test, wait_until  # noqa: E402

EMAIL = "wayland@example.test"

check = Checks()


def newest(device):
    items = device.history()
    return items[0] if items else {}


def main():
    build_dir = sys.argv[1]
    with Lab(build_dir) as lab:
        sway = lab.start_sway()
        server = lab.start_server()
        a, b = lab.device("Trov A", display=False), lab.device("Trov B", display=False)
        key = os.urandom(32)
        for device in (a, b):
            device.env = sway.client_env(device.env)
            device.seed_account(server.sign_in(EMAIL), key)
        a.start_trov(server)
        b.start_trov(server, settings={"captureText": False})
        for device in (a, b):
            check("Clipboard: Wayland data-control" in device.log_text(), f"{device.name} uses data-control", device)

        # A copy in another program of the session: A captures it, B has it from A.
        text = f"copied in sway {uuid.uuid4()}"
        copy = lab.spawn(["wl-copy", "--foreground", text], env=sway.client_env(a.env), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        check(a.wait_for_newest_history(text), "A captured the copy", a)
        check(wait_until(lambda: newest(b).get("text") == text, 15, 0.05) is not None,
              "B's newest history item is A's copy", b)
        check(newest(b).get("sourceDevice") == "Trov A", f"B has it from A, found {newest(b)}", b)
        # B put it on the clipboard in turn; A does not take that for a new copy.
        check(wait_until(lambda: copy.poll() is not None, 15, 0.05) is not None,
              "wl-copy lost the clipboard to B's copy of the item", b)
        texts = [item.get("text") for item in a.history()]
        check(texts.count(text) == 1, f"A's history holds the copy once, found {texts.count(text)}", a)

        # An item from a third device lands on the Wayland clipboard.
        terminal, key_file = lab.terminal(server, EMAIL, key)
        sent_text = f"sent from the terminal {uuid.uuid4()}"
        sent = lab.cli(terminal, server, ["send", sent_text], key_file=key_file)
        check(sent.returncode == 0, "trov-cli send")
        for device in (a, b):
            check(device.wait_for_newest_history(sent_text), f"{device.name}: newest history item is the sent text",
                  device)

        def pasted():
            result = subprocess.run(["wl-paste", "--no-newline"], env=sway.client_env(a.env), capture_output=True,
                                    timeout=10)
            return result.stdout.decode(errors="replace") if result.returncode == 0 else None
        check(wait_until(lambda: pasted() == sent_text, 15, 0.1) is not None,
              f"wl-paste reads the received item, found {pasted()!r}", a, b)

        for device in (a, b):
            check(device.trov.poll() is None, f"{device.name} still runs", device)

    return check.outcome()


if __name__ == "__main__":
    run_test(main)

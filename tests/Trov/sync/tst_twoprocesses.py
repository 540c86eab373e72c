#!/usr/bin/env python3
"""Two real trov processes and trov-cli sync through a real trov-server.

Each trov runs in its own home with its own Xvfb display, private D-Bus session and unlocked
gnome-keyring, seeded with a session of one account and the shared sync key. Usage:
tst_twoprocesses.py BUILD_DIR
"""
import os
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from trov_devices import Lab, LabError, write_key_file  # noqa: E402

EMAIL = "e2e@example.test"

failures = []


def check(condition, message, *devices):
    if condition:
        print(f"PASS: {message}", flush=True)
        return
    print(f"FAIL: {message}", flush=True)
    for device in devices:
        print(f"--- log of {device.name} ---\n{device.log_tail()}", flush=True)
    failures.append(message)


def copied_on_reaches(source, target):
    text = f"copied on {source.name} {uuid.uuid4()}"
    source.copy(text)
    check(target.wait_for_clipboard(text), f"{source.name} -> {target.name}: clipboard holds the copied text", source, target)
    check(target.wait_for_newest_history(text), f"{source.name} -> {target.name}: newest history item is the text", target)
    # The receiver does not send it back: the sender's own history has it once, its clipboard is unchanged.
    check(source.wait_for_newest_history(text), f"{source.name} keeps its own copy in history", source)
    echoes = [item for item in source.history() if item.get("text") == text]
    check(len(echoes) == 1, f"{source.name} history holds the text once (no echo), found {len(echoes)}", source)


def main():
    build_dir = sys.argv[1]
    with Lab(build_dir) as lab:
        server = lab.start_server()
        a, b = lab.device("Trov A"), lab.device("Trov B")
        key = os.urandom(32)
        for device in (a, b):
            device.seed_account(server.sign_in(EMAIL), key)
        for device in (a, b):
            device.start_trov(server)

        copied_on_reaches(a, b)
        copied_on_reaches(b, a)

        # trov-cli as a third device: its own home and keyring, signed in for real, the key in a file.
        terminal = lab.device("Terminal", display=False)
        signed = lab.cli(terminal, server, ["login", EMAIL])
        check(signed.returncode == 0, "trov-cli login")
        otp = server.last_otp(EMAIL)
        verified = lab.cli(terminal, server, ["verify", EMAIL, otp])
        check(verified.returncode == 0, "trov-cli verify")
        key_file = os.path.join(terminal.home, "sync.key")
        write_key_file(key_file, key)
        text = f"sent from the terminal {uuid.uuid4()}"
        sent = lab.cli(terminal, server, ["send", text], key_file=key_file)
        check(sent.returncode == 0, "trov-cli send")
        for device in (a, b):
            check(device.wait_for_clipboard(text), f"trov-cli -> {device.name}: clipboard holds the text", device)
            check(device.wait_for_newest_history(text), f"trov-cli -> {device.name}: newest history item is the text", device)

        for device in (a, b):
            check(device.trov.poll() is None, f"{device.name} still runs", device)

    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except LabError as error:
        print(f"FAIL: {error}", flush=True)
        sys.exit(1)

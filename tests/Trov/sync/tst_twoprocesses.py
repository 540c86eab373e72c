#!/usr/bin/env python3
"""Two real trov processes and trov-cli sync through a real trov-server.

Each trov runs in its own home with its own Xvfb display, private D-Bus session and unlocked
gnome-keyring, seeded with a session of one account and the shared sync key. Usage:
tst_twoprocesses.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from trov_devices import Checks, Lab, png_picture, run_test, wait_until  # noqa: E402

EMAIL = "e2e@example.test"

check = Checks()


def copied_on_reaches(source, target):
    text = f"copied on {source.name} {uuid.uuid4()}"
    source.copy(text)
    check(target.wait_for_clipboard(text), f"{source.name} -> {target.name}: clipboard holds the copied text", source, target)
    check(target.wait_for_newest_history(text), f"{source.name} -> {target.name}: newest history item is the text", target)
    # The receiver does not send it back: the sender's own history has it once, its clipboard is unchanged.
    check(source.wait_for_newest_history(text), f"{source.name} keeps its own copy in history", source)
    echoes = [item for item in source.history() if item.get("text") == text]
    check(len(echoes) == 1, f"{source.name} history holds the text once (no echo), found {len(echoes)}", source)


def offer(device, mime_type, data):
    """Makes xclip the clipboard owner offering `data` as `mime_type`."""
    proc = device.lab.spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", mime_type, "-i"], env=device.env,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(data)
    proc.stdin.close()


def clipboard_as(device, mime_type):
    result = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", mime_type], env=device.env,
                            capture_output=True, timeout=10)
    return result.stdout if result.returncode == 0 else None


def attachments_reach(source, target, width, height):
    """An image and a file copied on `source` arrive on `target`; gives the file's bytes."""
    picture = png_picture(width, height)
    offer(source, "image/png", picture)
    check(wait_until(lambda: clipboard_as(target, "image/png") == picture, 30, 0.1) is not None,
          f"{source.name} -> {target.name}: clipboard offers the same image/png", source, target)

    path = os.path.join(source.home, "e2e report.pdf")
    content = os.urandom(3 * 1024 * 1024)
    with open(path, "wb") as f:
        f.write(content)
    offer(source, "text/uri-list", ("file://" + urllib.parse.quote(path) + "\r\n").encode())
    saved = os.path.join(target.home, "Downloads", "e2e report.pdf")

    def arrived():
        try:
            with open(saved, "rb") as f:
                return f.read() == content
        except OSError:
            return False

    check(wait_until(arrived, 30, 0.1) is not None, f"{source.name} -> {target.name}: the file is in Downloads", source, target)
    uris = clipboard_as(target, "text/uri-list") or b""
    check(uris.strip() == ("file://" + urllib.parse.quote(saved)).encode(),
          f"{target.name}: clipboard offers the saved file, found {uris[:200]!r}", target)
    return content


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
        attachments_reach(a, b, 1920, 1080)
        # The other way, with another picture, so B's clipboard cannot already hold it.
        sent_by_b = attachments_reach(b, a, 1280, 720)

        # trov-cli as a third device: its own home and keyring, signed in for real, the key in a file.
        terminal, key_file = lab.terminal(server, EMAIL, key)
        text = f"sent from the terminal {uuid.uuid4()}"
        sent = lab.cli(terminal, server, ["send", text], key_file=key_file)
        check(sent.returncode == 0, "trov-cli send")
        for device in (a, b):
            check(device.wait_for_clipboard(text), f"trov-cli -> {device.name}: clipboard holds the text", device)
            check(device.wait_for_newest_history(text), f"trov-cli -> {device.name}: newest history item is the text", device)

        # trov-cli opens what trov uploaded: the newest file entry is B's file.
        listed = lab.cli(terminal, server, ["history", "--json", "--limit", "20"], key_file=key_file)
        check(listed.returncode == 0, "trov-cli history")
        entries = json.loads(listed.stdout.decode().strip().splitlines()[-1]) if listed.returncode == 0 else []
        files = [entry for entry in entries if entry.get("file_url") and entry.get("content_type") != "image/png"]
        check(bool(files), "trov-cli history lists the uploaded file")
        if files:
            out = os.path.join(terminal.home, "downloaded.pdf")
            fetched = lab.cli(terminal, server, ["download", files[0]["file_url"], out], key_file=key_file)
            check(fetched.returncode == 0, f"trov-cli download: {fetched.stderr.decode(errors='replace')[:200]}")
            with open(out, "rb") if os.path.exists(out) else open(os.devnull, "rb") as f:
                check(f.read() == sent_by_b, "trov-cli download gives the bytes B sent")

        for device in (a, b):
            check(device.trov.poll() is None, f"{device.name} still runs", device)

    return check.outcome()


if __name__ == "__main__":
    run_test(main)

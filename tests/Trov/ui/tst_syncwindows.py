#!/usr/bin/env python3
"""The real trov's Sync windows end to end, used with the keyboard and read by a screen reader.

Trov A starts signed out. From its Sync tab it asks for the mailed sign-in link; the link from
trov-server's outbox, opened by a second start of trov (as a browser hands a quorrel:// link
to the desktop), signs the running one in. Trov B, which already syncs, then shows A's link
request with the verification code that A shows, and its Allow brings A into the group; a
trov-cli terminal sends from the same group. A's Pair Device window shows the group's pairing
link as a QR code. Each view is photographed into BUILD/screenshots/ as "real <view>.png",
light, and again with a dark desktop colour scheme. Usage: tst_syncwindows.py BUILD_DIR
"""
import base64
import json
import os
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from trov_devices import Checks, Lab, LabError, run_test, wait_until, write_key_file  # noqa: E402

EMAIL = "windows@example.test"

# Breeze Dark, as a KDE Plasma desktop writes it: the platform palette trov follows.
DARK_SCHEME = """[General]
ColorScheme=BreezeDark

[Colors:Window]
BackgroundNormal=32,35,38
BackgroundAlternate=49,54,59
ForegroundNormal=252,252,252
ForegroundInactive=161,169,177
ForegroundLink=29,153,243
ForegroundVisited=155,89,182

[Colors:View]
BackgroundNormal=20,22,24
BackgroundAlternate=29,31,34
ForegroundNormal=252,252,252
ForegroundInactive=161,169,177

[Colors:Button]
BackgroundNormal=41,44,48
BackgroundAlternate=38,41,45
ForegroundNormal=252,252,252
ForegroundInactive=161,169,177

[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=252,252,252

[Colors:Tooltip]
BackgroundNormal=41,44,48
ForegroundNormal=252,252,252
"""

check = Checks(screens=True)


class Screenshots:
    def __init__(self, build_dir):
        self.folder = os.path.join(build_dir, "screenshots")
        os.makedirs(self.folder, exist_ok=True)

    def take(self, device, view, window):
        """Photographs `window` (an accessible window object) as "real <view>.png"; gives the file and its measures."""
        path = os.path.join(self.folder, f"real {view}.png")
        return path, device.grab(path, window["extents"])


def panel(device):
    found = device.find("frame", "Trov")
    return found[0] if found else None


def dismiss_diagnostics_notice(device):
    """The one-time diagnostics notice comes up 2 s after the first start; OK closes it for good."""
    check(device.wait_for("label", "Diagnostic logs", 15), f"{device.name} shows the diagnostics notice", device)
    check(device.press("push button", "OK"), f"{device.name}: OK on the notice", device)
    check(wait_until(lambda: not device.find("label", "Diagnostic logs"), 10, 0.1),
          f"{device.name}: the notice is gone", device)


def open_sync_tab(device, server, shows):
    """Opens the panel from the command line, as a desktop shortcut does, and Alt+2 picks the Sync tab."""
    if not panel(device):
        started = device.run_trov(server, ["--toggle-panel"])
        check(started.returncode == 0, f"{device.name}: a second start with --toggle-panel hands over and exits")
        check(wait_until(lambda: panel(device), 10, 0.1), f"{device.name}: the panel opens", device)
    device.key("alt+2")
    return check(device.wait_for(*shows), f"{device.name}: the Sync tab shows {shows[1]!r}", device)


def captions_read(device, scheme):
    """The grey captions and the status text read on the window: a contrast of at least 4.5:1 to it."""
    for name in ("What you copy here appears on your other devices, and theirs here.", "Clipboard linked",
                 "Its name on your other devices — press Enter to save."):
        label = device.find("label", name)
        if not check(label, f"{device.name} shows {name!r}", device):
            continue
        measured = device.grab(os.path.join(device.home, "caption.png"), label[0]["extents"])
        check(measured["contrast"] >= 4.5, f"{scheme}: {name!r} reads at {measured['contrast']}:1")


def verification_codes(device):
    return sorted(node["name"] for node in device.find("label", "Verification code *"))


def linked_devices(device):
    """The rows of the "Clipboard linked" list, in their order."""
    screen = device.screen()
    lists = [i for i, node in enumerate(screen) if node["role"] == "list" and node["name"] == "Clipboard linked"]
    if not lists:
        return []
    depth = screen[lists[0]]["depth"]
    rows = []
    for node in screen[lists[0] + 1:]:
        if node["depth"] <= depth:
            break
        if node["role"] == "list item":
            rows.append(node["name"])
    return rows


def pairing_link(key):
    return "quorrel://pair?v=2&k=" + base64.urlsafe_b64encode(key).decode().rstrip("=")


def decoded_qr(path):
    result = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, timeout=30)
    return result.stdout.decode(errors="replace").strip() if result.returncode == 0 else None


def pair_device_window(device, screenshots, view, link):
    """Link a device opens the Pair Device window; its QR code decodes to exactly `link`."""
    check(device.press("push button", "Link a device"), f"{device.name}: Link a device")
    window = device.wait_for("dialog", "Pair Device", 10)
    if not check(window, f"{device.name}: the Pair Device window opens", device):
        return
    shown = device.wait_for("text", "Pairing link", 5)
    check(shown and shown.get("text") == link, f"{device.name}: the window shows the pairing link as text", device)
    path, _ = screenshots.take(device, view, window)
    check(decoded_qr(path) == link, f"{view}: the photographed QR code decodes to the pairing link, "
                                    f"found {decoded_qr(path)!r}")
    check(device.press("push button", "Close"), f"{device.name}: Close on the Pair Device window")
    check(wait_until(lambda: not device.find("dialog", "Pair Device"), 10, 0.1),
          f"{device.name}: the Pair Device window closes", device)


def main():
    build_dir = sys.argv[1]
    screenshots = Screenshots(build_dir)
    with Lab(build_dir) as lab:
        server = lab.start_server()
        key = os.urandom(32)

        # B already syncs: an account and the group's key.
        b = lab.device("Trov B")
        session = server.sign_in(EMAIL)
        user_id = session["user"]["id"].lower()
        b.seed_account(session, key)
        b.enable_screen_reader()
        b.start_trov(server)

        # A starts with nothing: no session, no key.
        a = lab.device("Trov A")
        a.enable_screen_reader()
        a.launch_trov(server)
        check(a.secret("auth-session") is None and a.secret("sync-key") is None, "A starts without session and key")
        dismiss_diagnostics_notice(a)
        dismiss_diagnostics_notice(b)

        # Signed out: the sign-in view; the e-mail link is asked for with the keyboard.
        if not open_sync_tab(a, server, ("label", "Sign in to Trov")):
            raise LabError("A's Sync tab did not open")
        disclosure = a.wait_for("push button", "Continue with email", 5)
        check(a.find("push button", "Sign in with Google") and disclosure, "A offers Google and the e-mail link", a)
        check(disclosure and {"expandable", "collapsed"} <= set(disclosure["states"])
              and "expanded" not in disclosure["states"], "A: Continue with email reads as collapsed", a)
        screenshots.take(a, "signed out", panel(a))
        mails_before = len(server.mails(EMAIL))
        check(a.press("push button", "Continue with email"), "A: Continue with email")
        field = a.wait_for("text", "Email address", 5)
        check(field and "focused" in field["states"], "A: the e-mail field unfolds with the keyboard focus in it", a)
        expanded = wait_until(lambda: any("expanded" in node["states"] and "collapsed" not in node["states"]
                                          for node in a.find("push button", "Continue with email")), 5, 0.1)
        check(expanded, "A: Continue with email reads as expanded", a)
        a.type(EMAIL)
        a.key("Return")
        check(wait_until(lambda: len(server.mails(EMAIL)) > mails_before, 15, 0.1),
              "Return in the e-mail field mails a sign-in link", a)
        check(a.wait_for("label", "Check your inbox and open the sign-in link on this computer.", 10),
              "A tells the user to open the link", a)
        screenshots.take(a, "sign-in link sent", panel(a))

        # The mailed link, clicked: the browser is sent to quorrel://auth-callback, which the desktop
        # opens with a second trov; the running one takes it and signs in.
        callback = server.follow_link(server.mails(EMAIL)[-1]["link"])
        check(callback and callback.startswith("quorrel://auth-callback"),
              f"the mailed link leads to the app's callback, found {callback!r}")
        opened = a.run_trov(server, [callback])
        check(opened.returncode == 0, "a second trov hands the callback to the running one and exits", a)
        check(wait_until(lambda: "Signed in from the e-mail link" in a.log_text(), 15, 0.1),
              "A's log: signed in from the e-mail link", a)
        stored = a.secret("auth-session")
        stored_user = json.loads(stored).get("user", {}).get("id", "").lower() if stored else ""
        check(stored_user == user_id, f"A keeps the account's session in the Secret Service, found {stored_user!r}")
        check(a.wait_for("push button", "Sign out", 15) and a.find("label", EMAIL),
              "A's Sync tab shows the account with Sign out", a)
        check(not a.find("label", "Sign in to Trov"), "the sign-in view is gone", a)

        # Without a key, A asks the group to let it in and shows its verification code.
        a_codes = wait_until(lambda: verification_codes(a), 20, 0.2)
        check(a_codes and len(a_codes) == 1, f"A shows one verification code while it waits, found {a_codes}", a)
        screenshots.take(a, "waiting for allow", panel(a))

        # B shows A's request with the same code beside Allow.
        open_sync_tab(b, server, ("push button", "Allow Trov A"))
        b_codes = wait_until(lambda: verification_codes(b), 10, 0.2)
        check(a_codes and b_codes == a_codes, f"B shows A's verification code beside Allow: {b_codes} = {a_codes}", b)
        screenshots.take(b, "link request with code", panel(b))
        check(b.press("push button", "Allow Trov A"), "B: Allow Trov A")
        check(wait_until(lambda: a.secret("sync-key") == key, 20, 0.2), "A receives the group's key", a, b)
        check(wait_until(lambda: a.subscriptions() > 0, 20, 0.1), "A subscribes to sync", a)

        # A third member of the group: trov-cli on a terminal, with the key in a file.
        terminal = lab.device("Terminal", display=False)
        terminal.write_config()
        check(lab.cli(terminal, server, ["login", EMAIL]).returncode == 0, "trov-cli login")
        check(lab.cli(terminal, server, ["verify", EMAIL, server.last_otp(EMAIL)]).returncode == 0, "trov-cli verify")
        key_file = os.path.join(terminal.home, "sync.key")
        write_key_file(key_file, key)
        text = f"from the terminal {uuid.uuid4()}"
        check(lab.cli(terminal, server, ["send", text], key_file=key_file).returncode == 0, "trov-cli send")
        check(a.wait_for_clipboard(text, 20), "A receives what the terminal sent", a)
        b_copy = f"from B {uuid.uuid4()}"
        b.copy(b_copy)
        check(a.wait_for_clipboard(b_copy, 20), "A receives what B copied", a, b)

        # Signed in, syncing with two devices.
        check(wait_until(lambda: linked_devices(a) == ["Terminal, Syncing", "Trov B, Syncing"], 20, 0.2),
              f"A lists Trov B and the terminal as syncing, found {linked_devices(a)}", a)
        check(not verification_codes(a) and not a.find("push button", "Allow Trov A"), "A no longer waits", a)
        _, light = screenshots.take(a, "syncing with two devices", panel(a))
        captions_read(a, "light")
        pair_device_window(a, screenshots, "pair device", pairing_link(key))

        # A pairing link of another group, opened from outside, asks before it replaces the key.
        check(a.run_trov(server, [pairing_link(os.urandom(32))]).returncode == 0, "a second trov hands A a link")
        question = a.wait_for("label", "Replace this computer's clipboard key?", 10)
        prompts = a.find("alert message", "Trov")
        if check(question and prompts, "A asks whether to replace its key", a):
            screenshots.take(a, "replace key prompt", prompts[0])
        check(a.press("push button", "Cancel"), "A: Cancel")
        check(wait_until(lambda: not a.find("label", "Replace this computer's clipboard key?"), 10, 0.1),
              "the question is gone", a)
        check(a.secret("sync-key") == key, "Cancel keeps A's key")

        # Dark: the same, with the desktop's dark colour scheme, after a restart.
        a.stop_trov()
        with open(os.path.join(a.home, ".config", "kdeglobals"), "w") as f:
            f.write(DARK_SCHEME)
        subscribed = a.subscriptions()
        a.launch_trov(server, write_config=False, extra_env={"XDG_CURRENT_DESKTOP": "KDE", "KDE_SESSION_VERSION": "5"})
        check(wait_until(lambda: a.subscriptions() > subscribed, 30, 0.1), "A restarts signed in and syncing", a)
        open_sync_tab(a, server, ("push button", "Sign out"))
        check(wait_until(lambda: linked_devices(a) == ["Terminal, Syncing", "Trov B, Syncing"], 20, 0.2),
              f"after the restart A lists the same devices, found {linked_devices(a)}", a)
        _, dark = screenshots.take(a, "dark", panel(a))
        check(dark["luminance"] < light["luminance"] / 2,
              f"the panel follows the dark colour scheme (mean luminance {dark['luminance']:.0f}, "
              f"light {light['luminance']:.0f})")
        captions_read(a, "dark")
        pair_device_window(a, screenshots, "pair device dark", pairing_link(key))

        for device in (a, b):
            check(device.trov.poll() is None, f"{device.name} still runs", device)

    return check.outcome()


if __name__ == "__main__":
    run_test(main)

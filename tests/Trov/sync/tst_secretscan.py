#!/usr/bin/env python3
"""After a whole local run, no secret lies anywhere it does not belong.

trov-server, two trov processes and trov-cli, each in its own home with its own D-Bus session and
keyring (each trov with its own Xvfb): one trov signed in through a mailed code, the other signing
in from its panel (PKCE, through the server's stand-in consent step), text both ways, a picture,
trov-cli signing in with a mailed code and sending, a pairing link and an unasked sign-in callback
opened through the URL scheme, and a diagnostics upload. Then every file left behind, and every
row of the server's tables outside its account store, is searched for every secret of the run:
access and refresh tokens (of the sign-in answers, of the keyrings at the end, and any other
token-shaped text), the sync key (raw, base64, base64url, hex) and the pairing link, the mailed
codes and links, the PKCE verifier and code, the service key and the e-mail address.
Usage: tst_secretscan.py BUILD_DIR
"""
import base64
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from trov_devices import Checks, Lab, LabError, run_test, png_picture, wait_until, write_key_file  # noqa: E402

EMAIL = "scan.user@example.test"
# What the desktop opens web addresses with: a script that notes them in $BROWSER_LOG.
BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "note_browser.sh")
JWT = re.compile(rb"eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{16,}")

check = Checks()


class Secrets:
    """Every secret of the run, each under a name, as the byte strings it may be written as."""

    def __init__(self):
        self.forms = {}

    def add(self, name, *forms):
        for form in forms:
            if form:
                self.forms.setdefault(name, set()).add(form if isinstance(form, bytes) else form.encode())

    def add_session(self, name, session):
        if session:
            self.add(f"{name} access token", session.get("access_token"))
            self.add(f"{name} refresh token", session.get("refresh_token"))

    def add_key(self, key):
        standard = base64.b64encode(key)
        url = base64.urlsafe_b64encode(key)
        self.add("sync key", key, standard.rstrip(b"="), url.rstrip(b"="), key.hex().encode(),
                 urllib.parse.quote(standard.rstrip(b"="), safe="").encode())

    def find(self, data, names):
        found = []
        for name in names:
            for form in self.forms.get(name, ()):
                # A short code stands alone: not inside a longer number.
                if form.isdigit() and len(form) < 10:
                    if re.search(rb"(?<![0-9])" + form + rb"(?![0-9])", data):
                        found.append(name)
                        break
                elif form in data:
                    found.append(name)
                    break
        return found


def stored_session(device, account):
    value = device.secret(account)
    try:
        return json.loads(value) if value else None
    except ValueError:
        return None


def scan(secrets, roots, allowed_jwts):
    """(file, what) for every secret in the files under each root of `roots`, a list of (root,
    exclusions); exclusions map a path below the root to the names that may be there, or to None
    for a path not searched at all."""
    findings = []
    everything = sorted(secrets.forms)
    for root, exclusions in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root)
                allowed = next((allow for prefix, allow in exclusions.items()
                                if relative == prefix or relative.startswith(prefix.rstrip("/") + "/")), ())
                if allowed is None or not os.path.isfile(path) or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                label = os.path.join(os.path.basename(root), relative)
                for what in secrets.find(data, [n for n in everything if n not in allowed]):
                    findings.append((label, what))
                if "token-shaped text" not in allowed:
                    for token in set(JWT.findall(data)) - allowed_jwts:
                        findings.append((label, f"token-shaped text {token[:24].decode()}…"))
    return findings


def scan_tables(secrets, database, skipped, allowed_jwts):
    """(table, what) for every secret in the rows of the tables not in `skipped`."""
    findings = []
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        for table in tables:
            if table in skipped:
                continue
            for row in db.execute(f'SELECT * FROM "{table}"'):
                data = b"\0".join(v if isinstance(v, bytes) else str(v).encode() for v in row if v is not None)
                findings += [(table, what) for what in secrets.find(data, sorted(secrets.forms))]
                findings += [(table, f"token-shaped text {t[:24].decode()}…") for t in set(JWT.findall(data)) - allowed_jwts]
    return findings


def panel_has_focus(device):
    focus = subprocess.run(["xdotool", "getwindowfocus", "getwindowname"], env=device.env, capture_output=True,
                           text=True, timeout=10)
    return focus.stdout.strip() == "Trov"


def sign_in_through_panel(lab, device, server, browser_log, secrets):
    """The Sync tab's "Sign in with Google", which has the focus there, opens the browser (a script that
    notes the address); the server's stand-in for the consent step sends the browser back to trov
    with a code, and the desktop hands that address to trov."""
    subprocess.run([lab.binary("trov"), "--toggle-panel"], env=device.env, timeout=30, capture_output=True)
    if not wait_until(lambda: panel_has_focus(device), 10):
        raise LabError(f"{device.name}: the panel did not open")
    subprocess.run(["xdotool", "key", "--delay", "100", "alt+2", "space"], env=device.env, timeout=10)
    opened = wait_until(lambda: os.path.exists(browser_log) and open(browser_log).read().strip(), 10)
    if not opened:
        raise LabError(f"{device.name}: sign-in did not open the browser\n{device.log_tail()}")
    # The PKCE verifier waits in the keyring until the code comes back.
    verifier = device.secret("auth-session-code-verifier")
    check(bool(verifier), f"{device.name}: the sign-in's verifier is in the keyring")
    secrets.add("sign-in code verifier", verifier)
    # The user picks the account of the run at the consent step.
    callback = server.follow_link(opened.splitlines()[-1] + "&" + urllib.parse.urlencode({"login_hint": EMAIL})) or ""
    code = urllib.parse.parse_qs(urllib.parse.urlparse(callback).query).get("code", [""])[0]
    check(bool(code), f"{device.name}: the consent step returns a code")
    secrets.add("sign-in callback code", code)
    subprocess.run([lab.binary("trov"), callback], env=device.env, timeout=30, capture_output=True)
    check(wait_until(lambda: device.subscriptions() > 0, 30) is not None, f"{device.name}: signed in and syncing")
    subprocess.run(["xdotool", "key", "Escape"], env=device.env, timeout=10)


def main():
    build_dir = sys.argv[1]
    secrets = Secrets()
    with Lab(build_dir) as lab:
        server = lab.start_server()
        secrets.add("service key", server.service_key)
        a, b = lab.device("Trov A"), lab.device("Trov B")
        key = os.urandom(32)
        secrets.add_key(key)
        # A is signed in with a mailed code; B signs in itself, through its panel.
        session = server.sign_in(EMAIL)
        secrets.add_session("Trov A sign-in", session)
        a.seed_account(session, key)
        b.store_secret("sync-key", key)
        for device in (a, b):
            # The one-time notice was acknowledged, so diagnostics go out.
            device.write_defaults({"diag.notice_shown_v1": True})
        a.start_trov(server)
        browser_log = os.path.join(b.home, "browser.log")
        b.launch_trov(server, extra_env={"BROWSER": BROWSER, "BROWSER_LOG": browser_log})
        sign_in_through_panel(lab, b, server, browser_log, secrets)

        for source, target in ((a, b), (b, a)):
            text = f"scan text from {source.name} {uuid.uuid4()}"
            source.copy(text)
            check(target.wait_for_clipboard(text), f"{source.name} -> {target.name}: text arrives")
        picture = png_picture(320, 200)
        offer = lab.spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"], env=a.env,
                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        offer.stdin.write(picture)
        offer.stdin.close()
        check(wait_until(lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"],
                                                env=b.env, capture_output=True, timeout=10).stdout == picture, 30, 0.1),
              "Trov A -> Trov B: the picture arrives")

        # trov-cli signs in with the mailed code and sends.
        terminal = lab.device("Terminal", display=False)
        check(lab.cli(terminal, server, ["login", EMAIL]).returncode == 0, "trov-cli login")
        check(lab.cli(terminal, server, ["verify", EMAIL, server.last_otp(EMAIL)]).returncode == 0, "trov-cli verify")
        key_file = os.path.join(terminal.home, "sync.key")
        write_key_file(key_file, key)
        text = f"scan text from the terminal {uuid.uuid4()}"
        check(lab.cli(terminal, server, ["send", text], key_file=key_file).returncode == 0, "trov-cli send")
        check(a.wait_for_clipboard(text), "trov-cli -> Trov A: text arrives")

        # Links reach trov through the URL scheme: a second trov forwards them to the running one.
        link = "quorrel://pair?v=2&k=" + base64.urlsafe_b64encode(key).rstrip(b"=").decode()
        secrets.add("pairing link", link)
        opened = a.log_count("app.open_url kind=pair")
        subprocess.run([lab.binary("trov"), link], env=a.env, timeout=30, capture_output=True)
        check(wait_until(lambda: a.log_count("app.open_url kind=pair") > opened, 10), "Trov A opened the pairing link")
        unasked = server.sign_in(EMAIL)
        secrets.add_session("unasked callback", unasked)
        callback = "quorrel://auth-callback#" + urllib.parse.urlencode(
            {"access_token": unasked["access_token"], "refresh_token": unasked["refresh_token"],
             "expires_in": 3600, "token_type": "bearer", "type": "magiclink"})
        opened = b.log_count("app.open_url")
        subprocess.run([lab.binary("trov"), callback], env=b.env, timeout=30, capture_output=True)
        check(wait_until(lambda: b.log_count("app.open_url") > opened, 10), "Trov B opened the sign-in callback")

        # Sent items make trov upload its diagnostics within about 12 s.
        database = os.path.join(server.data, "trov.sqlite")

        def uploaded():
            with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
                return db.execute("SELECT count(*) FROM diag_batches").fetchone()[0]

        check(wait_until(uploaded, 40, 0.5) is not None, "trov uploaded diagnostics")
        for device in (a, b):
            check(device.trov.poll() is None, f"{device.name} still runs")
            # A normal end, so that whatever trov writes on its way out is there too.
            os.killpg(device.trov.pid, signal.SIGTERM)
            device.trov.wait(15)

        for mail in server.mails(EMAIL):
            secrets.add("mailed code", mail.get("otp"))
            secrets.add("mailed link", mail.get("link"))
            token = urllib.parse.parse_qs(urllib.parse.urlparse(mail.get("link", "")).query).get("token", [""])[0]
            secrets.add("mailed link token", token)
        for device in (a, b):
            stored = stored_session(device, "auth-session")
            secrets.add_session(f"{device.name} stored", stored)
            check(stored and stored.get("refresh_token") != unasked["refresh_token"],
                  f"{device.name} did not take the sign-in it did not ask for")
        cli_session = stored_session(terminal, "trov-cli-session")
        check(cli_session is not None, "trov-cli keeps its session in the keyring")
        secrets.add_session("trov-cli stored", cli_session)
        secrets.add("e-mail address", EMAIL, EMAIL.encode("utf-16-le"), urllib.parse.quote(EMAIL, safe=""))
        print("secrets: " + ", ".join(f"{name} ({len(forms)})" for name, forms in sorted(secrets.forms.items())),
              flush=True)

        # The account store keeps refresh tokens, pending codes and link tokens, and addresses, as the
        # hosted service does; access tokens it never needs.
        account_secrets = {n for n in secrets.forms if n.endswith("refresh token")} | {
            "mailed code", "mailed link token", "sign-in callback code", "e-mail address"}
        keyrings = {".local/share/keyrings": None}
        roots = [
            (server.data, {
                # The server's own keys.
                "jwt-secret": None, "keys.json": None,
                # The outbox of --test-hooks is where the mailed codes and links go instead of a mail server.
                "outbox.jsonl": None,
                # The database as a whole holds the account store; its other tables are searched row
                # by row below.
                "trov.sqlite": account_secrets, "trov.sqlite-wal": account_secrets,
                "trov.sqlite-shm": account_secrets,
            }),
            # The keyring holds each device's session and key; the rest of a home may hold none.
            (a.home, keyrings),
            (b.home, keyrings),
            # trov-cli was told to keep the key in this file.
            (terminal.home, dict(keyrings, **{"sync.key": None})),
        ]
        allowed_jwts = {server.anon_key.encode()}
        # The search finds secrets where they do belong: it would find them elsewhere.
        known = scan(secrets, [(server.data, {})], allowed_jwts)
        check(("outbox.jsonl", "mailed code") in {(os.path.basename(place), what) for place, what in known}
              and any(os.path.basename(place).startswith("trov.sqlite") and what.endswith("refresh token")
                      for place, what in known),
              f"the search sees the mailed codes and the stored refresh tokens ({len(known)} finds where they belong)")
        findings = scan(secrets, roots, allowed_jwts)
        # Rows of synced entries, devices, stored objects and uploaded diagnostics may hold none at all.
        account_tables = {"users", "sessions", "refresh_tokens", "one_time_tokens", "flow_states"}
        findings += scan_tables(secrets, database, account_tables, allowed_jwts)
        for place, what in findings:
            print(f"found {what} in {place}", flush=True)
        check(not findings, f"no secret where it does not belong ({len(findings)} found)")

    return check.outcome()


if __name__ == "__main__":
    run_test(main)

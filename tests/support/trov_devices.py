"""Real trov devices for end-to-end tests and benchmarks.

A `Lab` owns every process it starts and ends them all on `close()` (or leaving `with`):

    with Lab(build_dir) as lab:
        server = lab.start_server()
        a = lab.device("Trov A")             # own home, D-Bus session, unlocked keyring, Xvfb
        b = lab.device("Trov B")
        key = os.urandom(32)
        for d in (a, b):
            d.seed_account(server.sign_in("e2e@example.test"), key)
            d.start_trov(server)
        a.copy("hello"); b.wait_for_clipboard("hello")

Only the standard library and public tools are used: Xvfb, trayer, dbus-daemon,
gnome-keyring-daemon, secret-tool, xclip, xdotool, sway, swaymsg, wl-copy, wl-paste, and the helpers of tests/support
(clipboard_watch, and screen_reader and screen_grab, which read the windows over AT-SPI and
photograph them).
"""
import base64
import json
import os
import pwd
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid
import zlib

KEYRING_SERVICE = "com.quorrel.mac"
KEYRING_PASSWORD = b"trov-test"


def wait_until(predicate, timeout_s, interval_s=0.02):
    """Polls `predicate` until it returns a true value (which is returned) or the time is up (None)."""
    end = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(interval_s)


class LabError(RuntimeError):
    pass


class Checks:
    """The PASS/FAIL lines of an end-to-end run. A failed check shows the log (and, with
    `screens`, what the screen reader sees) of every device it names."""

    def __init__(self, screens=False, quiet=False):
        self.failures = []
        self.screens = screens
        # Quiet runs print only failures and, at each `tally`, how many checks passed since the last.
        self.quiet = quiet
        self.passed = 0

    def __call__(self, condition, message, *devices):
        if condition:
            self.passed += 1
            if not self.quiet:
                print(f"PASS: {message}", flush=True)
            return True
        print(f"FAIL: {message}", flush=True)
        for device in devices:
            if device is None:
                continue
            print(f"--- log of {device.name} ---\n{device.log_tail()}", flush=True)
            if self.screens:
                print(f"--- screen of {device.name} ---", flush=True)
                for node in device.screen():
                    print("  " * node["depth"] + f"{node['role']} {node['name']!r} {node['states']}", flush=True)
        self.failures.append(message)
        return False

    def tally(self, label):
        print(f"{label}: {self.passed} check(s) passed", flush=True)
        self.passed = 0

    def outcome(self, note=""):
        """The exit status of the run, after a summary line."""
        if self.failures:
            print(f"{len(self.failures)} check(s) failed{f' ({note})' if note else ''}:", flush=True)
            for message in self.failures:
                print(f"  {message}", flush=True)
            return 1
        print("all checks passed", flush=True)
        return 0


def run_test(main):
    """Exits with what `main` returns; a LabError (a lab that could not be set up) fails the run."""
    try:
        sys.exit(main())
    except LabError as error:
        print(f"FAIL: {error}", flush=True)
        sys.exit(1)


class Server:
    def __init__(self, lab, info, process):
        self.lab, self.process = lab, process
        self.url, self.anon_key, self.service_url = info["url"], info["anon_key"], info.get("service_url", "")
        self.service_key = info.get("service_key", "")
        self.data = info["_data"]

    def _post(self, path, body):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json", "apikey": self.anon_key})
        with urllib.request.urlopen(request, timeout=10) as reply:
            text = reply.read()
            return json.loads(text) if text else {}

    def mails(self, email):
        """The sign-in mails written to `email` so far, oldest first."""
        try:
            with open(os.path.join(self.data, "outbox.jsonl")) as f:
                mails = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [mail for mail in mails if mail.get("email", "").lower() == email.lower()]

    def last_otp(self, email):
        mails = self.mails(email)
        return mails[-1].get("otp") if mails else None

    def follow_link(self, link):
        """Where the browser goes when the user clicks a mailed link: the redirect target, or None."""
        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None
        try:
            urllib.request.build_opener(NoRedirect).open(link, timeout=10)
        except urllib.error.HTTPError as error:
            if error.code in (301, 302, 303, 307):
                return error.headers.get("Location")
        return None

    def sign_in(self, email):
        """Signs in through the mailed code, as the sign-in view does; returns the session answer."""
        before = self.last_otp(email)
        self._post("/auth/v1/otp", {"email": email, "create_user": True})
        otp = wait_until(lambda: (lambda code: code if code and code != before else None)(self.last_otp(email)), 10)
        if not otp:
            raise LabError("trov-server wrote no sign-in mail")
        return self._post("/auth/v1/verify", {"type": "email", "email": email, "token": otp})

    def hook(self, name, body=None):
        self._post("/_test/" + name, body or {})


class Sway:
    """A headless sway of its own (software rendering, no input devices) in a throw-away runtime
    directory: one Wayland session for any number of devices. Sway refuses to run as root: under root
    it runs as "nobody", and clients reach it through the absolute path of its socket. `spawn` starts
    its process (Lab.spawn, so that the Lab ends it too); stop() asks it to exit, then ends it by PID."""

    def __init__(self, spawn=subprocess.Popen):
        self.spawn = spawn
        self.runtime = tempfile.mkdtemp(prefix="trov-sway-")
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
        self.proc = self.spawn(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def ready():
            names = os.listdir(self.runtime)
            sockets = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [n for n in names if n.startswith("sway-ipc.")]
            if not sockets or not ipc or self.proc.poll() is not None:
                return False
            self.display = os.path.join(self.runtime, sockets[0])
            self.ipc = os.path.join(self.runtime, ipc[0])
            return subprocess.run(["swaymsg", "-s", self.ipc, "-t", "get_version"], capture_output=True).returncode == 0
        if not wait_until(ready, 15, 0.05):
            raise LabError("sway did not start")
        return self

    def client_env(self, env):
        """`env` for a client of this compositor: no X server, so that nothing falls back to one."""
        env = {k: v for k, v in env.items() if k != "DISPLAY"}
        env["WAYLAND_DISPLAY"] = self.display
        return env

    def stop(self):
        if self.proc and self.proc.poll() is None:
            subprocess.run(["swaymsg", "-s", self.ipc, "exit"], capture_output=True)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


class Device:
    """One computer: a home, a D-Bus session with an unlocked keyring and, with `display`, an X server."""

    def __init__(self, lab, name, display=True, tray=True):
        self.lab, self.name = lab, name
        self.home = tempfile.mkdtemp(prefix="dev-", dir=lab.workdir)
        self.runtime = os.path.join(self.home, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        for sub in (".config", ".local/share", ".cache"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("DBUS_", "GNOME_KEYRING", "SUPABASE_", "TROV_", "QT_", "XDG_")) and k != "DISPLAY"}
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=f"{self.home}/.config", XDG_DATA_HOME=f"{self.home}/.local/share",
                        XDG_CACHE_HOME=f"{self.home}/.cache", XDG_RUNTIME_DIR=self.runtime)
        self.history_path = f"{self.home}/.local/share/Quorrel/history.json"
        self._route_web_addresses()
        self.trov = None
        self.trov_extra_env = None
        self.log_path = os.path.join(self.home, "trov.log")
        self._start_bus()
        if display:
            self._start_display(tray)

    def _route_web_addresses(self):
        """Web addresses the desktop opens go to note_browser.sh (which notes them in $BROWSER_LOG), never to
        a browser installed on the machine: xdg-open asks the scheme's default application before $BROWSER."""
        applications = os.path.join(self.home, ".local/share/applications")
        os.makedirs(applications, mode=0o700, exist_ok=True)
        note = os.path.join(os.path.dirname(os.path.abspath(__file__)), "note_browser.sh")
        with open(os.path.join(applications, "trov-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                    f"Exec={note} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.home, ".config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=trov-test-browser.desktop\n"
                    "x-scheme-handler/https=trov-test-browser.desktop\n")

    # ------------------------------------------------------------ session services

    def _start_bus(self):
        # The session's services, but no desktop portal: one started on request would outlive the device.
        services = os.path.join(self.home, "bus-services")
        os.makedirs(services, exist_ok=True)
        data_dirs = [os.environ.get("XDG_DATA_HOME", os.path.expanduser("~/.local/share"))]
        data_dirs += os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share").split(":")
        for data in data_dirs:
            folder = os.path.join(data, "dbus-1/services")
            for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                link = os.path.join(services, name)
                if not name.endswith(".service") or name.startswith(("org.freedesktop.portal.",
                                                                     "org.freedesktop.impl.portal.")):
                    continue
                if not os.path.lexists(link):
                    os.symlink(os.path.join(folder, name), link)
        config = os.path.join(self.home, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                    f"<servicedir>{services}</servicedir><policy context=\"default\">"
                    '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>'
                    "</policy></busconfig>\n")
        bus = self.lab.spawn(["dbus-daemon", "--nofork", "--nopidfile", "--print-address=1", f"--config-file={config}"],
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise LabError("dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        keyring = self.lab.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                 env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.stdin.write(KEYRING_PASSWORD)
        keyring.stdin.close()
        # Waiting for the name keeps secret-tool from bus-activating a second, locked keyring.
        owned = wait_until(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
            env=self.env, capture_output=True, text=True).stdout.strip().endswith("true"), 15, 0.05)
        if not owned:
            raise LabError("gnome-keyring-daemon did not take the Secret Service name")

    def _start_display(self, tray):
        read_end, write_end = os.pipe()
        self.lab.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                       env=self.env, pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            raise LabError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode().strip()
        if tray and shutil.which("trayer"):
            self.lab.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"],
                           env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def store_secret(self, account, value):
        """Writes a Secret Service item the way qtkeychain does for binary data."""
        result = subprocess.run(["secret-tool", "store", "--label=" + KEYRING_SERVICE, "xdg:schema", "org.qt.keychain",
                                 "user", account, "server", KEYRING_SERVICE, "type", "base64"],
                                input=base64.b64encode(value), env=self.env, capture_output=True, timeout=20)
        if result.returncode != 0:
            raise LabError(f"secret-tool store {account} failed: {result.stderr.decode(errors='replace').strip()}")

    # ------------------------------------------------------------ trov

    def write_defaults(self, values):
        """Keys of defaults.json, as a run that got that far would have stored them."""
        folder = os.path.dirname(self.history_path)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        with open(os.open(os.path.join(folder, "defaults.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(values, f)

    def seed_account(self, session, sync_key):
        """The signed-in session (as AuthSession::serialize writes it) and the shared sync key."""
        stored = {"access_token": session["access_token"], "refresh_token": session["refresh_token"],
                  "expires_at": session.get("expires_at", time.time() + session.get("expires_in", 3600)),
                  "user": {"id": session["user"]["id"].lower(), "email": session["user"].get("email", "")}}
        self.store_secret("auth-session", json.dumps(stored, separators=(",", ":")).encode())
        self.store_secret("sync-key", sync_key)

    def write_config(self, history_items=0, settings=None):
        """The configuration, with `settings` (keys of config.json) over the defaults."""
        config_dir = f"{self.home}/.config/quorrel"
        os.makedirs(config_dir, mode=0o700, exist_ok=True)
        with open(f"{config_dir}/config.json", "w") as f:
            json.dump({"supabaseURL": "", "supabaseAnonKey": "", "userID": str(uuid.uuid4()).upper(),
                       "deviceName": self.name, "historyLimit": max(500, history_items), **(settings or {})}, f)
        os.chmod(f"{config_dir}/config.json", 0o600)
        if history_items:
            os.makedirs(os.path.dirname(self.history_path), mode=0o700, exist_ok=True)
            items = [{"id": str(uuid.uuid4()).upper(), "kind": "text", "text": f"seeded item {i} " + "lorem ipsum " * 8,
                      "sourceDevice": self.name, "createdAt": "2026-12-01T10:00:00Z", "isPinned": False}
                     for i in range(history_items)]
            with open(self.history_path, "w") as f:
                json.dump(items, f)
            os.chmod(self.history_path, 0o600)

    def trov_env(self, server, extra_env=None):
        env = dict(self.env, SUPABASE_URL=server.url, SUPABASE_ANON_KEY=server.anon_key, TROV_ALLOW_LOCAL_BACKEND="1",
                   **(extra_env or {}))
        if server.service_url:
            env["TROV_SERVICE_URL"] = server.service_url
        return env

    def launch_trov(self, server, history_items=0, wait_s=30, extra_env=None, write_config=True, settings=None):
        """Starts trov pointed at `server` and waits until it answers later starts (signed in or not)."""
        if write_config:
            self.write_config(history_items, settings)
        self.trov_extra_env = extra_env
        instance = os.path.join(self.runtime, "trov", "instance")
        if os.path.exists(instance):
            os.unlink(instance)
        log = open(self.log_path, "ab")
        self.trov = self.lab.spawn([self.lab.binary("trov")], env=self.trov_env(server, extra_env), stdout=log,
                                   stderr=log)
        log.close()
        if not wait_until(lambda: os.path.exists(instance) or self.trov.poll() is not None, wait_s, 0.05) \
                or self.trov.poll() is not None:
            raise LabError(f"{self.name}: trov did not start\n{self.log_tail()}")

    def start_trov(self, server, history_items=0, wait_s=30, extra_env=None, settings=None):
        """Starts trov pointed at `server` and waits until its realtime channel is subscribed."""
        before = self.subscriptions()
        self.launch_trov(server, history_items, wait_s, extra_env, settings=settings)
        if not wait_until(lambda: self.subscriptions() > before or self.trov.poll() is not None, wait_s, 0.05) \
                or self.trov.poll() is not None:
            raise LabError(f"{self.name}: trov did not subscribe to sync\n{self.log_tail()}")

    def stop_trov(self):
        """Ends trov as a logout would (SIGTERM) and waits for it."""
        if self.trov and self.trov.poll() is None:
            self.trov.terminate()
            self.trov.wait(10)

    def run_trov(self, server, args, timeout_s=20):
        """A second start of trov with `args`: it hands them to the running one and exits."""
        return subprocess.run([self.lab.binary("trov")] + list(args), env=self.trov_env(server, self.trov_extra_env),
                              capture_output=True, timeout=timeout_s)

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def secret(self, account):
        """The Secret Service item trov keeps under `account`, decoded; None when there is none."""
        result = subprocess.run(["secret-tool", "lookup", "user", account, "server", KEYRING_SERVICE], env=self.env,
                                capture_output=True, timeout=20)
        if result.returncode != 0 or not result.stdout:
            return None
        value = result.stdout.strip()
        try:
            return base64.b64decode(value, validate=True)
        except ValueError:
            return value

    # ------------------------------------------------------------ the screen, as a user and a screen reader

    def enable_screen_reader(self):
        """Turns assistive technology on in this session, so that trov started later publishes its windows."""
        result = subprocess.run([self.lab.binary("screen_reader"), "enable"], env=self.env, capture_output=True,
                                timeout=30)
        if result.returncode != 0:
            raise LabError(f"{self.name}: no accessibility bus: {result.stderr.decode(errors='replace').strip()}")

    def screen(self):
        """Every showing accessible object of the display's applications: dicts with role, name, states, extents."""
        result = subprocess.run([self.lab.binary("screen_reader"), "tree"], env=self.env, capture_output=True,
                                timeout=30)
        return [json.loads(line) for line in result.stdout.decode().splitlines() if line.strip()]

    def find(self, role=None, name=None, within=None):
        """The showing objects with that role and name (a name ending in "*" matches by prefix)."""
        def matches(node):
            if role and node["role"] != role:
                return False
            if name is None:
                return True
            return node["name"].startswith(name[:-1]) if name.endswith("*") else node["name"] == name
        return [node for node in (within if within is not None else self.screen()) if matches(node)]

    def wait_for(self, role, name, timeout_s=15):
        """The first showing object with that role and name, once there is one; None when the time is up."""
        found = wait_until(lambda: self.find(role, name), timeout_s, 0.1)
        return found[0] if found else None

    def press(self, role, name):
        """Presses a button (or toggles a check box) as a screen reader does."""
        return subprocess.run([self.lab.binary("screen_reader"), "press", role, name], env=self.env,
                              capture_output=True, timeout=30).returncode == 0

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env=self.env, check=True, timeout=20)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "20", text], env=self.env, check=True, timeout=60)

    def grab(self, path, extents=None):
        """Saves the screen, or the rectangle [x, y, w, h], as a PNG. Gives its mean "luminance" (0 to 255) and
        the "contrast" ratio (1 to 21) of the colour most unlike its background."""
        args = [self.lab.binary("screen_grab"), path] + [str(v) for v in (extents or [])]
        result = subprocess.run(args, env=dict(self.env, QT_QPA_PLATFORM="xcb"), capture_output=True, timeout=30)
        if result.returncode != 0:
            raise LabError(f"{self.name}: screen_grab failed: {result.stderr.decode(errors='replace').strip()}")
        return json.loads(result.stdout.decode())

    def start_local_trov(self, wait_s=30):
        """Starts trov without a backend, as a local clipboard manager, and waits until it captures.

        The configuration is written only on the first start, so a restart finds what the last run left."""
        if not os.path.exists(f"{self.home}/.config/quorrel/config.json"):
            self.write_config()
        starts = self.log_count("] app.start ")
        log = open(self.log_path, "ab")
        self.trov = self.lab.spawn([self.lab.binary("trov")], env=self.env, stdout=log, stderr=log)
        log.close()
        if not wait_until(lambda: self.log_count("] app.start ") > starts or self.trov.poll() is not None, wait_s, 0.02) \
                or self.trov.poll() is not None:
            raise LabError(f"{self.name}: trov did not start\n{self.log_tail()}")

    def log_count(self, text):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().count(text.encode())
        except OSError:
            return 0

    def subscriptions(self):
        return self.log_count("📡 channel status: subscribed")

    def log_tail(self, lines=40):
        try:
            with open(self.log_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    # ------------------------------------------------------------ clipboard and history

    def copy(self, text):
        """Makes xclip the clipboard owner with `text` (it stays until another owner takes over)."""
        proc = self.lab.spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i"],
                              env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.stdin.write(text.encode())
        proc.stdin.close()
        return proc

    def clipboard(self):
        result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True, timeout=10)
        return result.stdout.decode(errors="replace") if result.returncode == 0 else None

    def history(self):
        try:
            with open(self.history_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def newest_history_text(self):
        items = self.history()
        return items[0].get("text") if items else None

    def watch_clipboard(self):
        return ClipboardWatch(self)

    def wait_for_clipboard(self, text, timeout_s=15):
        return wait_until(lambda: self.clipboard() == text, timeout_s, 0.05) is not None

    def wait_for_newest_history(self, text, timeout_s=15):
        return wait_until(lambda: self.newest_history_text() == text, timeout_s, 0.05) is not None


class ClipboardWatch:
    """Reports the clipboard of a device's display on every owner change (tests/support/clipboard_watch)."""

    def __init__(self, device):
        self.proc = device.lab.spawn([device.lab.binary("clipboard_watch")], env=dict(device.env, QT_QPA_PLATFORM="xcb"),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""

    def wait_for(self, text, timeout_s):
        """The monotonic time at which the clipboard was seen holding `text`, or None."""
        wanted = text.replace("\\", "\\\\").replace("\n", "\\n").encode()
        end = time.monotonic() + timeout_s
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                if line == wanted:
                    return time.monotonic()
            remaining = end - time.monotonic()
            if remaining <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], remaining)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return None
                self.buffer += chunk


class Lab:
    def __init__(self, build_dir, keep=False):
        self.build_dir = os.path.abspath(build_dir)
        self.workdir = tempfile.mkdtemp(prefix="trov-lab-")
        self.processes = []
        self.sways = []
        self.keep = keep

    def binary(self, name):
        paths = {"trov": "src/Trov/trov", "trov-server": "src/server/trov-server", "trov-cli": "src/trov-cli/trov-cli",
                 "clipboard_watch": "tests/support/clipboard_watch", "clipboard_offer": "tests/support/clipboard_offer",
                 "screen_reader": "tests/support/screen_reader", "screen_grab": "tests/support/screen_grab"}
        path = os.path.join(self.build_dir, paths[name])
        if not os.access(path, os.X_OK):
            raise LabError(f"{path} is missing: build it first")
        return path

    def spawn(self, args, **kwargs):
        proc = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.processes.append(proc)
        return proc

    def start_server(self):
        data = tempfile.mkdtemp(prefix="server-", dir=self.workdir)
        log = open(os.path.join(data, "server.log"), "ab")
        proc = self.spawn([self.binary("trov-server"), "--data", data, "--host", "127.0.0.1", "--port", "0",
                           "--test-hooks", "--mail-interval", "0"], stdout=subprocess.PIPE, stderr=log)
        log.close()
        line = proc.stdout.readline()
        if not line:
            raise LabError("trov-server did not start")
        info = json.loads(line)
        info["_data"] = data
        return Server(self, info, proc)

    def device(self, name, display=True, tray=True):
        return Device(self, name, display, tray)

    def start_sway(self):
        sway = Sway(self.spawn).start()
        self.sways.append(sway)
        return sway

    def terminal(self, server, email, key):
        """trov-cli as a device of its own (home and keyring), signed in for real, with the sync key
        in a file; gives the device and the key file."""
        terminal = self.device("Terminal", display=False)
        for args in (["login", email], ["verify", email, None]):
            if args[-1] is None:
                args[-1] = server.last_otp(email)
            done = self.cli(terminal, server, args)
            if done.returncode != 0:
                raise LabError(f"trov-cli {args[0]} failed: {done.stderr.decode(errors='replace')[:200]}")
        key_file = os.path.join(terminal.home, "sync.key")
        write_key_file(key_file, key)
        return terminal, key_file

    def cli(self, device, server, args, key_file=None, input_bytes=None):
        """Runs trov-cli with `device`'s home and Secret Service."""
        command = [self.binary("trov-cli"), "--url", server.url, "--key", server.anon_key]
        if key_file:
            command += ["--key-file", key_file]
        env = dict(device.env, TROV_ALLOW_LOCAL_BACKEND="1")
        if server.service_url:
            env["TROV_SERVICE_URL"] = server.service_url
        return subprocess.run(command + args, env=env, input=input_bytes, capture_output=True, timeout=60)

    def close(self):
        # Newest first: trov before its X server or compositor, the keyring before its bus.
        for proc in reversed(self.processes):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in reversed(self.processes):
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(5)
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        self.processes.clear()
        for sway in self.sways:
            sway.stop()
        self.sways.clear()
        if not self.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def png_picture(width, height):
    """A PNG whose pixels differ from row to row and column to column."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        raw += bytes(((x * 7 + y) % 256, (y * 3) % 256, (x ^ y) % 256)[c] for x in range(width) for c in range(3))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b"")


def write_key_file(path, key):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(base64.b64encode(key).decode() + "\n")


if __name__ == "__main__":
    sys.exit("import this module")

#!/usr/bin/env python3
"""trov killed with SIGKILL at random moments while it records rapid copies and pins.

One real trov with its own Xvfb, without a backend. A helper program changes the clipboard's content
as fast as it can (1,000 copies in all, drawn from 300 texts and a few PNG pictures, so that the
history limit of 500 never drops one); pins are toggled through the panel with the keyboard (trov --toggle-panel, then keys
typed through XTest), as a user does. A reader polls history.json the whole time: what it has seen
there was written, and no kill may take it back.

After every kill: history.json parses, holds every item seen before with the pin state last seen
(a toggle still on its way may land either way), and nothing else; every picture it names is on
the disk with the bytes of its hash; trov starts again, removes the
temporary file a kill in the middle of a write leaves, loads the history without complaint and
captures the next copy. Usage: tst_crashsafety.py BUILD_DIR
"""
import ctypes
import hashlib
import json
import os
import random
import select
import signal
import struct
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from trov_devices import Checks, Lab, LabError, run_test, png_picture, wait_until  # noqa: E402

COPIES = 1000
POOL_SIZE = 300
PICTURES = 4
MIN_ROUNDS = 8
MAX_ROUNDS = 24
PIN_TOGGLES_WANTED = 4

check = Checks(quiet=True)


class HistoryReader(threading.Thread):
    """Reads history.json every few milliseconds; remembers every text and the last pin state seen."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.lock = threading.Lock()
        self.seen = set()
        self.pinned = {}
        self.torn = []
        self.reads = 0
        self.stopping = threading.Event()

    def read_once(self):
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return
        try:
            items = json.loads(raw)
        except ValueError as error:
            with self.lock:
                self.torn.append(f"{error} in {len(raw)} bytes")
            return
        with self.lock:
            self.reads += 1
            for item in items:
                self.seen.add(item["text"])
                self.pinned[item["text"]] = bool(item.get("isPinned"))

    def run(self):
        while not self.stopping.is_set():
            self.read_once()
            time.sleep(0.003)

    def stop(self):
        self.stopping.set()
        self.join()
        self.read_once()

    def snapshot(self):
        with self.lock:
            return set(self.seen), dict(self.pinned)


class Copier(threading.Thread):
    """Feeds texts to `clipboard_offer --lines` as fast as it takes them, never the same twice in a row."""

    def __init__(self, offer, pool):
        super().__init__(daemon=True)
        self.offer, self.pool = offer, pool
        self.count = 0
        self.last = None
        self.stopping = threading.Event()

    def copy(self, text):
        self.offer.stdin.write((text + "\n").encode())
        self.offer.stdin.flush()
        if self.offer.stdout.readline().strip() != b"ok":
            raise LabError("clipboard_offer stopped answering")
        self.last = text

    def run(self):
        while not self.stopping.is_set():
            text = random.choice(self.pool)
            if text == self.last:
                continue
            self.copy(text)
            self.count += 1
            time.sleep(random.uniform(0, 0.004))

    def stop(self):
        self.stopping.set()
        self.join()


class Panel:
    """Toggles pins through the History tab: open the panel, type a word of the item, Down, Ctrl+P."""

    def __init__(self, lab, device):
        self.lab, self.device = lab, device
        # Held while `trov --toggle-panel` runs: started after trov died, it would become trov itself.
        self.forwarding = threading.Lock()
        self.killed = False

    def panel_has_focus(self):
        focus = subprocess.run(["xdotool", "getwindowfocus", "getwindowname"], env=self.device.env,
                               capture_output=True, text=True, timeout=10)
        return focus.stdout.strip() == "Trov"

    def toggle_pin(self, text):
        """True once Ctrl+P went to the panel with the item alone in the list."""
        word = text.split()[-1]
        with self.forwarding:
            if self.killed:
                return False
            subprocess.run([self.lab.binary("trov"), "--toggle-panel"], env=self.device.env, timeout=10,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.killed or self.panel_has_focus(), 5) or self.killed:
            return False
        subprocess.run(["xdotool", "type", "--delay", "4", word], env=self.device.env, timeout=10)
        if self.killed:
            return False
        subprocess.run(["xdotool", "key", "--delay", "15", "Down", "ctrl+p"], env=self.device.env, timeout=10)
        # The first Escape empties the search field, the second closes the panel.
        subprocess.run(["xdotool", "key", "--delay", "15", "Escape", "Escape"], env=self.device.env, timeout=10)
        wait_until(lambda: self.killed or not self.panel_has_focus(), 5)
        return True

    def kill(self, process, blocking=True):
        """Kills trov unless `blocking` is false and a forwarding command is on its way."""
        if not self.forwarding.acquire(blocking=blocking):
            return False
        try:
            if not self.killed:
                self.killed = True
                os.kill(process.pid, signal.SIGKILL)
            return True
        finally:
            self.forwarding.release()


class KillInWrite(threading.Thread):
    """Kills trov as soon as inotify reports the `nth` change to history.json or its temporary file
    after `arm()`: inside a write, the moment a kill can do the most harm."""

    IN_MODIFY, IN_CREATE, IN_MOVED_TO = 0x2, 0x100, 0x80

    def __init__(self, folder, kill):
        super().__init__(daemon=True)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, folder.encode(), self.IN_MODIFY | self.IN_CREATE | self.IN_MOVED_TO) < 0:
            raise LabError("inotify is not available")
        self.kill = kill
        self.armed = threading.Event()
        self.done = threading.Event()
        self.nth = 1

    def arm(self, nth):
        self.nth = nth
        self.armed.set()

    def run(self):
        while not self.done.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            buffer = os.read(self.fd, 65536)
            offset = 0
            while offset < len(buffer):
                _, _, _, length = struct.unpack_from("iIII", buffer, offset)
                name = buffer[offset + 16:offset + 16 + length].rstrip(b"\0")
                offset += 16 + length
                if not self.armed.is_set() or not name.startswith(b"history.json") or self.done.is_set():
                    continue
                self.nth -= 1
                if self.nth <= 0 and self.kill(blocking=False):
                    self.done.set()

    def stop(self):
        self.done.set()
        self.join()
        os.close(self.fd)


def short(texts):
    return [text[:9] + "…" + text[-12:] if len(text) > 24 else text for text in sorted(texts)[:3]]


def data_files(device):
    folder = os.path.dirname(device.history_path)
    config = os.path.join(device.home, ".config", "quorrel")
    return [os.path.join(d, name) for d in (folder, config) for name in os.listdir(d)]


def main():
    build_dir = sys.argv[1]
    seed = int(os.environ.get("TROV_TEST_SEED", time.time_ns() % 1_000_000))
    random.seed(seed)
    print(f"seed {seed}", flush=True)
    # Long texts make every write of the history take a while: a bigger target for the kills.
    pool = [f"copy {i:03d} {'lorem ipsum dolor sit amet ' * 50}{uuid.uuid4().hex[:12]}" for i in range(POOL_SIZE)]
    started = time.monotonic()

    with Lab(build_dir) as lab:
        device = lab.device("Crash")
        # A copied picture is an offer line; its history item is labelled with its size.
        labels = {text: text for text in pool}
        for n in range(PICTURES):
            path = os.path.join(lab.workdir, f"picture{n}.png")
            with open(path, "wb") as f:
                f.write(png_picture(40 + n, 30))
            pool.append("image/png=@" + path)
            labels[pool[-1]] = f"Image {40 + n}x30"
        offer = lab.spawn([lab.binary("clipboard_offer"), "--lines"], env=dict(device.env, QT_QPA_PLATFORM="xcb"),
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if offer.stdout.readline().strip() != b"ready":
            raise LabError("clipboard_offer did not start")
        copier_for_probes = Copier(offer, pool)
        reader = HistoryReader(device.history_path)
        reader.start()
        temporary = device.history_path + ".tmp"
        expected_pins = {}  # text -> pin state once the last toggle of it was seen on disk
        pending_pins = set()  # toggled, not yet seen on disk
        confirmed_toggles = 0
        copies = 0
        rounds = 0

        # Under load, pin toggles reach the disk more slowly: more rounds, never fewer checks.
        while rounds < MAX_ROUNDS and (copies < COPIES or rounds < MIN_ROUNDS
                                       or confirmed_toggles < PIN_TOGGLES_WANTED):
            rounds += 1
            # What a kill between creating the temporary file and renaming it leaves behind.
            if rounds > 1 and not os.path.exists(temporary):
                with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                    f.write('[{"id":"0A3D')
            device.start_local_trov()
            if rounds > 1:
                check(not os.path.exists(temporary), f"round {rounds}: trov removed the leftover temporary file", device)
                check(device.log_count("Failed to load clipboard history") == 0,
                      f"round {rounds}: trov loaded the history left by the kill", device)
            probe = f"probe {rounds} {uuid.uuid4().hex[:12]}"
            copier_for_probes.copy(probe)
            check(wait_until(lambda: probe in reader.snapshot()[0], 10) is not None,
                  f"round {rounds}: trov captures a copy after the restart", device)
            pool.append(probe)
            labels[probe] = probe

            panel = Panel(lab, device)
            copier = Copier(offer, pool)
            copier.last = probe
            copier.start()
            # Toggles that race the kill rarely finish on a slow machine (sanitizers, a busy CI): until
            # enough have reached the disk, each round first makes one that the reader sees written.
            if confirmed_toggles < PIN_TOGGLES_WANTED:
                seen, pinned = reader.snapshot()
                text = random.choice(sorted(seen))
                wanted = not pinned.get(text, False)
                if panel.toggle_pin(text) and wait_until(lambda: reader.snapshot()[1].get(text, False) == wanted, 10):
                    expected_pins[text] = wanted
                    confirmed_toggles += 1
            # Every other round the kill waits, from a random moment on, for trov to be writing.
            in_write = rounds % 2 == 0
            deadline = time.monotonic() + random.uniform(0.4, 1.8)
            if in_write:
                killer = KillInWrite(os.path.dirname(device.history_path),
                                     lambda blocking: panel.kill(device.trov, blocking))
                killer.start()
                timer = threading.Timer(deadline - time.monotonic(), killer.arm, args=(random.randint(1, 3),))
            else:
                timer = threading.Timer(deadline - time.monotonic(), panel.kill, args=(device.trov,))
            timer.start()
            toggled = []
            while time.monotonic() < deadline - 0.2 and not panel.killed:
                seen, pinned = reader.snapshot()
                candidates = sorted(t for t in seen if t not in pending_pins)
                if not candidates:
                    break
                text = random.choice(candidates)
                if panel.toggle_pin(text):
                    pending_pins.add(text)
                    expected_pins[text] = not pinned.get(text, False)
                    toggled.append(text)
            timer.join()
            if in_write:
                if not wait_until(lambda: killer.done.is_set(), 10):
                    panel.kill(device.trov)
                killer.stop()
            device.trov.wait(10)
            copier.stop()
            copies += copier.count
            reader.stop()

            # The files as the kill left them.
            if os.path.exists(temporary):
                print(f"round {rounds}: the kill left {os.path.basename(temporary)} behind", flush=True)
            try:
                with open(device.history_path) as f:
                    items = json.load(f)
                parsed = True
            except (OSError, ValueError) as error:
                items, parsed = [], False
                print(f"history.json after the kill: {error}", flush=True)
            check(parsed, f"round {rounds}: history.json parses after the kill{' inside a write' if in_write else ''} "
                          f"({copier.count} copies, {len(toggled)} pin toggles)")
            texts = [item["text"] for item in items]
            seen, pinned = reader.snapshot()
            lost = seen - set(texts)
            check(not lost, f"round {rounds}: every item seen before the kill is kept, lost {short(lost)}")
            check(set(texts) <= set(labels.values()), f"round {rounds}: nothing that was never copied")
            check(len(texts) == len(set(texts)), f"round {rounds}: every item once")
            images = os.path.join(os.path.dirname(device.history_path), "history-images")
            broken = []
            for item in items:
                if item["kind"] == "image":
                    try:
                        with open(os.path.join(images, item["imageFileName"]), "rb") as f:
                            whole = hashlib.sha256(f.read()).hexdigest() == item["contentHash"]
                    except OSError:
                        whole = False
                    if not whole:
                        broken.append(item["text"])
            check(not broken, f"round {rounds}: every picture named is on the disk whole, broken {short(broken)}")
            on_disk = {item["text"]: bool(item.get("isPinned")) for item in items}
            for text in list(pending_pins):
                if on_disk.get(text) == expected_pins[text]:
                    pending_pins.discard(text)
                    confirmed_toggles += 1
            wrong_pins = [t for t, state in expected_pins.items() if t not in pending_pins and on_disk.get(t) != state]
            check(not wrong_pins, f"round {rounds}: every pin seen before the kill holds, wrong {short(wrong_pins)}")
            # A toggle the kill overtook is settled either way; later toggles start from the disk.
            for text in pending_pins:
                expected_pins[text] = on_disk.get(text, False)
            pending_pins.clear()
            stray = [p for p in data_files(device) if p.endswith((".corrupt", ".bak")) or ".corrupt-" in p]
            check(not stray, f"round {rounds}: no file was set aside as unreadable, found {stray}")
            try:
                with open(os.path.join(device.home, ".config", "quorrel", "config.json")) as f:
                    json.load(f)
                config_ok = True
            except (OSError, ValueError):
                config_ok = False
            check(config_ok, f"round {rounds}: config.json parses after the kill")
            check.tally(f"round {rounds}{' (killed inside a write)' if in_write else ''}, {copier.count} copies, "
                        f"{len(toggled)} racing pin toggles")
            reader = HistoryReader(device.history_path)
            reader.seen, reader.pinned = seen, pinned
            reader.start()

        device.start_local_trov()
        final = f"after the last kill {uuid.uuid4().hex[:12]}"
        copier_for_probes.copy(final)
        check(wait_until(lambda: final in reader.snapshot()[0], 10) is not None, "trov captures after the last kill", device)
        reader.stop()
        check(not reader.torn, f"no reader ever saw a partly written history.json ({reader.reads} reads), "
                               f"saw {reader.torn[:3]}")
        check(copies >= COPIES, f"{copies} copies over {rounds} kills")
        check(confirmed_toggles >= PIN_TOGGLES_WANTED, f"{confirmed_toggles} pin toggles reached the disk")
        offer.stdin.close()

    print(f"{time.monotonic() - started:.1f} s", flush=True)
    return check.outcome(f"seed {seed}")


if __name__ == "__main__":
    run_test(main)

"""gdb script: counts the events a running trov delivers, by thread, event type and receiver.

Every event Qt delivers passes QCoreApplication::notifyInternal2(receiver, event); a breakpoint
there (never stopping) notes the thread, the event type and the receiver's class with its
parents (read from the vtable symbols, so no debug information of Qt is needed). After the
given time the counts are printed, the most frequent first, and gdb detaches.
Usage: WATCH_SECONDS=60 gdb -p PID -batch -x bench/sync/event_receivers.py
Event types: 1 timer, 43 queued call, 50 socket activation, 52 deferred delete.
"""
import collections
import os
import signal
import threading
import time

import gdb

counts = collections.Counter()
seconds = float(os.environ.get("WATCH_SECONDS", "60"))


def read_pointer(address):
    return int(gdb.parse_and_eval(f"*(unsigned long *){address}"))


def class_of(address):
    if not address:
        return "-"
    try:
        text = gdb.execute(f"info symbol {read_pointer(address)}", to_string=True)
    except gdb.error:
        return "?"
    if text.startswith("vtable for "):
        return text[len("vtable for "):].split(" + ")[0]
    return text.split(" in section")[0].strip()


def parent_of(address):
    try:
        return read_pointer(read_pointer(address + 8) + 16)  # d_ptr->parent
    except gdb.error:
        return 0


class Delivery(gdb.Breakpoint):
    def stop(self):
        receiver = int(gdb.parse_and_eval("$rdi"))
        event = int(gdb.parse_and_eval("$rsi"))
        kind = int(gdb.parse_and_eval(f"*(unsigned short *)({event} + 8)"))
        chain, address = [], receiver
        for _ in range(5):
            if not address:
                break
            chain.append(class_of(address))
            address = parent_of(address)
        thread = gdb.selected_thread()
        counts[(thread.name or str(thread.num), kind, " < ".join(chain))] += 1
        return False


gdb.execute("set pagination off")
Delivery("QCoreApplication::notifyInternal2")


# The watch ends with a signal that stops the program in gdb and never reaches the program.
gdb.execute("handle SIGUSR2 stop noprint nopass")
pid = gdb.selected_inferior().pid


def stop_later():
    time.sleep(seconds)
    os.kill(pid, signal.SIGUSR2)


threading.Thread(target=stop_later, daemon=True).start()
try:
    gdb.execute("continue")
except gdb.error:
    pass
total = sum(counts.values())
print(f"{total} events in {seconds:.0f} s")
for (thread, kind, chain), n in counts.most_common():
    print(f"{n:6d}  {thread:20.20}  type {kind:3d}  {chain}")
gdb.execute("detach")

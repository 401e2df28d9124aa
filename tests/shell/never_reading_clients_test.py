#!/usr/bin/env python3
"""The real program under clients that send large requests and never read an
answer, that send lines costly to parse, or that listen to solve streams and
never read them: its memory stays within a bound above its idle size, comes
back when they go, and another client is answered all the while.
Usage: never_reading_clients_test.py <quarrow binary> <scripts dir>"""
import json
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import warnings

# A sanitized build holds freed blocks back for a while; a small quarantine
# keeps that from passing for the program's own memory.
# It also gives freed memory back to the system only when told to.
os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16", "thread_local_quarantine_size_kb=64",
                  "allocator_release_to_os_interval_ms=200"]))

import end_to_end_test as e2e  # noqa: E402  reads the quarrow binary and scripts dir from argv

DEAF_CLIENTS = 4
REQUEST_BYTES = 1 << 20
LIMIT_ABOVE_IDLE = 512 << 20
SECONDS = 20
# Past this the deaf clients have not filled their share yet: the program is
# starving its readers, not slow.
GIVE_UP_SECONDS = 240
# What another client may wait for one answer while the deaf ones send: a
# starved client waits forever, a busy machine a few seconds; the bound only
# tells the two apart.
PING_WAIT = 60
# Parse bombs: one line each of 63 MB, `{"id":…,"cmd":"ping","args":{"message":"x","z":[1,1,…]}}`,
# whose parsed tree would take some 40 times its length.
BOMB_CLIENTS = 4
BOMB_ONES = 63 * 10**6 // 2
# The solves the deaf listeners are sent: a whole sheet of 20,000 rows and 5
# columns, solved again and again until this much of their stream has gone
# out, more than any bound on what may wait for a client.
SHEET_ROWS = 20000
SHEET_COLUMNS = 5
STREAMED_PER_ROUND = 320 << 20
# The listeners' bound: four that listen to the same stream share the lines
# waiting for them, so they cost far less than four clients sending their
# own large requests. Half the general bound, yet above what the sanitizer
# build takes (about 140 MB). Listeners that also send 1 MB pings wait for
# answers of their own, each up to its connection's 64 MiB share: the
# general bound holds for them.
LISTENERS_LIMIT_ABOVE_IDLE = 256 << 20
# What may stay above the idle size once the deaf listeners are gone: room for
# the allocator's own caches and the sockets' buffers, far below the hundreds
# of megabytes that their queues held.
KEPT_AFTER_LEAVING = 96 << 20
# How long the memory may take to come back: the allocator gives freed pages
# back on its own schedule (a fraction of a second); the bound only turns a
# program that keeps them into a failure.
RETURN_WAIT = 120


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class DeafClient(threading.Thread):
    """Sends 1 MB pings as fast as the program takes them; reads nothing."""

    def __init__(self, socket_path, index):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.sock.setblocking(False)
        message = "x" * REQUEST_BYTES
        self.line = ('{"id":%d,"cmd":"ping","args":{"message":"%s"}}\n' % (index, message)).encode()
        self.stop = threading.Event()
        self.sent = 0

    def run(self):
        offset = 0
        while not self.stop.is_set():
            _, writable, _ = select.select([], [self.sock], [], 0.2)
            if not writable:
                continue
            try:
                n = self.sock.send(self.line[offset:offset + 262144])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                return
            self.sent += n
            offset = (offset + n) % len(self.line)


class PeakWatch(threading.Thread):
    """The most memory the program holds from now on: its peak resident size
    counted afresh where the system allows it, else sampled."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.done = threading.Event()
        self.sampled = status_kib(pid, "VmRSS") * 1024
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # resets the peak (VmHWM) to the present size
            self.fresh_hwm = True
        except OSError:
            self.fresh_hwm = False
        self.start()

    def run(self):
        while not self.done.wait(0.02):
            self.sampled = max(self.sampled, status_kib(self.pid, "VmRSS") * 1024)

    def peak(self):
        now = max(self.sampled, status_kib(self.pid, "VmRSS") * 1024)
        return max(now, status_kib(self.pid, "VmHWM") * 1024) if self.fresh_hwm else now

    def stop(self):
        self.done.set()
        self.join()
        return self.peak()


class BombClient(threading.Thread):
    """Sends one line too costly to parse, then reads its answer."""

    def __init__(self, socket_path, index):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.index = index
        self.answer = None

    def run(self):
        head = ('{"id":%d,"cmd":"ping","args":{"message":"x","z":[' % self.index).encode()
        self.sock.sendall(head + b"1," * (BOMB_ONES - 1) + b"1]}}\n")
        reader = self.sock.makefile("rb")
        line = reader.readline()
        self.answer = json.loads(line) if line else None


class DeafListener(DeafClient):
    """Listens to the solve stream, then never reads; optionally sends 1 MB pings."""

    def __init__(self, socket_path, index, pings):
        super().__init__(socket_path, index)
        self.sock.setblocking(True)
        self.sock.sendall(b'{"id":0,"cmd":"plugin:event|listen","args":{"event":"solve-stream-event","handler":0}}\n')
        # The answer to its listen request is the last line it reads.
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("the program closed a listener's connection")
            answer += chunk
        e2e.resolved(json.loads(answer))
        self.sock.setblocking(False)
        self.pings = pings

    def run(self):
        if self.pings:
            super().run()


class Solver:
    """A client that runs whole-sheet solves and reads their streams, looking
    only for the terminal event of each call."""

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.sock.settimeout(e2e.PATIENCE)
        self.reader = self.sock.makefile("rb")
        self.next_id = 1

    def call(self, cmd, args):
        call_id = self.next_id
        self.next_id += 1
        self.sock.sendall(json.dumps({"id": call_id, "cmd": cmd, "args": args}).encode() + b"\n")
        while True:
            line = self.reader.readline()
            if not line:
                raise AssertionError("the program closed the solver's connection")
            if line.startswith(b'{"id":'):
                answer = json.loads(line)
                if answer.get("id") == call_id:
                    return e2e.resolved(answer)

    def solve_sheet(self, sheet):
        """One whole-sheet solve, to its terminal event; the number of event bytes it streamed."""
        call_id = self.call("solve_cells_stream", {"req": {"cells": [{"kind": "sheet", "sheet_id": sheet}]}})["callId"]
        streamed = 0
        terminal = b'"kind":"terminal","callId":%d,' % call_id
        while True:
            line = self.reader.readline()
            if not line:
                raise AssertionError("the program closed the solver's connection")
            streamed += len(line)
            if terminal in line:
                payload = json.loads(line)["payload"]
                if payload["terminal"] != {"status": "ok"}:
                    raise AssertionError("solve ended %r" % (payload,))
                return streamed


class NeverReadingClients(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qw_deaf_")
        self.program = e2e.Program(self.root)

    def tearDown(self):
        if self.program.proc.poll() is None:
            self.program.proc.kill()
            self.program.proc.communicate()
        shutil.rmtree(self.root, ignore_errors=True)

    def warm_pinger(self):
        """A client that has been answered once, and the program's resident size once it has settled."""
        pinger = self.program.client()
        e2e.resolved(pinger.call("ping", {"message": "warm"}))
        time.sleep(1.0)
        return pinger, status_kib(self.program.proc.pid, "VmRSS") * 1024

    def test_memory_stays_bounded_and_others_are_served(self):
        pid = self.program.proc.pid
        pinger, idle = self.warm_pinger()

        deaf = [DeafClient(self.program.socket, i + 1) for i in range(DEAF_CLIENTS)]
        for d in deaf:
            d.start()
        peak = idle
        longest_wait = 0.0
        pings = 0
        # At least SECONDS of flooding, and on until the deaf clients have
        # sent enough to fill their share however slow the machine is.
        started = time.monotonic()
        enough = DEAF_CLIENTS * 8 * REQUEST_BYTES
        while (time.monotonic() < started + SECONDS or sum(d.sent for d in deaf) <= enough) and \
                time.monotonic() < started + GIVE_UP_SECONDS:
            peak = max(peak, status_kib(pid, "VmRSS") * 1024)
            if peak - idle > LIMIT_ABOVE_IDLE:
                break  # failed already: stop before the machine suffers
            start = time.monotonic()
            pings += 1
            answer = pinger.call("ping", {"message": str(pings)}, timeout=PING_WAIT)
            longest_wait = max(longest_wait, time.monotonic() - start)
            self.assertEqual(answer.get("resolved"), "pong: %d" % pings)
            time.sleep(0.05)
        for d in deaf:
            d.stop.set()
        for d in deaf:
            d.join(timeout=10)
        peak = max(peak, status_kib(pid, "VmHWM") * 1024)
        sent = sum(d.sent for d in deaf)
        print("idle %.0f MB, peak %.0f MB above it; deaf clients sent %.0f MB; %d pings, longest wait %.3f s" %
              (idle / 2**20, (peak - idle) / 2**20, sent / 2**20, pings, longest_wait), file=sys.stderr)
        self.assertLess(peak - idle, LIMIT_ABOVE_IDLE)
        # The deaf clients were read from until their answers filled their
        # share, then held off.
        self.assertGreater(sent, enough)

        for d in deaf:
            d.sock.close()
        e2e.resolved(pinger.call("ping", {"message": "after"}))
        self.assertEqual(self.program.terminate(), 0)

    def test_lines_too_costly_to_parse_are_refused_within_the_bound(self):
        pid = self.program.proc.pid
        pinger, idle = self.warm_pinger()

        watch = PeakWatch(pid)
        bombs = [BombClient(self.program.socket, i + 1) for i in range(BOMB_CLIENTS)]
        for b in bombs:
            b.start()
        pings = 0
        while any(b.is_alive() for b in bombs):
            if watch.peak() - idle > LIMIT_ABOVE_IDLE:
                break  # failed already: stop before the machine suffers
            pings += 1
            answer = pinger.call("ping", {"message": str(pings)}, timeout=PING_WAIT)
            self.assertEqual(answer.get("resolved"), "pong: %d" % pings)
            time.sleep(0.05)
        for b in bombs:
            b.join(timeout=e2e.PATIENCE)
        peak = watch.stop()
        print("idle %.0f MB, peak %.0f MB above it with %d clients sending 63 MB lines; %d pings" %
              (idle / 2**20, (peak - idle) / 2**20, BOMB_CLIENTS, pings), file=sys.stderr)
        self.assertLess(peak - idle, LIMIT_ABOVE_IDLE)
        for b in bombs:
            self.assertIsNotNone(b.answer)
            self.assertEqual(b.answer["id"], b.index)
            self.assertIn("request too costly to read", b.answer.get("rejected", ""), b.answer)
        e2e.resolved(pinger.call("ping", {"message": "after"}))
        self.assertEqual(self.program.terminate(), 0)

    def test_deaf_listeners_of_solves_are_bounded_and_their_memory_comes_back(self):
        pid = self.program.proc.pid
        c = self.program.client()
        project = os.path.join(self.root, "big.qw")
        e2e.resolved(c.call("project_create", {"filePath": project, "name": "Big"}))
        deadline = time.monotonic() + e2e.PATIENCE
        while e2e.resolved(c.call("project_current")) is None and time.monotonic() < deadline:
            time.sleep(0.05)
        csv_path = os.path.join(self.root, "big.csv")
        with open(csv_path, "w") as f:
            f.write(",".join("c%d" % j for j in range(SHEET_COLUMNS)) + "\n")
            for i in range(SHEET_ROWS):
                f.write(",".join(str(i * SHEET_COLUMNS + j) for j in range(SHEET_COLUMNS)) + "\n")
        columns = [{"header": "c%d" % j, "colType": "number", "decimalStyle": "english", "dateFormat": None}
                   for j in range(SHEET_COLUMNS)]
        sheet = e2e.resolved(c.call("csv_import_commit", {"path": csv_path, "options": {
            "name": "Big", "encoding": "utf8", "delimiter": "comma", "hasHeader": True, "columns": columns}}))["id"]
        solver = Solver(self.program.socket)
        solver.call("plugin:event|listen", {"event": "solve-stream-event", "handler": 0})
        streamed = solver.solve_sheet(sheet)  # warms the engine: idle is measured with the sheet loaded
        self.assertGreater(streamed, SHEET_ROWS * SHEET_COLUMNS * 10)
        time.sleep(1.0)
        idle = status_kib(pid, "VmRSS") * 1024

        for pings in (False, True):
            watch = PeakWatch(pid)
            deaf = [DeafListener(self.program.socket, i + 1, pings) for i in range(DEAF_CLIENTS)]
            for d in deaf:
                d.start()
            streamed = 0
            n = 0
            while streamed < STREAMED_PER_ROUND:
                streamed += solver.solve_sheet(sheet)
                n += 1
                if watch.peak() - idle > LIMIT_ABOVE_IDLE:
                    break  # failed already: stop before the machine suffers
                # Another client is answered between solves.
                answer = c.call("ping", {"message": "%d" % n}, timeout=PING_WAIT)
                self.assertEqual(answer.get("resolved"), "pong: %d" % n)
            for d in deaf:
                d.stop.set()
            for d in deaf:
                d.join(timeout=10)
                d.sock.close()
            peak = watch.stop()
            # Once they are gone their memory comes back.
            left = status_kib(pid, "VmRSS") * 1024
            deadline = time.monotonic() + RETURN_WAIT
            while left - idle > KEPT_AFTER_LEAVING and time.monotonic() < deadline:
                time.sleep(0.2)
                e2e.resolved(c.call("ping", {"message": "after"}))
                left = status_kib(pid, "VmRSS") * 1024
            print("idle %.0f MB with the sheet loaded; %s, %d solves streaming %.0f MB: peak %.0f MB above it, "
                  "%.0f MB above it once they left" %
                  (idle / 2**20, "deaf listeners sending 1 MB pings" if pings else "deaf listeners", n,
                   streamed / 2**20, (peak - idle) / 2**20, (left - idle) / 2**20), file=sys.stderr)
            self.assertLess(peak - idle, LIMIT_ABOVE_IDLE if pings else LISTENERS_LIMIT_ABOVE_IDLE)
            self.assertLess(left - idle, KEPT_AFTER_LEAVING)
        self.assertEqual(self.program.terminate(), 0)


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)  # clients live as long as their test
    unittest.main(argv=sys.argv[:1], verbosity=2)

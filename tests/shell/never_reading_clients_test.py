#!/usr/bin/env python3
"""The real program under clients that send large requests and never read an
answer: its memory stays within a bound above its idle size, and another
client is answered all the while.
Usage: never_reading_clients_test.py <quarrow binary> <scripts dir>"""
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
os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16", "thread_local_quarantine_size_kb=64"]))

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


class NeverReadingClients(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qw_deaf_")
        self.program = e2e.Program(self.root)

    def tearDown(self):
        if self.program.proc.poll() is None:
            self.program.proc.kill()
            self.program.proc.communicate()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_memory_stays_bounded_and_others_are_served(self):
        pid = self.program.proc.pid
        pinger = self.program.client()
        e2e.resolved(pinger.call("ping", {"message": "warm"}))
        time.sleep(1.0)
        idle = status_kib(pid, "VmRSS") * 1024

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


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)  # clients live as long as their test
    unittest.main(argv=sys.argv[:1], verbosity=2)

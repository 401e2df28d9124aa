#!/usr/bin/env python3
"""A close signal ends the desktop program in the middle of the checks of
picked files (an SVG of a million attributes, a PNG of a gigabyte of rows, a
lossless WebP of 64 million pixels): it exits as it always does, the picks
are not stored, and the file is whole.
Usage: picked_file_stop_test.py <quarrow binary> <scripts dir>"""
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
import unittest
import warnings

import end_to_end_test as e2e  # reads the quarrow binary and scripts dir from argv
import picked_files

# Picks sent at once: more than the checks have threads, so that some wait
# their turn when the signal comes.
PICKS = 6
# How long the program may take to end before the test calls it hung.
HANG_GUARD = 60


def answered(client):
    """The first answer that has already arrived, else None."""
    while True:
        # A short wait, not zero: a zero timeout makes the socket non-blocking.
        line = client.read_line(0.001)
        if line is None:
            return None
        if "id" in line:
            return line


def scalar(path, sql):
    db = sqlite3.connect(path)
    try:
        return db.execute(sql).fetchone()[0]
    finally:
        db.close()


class PickedFileStop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="qw_picks_")
        cls.picks = {
            "svg": os.path.join(cls.files, "attributes.svg"),
            "png": os.path.join(cls.files, "rows.png"),
            "webp": os.path.join(cls.files, "pixels.webp"),
        }
        picked_files.svg_of_attributes(cls.picks["svg"], 1000000)
        picked_files.png_of_blank_rows(cls.picks["png"], 32768, 32768)
        picked_files.lossless_webp(cls.picks["webp"], 8000, 8000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.files, ignore_errors=True)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qw_pick_stop_")
        self.project = os.path.join(self.root, "job.qw")
        first = e2e.Program(self.root)
        e2e.resolved(first.client().call("project_create", {"filePath": self.project, "name": "Job"}))
        self.assertEqual(first.terminate(), 0)
        self.desktop = None

    def tearDown(self):
        if self.desktop is not None and self.desktop.proc.poll() is None:
            self.desktop.proc.kill()
            self.desktop.proc.communicate()
        shutil.rmtree(self.root, ignore_errors=True)

    def open_desktop(self):
        self.desktop = e2e.Program(self.root, [self.project])
        client = self.desktop.client()
        deadline = time.monotonic() + e2e.PATIENCE
        while e2e.resolved(client.call("project_current")) is None and time.monotonic() < deadline:
            time.sleep(0.05)

    def test_each_file_is_taken_when_the_program_is_not_closing(self):
        # What the stopped checks below would have stored.
        self.open_desktop()
        client = self.desktop.client()
        for kind, path in sorted(self.picks.items()):
            with self.subTest(kind=kind):
                e2e.resolved(client.call("image_import", {"path": path}))
        self.assertEqual(self.desktop.terminate(), 0)
        self.assertEqual(scalar(self.project, "SELECT COUNT(*) FROM media_blobs"), 3)

    def test_a_close_signal_ends_the_checks_of_picked_files(self):
        for kind, path in sorted(self.picks.items()):
            with self.subTest(kind=kind):
                self.open_desktop()
                workers = [self.desktop.client() for _ in range(PICKS)]
                for worker in workers:
                    worker.send({"id": 1, "cmd": "image_import", "args": {"path": path}})
                # Every pick has reached the program, and none is answered.
                e2e.resolved(self.desktop.client().call("ping", {"message": "checking?"}))
                time.sleep(0.2)
                early = [w for w in workers if answered(w) is not None]
                self.assertEqual(early, [], "a check of the %s ended before the signal" % kind)
                signalled = time.monotonic()
                self.desktop.proc.send_signal(signal.SIGTERM)
                # The bound is a hang guard only; the time is the benchmark's.
                self.desktop.proc.communicate(timeout=HANG_GUARD)
                self.assertEqual(self.desktop.proc.returncode, 0)
                print("%s: the program ended %.3f s after the signal" % (kind, time.monotonic() - signalled),
                      file=sys.stderr)
                self.assertEqual(scalar(self.project, "SELECT COUNT(*) FROM media_blobs"), 0)
                self.assertEqual(scalar(self.project, "PRAGMA integrity_check"), "ok")
                self.assertFalse(os.path.exists(self.project + "-wal"))


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(argv=sys.argv[:1], verbosity=2, warnings="ignore")

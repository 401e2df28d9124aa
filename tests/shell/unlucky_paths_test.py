#!/usr/bin/env python3
"""The real program handed paths a user may pick by mistake: a pipe, an
endless device, a link loop and a folder of chained links. Each command must
answer in a moment while another client keeps being served.
Usage: unlucky_paths_test.py <quarrow binary> <scripts dir>"""
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import warnings

import end_to_end_test as e2e  # reads the quarrow binary and scripts dir from argv

# A pick of a pipe or a device that the program reads would never answer, nor
# would a ping behind it; one that refuses answers at once. The bound tells a
# hang from a busy machine, not a fast program from a slow one.
ANSWER_SECONDS = 30.0
# Folders in the chain: each holds two links to the next, so a walk that follows
# every path would list the deepest folder 2**CHAIN times.
CHAIN = 24


class Pinger(threading.Thread):
    """A second client that pings until stopped, noting when each answer came."""

    def __init__(self, program):
        super().__init__(daemon=True)
        self.client = program.client()
        self.stop = threading.Event()
        self.answered = []  # monotonic times
        self.failure = None

    def run(self):
        n = 0
        try:
            while not self.stop.is_set():
                n += 1
                answer = self.client.call("ping", {"message": str(n)}, timeout=e2e.PATIENCE)
                if answer.get("resolved") != "pong: %d" % n:
                    raise AssertionError("ping %d answered %r" % (n, answer))
                self.answered.append(time.monotonic())
                self.stop.wait(0.01)
        except Exception as e:  # noqa: BLE001 - reported by the test thread
            self.failure = e


class UnluckyPaths(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qw_unlucky_")
        project = os.path.join(self.root, "job.qw")
        first = e2e.Program(self.root)
        e2e.resolved(first.client().call("project_create", {"filePath": project, "name": "Job"}))
        self.assertEqual(first.terminate(), 0)
        self.program = e2e.Program(self.root, [project])
        self.client = self.program.client()
        deadline = time.monotonic() + e2e.PATIENCE
        while e2e.resolved(self.client.call("project_current")) is None:
            self.assertLess(time.monotonic(), deadline, "the project never opened")
            time.sleep(0.05)

    def tearDown(self):
        if self.program.proc.poll() is None:
            self.program.proc.kill()
            self.program.proc.communicate()
        shutil.rmtree(self.root, ignore_errors=True)

    def make_inputs(self):
        picks = os.path.join(self.root, "picks")
        os.makedirs(picks)
        fifo = os.path.join(picks, "pipe.csv")
        os.mkfifo(fifo)
        zero_link = os.path.join(picks, "zero.png")
        os.symlink("/dev/zero", zero_link)
        loop_a, loop_b = os.path.join(picks, "a"), os.path.join(picks, "b")
        os.symlink(loop_b, loop_a)
        os.symlink(loop_a, loop_b)

        # links/ is the first folder of the chain; the others live outside it
        # and are reached only through links. The last links back to the first.
        folders = [os.path.join(self.root, "links")] + [os.path.join(self.root, "store", "d%02d" % i)
                                                       for i in range(1, CHAIN + 1)]
        for folder in folders:
            os.makedirs(folder)
        for here, there in zip(folders, folders[1:]):
            os.symlink(there, os.path.join(here, "left"))
            os.symlink(there, os.path.join(here, "right"))
        os.symlink(folders[0], os.path.join(folders[-1], "up"))
        for folder in (folders[0], folders[-1]):
            with open(os.path.join(folder, "sheet.pdf"), "wb") as f:
                f.write(b"not really a drawing from " + folder.encode())
        # Links to the special files inside the folder are passed over.
        os.symlink(fifo, os.path.join(folders[1], "pipe.pdf"))
        os.symlink("/dev/zero", os.path.join(folders[1], "zero.pdf"))
        os.symlink(loop_a, os.path.join(folders[1], "loop.pdf"))
        return {"a pipe": fifo, "/dev/zero": "/dev/zero", "a link to /dev/zero": zero_link,
                "a link loop": loop_a, "a folder of links": folders[0]}

    def test_each_pick_answers_in_a_moment_while_pings_go_on(self):
        inputs = self.make_inputs()
        for name in ("import-started", "file-ingested", "import-finished"):
            e2e.resolved(self.client.listen(name))
        pinger = Pinger(self.program)
        pinger.start()
        pinger_deadline = time.monotonic() + e2e.PATIENCE
        while not pinger.answered and pinger.failure is None and time.monotonic() < pinger_deadline:
            time.sleep(0.01)
        self.assertTrue(pinger.answered, pinger.failure)

        calls = []
        for label, path in inputs.items():
            calls.append((label, "csv_import_preview", {"path": path}))
            calls.append((label, "image_import", {"path": path}))
            calls.append((label, "sources_add", {"path": path, "kind": "folder"}))
        answers = {}
        started = time.monotonic()
        try:
            for label, cmd, args in calls:
                before = time.monotonic()
                answer = self.client.call(cmd, args, timeout=e2e.PATIENCE)
                took = time.monotonic() - before
                answers[(label, cmd)] = answer
                with self.subTest(cmd=cmd, path=label):
                    self.assertLessEqual(took, ANSWER_SECONDS, "%s took %.2f s" % (cmd, took))
        finally:
            ended = time.monotonic()
            # One more answer after the calls closes the last gap.
            deadline = ended + e2e.PATIENCE
            while pinger.failure is None and not (pinger.answered and pinger.answered[-1] > ended):
                if time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            pinger.stop.set()
            pinger.join(120)
        self.assertFalse(pinger.is_alive(), "the pinging client got stuck")
        self.assertIsNone(pinger.failure)

        for (label, cmd), answer in answers.items():
            with self.subTest(cmd=cmd, path=label):
                if label == "a folder of links" and cmd == "sources_add":
                    source = e2e.resolved(answer)
                    self.assertEqual(source["path"], inputs[label])
                elif cmd == "sources_add":
                    self.assertEqual(answer.get("rejected", {}).get("code"), "SOURCE_NOT_FOUND", answer)
                else:
                    self.assertIn("rejected", answer)
        for label in ("a pipe", "/dev/zero", "a link to /dev/zero"):
            for cmd in ("csv_import_preview", "image_import"):
                with self.subTest(cmd=cmd, path=label):
                    self.assertIn("not a regular file", str(answers[(label, cmd)]["rejected"]))

        # The folder of links is walked once per real folder: the first sheet
        # and the deepest, each listed once, and nothing from the special files.
        self.client.wait_events(e2e.PATIENCE, lambda ev: any(e["event"] == "import-finished" for e in ev))
        ingested = [e["payload"]["filePath"] for e in self.client.events if e["event"] == "file-ingested"]
        sheets = [os.path.realpath(os.path.join(self.root, "links", "sheet.pdf")),
                  os.path.realpath(os.path.join(self.root, "store", "d%02d" % CHAIN, "sheet.pdf"))]
        self.assertEqual(sorted(os.path.realpath(p) for p in ingested), sheets)
        finished = [e["payload"] for e in self.client.events if e["event"] == "import-finished"]
        self.assertEqual(len(finished), 1)
        self.assertEqual(finished[0]["okCount"] + finished[0]["failCount"], 2)

        # While the calls ran, the other client never waited longer than a
        # pick may take between two answers.
        before = [t for t in pinger.answered if t <= started]
        during = [t for t in pinger.answered if started < t <= ended]
        after = [t for t in pinger.answered if t > ended]
        self.assertTrue(before and after, "no ping answered around the calls")
        times = [before[-1]] + during + [after[0]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLessEqual(max(gaps), ANSWER_SECONDS, "a ping waited %.2f s" % max(gaps))

        self.assertEqual(self.program.terminate(), 0)


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)  # clients live as long as their test
    unittest.main(argv=sys.argv[:1], verbosity=2)

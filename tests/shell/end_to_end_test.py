#!/usr/bin/env python3
"""End to end: the real program on temporary folders, driven over its socket
by the client script. Usage: end_to_end_test.py <quarrow binary> <scripts dir>"""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

QUARROW = sys.argv[1]
sys.path.insert(0, sys.argv[2])
import quarrow_client  # noqa: E402

# How long a test waits for the program to start, answer or end. Every wait is
# for an event; the bound only turns a hang into a failure, and is generous
# because the program under test is a sanitizer build on a machine that may
# be busy with other work.
PATIENCE = 300


class Client(quarrow_client.Client):
    def call(self, cmd, args=None, timeout=PATIENCE, **extra):
        return super().call(cmd, args, timeout=timeout, **extra)


class Program:
    """One quarrow process with its own runtime and data folders."""

    def __init__(self, root, args=(), cwd=None):
        self.root = root
        self.env = dict(os.environ)
        self.env["XDG_RUNTIME_DIR"] = os.path.join(root, "run")
        self.env["XDG_DATA_HOME"] = os.path.join(root, "data")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "dev.quarrow.app", "bridge.sock")
        self.proc = subprocess.Popen([QUARROW, *args], env=self.env, cwd=cwd or root,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                self.client().sock.close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("quarrow did not start: %s" % self.proc.stderr.read().decode())
                time.sleep(0.05)

    def client(self):
        return Client(self.socket)

    def launch_again(self, args, cwd):
        return subprocess.run([QUARROW, *args], env=self.env, cwd=cwd, capture_output=True, timeout=PATIENCE)

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.communicate(timeout=PATIENCE)
        return self.proc.returncode

    def log_text(self):
        path = os.path.join(self.env["XDG_DATA_HOME"], "dev.quarrow.app", "logs", "Quarrow.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()


def resolved(answer):
    if "resolved" not in answer:
        raise AssertionError("rejected: %r" % (answer,))
    return answer["resolved"]


def journal_mode_byte(path):
    with open(path, "rb") as f:
        header = f.read(20)
    return header[18], header[19]  # 1,1 rollback journal; 2,2 write-ahead log


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qw_e2e_")
        self.project = os.path.join(self.root, "job.qw")
        # A first run creates the project the later runs open.
        first = Program(self.root)
        c = first.client()
        resolved(c.call("project_create", {"filePath": self.project, "name": "Job"}))
        self.assertEqual(first.terminate(), 0)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_open_commands_events_and_close(self):
        program = Program(self.root, [self.project])
        a = program.client()
        b = program.client()
        deadline = time.monotonic() + PATIENCE
        while resolved(a.call("project_current")) is None and time.monotonic() < deadline:
            time.sleep(0.05)
        current = resolved(a.call("project_current"))
        self.assertIsNotNone(current)
        self.assertIn("job.qw", str(current))
        self.assertEqual(resolved(a.call("ping", {"message": "e2e"})), "pong: e2e")
        resolved(a.call("project_setting_set", {"key": "k", "value": "v"}))
        self.assertEqual(resolved(b.call("project_setting_get", {"key": "k"})), "v")
        # The settings event was sent before anyone listened: each client gets it once.
        for client in (a, b):
            resolved(client.listen("user-settings-loaded"))
            client.wait_events(PATIENCE, lambda ev: any(e["event"] == "user-settings-loaded" for e in ev))
            self.assertEqual([e["event"] for e in client.events], ["user-settings-loaded"])
            client.events.clear()

        folder = os.path.join(self.root, "drawings")
        os.makedirs(folder)
        with open(os.path.join(folder, "not-really.pdf"), "wb") as f:
            f.write(b"this is not a PDF")
        for client in (a, b):
            for name in ("import-started", "file-ingested", "import-finished"):
                resolved(client.listen(name))
        resolved(a.call("sources_add", {"path": folder, "kind": "folder"}))
        finished = lambda ev: any(e["event"] == "import-finished" for e in ev)
        a.wait_events(PATIENCE, finished)
        b.wait_events(PATIENCE, finished)
        names = [e["event"] for e in a.events]
        self.assertEqual(names, ["import-started", "file-ingested", "import-finished"])
        self.assertEqual(a.events, b.events)
        self.assertIsInstance(resolved(a.call("sources_list")), list)

        self.assertEqual(program.terminate(), 0)
        self.assertEqual(journal_mode_byte(self.project), (1, 1))
        self.assertNotIn("ERROR", program.log_text())

    def test_command_line_help_version_and_unknown_options(self):
        # Answered before anything starts: even beside a running program,
        # nothing is handed over and the running one sees no request.
        program = Program(self.root, ["--no-open"])
        c = program.client()
        resolved(c.listen("open-path-requested"))
        env = dict(program.env)
        cases = [
            (["--help"], 0, "usage: quarrow", "stdout"),
            (["--version"], 0, "quarrow 0.1.13", "stdout"),
            (["job.qw", "--version"], 0, "quarrow 0.1.13", "stdout"),
            (["--bogus"], 2, "quarrow: unknown option '--bogus'\nusage: quarrow", "stderr"),
            (["-x", "job.qw"], 2, "unknown option '-x'", "stderr"),
        ]
        for args, code, text, stream in cases:
            with self.subTest(args=args):
                done = subprocess.run([QUARROW, *args], env=env, cwd=self.root, capture_output=True, timeout=PATIENCE)
                self.assertEqual(done.returncode, code, done.stderr)
                out = (done.stdout if stream == "stdout" else done.stderr).decode()
                self.assertIn(text, out)
                other = done.stderr if stream == "stdout" else done.stdout
                self.assertEqual(other, b"")
        missing = program.launch_again(["missing.qw"], self.root)
        self.assertEqual(missing.returncode, 0, missing.stderr)
        self.assertIn("quarrow: no such project file: missing.qw", missing.stderr.decode())
        # Still routed as given: whoever opens it meets the refusal.
        self.assertEqual(resolved(c.call("open_path_take")), os.path.join(self.root, "missing.qw"))
        self.assertEqual(c.events, [])
        self.assertEqual(program.terminate(), 0)

    def test_second_launch_hands_its_path_over(self):
        program = Program(self.root, ["--no-open"])
        c = program.client()
        resolved(c.listen("open-path-requested"))
        elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(elsewhere)
        sent = program.launch_again(["early.qw"], elsewhere)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        # Before the take the path waits, absolute against the sender's folder.
        self.assertEqual(resolved(c.call("open_path_take")), os.path.join(elsewhere, "early.qw"))
        self.assertEqual(c.events, [])
        sent = program.launch_again(["later.qw"], elsewhere)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        c.wait_events(PATIENCE, lambda ev: len(ev) > 0)
        self.assertEqual(c.events, [{"event": "open-path-requested",
                                     "payload": {"path": os.path.join(elsewhere, "later.qw")}}])
        self.assertFalse(resolved(c.call("plugin:window|is_minimized")))
        self.assertTrue(resolved(c.call("plugin:window|is_focused")))
        self.assertEqual(program.terminate(), 0)

    def test_idle_connections_lock_neither_a_client_nor_a_second_launch_out(self):
        program = Program(self.root, ["--no-open"])
        c = program.client()
        resolved(c.listen("open-path-requested"))
        idle = []
        try:
            for _ in range(64):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(program.socket)
                idle.append(s)
            late = program.client()
            self.assertEqual(resolved(late.call("ping", {"message": "in"})), "pong: in")
            sent = program.launch_again(["plan.qw"], self.root)
            self.assertEqual(sent.returncode, 0, sent.stderr)
            self.assertEqual(resolved(c.call("open_path_take")), os.path.join(self.root, "plan.qw"))
            # The one made room for is told why.
            idle[0].settimeout(PATIENCE)
            self.assertIn(b"closed to make room", idle[0].recv(4096))
        finally:
            for s in idle:
                s.close()
        self.assertEqual(program.terminate(), 0)

    def test_a_refused_second_launch_tells_the_running_programs_reason(self):
        env = dict(os.environ)
        env["XDG_RUNTIME_DIR"] = os.path.join(self.root, "busy-run")
        folder = os.path.join(env["XDG_RUNTIME_DIR"], "dev.quarrow.app")
        os.makedirs(folder)
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        os.chmod(folder, 0o700)
        lock = open(os.path.join(folder, "instance.lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(folder, "handover.sock"))
        listener.listen(4)
        listener.settimeout(PATIENCE)
        try:
            launch = subprocess.Popen([QUARROW, "plan.qw"], env=env, cwd=self.root,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            conn, _ = listener.accept()
            conn.sendall(b'{"id":null,"rejected":"too many connections: at most 4 are served at once"}\n')
            conn.close()
            _, err = launch.communicate(timeout=PATIENCE)
            self.assertEqual(launch.returncode, 1, err)
            self.assertIn(b"hand-over to the running program failed: the running program refused it: "
                          b"too many connections: at most 4 are served at once", err)
        finally:
            listener.close()
            lock.close()

    def test_a_second_launch_that_cannot_be_opened_keeps_the_open_project(self):
        program = Program(self.root, [self.project])
        c = program.client()
        deadline = time.monotonic() + PATIENCE
        while resolved(c.call("project_current")) is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("job.qw", str(resolved(c.call("project_current"))))
        with open(os.path.join(self.root, "notes.qw"), "w") as f:
            f.write("not a project")
        for name in ("missing.qw", "notes.qw"):
            with self.subTest(path=name):
                sent = program.launch_again([name], self.root)
                self.assertEqual(sent.returncode, 0, sent.stderr)
                path = os.path.join(self.root, name)
                # The refusal is written once the running program has met the path.
                said = "keeping the open project; %s cannot be opened" % path
                deadline = time.monotonic() + PATIENCE
                while said not in program.log_text() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn(said, program.log_text())
                self.assertIn("job.qw", str(resolved(c.call("project_current"))))
                resolved(c.call("project_setting_set", {"key": "still", "value": name}))
        self.assertEqual(program.terminate(), 0)

    def test_a_waiting_second_launch_ends_on_a_signal(self):
        # A stand-in for a running program that is stuck: it holds the
        # instance lock and takes the hand-over line but never acknowledges it.
        env = dict(os.environ)
        env["XDG_RUNTIME_DIR"] = os.path.join(self.root, "stuck-run")
        env["XDG_DATA_HOME"] = os.path.join(self.root, "data")
        folder = os.path.join(env["XDG_RUNTIME_DIR"], "dev.quarrow.app")
        os.makedirs(folder)
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        os.chmod(folder, 0o700)
        lock = open(os.path.join(folder, "instance.lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(folder, "handover.sock"))
        listener.listen(4)
        listener.settimeout(PATIENCE)
        try:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=sig.name):
                    launch = subprocess.Popen([QUARROW, "plan.qw"], env=env, cwd=self.root,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    conn, _ = listener.accept()
                    conn.settimeout(PATIENCE)
                    line = b""
                    while b"\n" not in line:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        line += chunk
                    self.assertIn(b'"handover"', line)
                    launch.send_signal(sig)
                    try:
                        _, err = launch.communicate(timeout=PATIENCE)
                    except subprocess.TimeoutExpired:
                        launch.kill()
                        launch.communicate()
                        self.fail("the waiting launch went on waiting after %s" % sig.name)
                    finally:
                        conn.close()
                    self.assertEqual(launch.returncode, 128 + sig, err)
                    self.assertIn(b"interrupted", err)
        finally:
            listener.close()
            lock.close()

    def test_worksheet_solve_undo_and_export(self):
        program = Program(self.root, [self.project])
        c = program.client()
        deadline = time.monotonic() + PATIENCE
        while resolved(c.call("project_current")) is None and time.monotonic() < deadline:
            time.sleep(0.05)
        resolved(c.listen("solve-stream-event"))
        sheet = resolved(c.call("worksheets_create", {"name": "Takeoff", "kind": "custom"}))["id"]
        for position, (col, label) in enumerate([("qty", "Qty"), ("total", "Total")]):
            resolved(c.call("worksheet_columns_upsert", {"column": {
                "id": col, "worksheetId": sheet, "label": label, "source": {"kind": "user"},
                "defaultFormula": None, "isKey": False, "format": None, "decimals": None,
                "position": position}}))
        resolved(c.call("worksheet_rows_add", {"worksheetId": sheet}))
        row = resolved(c.call("worksheet_rows_list", {"worksheetId": sheet}))[0]["id"]

        def stream(answer):
            """The events of one streamed call, up to its terminal."""
            call_id = resolved(answer)["callId"]
            mine = lambda ev: [e["payload"] for e in ev if e["payload"].get("callId", e["payload"].get(
                "event", {}).get("callId")) == call_id]
            c.wait_events(PATIENCE, lambda ev: any(p["kind"] == "terminal" for p in mine(ev)))
            events = mine(c.events)
            self.assertEqual([p["kind"] for p in events if p["kind"] == "terminal"], ["terminal"])
            self.assertEqual(events[-1]["terminal"], {"status": "ok"})
            return {(ch["key"]["col"], ch["value"].get("value")) for p in events if p["kind"] != "terminal"
                    for ch in p["event"]["changes"]}

        self.assertEqual(stream(c.call("formula_apply_edit", {"sheetId": sheet, "rowId": row, "col": 0,
                                                               "raw": "4"})), {("qty", 4.0)})
        self.assertEqual(stream(c.call("formula_apply_edit", {"sheetId": sheet, "rowId": row, "col": 1,
                                                               "raw": "=[Qty]*3"})), {("total", 12.0)})
        cells = [{"sheetId": sheet, "rowId": row, "colId": col} for col in ("qty", "total")]
        self.assertEqual(stream(c.call("solve_viewport_stream", {"req": {"cells": cells, "worldEpoch": 0}})),
                         {("qty", 4.0), ("total", 12.0)})
        # Undo takes the formula back: its cell streams back empty.
        self.assertEqual(stream(c.call("formula_undo", {"sheetId": sheet})), {("total", None)})

        out = os.path.join(self.root, "takeoff.csv")
        resolved(c.call("csv_export", {"worksheetId": sheet, "path": out,
                                       "options": {"dialect": "english", "writeBom": False}}))
        with open(out, newline="") as f:
            self.assertEqual(f.read().splitlines(), ["Qty,Total", "4,"])
        self.assertEqual(program.terminate(), 0)
        self.assertNotIn("ERROR", program.log_text())

if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)  # clients live as long as their test
    unittest.main(argv=sys.argv[:1], verbosity=2)

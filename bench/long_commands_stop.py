#!/usr/bin/env python3
"""How long the desktop program takes to end when a close signal comes in the
middle of a long command, whether the file is whole afterwards, and how long
other commands wait while one runs.

Each long command first runs to its end on a copy of a prepared project (its
full time T) while a second client sends a ping every 10 ms (the worst round
trip is the figure of the loop's answering), then again on a fresh copy with
SIGTERM sent at fixed fractions of T; the time from the signal to the end of
the process is the figure. After each stop the file must pass its integrity
check, hold no -wal companion and hold the command's work whole or not at
all. A case may first run commands of its own (the work an undo takes back),
untimed.

Usage: long_commands_stop.py <quarrow binary> [--at 0.25,0.5,0.75] [--only NAME,...]
Run it on a release build; it takes some minutes."""
import argparse
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import quarrow_client  # noqa: E402

PATIENCE = 600
BIG_ROWS = 100000
BIG_COLS = 5


class Program:
    """One quarrow process on `root`'s runtime and data folders."""

    def __init__(self, quarrow, root, args=()):
        self.env = dict(os.environ)
        self.env["XDG_RUNTIME_DIR"] = os.path.join(root, "run")
        self.env["XDG_DATA_HOME"] = os.path.join(root, "data")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "dev.quarrow.app", "bridge.sock")
        self.proc = subprocess.Popen([quarrow, *args], env=self.env, cwd=root, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                self.client().sock.close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("quarrow did not start")
                time.sleep(0.02)

    def client(self):
        return quarrow_client.Client(self.socket)

    def wait_open(self):
        c = self.client()
        deadline = time.monotonic() + PATIENCE
        while resolved(c.call("project_current", timeout=PATIENCE)) is None:
            if time.monotonic() > deadline:
                raise RuntimeError("the project did not open")
            time.sleep(0.02)

    def end(self):
        """Sends SIGTERM; the seconds until the process ended and its exit code."""
        signalled = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=PATIENCE)
        return time.monotonic() - signalled, self.proc.returncode


def resolved(answer):
    if "resolved" not in answer:
        raise RuntimeError("rejected: %r" % (answer,))
    return answer["resolved"]


def wait_answer(client, call_id):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        line = client.read_line(max(0.0, deadline - time.monotonic()))
        if line is None:
            break
        if line.get("id") == call_id:
            return line
    raise RuntimeError("no answer to call %d" % call_id)


class Pinger:
    """Pings from a client of its own every 10 ms until stopped; the worst
    round trip in seconds."""

    def __init__(self, program):
        self.client = program.client()
        self.done = threading.Event()
        self.worst = 0.0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        n = 0
        while not self.done.is_set():
            n += 1
            sent = time.monotonic()
            self.client.send({"id": n, "cmd": "ping", "args": {"message": "x"}})
            wait_answer(self.client, n)
            self.worst = max(self.worst, time.monotonic() - sent)
            time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.worst


def query(path, sql, args=()):
    db = sqlite3.connect(path)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def write_csv(path, rows, cols):
    with open(path, "w") as f:
        f.write(",".join("C%d" % c for c in range(1, cols + 1)) + "\n")
        for i in range(rows):
            f.write(",".join(["r%d" % i] + ["%d" % ((i * c) % 1000) for c in range(2, cols + 1)]) + "\n")


def import_options(name, cols):
    return {"name": name, "encoding": "utf8", "delimiter": "comma", "hasHeader": True,
            "columns": [{"header": "C%d" % c, "colType": "string"} for c in range(1, cols + 1)]}


class Figures:
    def __init__(self, quarrow, work):
        self.quarrow = quarrow
        self.work = work
        self.base = os.path.join(work, "base.qw")
        self.project = os.path.join(work, "job.qw")

    def prepare(self):
        """A project holding the sheet "Big" of BIG_ROWS x BIG_COLS."""
        first = Program(self.quarrow, self.work)
        resolved(first.client().call("project_create", {"filePath": self.base, "name": "Job"}, timeout=PATIENCE))
        first.end()
        csv = os.path.join(self.work, "big.csv")
        write_csv(csv, BIG_ROWS, BIG_COLS)
        p = Program(self.quarrow, self.work, [self.base])
        p.wait_open()
        resolved(p.client().call("csv_import_commit", {"path": csv, "options": import_options("Big", BIG_COLS)},
                                 timeout=PATIENCE))
        took, code = p.end()
        assert code == 0, code
        (self.big,) = query(self.base, "SELECT id FROM worksheets WHERE name = 'Big'")[0]
        layout = query(self.base, "SELECT id, position FROM worksheet_columns WHERE worksheet_id = ? "
                       "ORDER BY position", (self.big,))
        self.columns = [r[0] for r in layout]
        self.positions = [r[1] for r in layout]
        self.rows = [r[0] for r in query(self.base, "SELECT id FROM worksheet_rows WHERE worksheet_id = ? "
                                         "ORDER BY position", (self.big,))]

    def cases(self):
        """(name, command, args, check, before): check(path) says whether the
        file holds the command's work whole ("whole"), not at all ("none") or
        in part ("HALF ..."); before lists the (command, args) run first."""
        big_rows = os.path.join(self.work, "import_1m.csv")
        write_csv(big_rows, 1000000, 2)
        wide_rows = os.path.join(self.work, "import_300k.csv")
        write_csv(wide_rows, 300000, 3)
        preview = os.path.join(self.work, "preview_100mb.csv")
        with open(preview, "w") as f:
            f.write("Name,Qty,Note\n")
            line = 0
            while f.tell() < 100 << 20:
                f.writelines("item %d,%d,a note of some length for row %d\n" % (i, i % 977, i)
                             for i in range(line, line + 100000))
                line += 100000

        def imported(name, rows):
            def check(path):
                found = query(path, "SELECT id FROM worksheets WHERE name = ?", (name,))
                if not found:
                    return "none"
                n = query(path, "SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = ?", (found[0][0],))[0][0]
                return "whole" if n == rows else "HALF (%d rows)" % n
            return check

        def duplicated(path):
            sheets = query(path, "SELECT id FROM worksheets WHERE id <> ? AND name LIKE 'Big%'", (self.big,))
            if not sheets:
                return "none"
            n = query(path, "SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id = ?", (sheets[0][0],))[0][0]
            return "whole" if n == BIG_ROWS * BIG_COLS else "HALF (%d cells)" % n

        def column_deleted(path):
            col = self.columns[1]
            there = query(path, "SELECT COUNT(*) FROM worksheet_columns WHERE id = ?", (col,))[0][0]
            cells = query(path, "SELECT COUNT(*) FROM worksheet_cells WHERE col_id = ?", (col,))[0][0]
            if there and cells == BIG_ROWS:
                return "none"
            return "whole" if not there and cells == 0 else "HALF (%d, %d cells)" % (there, cells)

        def pasted(count):
            def check(path):
                n = query(path, "SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id = ? AND raw LIKE 'pasted %'",
                          (self.big,))[0][0]
                return "none" if n == 0 else "whole" if n == count else "HALF (%d cells)" % n
            return check

        def edits(count):
            return [{"rowId": self.rows[i // BIG_COLS], "col": self.positions[i % BIG_COLS], "raw": "pasted %d" % i}
                    for i in range(count)]

        def sheet_deleted(path):
            there = query(path, "SELECT COUNT(*) FROM worksheets WHERE id = ?", (self.big,))[0][0]
            cells = query(path, "SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id = ?", (self.big,))[0][0]
            if there and cells == BIG_ROWS * BIG_COLS:
                return "none"
            return "whole" if not there and cells == 0 else "HALF (%d, %d cells)" % (there, cells)

        def renamed(path):
            (name,) = query(path, "SELECT name FROM worksheets WHERE id = ?", (self.big,))[0]
            return "whole" if name == "Bigger" else "none" if name == "Big" else "HALF (%s)" % name

        def promoted(path):
            (flag,) = query(path, "SELECT is_lookup_table FROM worksheets WHERE id = ?", (self.big,))[0]
            return "whole" if flag else "none"

        paste = ("formula_apply_range", {"sheetId": self.big, "edits": edits(200000)})
        cut = ("worksheet_columns_delete", {"columnId": self.columns[1]})
        undone_paste = lambda path: {"none": "whole", "whole": "none"}.get(pasted(200000)(path), "HALF")
        undone_cut = lambda path: {"none": "whole", "whole": "none"}.get(column_deleted(path), "HALF")
        drop = ("worksheets_delete", {"id": self.big})
        undo = ("formula_undo", {"sheetId": self.big})
        undone_drop = lambda path: {"none": "whole", "whole": "none"}.get(sheet_deleted(path), "HALF")
        wide = os.path.join(self.work, "import_16384x3.csv")
        write_csv(wide, 3, 16384)

        yield ("csv_import_commit 1M x 2", "csv_import_commit",
               {"path": big_rows, "options": import_options("Rows", 2)}, imported("Rows", 1000000), [])
        yield ("csv_import_commit 300k x 3", "csv_import_commit",
               {"path": wide_rows, "options": import_options("Wide", 3)}, imported("Wide", 300000), [])
        yield ("csv_import_commit 3 x 16384", "csv_import_commit",
               {"path": wide, "options": import_options("Wider", 16384)}, imported("Wider", 3), [])
        yield ("worksheets_duplicate 100k x 5", "worksheets_duplicate", {"worksheetId": self.big}, duplicated, [])
        yield ("worksheets_delete 100k x 5", "worksheets_delete", {"id": self.big}, sheet_deleted, [])
        yield ("worksheets_rename 100k x 5", "worksheets_rename", {"id": self.big, "newName": "Bigger"}, renamed,
               [])
        yield ("formula_set_lookup_table 100k x 5", "formula_set_lookup_table",
               {"sheetId": self.big, "promoted": True}, promoted, [])
        yield ("worksheet_columns_delete 100k", "worksheet_columns_delete", {"columnId": self.columns[1]},
               column_deleted, [])
        for count in (50000, 200000):
            yield ("formula_apply_range %dk cells" % (count // 1000), "formula_apply_range",
                   {"sheetId": self.big, "edits": edits(count)}, pasted(count), [])
        yield ("formula_undo 200k-cell paste", "formula_undo", {"sheetId": self.big}, undone_paste, [paste])
        yield ("formula_undo column delete 100k", "formula_undo", {"sheetId": self.big}, undone_cut, [cut])
        yield ("formula_redo column delete 100k", "formula_redo", {"sheetId": self.big}, column_deleted, [cut, undo])
        yield ("formula_undo sheet delete 100k x 5", "formula_undo", {"sheetId": self.big}, undone_drop, [drop])
        yield ("formula_redo sheet delete 100k x 5", "formula_redo", {"sheetId": self.big}, sheet_deleted,
               [drop, undo])
        yield ("csv_import_preview 100 MB", "csv_import_preview", {"path": preview}, lambda path: "-", [])

    def start(self, before):
        shutil.copyfile(self.base, self.project)
        p = Program(self.quarrow, self.work, [self.project])
        p.wait_open()
        for cmd, args in before:
            resolved(p.client().call(cmd, args, timeout=PATIENCE))
        return p

    def run(self, name, cmd, args, check, before, fractions):
        p = self.start(before)
        worker = p.client()
        pinger = Pinger(p)
        started = time.monotonic()
        worker.send({"id": 1, "cmd": cmd, "args": args})
        answer = wait_answer(worker, 1)
        full = time.monotonic() - started
        worst_ping = pinger.stop()
        resolved(answer)
        took, code = p.end()
        print("%-34s full %7.3f s, worst ping %6.1f ms, then ended in %.3f s (%s)" %
              (name, full, worst_ping * 1000, took, check(self.project)), flush=True)
        worst = 0.0
        for fraction in fractions:
            p = self.start(before)
            worker = p.client()
            worker.send({"id": 1, "cmd": cmd, "args": args})
            time.sleep(full * fraction)
            took, code = p.end()
            state = check(self.project)
            whole = query(self.project, "PRAGMA integrity_check")[0][0] == "ok" and \
                not os.path.exists(self.project + "-wal")
            worst = max(worst, took)
            print("%-34s SIGTERM at %4.0f%% (%6.3f s): ended in %.3f s, exit %d, file %s, work %s" %
                  (name, fraction * 100, full * fraction, took, code, "ok" if whole else "DAMAGED", state),
                  flush=True)
        return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("quarrow")
    parser.add_argument("--at", default="0.25,0.5,0.75", help="fractions of the full time at which to stop")
    parser.add_argument("--only", default="", help="comma-separated prefixes of the case names")
    opts = parser.parse_args()
    fractions = [float(f) for f in opts.at.split(",")]
    only = [o for o in opts.only.split(",") if o]
    work = tempfile.mkdtemp(prefix="qw_stop_")
    try:
        figures = Figures(os.path.abspath(opts.quarrow), work)
        figures.prepare()
        worst = 0.0
        for name, cmd, args, check, before in figures.cases():
            if only and not any(name.startswith(o) for o in only):
                continue
            worst = max(worst, figures.run(name, cmd, args, check, before, fractions))
        print("longest time to end: %.3f s" % worst)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

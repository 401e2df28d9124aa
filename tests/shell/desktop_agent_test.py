#!/usr/bin/env python3
"""The desktop program and an agent on one project file: quarrow over its
socket and qw_mcp over stdio, writing at the same time.
Usage: desktop_agent_test.py <quarrow binary> <scripts dir> <qw_mcp binary>"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

import end_to_end_test as e2e  # reads the quarrow binary and scripts dir from argv

QW_MCP = sys.argv[3]
ROWS = 3000


class Agent:
    """One qw_mcp process spoken to in JSON-RPC, one message per line."""

    def __init__(self, project, env):
        self.proc = subprocess.Popen([QW_MCP, project], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 1
        answer = self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                             "clientInfo": {"name": "desktop-agent-test", "version": "1"}})
        assert "result" in answer, answer
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()

    def request(self, method, params):
        call_id = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": call_id, "method": method, "params": params}
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("qw_mcp ended before answering %s" % method)
            answer = json.loads(line)
            if answer.get("id") == call_id:
                return answer

    def tool(self, name, arguments):
        """The tool's structured result, or raises with the JSON-RPC error."""
        answer = self.request("tools/call", {"name": name, "arguments": arguments})
        if "error" in answer:
            raise AgentError(answer["error"])
        result = answer["result"]
        if result.get("isError"):
            raise AgentError(result)
        return result.get("structuredContent")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=e2e.PATIENCE)
        return self.proc.returncode


class AgentError(Exception):
    def __init__(self, error):
        super().__init__(json.dumps(error))
        self.error = error


def wait_open(client):
    deadline = time.monotonic() + e2e.PATIENCE
    while e2e.resolved(client.call("project_current")) is None and time.monotonic() < deadline:
        time.sleep(0.05)


class DesktopAndAgent(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qw_both_")
        self.project = os.path.join(self.root, "job.qw")
        first = e2e.Program(self.root)
        e2e.resolved(first.client().call("project_create", {"filePath": self.project, "name": "Job"}))
        self.assertEqual(first.terminate(), 0)
        self.desktop = e2e.Program(self.root, [self.project])
        self.agent_env = dict(os.environ)
        self.agent_env["QW_MCP_WRITE_BUSY_TIMEOUT_MS"] = "60000"
        self.agent = None

    def tearDown(self):
        if self.agent and self.agent.proc.poll() is None:
            self.agent.proc.kill()
        if self.desktop.proc.poll() is None:
            self.desktop.proc.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_both_write_at_once_and_close_leaves_one_file(self):
        c = self.desktop.client()
        wait_open(c)
        e2e.resolved(c.listen("external-change-refresh"))
        self.agent = Agent(self.project, self.agent_env)

        # The agent's first change set makes the sheet both of them write.
        first = self.agent.tool("apply_changeset", {"description": "priced sheet", "commands": [
            {"kind": "worksheets.create", "sheetId": "w1", "name": "W1"},
            {"kind": "worksheets.addColumn", "sheetId": "w1", "position": 1, "colId": "qty", "label": "qty"},
            {"kind": "worksheets.addColumn", "sheetId": "w1", "position": 2, "colId": "rate", "label": "rate"},
            {"kind": "worksheets.addColumn", "sheetId": "w1", "position": 3, "colId": "cost", "label": "cost"},
            {"kind": "worksheets.insertRows", "sheetId": "w1", "position": 1, "rowHandles": ["r1"]},
            {"kind": "worksheets.bulkSetCells", "sheetId": "w1", "cells": [
                {"rowHandle": "r1", "colId": "qty", "raw": "1"},
                {"rowHandle": "r1", "colId": "rate", "raw": "2"}]},
        ]})
        self.assertGreaterEqual(first["changesetSeq"], 1)
        # The desktop edits the agent's sheet only once it has caught up with
        # it, as its interface does on this event.
        refreshed = lambda ev: any(e["event"] == "external-change-refresh" for e in ev)
        c.wait_events(e2e.PATIENCE, refreshed)
        self.assertTrue(refreshed(c.events), c.events)
        row1 = e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": "w1"}))[0]["id"]
        desk = e2e.resolved(c.call("worksheets_create", {"name": "Desk", "kind": "custom"}))["id"]
        e2e.resolved(c.call("worksheet_columns_upsert", {"column": {
            "id": "d-qty", "worksheetId": desk, "label": "Qty", "source": {"kind": "user"},
            "defaultFormula": None, "isKey": False, "format": None, "decimals": None, "position": 0}}))
        e2e.resolved(c.call("worksheet_rows_add", {"worksheetId": desk}))
        desk_row = e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": desk}))[0]["id"]

        # The second change set writes row 1's qty and adds a few thousand rows with formulas.
        handles = ["n%d" % i for i in range(ROWS)]
        cells = [{"rowId": row1, "colId": "qty", "raw": "7"}]
        for i, handle in enumerate(handles):
            cells.append({"rowHandle": handle, "colId": "qty", "raw": str(i + 1)})
            cells.append({"rowHandle": handle, "colId": "rate", "raw": "1.5"})
            cells.append({"rowHandle": handle, "colId": "cost", "raw": "=ROUND([qty]*[rate]*1.08, 2)"})
        outcome = {}

        def agent_writes():
            try:
                outcome["done"] = self.agent.tool("apply_changeset", {"description": "bulk", "commands": [
                    {"kind": "worksheets.insertRows", "sheetId": "w1", "position": 2, "rowHandles": handles},
                    {"kind": "worksheets.bulkSetCells", "sheetId": "w1", "cells": cells}]})
            except AgentError as e:
                outcome["error"] = e.error

        agent = threading.Thread(target=agent_writes)
        agent.start()
        # One write command of each kind while the change set runs: each is
        # done, or refused as busy, and none leaves the desktop unusable.
        def commands(k):
            return [
                ("worksheets_create", {"name": "During %d" % k, "kind": "custom"}),
                ("worksheet_columns_upsert", {"column": {
                    "id": "d-col-%d" % k, "worksheetId": desk, "label": "Col %d" % k, "source": {"kind": "user"},
                    "defaultFormula": None, "isKey": False, "format": None, "decimals": None,
                    "position": 1}}),
                ("formula_column_rename", {"sheetId": desk, "colId": "d-qty", "newName": "Quantity %d" % k}),
                ("formula_apply_edit", {"sheetId": desk, "rowId": desk_row, "col": 0, "raw": str(k)}),
                ("formula_apply_range", {"sheetId": desk, "edits": [{"rowId": desk_row, "col": 1,
                                                                     "raw": "=2*%d" % k}]}),
                ("worksheet_rows_add", {"worksheetId": desk}),
                # A cell the change set also writes.
                ("formula_apply_edit", {"sheetId": "w1", "rowId": row1, "col": 0, "raw": str(100 + k)}),
            ]

        answers = []
        for k in range(4):
            for cmd, args in commands(k):
                answers.append((cmd, c.call(cmd, args, timeout=120)))
            if not agent.is_alive():
                break
        agent.join(timeout=600)
        self.assertFalse(agent.is_alive())
        self.assertIn("done", outcome, outcome)
        for cmd, answer in answers:
            if "rejected" in answer:
                self.assertEqual(answer["rejected"]["code"], "DATABASE_BUSY", (cmd, answer))
                self.assertNotIn("precondition", answer["rejected"]["message"])
        current = c.call("project_current")
        self.assertIn("resolved", current, current)
        self.assertIsNotNone(current["resolved"])
        rows = e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": "w1"}))
        self.assertEqual(len(rows), ROWS + 1)

        # The user edits a cell the change set wrote: its revert must not undo that.
        e2e.resolved(c.call("formula_apply_edit", {"sheetId": "w1", "rowId": row1, "col": 0, "raw": "11"}))
        blocked = c.call("mcp_changeset_revert", {"seq": outcome["done"]["changesetSeq"]})
        self.assertIn("rejected", blocked, blocked)
        self.assertEqual(blocked["rejected"]["code"], "REVERT_BLOCKED")
        self.assertIn("W1", blocked["rejected"]["message"])
        self.assertIn("qty", blocked["rejected"]["message"])
        self.assertEqual(e2e.resolved(c.call("formula_cell_raw", {"sheetId": "w1", "rowId": row1,
                                                                  "colId": "qty"})), "11")
        self.assertEqual(len(e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": "w1"}))), ROWS + 1)

        # Closing leaves the .qw self-contained once the agent has gone.
        self.assertEqual(self.agent.stop(), 0)
        e2e.resolved(c.call("project_close"))
        self.assertFalse(os.path.exists(self.project + "-wal"))
        alone = os.path.join(self.root, "alone")
        os.makedirs(alone)
        copy = os.path.join(alone, "job.qw")
        shutil.copyfile(self.project, copy)
        db = sqlite3.connect(copy)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(db.execute("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = 'w1'")
                             .fetchone()[0], ROWS + 1)
            self.assertEqual(db.execute("SELECT raw FROM worksheet_cells WHERE row_id = ? AND col_id = 'qty'",
                                        (row1,)).fetchone()[0], "11")
        finally:
            db.close()
        self.assertEqual(self.desktop.terminate(), 0)
        self.assertNotIn("LOCK_POISONED", self.desktop.log_text())

    def test_desktop_writes_before_the_refresh_land_where_the_user_meant(self):
        c = self.desktop.client()
        wait_open(c)
        e2e.resolved(c.listen("external-change-refresh"))
        self.agent = Agent(self.project, self.agent_env)
        refreshed = lambda ev: any(e["event"] == "external-change-refresh" for e in ev)

        def names(sheet):
            db = sqlite3.connect(self.project)
            try:
                return db.execute(
                    "SELECT r.position, coalesce(c.raw, '') FROM worksheet_rows r LEFT JOIN worksheet_cells c "
                    "ON c.row_id = r.id AND c.col_id = 'nm' WHERE r.worksheet_id = ? ORDER BY r.position",
                    (sheet,)).fetchall()
            finally:
                db.close()

        self.agent.tool("apply_changeset", {"description": "three rows", "commands": [
            {"kind": "worksheets.create", "sheetId": "w1", "name": "W1"},
            {"kind": "worksheets.addColumn", "sheetId": "w1", "position": 1, "colId": "nm", "label": "name"},
            {"kind": "worksheets.insertRows", "sheetId": "w1", "position": 1, "rowHandles": ["a", "b", "c"]},
            {"kind": "worksheets.bulkSetCells", "sheetId": "w1", "cells": [
                {"rowHandle": h, "colId": "nm", "raw": "R" + h} for h in ("a", "b", "c")]}]})
        c.wait_events(e2e.PATIENCE, refreshed)
        self.assertTrue(refreshed(c.events), c.events)
        shown = {r["id"]: r for r in e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": "w1"}))}
        db = sqlite3.connect(self.project)
        rb = db.execute("SELECT row_id FROM worksheet_cells WHERE col_id = 'nm' AND raw = 'Rb'").fetchone()[0]
        db.close()
        self.assertIn(rb, shown)

        # The agent puts two rows on top; the user, still looking at the old
        # layout, deletes Rb, adds a row, and undoes both, without waiting
        # for the refresh.
        c.events.clear()
        self.agent.tool("apply_changeset", {"description": "two on top", "commands": [
            {"kind": "worksheets.insertRows", "sheetId": "w1", "position": 1, "rowHandles": ["n1", "n2"]},
            {"kind": "worksheets.bulkSetCells", "sheetId": "w1", "cells": [
                {"rowHandle": "n1", "colId": "nm", "raw": "N1"}, {"rowHandle": "n2", "colId": "nm", "raw": "N2"}]}]})
        for cmd, args in (("worksheet_rows_delete", {"rowId": rb}),
                          ("worksheet_rows_add", {"worksheetId": "w1"}),
                          ("formula_undo", {"sheetId": "w1"}),
                          ("formula_undo", {"sheetId": "w1"})):
            answer = c.call(cmd, args)
            if "rejected" in answer:
                # Refused once the layout moved under it: the user tries again.
                self.assertIn("changed by another program", answer["rejected"]["message"], (cmd, answer))
                answer = c.call(cmd, args)
            self.assertIn("resolved", answer, (cmd, answer))
        rows = names("w1")
        self.assertEqual([n for _, n in rows], ["N1", "N2", "Ra", "Rb", "Rc"], rows)
        self.assertEqual([p for p, _ in rows], [0, 1, 2, 3, 4], rows)

        # Work the user put inside what a change set made stops its revert.
        made = self.agent.tool("apply_changeset", {"description": "sheet z", "commands": [
            {"kind": "worksheets.create", "sheetId": "z", "name": "Z"},
            {"kind": "worksheets.addColumn", "sheetId": "z", "position": 1, "colId": "zq", "label": "q"},
            {"kind": "worksheets.insertRows", "sheetId": "z", "position": 1, "rowHandles": ["z1"]}]})
        e2e.resolved(c.call("worksheet_rows_add", {"worksheetId": "z"}))
        blocked = c.call("mcp_changeset_revert", {"seq": made["changesetSeq"]})
        self.assertEqual(blocked.get("rejected", {}).get("code"), "REVERT_BLOCKED", blocked)
        self.assertIn("Z", blocked["rejected"]["message"])
        self.assertEqual(len(e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": "z"}))), 2)

        self.assertEqual(self.agent.stop(), 0)
        self.assertEqual(self.desktop.terminate(), 0)
        self.assertNotIn("LOCK_POISONED", self.desktop.log_text())

    def file_rows(self):
        """Every sheet's rows as the file holds them: {sheet: [(position, id, value of v)]}."""
        db = sqlite3.connect(self.project)
        try:
            out = {}
            for sheet, pos, rid, raw in db.execute(
                    "SELECT r.worksheet_id, r.position, r.id, c.raw FROM worksheet_rows r LEFT JOIN worksheet_cells c "
                    "ON c.row_id = r.id AND c.col_id = 'v' ORDER BY r.worksheet_id, r.position, r.id"):
                out.setdefault(sheet, []).append((pos, rid, raw))
            return out
        finally:
            db.close()

    def test_rows_the_desktop_adds_while_the_agent_inserts_on_top_keep_distinct_places(self):
        c = self.desktop.client()
        wait_open(c)
        e2e.resolved(c.listen("external-change-refresh"))
        self.agent = Agent(self.project, self.agent_env)
        self.agent.tool("apply_changeset", {"description": "sheet s", "commands": [
            {"kind": "worksheets.create", "sheetId": "s", "name": "S"},
            {"kind": "worksheets.addColumn", "sheetId": "s", "position": 1, "colId": "v", "label": "v"},
            {"kind": "worksheets.insertRows", "sheetId": "s", "position": 1, "rowHandles": ["a", "b", "c"]},
            {"kind": "worksheets.bulkSetCells", "sheetId": "s", "cells": [
                {"rowHandle": h, "colId": "v", "raw": "R" + h} for h in ("a", "b", "c")]}]})

        # Both loops run by count: the agent puts two rows on top of S again
        # and again while the desktop adds a row and types into it, never
        # waiting for the refresh.
        agent_rounds, desktop_rounds = 40, 40
        failures = []

        def agent_writes():
            try:
                for k in range(agent_rounds):
                    self.agent.tool("apply_changeset", {"description": "two on top %d" % k, "commands": [
                        {"kind": "worksheets.insertRows", "sheetId": "s", "position": 1,
                         "rowHandles": ["x", "y"]},
                        {"kind": "worksheets.bulkSetCells", "sheetId": "s", "cells": [
                            {"rowHandle": "x", "colId": "v", "raw": "A%d-1" % k},
                            {"rowHandle": "y", "colId": "v", "raw": "A%d-2" % k}]}]})
            except Exception as e:  # reported by the main thread
                failures.append(e)

        agent = threading.Thread(target=agent_writes)
        agent.start()
        typed, refused, adds = [], [], 0
        for k in range(desktop_rounds):
            added = c.call("worksheet_rows_add", {"worksheetId": "s"})
            if "rejected" in added:
                refused.append(added)
                continue
            adds += 1
            last = e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": "s"}))[-1]["id"]
            edit = c.call("formula_apply_edit", {"sheetId": "s", "rowId": last, "col": 0, "raw": "D%d" % k})
            if "rejected" in edit:
                refused.append(edit)
            else:
                typed.append(("D%d" % k, last))
        agent.join(timeout=e2e.PATIENCE)
        self.assertFalse(agent.is_alive())
        self.assertEqual(failures, [])
        for answer in refused:
            self.assertEqual(answer["rejected"]["code"], "DATABASE_BUSY", answer)
        self.assertGreater(len(typed), 0)

        stored = self.file_rows()
        for sheet, rows in stored.items():
            self.assertEqual([p for p, _, _ in rows], list(range(len(rows))), (sheet, rows))
        s_rows = stored["s"]
        self.assertEqual(len(s_rows), 3 + 2 * agent_rounds + adds)
        values = [v for _, _, v in s_rows if v is not None]
        self.assertEqual(len(values), len(set(values)), values)
        for k in range(agent_rounds):
            self.assertIn("A%d-1" % k, values)
            self.assertIn("A%d-2" % k, values)
        for value, row in typed:
            self.assertIn((value, row), [(v, r) for _, r, v in s_rows])
        self.assertEqual([v for _, _, v in s_rows if v in ("Ra", "Rb", "Rc")], ["Ra", "Rb", "Rc"])
        shown = [r["id"] for r in e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": "s"}))]
        self.assertEqual(shown, [r for _, r, _ in s_rows])

        self.assertEqual(self.agent.stop(), 0)
        self.assertEqual(self.desktop.terminate(), 0)
        self.assertNotIn("LOCK_POISONED", self.desktop.log_text())

    def test_a_write_by_column_position_after_the_agent_adds_a_column_is_refused(self):
        c = self.desktop.client()
        wait_open(c)
        e2e.resolved(c.listen("external-change-refresh"))
        self.agent = Agent(self.project, self.agent_env)
        refreshed = lambda ev: any(e["event"] == "external-change-refresh" for e in ev)
        self.agent.tool("apply_changeset", {"description": "w1", "commands": [
            {"kind": "worksheets.create", "sheetId": "w1", "name": "W1"},
            {"kind": "worksheets.addColumn", "sheetId": "w1", "position": 1, "colId": "v", "label": "v"},
            {"kind": "worksheets.insertRows", "sheetId": "w1", "position": 1, "rowHandles": ["r"]}]})
        c.wait_events(e2e.PATIENCE, refreshed)
        self.assertTrue(refreshed(c.events), c.events)
        row = e2e.resolved(c.call("worksheet_rows_list", {"worksheetId": "w1"}))[0]["id"]
        # The user sees column v at position 0 and types into it.
        e2e.resolved(c.call("formula_apply_edit", {"sheetId": "w1", "rowId": row, "col": 0, "raw": "seen"}))

        def cells():
            db = sqlite3.connect(self.project)
            try:
                return sorted(db.execute("SELECT col_id, raw FROM worksheet_cells WHERE row_id = ?", (row,)))
            finally:
                db.close()

        # The agent puts a column in front; the user's next write by
        # position, sent before any refresh, must not land in it. (The
        # watcher's own refresh comes every 10 s; the write follows the
        # agent's answer at once.)
        for k, (cmd, args) in enumerate((
                ("formula_apply_edit", {"sheetId": "w1", "rowId": row, "col": 0, "raw": "typed"}),
                ("formula_apply_range", {"sheetId": "w1", "edits": [{"rowId": row, "col": 0, "raw": "typed"}]}))):
            self.agent.tool("apply_changeset", {"description": "column in front %d" % k, "commands": [
                {"kind": "worksheets.addColumn", "sheetId": "w1", "position": 1, "colId": "new%d" % k,
                 "label": "new%d" % k}]})
            answer = c.call(cmd, args)
            self.assertIn("rejected", answer, (cmd, answer))
            self.assertEqual(answer["rejected"]["code"], "DATABASE_BUSY", answer)
            self.assertIn("changed by another program", answer["rejected"]["message"], answer)
            self.assertEqual(cells(), [("v", "seen")])

        self.assertEqual(self.agent.stop(), 0)
        self.assertEqual(self.desktop.terminate(), 0)
        self.assertNotIn("LOCK_POISONED", self.desktop.log_text())


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(argv=sys.argv[:1], verbosity=2)

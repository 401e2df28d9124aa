#!/usr/bin/env python3
"""A working session through the desktop program, then its XLSX export read
back with an independent reader: every formula must name the cells the
program computes and every stored result must be the program's own value.

The session builds a priced sheet whose rate column looks prices up in a
keyed sheet, renames the looked-up column and the keyed sheet, deletes a
column, has the agent (qw_mcp, open on the same file) insert a row above the
others and overwrite the formula that sums the drawing's lines, moves a
markup of the drawing sheet to another page, reverts that overwrite, replaces
the sum, moves another markup, undoes the replacement, moves the key to
another column, edits a key cell and copies the priced sheet. Restored and
copied formulas must name the cells they named before the rows moved. A
second session has the agent delete lines of the drawing and the desktop
revert each deletion: a default naming a line must follow it and come back.

No spreadsheet program recomputes the workbook here: its formulas are
compared with the cells they must name, and its stored results with the
program's values. The check column's default formula names a line of the
drawing sheet: it must follow that line as the markups move.

Usage: workbook_after_edits_test.py <quarrow binary> <scripts dir> <qw_mcp binary>
Needs openpyxl (Debian's python3-openpyxl, hence the system interpreter).
"""
import hashlib
import json
import math
import os
import shutil
import sys
import tempfile
import time
import unittest
import warnings

try:
    import openpyxl
except ImportError as e:  # the check must not pass silently
    print("workbook_after_edits_test: openpyxl is missing (%s); install python3-openpyxl" % e, file=sys.stderr)
    sys.exit(1)

import end_to_end_test as e2e  # reads the quarrow binary and scripts dir from argv
from desktop_agent_test import Agent  # reads the qw_mcp binary from argv

WAIT = 180  # seconds; a slow CI machine under sanitizers


def letters(index):
    """Column letters of a 0-based column index."""
    out = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        out = chr(ord("A") + rest) + out
    return out


def number_of(value):
    """The number a cell value of the program holds, else None."""
    return value.get("value") if value.get("kind") == "Number" else None


class Grid:
    """One sheet as the program shows it: rows and columns in position order,
    each cell's solved value, and the stored cells' shown texts."""

    def __init__(self, sheet_id, name, rows, columns, values, texts):
        self.id, self.name = sheet_id, name
        self.rows = [r["id"] for r in rows]
        self.columns = columns
        self.col_ids = [c["id"] for c in columns]
        self.values = values  # (row id, col id) -> value JSON
        self.texts = texts    # (row id, col id) -> shown raw of a stored cell

    def row_of(self, row_id):
        return self.rows.index(row_id)

    def col_of(self, col_id):
        return self.col_ids.index(col_id)

    def at(self, row_id, col_id, workbook=False):
        """A1 reference of a cell: the program counts rows from the first
        data row, the workbook below its header row."""
        return "%s%d" % (letters(self.col_of(col_id)), self.row_of(row_id) + (2 if workbook else 1))

    def span(self, start, end, col_id, workbook=False):
        """A range of one column between two rows. When rows move, a range
        keeps its corners, so in the workbook's text the bottom one may come
        first; the program's shown text puts the top one first."""
        if not workbook and self.row_of(start) > self.row_of(end):
            start, end = end, start
        return "%s:%s" % (self.at(start, col_id, workbook), self.at(end, col_id, workbook))

    def number(self, row_id, col_id):
        return number_of(self.values[(row_id, col_id)])

    def column_numbers(self, col_id, between=None):
        rows = self.rows
        if between:
            top, bottom = sorted(self.row_of(r) for r in between)
            rows = rows[top:bottom + 1]
        return [self.number(r, col_id) for r in rows]


class WorkbookAfterEdits(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qw_book_")
        self.project = os.path.join(self.root, "job.qw")
        first = e2e.Program(self.root)
        e2e.resolved(first.client().call("project_create", {"filePath": self.project, "name": "Job"}))
        self.assertEqual(first.terminate(), 0)
        self.desktop = e2e.Program(self.root, [self.project])
        self.agent = None

    def tearDown(self):
        if self.agent and self.agent.proc.poll() is None:
            self.agent.proc.kill()
        if self.desktop.proc.poll() is None:
            self.desktop.proc.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    # ------------------------------------------------------------ helpers

    def call(self, cmd, args):
        return e2e.resolved(self.c.call(cmd, args, timeout=WAIT))

    def streamed(self, cmd, args):
        """Calls a command that answers with a solve stream and waits for the
        stream's terminal, which must be ok."""
        call_id = self.call(cmd, args)["callId"]

        def mine(events):
            return [e["payload"] for e in events if e["event"] == "solve-stream-event" and
                    e["payload"].get("callId", e["payload"].get("event", {}).get("callId")) == call_id]

        self.c.wait_events(WAIT, lambda ev: any(p["kind"] == "terminal" for p in mine(ev)))
        events = mine(self.c.events)
        self.c.events = [e for e in self.c.events if e["event"] != "solve-stream-event" or
                         e["payload"] not in events]
        terminals = [p for p in events if p["kind"] == "terminal"]
        self.assertEqual(len(terminals), 1, (cmd, events))
        self.assertEqual(terminals[0]["terminal"], {"status": "ok"}, (cmd, events))
        return [ch for p in events if p["kind"] != "terminal" for ch in p["event"]["changes"]]

    def sheet(self, name, columns):
        sheet_id = self.call("worksheets_create", {"name": name, "kind": "custom"})["id"]
        for position, (col_id, label) in enumerate(columns):
            self.call("worksheet_columns_upsert", {"column": {
                "id": col_id, "worksheetId": sheet_id, "label": label, "source": {"kind": "user"},
                "defaultFormula": None, "isKey": False, "format": None, "decimals": None,
                "position": position}})
        return sheet_id

    def rows(self, sheet_id):
        return [r["id"] for r in self.call("worksheet_rows_list", {"worksheetId": sheet_id})]

    def fill(self, sheet_id, raws):
        """One row per list of raws, added at the end, written in one edit."""
        for _ in raws:
            self.call("worksheet_rows_add", {"worksheetId": sheet_id})
        row_ids = self.rows(sheet_id)[-len(raws):]
        edits = [{"rowId": row_id, "col": col, "raw": raw}
                 for row_id, row in zip(row_ids, raws) for col, raw in enumerate(row) if raw is not None]
        self.streamed("formula_apply_range", {"sheetId": sheet_id, "edits": edits})
        return row_ids

    def grid(self, sheet_id):
        """The sheet as the program solves it now: every cell of it through
        the viewport solve, column defaults included."""
        name = next(w["name"] for w in self.call("worksheets_list", {}) if w["id"] == sheet_id)
        rows = self.call("worksheet_rows_list", {"worksheetId": sheet_id})
        columns = self.call("worksheet_columns_list", {"worksheetId": sheet_id})
        cells = [{"sheetId": sheet_id, "rowId": r["id"], "colId": c["id"]} for r in rows for c in columns]
        values = {(k["rowId"], k["colId"]): {"kind": "Empty"} for k in cells}
        for change in self.streamed("solve_viewport_stream", {"req": {"cells": cells, "worldEpoch": 0}}):
            key = change["key"]
            if key["sheet_id"] == sheet_id:
                values[(key["row_id"], key["col"])] = change["value"]
        texts = {(s["key"]["row_id"], s["key"]["col"]): s["raw"]
                 for s in self.call("formula_snapshot_sheet_cells", {"sheetId": sheet_id})}
        return Grid(sheet_id, name, rows, columns, values, texts)

    def open_session(self):
        """The desktop's client, once the project is open, listening."""
        self.c = self.desktop.client()
        deadline = time.monotonic() + WAIT
        while self.c.call("project_current").get("resolved") is None and time.monotonic() < deadline:
            time.sleep(0.05)
        for event in ("solve-stream-event", "external-change-refresh", "import-finished"):
            self.call("plugin:event|listen", {"event": event, "handler": 0})

    def drawing_with_three_lines(self, page_count):
        """A drawing A-101 with three lines m1, m2, m3 (1, 2 and 0.5 m) on its
        first page, measured at 1:100: its content hash and its live sheet."""
        drawings = os.path.join(self.root, "drawings")
        os.makedirs(drawings)
        pdf = b"%PDF-1.4\n% two pages of plan\n"
        with open(os.path.join(drawings, "A-101.pdf"), "wb") as f:
            f.write(pdf)
        content_hash = hashlib.sha256(pdf).hexdigest()
        self.call("sources_add", {"path": drawings, "kind": "folder", "label": None})
        imported = lambda ev: any(e["event"] == "import-finished" for e in ev)
        self.c.wait_events(WAIT, imported)
        self.assertTrue(imported(self.c.events), self.c.events)
        plan = self.call("worksheets_ensure_live", {"contentHash": content_hash})["id"]
        self.call("page_scale_set_all", {"contentHash": content_hash, "pageCount": page_count, "ratio": 100,
                                         "unit": "m"})
        for n, (markup, length) in enumerate([("m1", 72), ("m2", 144), ("m3", 36)]):
            stamp = "2026-01-01 00:00:0%d" % n
            self.call("markups_apply_change", {"change": {"kind": "save", "markup": {
                "id": markup, "contentHash": content_hash, "page": 0, "type": "line",
                "data": json.dumps({"type": "line", "p1": {"x": 0, "y": 0}, "p2": {"x": length, "y": 0}}),
                "createdAt": stamp, "updatedAt": stamp}}, "activeSheetId": plan})
        return content_hash, plan

    # --------------------------------------------------------------- tests

    def test_export_names_the_cells_the_program_computes(self):
        self.open_session()
        content_hash, plan = self.drawing_with_three_lines(page_count=2)
        plan_rows = {r["markupId"]: r["id"] for r in self.call("worksheet_rows_list", {"worksheetId": plan})}
        self.assertEqual(len(plan_rows), 3)
        plan_qty = next(c["id"] for c in self.call("worksheet_columns_list", {"worksheetId": plan})
                        if c["label"] == "Quantity")

        # A keyed price sheet (promoted while its key is still the name) and
        # a cost sheet whose rate column looks the item's price up by code.
        prices = self.sheet("Prices", [("p-name", "Name"), ("p-code", "Code"), ("p-price", "Price")])
        pipe, valve, tee = self.fill(prices, [["Pipe", "P1", "10"], ["Valve", "V1", "7"], ["Tee", "T1", "3"]])
        self.call("formula_set_lookup_table", {"sheetId": prices, "promoted": True})
        costs = self.sheet("Costs", [("c-note", "Note"), ("c-item", "Item"), ("c-qty", "Qty"),
                                     ("c-rate", "Rate"), ("c-total", "Total"), ("c-check", "Check")])
        r1, r2, r3, r4, r5 = self.fill(costs, [
            ["first", "P1", "2", None, None, "=E1*2"],
            ["second", "V1", "3", None, None, "=SUM(E1:E2)"],
            ["third", "K2", "4", None, None, "=Prices!C1+SUM(Prices![:Price])"],
            ["fourth", "P1", "1", None, None, "='A-101'!C1+SUM('A-101'!C1:C2)"],
            ["fifth", "V1", "6", None, None, "=SUM([:Qty])+[Qty]"],
        ])
        self.streamed("worksheets_set_column_default_formula",
                      {"sheetId": costs, "columnId": "c-rate", "formula": "=Prices.Price([Item])"})
        self.streamed("worksheets_set_column_default_formula",
                      {"sheetId": costs, "columnId": "c-total", "formula": "=[Qty]*[Rate]"})
        # The check of a row without one of its own reads the second line.
        self.streamed("worksheets_set_column_default_formula",
                      {"sheetId": costs, "columnId": "c-check", "formula": "='A-101'!C2"})

        # Renames: the looked-up column, then the keyed sheet.
        self.call("formula_column_rename", {"sheetId": prices, "colId": "p-price", "newName": "Cost"})
        self.call("worksheets_rename", {"id": prices, "newName": "Rates"})
        defaults = {c["id"]: c["defaultFormula"] for c in self.call("worksheet_columns_list", {"worksheetId": costs})}
        # A keyed lookup names its column as the column is labelled.
        self.assertEqual(defaults["c-rate"], "=Rates.Cost([Item])")
        self.assertEqual(defaults["c-total"], "=[Qty]*[Rate]")
        self.assertEqual(defaults["c-check"], "='A-101'!C2")

        # The note column goes: every column after it moves one to the left.
        self.call("worksheet_columns_delete", {"columnId": "c-note"})

        # The agent inserts a row above all the others, then overwrites the
        # formula that sums the drawing's lines (reverted below, once the
        # lines have moved).
        agent_env = dict(os.environ)
        agent_env["QW_MCP_WRITE_BUSY_TIMEOUT_MS"] = "60000"
        self.agent = Agent(self.project, agent_env)
        refreshed = lambda ev: any(e["event"] == "external-change-refresh" for e in ev)
        self.agent.tool("apply_changeset", {"description": "a row on top", "commands": [
            {"kind": "worksheets.insertRows", "sheetId": costs, "position": 1, "rowHandles": ["top"]},
            {"kind": "worksheets.bulkSetCells", "sheetId": costs, "cells": [
                {"rowHandle": "top", "colId": "c-item", "raw": "V1"},
                {"rowHandle": "top", "colId": "c-qty", "raw": "5"}]}]})
        self.c.wait_events(WAIT, refreshed)
        self.assertTrue(refreshed(self.c.events), self.c.events)
        self.c.events = [e for e in self.c.events if e["event"] != "external-change-refresh"]
        overwrite = self.agent.tool("apply_changeset", {"description": "the sum overwritten", "commands": [
            {"kind": "worksheets.setCell", "sheetId": costs, "rowId": r4, "colId": "c-check", "raw": "=999"}]})
        self.c.wait_events(WAIT, refreshed)
        self.assertTrue(refreshed(self.c.events), self.c.events)
        self.assertEqual(self.agent.stop(), 0)
        top = self.rows(costs)[0]
        self.assertNotIn(top, (r1, r2, r3, r4, r5))

        def move_line(markup, length, page, created):
            self.call("markups_apply_change", {"change": {"kind": "save", "markup": {
                "id": markup, "contentHash": content_hash, "page": page, "type": "line",
                "data": json.dumps({"type": "line", "p1": {"x": 0, "y": 0}, "p2": {"x": length, "y": 0}}),
                "createdAt": created, "updatedAt": "2026-01-01 00:01:00"}}, "activeSheetId": plan})

        # The first line moves to the second page, behind the other two,
        # while the cost sheet that sums the lines is on screen; then the
        # agent's overwrite is reverted.
        self.grid(costs)
        move_line("m1", 72, 1, "2026-01-01 00:00:00")
        self.assertEqual(self.rows(plan), [plan_rows["m2"], plan_rows["m3"], plan_rows["m1"]])
        e2e.resolved(self.c.call("mcp_changeset_revert", {"seq": overwrite["changesetSeq"]}, timeout=WAIT))
        # The user replaces the sum, the third line follows the first, and
        # the replacement is undone.
        self.streamed("formula_apply_edit", {"sheetId": costs, "rowId": r4, "col": 4, "raw": "=0"})
        move_line("m3", 36, 1, "2026-01-01 00:00:02")
        self.assertEqual(self.rows(plan), [plan_rows["m2"], plan_rows["m1"], plan_rows["m3"]])
        self.streamed("formula_undo", {"sheetId": costs})
        # Solved again, the sum of the lines reads them in their new order.
        moved, shown = self.grid(plan), self.grid(costs)
        m1, m2 = plan_rows["m1"], plan_rows["m2"]
        self.assertAlmostEqual(shown.number(r4, "c-check"),
                               moved.number(m1, plan_qty) + sum(moved.column_numbers(plan_qty, (m1, m2))),
                               delta=1e-9)

        # A price edited under the first key; then the code becomes the key
        # and codes are edited under it, the first edit making a duplicate
        # key, the second taking it away.
        self.streamed("formula_apply_edit", {"sheetId": prices, "rowId": valve, "col": 2, "raw": "8"})
        self.call("formula_set_key_column", {"sheetId": prices, "colId": "p-code"})
        duplicates = lambda: self.call("worksheets_get_duplicate_keys", {"worksheetId": prices})
        self.assertEqual(duplicates(), [])
        self.streamed("formula_apply_edit", {"sheetId": prices, "rowId": tee, "col": 1, "raw": "P1"})
        self.assertEqual(duplicates(), [{"key": "P1", "rowIds": [pipe, tee]}])
        self.streamed("formula_apply_edit", {"sheetId": prices, "rowId": tee, "col": 1, "raw": "K2"})
        self.assertEqual(duplicates(), [])
        # Every key the column has held is among the key options, in the
        # order first seen.
        ledger = {s["id"]: s for s in self.call("property_schemas_list", {})}.get("dbkey:%s:p-code" % prices)
        self.assertIsNotNone(ledger)
        self.assertEqual((ledger["label"], ledger["options"]), ("Rates.Code", ["P1", "V1", "T1", "K2"]))

        # A copy of the priced sheet.
        copy = self.call("worksheets_duplicate", {"worksheetId": costs})["id"]

        # What the program computes now.
        costs_grid, rates_grid, plan_grid = self.grid(costs), self.grid(prices), self.grid(plan)
        copy_grid = self.grid(copy)
        self.assertEqual(rates_grid.name, "Rates")
        self.assertEqual(costs_grid.rows, [top, r1, r2, r3, r4, r5])
        self.assertEqual(costs_grid.col_ids, ["c-item", "c-qty", "c-rate", "c-total", "c-check"])
        grids = {g.id: g for g in (costs_grid, rates_grid, plan_grid, copy_grid)}

        # Each formula as the program should show it, as the workbook should
        # state it, and the value it must have, worked out here from the
        # cells it names.
        C, R, P = costs_grid, rates_grid, plan_grid
        price_of = {R.values[(r, "p-code")]["value"]: R.number(r, "p-price") for r in R.rows}
        # A keyed lookup is written as a lookup of the item over the key
        # column's cells, giving the looked-up column's cell beside it.
        bounded = lambda col: "Rates!${0}$2:${0}${1}".format(letters(R.col_of(col)), len(R.rows) + 1)
        lookup = "=_xlfn.XLOOKUP({item},%s,%s,NA())" % (bounded("p-code"), bounded("p-price"))
        expected = {}  # (sheet, row, col) -> (shown text or None for a default, workbook text, value)
        for row in C.rows:
            rate = lambda row=row: price_of[C.values[(row, "c-item")]["value"]]
            expected[(costs, row, "c-rate")] = (None, lookup.format(item=C.at(row, "c-item", True)), rate)
            expected[(costs, row, "c-total")] = (
                None, "=%s*%s" % (C.at(row, "c-qty", True), C.at(row, "c-rate", True)),
                lambda row=row, rate=rate: C.number(row, "c-qty") * rate())
        checks = {
            r1: ("=%s*2" % C.at(r1, "c-total"), "=%s*2" % C.at(r1, "c-total", True),
                 lambda: C.number(r1, "c-total") * 2),
            r2: ("=SUM(%s)" % C.span(r1, r2, "c-total"), "=SUM(%s)" % C.span(r1, r2, "c-total", True),
                 lambda: sum(C.column_numbers("c-total", (r1, r2)))),
            # A whole column is written as its data rows, the header left out.
            r3: ("=Rates!%s+SUM(Rates![:Cost])" % R.at(pipe, "p-price"),
                 "=Rates!%s+SUM(%s)" % (R.at(pipe, "p-price", True), bounded("p-price")),
                 lambda: R.number(pipe, "p-price") + sum(R.column_numbers("p-price"))),
            r4: ("='A-101'!%s+SUM('A-101'!%s)" % (P.at(plan_rows["m1"], plan_qty),
                                                   P.span(plan_rows["m1"], plan_rows["m2"], plan_qty)),
                 "='A-101'!%s+SUM('A-101'!%s)" % (P.at(plan_rows["m1"], plan_qty, True),
                                                   P.span(plan_rows["m1"], plan_rows["m2"], plan_qty, True)),
                 lambda: P.number(plan_rows["m1"], plan_qty) +
                 sum(P.column_numbers(plan_qty, (plan_rows["m1"], plan_rows["m2"])))),
            r5: ("=SUM([:Qty])+[Qty]", "=SUM(${0}$2:${0}${1})+{2}".format(letters(C.col_of("c-qty")),
                                                                          len(C.rows) + 1, C.at(r5, "c-qty", True)),
                 lambda: sum(C.column_numbers("c-qty")) + C.number(r5, "c-qty")),
        }
        checks[top] = (None, "='A-101'!%s" % P.at(plan_rows["m2"], plan_qty, True),
                       lambda: P.number(plan_rows["m2"], plan_qty))
        for row, want in checks.items():
            expected[(costs, row, "c-check")] = want
        # The edited key is the one a lookup finds.
        self.assertEqual(price_of, {"P1": 10, "V1": 8, "K2": 3})
        # The copy: the same cells in the same places under ids of its own,
        # with the same texts, values and workbook formulas (its references
        # to its own sheet naming its own cells).
        K = copy_grid
        self.assertEqual(([c["label"] for c in K.columns], len(K.rows)),
                         ([c["label"] for c in C.columns], len(C.rows)))
        copy_of = lambda row, col: (K.rows[C.row_of(row)], K.col_ids[C.col_of(col)])
        for (sheet_id, row, col), (shown, book, _) in list(expected.items()):
            if sheet_id == costs:
                expected[(copy,) + copy_of(row, col)] = (shown, book, lambda row=row, col=col: C.number(row, col))

        problems = []
        for (sheet_id, row, col), (shown, _, value) in expected.items():
            g = grids[sheet_id]
            where = "%s!%s" % (g.name, g.at(row, col))
            got = g.number(row, col)
            try:
                value = value()
            except (TypeError, KeyError) as e:  # a named cell holds no number
                value = "nothing (%r)" % e
            if got is None or isinstance(value, str) or not math.isclose(got, value, rel_tol=1e-12):
                problems.append("%s: the program computes %r, the cells it names give %r" % (
                    where, g.values[(row, col)], value))
            if shown is not None and g.texts.get((row, col)) != shown:
                problems.append("%s: shown as %r, expected %r" % (where, g.texts.get((row, col)), shown))

        # The workbook, read back.
        out = os.path.join(self.root, "job.xlsx")
        order = [costs, prices, plan, copy]
        self.call("worksheets_export_xlsx", {"request": {"worksheetIds": order, "path": out}})
        formulas = openpyxl.load_workbook(out)
        results = openpyxl.load_workbook(out, data_only=True)
        self.assertEqual(formulas.sheetnames, ["Costs", "Rates", "A-101", K.name])
        for sheet_id in order:
            g = grids[sheet_id]
            ws, wr = formulas[g.name], results[g.name]
            labels = [ws.cell(row=1, column=k + 1).value for k in range(len(g.columns))]
            if labels != [c["label"] for c in g.columns]:
                problems.append("%s: header %r" % (g.name, labels))
            seen = set()
            for i, row in enumerate(g.rows):
                for k, col in enumerate(g.col_ids):
                    cell, stored = ws.cell(row=i + 2, column=k + 1), wr.cell(row=i + 2, column=k + 1).value
                    seen.add(cell.coordinate)
                    where = "%s!%s" % (g.name, cell.coordinate)
                    value = g.values[(row, col)]
                    want = expected.get((sheet_id, row, col))
                    if want is not None:
                        if cell.data_type != "f" or cell.value != want[1]:
                            problems.append("%s: %r, expected the formula %r" % (where, cell.value, want[1]))
                    elif cell.data_type == "f":
                        problems.append("%s: unexpected formula %r" % (where, cell.value))
                    if value["kind"] == "Empty":
                        if stored not in (None, ""):
                            problems.append("%s: holds %r where the program shows nothing" % (where, stored))
                    elif value["kind"] == "Number":
                        if isinstance(stored, bool) or not isinstance(stored, (int, float)) or \
                                not math.isclose(stored, value["value"], rel_tol=1e-14):
                            problems.append("%s: holds %r, the program computes %r" % (where, stored, value))
                    elif stored != value.get("value"):
                        problems.append("%s: holds %r, the program computes %r" % (where, stored, value))
            for extra in sorted({c.coordinate for r in ws.iter_rows(min_row=2) for c in r
                                 if c.value is not None} - seen):
                problems.append("%s!%s: unexpected %r" % (g.name, extra, ws[extra].value))
        if problems:
            self.fail("%d problem(s):\n%s" % (len(problems), "\n".join(problems)))

        self.assertEqual(self.desktop.terminate(), 0)
        self.assertNotIn("ERROR", self.desktop.log_text())

    def test_an_agents_markup_delete_and_its_revert_keep_the_default_on_its_line(self):
        """The agent deletes the line above the one a column default names,
        then the named line itself; the desktop reverts each. The default
        follows its line and comes back as it was."""
        self.open_session()
        content_hash, plan = self.drawing_with_three_lines(page_count=1)
        costs = self.sheet("Costs", [("c-qty", "Qty"), ("c-check", "Check")])
        (row,) = self.fill(costs, [["2", None]])
        self.streamed("worksheets_set_column_default_formula",
                      {"sheetId": costs, "columnId": "c-check", "formula": "='A-101'!C2*[Qty]"})
        default = lambda: next(c["defaultFormula"] for c in self.call("worksheet_columns_list", {"worksheetId": costs})
                               if c["id"] == "c-check")
        second_line = self.grid(costs).number(row, "c-check")

        agent_env = dict(os.environ)
        agent_env["QW_MCP_WRITE_BUSY_TIMEOUT_MS"] = "60000"
        self.agent = Agent(self.project, agent_env)
        refreshed = lambda ev: any(e["event"] == "external-change-refresh" for e in ev)
        for markup, while_deleted in (("m1", "='A-101'!C1*[Qty]"), ("m2", "='A-101'!C#REF!*[Qty]")):
            self.c.events = [e for e in self.c.events if e["event"] != "external-change-refresh"]
            deleted = self.agent.tool("apply_changeset", {"description": "a line deleted", "commands": [
                {"kind": "markups.delete", "contentHash": content_hash, "markupId": markup}]})
            self.c.wait_events(WAIT, refreshed)
            self.assertEqual(default(), while_deleted)
            e2e.resolved(self.c.call("mcp_changeset_revert", {"seq": deleted["changesetSeq"]}, timeout=WAIT))
            self.assertEqual(default(), "='A-101'!C2*[Qty]")
            self.assertAlmostEqual(self.grid(costs).number(row, "c-check"), second_line, delta=1e-9)
        self.assertEqual(self.agent.stop(), 0)
        self.assertEqual(self.desktop.terminate(), 0)
        self.assertNotIn("ERROR", self.desktop.log_text())


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)  # clients live as long as their test
    unittest.main(argv=sys.argv[:1], verbosity=2)

#!/usr/bin/env python3
"""Reads the XLSX export of the shared fixture back with an independent reader.

Usage: xlsx_read_back.py <qw_app_tests> <workbook.xlsx>

Runs the test that exports the fixture (XlsxReadBack.WritesTheSharedFixture)
with QW_XLSX_READ_BACK_OUT pointing at the workbook, then opens it with
openpyxl and compares sheet names and order, each cell's type and value or
formula, and each formula's stored result with the data below, which is
written out by hand from the fixture's definition. A missing openpyxl is a
failure, not a skip.
"""
import os
import re
import subprocess
import sys

try:
    import openpyxl
except ImportError as e:  # the check must not pass silently
    print(f"xlsx_read_back: openpyxl is missing ({e}); install python3-openpyxl", file=sys.stderr)
    sys.exit(1)

# (type, value): "s" string, "n" number, "b" boolean, "f" formula.
# A formula's entry is ("f", formula text, stored result); None: no result.
LOOKUP = "Prices!$A$2:$A$3,Prices!$B$2:$B$3,NA())"
EXPECTED = [
    ("Summary", {
        "A1": ("s", "What"), "B1": ("s", "Value"),
        "A2": ("s", "scoped"), "B2": ("f", "=SUM('Level 1'!$A$2:$A$3)+SUM('Level 2'!$A$2:$A$2)", 18),
        "A3": ("s", "kernel"),
        "B3": ("f", "=SUMPRODUCT('Level 1'!$A$2:$A$3*'Level 1'!$B$2:$B$3)"
                    "+SUMPRODUCT('Level 2'!$A$2:$A$2*'Level 2'!$B$2:$B$2)", 56),
        "A4": ("s", "cross"), "B4": ("f", "=Costs!D2+Costs!D3", 42),
        "A5": ("s", "column"), "B5": ("f", "=SUM(Costs!$B$2:$B$4)", 5),
        "A6": ("s", "other"), "B6": ("f", "=Notes!A2*2", 42),
        "A7": ("s", "text"), "B7": ("f", '="XLOOKUP("&"x"', "XLOOKUP(x"),
        "A8": ("s", "lookup"), "B8": ("f", '=_xlfn.IFNA(_xlfn.XLOOKUP("Valve",' + LOOKUP + ',0)', 7),
    }),
    ("Costs", {
        "A1": ("s", "Item"), "B1": ("s", "Units"), "C1": ("s", "Rate"), "D1": ("s", "Total"), "E1": ("s", "Len"),
        "A2": ("s", "Pipe"), "B2": ("n", 2), "C2": ("f", "=_xlfn.XLOOKUP(A2," + LOOKUP, 10.5),
        "D2": ("f", "=B2*C2", 21), "E2": ("n", 4.25),
        "A3": ("s", "Valve"), "B3": ("n", 3), "C3": ("f", "=_xlfn.XLOOKUP(A3," + LOOKUP, 7),
        "D3": ("f", "=B3*C3", 21), "E3": ("f", "=#DIV/0!", "#DIV/0!"),
        "A4": ("s", "Note"), "B4": ("b", True), "C4": ("s", "=SUM("), "D4": ("f", "=1/0", "#DIV/0!"),
        "E4": ("s", "#CYCLE!"),
    }),
    ("Prices", {
        "A1": ("s", "Code"), "B1": ("s", "Price"),
        "A2": ("s", "Pipe"), "B2": ("n", 10.5),
        "A3": ("s", "Valve"), "B3": ("n", 7),
    }),
    ("Level 1", {
        "A1": ("s", "Qty"), "B1": ("s", "Cost"),
        "A2": ("n", 5), "B2": ("n", 2),
        "A3": ("n", 6), "B3": ("n", 3),
    }),
    ("Level 2", {
        "A1": ("s", "Qty"), "B1": ("s", "Cost"),
        "A2": ("n", 7), "B2": ("n", 4),
    }),
]


def check(path):
    problems = []
    formulas = openpyxl.load_workbook(path)
    results = openpyxl.load_workbook(path, data_only=True)
    names = [name for name, _ in EXPECTED]
    if formulas.sheetnames != names:
        problems.append(f"sheets {formulas.sheetnames}, expected {names}")
        return problems
    for name, cells in EXPECTED:
        ws, wr = formulas[name], results[name]
        present = {c.coordinate for row in ws.iter_rows() for c in row if c.value is not None}
        for extra in sorted(present - set(cells)):
            problems.append(f"{name}!{extra}: unexpected {ws[extra].value!r}")
        for at, want in cells.items():
            cell = ws[at]
            kind, value = cell.data_type, cell.value
            if want[0] == "f":
                if kind != "f" or value != want[1]:
                    problems.append(f"{name}!{at}: {kind} {value!r}, expected formula {want[1]!r}")
                stored = wr[at].value
                if want[2] is None:
                    if stored not in (None, ""):
                        problems.append(f"{name}!{at}: stored result {stored!r}, expected none")
                elif stored != want[2]:
                    problems.append(f"{name}!{at}: stored result {stored!r}, expected {want[2]!r}")
            elif kind != want[0] or value != want[1] or (want[0] == "n" and isinstance(value, bool)):
                problems.append(f"{name}!{at}: {kind} {value!r}, expected {want[0]} {want[1]!r}")
    problems += column_problems(formulas)
    return problems


# A column from the first data row, "Sheet!$L$2:$L$N" (the sheet name bare or
# quoted, or none for the formula's own sheet), and a whole column "L:L".
DATA_ROWS = re.compile(r"(?:(?:'((?:[^']|'')+)'|([A-Za-z_][\w.]*))!)?\$([A-Z]+)\$2:\$\3\$(\d+)")
WHOLE_COLUMN = re.compile(r"(?<![\w$])\$?[A-Z]+:\$?[A-Z]+(?![\w$])")


def column_problems(book):
    """Every column a formula names must cover the sheet's data rows exactly:
    from row 2, under the header, to the sheet's last row; never the whole
    column, which would take the header in."""
    problems = []
    for ws in book.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                if cell.data_type != "f":
                    continue
                formula = cell.value
                if WHOLE_COLUMN.search(formula):
                    problems.append(f"{ws.title}!{cell.coordinate}: a whole column in {formula!r}")
                for m in DATA_ROWS.finditer(formula):
                    sheet = m.group(1).replace("''", "'") if m.group(1) else (m.group(2) or ws.title)
                    last = book[sheet].max_row
                    if int(m.group(4)) != last:
                        problems.append(f"{ws.title}!{cell.coordinate}: {m.group(0)} ends at row {m.group(4)}, "
                                        f"{sheet}'s data at row {last}")
    return problems


def main():
    if len(sys.argv) != 3:
        print("usage: xlsx_read_back.py <qw_app_tests> <workbook.xlsx>", file=sys.stderr)
        return 2
    exe, path = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.remove(path)
    env = dict(os.environ, QW_XLSX_READ_BACK_OUT=path)
    run = subprocess.run([exe, "--gtest_filter=XlsxReadBack.WritesTheSharedFixture"], env=env)
    if run.returncode != 0 or not os.path.exists(path):
        print("xlsx_read_back: the export of the fixture failed", file=sys.stderr)
        return 1
    problems = check(path)
    for p in problems:
        print(p, file=sys.stderr)
    print(f"xlsx_read_back: {len(problems)} problem(s) in {path}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Writes a workbook the way an operator's spreadsheet program would.

Usage: make_workbook.py LAYOUT.json OUTPUT.xlsx
LAYOUT: {"rows": [[...], ...]}; row 1 holds the headers. Cells given as
{"datetime": "2026-03-02 09:01:00"} become date cells shown with seconds.
The header row is bold with a fill, panes are frozen at A2 and column B is
wide, so tests can see that edits keep formatting.
"""
import datetime
import json
import sys

import openpyxl
from openpyxl.styles import Font, PatternFill


def value(cell):
    if isinstance(cell, dict) and "datetime" in cell:
        return datetime.datetime.strptime(cell["datetime"], "%Y-%m-%d %H:%M:%S")
    return cell


def main(layout_path, output):
    with open(layout_path, encoding="utf-8") as f:
        layout = json.load(f)
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "任务"
    for r, row in enumerate(layout["rows"], start=1):
        for c, cell in enumerate(row, start=1):
            if cell is None:
                continue
            target = ws.cell(row=r, column=c, value=value(cell))
            if isinstance(cell, dict):
                target.number_format = "yyyy-mm-dd hh:mm:ss"
    for cell in ws[1]:
        cell.font = Font(bold=True)
        cell.fill = PatternFill("solid", fgColor="FFFF00")
    ws.freeze_panes = "A2"
    ws.column_dimensions["B"].width = 40
    wb.save(output)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

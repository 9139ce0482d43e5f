#!/usr/bin/python3
"""The same two operations with openpyxl, for side-by-side timing:
openpyxl_bench.py read FILE | clear FILE INDEX"""
import sys
import time

import openpyxl


def read(path):
    start = time.monotonic()
    wb = openpyxl.load_workbook(path, data_only=True)
    ws = wb.active
    headers = [c.value for c in ws[1]]
    rows = []
    for number, row in enumerate(ws.iter_rows(min_row=2, values_only=True), start=2):
        if len(row) < 2 or row[1] in (None, ""):
            continue
        item = dict(zip(headers, row))
        item["__task_row_index"] = number - 2
        item["__task_excel_row"] = number
        rows.append(item)
    print(f"rows={len(rows)} seconds={time.monotonic() - start:.6f}")


def clear(path, index):
    start = time.monotonic()
    wb = openpyxl.load_workbook(path)
    ws = wb.active
    row = index + 2
    for column in range(1, ws.max_column + 1):
        ws.cell(row=row, column=column).value = None
    wb.save(path)
    print(f"row={row} seconds={time.monotonic() - start:.6f}")


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        clear(sys.argv[2], int(sys.argv[3]))

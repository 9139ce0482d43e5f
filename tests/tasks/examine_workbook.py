#!/usr/bin/python3
"""Writes what a spreadsheet program sees of a task sheet, as one JSON object.

Used by the tests to check the workbooks the program writes through an
independent reader (openpyxl).
"""
import json
import sys

import openpyxl
from openpyxl.utils import get_column_letter


def text(value):
    if value is None:
        return None
    if hasattr(value, "isoformat"):
        return value.isoformat(sep=" ")
    return value


def main(path, output):
    wb = openpyxl.load_workbook(path)
    ws = wb.active
    widths = {}
    for index in range(1, 14):
        letter = get_column_letter(index)
        dim = ws.column_dimensions.get(letter)
        widths[letter] = dim.width if dim is not None and dim.customWidth else None
    validations = []
    for dv in ws.data_validations.dataValidation:
        validations.append({
            "type": dv.type,
            "formula1": dv.formula1,
            "sqref": str(dv.sqref),
            "allow_blank": bool(dv.allow_blank),
            "error_style": dv.errorStyle or "stop",
            "show_error": bool(dv.showErrorMessage),
            "error_title": dv.errorTitle,
            "error": dv.error,
        })
    rows = []
    for row in ws.iter_rows(min_row=1, max_row=ws.max_row, values_only=True):
        rows.append([text(v) for v in row])
    out = {
        "sheets": wb.sheetnames,
        "title": ws.title,
        "freeze_panes": ws.freeze_panes,
        "auto_filter": ws.auto_filter.ref,
        "widths": widths,
        "header_bold": [bool(c.font and c.font.b) for c in ws[1]],
        "header_fill": ws["A1"].fill.fgColor.rgb if ws["A1"].fill and ws["A1"].fill.fill_type else None,
        "validations": validations,
        "max_row": ws.max_row,
        "rows": rows,
    }
    with open(output, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

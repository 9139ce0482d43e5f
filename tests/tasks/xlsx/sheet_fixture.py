#!/usr/bin/python3
"""Workbooks written and read by openpyxl, an independent xlsx implementation.

  sheet_fixture.py make LAYOUT.json OUT.xlsx   write a workbook described by LAYOUT
  sheet_fixture.py dump FILE.xlsx OUT.json   what openpyxl reads: values (also as
                                             formulas) and layout

LAYOUT: {"sheets": [{"title", "rows": [[value, ...], ...], "bold_header",
"widths": {"A": 16}, "freeze": "A2", "filter": "A1:H9", "fills": {"C3": "FFFF00"},
"merge": ["J1:K1"], "validations": [{"formula1", "sqref"}], "row_heights": {"3": 30}}],
"active": 0, "epoch1904": false}. A value is a string, number, bool or null,
{"datetime": "2026-03-02T09:01:00", "format": "yyyy-mm-dd h:mm:ss"} or
{"formula": "=1+2"}.
"""
import datetime
import json
import sys

import openpyxl
from openpyxl.styles import Font, PatternFill
from openpyxl.utils import get_column_letter
from openpyxl.worksheet.datavalidation import DataValidation


def make(layout_path, out):
    with open(layout_path, encoding="utf-8") as f:
        layout = json.load(f)
    wb = openpyxl.Workbook()
    if layout.get("epoch1904"):
        wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    wb.remove(wb.active)
    for sheet in layout["sheets"]:
        ws = wb.create_sheet(sheet.get("title", "Sheet"))
        for r, row in enumerate(sheet.get("rows", []), start=1):
            for c, value in enumerate(row, start=1):
                if value is None:
                    continue
                cell = ws.cell(row=r, column=c)
                if isinstance(value, dict) and "datetime" in value:
                    cell.value = datetime.datetime.fromisoformat(value["datetime"])
                    if value.get("format"):
                        cell.number_format = value["format"]
                elif isinstance(value, dict) and "formula" in value:
                    cell.value = value["formula"]
                else:
                    cell.value = value
        if sheet.get("bold_header"):
            for cell in ws[1]:
                cell.font = Font(bold=True)
        for letter, width in sheet.get("widths", {}).items():
            ws.column_dimensions[letter].width = width
        for row, height in sheet.get("row_heights", {}).items():
            ws.row_dimensions[int(row)].height = height
        if sheet.get("freeze"):
            ws.freeze_panes = sheet["freeze"]
        if sheet.get("filter"):
            ws.auto_filter.ref = sheet["filter"]
        for ref, colour in sheet.get("fills", {}).items():
            ws[ref].fill = PatternFill("solid", fgColor=colour)
        for ref in sheet.get("merge", []):
            ws.merge_cells(ref)
        for v in sheet.get("validations", []):
            dv = DataValidation(type="list", formula1=v["formula1"], allow_blank=True)
            dv.add(v["sqref"])
            ws.add_data_validation(dv)
    wb.active = layout.get("active", 0)
    wb.save(out)


def plain(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)  # datetime, date, time: "2026-03-02 09:01:00"


def dump(path, out):
    values = openpyxl.load_workbook(path, data_only=True)
    styled = openpyxl.load_workbook(path)
    result = {"active": values.active.title, "sheets": {}}
    for ws in values.worksheets:
        rows = [[plain(c.value) for c in row] for row in ws.iter_rows()]
        formulas = [[plain(c.value) for c in row] for row in styled[ws.title].iter_rows()]
        result["sheets"][ws.title] = {"max_row": ws.max_row, "max_column": ws.max_column, "rows": rows,
                                      "formulas": formulas}
    ws = styled.active
    layout = {
        "freeze": ws.freeze_panes,
        "filter": ws.auto_filter.ref,
        "widths": {},
        "heights": {str(k): v.height for k, v in ws.row_dimensions.items() if v.height},
        "merged": sorted(str(m) for m in ws.merged_cells.ranges),
        "validations": [],
        "styles": {},
    }
    for index in range(1, 14):
        letter = get_column_letter(index)
        dim = ws.column_dimensions.get(letter)
        layout["widths"][letter] = dim.width if dim is not None and dim.customWidth else None
    for dv in ws.data_validations.dataValidation:
        layout["validations"].append({
            "type": dv.type, "formula1": dv.formula1, "sqref": str(dv.sqref),
            "allow_blank": bool(dv.allow_blank), "show_error": bool(dv.showErrorMessage),
            "error_style": dv.errorStyle or "stop", "error_title": dv.errorTitle, "error": dv.error,
        })
    for row in ws.iter_rows():
        for c in row:
            fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.fill_type else None
            layout["styles"][c.coordinate] = [bool(c.font.b), fill, c.number_format]
    result["layout"] = layout
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False)


if __name__ == "__main__":
    {"make": make, "dump": dump}[sys.argv[1]](sys.argv[2], sys.argv[3])

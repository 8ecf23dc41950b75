#!/usr/bin/python3
"""Workbook fixtures and independent readers for the tests.

Run with Debian's /usr/bin/python3 (it sees python3-openpyxl and python3-pil).
Nothing here uses the program under test: workbooks are written by openpyxl
and read back by openpyxl plus plain zipfile/ElementTree, so a fault in our
own package code cannot hide itself.

Subcommands
-----------
  make SPEC.json OUT.xlsx          build a workbook from a JSON description ("-" reads stdin)
  inspect FILE.xlsx [FILE ...]     one JSON report per file (a JSON list for several files)
  cells FILE.xlsx [FILE ...]       every cell value per sheet (a JSON list for several files)
  entries FILE.xlsx                the zip entries in order: name, crc, size, compressed size, method
  entry FILE.xlsx NAME             the raw bytes of one entry on standard output (exit 2 if absent)
  extract FILE.xlsx DIR            write the worksheet (workbook, cell metadata), drawing, content-types and .rels parts to DIR
                                   under flat names; {kind: [{file, part}]} (for schema validation)
  replace IN.xlsx OUT.xlsx NAME=FILE|NAME=- ...   (each pair is split at its last "=")
                                   copy a package, replacing/adding (FILE) or dropping (-) entries
  convert --to xlsx|pdf|csv --outdir DIR [--timeout S] [--any-format] FILE [FILE ...]
                                   convert a batch with ONE LibreOffice headless process; JSON report

make: the JSON description
--------------------------
{
  "sheets": [                                   # in order; the first sheet is index 0
    {
      "title": "数据 1",                         # any text Excel allows
      "kind": "worksheet",                      # or "chartsheet"
      "state": "visible",                       # or "hidden", "veryHidden"
      "cells": {
        "A1": "text", "A2": 3.5, "A3": true, "A4": "=SUM(A2:A3)",
        "A5": {"value": "=not a formula", "type": "string"},   # type string|date forces the type
        "A6": {"value": "2024-05-01T10:00:00", "type": "date"},
        "B1": {"value": "https://example.com/a.png", "hyperlink": "https://example.com/a.png"},
        "B2": {"value": "go", "hyperlink": "#'Sheet 2'!A1"},    # "#..." becomes an internal location
        "B3": {"value": null, "hyperlink": "https://x.test/"}, # a hyperlink on an empty cell
        "C1": {"value": 1, "bold": true, "fill": "FFFF00", "number_format": "0.00"}
      },
      "merged": ["D1:E2"],
      "col_widths": {"A": 30, "C": 12.5},
      "row_heights": {"1": 40},
      "freeze": "B2",                            # freeze panes at this cell
      "data_validations": [{"sqref": "F1:F10", "list": ["是", "否"]}],
      "comments": {"A1": "note", "A2": {"text": "note", "author": "me"}},
      "images": [                                # existing pictures (files read by openpyxl/PIL)
        {"cell": "B4", "path": "/abs/hopper.png", "width": 64, "height": 64},     # oneCellAnchor, px
        {"path": "/abs/hopper.png", "anchor": {"type": "twoCell", "from": "D4", "to": "F8"}},
        {"path": "/abs/hopper.png", "anchor": {"type": "absolute", "x": 0, "y": 0, "cx": 914400, "cy": 914400}}
      ],
      "charts": [{"cell": "H2", "data": "A2:A3", "data_sheet": "数据 1", "title": "t"}]  # bar charts
    },
    {"title": "Chart", "kind": "chartsheet", "chart": {"data_sheet": "数据 1", "data": "A2:A3"}},
    {"title": "Empty"}
  ],
  "active": 2,                                   # the active (and only tab-selected) sheet; default 0
  "defined_names": [{"name": "Prices", "value": "'数据 1'!$A$2:$A$3"},
                    {"name": "Local", "value": "'数据 1'!$A$1", "local_sheet": 0}]
}

inspect: the report (per file; {"file": ..., "error": "..."} when the file cannot be read)
----------------------------------------------------------------------------------------
{"file", "active_sheet_index" (workbookView activeTab, 0 when absent),
 "defined_names": [{"name", "value", "local_sheet_id" (int or null), "hidden"}],
 "sheets": [{"title", "kind" ("worksheet"/"chartsheet"/other), "state", "part",
   "max_row", "max_column",
   "cells": {"A1": {"value", "type" (string/number/bool/formula/date/error/...),
                    "hyperlink_target", "hyperlink_location",
                    "style": {"bold", "fill" (ARGB of a solid fill or null), "number_format"}}},
   "row_heights": {"1": {"height", "custom"}}, "col_widths": {"A": {"width", "custom"}},
   "merged": ["D1:E2"], "data_validations": count, "comments": {"A1": {"text", "author"}},
   "images": [{"anchor" ("oneCell"/"twoCell"/"absolute"), "from_col", "from_row", "col_off", "row_off",
               "to": {col,row,col_off,row_off} or null, "cx", "cy", "id", "name", "descr",
               "edit_as", "media" (part name), "media_size", "pixel_size" [w,h] or null, "format"}],
   "charts": count of chart frames in the drawing,
   "drawing": drawing part name or null, "drawing_count": <drawing> elements in the sheet,
   "views": {"count", "tab_selected", "top_left_cell", "active_cell", "sqref",
             "pane": {x_split, y_split, top_left_cell, active_pane, state} or null,
             "selections": [{"pane", "active_cell", "sqref"}]},
   "openpyxl_error": present only when openpyxl could not read the workbook,
   "openpyxl_mode": "read_only" only when the full load took longer than NORVELLE_OPENPYXL_SECONDS
                    (default 20): cells then come from the streaming reader, links and merges from
                    the XML, and comments are not reported}]}
Cell details (cells, comments, validations, max_row/column) come from openpyxl; everything
about parts, drawings, views, rows and columns is read from the XML itself so it is exact.
"""

import datetime
import json
import os
import posixpath
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings
import xml.etree.ElementTree as ET
import zipfile

NS = {
    "m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "pr": "http://schemas.openxmlformats.org/package/2006/relationships",
    "xdr": "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing",
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "c": "http://schemas.openxmlformats.org/drawingml/2006/chart",
}
R_ID = "{%s}id" % NS["r"]
R_EMBED = "{%s}embed" % NS["r"]


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


# ---------------------------------------------------------------- make

def _marker(cell, col_off=0, row_off=0):
    from openpyxl.drawing.spreadsheet_drawing import AnchorMarker
    from openpyxl.utils.cell import coordinate_to_tuple
    row, col = coordinate_to_tuple(cell.upper())
    return AnchorMarker(col=col - 1, colOff=col_off, row=row - 1, rowOff=row_off)


def _image(spec):
    from openpyxl.drawing.image import Image
    from openpyxl.drawing.spreadsheet_drawing import AbsoluteAnchor, TwoCellAnchor
    from openpyxl.drawing.xdr import XDRPoint2D, XDRPositiveSize2D
    img = Image(spec["path"])
    if "width" in spec:
        img.width = spec["width"]
    if "height" in spec:
        img.height = spec["height"]
    anchor = spec.get("anchor")
    if anchor is None:
        img.anchor = spec["cell"]
    elif anchor["type"] == "twoCell":
        img.anchor = TwoCellAnchor(editAs=anchor.get("edit_as"), _from=_marker(anchor["from"]),
                                   to=_marker(anchor["to"]))
    elif anchor["type"] == "absolute":
        img.anchor = AbsoluteAnchor(pos=XDRPoint2D(anchor.get("x", 0), anchor.get("y", 0)),
                                    ext=XDRPositiveSize2D(anchor["cx"], anchor["cy"]))
    else:
        img.anchor = anchor.get("cell", spec.get("cell"))
    return img


def _bar_chart(spec, wb, default_sheet):
    from openpyxl.chart import BarChart, Reference
    from openpyxl.utils.cell import range_boundaries
    data_ws = wb[spec["data_sheet"]] if "data_sheet" in spec else default_sheet
    min_col, min_row, max_col, max_row = range_boundaries(spec.get("data", "A1:A3"))
    chart = BarChart()
    if "title" in spec:
        chart.title = spec["title"]
    chart.add_data(Reference(data_ws, min_col=min_col, min_row=min_row, max_col=max_col, max_row=max_row))
    return chart


def _set_cell(ws, coord, spec):
    from openpyxl.styles import Font, PatternFill
    from openpyxl.worksheet.hyperlink import Hyperlink
    if not isinstance(spec, dict):
        spec = {"value": spec}
    cell = ws[coord]
    value = spec.get("value")
    kind = spec.get("type")
    if kind == "date" and isinstance(value, str):
        value = datetime.datetime.fromisoformat(value)
    if value is not None:
        cell.value = value
        if kind == "string":
            cell.data_type = "s"
    link = spec.get("hyperlink")
    if link is not None:
        if link.startswith("#"):
            cell.hyperlink = Hyperlink(ref=coord, location=link[1:])
        else:
            cell.hyperlink = link
        if value is None:
            # openpyxl copies the target into an empty cell, and skips a cell with neither value
            # nor style: an invisible alignment keeps the cell, and so its hyperlink.
            from openpyxl.styles import Alignment
            cell.value = None
            cell.alignment = Alignment(horizontal="general")
    if "location" in spec:
        cell.hyperlink = Hyperlink(ref=coord, location=spec["location"])
    if spec.get("bold"):
        cell.font = Font(bold=True)
    if spec.get("fill"):
        cell.fill = PatternFill("solid", fgColor=spec["fill"])
    if spec.get("number_format"):
        cell.number_format = spec["number_format"]


def make(spec, out_path):
    from openpyxl import Workbook
    from openpyxl.comments import Comment
    from openpyxl.workbook.defined_name import DefinedName
    from openpyxl.worksheet.datavalidation import DataValidation

    wb = Workbook()
    placeholder = wb.active
    sheet_specs = spec.get("sheets") or [{"title": "Sheet1"}]
    sheets = []
    for i, s in enumerate(sheet_specs):
        title = s.get("title", "Sheet%d" % (i + 1))
        if s.get("kind", "worksheet") == "chartsheet":
            sheets.append(wb.create_chartsheet(title))
        else:
            sheets.append(wb.create_sheet(title))
    wb.remove(placeholder)

    # Charts refer to other sheets, so they come after every sheet exists.
    for ws, s in zip(sheets, sheet_specs):
        if "state" in s:
            ws.sheet_state = s["state"]
        if s.get("kind", "worksheet") == "chartsheet":
            ws.add_chart(_bar_chart(s.get("chart", {}), wb, sheets[0]))
            continue
        for coord, cell_spec in s.get("cells", {}).items():
            _set_cell(ws, coord, cell_spec)
        for rng in s.get("merged", []):
            ws.merge_cells(rng)
        for letter, width in s.get("col_widths", {}).items():
            ws.column_dimensions[letter].width = width
        for row, height in s.get("row_heights", {}).items():
            ws.row_dimensions[int(row)].height = height
        if s.get("freeze"):
            ws.freeze_panes = s["freeze"]
        for dv_spec in s.get("data_validations", []):
            formula = dv_spec.get("formula") or '"%s"' % ",".join(dv_spec["list"])
            dv = DataValidation(type="list", formula1=formula, allow_blank=True)
            dv.add(dv_spec["sqref"])
            ws.add_data_validation(dv)
        for coord, comment in s.get("comments", {}).items():
            if isinstance(comment, str):
                comment = {"text": comment}
            ws[coord].comment = Comment(comment["text"], comment.get("author", "norvelle"))
        for img in s.get("images", []):
            ws.add_image(_image(img))
        for chart_spec in s.get("charts", []):
            ws.add_chart(_bar_chart(chart_spec, wb, ws), chart_spec.get("cell", "H2"))

    active = spec.get("active", 0)
    wb.active = active
    for i, ws in enumerate(sheets):
        views = getattr(ws, "views", None)
        for view in getattr(views, "sheetView", []) or []:
            view.tabSelected = (i == active)

    for dn_spec in spec.get("defined_names", []):
        dn = DefinedName(dn_spec["name"], attr_text=dn_spec["value"],
                         localSheetId=dn_spec.get("local_sheet"))
        if hasattr(wb.defined_names, "append"):
            wb.defined_names.append(dn)
        else:
            wb.defined_names.add(dn)
    wb.save(out_path)


# ---------------------------------------------------------------- package reading

def _resolve(base_part, target):
    if target.startswith("/"):
        return target.lstrip("/")
    return posixpath.normpath(posixpath.join(posixpath.dirname(base_part), target))


def _rels_name(part):
    return posixpath.join(posixpath.dirname(part), "_rels", posixpath.basename(part) + ".rels")


class Package:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path)
        # OPC part names compare case-insensitively.
        self.names = {n.lower(): n for n in self.zip.namelist()}

    def has(self, part):
        return part.lower() in self.names

    def read(self, part):
        return self.zip.read(self.names[part.lower()])

    def xml(self, part):
        return ET.fromstring(self.read(part))

    def rels(self, part):
        """{id: (type, target part or external target, external?)}"""
        name = _rels_name(part)
        if not self.has(name):
            return {}
        out = {}
        for rel in self.xml(name).findall("pr:Relationship", NS):
            external = rel.get("TargetMode") == "External"
            target = rel.get("Target", "")
            out[rel.get("Id")] = (rel.get("Type", ""), target if external else _resolve(part, target), external)
        return out

    def main_part(self):
        for rel in self._root_rels():
            if rel[0].endswith("/officeDocument"):
                return rel[1]
        return "xl/workbook.xml"

    def _root_rels(self):
        if not self.has("_rels/.rels"):
            return []
        out = []
        for rel in self.xml("_rels/.rels").findall("pr:Relationship", NS):
            out.append((rel.get("Type", ""), rel.get("Target", "").lstrip("/")))
        return out


def _int(value, default=None):
    try:
        return int(value)
    except (TypeError, ValueError):
        return default


def _num(value):
    try:
        f = float(value)
    except (TypeError, ValueError):
        return None
    return int(f) if f.is_integer() else f


def _bool_attr(value, default=False):
    if value is None:
        return default
    return value in ("1", "true")


def _col_letter(index):
    from openpyxl.utils import get_column_letter
    return get_column_letter(index)


def _views(root):
    views = root.findall("m:sheetViews/m:sheetView", NS)
    out = {"count": len(views), "tab_selected": False, "top_left_cell": None, "active_cell": None,
           "sqref": None, "pane": None, "selections": []}
    if not views:
        return out
    view = views[0]
    out["tab_selected"] = _bool_attr(view.get("tabSelected"))
    out["top_left_cell"] = view.get("topLeftCell")
    pane = view.find("m:pane", NS)
    if pane is not None:
        out["pane"] = {"x_split": _num(pane.get("xSplit")), "y_split": _num(pane.get("ySplit")),
                       "top_left_cell": pane.get("topLeftCell"), "active_pane": pane.get("activePane"),
                       "state": pane.get("state")}
    for sel in view.findall("m:selection", NS):
        out["selections"].append({"pane": sel.get("pane"), "active_cell": sel.get("activeCell"),
                                  "sqref": sel.get("sqref")})
    if out["selections"]:
        # The selection that counts is the one in the active pane (the last one otherwise).
        active_pane = out["pane"]["active_pane"] if out["pane"] else None
        chosen = out["selections"][-1]
        for sel in out["selections"]:
            if active_pane and sel["pane"] == active_pane:
                chosen = sel
        out["active_cell"] = chosen["active_cell"]
        out["sqref"] = chosen["sqref"]
    return out


def _marker_dict(el):
    if el is None:
        return None
    def child(name):
        node = el.find("xdr:" + name, NS)
        return _int(node.text.strip()) if node is not None and node.text else None
    return {"col": child("col"), "row": child("row"), "col_off": child("colOff"), "row_off": child("rowOff")}


def _drawing(pkg, part):
    images, charts = [], 0
    root = pkg.xml(part)
    rels = pkg.rels(part)
    kinds = {"oneCellAnchor": "oneCell", "twoCellAnchor": "twoCell", "absoluteAnchor": "absolute"}
    for anchor in list(root):
        local = anchor.tag.split("}")[-1]
        if local not in kinds:
            continue
        charts += len(anchor.findall(".//c:chart", NS))
        frm = _marker_dict(anchor.find("xdr:from", NS))
        to = _marker_dict(anchor.find("xdr:to", NS))
        ext = anchor.find("xdr:ext", NS)
        for pic in anchor.findall(".//xdr:pic", NS):
            cnv = pic.find("xdr:nvPicPr/xdr:cNvPr", NS)
            size = ext if ext is not None else pic.find("xdr:spPr/a:xfrm/a:ext", NS)
            blip = pic.find(".//a:blip", NS)
            media = None
            if blip is not None and blip.get(R_EMBED) in rels:
                media = rels[blip.get(R_EMBED)][1]
            info = {"anchor": kinds[local], "edit_as": anchor.get("editAs"),
                    "from_col": frm["col"] if frm else None, "from_row": frm["row"] if frm else None,
                    "col_off": frm["col_off"] if frm else None, "row_off": frm["row_off"] if frm else None,
                    "to": to,
                    "cx": _int(size.get("cx")) if size is not None else None,
                    "cy": _int(size.get("cy")) if size is not None else None,
                    "id": _int(cnv.get("id")) if cnv is not None else None,
                    "name": cnv.get("name") if cnv is not None else None,
                    "descr": cnv.get("descr") if cnv is not None else None,
                    "media": media, "media_size": None, "pixel_size": None, "format": None}
            if media and pkg.has(media):
                data = pkg.read(media)
                info["media_size"] = len(data)
                try:
                    import io
                    from PIL import Image
                    with Image.open(io.BytesIO(data)) as im:
                        info["pixel_size"] = [im.width, im.height]
                        info["format"] = im.format
                except Exception:  # a format PIL cannot read still has a size in bytes
                    pass
            images.append(info)
    return images, charts


def _json_value(value):
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


CELL_TYPES = {"s": "string", "n": "number", "b": "bool", "f": "formula", "d": "date", "e": "error",
              "inlineStr": "string", "str": "string"}


def _cells_with_content(root):
    """Coordinates whose <c> holds a value, an inline string or a formula (r attributes may be missing)."""
    from openpyxl.utils.cell import coordinate_from_string, column_index_from_string
    found = set()
    row_index = 0
    for row in root.findall("m:sheetData/m:row", NS):
        row_index = _int(row.get("r"), row_index + 1)
        col_index = 0
        for c in row.findall("m:c", NS):
            ref = c.get("r")
            if ref:
                letters, _ = coordinate_from_string(ref)
                col_index = column_index_from_string(letters)
            else:
                col_index += 1
            if any(c.find("m:" + tag, NS) is not None for tag in ("v", "is", "f")):
                found.add(_col_letter(col_index) + str(row_index))
    return found


def _openpyxl_sheet(ws, report, with_content):
    report["max_row"] = ws.max_row
    report["max_column"] = ws.max_column
    cells, comments = {}, {}
    # The stored cells only: iter_rows would make every cell of the used range (to XFD on some files).
    for _, cell in sorted(ws._cells.items()):
        if getattr(cell, "comment", None) is not None:
            comments[cell.coordinate] = {"text": cell.comment.text, "author": cell.comment.author}
        link = cell.hyperlink
        if cell.value is None and link is None:
            continue
        value, kind = cell.value, "date" if cell.is_date else CELL_TYPES.get(cell.data_type, cell.data_type)
        if link is not None and with_content is not None and cell.coordinate not in with_content:
            value, kind = None, "empty"  # openpyxl copies a hyperlink's target into an empty cell
        fill = None
        if cell.fill is not None and cell.fill.fill_type == "solid":
            fill = cell.fill.fgColor.rgb if isinstance(cell.fill.fgColor.rgb, str) else None
        cells[cell.coordinate] = {
            "value": _json_value(value),
            "type": kind,
            "hyperlink_target": link.target if link is not None else None,
            "hyperlink_location": link.location if link is not None else None,
            "style": {"bold": bool(cell.font.b), "fill": fill, "number_format": cell.number_format},
        }
    report["cells"] = cells
    report["comments"] = comments
    report["merged"] = [str(r) for r in ws.merged_cells.ranges]
    report["data_validations"] = len(ws.data_validations.dataValidation)


def _sheet_xml(pkg, part, report):
    root = pkg.xml(part)
    report["views"] = _views(root)
    report["_content"] = _cells_with_content(root)
    rels = pkg.rels(part)
    # Kept for the read-only fallback, where openpyxl reads neither links nor merges.
    links = {}
    for h in root.findall("m:hyperlinks/m:hyperlink", NS):
        rel = rels.get(h.get(R_ID))
        target = rel[1] if rel else None
        try:
            from openpyxl.utils.cell import range_boundaries
            c1, r1, c2, r2 = range_boundaries(h.get("ref", ""))
        except Exception:
            continue
        for r in range(r1, min(r2, r1 + 10000) + 1):
            for c in range(c1, min(c2, c1 + 100) + 1):
                links[_col_letter(c) + str(r)] = (target, h.get("location"))
    report["_links"] = links
    report["_merged"] = [m.get("ref") for m in root.findall("m:mergeCells/m:mergeCell", NS)]
    report["_validations"] = len(root.findall("m:dataValidations/m:dataValidation", NS))
    heights = {}
    for row in root.findall("m:sheetData/m:row", NS):
        if row.get("ht") is not None:
            heights[row.get("r")] = {"height": _num(row.get("ht")), "custom": _bool_attr(row.get("customHeight"))}
    report["row_heights"] = heights
    widths = {}
    for col in root.findall("m:cols/m:col", NS):
        lo, hi = _int(col.get("min"), 0), _int(col.get("max"), 0)
        for index in range(lo, min(hi, 16384) + 1):
            widths[_col_letter(index)] = {"width": _num(col.get("width")),
                                          "custom": _bool_attr(col.get("customWidth"))}
    report["col_widths"] = widths
    drawings = root.findall("m:drawing", NS)
    report["drawing_count"] = len(drawings)
    report["drawing"] = None
    report["images"], report["charts"] = [], 0
    for d in drawings:
        rel = rels.get(d.get(R_ID))
        if rel and pkg.has(rel[1]):
            report["drawing"] = report["drawing"] or rel[1]
            images, charts = _drawing(pkg, rel[1])
            report["images"] += images
            report["charts"] += charts


class _TooSlow(Exception):
    pass


def _load_full(path, seconds):
    """openpyxl's full load, given up after `seconds` (it is quadratic on some merged ranges)."""
    import openpyxl

    def on_alarm(signum, frame):
        raise _TooSlow()
    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        return openpyxl.load_workbook(path)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def _read_only_sheet(ws, report):
    """Cell values and styles from openpyxl's streaming reader; links and merges from the XML."""
    report["openpyxl_mode"] = "read_only"
    report["max_row"] = ws.max_row
    report["max_column"] = ws.max_column
    links = report.get("_links", {})
    cells = {}
    for row in ws.iter_rows():
        for cell in row:
            coord = getattr(cell, "coordinate", None)
            if coord is None or (cell.value is None and coord not in links):
                continue
            fill = None
            if cell.fill is not None and cell.fill.fill_type == "solid":
                fill = cell.fill.fgColor.rgb if isinstance(cell.fill.fgColor.rgb, str) else None
            target, location = links.get(coord, (None, None))
            cells[coord] = {
                "value": _json_value(cell.value),
                "type": "empty" if cell.value is None else
                        "date" if cell.is_date else CELL_TYPES.get(cell.data_type, cell.data_type),
                "hyperlink_target": target, "hyperlink_location": location,
                "style": {"bold": bool(cell.font.b), "fill": fill, "number_format": cell.number_format},
            }
    for coord, (target, location) in links.items():
        if coord not in cells:
            cells[coord] = {"value": None, "type": "empty", "hyperlink_target": target,
                            "hyperlink_location": location,
                            "style": {"bold": False, "fill": None, "number_format": "General"}}
    report["cells"] = cells
    report["merged"] = report.get("_merged", [])
    report["data_validations"] = report.get("_validations", 0)


def inspect_file(path):
    pkg = Package(path)
    wb_part = pkg.main_part()
    wb_root = pkg.xml(wb_part)
    wb_rels = pkg.rels(wb_part)
    view = wb_root.find("m:bookViews/m:workbookView", NS)
    report = {"file": path, "active_sheet_index": _int(view.get("activeTab"), 0) if view is not None else 0,
              "defined_names": [], "sheets": []}
    for dn in wb_root.findall("m:definedNames/m:definedName", NS):
        report["defined_names"].append({"name": dn.get("name"), "value": dn.text,
                                        "local_sheet_id": _int(dn.get("localSheetId")),
                                        "hidden": _bool_attr(dn.get("hidden"))})
    read_only, openpyxl_error = False, None
    try:
        wb = _load_full(path, float(os.environ.get("NORVELLE_OPENPYXL_SECONDS", "20")))
    except _TooSlow:
        read_only = True
    except Exception as exc:  # the XML view is still worth reporting
        wb, openpyxl_error = None, "%s: %s" % (type(exc).__name__, exc)
    if read_only:
        try:
            import openpyxl
            wb = openpyxl.load_workbook(path, read_only=True)
        except Exception as exc:
            wb, openpyxl_error = None, "%s: %s" % (type(exc).__name__, exc)
    for sheet in wb_root.findall("m:sheets/m:sheet", NS):
        rel = wb_rels.get(sheet.get(R_ID))
        part = rel[1] if rel else None
        kind = rel[0].rsplit("/", 1)[-1] if rel else None
        s = {"title": sheet.get("name"), "kind": kind, "state": sheet.get("state", "visible"), "part": part,
             "max_row": None, "max_column": None, "cells": {}, "comments": {}, "merged": [],
             "data_validations": 0}
        if part and pkg.has(part):
            _sheet_xml(pkg, part, s)
        if wb is not None and kind == "worksheet" and s["title"] in wb.sheetnames:
            if read_only:
                _read_only_sheet(wb[s["title"]], s)
            else:
                _openpyxl_sheet(wb[s["title"]], s, s.get("_content"))
        for key in ("_content", "_links", "_merged", "_validations"):
            s.pop(key, None)
        if openpyxl_error:
            s["openpyxl_error"] = openpyxl_error
        report["sheets"].append(s)
    return report


def cells_file(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    sheets = []
    for ws in wb.worksheets:
        values = {}
        for _, cell in sorted(ws._cells.items()):
            if cell.value is not None:
                values[cell.coordinate] = _json_value(cell.value)
        sheets.append({"title": ws.title, "cells": values})
    return {"file": path, "sheets": sheets}


def per_file(function, paths):
    out = []
    for path in paths:
        try:
            out.append(function(path))
        except Exception as exc:  # odd workbooks are reported, never crash the batch
            out.append({"file": path, "error": "%s: %s" % (type(exc).__name__, exc)})
    return out[0] if len(out) == 1 else out


def entries(path):
    with zipfile.ZipFile(path) as z:
        return [{"name": i.filename, "crc": i.CRC, "size": i.file_size, "compressed_size": i.compress_size,
                 "method": i.compress_type} for i in z.infolist()]


SCHEMA_CONTENT_TYPES = {  # kind "worksheet" means any SpreadsheetML part checked with sml.xsd
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml": "worksheet",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.chartsheet+xml": "worksheet",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml": "worksheet",
    "application/vnd.ms-excel.sheet.macroEnabled.main+xml": "worksheet",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml": "worksheet",
    "application/vnd.openxmlformats-officedocument.drawing+xml": "drawing",
}


def extract(path, outdir):
    """Writes the parts a schema can check under flat numbered names; {kind: [{file, part}]}."""
    pkg = Package(path)
    overrides, defaults = {}, {}
    ct_root = pkg.xml("[Content_Types].xml")
    for el in ct_root:
        local = el.tag.split("}")[-1]
        if local == "Override":
            overrides[el.get("PartName", "").lstrip("/").lower()] = el.get("ContentType")
        elif local == "Default":
            defaults[el.get("Extension", "").lower()] = el.get("ContentType")
    os.makedirs(outdir, exist_ok=True)
    out = {"worksheet": [], "drawing": [], "content_types": [], "relationships": []}
    for i, name in enumerate(pkg.zip.namelist()):
        if name.endswith("/"):
            continue
        ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
        if name == "[Content_Types].xml":
            kind = "content_types"
        elif ext == "rels":
            kind = "relationships"
        else:
            kind = SCHEMA_CONTENT_TYPES.get(overrides.get(name.lower(), defaults.get(ext)))
        if kind is None:
            continue
        file = os.path.join(outdir, "p%04d_%s.xml" % (i, kind))
        with open(file, "wb") as f:
            f.write(pkg.zip.read(name))
        out[kind].append({"file": file, "part": name})
    return out


def replace(src, dest, pairs):
    """Copies a package entry by entry in order, replacing (or with "-" as the file, dropping) the
    named entries and appending named entries it did not have. Entry times and methods are kept."""
    wanted = {}
    for pair in pairs:
        name, _, file = pair.rpartition("=")
        wanted[name] = None if file == "-" else open(file, "rb").read()
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dest, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            if info.filename in wanted:
                data = wanted.pop(info.filename)
                if data is not None:
                    zout.writestr(info, data)
            else:
                zout.writestr(info, zin.read(info.filename))
        for name, data in wanted.items():
            if data is not None:
                zout.writestr(name, data)


# ---------------------------------------------------------------- LibreOffice

CSV_FILTER = 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1'
FILTERS = {"xlsx": "xlsx:Calc MS Excel 2007 XML", "pdf": "pdf:calc_pdf_Export", "csv": CSV_FILTER}


def _sheet_titles(path):
    try:
        pkg = Package(path)
        root = pkg.xml(pkg.main_part())
        return [s.get("name") for s in root.findall("m:sheets/m:sheet", NS)]
    except Exception:
        return []


def convert(args):
    target, outdir, timeout, any_format, files = None, None, 120.0, False, []
    it = iter(args)
    for a in it:
        if a == "--to":
            target = next(it)
        elif a == "--outdir":
            outdir = next(it)
        elif a == "--timeout":
            timeout = float(next(it))
        elif a == "--any-format":
            any_format = True
        else:
            files.append(a)
    if target not in FILTERS or not outdir or not files:
        fail("usage: convert --to xlsx|pdf|csv --outdir DIR [--timeout S] [--any-format] FILE...")
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="norvelle-lo-")
    started = time.monotonic()
    results = []
    try:
        # Inputs are staged under numbered names: two inputs may share a base name, and an
        # xlsx-to-xlsx conversion must never write over its own input.
        stage, out_raw, home = (os.path.join(work, d) for d in ("in", "out", "home"))
        for d in (stage, out_raw, home):
            os.makedirs(d)
        staged = []
        for i, f in enumerate(files):
            name = "f%03d%s" % (i, os.path.splitext(f)[1].lower() or ".xlsx")
            try:
                shutil.copyfile(f, os.path.join(stage, name))
            except OSError as exc:
                results.append({"input": f, "ok": False, "outputs": [], "error": "cannot read input: %s" % exc})
                staged.append(None)
                continue
            staged.append(name)
            results.append({"input": f, "ok": False, "outputs": [], "error": None})
        cmd = ["soffice", "--headless", "--norestore", "--nologo", "--nodefault", "--nolockcheck",
               "-env:UserInstallation=file://" + os.path.join(work, "profile")]
        if not any_format:
            # Without a forced import filter LibreOffice opens a damaged package as plain text.
            cmd.append("--infilter=Calc MS Excel 2007 XML")
        cmd += ["--convert-to", FILTERS[target], "--outdir", out_raw]
        cmd += [os.path.join(stage, n) for n in staged if n]
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        log, timed_out, code = "", False, None
        if any(staged):
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                    start_new_session=True)
            try:
                out, _ = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                # Only the process group this call started (soffice forks soffice.bin into it).
                os.killpg(proc.pid, signal.SIGKILL)
                out, _ = proc.communicate()
            log = out.decode("utf-8", "replace")
            code = proc.returncode
        for i, (f, name) in enumerate(zip(files, staged)):
            if name is None:
                continue
            stem = os.path.splitext(name)[0]
            result = results[i]
            produced = sorted(p for p in os.listdir(out_raw)
                              if p == stem + "." + target or p.startswith(stem + "-"))
            base = os.path.splitext(os.path.basename(f))[0]
            if target == "csv":
                # One file per sheet, named <stem>-<sheet title>.csv: keep the workbook's order.
                titles = _sheet_titles(f)
                order = {stem + "-" + t + ".csv": k for k, t in enumerate(titles)}
                produced.sort(key=lambda p: order.get(p, len(order)))
            outputs = []
            for p in produced:
                src = os.path.join(out_raw, p)
                dest = os.path.join(outdir, "%d_%s%s" % (i, base, p[len(stem):]))
                shutil.move(src, dest)
                entry = {"path": dest, "size": os.path.getsize(dest)}
                if target == "csv":
                    entry["sheet"] = p[len(stem) + 1:-4] if p.startswith(stem + "-") else None
                outputs.append(entry)
            result["outputs"] = outputs
            nonempty = [o for o in outputs if o["size"] > 0]
            # LibreOffice exits 0 even when a file failed, so success is an output with content.
            # A CSV of an empty sheet is empty, so for CSV any produced file counts.
            result["ok"] = bool(outputs) and (target == "csv" or bool(nonempty))
            if not result["ok"]:
                result["error"] = "timed out after %gs" % timeout if timed_out else \
                    "LibreOffice produced no output (exit %s)" % code
        return {"target": target, "elapsed_s": round(time.monotonic() - started, 3), "timed_out": timed_out,
                "exit_code": code, "log": log[-4000:], "results": results}
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- main

def main(argv):
    warnings.filterwarnings("ignore")  # openpyxl warns about parts it drops; the report says enough
    if len(argv) < 2:
        fail(__doc__)
    cmd, args = argv[1], argv[2:]
    if cmd == "make" and len(args) == 2:
        text = sys.stdin.buffer.read().decode("utf-8") if args[0] == "-" else open(args[0], encoding="utf-8").read()
        try:
            make(json.loads(text), args[1])
        except Exception as exc:
            fail("make failed: %s: %s" % (type(exc).__name__, exc))
    elif cmd == "inspect" and args:
        print(json.dumps(per_file(inspect_file, args), ensure_ascii=True))
    elif cmd == "cells" and args:
        print(json.dumps(per_file(cells_file, args), ensure_ascii=True))
    elif cmd == "entries" and len(args) == 1:
        try:
            print(json.dumps(entries(args[0]), ensure_ascii=True))
        except Exception as exc:
            fail("%s: %s" % (type(exc).__name__, exc))
    elif cmd == "entry" and len(args) == 2:
        try:
            pkg = Package(args[0])
        except Exception as exc:
            fail("%s: %s" % (type(exc).__name__, exc))
        if args[1] not in pkg.zip.namelist():
            sys.stderr.write("no entry %s\n" % args[1])
            sys.exit(2)
        sys.stdout.buffer.write(pkg.zip.read(args[1]))
    elif cmd == "extract" and len(args) == 2:
        try:
            print(json.dumps(extract(args[0], args[1])))
        except Exception as exc:
            fail("%s: %s" % (type(exc).__name__, exc))
    elif cmd == "replace" and len(args) >= 2:
        try:
            replace(args[0], args[1], args[2:])
        except Exception as exc:
            fail("%s: %s" % (type(exc).__name__, exc))
    elif cmd == "convert":
        print(json.dumps(convert(args), ensure_ascii=True))
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)

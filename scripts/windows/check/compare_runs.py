#!/usr/bin/python3
"""Two runs of norvelle-cli on the same workbook must come out the same.

    compare_runs.py --a RUN_A --a-stdout F --a-stderr F --a-input PATH --a-output DIR
                    --b RUN_B --b-stdout F --b-stderr F --b-input PATH --b-output DIR
                    [--b-windows]

RUN_* are the run folders ({workbook}_{stamp}); --*-input and --*-output are
the input workbook and the output folder exactly as each program was given
them (a Windows path for the Windows run), so that path texts compare as
<IN>/<OUT>. Compared: every cell's value, formula and hyperlink; every
picture (sheet, anchor cell, extent, format and pixel size of its image);
row heights and column widths; the progress texts and the log (run stamp,
`{ms}` stamps and the log's times left out); the files in 原图 and 压缩后图片
(names and formats by their first bytes; downloads also byte for byte); the
failure list, the download journal and the run settings. With --b-windows,
every drive path that run B prints or writes must use backslashes only.

Prints each difference ("DIFF area: ...") and each observation that is not a
fault ("note: ..."); exits 1 when there is a difference.
"""
import argparse
import csv
import difflib
import glob
import hashlib
import io
import os
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

import openpyxl
from openpyxl.utils import get_column_letter

try:
    from PIL import Image
except ImportError:  # pixel sizes are then not compared
    Image = None

STAMP = re.compile(r"\d{8}_\d{6}")
MS = re.compile(r"_\d{10,}(?=\.)")
LOG_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:[.,]\d+)? - ")
SHRUNK = re.compile(r"(文件大小: [0-9.]+[KMG]?B -> ).*$")
SHRUNK_KB = re.compile(r"-> ([0-9.]+)KB")
DRIVE_PATH = re.compile(r"(?<![A-Za-z0-9])[A-Za-z]:[\\/][^\t\"'<>|\r\n]*")
NS = {
    "xdr": "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing",
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "main": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "rel": "http://schemas.openxmlformats.org/package/2006/relationships",
}
R_ID = "{%s}id" % NS["r"]
R_EMBED = "{%s}embed" % NS["r"]

diffs = []
notes = []


def diff(area, text):
    diffs.append((area, text))


def sniff(data):
    """The format a file's first bytes tell."""
    if data[:3] == b"\xff\xd8\xff":
        return "jpeg"
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return "png"
    if data[:6] in (b"GIF87a", b"GIF89a"):
        return "gif"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "webp"
    if data[:2] == b"BM":
        return "bmp"
    if data[:4] in (b"II*\x00", b"MM\x00*"):
        return "tiff"
    if data[4:8] == b"ftyp":
        return "isobmff:" + data[8:12].decode("latin-1").strip()
    if data[:4] == b"\x00\x00\x01\x00":
        return "ico"
    head = data[:512].lstrip().lower()
    if head.startswith((b"<!doctype html", b"<html", b"<?xml", b"<")):
        return "markup"
    return "other" if data else "empty"


def pixel_size(data):
    if Image is None:
        return None
    try:
        with Image.open(io.BytesIO(data)) as im:
            return im.size
    except Exception:
        return None


class Run:
    def __init__(self, label, folder, stdout, stderr, input_path, output_dir, windows):
        self.label, self.folder, self.windows = label, folder, windows
        self.input_path, self.output_dir = input_path, output_dir
        self.stdout_raw = open(stdout, "rb").read()
        self.stderr_raw = open(stderr, "rb").read()

    def text(self, raw, what):
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as e:
            diff("encoding", f"{self.label} {what} is not UTF-8 ({e}); read as GBK")
            return raw.decode("gbk", errors="replace")

    def norm(self, line):
        """A text with the run's own paths, stamps and separators made comparable."""
        for path, token in sorted(((self.input_path, "<IN>"), (self.output_dir, "<OUT>")),
                                  key=lambda p: -len(p[0])):
            if path:
                line = line.replace(path, token)
        if self.windows:
            line = line.replace("\\", "/")
        line = STAMP.sub("<STAMP>", line)
        return MS.sub("_<MS>", line)

    def one(self, pattern):
        found = sorted(glob.glob(os.path.join(glob.escape(self.folder), pattern)))
        return found


def compare_lists(area, a_lines, b_lines, limit=8):
    if a_lines == b_lines:
        return
    shown = 0
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, a_lines, b_lines, autojunk=False).get_opcodes():
        if tag == "equal":
            continue
        if shown < limit:
            diff(area, f"linux {a_lines[i1:i2][:3]!r} / windows {b_lines[j1:j2][:3]!r} (at line {i1 + 1})")
        shown += 1
    if shown > limit:
        diff(area, f"... {shown - limit} more differing blocks")


def texts(a, b):
    out_a = [a.norm(line) for line in a.text(a.stdout_raw, "stdout").splitlines()]
    out_b = [b.norm(line) for line in b.text(b.stdout_raw, "stdout").splitlines()]
    compare_lists("stdout", out_a, out_b)
    log_a = [a.norm(LOG_TIME.sub("", line)) for line in a.text(a.stderr_raw, "stderr").splitlines()]
    log_b = [b.norm(LOG_TIME.sub("", line)) for line in b.text(b.stderr_raw, "stderr").splitlines()]
    # A compressed copy's size is the encoder build's: told, not compared.
    sized_a = [SHRUNK.sub(r"\1<SIZE>", line) for line in log_a]
    sized_b = [SHRUNK.sub(r"\1<SIZE>", line) for line in log_b]
    changed = [(x, y) for x, y in zip(log_a, log_b) if x != y and SHRUNK.sub(r"\1<SIZE>", x) == SHRUNK.sub(r"\1<SIZE>", y)]
    if changed:
        worst = max(changed, key=lambda p: abs(float(SHRUNK_KB.search(p[0]).group(1)) - float(SHRUNK_KB.search(p[1]).group(1)))
                    if SHRUNK_KB.search(p[0]) and SHRUNK_KB.search(p[1]) else 0)
        notes.append(f"log: {len(changed)} compressed sizes differ (encoder build), largest: "
                     f"linux {worst[0]!r} / windows {worst[1]!r}")
    compare_lists("log", sized_a, sized_b)


# --- the workbook ---------------------------------------------------------------

def rels(zf, part):
    folder, name = os.path.split(part)
    path = f"{folder}/_rels/{name}.rels"
    if path not in zf.namelist():
        return {}
    out = {}
    for r in ET.fromstring(zf.read(path)).findall("rel:Relationship", NS):
        target = r.get("Target")
        if r.get("TargetMode") == "External":
            continue
        full = os.path.normpath(target.lstrip("/") if target.startswith("/") else os.path.join(folder, target))
        out[r.get("Id")] = full.replace(os.sep, "/")
    return out


def pictures(zf):
    """{sheet title: sorted [(anchor cell, extent, format, pixel size, sha1)]}."""
    wb = ET.fromstring(zf.read("xl/workbook.xml"))
    wb_rels = rels(zf, "xl/workbook.xml")
    out = {}
    for sheet in wb.find("main:sheets", NS):
        title = sheet.get("name")
        part = wb_rels.get(sheet.get(R_ID))
        if not part or part not in zf.namelist():
            continue
        drawing = ET.fromstring(zf.read(part)).find("main:drawing", NS)
        found = []
        if drawing is not None:
            dpart = rels(zf, part).get(drawing.get(R_ID))
            media = rels(zf, dpart)
            root = ET.fromstring(zf.read(dpart))
            for anchor in root:
                kind = anchor.tag.split("}")[1]
                frm = anchor.find("xdr:from", NS)
                cell = "absolute"
                if frm is not None:
                    col = int(frm.find("xdr:col", NS).text)
                    row = int(frm.find("xdr:row", NS).text)
                    offs = (frm.find("xdr:colOff", NS).text, frm.find("xdr:rowOff", NS).text)
                    cell = f"{get_column_letter(col + 1)}{row + 1}+{offs[0]},{offs[1]}"
                ext = anchor.find("xdr:ext", NS)
                if ext is None:
                    ext = anchor.find(".//a:xfrm/a:ext", NS)
                extent = (ext.get("cx"), ext.get("cy")) if ext is not None else None
                blip = anchor.find(".//a:blip", NS)
                data = b""
                if blip is not None and media.get(blip.get(R_EMBED)) in zf.namelist():
                    data = zf.read(media[blip.get(R_EMBED)])
                found.append((cell, kind, extent, sniff(data), pixel_size(data),
                              hashlib.sha1(data).hexdigest()[:12]))
        out[title] = sorted(found)
    return out


def workbook(a_path, b_path):
    wa = openpyxl.load_workbook(a_path)
    wb = openpyxl.load_workbook(b_path)
    if wa.sheetnames != wb.sheetnames:
        diff("workbook", f"sheets {wa.sheetnames} / {wb.sheetnames}")
    for title in wa.sheetnames:
        if title not in wb.sheetnames:
            continue
        sa, sb = wa[title], wb[title]

        def cells(ws):
            got = {}
            for row in ws.iter_rows():
                for c in row:
                    link = c.hyperlink.target if c.hyperlink is not None else None
                    if c.value is not None or link:
                        got[c.coordinate] = (c.value, link)
            return got

        ca, cb = cells(sa), cells(sb)
        bad = [k for k in sorted(set(ca) | set(cb)) if ca.get(k) != cb.get(k)]
        for k in bad[:5]:
            diff("cells", f"{title}!{k}: linux {ca.get(k)!r} / windows {cb.get(k)!r}")
        if len(bad) > 5:
            diff("cells", f"{title}: {len(bad) - 5} more differing cells")
        rows_a = {k: d.ht for k, d in sa.row_dimensions.items() if d.ht is not None}
        rows_b = {k: d.ht for k, d in sb.row_dimensions.items() if d.ht is not None}
        rows_a["default"], rows_b["default"] = sa.sheet_format.defaultRowHeight, sb.sheet_format.defaultRowHeight
        bad = [k for k in sorted(set(rows_a) | set(rows_b), key=str) if rows_a.get(k) != rows_b.get(k)]
        for k in bad[:5]:
            diff("row heights", f"{title} row {k}: linux {rows_a.get(k)} / windows {rows_b.get(k)}")
        cols_a = {k: d.width for k, d in sa.column_dimensions.items() if d.customWidth or d.width}
        cols_b = {k: d.width for k, d in sb.column_dimensions.items() if d.customWidth or d.width}
        bad = [k for k in sorted(set(cols_a) | set(cols_b)) if cols_a.get(k) != cols_b.get(k)]
        for k in bad[:5]:
            diff("column widths", f"{title} column {k}: linux {cols_a.get(k)} / windows {cols_b.get(k)}")

    with zipfile.ZipFile(a_path) as za, zipfile.ZipFile(b_path) as zb:
        pa, pb = pictures(za), pictures(zb)
        bytes_differ = 0
        for title in sorted(set(pa) | set(pb)):
            la, lb = pa.get(title, []), pb.get(title, [])
            if len(la) != len(lb):
                diff("pictures", f"{title}: {len(la)} pictures / {len(lb)}")
            bad = 0
            for x, y in zip(la, lb):
                if x[:5] != y[:5]:
                    if bad < 5:
                        diff("pictures", f"{title}: linux {x[:5]} / windows {y[:5]}")
                    bad += 1
                elif x[5] != y[5]:
                    bytes_differ += 1
            if bad > 5:
                diff("pictures", f"{title}: {bad - 5} more differing pictures")
        if bytes_differ:
            notes.append(f"{bytes_differ} embedded pictures match in anchor, extent, format and size "
                         "but not byte for byte (another encoder build)")
        total = sum(len(v) for v in pa.values())
        notes.append(f"pictures: {total} in the linux workbook, "
                     f"{sum(len(v) for v in pb.values())} in the windows one")
        names_a, names_b = sorted(za.namelist()), sorted(zb.namelist())
        if names_a != names_b:
            diff("parts", f"only linux {sorted(set(names_a) - set(names_b))[:5]}, "
                          f"only windows {sorted(set(names_b) - set(names_a))[:5]}")
        differing = [n for n in names_a if n in names_b and not n.startswith("xl/media/")
                     and STAMP.sub("", za.read(n).decode("utf-8", "replace"))
                     != STAMP.sub("", zb.read(n).decode("utf-8", "replace"))]
        if differing:
            notes.append(f"package parts whose bytes differ: {differing[:8]}")


# --- the run folder's files ------------------------------------------------------

def folder_files(a, b, sub):
    def listing(run):
        folder = os.path.join(run.folder, sub)
        got = {}
        for n in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            data = open(os.path.join(folder, n), "rb").read()
            got.setdefault(MS.sub("_<MS>", n), []).append((sniff(data), hashlib.sha1(data).hexdigest()))
        return got

    la, lb = listing(a), listing(b)
    only_a, only_b = sorted(set(la) - set(lb)), sorted(set(lb) - set(la))
    if only_a or only_b:
        diff(sub, f"only linux {only_a[:5]}, only windows {only_b[:5]}")
    fmt_bad, byte_bad = [], []
    for n in sorted(set(la) & set(lb)):
        if [f for f, _ in la[n]] != [f for f, _ in lb[n]]:
            fmt_bad.append(f"{n}: {[f for f, _ in la[n]]} / {[f for f, _ in lb[n]]}")
        elif sorted(h for _, h in la[n]) != sorted(h for _, h in lb[n]):
            byte_bad.append(n)
    for line in fmt_bad[:5]:
        diff(sub, "format " + line)
    if byte_bad:
        if sub == "原图":  # the same server's bytes: a download must be exact
            diff(sub, f"{len(byte_bad)} downloads differ in their bytes, e.g. {byte_bad[:3]}")
        else:
            notes.append(f"{sub}: {len(byte_bad)} of {len(la)} files differ in bytes (same names and formats), "
                         f"e.g. {byte_bad[:3]}")
    notes.append(f"{sub}: {sum(len(v) for v in la.values())} files / {sum(len(v) for v in lb.values())}")


def unescape_fields(line):
    """A journal or settings line's fields, with the writer's escapes (\\\\, \\t, \\n, \\r) undone."""
    out = re.sub(r"\\(.)", lambda m: {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}.get(m.group(1), m.group(0)), line)
    return out.replace("\t", "\x1f")


def table_file(run, pattern, area, bom=False):
    found = run.one(pattern)
    if not found:
        diff(area, f"{run.label} has no {pattern}")
        return None
    # After --retry the folder holds every pass's list: the newest is compared.
    raw = open(found[-1], "rb").read()
    if bom and not raw.startswith(b"\xef\xbb\xbf"):
        diff(area, f"{run.label} {os.path.basename(found[-1])} has no UTF-8 byte-order mark")
    text = run.text(raw, os.path.basename(found[-1]))
    lines = text.lstrip("\ufeff").splitlines()
    if pattern.endswith(".txt"):
        lines = ["\x1f".join(unescape_fields(f) for f in line.split("\t")) for line in lines]
    return [run.norm(line) for line in lines]


def run_files(a, b):
    for pattern, area in (("失败清单_*.csv", "failure list"), ("下载记录.txt", "download journal"),
                          ("运行设置.txt", "run settings")):
        if not a.one(pattern) and not b.one(pattern):
            continue  # a run without failures writes no list, nor one that placed nothing a journal
        ta = table_file(a, pattern, area, bom=pattern.endswith(".csv"))
        tb = table_file(b, pattern, area, bom=pattern.endswith(".csv"))
        if ta is not None and tb is not None:
            if pattern.endswith(".csv"):
                ta, tb = (["\x1f".join(r) for r in csv.reader(t)] for t in (ta, tb))
            if area == "download journal":
                ta, tb = comparable_journal(ta), comparable_journal(tb)
            compare_lists(area, ta, tb)


def comparable_journal(lines):
    """The journal's lines follow the order downloads arrived in, which timing decides: compared
    sorted. A compressed picture's size and digest come from the encoder build, whose bytes
    folder_files already notes, so they are left out here."""
    out = []
    for line in lines:
        fields = line.split("\x1f")
        if len(fields) >= 9:
            fields[7] = fields[8] = "…"
        out.append("\x1f".join(fields))
    return sorted(out)


def windows_paths(run):
    """Drive paths with a forward slash, in everything the Windows run says or writes."""
    sources = [("stdout", run.stdout_raw), ("stderr", run.stderr_raw)]
    for path in sorted(glob.glob(os.path.join(glob.escape(run.folder), "*"))):
        if os.path.isfile(path) and path.endswith((".txt", ".csv", ".log")):
            sources.append((os.path.basename(path), open(path, "rb").read()))
    bad = 0
    relative = set()
    for name, raw in sources:
        for number, line in enumerate(raw.decode("utf-8", "replace").splitlines(), 1):
            for m in DRIVE_PATH.finditer(line):
                token = re.split(r", |，|\s+https?://", m.group(0))[0]
                if "/" in token:
                    if bad < 8:
                        diff("windows paths", f"{name}:{number}: {token!r}")
                    bad += 1
            if name == "下载记录.txt" and "原图/" in line:
                relative.add(name)
    if bad > 8:
        diff("windows paths", f"... {bad - 8} more")
    for name in sorted(relative):
        notes.append(f"{name} (windows) keeps relative file names with '/' (原图/NAME)")


def main():
    ap = argparse.ArgumentParser()
    for side in "ab":
        for opt in ("", "-stdout", "-stderr", "-input", "-output"):
            ap.add_argument(f"--{side}{opt}", required=True)
    ap.add_argument("--b-windows", action="store_true")
    o = vars(ap.parse_args())
    a = Run("linux", o["a"], o["a_stdout"], o["a_stderr"], o["a_input"], o["a_output"], False)
    b = Run("windows", o["b"], o["b_stdout"], o["b_stderr"], o["b_input"], o["b_output"], o["b_windows"])
    texts(a, b)
    # After --retry the newest workbook and failure list are the ones compared.
    books_a, books_b = a.one("*_处理完成_*.xlsx"), b.one("*_处理完成_*.xlsx")
    if len(books_a) != len(books_b) or not books_a:
        diff("workbook", f"output workbooks: {len(books_a)} / {len(books_b)}")
    if books_a and books_b:
        workbook(books_a[-1], books_b[-1])
    lists_a, lists_b = a.one("失败清单_*.csv"), b.one("失败清单_*.csv")
    if len(lists_a) != len(lists_b):
        diff("failure list", f"failure lists: {len(lists_a)} / {len(lists_b)}")
    folder_files(a, b, "原图")
    folder_files(a, b, "压缩后图片")
    run_files(a, b)
    if o["b_windows"]:
        windows_paths(b)
    for text in notes:
        print("note:", text)
    for area, text in diffs:
        print(f"DIFF {area}: {text}")
    if diffs:
        areas = sorted({area for area, _ in diffs})
        print(f"{len(diffs)} differences in: {', '.join(areas)}")
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Catalogues beside the baseline's generated one, in the same layout (DIR/www,
DIR/workload.xlsx, DIR/manifest.json), so its harness serves, times and checks them.

    variants.py thumbs DIR --n 2000 [--port 18300] [--seed 7]
        N distinct 300x300 JPEG product thumbnails (q85), one sheet "商品图片",
        two address columns (C, D) from row 2, every address as cell text.
    variants.py repeats SRC DIR [--share 0.3] [--seed 7]
        SRC's catalogue with a share of its address cells (in walk order) turned
        into the address of an earlier cell: shops repeat a logo or a product in
        several rows. Serves SRC's files; the manifest says which cells repeat.
"""
import argparse
import io
import json
import os
import random
import shutil
from multiprocessing import Pool

from openpyxl import Workbook, load_workbook
from PIL import Image, ImageDraw, ImageFilter

SIDE = 300


def thumbnail_jpeg(rng):
    """A 300x300 product-like JPEG (q85) drawn from `rng`."""
    img = Image.new("RGB", (SIDE, SIDE), (255, 255, 255))
    d = ImageDraw.Draw(img)
    for _ in range(6):
        x, y = rng.randrange(0, SIDE - 60), rng.randrange(0, SIDE - 60)
        w, h = rng.randrange(40, 200), rng.randrange(40, 200)
        d.ellipse([x, y, x + w, y + h], fill=tuple(rng.randrange(256) for _ in range(3)))
    img = img.filter(ImageFilter.GaussianBlur(1.5))
    noise = Image.frombytes("RGB", img.size, rng.randbytes(SIDE * SIDE * 3)).point(lambda v: 120 + v // 16)
    img = Image.blend(img, noise, 0.08)
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=85)
    return buf.getvalue()


def thumbnail(task):
    i, seed = task
    return i, thumbnail_jpeg(random.Random(f"{seed}:{i}"))


def col_row(cell):
    letters = "".join(c for c in cell if c.isalpha())
    col = 0
    for c in letters:
        col = col * 26 + ord(c) - 64
    return int(cell[len(letters):]), col


def thumbs(a):
    www = os.path.join(a.dir, "www", "thumb")
    os.makedirs(www, exist_ok=True)
    wb = Workbook()
    ws = wb.active
    ws.title = "商品图片"
    ws.append(["编号", "名称", "主图", "副图"])
    entries = []
    with Pool() as pool:
        for i, data in pool.imap(thumbnail, [(i, a.seed) for i in range(a.n)], chunksize=64):
            path = f"/thumb/img_{i:05d}.jpg"
            with open(os.path.join(a.dir, "www") + path, "wb") as f:
                f.write(data)
            row, col = 2 + i // 2, 3 + i % 2
            url = f"http://127.0.0.1:{a.port}{path}"
            cell = f"{'CD'[col - 3]}{row}"
            ws[cell] = url
            if col == 3:
                ws[f"A{row}"], ws[f"B{row}"] = row - 1, f"商品 {row - 1}"
            entries.append({"i": i, "kind": "thumb", "sub": "", "path": path, "bytes": len(data),
                            "size": [SIDE, SIDE], "expect": "ok", "mode": "text", "url": url,
                            "sheet": "商品图片", "cell": cell})
    wb.save(os.path.join(a.dir, "workload.xlsx"))
    write_manifest(a.dir, a.n, a.port, a.seed, entries)


def repeats(a):
    src = json.load(open(os.path.join(a.src, "manifest.json")))
    os.makedirs(a.dir, exist_ok=True)
    www = os.path.join(a.dir, "www")
    if not os.path.exists(www):
        os.symlink(os.path.abspath(os.path.join(a.src, "www")), www)
    wb = load_workbook(os.path.join(a.src, "workload.xlsx"))
    sheets = wb.sheetnames
    order = sorted(src["entries"], key=lambda e: (sheets.index(e["sheet"]),) + col_row(e["cell"]))
    rng = random.Random(a.seed)
    entries = []
    for k, e in enumerate(order):
        e = dict(e)
        if k > 0 and rng.random() < a.share:
            earlier = entries[rng.randrange(k)]
            for key in ("kind", "sub", "path", "bytes", "size", "expect", "url"):
                e[key] = earlier[key]
            e["repeats"] = f"{earlier['sheet']}!{earlier['cell']}"
            cell = wb[e["sheet"]][e["cell"]]
            if e["mode"] == "text":
                cell.value = e["url"]
            else:
                cell.hyperlink = e["url"]
        entries.append(e)
    wb.save(os.path.join(a.dir, "workload.xlsx"))
    write_manifest(a.dir, src["n"], src["port"], src["seed"], entries)
    distinct = len({e["url"] for e in entries})
    print(f"repeats: {sum('repeats' in e for e in entries)} of {len(entries)} cells repeat; {distinct} distinct addresses")


def write_manifest(d, n, port, seed, entries):
    expected = {}
    for e in entries:
        expected[e["expect"]] = expected.get(e["expect"], 0) + 1
    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump({"n": n, "port": port, "seed": seed, "xlsx": "workload.xlsx",
                   "total_bytes": sum(e["bytes"] for e in entries if e["bytes"]),
                   "expected": expected, "distinct_urls": len({e["url"] for e in entries}),
                   "entries": entries}, f, ensure_ascii=False, indent=1)
    print(f"{d}: {len(entries)} entries, expected {expected}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    t = sub.add_parser("thumbs")
    t.add_argument("dir")
    t.add_argument("--n", type=int, default=2000)
    t.add_argument("--port", type=int, default=18300)
    t.add_argument("--seed", type=int, default=7)
    r = sub.add_parser("repeats")
    r.add_argument("src")
    r.add_argument("dir")
    r.add_argument("--share", type=float, default=0.3)
    r.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    thumbs(a) if a.what == "thumbs" else repeats(a)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The gallery catalogue and its one-per-cell twin from a workload of the baseline's harness.

    /usr/bin/python3 bench/gallery/make_gallery.py WORKLOAD_DIR OUT_DIR [--cells 300]

Takes the workload's ordinary pictures (photo, product, png, webp, gif: one GET each) in
manifest order and writes OUT_DIR/gallery.xlsx, CELLS cells in column C of one sheet with
1 to 6 addresses each (cycling 1,4,2,6,3,5, so 3.5 on average), the separators varied
(", " ";" "|" a line break, "，" "；"), every tenth cell repeating its first address at its
end; and OUT_DIR/singles.xlsx, the same addresses in the same order one per cell. Prints
the number of pictures and of distinct addresses.
"""
import argparse
import json
import os

from openpyxl import Workbook

ap = argparse.ArgumentParser()
ap.add_argument("workload")
ap.add_argument("out")
ap.add_argument("--cells", type=int, default=300)
a = ap.parse_args()
man = json.load(open(os.path.join(a.workload, "manifest.json")))
urls = [e["url"] for e in man["entries"] if e["kind"] in ("photo", "product", "png", "webp", "gif")]
sizes = [1, 4, 2, 6, 3, 5]
seps = [", ", ";", "|", "\n", "，", "；"]
cells, used = [], 0
for i in range(a.cells):
    k = sizes[i % len(sizes)]
    if i % 10 == 9:
        k -= 1
    pieces = urls[used:used + k]
    used += k
    if len(pieces) < k:
        raise SystemExit(f"the workload has {len(urls)} ordinary pictures, {used} wanted")
    if i % 10 == 9:
        pieces.append(pieces[0])
    cells.append(pieces)
os.makedirs(a.out, exist_ok=True)
for name, rows in (("gallery.xlsx", [[seps[i % len(seps)].join(p)] for i, p in enumerate(cells)]),
                   ("singles.xlsx", [[u] for p in cells for u in p])):
    wb = Workbook()
    ws = wb.active
    ws.title = "商品图片"
    ws.append(["序号", "商品名称", "图片"])
    for r, (text,) in enumerate(rows, start=2):
        ws.cell(r, 1, r - 1)
        ws.cell(r, 2, f"商品 #{r - 1}")
        ws.cell(r, 3, text)
    wb.save(os.path.join(a.out, name))
pictures = sum(len(p) for p in cells)
print(pictures, len({u for p in cells for u in p}))

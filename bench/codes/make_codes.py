#!/usr/bin/python3
"""Catalogues of product codes for the code benchmarks, in two forms over the same pictures:

    make_codes.py DIR --n 2000 --kind thumbs|photos [--port 18180] [--distinct 200] [--seed 7]

DIR/pics/       the pictures, named by code (A00001.jpg ...); with --distinct fewer than N,
                the names are hard links to that many distinct files (camera photos are large)
DIR/codes.xlsx  sheet "商品": 货号 and 名称 from row 2, no addresses (for --image-folder)
DIR/links.xlsx  the same rows with each picture's address http://127.0.0.1:PORT/pics/CODE.jpg
                in column C (the same pictures fetched by address)
DIR/www/pics -> DIR/pics, the folder nginx serves

thumbs: distinct 300x300 JPEG product thumbnails (q85).
photos: 4000x3000 camera-like JPEGs (q90) with the real photos of ../shared/corpus/images/jpeg
        pasted in, so every file has real image content and the size of a phone's picture.
"""
import argparse
import glob
import io
import os
import random
import sys
from multiprocessing import Pool

from openpyxl import Workbook
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pipeline"))
from variants import thumbnail_jpeg  # noqa: E402  the pipeline catalogue's thumbnails

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus", "images", "jpeg")


def photo(rng, sources):
    w, h = 4000, 3000
    img = Image.new("RGB", (w, h), tuple(rng.randrange(80, 200) for _ in range(3)))
    for _ in range(12):
        src = Image.open(rng.choice(sources)).convert("RGB")
        scale = rng.uniform(1.5, 5.0)
        src = src.resize((max(1, int(src.width * scale)), max(1, int(src.height * scale))))
        img.paste(src, (rng.randrange(0, w - 100), rng.randrange(0, h - 100)))
    noise = Image.frombytes("RGB", (w, h), rng.randbytes(w * h * 3)).point(lambda v: 110 + v // 12)
    buf = io.BytesIO()
    Image.blend(img, noise, 0.06).save(buf, "JPEG", quality=90)
    return buf.getvalue()


def whole_photo(path):
    # The corpus keeps broken files on purpose: only whole colour photos are pasted.
    try:
        with Image.open(path) as img:
            img.load()
            return img.mode in ("RGB", "YCbCr") and min(img.size) >= 100
    except Exception:
        return False


def make(task):
    i, kind, seed, sources = task
    rng = random.Random(f"{seed}:{kind}:{i}")
    return i, thumbnail_jpeg(rng) if kind == "thumbs" else photo(rng, sources)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--kind", choices=["thumbs", "photos"], default="thumbs")
    ap.add_argument("--port", type=int, default=18180)
    ap.add_argument("--distinct", type=int, default=0, help="distinct pictures (0: one per code)")
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    pics = os.path.join(a.dir, "pics")
    os.makedirs(pics, exist_ok=True)
    os.makedirs(os.path.join(a.dir, "www"), exist_ok=True)
    if not os.path.exists(os.path.join(a.dir, "www", "pics")):
        os.symlink(os.path.abspath(pics), os.path.join(a.dir, "www", "pics"))
    distinct = a.distinct or a.n
    sources = [p for p in sorted(glob.glob(os.path.join(CORPUS, "*.jpg"))) if whole_photo(p)]
    codes = [f"A{i:05d}" for i in range(1, a.n + 1)]
    with Pool(min(8, os.cpu_count() or 1)) as pool:
        for i, data in pool.imap_unordered(make, [(i, a.kind, a.seed, sources) for i in range(distinct)], chunksize=8):
            with open(os.path.join(pics, codes[i] + ".jpg"), "wb") as f:
                f.write(data)
    for i in range(distinct, a.n):
        target = os.path.join(pics, codes[i] + ".jpg")
        if not os.path.exists(target):
            os.link(os.path.join(pics, codes[i % distinct] + ".jpg"), target)
    for name, with_links in (("codes.xlsx", False), ("links.xlsx", True)):
        wb = Workbook()
        ws = wb.active
        ws.title = "商品"
        ws.append(["货号", "名称"] + (["图片链接"] if with_links else []))
        for code in codes:
            row = [code, "商品 " + code]
            if with_links:
                row.append(f"http://127.0.0.1:{a.port}/pics/{code}.jpg")
            ws.append(row)
        wb.save(os.path.join(a.dir, name))


if __name__ == "__main__":
    main()

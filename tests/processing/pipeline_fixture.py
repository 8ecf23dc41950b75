#!/usr/bin/python3
"""Builds the inputs of the pipeline tests in one interpreter start.

Reads a JSON job on standard input:
  {"images_dir": DIR,
   "generate": [{"name": "wide.png", "size": [800, 600], "mode": "RGB", "format": "PNG"}, ...],
   "workbook": <the description that tests/support/xlsx_tools.py make takes>,
   "out": OUT.xlsx,
   "retitle": {"Old": "new/../title"}}
Images are smooth colour fields (photo-like, so JPEG sizes are realistic). "retitle" writes
sheet titles into xl/workbook.xml after openpyxl has saved, for titles openpyxl refuses.
"""
import json
import os
import random
import re
import sys
import zipfile
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xlsx_tools  # noqa: E402


def generate(spec, folder):
    from PIL import Image
    width, height = spec["size"]
    mode = spec.get("mode", "RGB")
    rng = random.Random(spec["name"])
    small = Image.new("RGB", (max(1, min(width, 40)), max(1, min(height, 30))))
    small.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                   for _ in range(small.width * small.height)])
    image = small.resize((width, height), Image.BICUBIC)
    if mode == "RGBA":
        alpha = Image.linear_gradient("L").resize((width, height))
        image.putalpha(alpha)
    elif mode == "P":
        image = image.quantize(64)
    image.save(os.path.join(folder, spec["name"]), spec.get("format"))


def retitle(path, titles):
    with zipfile.ZipFile(path) as z:
        entries = [(info, z.read(info.filename)) for info in z.infolist()]
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in entries:
            if info.filename == "xl/workbook.xml":
                text = data.decode("utf-8")
                for old, new in titles.items():
                    text = re.sub(r'name=%s' % re.escape(quoteattr(old)), lambda _: "name=" + quoteattr(new), text)
                data = text.encode("utf-8")
            z.writestr(info, data)
    os.replace(path + ".tmp", path)


def main():
    job = json.load(sys.stdin)
    folder = job.get("images_dir")
    if folder:
        os.makedirs(folder, exist_ok=True)
    for spec in job.get("generate", []):
        generate(spec, folder)
    if "workbook" in job:
        xlsx_tools.make(job["workbook"], job["out"])
        if job.get("retitle"):
            retitle(job["out"], job["retitle"])


if __name__ == "__main__":
    main()

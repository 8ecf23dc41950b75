"""The same normalisation steps with Pillow, for comparison: open, Lanczos
resize to fit 1920 x 2600, save by format. One process per class.

usage: pillow_baseline.py SOURCE_DIR OUTPUT_DIR
prints: images=N seconds=S peak_kb=K
"""
import os
import resource
import sys
import time

from PIL import Image

MAX_WIDTH, MAX_HEIGHT = 1920, 2600
JPEG_QUALITY, PNG_COMPRESS_LEVEL = 70, 3


def flatten_onto_white(img):
    if img.mode in ("RGBA", "LA") or (img.mode == "P" and "transparency" in img.info):
        img = img.convert("RGBA")
        background = Image.new("RGB", img.size, (255, 255, 255))
        background.paste(img, mask=img.split()[-1])
        return background
    return img.convert("RGB")


def normalise(src, dst):
    with Image.open(src) as img:
        fmt = img.format
        width, height = img.size
        if width > MAX_WIDTH or height > MAX_HEIGHT:
            ratio = min(MAX_WIDTH / width if width > MAX_WIDTH else 1,
                        MAX_HEIGHT / height if height > MAX_HEIGHT else 1)
            img = img.resize((int(width * ratio), int(height * ratio)), Image.LANCZOS)
            fmt = os.path.splitext(src)[1][1:].upper()
        fmt = fmt.upper()
        if fmt in ("JPG", "JPEG"):
            img.save(dst, "JPEG", quality=JPEG_QUALITY, optimize=True)
        elif fmt == "PNG":
            img.save(dst, "PNG", compress_level=PNG_COMPRESS_LEVEL, optimize=True)
        elif fmt == "WEBP":
            flatten_onto_white(img).save(dst, "JPEG", quality=JPEG_QUALITY, optimize=True)
        else:
            img.save(dst, fmt)


def main():
    source_dir, output_dir = sys.argv[1], sys.argv[2]
    os.makedirs(output_dir, exist_ok=True)
    names = sorted(os.listdir(source_dir))
    start = time.perf_counter()
    for name in names:
        normalise(os.path.join(source_dir, name), os.path.join(output_dir, name))
    seconds = time.perf_counter() - start
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"images={len(names)} seconds={seconds:.4f} peak_kb={peak_kb}")


if __name__ == "__main__":
    main()

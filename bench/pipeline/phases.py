#!/usr/bin/python3
"""Where one norvelle-cli run spends its wall time, from its progress texts as they arrive.

    phases.py CLI INPUT.xlsx OUTDIR [cli options...]

Start to "Excel文件包含": load (with the run folder); to "开始保存Excel文件...": the walk;
to "Excel文件已保存为": save; to the summary: the rest. With --jobs 1 the texts come out as
they are made, so the longest gap between one cell's first text and the next cell's is the
longest single image; with more workers texts come out at each commit.
"""
import subprocess
import sys
import time


def main():
    cli, args = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    marks = {}
    cells = []
    proc = subprocess.Popen([cli] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for raw in proc.stdout:
        now = time.monotonic() - start
        line = raw.decode("utf-8", "replace").rstrip("\n")
        for key in ("Excel文件包含", "开始保存Excel文件...", "Excel文件已保存为", "处理完成:"):
            if key in line and key not in marks:
                marks[key] = now
        if line.startswith("判断URL是否为图片"):
            cells.append((now, line[len("判断URL是否为图片"):]))
    proc.wait()
    end = time.monotonic() - start
    load = marks.get("Excel文件包含", 0.0)
    walk_end = marks.get("开始保存Excel文件...", end)
    saved = marks.get("Excel文件已保存为", end)
    print(f"exit {proc.returncode}; wall {end:.2f} s")
    print(f"load {load:.2f} s, walk {walk_end - load:.2f} s, save {saved - walk_end:.2f} s, "
          f"after save {end - saved:.2f} s")
    gaps = [(cells[i + 1][0] - cells[i][0], cells[i][1]) for i in range(len(cells) - 1)]
    if cells:
        gaps.append((walk_end - cells[-1][0], cells[-1][1]))
    for gap, url in sorted(gaps, reverse=True)[:3]:
        print(f"  cell {gap:.2f} s  {url}")


if __name__ == "__main__":
    main()

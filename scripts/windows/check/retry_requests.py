#!/usr/bin/python3
"""A --retry pass must fetch nothing that the first pass placed.

    retry_requests.py ACCESS_LOG_SLICE RUN_FOLDER [--same-as OTHER_SLICE]

ACCESS_LOG_SLICE holds the nginx access-log lines written during the retry.
RUN_FOLDER's download journal (下载记录.txt) names every address placed;
its oldest failure list the ones that failed. A request for a placed address
is a fault; one for a failed address is expected; any other (an address that
is no image, probed again) is told as a note. With --same-as, the retry's
requests must be the same as the other run's retry (method and path).
Exits 1 on a fault.
"""
import argparse
import csv
import glob
import os
import re
import sys
from urllib.parse import urlsplit

REQUEST = re.compile(r'"([A-Z]+) (\S+) HTTP/[0-9.]+"')


def requests(path):
    out = []
    for line in open(path, encoding="utf-8", errors="replace"):
        m = REQUEST.search(line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def target(address):
    u = urlsplit(address)
    return u.path + ("?" + u.query if u.query else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("run")
    ap.add_argument("--same-as")
    a = ap.parse_args()

    placed = set()
    journal = os.path.join(a.run, "下载记录.txt")
    for line in open(journal, encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) >= 3 and "://" in fields[2]:
            placed.add(target(fields[2]))
    failed = set()
    lists = sorted(glob.glob(os.path.join(glob.escape(a.run), "失败清单_*.csv")))
    if lists:
        with open(lists[0], encoding="utf-8-sig", newline="") as f:
            for row in list(csv.reader(f))[1:]:
                if len(row) >= 3:
                    failed.add(target(row[2]))

    got = requests(a.log)
    faults = [f"{m} {p}" for m, p in got if p in placed]
    others = sorted({f"{m} {p}" for m, p in got if p not in placed and p not in failed})
    print(f"retry: {len(got)} requests, {len(placed)} placed addresses, {len(failed)} failed; "
          f"requested again: {len([1 for _, p in got if p in failed])} for failed cells")
    for text in others:
        print(f"note: requested, neither placed nor failed: {text}")
    for text in faults[:10]:
        print(f"FAULT placed address fetched again: {text}")
    if a.same_as:
        other = requests(a.same_as)
        if sorted(got) != sorted(other):
            only_here = sorted(set(got) - set(other))[:5]
            only_there = sorted(set(other) - set(got))[:5]
            faults.append("differs")
            print(f"FAULT retry requests differ from the other run's: only here {only_here}, only there {only_there}"
                  f" ({len(got)} / {len(other)} requests)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

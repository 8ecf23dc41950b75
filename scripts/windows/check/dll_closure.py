#!/usr/bin/python3
"""Every DLL the release loads is shipped or is Windows' own.

    dll_closure.py RELEASE_DIR [--system32 DIR] [--objdump x86_64-w64-mingw32-objdump]

Starts from every .exe and .dll in RELEASE_DIR (plugins included) and follows
the PE import tables ("DLL Name:" of objdump -p) transitively. A DLL must be in
the program folder itself (Windows looks there, not in a plugin's own subfolder)
or be on the list of system DLLs below; with --system32, each system DLL must
also exist there (the wine prefix's windows/system32). Every function imported
from a shipped DLL must be among its exports. Prints one line per
problem with who imports it; exits 1 when there is one.
"""
import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict

# Windows' own DLLs a desktop program may import (lower case).
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "comdlg32.dll", "comctl32.dll", "ws2_32.dll", "crypt32.dll", "bcrypt.dll",
    "secur32.dll", "normaliz.dll", "iphlpapi.dll", "winhttp.dll", "dwmapi.dll", "uxtheme.dll",
    "imm32.dll", "winmm.dll", "version.dll", "shlwapi.dll", "mpr.dll", "msvcrt.dll",
    "netapi32.dll", "userenv.dll", "wtsapi32.dll", "setupapi.dll", "rpcrt4.dll", "dwrite.dll",
    "d3d9.dll", "d3d11.dll", "d3d12.dll", "dxgi.dll", "dnsapi.dll", "shcore.dll", "winspool.drv",
    "ntdll.dll", "wldap32.dll", "ncrypt.dll", "opengl32.dll", "glu32.dll", "gdiplus.dll",
    "usp10.dll", "psapi.dll", "dbghelp.dll", "wininet.dll", "urlmon.dll", "cfgmgr32.dll",
    "propsys.dll", "powrprof.dll", "msimg32.dll", "authz.dll", "credui.dll", "wintrust.dll",
    "ucrtbase.dll", "mswsock.dll", "dcomp.dll", "d2d1.dll", "oleacc.dll", "hid.dll",
}
API_SET = re.compile(r"^(api|ext)-ms-win-[a-z0-9.-]+\.dll$")


def pe_tables(objdump, path):
    """({imported DLL: [function names]}, {exported names}) of one PE file."""
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, errors="replace")
    if out.returncode != 0:
        raise RuntimeError(f"{objdump} -p {path}: {out.stderr.strip()[:200]}")
    imported, exported, current, in_exports = {}, set(), None, False
    for line in out.stdout.splitlines():
        m = re.match(r"^\s*DLL Name:\s*(\S+)", line)
        if m:
            current = imported.setdefault(m.group(1).strip(), [])
            continue
        if current is not None:
            m = re.match(r"^\s*[0-9a-f]+\s+\d+\s+(\S+)", line)
            if m and m.group(1) != "<none>":
                current.append(m.group(1))
            elif not line.strip():
                current = None
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_exports = True
            continue
        if in_exports:
            m = re.match(r"^\s*\[\s*\d+\]\s+(\S+)", line)
            if m:
                exported.add(m.group(1))
            elif not line.strip():
                in_exports = False
    return imported, exported


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("release")
    ap.add_argument("--system32")
    ap.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    a = ap.parse_args()

    root = os.path.abspath(a.release)
    # The program folder's own DLLs, by lower-case name.
    top = {n.lower(): os.path.join(root, n) for n in os.listdir(root)
           if os.path.isfile(os.path.join(root, n)) and n.lower().endswith(".dll")}
    starts = []
    elsewhere = {}  # DLLs only in a subfolder (a plugin's folder is not searched for imports)
    for d, _, files in os.walk(root):
        for n in sorted(files):
            if n.lower().endswith((".exe", ".dll")):
                p = os.path.join(d, n)
                starts.append(p)
                if d != root:
                    elsewhere.setdefault(n.lower(), os.path.relpath(p, root))
    for exe in ("norvelle.exe", "norvelle-cli.exe"):
        if not os.path.isfile(os.path.join(root, exe)):
            print(f"missing program: {exe}")
            return 1

    importers = defaultdict(set)  # imported name -> files importing it
    wanted = defaultdict(set)  # shipped DLL -> (function, importer) it must export
    system_used = set()
    tables = {}
    pending = list(starts)
    while pending:
        p = pending.pop()
        if p in tables:
            continue
        tables[p] = pe_tables(a.objdump, p)
        for dll, functions in tables[p][0].items():
            key = dll.lower()
            importers[key].add(os.path.relpath(p, root))
            if key in top:
                pending.append(top[key])
                wanted[key].update((f, os.path.relpath(p, root)) for f in functions)
            elif key in SYSTEM_DLLS or API_SET.match(key):
                system_used.add(key)
    seen = tables

    problems = []
    # A shipped DLL of another version than the one linked against lacks entry points.
    for key, needs in sorted(wanted.items()):
        exported = tables[top[key]][1]
        by_function = defaultdict(set)
        for f, who in needs:
            if f not in exported:
                by_function[f].add(who)
        lacking = sorted(by_function)
        for f in lacking[:5]:
            problems.append(f"{key} does not export {f}: imported by {', '.join(sorted(by_function[f]))}")
        if len(lacking) > 5:
            problems.append(f"{key}: {len(lacking) - 5} more missing entry points")
    for key, who in sorted(importers.items()):
        if key in top or key in system_used:
            continue
        where = f" (only at {elsewhere[key]}, which the loader does not search)" if key in elsewhere else ""
        problems.append(f"missing {key}{where}: imported by {', '.join(sorted(who))}")
    if a.system32:
        present = {n.lower() for n in os.listdir(a.system32)}
        for key in sorted(system_used):
            # api-ms-win-* are API sets the loader resolves itself on real Windows.
            if key not in present and not API_SET.match(key):
                problems.append(f"system DLL {key} not in the prefix's system32: imported by "
                                + ", ".join(sorted(importers[key])))
    for line in problems:
        print(line)
    print(f"dll closure: {len(seen)} files, {len(top)} DLLs in the folder, "
          f"{len(system_used)} system DLLs ({', '.join(sorted(system_used))}), {len(problems)} problems",
          file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

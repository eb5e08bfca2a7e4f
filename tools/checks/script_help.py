#!/usr/bin/env python3
"""Every script of the tree answers --help with its usage and status 0,
and does nothing else: no file written, no machine started.

usage: script_help.py ROOT

Runs each tracked executable script (a #! first line) with --help in an
empty scratch folder and fails for a script that exits with another status,
prints nothing, takes longer than a hang limit or leaves a file behind.
Frame scenarios that only the frame peer loads have no #! line and are not
programs, and the scripts of the guest's own root run on the guest, so
neither is asked.
"""
import os, subprocess, sys, tempfile

# For a hang only: a usage text comes back at once.
HANG_LIMIT = 120
GUEST = ("init/rootfs/",)


def scripts(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-s"], check=True,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        meta, path = line.split("\t", 1)
        if not meta.startswith("100755") or path.startswith(GUEST):
            continue
        full = os.path.join(root, path)
        try:
            with open(full, "rb") as f:
                first = f.readline()
        except OSError:
            continue
        if first.startswith(b"#!"):
            yield path, full, first


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2:
        print("usage: script_help.py ROOT", file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[1])
    bad = []
    asked = 0
    for path, full, first in scripts(root):
        asked += 1
        with tempfile.TemporaryDirectory(prefix="quarn-help-") as scratch:
            argv = [full, "--help"]
            if b"python" in first:
                argv = [sys.executable, full, "--help"]
            try:
                r = subprocess.run(argv, cwd=scratch, capture_output=True,
                                   timeout=HANG_LIMIT, stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                bad.append(f"{path}: --help did not end within {HANG_LIMIT} s")
                continue
            left = os.listdir(scratch)
            if r.returncode != 0:
                tail = (r.stderr or r.stdout).decode(errors="replace").strip().splitlines()[-1:]
                bad.append(f"{path}: --help ended with status {r.returncode}: {' '.join(tail)}")
            elif not (r.stdout or r.stderr).strip():
                bad.append(f"{path}: --help printed nothing")
            if left:
                bad.append(f"{path}: --help left {', '.join(sorted(left))} behind")
    for line in bad:
        print(line)
    print(f"{asked} scripts asked for their usage")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

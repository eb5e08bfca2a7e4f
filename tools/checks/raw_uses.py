#!/usr/bin/env python3
"""Counts the places that take a user pointer out of its type with .raw(),
file by file, against the checked-in list of the places allowed.

Below the system-call handler a user pointer keeps its type, so that the
copies check it and a kernel pointer cannot pass for one; every .raw() is a
place where that is given up. The list names each file that may still do
it, how many times and why. A file not on the list, or over its count,
fails the check; one under its count is told to lower it, so the count can
only fall.
Usage: raw_uses.py --top DIR --limits FILE
"""
import os
import re
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

RAW = re.compile(r"\.raw\(\)")
SKIP = ("tools", "docs", ".git")
SUFFIXES = (".cpp", ".c", ".h", ".hpp")


def count(top):
    counts = {}
    for root, dirs, names in os.walk(top):
        if root == top:
            dirs[:] = [d for d in dirs if d not in SKIP and not d.startswith("build")]
        for name in names:
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="surrogateescape") as fh:
                n = len(RAW.findall(fh.read()))
            if n:
                counts[os.path.relpath(path, top).replace(os.sep, "/")] = n
    return counts


def read_limits(path):
    """Lines of 'file count why'; # starts a comment line."""
    limits = {}
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) != 3 or not parts[1].isdigit():
                raise SystemExit(f"raw_uses: {path}:{number}: want 'file count why'")
            if parts[0] in limits:
                raise SystemExit(f"raw_uses: {path}:{number}: {parts[0]} listed twice")
            limits[parts[0]] = int(parts[1])
    return limits


def main(argv):
    top, limits_path = ".", None
    while argv:
        if argv[0] == "--top" and len(argv) > 1:
            top, argv = argv[1], argv[2:]
        elif argv[0] == "--limits" and len(argv) > 1:
            limits_path, argv = argv[1], argv[2:]
        else:
            print(f"raw_uses: unknown argument {argv[0]}", file=sys.stderr)
            return 2
    if not limits_path:
        print("raw_uses: no --limits given", file=sys.stderr)
        return 2
    limits = read_limits(limits_path)
    counts = count(top)
    over = 0
    for key in sorted(set(counts) | set(limits)):
        have = counts.get(key, 0)
        if key not in limits:
            print(f"{key}: {have} uses of .raw(), in a file the list does not allow")
            over += 1
        elif have > limits[key]:
            print(f"{key}: {have} uses of .raw(), more than its allowance of {limits[key]}")
            over += 1
        elif have < limits[key]:
            print(f"{key}: {have} uses of .raw(), under its allowance of {limits[key]}: lower it in {limits_path}")
    total = sum(counts.values())
    if over:
        # The verdict follows the lines it counts, also into a pipe.
        sys.stdout.flush()
        print(f"raw_uses: FAIL: {over} files over their allowance ({total} uses in all)", file=sys.stderr)
        return 1
    print(f"raw_uses: {total} uses in all, each in an allowed place")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

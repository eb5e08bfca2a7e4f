#!/usr/bin/env python3
"""Counts the places that take a user pointer out of its type with .raw(),
folder by folder, against the checked-in limits, which may only fall.

Below the system-call handler a user pointer keeps its type, so that the
copies check it and a kernel pointer cannot pass for one; every .raw() is a
place where that is given up. A folder over its limit fails the check; one
under it is told to lower the limit, so the count can only fall.
Usage: raw_uses.py --top DIR --limits FILE
"""
import os
import re
import sys

RAW = re.compile(r"\.raw\(\)")
SKIP = ("tools", "docs", ".git")
SUFFIXES = (".cpp", ".c", ".h", ".hpp")


def folder(rel):
    """drivers/ and net/ count by subfolder, the rest by top folder."""
    parts = rel.split(os.sep)
    if parts[0] in ("drivers", "net") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0] if len(parts) > 1 else "."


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
                key = folder(os.path.relpath(path, top))
                counts[key] = counts.get(key, 0) + n
    return counts


def read_limits(path):
    limits = {}
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or not parts[1].isdigit():
                raise SystemExit(f"raw_uses: {path}:{number}: want 'folder count'")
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
        have, may = counts.get(key, 0), limits.get(key, 0)
        if have > may:
            print(f"{key}: {have} uses of .raw(), more than its limit of {may}")
            over += 1
        elif have < may:
            print(f"{key}: {have} uses of .raw(), under its limit of {may}: lower the limit in {limits_path}")
    total = sum(counts.values())
    if over:
        # The verdict follows the lines it counts, also into a pipe.
        sys.stdout.flush()
        print(f"raw_uses: FAIL: {over} folders over their limit ({total} uses in all)", file=sys.stderr)
        return 1
    print(f"raw_uses: {total} uses in all, none over a folder's limit")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

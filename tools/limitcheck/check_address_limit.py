#!/usr/bin/env python3
"""Fails on any lifting of the address limit outside the listed files.

Lifting is a use of kernel_limit_guard or a write of addr_limit with
anything but USER_ADDR_LIMIT. Tests are not kernel code and are skipped.
A listed file that no longer lifts the limit fails too, so that the list
says what the tree does.
"""
import argparse
import os
import re
import sys

SOURCE = (".cpp", ".h", ".S", ".c")
GUARD = re.compile(r"\bkernel_limit_guard\b")
WRITE = re.compile(r"\baddr_limit\s*=(?!=)\s*([^;,]*)")
SKIP_DIRS = {"tools", ".git", "tests"}


def listed(path):
    names = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, sep, why = line.partition(":")
            if not sep or not why.strip():
                sys.exit(f"{path}:{n}: a file without its reason: {line}")
            names[name.strip()] = why.strip()
    return names


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def lifts(path):
    with open(path, errors="replace") as f:
        text = strip_comments(f.read())
    found = []
    for n, line in enumerate(text.split("\n"), 1):
        if GUARD.search(line):
            found.append((n, "kernel_limit_guard"))
        for m in WRITE.finditer(line):
            if m.group(1).strip() != "USER_ADDR_LIMIT":
                found.append((n, "addr_limit = " + m.group(1).strip()))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", required=True)
    ap.add_argument("root")
    args = ap.parse_args()
    allowed = listed(args.list)
    bad, used = [], set()
    for top, dirs, files in os.walk(args.root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, args.root)
            for n, what in lifts(path):
                if rel in allowed:
                    used.add(rel)
                else:
                    bad.append(f"{rel}:{n}: lifts the address limit ({what}) and is not in {os.path.basename(args.list)}")
    for rel in sorted(set(allowed) - used):
        bad.append(f"{rel}: listed in {os.path.basename(args.list)} but no longer lifts the address limit: remove it")
    for line in bad:
        print(line)
    if bad:
        return 1
    print(f"address limit: lifted only in the {len(used)} listed files")
    return 0


if __name__ == "__main__":
    sys.exit(main())

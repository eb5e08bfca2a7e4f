#!/usr/bin/env python3
"""Fails when a source includes a header of another folder by a relative
path ("../mm/x.h"): what several folders share is declared in include/.

usage: check_relative_includes.py ROOT [EXCEPTIONS]

Every C, C++ and assembly file under ROOT is read, except tools/ and the
build trees. A folder's tests/ belong to the folder; tests may also reach
the shared test fixtures of other folders (anything in a tests/ folder) and
the host shims in tools/host. EXCEPTIONS lists includes still allowed, one
a line as "FILE: HEADER: reason"; an exception that no longer matches
fails too, so the list only shrinks.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".c", ".cpp", ".h", ".S")


def folder_of(rel):
    """The kernel folder a path belongs to: its directory, tests/ folded in."""
    parts = os.path.dirname(rel).split("/")
    if "tests" in parts:
        parts = parts[: parts.index("tests")]
    return "/".join(parts)


def is_test(rel):
    return "tests" in os.path.dirname(rel).split("/")


def allowed(src, header):
    if header.startswith("tools/host/"):
        return is_test(src)
    if is_test(header):
        return is_test(src)
    return folder_of(src) == folder_of(header)


def read_exceptions(path):
    found = {}
    if not path:
        return found
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(":", 2)]
            if len(parts) != 3 or not parts[2]:
                raise SystemExit(f"{path}:{n}: want 'FILE: HEADER: reason', got {line!r}")
            found[(parts[0], parts[1])] = parts[2]
    return found


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d != "tools" and not d.startswith((".", "build"))]
        for name in sorted(filenames):
            if name.endswith(SOURCES):
                yield os.path.normpath(os.path.join(rel_dir, name))


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[1]
    exceptions = read_exceptions(sys.argv[2] if len(sys.argv) == 3 else None)
    used = set()
    bad = 0
    for src in sorted(sources(root)):
        with open(os.path.join(root, src), errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m or "../" not in m.group(1):
                    continue
                header = os.path.normpath(os.path.join(os.path.dirname(src), m.group(1)))
                if allowed(src, header):
                    continue
                if (src, m.group(1)) in exceptions:
                    used.add((src, m.group(1)))
                    continue
                bad += 1
                print(f'{src}:{n}: #include "{m.group(1)}" reaches into {folder_of(header) or "the top"} '
                      f"from {folder_of(src)}: declare what they share in include/quarn instead")
    for (src, header), reason in sorted(exceptions.items()):
        if (src, header) not in used:
            bad += 1
            print(f'{sys.argv[2]}: {src} no longer includes "{header}": delete the line')
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

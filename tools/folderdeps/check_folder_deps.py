#!/usr/bin/env python3
"""Fails when a kernel folder calls a function or uses data of another
folder that its CMake library does not state (target_link_libraries).

usage: check_folder_deps.py NM MANIFEST
MANIFEST has one line per kernel library: name, source folder, the
libraries it states and its object files, tab-separated (lists split by
';').
"""
import collections
import subprocess
import sys


def symbols(nm, objs):
    defined, used = set(), set()
    out = subprocess.run([nm, *objs], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDBRVWCG":
            defined.add(parts[2])
        elif len(parts) == 2 and parts[0] in ("U", "w", "v"):
            used.add(parts[1])
    return defined, used


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    nm, manifest = sys.argv[1:]
    folder_of, stated, objs = {}, collections.defaultdict(set), collections.defaultdict(list)
    rows = []
    with open(manifest) as f:
        for line in f:
            name, folder, deps, files = (line.rstrip("\n").split("\t") + [""] * 4)[:4]
            folder_of[name] = folder
            rows.append((name, folder, deps))
            objs[folder] += [o for o in files.split(";") if o.endswith(".o")]
    for name, folder, deps in rows:
        stated[folder] |= {folder_of[d] for d in deps.split(";") if d in folder_of}
    owner, uses = {}, {}
    for folder, files in objs.items():
        defined, used = symbols(nm, files)
        for s in defined:
            owner.setdefault(s, folder)
        uses[folder] = used
    bad = 0
    for folder in sorted(uses):
        missing = collections.defaultdict(list)
        for s in sorted(uses[folder]):
            other = owner.get(s)
            if other and other != folder and other not in stated[folder]:
                missing[other].append(s)
        for other, syms in sorted(missing.items()):
            bad += 1
            more = f" and {len(syms) - 3} more" if len(syms) > 3 else ""
            print(f"{folder} uses {other} ({', '.join(syms[:3])}{more}) but does not state it")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when an object defines or references a weak symbol.

A weak reference to a missing function links as a null pointer instead of
failing the link, so kernel objects hold none; only the host shims may.
Usage: no_weak_symbols.py [--nm NM] object-or-archive...
"""
import subprocess
import sys


def main(argv):
    nm = "nm"
    if len(argv) > 1 and argv[0] == "--nm":
        nm, argv = argv[1], argv[2:]
    files = [f for f in argv if f]
    if not files:
        print("no_weak_symbols: no objects given", file=sys.stderr)
        return 2
    found = 0
    for f in files:
        out = subprocess.run([nm, "-A", f], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"no_weak_symbols: {nm} failed on {f}: {out.stderr.strip()}", file=sys.stderr)
            return 2
        for line in out.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[-2] in ("W", "w", "V", "v"):
                print(f"weak symbol: {line}")
                found += 1
    if found:
        # The verdict follows the lines it counts, also into a pipe.
        sys.stdout.flush()
        print(f"no_weak_symbols: FAIL: {found} weak symbols", file=sys.stderr)
        return 1
    print(f"no_weak_symbols: {len(files)} files, no weak symbol")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

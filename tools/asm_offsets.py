#!/usr/bin/env python3
"""Writes the assembly offsets header from the compiler's assembly output
of asm-offsets.cpp: every "->NAME value" marker becomes a #define.

usage: asm_offsets.py INPUT.s OUTPUT.h
"""
import re
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

MARKER = re.compile(r'\.ascii\s+"->(\w+) (-?\d+)"')


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        found = MARKER.findall(f.read())
    if not found:
        print(f"{sys.argv[1]}: no offset markers", file=sys.stderr)
        return 1
    lines = ["#pragma once", "// Generated from arch/x86/kernel/asm-offsets.cpp; do not edit.", ""]
    lines += [f"#define {name} {value}" for name, value in found]
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

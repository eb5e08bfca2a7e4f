#!/usr/bin/env python3
"""Writes one SMBIOS structure for QEMU's "-smbios file=", for strings that
its option syntax cannot carry (the boot runner splits options at spaces).

usage: smbios_file.py OUT TYPE FIELDS-HEX [STRING...]
FIELDS-HEX is the formatted area after the 4-byte header.
"""
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    out, kind, fields = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    strings = b"".join(s.encode() + b"\0" for s in sys.argv[4:]) or b"\0"
    handle = 0x4000 + kind
    data = bytes([kind, 4 + len(fields), handle & 0xFF, handle >> 8]) + fields + strings + b"\0"
    with open(out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

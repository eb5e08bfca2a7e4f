#!/usr/bin/env python3
"""A 64 MiB disk for ramhost's physical store, partitioned by the host's
sfdisk (primary 1, extended 2, logical 5), with a marker at the start of
partitions 1 and 5 so the guest can tell it reads the host's bytes."""
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

SECTORS = 131072
LAYOUT = '''label: dos
IMG1 : start=2048, size=32768, type=83
IMG2 : start=34816, size=96256, type=5
IMG5 : start=36864, size=40960, type=83
'''
MARKERS = {2048: b'ramhost sda1\n', 36864: b'ramhost sda5\n'}


def main(path):
    with open(path, 'wb') as f:
        f.truncate(SECTORS * 512)
    subprocess.run(['sfdisk', '-q', path], input=LAYOUT.replace('IMG', path), text=True, check=True)
    with open(path, 'r+b') as f:
        for sector, text in MARKERS.items():
            f.seek(sector * 512)
            f.write(text)


if __name__ == '__main__':
    main(sys.argv[1])

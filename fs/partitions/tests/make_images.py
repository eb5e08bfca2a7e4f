#!/usr/bin/env python3
"""Partition-table images for the scanner's host test, made by the host's
sfdisk (and busybox mkdosfs), with the bad ones as patched copies.
Usage: make_images.py OUTDIR"""
import os
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def sfdisk(name, mib, script):
    path = os.path.join(out, name)
    with open(path, 'wb') as f:
        f.truncate(mib << 20)
    subprocess.run(['sfdisk', '-q', path], input=script.replace('IMG', path), text=True, check=True)
    dump = subprocess.run(['sfdisk', '--dump', path], capture_output=True, text=True, check=True).stdout
    with open(path + '.dump', 'w') as f:
        f.write(dump.replace(path, 'IMG'))
    return path


def patch(src, dst, edits):
    data = bytearray(open(os.path.join(out, src), 'rb').read())
    for offset, value in edits:
        data[offset:offset + len(value)] = value
    open(os.path.join(out, dst), 'wb').write(data)


# two primaries around an extended partition holding two logicals
sfdisk('mixed.img', 16, '''label: dos
IMG1 : start=2048, size=4096, type=83
IMG2 : start=6144, size=8192, type=5
IMG3 : start=14336, size=4096, type=83
IMG5 : start=8192, size=2048, type=83
IMG6 : start=12288, size=2048, type=83
''')
# fourteen logicals: more than a 16-minor disk has room for
logicals = ''.join('IMG%d : start=%d, size=1024, type=83\n' % (5 + i, 4096 + 4096 * i) for i in range(14))
sfdisk('many.img', 32, 'label: dos\nIMG1 : start=2048, size=61440, type=5\n' + logicals)

entry = lambda i: 0x1be + 16 * i
# a boot indicator that no table has
patch('mixed.img', 'badboot.img', [(entry(0), b'\x12')])
# the first extended record links to itself and holds no data partition
ebr = 6144 * 512
patch('mixed.img', 'selflink.img', [(ebr + entry(0) + 12, b'\0\0\0\0'), (ebr + entry(1) + 8, b'\0\0\0\0')])

fat = os.path.join(out, 'fat.img')
with open(fat, 'wb') as f:
    f.truncate(4 << 20)
subprocess.run(['busybox', 'mkdosfs', fat], check=True, capture_output=True)

#!/usr/bin/env python3
"""RAM disk images for the loader's tests: an ext2 image from the host's
mke2fs, a gzip'd pattern (a copy with its trailer CRC altered, and its first
half alone), and the raw pattern. Usage: make_rd_images.py OUTDIR"""
import gzip
import os
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
ext2 = os.path.join(out, 'ext2.img')
if os.path.exists(ext2):
    os.unlink(ext2)
subprocess.run(['mke2fs', '-q', '-F', '-b', '1024', ext2, '2048'], check=True)
pattern = bytes((i * 7 + (i >> 10)) & 255 for i in range(256 * 1024))
open(os.path.join(out, 'pattern.raw'), 'wb').write(pattern)
packed = gzip.compress(pattern, mtime=0)
open(os.path.join(out, 'pattern.gz'), 'wb').write(packed)
bad = bytearray(packed)
bad[-8] ^= 0xff  # the CRC-32 of the trailer
open(os.path.join(out, 'pattern_badcrc.gz'), 'wb').write(bytes(bad))
# The image ends in the middle of its compressed data.
open(os.path.join(out, 'pattern_cut.gz'), 'wb').write(packed[:len(packed) // 2])

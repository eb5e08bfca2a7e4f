#!/usr/bin/env python3
"""Makes the images the in-kernel ext3 suites write onto a RAM disk unit:
for the file suite a fresh 4 MiB ext3 with 1 KiB blocks, for the benchmark
(--bench) a 64 MiB one with 4 KiB blocks and room for 12288 files, each
kept as only its blocks that are not zero ("K3BLOCKS", the block size and
the block count, then each such block as its number and its bytes, all
little-endian u32), so that the test archive stays small uncompressed.

  make_ext3_unit_image.py [--bench] OUT
"""
import os
import struct
import subprocess
import sys
import tempfile

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

# Block size, block count, mke2fs options.
FILES = (1024, 4096, ['-N', '64', '-J', 'size=1'])
BENCH = (4096, 16384, ['-N', '12288'])


def main():
    bench = sys.argv[1:2] == ['--bench']
    out = sys.argv[2 if bench else 1]
    BLOCK, COUNT, args = BENCH if bench else FILES
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, 'k3.img')
        with open(img, 'wb') as f:
            f.truncate(BLOCK * COUNT)
        subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext3', '-b', str(BLOCK)] + args + [img],
                       check=True, capture_output=True)
        with open(img, 'rb') as f:
            data = f.read()
    zero = bytes(BLOCK)
    with open(out, 'wb') as f:
        f.write(b'K3BLOCKS' + struct.pack('<II', BLOCK, COUNT))
        for b in range(COUNT):
            chunk = data[b * BLOCK:(b + 1) * BLOCK]
            if chunk != zero:
                f.write(struct.pack('<I', b) + chunk)


if __name__ == '__main__':
    main()

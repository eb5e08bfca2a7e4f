#!/usr/bin/env python3
"""Makes the image of the online growth check: ext3 with 1 KiB blocks,
groups of 1024 blocks and 20000 blocks, so that its last group is partial
and groups 20 to 39 take one reserved descriptor block at group 32.
OUTDIR/r3_grow.img stays for the host to grow offline; r3_grow.img.gz goes
into the test archive.

  make_ext3_resize_image.py OUTDIR
"""
import gzip
import os
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    img = os.path.join(out, 'r3_grow.img')
    if os.path.exists(img):
        os.unlink(img)
    with open(img, 'wb') as f:
        f.truncate(20000 * 1024)
    subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext3', '-b', '1024', '-g', '1024', img, '20000'], check=True,
                   capture_output=True)
    with open(img, 'rb') as f, gzip.GzipFile(img + '.gz', 'wb', mtime=0) as g:
        g.write(f.read())


if __name__ == '__main__':
    main()

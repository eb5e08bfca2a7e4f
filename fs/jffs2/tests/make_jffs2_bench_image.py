#!/usr/bin/env python3
"""The image the scan benchmark mounts: a 1 MiB mkfs.jffs2 image (64 KiB
blocks, little-endian, padded) of a fixed tree of text, binary and small
files, most of it full."""
import os
import random
import subprocess
import sys
import tempfile

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

WORDS = ('flash erase block node inode dirent version offset length data '
         'collect write read scan build mount space dirty clean free page').split()


def make_tree(root):
    rnd = random.Random(67)
    for d in range(8):
        sub = os.path.join(root, 'd%d' % d)
        os.mkdir(sub)
        for i in range(30):
            size = rnd.choice((100, 900, 4096, 6000, 12000))
            text = ' '.join(rnd.choice(WORDS) for _ in range(size // 5 + 1))
            with open(os.path.join(sub, 't%02d.txt' % i), 'w') as f:
                f.write(text[:size])
        with open(os.path.join(sub, 'bin'), 'wb') as f:
            f.write(rnd.randbytes(60000))
        os.symlink('bin', os.path.join(sub, 'link'))


def main():
    out = sys.argv[1]
    os.makedirs(os.path.dirname(out) or '.', exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, 'root')
        os.mkdir(root)
        make_tree(root)
        subprocess.run(['mkfs.jffs2', '-l', '-e', '0x10000', '--pad=0x100000', '-q', '-d', root, '-o', out],
                       check=True)


if __name__ == '__main__':
    main()

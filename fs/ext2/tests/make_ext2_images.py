#!/usr/bin/env python3
"""Makes the ext2 images the boot checks mount, with what the host's tools
say of them.

For each geometry NAME it writes NAME.img (made by mke2fs, a tree written
into it by debugfs) and NAME.expect: the line "BSIZE BLOCKS FREE AVAIL
FILES FFREE" statfs must report, then one line per tree file "md5  path"
as md5sum prints it, then "link path target" per symbolic link. Copies of
e2_1k with one superblock field changed, and one whose root directory's
first entry has record length 0, are the refusals.
"""
import gzip
import hashlib
import os
import re
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

# Name: size in KiB (at most the RAM disk's 16 MiB), mke2fs options. The
# 1 KiB one has two groups, so a backup superblock at 8193.
GEOMETRIES = {
    'e2_1k': (16384, ['-b', '1024']),
    'e2_4k': (16384, ['-b', '4096', '-I', '256', '-O', '^filetype']),
    'e2_r0': (4096, ['-b', '1024', '-r', '0']),
    'e2_meta': (16384, ['-b', '1024', '-O', 'meta_bg,^resize_inode']),
    'e2_names': (16384, ['-b', '1024', '-N', '6000']),
}
REFUSALS = [
    ('e2_recover', 0x60, 4, 0x4 | 0x2),   # needs_recovery
    ('e2_ro_compat', 0x64, 4, 0x8 | 0x3),
    ('e2_rev2', 0x4C, 4, 2),
    ('e2_log_block', 0x18, 4, 7),
    ('e2_inode_size', 0x58, 2, 96),
]


def dumpe2fs(img):
    return subprocess.run(['dumpe2fs', img], check=True, capture_output=True, text=True).stdout


def field(text, name):
    return int(re.search(r'^' + re.escape(name) + r':\s+(\d+)', text, re.M).group(1))


def statfs_line(img):
    text = dumpe2fs(img)
    blocks = field(text, 'Block count')
    overhead = field(text, 'First block')
    sections = re.split(r'^Group \d+:', text, flags=re.M)[1:]
    groups = len(sections)
    # Every group with a superblock copy counts all descriptor blocks, as
    # the kernel's statistics do.
    gdb = -(-groups // (field(text, 'Block size') // 32))
    for section in sections:
        if re.search(r'superblock at', section):
            overhead += 1 + gdb
    overhead += groups * (2 + field(text, 'Inode blocks per group'))
    free = field(text, 'Free blocks')
    reserved = field(text, 'Reserved block count')
    return '%d %d %d %d %d %d\n' % (field(text, 'Block size'), blocks - overhead, free,
                                    max(free - reserved, 0), field(text, 'Inode count'),
                                    field(text, 'Free inodes'))


def tree(out, name, bs):
    """The files debugfs writes: sizes 0 to past the first indirect block,
    a hole, two links of 59 and 60 bytes, a device and a fifo."""
    files = {}
    sizes = [0, 1, bs - 1, bs, 12 * bs, 12 * bs + 1, (12 + bs // 4) * bs + 1]
    for n, size in enumerate(sizes):
        data = bytes((i * 7 + n) & 0xFF for i in range(size))
        files['d/f%d' % n] = data
    files['big'] = b'x' * 3000 + bytes(3 * bs)
    cmds = ['mkdir d', 'mkdir d/sub', 'mkdir d/sub/deeper']
    for path, data in files.items():
        src = os.path.join(out, name + '.' + path.replace('/', '_'))
        with open(src, 'wb') as f:
            f.write(data)
        cmds.append('write %s %s' % (src, path))
    links = {'d/l59': 'a' * 59, 'd/l60': 'b' * 60}
    for path, target in links.items():
        cmds.append('symlink %s %s' % (path, target))
    cmds += ['cd d', 'mknod tty c 4 1', 'mknod fifo p', 'cd /', 'sif d/f1 uid 70000', 'sif d/f1 mode 0100640']
    return files, links, cmds


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (size_kib, args) in GEOMETRIES.items():
        img = os.path.join(out, name + '.img')
        if os.path.exists(img):
            os.unlink(img)
        with open(img, 'wb') as f:
            f.truncate(size_kib * 1024)
        subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext2'] + args + [img], check=True, capture_output=True)
        bs = field(dumpe2fs(img), 'Block size')
        files, links, cmds = tree(out, name, bs)
        cmdfile = os.path.join(out, name + '.cmds')
        with open(cmdfile, 'w') as f:
            f.write('\n'.join(cmds) + '\n')
        subprocess.run(['debugfs', '-w', '-f', cmdfile, img], check=True, capture_output=True)
        for path in files:
            os.unlink(os.path.join(out, name + '.' + path.replace('/', '_')))
        os.unlink(cmdfile)
        with open(os.path.join(out, name + '.expect'), 'w') as f:
            f.write(statfs_line(img))
            for path, data in sorted(files.items()):
                f.write('%s  /mnt/%s\n' % (hashlib.md5(data).hexdigest(), path))
            for path, target in sorted(links.items()):
                f.write('link /mnt/%s %s\n' % (path, target))
    with open(os.path.join(out, 'e2_1k.img'), 'rb') as f:
        base = bytearray(f.read())
    for name, off, width, value in REFUSALS:
        img = bytearray(base)
        img[1024 + off:1024 + off + width] = value.to_bytes(width, 'little')
        with open(os.path.join(out, name + '.img'), 'wb') as f:
            f.write(img)
    # The root directory's first entry with record length 0.
    blocks = subprocess.run(['debugfs', '-R', 'blocks <2>', os.path.join(out, 'e2_1k.img')], check=True,
                            capture_output=True, text=True).stdout.split()
    img = bytearray(base)
    first = int(blocks[0]) * 1024
    img[first + 4:first + 6] = (0).to_bytes(2, 'little')
    with open(os.path.join(out, 'e2_zero_rec.img'), 'wb') as f:
        f.write(img)
    # An ext3 image, which ext2 mounts with a warning.
    img = os.path.join(out, 'e2_ext3.img')
    with open(img, 'wb') as f:
        f.truncate(8192 * 1024)
    subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext3', '-b', '1024', img], check=True, capture_output=True)
    # The archive carries them compressed.
    for name in sorted(os.listdir(out)):
        if name.endswith('.img'):
            with open(os.path.join(out, name), 'rb') as f, \
                 gzip.GzipFile(os.path.join(out, name + '.gz'), 'wb', mtime=0) as g:
                g.write(f.read())


if __name__ == '__main__':
    main()

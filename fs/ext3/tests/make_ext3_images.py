#!/usr/bin/env python3
"""Makes the ext3 images the boot checks mount, with what the host's tools
say of them.

For each geometry NAME it writes NAME.img (made by mke2fs) and NAME.expect:
one line "BSIZE BLOCKS FREE AVAIL FILES FFREE" holding what statfs must
report: the blocks count less the format's overhead (first data block, the
groups' superblock and descriptor copies, two bitmaps and the inode table
per group), the free and reserved counts and the inode counts, all read
from dumpe2fs.
"""
import hashlib
import gzip
import os
import re
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

# Name: size in KiB, mke2fs options. The 1 KiB one has two groups, so a
# backup superblock at 8193.
GEOMETRIES = {
    'e3_1k': (16384, ['-b', '1024', '-I', '128']),
    'e3_4k': (8192, ['-b', '4096', '-I', '256', '-O', '^resize_inode,^sparse_super']),
    # Small, for the crash checks' many copies.
    'e3_cut': (4096, ['-b', '1024', '-I', '128']),
    # The orphan cuts': room for a 40 MiB file, 1600 inodes in one group
    # and the smallest journal (256 blocks a transaction).
    'e3_big': (65536, ['-b', '1024', '-I', '128', '-N', '16384', '-J', 'size=1']),
}
# Copies of e3_1k with one superblock field changed: name, byte offset in
# the superblock, width, value.
REFUSALS = [
    ('bad_incompat', 0x60, 4, 0x40 | 0x2),
    ('bad_ro_compat', 0x64, 4, 0x8 | 0x3),
    ('bad_log_block', 0x18, 4, 7),
    ('bad_inode_size', 0x58, 2, 96),
    ('bad_revision', 0x4C, 4, 2),
]


def dumpe2fs(img):
    return subprocess.run(['dumpe2fs', img], check=True, capture_output=True, text=True).stdout


def field(text, name):
    return int(re.search(r'^' + re.escape(name) + r':\s+(\d+)', text, re.M).group(1))


def expected(img):
    text = dumpe2fs(img)
    blocks = field(text, 'Block count')
    overhead = field(text, 'First block')
    groups = 0
    for section in re.split(r'^Group \d+:', text, flags=re.M)[1:]:
        groups += 1
        if re.search(r'superblock at', section):
            overhead += 1
        m = re.search(r'Group descriptors at (\d+)-(\d+)', section)
        if m:
            overhead += int(m.group(2)) - int(m.group(1)) + 1
    overhead += groups * (2 + field(text, 'Inode blocks per group'))
    free = field(text, 'Free blocks')
    reserved = field(text, 'Reserved block count')
    return '%d %d %d %d %d %d\n' % (field(text, 'Block size'), blocks - overhead, free,
                                    max(free - reserved, 0), field(text, 'Inode count'),
                                    field(text, 'Free inodes'))

# Copies of e3_1k that debugfs changed: name, request.
DEBUGFS_REFUSALS = [
    ('bad_root', 'sif <2> mode 0100644'),
    ('bad_journal_links', 'sif <8> links_count 0'),
    ('bad_inode_table', 'set_bg 1 inode_table 99999'),
]


def journalled(out, base):
    """e3_rec.img: e3_1k with a committed transaction left in its journal,
    written by debugfs: two free blocks logged (the first starting like a
    journal block, so the log holds it escaped) and a third revoked;
    e3_rec.expect: those three blocks as e2fsck -fy replays them."""
    img = os.path.join(out, 'e3_rec.img')
    with open(img, 'wb') as f:
        f.write(base)
    text = subprocess.run(['debugfs', '-R', 'ffb 3 2000', img], check=True, capture_output=True,
                          text=True).stdout
    b1, b2, b3 = (int(x) for x in text.split(':')[1].split())
    data = os.path.join(out, 'e3_rec.data')
    with open(data, 'wb') as f:
        f.write(bytes([0xC0, 0x3B, 0x39, 0x98]) + b'A' * 1020 + b'B' * 1024)
    cmds = os.path.join(out, 'e3_rec.cmds')
    with open(cmds, 'w') as f:
        f.write('jo\njw -b %d,%d %s\njw -r %d\njc\n' % (b1, b2, data, b3))
    subprocess.run(['debugfs', '-w', '-f', cmds, img], check=True, capture_output=True)
    replayed = os.path.join(out, 'e3_rec.replayed')
    with open(img, 'rb') as f, open(replayed, 'wb') as g:
        g.write(f.read())
    subprocess.run(['e2fsck', '-fy', replayed], capture_output=True)
    with open(replayed, 'rb') as f:
        f.seek(b1 * 1024)
        blocks = f.read(3 * 1024)
    with open(os.path.join(out, 'e3_rec.expect'), 'w') as f:
        f.write('%d %s\n' % (b1, hashlib.md5(blocks).hexdigest()))
    os.unlink(replayed)


def journal_block(img):
    """The first block of e3_1k's journal inode."""
    text = subprocess.run(['debugfs', '-R', 'bmap <8> 0', img], check=True, capture_output=True,
                          text=True).stdout
    return int(text.split()[-1])


def pattern(blocks):
    """1 KiB blocks none of which is zero (debugfs leaves zero blocks as
    holes), each holding its own number."""
    return b''.join((i + 1).to_bytes(4, 'little') * 256 for i in range(blocks))


def journals(out, base):
    """Journals not made by mke2fs:
    jc: an ext2 image whose inodes 12 and 13 are files of 1024 and 1023
    1 KiB blocks, for a journal made at mount (jc.md5: their md5s);
    jv1: e3_1k with a version-1 journal superblock;
    xj_fs + xj_dev: an ext2 image joined to a journal device by its UUID,
    its device number stale (0x0702); xj_two: the device with two users;
    xj_other: the image expecting another UUID."""
    img = os.path.join(out, 'jc.img')
    with open(img, 'wb') as f:
        f.truncate(8192 * 1024)
    subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext2', '-b', '1024', img], check=True,
                   capture_output=True)
    with open(os.path.join(out, 'jc.md5'), 'w') as f:
        for ino, name, blocks in ((12, 'jfile', 1024), (13, 'jshort', 1023)):
            data = os.path.join(out, name + '.data')
            with open(data, 'wb') as g:
                g.write(pattern(blocks))
            subprocess.run(['debugfs', '-w', '-R', 'write %s %s' % (data, name), img], check=True,
                           capture_output=True)
            os.unlink(data)
            found = subprocess.run(['debugfs', '-R', 'ncheck %d' % ino, img], check=True,
                                   capture_output=True, text=True).stdout
            if name not in found:
                sys.exit('jc: %s is not inode %d' % (name, ino))
            f.write(hashlib.md5(pattern(blocks)).hexdigest() + '\n')
    v1 = bytearray(base)
    tmp = os.path.join(out, 'jv1.img')
    with open(tmp, 'wb') as f:
        f.write(v1)
    at = journal_block(tmp) * 1024
    v1[at + 4:at + 8] = (3).to_bytes(4, 'big')
    with open(tmp, 'wb') as f:
        f.write(v1)
    dev = os.path.join(out, 'xj_dev.img')
    with open(dev, 'wb') as f:
        f.truncate(2048 * 1024)
    subprocess.run(['mke2fs', '-F', '-q', '-O', 'journal_dev', '-b', '1024', dev], check=True,
                   capture_output=True)
    fs = os.path.join(out, 'xj_fs.img')
    with open(fs, 'wb') as f:
        f.truncate(16384 * 1024)
    subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext2', '-b', '1024', fs], check=True,
                   capture_output=True)
    with open(dev, 'rb') as f:
        jdev = bytearray(f.read())
    with open(fs, 'rb') as f:
        fsb = bytearray(f.read())
    dev_uuid = jdev[1024 + 0x68:1024 + 0x78]
    fs_uuid = fsb[1024 + 0x68:1024 + 0x78]
    # The journal superblock follows the device's own (block 2 at 1 KiB).
    js = 2048
    jdev[js + 0x40:js + 0x44] = (1).to_bytes(4, 'big')
    jdev[js + 0x100:js + 0x110] = fs_uuid
    with open(dev, 'wb') as f:
        f.write(jdev)
    two = bytearray(jdev)
    two[js + 0x40:js + 0x44] = (2).to_bytes(4, 'big')
    two[js + 0x110:js + 0x120] = bytes(range(16))
    with open(os.path.join(out, 'xj_two.img'), 'wb') as f:
        f.write(two)
    text = '-'.join(dev_uuid.hex()[i:j] for i, j in ((0, 8), (8, 12), (12, 16), (16, 20), (20, 32)))
    cmds = os.path.join(out, 'xj.cmds')
    with open(cmds, 'w') as f:
        f.write('feature has_journal\nssv journal_uuid %s\nssv journal_dev 0x0702\n' % text)
    subprocess.run(['debugfs', '-w', '-f', cmds, fs], check=True, capture_output=True)
    os.unlink(cmds)
    with open(fs, 'rb') as f:
        fsb = bytearray(f.read())
    if fsb[1024 + 0xD0:1024 + 0xE0] != dev_uuid:
        sys.exit('xj_fs: debugfs did not set the journal UUID')
    other = bytearray(fsb)
    other[1024 + 0xD0] ^= 0xFF
    with open(os.path.join(out, 'xj_other.img'), 'wb') as f:
        f.write(other)


def fsck_indexed(out, base, name='e3_dx'):
    """e3_dx: e3_1k with a directory d of 600 files named n0000..n0599 that
    e2fsck -fD indexed."""
    img = os.path.join(out, name + '.img')
    with open(img, 'wb') as f:
        f.write(base)
    cmds = os.path.join(out, name + '.cmds')
    empty = os.path.join(out, name + '.empty')
    open(empty, 'wb').close()
    with open(cmds, 'w') as f:
        f.write('mkdir d\ncd d\n')
        for i in range(600):
            f.write('write %s n%04d\n' % (empty, i))
    subprocess.run(['debugfs', '-w', '-f', cmds, img], check=True, capture_output=True)
    os.unlink(cmds)
    os.unlink(empty)
    subprocess.run(['e2fsck', '-fyD', img], capture_output=True)
    stat = subprocess.run(['debugfs', '-R', 'stat d', img], check=True, capture_output=True,
                          text=True).stdout
    if 'Flags: 0x1000' not in stat:
        sys.exit(name + ': e2fsck -fD left d unindexed:\n' + stat)


def unsigned_indexed(out, base):
    """e3_uh: e3_1k whose flags say names hash unsigned (as on a host whose
    char is unsigned), with a directory d of 600 files named with bytes of
    0x80 and above ("\\xe9t\\xe9-0000" ...) that e2fsck -fD indexed."""
    img = os.path.join(out, 'e3_uh.img')
    with open(img, 'wb') as f:
        f.write(base)
    subprocess.run(['debugfs', '-w', '-R', 'ssv flags 2', img], check=True, capture_output=True)
    cmds = os.path.join(out, 'e3_uh.cmds')
    empty = os.path.join(out, 'e3_uh.empty')
    open(empty, 'wb').close()
    with open(cmds, 'wb') as f:
        f.write(b'mkdir d\ncd d\n')
        for i in range(600):
            f.write(b'write %s \xe9t\xe9-%04d\n' % (empty.encode(), i))
    subprocess.run(['debugfs', '-w', '-f', cmds, img], check=True, capture_output=True)
    os.unlink(cmds)
    os.unlink(empty)
    subprocess.run(['e2fsck', '-fyD', img], capture_output=True)
    if subprocess.run(['e2fsck', '-fn', img], capture_output=True).returncode != 0:
        sys.exit('e3_uh: e2fsck does not pass what it indexed')
    stat = subprocess.run(['debugfs', '-R', 'stat d', img], check=True, capture_output=True,
                          text=True).stdout
    if 'Flags: 0x1000' not in stat:
        sys.exit('e3_uh: e2fsck -fD left d unindexed:\n' + stat)


def looping_index(out, base):
    """e3_dxloop: a copy of e3_dx made with a fixed hash seed, whose index
    is damaged so that a walk in hash order comes back to where it was:
    the first range marked as continuing into the next block, and the
    second range starting at the first's hash."""
    img = os.path.join(out, 'e3_dxloop.img')
    seeded = bytearray(base)
    seeded[1024 + 0xEC:1024 + 0xFC] = bytes.fromhex('5b5a7a5c0d6e4a8d9c5b3f1e2a7b8c9d')
    fsck_indexed(out, bytes(seeded), 'e3_dxloop')
    with open(img, 'rb') as f:
        data = bytearray(f.read())
    text = subprocess.run(['debugfs', '-R', 'bmap d 0', img], check=True, capture_output=True,
                          text=True).stdout
    root = int(text.split()[-1]) * 1024
    # The root block: "." (12 bytes), ".." (12), the 8-byte information,
    # then the count and limit slot and the (hash, block) slots.
    slot = lambda n: root + 32 + 8 * n
    first = int.from_bytes(data[slot(1):slot(1) + 4], 'little')
    data[slot(1):slot(1) + 4] = (first | 1).to_bytes(4, 'little')
    data[slot(2):slot(2) + 4] = first.to_bytes(4, 'little')
    with open(img, 'wb') as f:
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (size_kib, args) in GEOMETRIES.items():
        img = os.path.join(out, name + '.img')
        if os.path.exists(img):
            os.unlink(img)
        with open(img, 'wb') as f:
            f.truncate(size_kib * 1024)
        subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext3'] + args + [img], check=True,
                       capture_output=True)
        with open(os.path.join(out, name + '.expect'), 'w') as f:
            f.write(expected(img))
    with open(os.path.join(out, 'e3_1k.img'), 'rb') as f:
        base = bytearray(f.read())
    for name, off, width, value in REFUSALS:
        img = bytearray(base)
        img[1024 + off:1024 + off + width] = value.to_bytes(width, 'little')
        with open(os.path.join(out, name + '.img'), 'wb') as f:
            f.write(img)
    for name, request in DEBUGFS_REFUSALS:
        img = os.path.join(out, name + '.img')
        with open(img, 'wb') as f:
            f.write(base)
        subprocess.run(['debugfs', '-w', '-R', request, img], check=True, capture_output=True)
    journalled(out, bytes(base))
    journals(out, bytes(base))
    fsck_indexed(out, bytes(base))
    unsigned_indexed(out, bytes(base))
    looping_index(out, bytes(base))
    # The archive carries them compressed: unpacked, every test boot would
    # hold them all in memory.
    for name in sorted(os.listdir(out)):
        if name.endswith('.img'):
            with open(os.path.join(out, name), 'rb') as f, \
                 gzip.GzipFile(os.path.join(out, name + '.gz'), 'wb', mtime=0) as g:
                g.write(f.read())


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Makes the images of the ext3 file workload: for each geometry NAME,
NAME.img (mke2fs, then debugfs writes a tree: files of 0 bytes to one byte
past the single-indirect range, a subdirectory and a symbolic link) and
NAME.img.gz for the test archive; NAME.md5 lists the md5 of every file of
the tree as the host wrote it.

  make_ext3_file_images.py OUTDIR
"""
import gzip
import hashlib
import os
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

# Name: mke2fs options. All are 16 MiB, the RAM disk's size; f3_grow's
# filesystem takes 12000 of its 16384 blocks, for growth inside its last group.
GEOMETRIES = {
    'f3_grow': ['-b', '1024', '-I', '128'],
    'f3_1k': ['-b', '1024', '-I', '128'],
    'f3_2k': ['-b', '2048', '-I', '256', '-O', '^large_file'],
    'f3_4k': ['-b', '4096', '-I', '256'],
    'f3_nodx': ['-b', '1024', '-O', '^dir_index,^resize_inode'],
}
SIZE_KIB = 16384


def pattern(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += x.to_bytes(4, 'little')
    return bytes(out[:n])


def tree_files(bs):
    return {
        'empty': 0,
        'one': 1,
        'block': bs,
        'direct': 12 * bs + 1,
        'single': (12 + bs // 4) * bs + 1,
    }


# Orphan lists a cut left, written by debugfs into fresh 1 KiB images:
# f3_orphan lists an unlinked file (12) and then a linked one whose size
# was cut to 1000 bytes with its 20 blocks still mapped (13); f3_badorphan
# names an inode beyond the inodes count.
ORPHANS = {
    'f3_orphan': ['write {data} gone', 'write {data} cut', 'unlink gone', 'sif <12> links_count 0',
                  'sif <12> dtime 13', 'sif <13> size 1000', 'ssv last_orphan 12'],
    'f3_badorphan': ['ssv last_orphan 99999'],
    # A directory (12) whose only block was zeroed: its first entry has
    # record length 0.
    'f3_baddir': ['mkdir sub', 'zap_block -f /sub 0'],
}


def orphan_images(out):
    for name, cmds in ORPHANS.items():
        img = os.path.join(out, name + '.img')
        if os.path.exists(img):
            os.unlink(img)
        with open(img, 'wb') as f:
            f.truncate(SIZE_KIB * 1024)
        linear = ['-O', '^dir_index'] if name == 'f3_baddir' else []
        subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext3', '-b', '1024'] + linear + [img], check=True,
                       capture_output=True)
        data = os.path.join(out, name + '.data')
        with open(data, 'wb') as f:
            f.write(pattern(20 * 1024, 7))
        script = os.path.join(out, name + '.cmds')
        with open(script, 'w') as f:
            f.write('\n'.join(c.format(data=data) for c in cmds) + '\n')
        subprocess.run(['debugfs', '-w', '-f', script, img], check=True, capture_output=True)
        os.unlink(data)
        os.unlink(script)
        with open(img, 'rb') as f, gzip.GzipFile(img + '.gz', 'wb', mtime=0) as g:
            g.write(f.read())


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, args in GEOMETRIES.items():
        bs = int(args[1])
        img = os.path.join(out, name + '.img')
        if os.path.exists(img):
            os.unlink(img)
        with open(img, 'wb') as f:
            f.truncate(SIZE_KIB * 1024)
        count = ['12000'] if name == 'f3_grow' else []
        # Room for the 5000 names besides the tree.
        subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext3', '-N', '8192'] + args + [img] + count, check=True,
                       capture_output=True)
        cmds = ['mkdir tree', 'mkdir tree/sub', 'symlink tree/link /tree/target']
        sums = []
        for i, (fname, size) in enumerate(sorted(tree_files(bs).items())):
            data = pattern(size, i + 1)
            src = os.path.join(out, '%s.%s' % (name, fname))
            with open(src, 'wb') as f:
                f.write(data)
            cmds.append('write %s tree/%s' % (src, fname))
            sums.append('%s tree/%s' % (hashlib.md5(data).hexdigest(), fname))
        data = pattern(3 * bs + 5, 99)
        src = os.path.join(out, '%s.inner' % name)
        with open(src, 'wb') as f:
            f.write(data)
        cmds.append('write %s tree/sub/inner' % src)
        sums.append('%s tree/sub/inner' % hashlib.md5(data).hexdigest())
        script = os.path.join(out, name + '.cmds')
        with open(script, 'w') as f:
            f.write('\n'.join(cmds) + '\n')
        subprocess.run(['debugfs', '-w', '-f', script, img], check=True, capture_output=True)
        for leftover in os.listdir(out):
            if leftover.startswith(name + '.') and not leftover.endswith(('.img', '.gz', '.md5')):
                os.unlink(os.path.join(out, leftover))
        with open(os.path.join(out, name + '.md5'), 'w') as f:
            f.write('\n'.join(sums) + '\n')
        fsck = subprocess.run(['e2fsck', '-fn', img], capture_output=True, text=True)
        if fsck.returncode:
            sys.exit('%s: the host-made image fails e2fsck:\n%s' % (name, fsck.stdout))
        with open(img, 'rb') as f, gzip.GzipFile(img + '.gz', 'wb', mtime=0) as g:
            g.write(f.read())
    orphan_images(out)


if __name__ == '__main__':
    main()

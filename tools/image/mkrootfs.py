#!/usr/bin/env python3
"""Packs the image's built-in archive: a newc cpio, gzipped as one member.

The list names every entry, one per line, so that device nodes and owners
need no root rights on the build machine:
  dir   PATH MODE UID GID
  nod   PATH MODE UID GID c|b MAJOR MINOR
  file  PATH MODE UID GID SOURCE
  slink PATH TARGET MODE UID GID
Lines starting with '#' and empty lines are skipped.
"""
import gzip
import io
import sys

TYPES = {'dir': 0o040000, 'file': 0o100000, 'slink': 0o120000, 'c': 0o020000, 'b': 0o060000}


def entry(out, ino, name, mode, uid, gid, data=b'', rmajor=0, rminor=0, nlink=1):
    name_b = name.encode() + b'\0'
    fields = [ino, mode, uid, gid, nlink, 0, len(data), 0, 0, rmajor, rminor, len(name_b), 0]
    out.write(b'070701' + b''.join(b'%08X' % f for f in fields))
    out.write(name_b)
    out.write(b'\0' * (-out.tell() % 4))
    out.write(data)
    out.write(b'\0' * (-out.tell() % 4))


def main(listing, output):
    out = io.BytesIO()
    ino = 1
    with open(listing) as f:
        for line in f:
            w = line.split()
            if not w or w[0].startswith('#'):
                continue
            kind, path = w[0], w[1].lstrip('/')
            if kind == 'dir':
                mode, uid, gid = int(w[2], 8), int(w[3]), int(w[4])
                entry(out, ino, path, TYPES['dir'] | mode, uid, gid, nlink=2)
            elif kind == 'nod':
                mode, uid, gid = int(w[2], 8), int(w[3]), int(w[4])
                entry(out, ino, path, TYPES[w[5]] | mode, uid, gid, rmajor=int(w[6]), rminor=int(w[7]))
            elif kind == 'file':
                mode, uid, gid = int(w[2], 8), int(w[3]), int(w[4])
                with open(w[5], 'rb') as src:
                    entry(out, ino, path, TYPES['file'] | mode, uid, gid, data=src.read())
            elif kind == 'slink':
                mode, uid, gid = int(w[3], 8), int(w[4]), int(w[5])
                entry(out, ino, path, TYPES['slink'] | mode, uid, gid, data=w[2].encode())
            else:
                sys.exit('%s: unknown entry kind %s' % (listing, kind))
            ino += 1
    entry(out, 0, 'TRAILER!!!', 0, 0, 0)
    with open(output, 'wb') as f:
        with gzip.GzipFile(filename='bootstrap.i686.ramfs.cpio', mode='wb', fileobj=f, mtime=0) as gz:
            gz.write(out.getvalue())


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Packs the image's built-in archive: a newc cpio, gzipped as one member.

The list names every entry, one per line, so that device nodes and owners
need no root rights on the build machine:
  dir   PATH MODE UID GID
  nod   PATH MODE UID GID c|b MAJOR MINOR
  file  PATH MODE UID GID SOURCE
  slink PATH TARGET MODE UID GID
  applets PATH HOST_BUSYBOX   a link to PATH for every applet that the
                              host copy of the busybox binary lists
  tree  PATH SOURCE_DIR       a host folder laid over PATH: its folders,
                              files (mode kept, owned by root) and links
  tree-named PATH NAME_FILE   the same for the folder NAME_FILE names, if
                              it names one
  elf   PATH MODE UID GID SOURCE
                              a dynamically linked host program as file,
                              with the loader and the libraries ldd lists
                              at their host paths (each once)
With --depfile FILE it writes the files it read, as a make rule for
OUTPUT, so that a build packs again when any of them changes.
Lines starting with '#' and empty lines are skipped.
"""
import gzip
import io
import os
import stat
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

TYPES = {'dir': 0o040000, 'file': 0o100000, 'slink': 0o120000, 'c': 0o020000, 'b': 0o060000}


def entry(out, ino, name, mode, uid, gid, data=b'', rmajor=0, rminor=0, nlink=1):
    name_b = name.encode() + b'\0'
    fields = [ino, mode, uid, gid, nlink, 0, len(data), 0, 0, rmajor, rminor, len(name_b), 0]
    out.write(b'070701' + b''.join(b'%08X' % f for f in fields))
    out.write(name_b)
    out.write(b'\0' * (-out.tell() % 4))
    out.write(data)
    out.write(b'\0' * (-out.tell() % 4))


def applets(host_busybox):
    out = subprocess.run([host_busybox, '--list-full'], capture_output=True, text=True, check=True).stdout
    # An entry outside every folder is no command a user runs.
    return [name for name in out.split() if '/' in name]


def shared_objects(program):
    """The absolute paths of what ldd says the program loads."""
    run = subprocess.run(['ldd', program], capture_output=True, text=True)
    if run.returncode != 0:
        # A static program loads nothing; anything else is an error.
        if 'not a dynamic executable' in run.stdout + run.stderr:
            return []
        sys.exit('ldd %s: %s' % (program, (run.stderr or run.stdout).strip()))
    out = run.stdout
    paths = []
    for line in out.splitlines():
        w = line.split()
        if '=>' in w:
            w = w[w.index('=>') + 1:]
        if w and w[0].startswith('/'):
            paths.append(w[0])
    return paths


def tree(src):
    """Yields (relative path, lstat) for a folder's entries, parents first."""
    for top, dirs, files in os.walk(src):
        dirs.sort()
        for name in dirs + sorted(files):
            full = os.path.join(top, name)
            yield os.path.relpath(full, src), full, os.lstat(full)


def main(listing, output, depfile=None):
    out = io.BytesIO()
    ino = 1
    read = [listing]
    # Paths already packed: a library two programs need goes in once.
    packed = set()
    with open(listing) as f:
        for line in f:
            w = line.split()
            if not w or w[0].startswith('#'):
                continue
            kind, path = w[0], w[1].lstrip('/')
            if kind == 'applets':
                read.append(w[2])
                for name in applets(w[2]):
                    if name != path:
                        entry(out, ino, name, TYPES['slink'] | 0o777, 0, 0, data=b'/' + path.encode())
                        ino += 1
                continue
            if kind == 'tree-named':
                read.append(w[2])
                with open(w[2]) as named:
                    folder = named.read().strip()
                if not folder:
                    continue
                if not os.path.isdir(folder):
                    sys.exit('%s: %s names %s, which is not a folder' % (listing, w[2], folder))
                w = ['tree', w[1], folder]
            if kind in ('tree', 'tree-named'):
                read.append(w[2])
                for rel, full, st in tree(w[2]):
                    read.append(full)
                    name = os.path.join(path, rel)
                    perm = stat.S_IMODE(st.st_mode)
                    if stat.S_ISDIR(st.st_mode):
                        entry(out, ino, name, TYPES['dir'] | perm, 0, 0, nlink=2)
                    elif stat.S_ISLNK(st.st_mode):
                        entry(out, ino, name, TYPES['slink'] | 0o777, 0, 0, data=os.readlink(full).encode())
                    elif stat.S_ISREG(st.st_mode):
                        with open(full, 'rb') as src:
                            entry(out, ino, name, TYPES['file'] | perm, 0, 0, data=src.read())
                    else:
                        sys.exit('%s: %s is neither a folder, a file nor a link' % (listing, full))
                    ino += 1
                continue
            if kind == 'dir':
                mode, uid, gid = int(w[2], 8), int(w[3]), int(w[4])
                entry(out, ino, path, TYPES['dir'] | mode, uid, gid, nlink=2)
            elif kind == 'nod':
                mode, uid, gid = int(w[2], 8), int(w[3]), int(w[4])
                entry(out, ino, path, TYPES[w[5]] | mode, uid, gid, rmajor=int(w[6]), rminor=int(w[7]))
            elif kind == 'file':
                mode, uid, gid = int(w[2], 8), int(w[3]), int(w[4])
                read.append(w[5])
                with open(w[5], 'rb') as src:
                    entry(out, ino, path, TYPES['file'] | mode, uid, gid, data=src.read())
            elif kind == 'elf':
                mode, uid, gid = int(w[2], 8), int(w[3]), int(w[4])
                for lib in shared_objects(w[5]):
                    name = lib.lstrip('/')
                    if name in packed:
                        continue
                    parts = name.split('/')
                    for i in range(1, len(parts)):
                        folder = '/'.join(parts[:i])
                        if folder not in packed:
                            entry(out, ino, folder, TYPES['dir'] | 0o755, 0, 0, nlink=2)
                            packed.add(folder)
                            ino += 1
                    read.append(lib)
                    with open(lib, 'rb') as src:
                        entry(out, ino, name, TYPES['file'] | 0o755, 0, 0, data=src.read())
                    packed.add(name)
                    ino += 1
                read.append(w[5])
                with open(w[5], 'rb') as src:
                    entry(out, ino, path, TYPES['file'] | mode, uid, gid, data=src.read())
            elif kind == 'slink':
                mode, uid, gid = int(w[3], 8), int(w[4]), int(w[5])
                entry(out, ino, path, TYPES['slink'] | mode, uid, gid, data=w[2].encode())
            else:
                sys.exit('%s: unknown entry kind %s' % (listing, kind))
            packed.add(path)
            ino += 1
    entry(out, 0, 'TRAILER!!!', 0, 0, 0)
    with open(output, 'wb') as f:
        with gzip.GzipFile(filename='bootstrap.i686.ramfs.cpio', mode='wb', fileobj=f, mtime=0) as gz:
            gz.write(out.getvalue())
    if depfile:
        with open(depfile, 'w') as f:
            f.write('%s: %s\n' % (output.replace(' ', '\\ '),
                                  ' \\\n  '.join(r.replace(' ', '\\ ') for r in read)))


if __name__ == '__main__':
    args = sys.argv[1:]
    dep = None
    if len(args) == 4 and args[0] == '--depfile':
        dep, args = args[1], args[2:]
    if len(args) != 2:
        sys.exit('usage: mkrootfs.py [--depfile FILE] LIST OUTPUT')
    main(args[0], args[1], dep)

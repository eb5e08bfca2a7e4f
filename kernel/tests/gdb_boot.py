#!/usr/bin/env python3
"""Boots with a disk that carries a debugger and the programs it drives:
the host's gdb with every library its loader names (loader included) and
the two gdb_target programs, in an ext2 image made here by mke2fs -d. The
disk's QEMU options replace "@DISK@" in the arguments; then boot_check.py
runs. Exits 77 (skipped) when the host has no gdb, or one that needs the
Python library (its standard library would have to travel too: install
gdb-minimal).
Usage: gdb_boot.py BUILD GDB -- boot_check arguments..."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)


def libraries(gdb):
    """(name on the disk, host path) of each library the loader maps; the
    loader itself is "loader", which the case invokes by name."""
    out = subprocess.run(['ldd', gdb], capture_output=True, text=True, check=True).stdout
    libs = []
    for line in out.splitlines():
        line = line.strip()
        m = re.match(r'(\S+) => (\S+) \(0x', line)
        if m:
            libs.append((m.group(1), m.group(2)))
        elif re.match(r'/\S+ \(0x', line):
            libs.append(('loader', line.split()[0]))
        elif 'not found' in line:
            raise SystemExit('gdb_boot: %s: %s' % (gdb, line))
    return libs


def main():
    build, gdb = sys.argv[1:3]
    rest = sys.argv[3:]
    if rest and rest[0] == '--':
        rest = rest[1:]
    if not os.path.exists(gdb):
        print('gdb_boot: SKIP: no %s (install gdb-minimal)' % gdb)
        return 77
    libs = libraries(gdb)
    if any(name.startswith('libpython') for name, _ in libs):
        print('gdb_boot: SKIP: %s needs the Python library (install gdb-minimal)' % gdb)
        return 77
    d = tempfile.mkdtemp(prefix='gdb-', dir=build)
    stage = os.path.join(d, 'root')
    os.makedirs(os.path.join(stage, 'lib'))
    shutil.copy(gdb, os.path.join(stage, 'gdb'))
    for name, path in libs:
        shutil.copy(path, os.path.join(stage, 'lib', name))
    progs = os.path.join(build, 'generated', 'userland')
    for prog in ('gdb_target', 'gdb_target32'):
        shutil.copy(os.path.join(progs, prog), os.path.join(stage, prog))
    total = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(stage) for f in fs)
    img = os.path.join(d, 'gdb.img')
    kib = total * 5 // 4 // 1024 + 8192
    subprocess.run(['mke2fs', '-q', '-F', '-t', 'ext2', '-b', '4096', '-d', stage, img, '%dk' % kib], check=True)
    disk = '-drive file=%s,if=none,id=g,format=raw,snapshot=on -device ide-hd,drive=g,bus=ide.0' % img
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'tests', 'boot_check.py')
    rc = subprocess.call([sys.executable, check, '--build', build] + [a.replace('@DISK@', disk) for a in rest])
    if rc == 0:
        shutil.rmtree(d)
    return rc


sys.exit(main())

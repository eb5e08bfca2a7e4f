#!/usr/bin/env python3
"""Boots with a disk image made here, at test time: sizes and partition
tables by sfdisk, sector patterns written by the host. Every "IMG" in the
arguments that follow becomes the image's path; then boot_check.py runs.
Usage: ata_boot.py BUILD SIZE TABLE BUS [check=LBA:BYTE:COUNT/...] [pattern=MIB] [iso] [ssdt] -- boot_check arguments...
TABLE is "mbr" (primary 1, extended 2 with logical 5) or "none"; BUS is
the disk's bus, "ide.0" on q35's own controller, "ahci0.0" on an added
one; "BUS,once=S" or "BUS,always=S" makes reads of sector S fail
(once, or every time) through QEMU's blkdebug, "BUS,wonce=S" and
"BUS,walways=S" writes. The disk (model "QUARN SATA DISK", serial QS0001, version 1.25) goes
into a QEMU configuration file, whose option replaces "@DISK@". After a
passing boot, each check wants COUNT sectors from LBA filled with BYTE
(hexadecimal) in the image; "pattern=MIB" wants the image's first MIB MiB
to hold the raw-disk suite's pattern, byte for byte. "iso" also makes an ISO 9660 image with
xorriso: "@ISO@" in the arguments becomes its path, "@ISOBLOCKS@" its
size in 2048-byte blocks and "@ISOSUM@" the FNV-1a sum of its block 16
(eight hexadecimal digits), as the guest prints them. "ssdt" writes
ata_ssdt.py's table, whose path replaces "@SSDT@"."""
import os
import subprocess
import sys
import tempfile

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

SECTOR = 512


def pattern(lba):
    """The 512 bytes the host writes at a sector the guest checks."""
    line = ('QUARN LBA %016x ' % lba).encode()
    return (line * (SECTOR // len(line) + 1))[:SECTOR]


def make(path, size, table):
    with open(path, 'wb') as f:
        f.truncate(size)
    sectors = size // SECTOR
    if table == 'mbr':
        script = ('label: dos\n'
                  'IMG1 : start=2048, size=32768, type=83\n'
                  'IMG2 : start=34816, size=%d, type=5\n'
                  'IMG5 : start=36864, size=%d, type=83\n') % (sectors - 34816, sectors - 36864)
        subprocess.run(['sfdisk', '-q', path], input=script.replace('IMG', path), text=True, check=True)
    with open(path, 'r+b') as f:
        for lba in (2048, 1 << 20, (1 << 28) - 1, 1 << 28, (1 << 32) + 7, sectors - 1):
            if lba < sectors and lba != 0:
                f.seek(lba * SECTOR)
                f.write(pattern(lba))


def raw_page(k, table2):
    """Page k of the raw-disk suite's pattern: k, then the table rotated."""
    s = k * 40 % 4096
    return k.to_bytes(8, 'little') + table2[s + 8:s + 4096]


def raw_mismatch(path, mib):
    """The first byte offset where the image departs from the pattern, or None."""
    table = bytes((i * 131 + (i >> 8) * 7) & 0xff for i in range(4096))
    table2 = table + table
    with open(path, 'rb') as f:
        for k in range(mib * 256):
            got = f.read(4096)
            want = raw_page(k, table2)
            if got != want:
                return k * 4096 + next((i for i in range(len(got)) if got[i] != want[i]), len(got))
    return None


def fnv1a(data):
    h = 0x811c9dc5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xffffffff
    return h


def make_iso(d):
    """An ISO 9660 image of one small file; its path, block count and the
    sum of block 16 (the primary volume descriptor)."""
    tree = os.path.join(d, 'cd')
    os.mkdir(tree)
    with open(os.path.join(tree, 'readme.txt'), 'w') as f:
        f.write('QUARN CD\n' * 512)
    iso = os.path.join(d, 'cd.iso')
    subprocess.run(['xorriso', '-as', 'mkisofs', '-quiet', '-V', 'QUARN_CD', '-o', iso, tree], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(os.path.join(tree, 'readme.txt'))
    os.rmdir(tree)
    with open(iso, 'rb') as f:
        f.seek(16 * 2048)
        block16 = f.read(2048)
    return iso, os.path.getsize(iso) // 2048, '%08x' % fnv1a(block16)


def main():
    build, size, table, bus = sys.argv[1:5]
    rest = sys.argv[5:]
    checks = []
    if rest and rest[0].startswith('check='):
        for item in rest[0][len('check='):].split('/'):
            lba, byte, count = item.split(':')
            checks.append((int(lba), int(byte, 16), int(count)))
        rest = rest[1:]
    pattern_mib = 0
    if rest and rest[0].startswith('pattern='):
        pattern_mib = int(rest[0][len('pattern='):])
        rest = rest[1:]
    want = set()
    while rest and rest[0] in ('iso', 'ssdt'):
        want.add(rest[0])
        rest = rest[1:]
    if rest and rest[0] == '--':
        rest = rest[1:]
    mult = {'M': 1 << 20, 'G': 1 << 30, 'T': 1 << 40}
    nbytes = int(size[:-1]) * mult[size[-1]]
    d = tempfile.mkdtemp(prefix='ata-', dir=build)
    img = os.path.join(d, 'd.img')
    make(img, nbytes, table)
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools', 'tests',
                         'boot_check.py')
    cfg = os.path.join(d, 'disk.cfg')
    file_spec = img
    errors = ''
    if ',' in bus:
        bus, rule = bus.split(',', 1)
        kind, sector = rule.split('=')
        rules = os.path.join(d, 'errors.cfg')
        with open(rules, 'w') as f:
            f.write('[inject-error]\nevent = "%s"\nerrno = "5"\nsector = "%s"\nonce = "%s"\n'
                    % ('write_aio' if kind.startswith('w') else 'read_aio', sector,
                       'on' if kind.endswith('once') else 'off'))
        file_spec = 'blkdebug:%s:%s' % (rules, img)
        errors = '  rerror = "report"\n  werror = "report"\n'
    with open(cfg, 'w') as f:
        if bus.startswith('ahci0'):
            f.write('[device "ahci0"]\n  driver = "ahci"\n\n')
        f.write('[drive "d0"]\n  if = "none"\n  file = "%s"\n  format = "raw"\n%s\n' % (file_spec, errors))
        f.write('[device "disk0"]\n  driver = "ide-hd"\n  drive = "d0"\n  bus = "%s"\n'
                '  model = "QUARN SATA DISK"\n  serial = "QS0001"\n  ver = "1.25"\n' % bus)
    subst = {'@DISK@': '-readconfig ' + cfg}
    if 'iso' in want:
        iso, blocks, sum16 = make_iso(d)
        subst.update({'@ISO@': iso, '@ISOBLOCKS@': str(blocks), '@ISOSUM@': sum16})
    if 'ssdt' in want:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import ata_ssdt
        ssdt = os.path.join(d, 'ata.aml')
        with open(ssdt, 'wb') as f:
            f.write(ata_ssdt.table())
        subst['@SSDT@'] = ssdt
    args = []
    for a in rest:
        for k, v in subst.items():
            a = a.replace(k, v)
        args.append(a.replace('IMG', img))
    rc = subprocess.call([sys.executable, check, '--build', build] + args)
    if rc == 0 and checks:
        with open(img, 'rb') as f:
            for lba, byte, count in checks:
                f.seek(lba * SECTOR)
                if f.read(count * SECTOR) != bytes([byte]) * (count * SECTOR):
                    print('ata_boot: FAIL: sectors %d..%d do not hold 0x%02x' % (lba, lba + count - 1, byte))
                    rc = 1
    if rc == 0 and pattern_mib:
        bad = raw_mismatch(img, pattern_mib)
        if bad is not None:
            print('ata_boot: FAIL: the image departs from the pattern at byte %d' % bad)
            rc = 1
    if rc == 0:
        for name in os.listdir(d):
            os.remove(os.path.join(d, name))
        os.rmdir(d)
    return rc


sys.exit(main())

#!/usr/bin/env python3
"""Guest to host through ramhost's physical store: boot over a copy of the
sfdisk-made disk, let the user case write its seeded patterns, save the
store with the monitor's pmemsave (the case waits until it is told so)
and compare it with the disk the host expects.
Usage: ramhost_roundtrip.py BUILD IMAGE"""
import os
import subprocess
import sys
import tempfile

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

ADDR = 0x10000000
SDA5 = 36864
# (sector of sda, 0..5 the write's seed), as the user case writes them
WRITES = [(8, 0), (12345, 1), (131072 - 128, 2), (SDA5 + 0, 3), (SDA5 + 5000, 4), (SDA5 + 40960 - 128, 5)]


def pattern(k):
    return bytes((i * 7 + k * 13 + (i >> 9)) & 0xff for i in range(65536))


def main(build, image):
    here = os.path.dirname(os.path.abspath(__file__))
    check = os.path.join(here, '..', '..', '..', 'tools', 'tests', 'boot_check.py')
    with open(image, 'rb') as f:
        want = bytearray(f.read())
    size = len(want)
    for sector, k in WRITES:
        want[sector * 512:sector * 512 + 65536] = pattern(k)
    with tempfile.TemporaryDirectory() as tmp:
        saved = os.path.join(tmp, 'store.img')
        serial = ['earlyprintk=serial,ttyS0,115200', 'console=ttyS0,115200']
        cmd = [sys.executable, check, '--build', build, '--test', '--timeout', '90', '--memory', '512M',
               '--qemu', '-device loader,file=%s,addr=%#x,force-raw=on' % (image, ADDR),
               '--expect', 'utest: ramhost patterns written',
               '--monitor', 'pmemsave %#x %#x "%s"' % (ADDR, size, saved), '--send', 'saved\\n',
               '--expect', 'utest: scsi_ramhost_writes: ok', '--expect', ' 0 failed', '--'] + serial + ['memmap=64M$%#x' % ADDR, 'ramhost=blocks=131072,phys=%#x' % ADDR,
                                  # the host's step has a limit only a hang reaches
                                  'utest_limit=300000', 'utest=scsi_ramhost_writes']
        if subprocess.run(cmd).returncode:
            return 1
        with open(saved, 'rb') as f:
            got = f.read()
    if got != want:
        bad = next(i for i in range(size) if got[i] != want[i])
        print('store differs from the expected disk first at byte %d (sector %d)' % (bad, bad // 512))
        return 1
    print('store matches the expected disk')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))

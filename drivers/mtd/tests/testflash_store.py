#!/usr/bin/env python3
"""The test flash's store across boots: a NAND store loaded from an image
that holds no spare bytes starts erased, a block marked bad in one boot is
saved (pmemsave) with its mark in the first spare byte of its first page,
and the next boot on the saved store finds it bad again. Power cuts on a
NOR store saved at the cut's line: a write torn at the reported byte (all
before it programmed, the byte itself partly, nothing after, nothing later),
an erase stopped half way.
Usage: testflash_store.py BUILD"""
import re
import os
import subprocess
import sys
import tempfile

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

ADDR = 0x10000000
SIZE, ERASE, PAGE, OOB = 0x100000, 0x20000, 2048, 64
STORE = SIZE + SIZE // PAGE * OOB
FLASH = "testflash=type=nand,size=%#x,erase=%#x,phys=%#x" % (SIZE, ERASE, ADDR)


def boot(build, image, case, save=None, flash=FLASH, until=None, store=STORE, kind="utest"):
    here = os.path.dirname(os.path.abspath(__file__))
    check = os.path.join(here, "..", "..", "..", "tools", "tests", "boot_check.py")
    cmd = [sys.executable, check, "--build", build, "--test", "--timeout", "180", "--memory", "512M",
           "--qemu", "-device loader,file=%s,addr=%#x,force-raw=on" % (image, ADDR),
           "--expect", until or "testflash0: corrected"]
    if save:
        cmd += ["--monitor", 'pmemsave %#x %#x "%s"' % (ADDR, store, save)]
    # The summary may come before the monitor's command is through: looked
    # for here, not as an expectation after it.
    cmd += ["--", "earlyprintk=serial,ttyS0,115200", "console=ttyS0,115200",
            "memmap=4M$%#x" % ADDR, flash, "%s=%s" % (kind, case)]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    if r.returncode or not re.search(r"%s: \d+ passed, 0 failed" % kind, r.stdout):
        sys.exit("testflash_store: boot for %s failed:\n%s" % (case, (r.stdout + r.stderr)[-3000:]))
    return r.stdout


NOR = "testflash=size=0x40000,erase=0x10000,phys=%#x" % ADDR


def power_cuts(build, tmp):
    erased = os.path.join(tmp, "nor.img")
    with open(erased, "wb") as f:
        f.write(b"\xff" * 0x40000)
    saved = os.path.join(tmp, "cut.img")
    out = boot(build, erased, "testflash_writes", save=saved, flash=NOR + ",cut=0x1080",
               until="testflash: power cut at", store=0x40000, kind="ktest")
    at = int(re.search(r"testflash: power cut at (0x[0-9a-f]+)", out).group(1), 16)
    with open(saved, "rb") as f:
        store = f.read()
    torn = at - 0x1000
    if not 0 <= torn < 0x100:
        sys.exit("testflash_store: cut at %#x, outside the write" % at)
    if store[0x1000:at] != bytes(range(torn)) or store[at] & torn != torn:
        sys.exit("testflash_store: the bytes before the cut are not the write's")
    if store[at + 1:] != b"\xff" * (0x40000 - at - 1) or store[:0x1000] != b"\xff" * 0x1000:
        sys.exit("testflash_store: bytes past the cut were stored")
    saved = os.path.join(tmp, "ecut.img")
    out = boot(build, erased, "testflash_writes", save=saved, flash=NOR + ",ecut=1",
               until="testflash: power cut at 0x18000", store=0x40000, kind="ktest")
    with open(saved, "rb") as f:
        store = f.read()
    if len(store) != 0x40000:
        sys.exit("testflash_store: the store was not saved whole (%d bytes)" % len(store))
    if store[0x1000:0x1100] != bytes(range(0x100)) or store[0x10000:0x18000] != b"\xff" * 0x8000 \
            or store[0x18000:0x20000] != bytes(0x8000):
        sys.exit("testflash_store: the erase did not stop half way")


def main(build):
    with tempfile.TemporaryDirectory() as tmp:
        erased = os.path.join(tmp, "erased.img")
        with open(erased, "wb") as f:
            f.write(b"\xff" * SIZE)
        saved = os.path.join(tmp, "saved.img")
        out = boot(build, erased, "testflash_store_mark", save=saved)
        if "testflash0: bad 3" not in out:
            sys.exit("testflash_store: the mark did not show:\n" + out[-2000:])
        with open(saved, "rb") as f:
            store = f.read()
        if len(store) != STORE or store[:SIZE] != b"\xff" * SIZE:
            sys.exit("testflash_store: the data area changed")
        spare = bytearray(store[SIZE:])
        mark = 3 * (ERASE // PAGE) * OOB
        if spare[mark] != 0:
            sys.exit("testflash_store: no bad-block mark at spare byte %#x" % mark)
        spare[mark] = 0xFF
        if spare != b"\xff" * len(spare):
            sys.exit("testflash_store: spare bytes other than the mark are not erased")
        out = boot(build, saved, "testflash_store_show")
        if "testflash0: bad 3\n" not in out.replace("\r", ""):
            sys.exit("testflash_store: the saved mark was not found again:\n" + out[-2000:])
        power_cuts(build, tmp)
    print("testflash_store: ok")


if __name__ == "__main__":
    main(sys.argv[1])

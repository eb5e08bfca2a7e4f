#!/usr/bin/env python3
"""The test flash's store across boots: a NAND store loaded from an image
that holds no spare bytes starts erased, a block marked bad in one boot is
saved (pmemsave) with its mark in the first spare byte of its first page,
and the next boot on the saved store finds it bad again.
Usage: testflash_store.py BUILD"""
import os
import subprocess
import sys
import tempfile

ADDR = 0x10000000
SIZE, ERASE, PAGE, OOB = 0x100000, 0x20000, 2048, 64
STORE = SIZE + SIZE // PAGE * OOB
FLASH = "testflash=type=nand,size=%#x,erase=%#x,phys=%#x" % (SIZE, ERASE, ADDR)


def boot(build, image, case, save=None):
    here = os.path.dirname(os.path.abspath(__file__))
    check = os.path.join(here, "..", "..", "..", "tools", "tests", "boot_check.py")
    cmd = [sys.executable, check, "--build", build, "--test", "--timeout", "90", "--memory", "512M",
           "--qemu", "-device loader,file=%s,addr=%#x,force-raw=on" % (image, ADDR),
           "--expect", "utest: %s: ok" % case]
    if save:
        cmd += ["--monitor", 'pmemsave %#x %#x "%s"' % (ADDR, STORE, save)]
    cmd += ["--expect", " 0 failed", "--", "earlyprintk=serial,ttyS0,115200", "console=ttyS0,115200",
            "memmap=4M$%#x" % ADDR, FLASH, "utest=" + case]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    if r.returncode:
        sys.exit("testflash_store: boot for %s failed:\n%s" % (case, (r.stdout + r.stderr)[-3000:]))
    return r.stdout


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
    print("testflash_store: ok")


if __name__ == "__main__":
    main(sys.argv[1])

#!/usr/bin/env python3
"""A file of more than 64 MiB written by 4 KiB appends on ext3 on a QEMU
disk (q35's AHCI port 0, made by mke2fs with 4 KiB blocks): after the guest
unmounts it, e2fsck -fn accepts the disk and debugfs's copy of the file has
the md5 of the 34 busybox copies the guest appended.

  ext3_big_check.py --build DIR
"""
import argparse, hashlib, os, subprocess, sys, tempfile

HANG = 1500


def fail(why):
    print("ext3_big_check: FAIL: " + why)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    busybox = open(os.path.join(a.build, "generated", "userland", "busybox"), "rb").read()
    want = hashlib.md5(busybox * 34).hexdigest()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(128 << 20)
        subprocess.run(["mke2fs", "-F", "-q", "-t", "ext3", "-b", "4096", disk], check=True, capture_output=True)
        # The guest ends the run itself; the limit is for a hang alone.
        r = subprocess.run([run, "--build", a.build, "--test", "--machine", "q35", "--timeout", str(HANG), "--qemu",
                            "-drive if=none,id=d0,file=%s,format=raw -device ide-hd,drive=d0,bus=ide.0" % disk,
                            "--", "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                            "rdinit=/bb/sh", "/bb/ext3_big", "PATH=/bb:/utest"],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, errors="replace")
        out = r.stdout
        if r.returncode == 124:
            fail("hung: no end after %d s:\n%s" % (HANG, out[-3000:]))
        if "bb_ext3_big: written" not in out:
            fail("the guest did not finish:\n" + "\n".join(l for l in out.splitlines() if "bb_ext3_big" in l))
        fsck = subprocess.run(["e2fsck", "-fn", disk], capture_output=True, text=True)
        if fsck.returncode != 0:
            fail("e2fsck -fn: exit %d\n%s" % (fsck.returncode, fsck.stdout))
        copy = os.path.join(tmp, "big")
        subprocess.run(["debugfs", "-R", "dump /big %s" % copy, disk], check=True, capture_output=True)
        got = hashlib.md5(open(copy, "rb").read()).hexdigest()
        if got != want:
            fail("md5 %s, written %s (%d bytes back)" % (got, want, os.path.getsize(copy)))
    print("ext3_big_check: ok")


if __name__ == "__main__":
    main()

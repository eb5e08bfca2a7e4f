#!/usr/bin/env python3
"""Boots the test image with the busybox ext3 script and checks, on the
host, the refusals' messages and each image it printed after unmounting: e2fsck -fn accepts it, the
journal needs no recovery, and debugfs shows the root's new mode, owner and
modification time; the image whose journal held a transaction has the
blocks e2fsck -fy's replay gives.

  ext3_check.py --build DIR
"""
import argparse, base64, gzip, hashlib, os, re, subprocess, sys, tempfile


def fail(why):
    print("ext3_check: FAIL: " + why)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    out = subprocess.run([run, "--build", a.build, "--test", "--timeout", "150", "--",
                          "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                          "rdinit=/bb/sh", "/bb/ext3_check", "PATH=/bb:/utest"],
                         capture_output=True, text=True, errors="replace").stdout
    for line in out.splitlines():
        if line.startswith("bb_ext3:") and "base64" not in line:
            print(line)
    if "bb_ext3: 0 failed" not in out or "FAIL" in out:
        fail("the guest's checks failed:\n" + out[-3000:])
    for want in ("EXT3-fs: ram0: couldn't mount because of unsupported optional features (40).",
                 "EXT3-fs: ram0: couldn't mount RDWR because of unsupported optional features (8).",
                 "EXT3-fs: Unsupported filesystem blocksize 131072 on ram0.",
                 "EXT3-fs: unsupported inode size: 96",
                 "EXT3-fs warning: revision level too high, forcing read-only mode",
                 'EXT3-fs: Unrecognized mount option "bogus" or missing value',
                 "EXT3-fs: recovery complete.", "EXT3-fs: corrupt root inode, run e2fsck",
                 "EXT3-fs: no journal found.",
                 "ext3_check_descriptors: Inode table for group 1 not in group (block 99999)!",
                 "EXT3-fs: group descriptors corrupted!"):
        if want not in out:
            fail("never printed: " + want)
    images = re.findall(r"bb_ext3: (\S+) base64 begin\n(.*?)bb_ext3: \1 base64 end", out, re.S)
    if len(images) != 3:
        fail("%d images printed" % len(images))
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in images:
            img = os.path.join(tmp, name + ".img")
            with open(img, "wb") as f:
                f.write(gzip.decompress(base64.b64decode("".join(text.split()))))
            fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
            if fsck.returncode != 0:
                fail("%s: e2fsck -fn gave %d:\n%s" % (name, fsck.returncode, fsck.stdout + fsck.stderr))
            head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
            if "needs_recovery" in head:
                fail("%s: needs_recovery left set" % name)
            stat = subprocess.run(["debugfs", "-R", "stat <2>", img], capture_output=True, text=True).stdout
            for want in (r"Mode:\s+01750", r"User:\s+1234\s+Group:\s+567", r"mtime: 0x5e0d5da5"):
                if not re.search(want, stat):
                    fail("%s: the root's record lacks %r:\n%s" % (name, want, stat))
            if name == "e3_rec":
                with open(os.path.join(a.build, "fs/ext3/tests/images/e3_rec.expect")) as f:
                    first, want = f.read().split()
                with open(img, "rb") as f:
                    f.seek(int(first) * 1024)
                    got = hashlib.md5(f.read(3 * 1024)).hexdigest()
                if got != want:
                    fail("e3_rec: the replayed blocks differ from e2fsck -fy's replay")
            print("ext3_check: %s: e2fsck clean, root attributes kept" % name)
    print("ext3_check: ok")


if __name__ == "__main__":
    main()

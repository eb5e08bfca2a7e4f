#!/usr/bin/env python3
"""Boots the test image with the busybox cut script and checks every image
it printed: a disk as a cut left it is replayed by e2fsck -fy (exit 0 or 1)
to a filesystem e2fsck -fn accepts; the same disk after the guest's own
replaying mount is accepted by e2fsck -fn as it is, its journal clean.

  ext3_cut_check.py --build DIR [--seed N]
"""
import argparse, base64, gzip, os, random, re, subprocess, sys, tempfile


def fail(why):
    print("ext3_cut_check: FAIL: " + why)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    print("ext3_cut_check: seed %d" % seed)
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    out = subprocess.run([run, "--build", a.build, "--test", "--timeout", "300", "--",
                          "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                          "rdinit=/bb/sh", "/bb/ext3_cut", "PATH=/bb:/utest", "CUTSEED=%d" % seed],
                         capture_output=True, text=True, errors="replace").stdout
    for line in out.splitlines():
        if line.startswith("bb_ext3_cut:") and "base64" not in line:
            print(line)
    if "bb_ext3_cut: 0 failed" not in out or "FAIL" in out or "Oops" in out:
        fail("the guest's checks failed:\n" + out[-3000:])
    images = re.findall(r"bb_ext3_cut: (\S+) base64 begin\n(.*?)bb_ext3_cut: \1 base64 end", out, re.S)
    if "Aborting journal on device cutdisk0." not in out:
        fail("no failed write aborted the journal")
    if len(images) != 18:
        fail("%d images printed" % len(images))
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in images:
            img = os.path.join(tmp, name + ".img")
            with open(img, "wb") as f:
                f.write(gzip.decompress(base64.b64decode("".join(text.split()))))
            if name.startswith("cut_"):
                fix = subprocess.run(["e2fsck", "-fy", img], capture_output=True, text=True)
                if fix.returncode > 1:
                    fail("%s: e2fsck -fy gave %d:\n%s" % (name, fix.returncode, fix.stdout + fix.stderr))
            fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
            if fsck.returncode != 0:
                fail("%s: e2fsck -fn gave %d:\n%s" % (name, fsck.returncode, fsck.stdout + fsck.stderr))
            if name.startswith("replayed_"):
                head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
                if "needs_recovery" in head:
                    fail("%s: needs_recovery left set" % name)
            print("ext3_cut_check: %s: e2fsck clean" % name)
    print("ext3_cut_check: ok")


if __name__ == "__main__":
    main()

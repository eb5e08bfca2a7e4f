#!/usr/bin/env python3
"""Boots the test image with the busybox ext2 script and checks, on the
host, the messages of the refused and damaged images and each image it
printed after unmounting: e2fsck -fn accepts it.

  ext2_check.py --build DIR [--smp N]
"""
import argparse, base64, gzip, os, re, subprocess, sys, tempfile

HANG = 1500


def fail(why):
    print("ext2_check: FAIL: " + why)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--smp", default="1")
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    # The guest ends the run itself; the limit is for a hang alone.
    r = subprocess.run([run, "--build", a.build, "--test", "--smp", a.smp, "--timeout", str(HANG), "--",
                        "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                        "rdinit=/bb/sh", "/bb/ext2_check", "PATH=/bb:/utest"],
                       capture_output=True, text=True, errors="replace")
    out = r.stdout
    if r.returncode == 124:
        fail("hung: no end after %d s:\n%s" % (HANG, out[-3000:]))
    for line in out.splitlines():
        if line.startswith("bb_ext2:") and "base64" not in line:
            print(line)
    if "bb_ext2: 0 failed" not in out or "FAIL" in re.sub(r"base64 begin\n.*?base64 end", "", out, flags=re.S):
        fail("the guest's checks failed:\n" + out[-3000:])
    for want in ("EXT2-fs: ram0: couldn't mount because of unsupported optional features (4).",
                 "EXT2-fs: ram0: couldn't mount RDWR because of unsupported optional features (8).",
                 "EXT2-fs: ram0: couldn't remount RDWR because of unsupported optional features (8).",
                 "EXT2-fs: blocksize too small for device.",
                 "EXT2-fs: unsupported inode size: 96",
                 "EXT2-fs warning: revision level too high, forcing read-only mode",
                 "EXT2-fs: Invalid sb specification: sb=12x",
                 "EXT2 (no)acl options not supported", "EXT2 xip option not supported",
                 "EXT2-fs: quota operations not supported.",
                 "EXT2-fs error (device ram0): ext2_check_page: bad entry in directory #2: : "
                 "rec_len is smaller than minimal - offset=0, inode=2, rec_len=0, name_len=1",
                 "EXT2-fs warning (device ram0): ext2_fill_super: mounting ext3 filesystem as ext2",
                 "EXT2-fs warning (device ram0): ext2_update_dynamic_rev: updating to rev 1 because of new "
                 "feature flag, running e2fsck is recommended"):
        if want not in out:
            fail("never printed: " + want)
    images = re.findall(r"bb_ext2: (\S+) base64 begin\n(.*?)bb_ext2: \1 base64 end", out, re.S)
    if len(images) != 7:
        fail("%d images printed" % len(images))
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in images:
            img = os.path.join(tmp, name + ".img")
            with open(img, "wb") as f:
                # With several processors the serial driver's complaint
                # can land inside a line (its two consoles print it
                # twice), other messages as lines of their own.
                text = re.sub(r"serial8250: too much work for irq\d+\n?", "", text)
                lines = [l for l in text.split("\n") if re.fullmatch(r"[A-Za-z0-9+/=]+", l.strip())]
                f.write(gzip.decompress(base64.b64decode("".join(lines))))
            fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
            if fsck.returncode != 0:
                fail("%s: e2fsck -fn gave %d:\n%s" % (name, fsck.returncode, fsck.stdout + fsck.stderr))
            if name == "e2_attrs":
                acl = []
                for f in ("x/same1", "x/same2"):
                    stat = subprocess.run(["debugfs", "-R", "stat " + f, img], capture_output=True, text=True).stdout
                    acl.append(re.search(r"File ACL: (\d+)", stat).group(1))
                if acl[0] != acl[1] or acl[0] == "0":
                    fail("e2_attrs: same1 and same2 do not share a block: %s" % acl)
                bd = subprocess.run(["debugfs", "-R", "bd " + acl[0], img], capture_output=True, text=True).stdout
                if not re.search(r"^0000\s+0000 02ea 0200 0000", bd, re.M):
                    fail("e2_attrs: the shared block's count is not 2:\n" + bd)
                got = subprocess.run(["debugfs", "-R", "ea_get x/same1 user.same", img], capture_output=True,
                                     text=True).stdout
                if "shared value" not in got:
                    fail("e2_attrs: debugfs reads %r" % got)
            elif name not in ("e2_names", "e2_par"):
                stat = subprocess.run(["debugfs", "-R", "stat w/s59", img], capture_output=True, text=True).stdout
                if not re.search(r"Blockcount: 0", stat) or 'Fast link dest: "' + "a" * 59 + '"' not in stat:
                    fail("%s: the 59-byte link is not a fast one:\n%s" % (name, stat))
                stat = subprocess.run(["debugfs", "-R", "stat w/hard", img], capture_output=True, text=True).stdout
                for want in (r"Mode:\s+0604", r"User:\s+1\s+Group:\s+2", r"mtime: 0x5e0d5da5", r"Links: 1"):
                    if not re.search(want, stat):
                        fail("%s: w/hard's record lacks %r:\n%s" % (name, want, stat))
            if name == "e2_r0":
                head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
                if "Filesystem revision #:    1" not in head or "large_file" not in head:
                    fail("e2_r0: not at revision 1 with large files:\n" + head)
            print("ext2_check: %s: e2fsck clean" % name)
    print("ext2_check: ok")


if __name__ == "__main__":
    main()

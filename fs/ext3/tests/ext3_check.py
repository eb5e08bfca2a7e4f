#!/usr/bin/env python3
"""Boots the test image with the busybox ext3 script and checks, on the
host, the refusals' messages and each image it printed after unmounting: e2fsck -fn accepts it, the
journal needs no recovery, and debugfs shows the root's new mode, owner and
modification time; the image whose journal held a transaction has the
blocks e2fsck -fy's replay gives.

  ext3_check.py --build DIR
"""
import argparse, base64, gzip, hashlib, os, re, subprocess, sys, tempfile

HANG = 1500


def fail(why):
    print("ext3_check: FAIL: " + why)
    sys.exit(1)


def journal_checks(name, img, head):
    """What the mounts left of the journals they made, converted or found
    on the other device."""
    if name == "jc":
        if not re.search(r"^Journal inode:\s+12$", head, re.M) or "has_journal" not in head:
            fail("jc: no journal on inode 12:\n" + head)
    elif name == "jv1":
        first = int(subprocess.run(["debugfs", "-R", "bmap <8> 0", img], capture_output=True,
                                   text=True).stdout.split()[-1])
        with open(img, "rb") as f:
            f.seek(first * 1024 + 4)
            if int.from_bytes(f.read(4), "big") != 4:
                fail("jv1: the journal superblock is not version 2")
    elif name == "xj_fs":
        if not re.search(r"^Journal device:\s+0x0101$", head, re.M):
            fail("xj_fs: the new journal device number was not stored:\n" + head)
    print("ext3_check: %s: e2fsck clean, journal as made" % name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    # The guest ends the run itself; the limit is for a hang alone.
    r = subprocess.run([run, "--build", a.build, "--test", "--timeout", str(HANG), "--",
                        "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                        "rdinit=/bb/sh", "/bb/ext3_check", "PATH=/bb:/utest"],
                       capture_output=True, text=True, errors="replace")
    out = r.stdout
    if r.returncode == 124:
        fail("hung: no end after %d s:\n%s" % (HANG, out[-3000:]))
    for line in out.splitlines():
        if line.startswith("bb_ext3:") and "base64" not in line:
            print(line)
    if "bb_ext3: 0 failed" not in out or "FAIL" in re.sub(r"base64 begin\n.*?base64 end", "", out, flags=re.S):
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
                 "EXT3-fs: group descriptors corrupted!",
                 "EXT3-fs: creating new journal on inode 13", "Journal length (1023 blocks) too short.",
                 "EXT3-fs: error creating journal.", "EXT3-fs: creating new journal on inode 12",
                 "EXT3-fs: mounted filesystem with journal data mode.",
                 "EXT3-fs: Journal does not support requested data journaling mode",
                 "JBD: Converting superblock from version 1 to 2.",
                 "EXT3-fs: external journal device major/minor numbers have changed",
                 "EXT3 FS on ram0, external journal on ram1",
                 "EXT3-fs: External journal has more than one user (unsupported) - 2",
                 "EXT3-fs: journal UUID does not match"):
        if want not in out:
            fail("never printed: " + want)
    images = re.findall(r"bb_ext3: (\S+) base64 begin\n(.*?)bb_ext3: \1 base64 end", out, re.S)
    names = [name for name, _ in images]
    if names != ["e3_1k", "e3_4k", "e3_rec", "jc", "jv1", "xj_fs", "xj_dev", "e3_dx"]:
        fail("images printed: %s" % names)
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in images:
            img = os.path.join(tmp, name + ".img")
            with open(img, "wb") as f:
                f.write(gzip.decompress(base64.b64decode("".join(text.split()))))
        for name in names:
            img = os.path.join(tmp, name + ".img")
            if name == "xj_dev":
                continue
            external = ["-j", os.path.join(tmp, "xj_dev.img")] if name == "xj_fs" else []
            fsck = subprocess.run(["e2fsck", "-fn"] + external + [img], capture_output=True, text=True)
            if fsck.returncode != 0:
                fail("%s: e2fsck -fn gave %d:\n%s" % (name, fsck.returncode, fsck.stdout + fsck.stderr))
            head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
            if "needs_recovery" in head:
                fail("%s: needs_recovery left set" % name)
            if name == "e3_dx":
                htree = subprocess.run(["debugfs", "-R", "htree d", img], capture_output=True, text=True).stdout
                if "Root node dump" not in htree:
                    fail("e3_dx: d lost its index:\n" + htree[:2000])
                print("ext3_check: e3_dx: e2fsck clean, still indexed")
                continue
            if not name.startswith("e3_"):
                journal_checks(name, img, head)
                continue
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

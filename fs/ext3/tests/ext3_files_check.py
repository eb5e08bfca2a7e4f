#!/usr/bin/env python3
"""Boots the test image with the busybox ext3 file workload and checks each
image it printed after unmounting: e2fsck -fn accepts it, the files the
guest read have the same md5 in debugfs dump, the 59-byte link lives in
the inode and the 60-byte one in a block, the 5000-name directory is
indexed (two levels at 1 KiB) where the feature is on and linear where it
is off, large_file is set where it was off, the renamed file kept its
attributes; the grown filesystem counts the device's blocks; orphan lists
left by a cut are finished at mount; the extended attributes read the same
in debugfs, in the inode or in a block, equal sets sharing one block.

  ext3_files_check.py --build DIR
"""
import argparse, base64, gzip, hashlib, os, re, subprocess, sys, tempfile

HANG = 1500


def fail(why):
    print("ext3_files_check: FAIL: " + why)
    sys.exit(1)


def debugfs(img, request):
    return subprocess.run(["debugfs", "-R", request, img], capture_output=True, text=True).stdout


LONG_VALUE = bytes(ord("a") + i % 26 for i in range(300))


def file_acl(img, path):
    m = re.search(r"File ACL: (\d+)", debugfs(img, "stat " + path))
    if not m:
        fail("%s: no inode %s" % (img, path))
    return int(m.group(1))


def refcount(img, block):
    line = debugfs(img, "bd %d" % block).splitlines()[0]
    raw = bytes.fromhex("".join(line.split()[1:9]))
    if raw[:4] != b"\x00\x00\x02\xea":
        fail("%s: block %d is no attribute block: %s" % (img, block, line))
    return int.from_bytes(raw[4:8], "little")


def ea_value(img, tmp, path, name):
    out = os.path.join(tmp, "ea")
    if os.path.exists(out):
        os.unlink(out)
    subprocess.run(["debugfs", "-R", "ea_get -f %s %s %s" % (out, path, name), img], capture_output=True)
    if not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        return f.read()


def check_attributes(name, img, tmp):
    """What ext3_xattr left below xa: short values in the inode where it
    has room, long ones in a block, one block for two equal sets."""
    head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
    big_inodes = int(re.search(r"Inode size:\s+(\d+)", head).group(1)) > 128
    listing = debugfs(img, "ea_list xa/small")
    if 'user.small (4) = "tiny"' not in listing:
        fail("%s: xa/small lists %r" % (name, listing))
    if (file_acl(img, "xa/small") == 0) != big_inodes:
        fail("%s: the short value of xa/small is in the wrong place" % name)
    if ea_value(img, tmp, "xa/mixed", "user.small") != b"tiny" or \
            ea_value(img, tmp, "xa/mixed", "user.long") != LONG_VALUE:
        fail("%s: xa/mixed reads differently on the host" % name)
    same1, same2, copied = (file_acl(img, "xa/" + f) for f in ("same1", "same2", "copied"))
    if not same1 or same1 != same2 or refcount(img, same1) != 2:
        fail("%s: same1 and same2 do not share one block of two users (%d, %d)" % (name, same1, same2))
    if not copied or copied == same1 or refcount(img, copied) != 1:
        fail("%s: the changed copy still shares the block" % name)
    if ea_value(img, tmp, "xa/copied", "user.same") != b"Z" + LONG_VALUE[1:] or \
            ea_value(img, tmp, "xa/same2", "user.same") != LONG_VALUE:
        fail("%s: the shared values read differently on the host" % name)
    if file_acl(img, "xa/bare"):
        fail("%s: xa/bare kept a block without attributes" % name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--smp", action="store_true", help="two runs at once on four processors")
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    smp = ["--smp", "4"] if a.smp else []
    # The guest ends the run itself; the limit is for a hang alone.
    r = subprocess.run([run, "--build", a.build, "--test", "--timeout", str(HANG)] + smp +
                       ["--", "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "debug",
                        "rdinit=/bb/sh", "/bb/ext3_files", "PATH=/bb:/utest"] + (["EXT3_SMP=1"] if a.smp else []),
                       capture_output=True, text=True, errors="replace")
    out = r.stdout
    if r.returncode == 124:
        fail("hung: no end after %d s:\n%s" % (HANG, out[-3000:]))
    for line in out.splitlines():
        if line.startswith("bb_ext3f:") and "base64" not in line and " md5 " not in line:
            print(line)
    # Base64 lines hold no spaces or colons: these patterns only match messages.
    if ("bb_ext3f: 0 failed" not in out or re.search(r"^(bb_ext3f|ext3_ctl): .*: FAIL", out, re.M)
            or re.search(r"Oops:|kernel BUG at|Kernel panic", out)):
        fail("the guest's checks failed:\n" + out[-4000:])
    images = re.findall(r"bb_ext3f: (\S+) base64 begin\n(.*?)bb_ext3f: \1 base64 end", out, re.S)
    for want in () if a.smp else ("ext3_orphan_cleanup: deleting unreferenced inode 12",
                 "ext3_orphan_cleanup: truncating inode 13 to 1000 bytes",
                 "EXT3-fs: ram0: 1 orphan inode deleted", "EXT3-fs: ram0: 1 truncate cleaned up",
                 "bad orphan ino 99999!  e2fsck was run?",
                 "EXT3-fs error (device ram0): ext3_readdir: bad entry in directory #12: rec_len is smaller than "
                 "minimal - offset=0, inode=0, rec_len=0, name_len=0",
                 "Remounting filesystem read-only"):
        if want not in out:
            fail("never printed: " + want)
    if len(images) != (2 if a.smp else 7):
        fail("%d images printed" % len(images))
    sums = re.findall(r"^bb_ext3f: (\S+) md5 (\w+) (\S+)$", out, re.M)
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in images:
            img = os.path.join(tmp, name + ".img")
            # On several processors the serial driver's warning can land inside a line.
            text = text.replace("serial8250: too much work for irq4", "")
            with open(img, "wb") as f:
                f.write(gzip.decompress(base64.b64decode("".join(text.split()))))
            fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
            if fsck.returncode != 0:
                fail("%s: e2fsck -fn gave %d:\n%s" % (name, fsck.returncode, fsck.stdout + fsck.stderr))
            if name in ("f3_orphan", "f3_badorphan"):
                head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
                if "First orphan inode" in head:
                    fail("%s: the orphan list stayed:\n%s" % (name, head))
                if name == "f3_orphan" and not re.search(r"Size: 1000\b", debugfs(img, "stat <13>")):
                    fail("f3_orphan: inode 13 was not cut to 1000 bytes")
                print("ext3_files_check: %s: e2fsck clean, orphan list finished" % name)
                continue
            if name == "f3_grow":
                head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
                if not re.search(r"^Block count:\s+16384$", head, re.M):
                    fail("f3_grow: the grown filesystem does not count 16384 blocks")
                print("ext3_files_check: f3_grow: e2fsck clean at 16384 blocks")
                continue
            # The two runs of an _smp image print as NAME_a and NAME_b, their paths below a/ and b/.
            for img_name, want, path in sums:
                if img_name != name and not img_name.startswith(name + "_"):
                    continue
                dump = os.path.join(tmp, "dump")
                subprocess.run(["debugfs", "-R", "dump %s %s" % (path, dump), img], capture_output=True)
                with open(dump, "rb") as f:
                    got = hashlib.md5(f.read()).hexdigest()
                if got != want:
                    fail("%s: %s reads differently on the host" % (name, path))
            for d in ("a/", "b/") if a.smp else ("",):
                s59 = debugfs(img, "stat %ss59" % d)
                if "Fast link dest" not in s59 or not re.search(r"Blockcount: 0\b", s59):
                    fail("%s: the 59-byte link is not in its inode:\n%s" % (name, s59))
                if "Fast link dest" in debugfs(img, "stat %ss60" % d):
                    fail("%s: the 60-byte link has no block" % name)
                over = debugfs(img, "stat %sover" % d)
                for want in (r"Mode:\s+0604", r"User:\s+4321\s+Group:\s+765", r"mtime: 0x601a20f2"):
                    if not re.search(want, over):
                        fail("%s: the renamed file lacks %r:\n%s" % (name, want, over))
            head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
            if "needs_recovery" in head:
                fail("%s: needs_recovery left set" % name)
            if "large_file" not in head:
                fail("%s: large_file not set after a 3 GiB file" % name)
            if a.smp:
                for d in ("a/", "b/"):
                    if not re.search(r"Indirect levels: \d+", debugfs(img, "htree %smany" % d)):
                        fail("%s: %smany is not indexed" % (name, d))
                print("ext3_files_check: %s: e2fsck clean, both runs' files and links as they left them" % name)
                continue
            htree = debugfs(img, "htree many")
            if name == "f3_nodx":
                if "Indirect levels" in htree and "not hash-indexed" not in htree:
                    fail("%s: the directory is indexed without the feature" % name)
            else:
                m = re.search(r"Indirect levels: (\d+)", htree)
                if not m:
                    fail("%s: the 5000-name directory is not indexed:\n%s" % (name, htree[:2000]))
                if name == "f3_1k" and m.group(1) != "1":
                    fail("%s: the 5000-name directory has %s indirect levels" % (name, m.group(1)))
            check_attributes(name, img, tmp)
            print("ext3_files_check: %s: e2fsck clean, files, links and attributes as the guest left them" % name)
    print("ext3_files_check: ok")


if __name__ == "__main__":
    main()

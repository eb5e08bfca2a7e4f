#!/usr/bin/env python3
"""Boots the test image with the busybox growth script on a 48 MiB RAM disk
and checks the image it printed: e2fsck -fn accepts it, and dumpe2fs shows
the same groups as a copy of the starting image grown offline by the
host's resize2fs to the same 40961 blocks; the refusals left their
warnings in the log.

  ext3_resize_check.py --build DIR
"""
import argparse, base64, gzip, os, re, shutil, subprocess, sys, tempfile

HANG = 1500


def fail(why):
    print("ext3_resize_check: FAIL: " + why)
    sys.exit(1)


def groups(img):
    """dumpe2fs's lines from the first group on."""
    out = subprocess.run(["dumpe2fs", img], capture_output=True, text=True).stdout
    at = out.find("\nGroup 0:")
    if at < 0:
        fail("dumpe2fs lists no groups of %s" % img)
    return out[at + 1:].splitlines()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    # The guest ends the run itself; the limit is for a hang alone.
    r = subprocess.run([run, "--build", a.build, "--test", "--timeout", str(HANG), "--",
                        "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "debug", "ramdisk_size=49152",
                        "rdinit=/bb/sh", "/bb/ext3_resize", "PATH=/bb:/utest"],
                       capture_output=True, text=True, errors="replace")
    out = r.stdout
    if r.returncode == 124:
        fail("hung: no end after %d s:\n%s" % (HANG, out[-4000:]))
    for line in out.splitlines():
        if line.startswith(("bb_ext3_resize:", "ext3_grow:")) and "base64" not in line:
            print(line)
    if ("bb_ext3_resize: 0 failed" not in out or re.search(r"^(bb_ext3_resize|ext3_grow): .*: FAIL", out, re.M)
            or re.search(r"Oops:|kernel BUG at|Kernel panic", out)):
        fail("the guest's checks failed:\n" + out[-4000:])
    for want in ("EXT3-fs: extending last group from 20000 uto 20481 blocks",
                 "ext3_group_extend: need to use ext2online to resize further",
                 "ext3_group_extend: can't shrink FS - resize aborted",
                 "verify_group_input: Cannot add at group 21 (only 20 groups)",
                 "verify_group_input: Reserved blocks too high (205)",
                 "EXT3-fs: adding normal group 25: 1024 blocks (702 free, ",
                 "EXT3-fs: adding no-super group 32: 1024 blocks (960 free, ",
                 "EXT3-fs: ext3_add_new_gdb: adding group block 1"):
        if want not in out:
            fail("never printed: " + want)
    m = re.search(r"bb_ext3_resize: r3_grow base64 begin\n(.*?)bb_ext3_resize: r3_grow base64 end", out, re.S)
    if not m:
        fail("no image printed")
    start = os.path.join(a.build, "fs", "ext3", "tests", "resize_image", "r3_grow.img")
    with tempfile.TemporaryDirectory() as tmp:
        online = os.path.join(tmp, "online.img")
        with open(online, "wb") as f:
            f.write(gzip.decompress(base64.b64decode("".join(m.group(1).split()))))
        fsck = subprocess.run(["e2fsck", "-fn", online], capture_output=True, text=True)
        if fsck.returncode != 0:
            fail("e2fsck -fn gave %d:\n%s" % (fsck.returncode, fsck.stdout + fsck.stderr))
        offline = os.path.join(tmp, "offline.img")
        shutil.copy(start, offline)
        with open(offline, "r+b") as f:
            f.truncate(40961 * 1024)
        grow = subprocess.run(["resize2fs", offline, "40961"], capture_output=True, text=True)
        if grow.returncode != 0:
            fail("resize2fs gave %d:\n%s" % (grow.returncode, grow.stdout + grow.stderr))
        got, want = groups(online), groups(offline)
        if got != want:
            diff = [("online:  " + g, "offline: " + w) for g, w in zip(got, want) if g != w][:10]
            fail("the groups differ from the offline copy (%d and %d lines):\n%s" %
                 (len(got), len(want), "\n".join("\n".join(d) for d in diff)))
        print("ext3_resize_check: e2fsck clean, %d group lines as resize2fs grows it" % len(got))
    print("ext3_resize_check: ok")


if __name__ == "__main__":
    main()

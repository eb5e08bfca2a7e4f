#!/usr/bin/env python3
"""ext3 on a usb-storage disk that QEMU's device_del pulls while it is
mounted: the unmount after the pull aborts the journal once, prints no
warning, and nothing reaches the disk's journal after the pull (its blocks
on the host's image afterwards are those the guest read before it).

  ext3_unplug_check.py --build DIR
"""
import argparse, hashlib, os, re, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..", "..")


def fail(why):
    print("ext3_unplug_check: FAIL: " + why)
    sys.exit(1)


def journal_ranges(img):
    """The journal inode's blocks as (first, count) runs."""
    out = subprocess.run(["debugfs", "-R", "blocks <8>", img], capture_output=True, text=True).stdout
    blocks = [int(b) for b in out.split()]
    if not blocks:
        fail("debugfs lists no journal blocks")
    runs = []
    for b in blocks:
        if runs and runs[-1][0] + runs[-1][1] == b:
            runs[-1][1] += 1
        else:
            runs.append([b, 1])
    return runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "e3.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext3", "-b", "1024", img, "16384"], check=True, capture_output=True)
        runs = journal_ranges(img)
        qemu = ("-device usb-ehci,id=hc -drive if=none,id=d0,format=raw,file=%s "
                "-device usb-storage,id=us0,bus=hc.0,drive=d0" % img)
        # A time limit only a hang reaches: each step waits for the guest.
        cmd = [sys.executable, os.path.join(SRC, "tools", "tests", "boot_check.py"), "--build", a.build, "--test",
               "--timeout", "600", "--qemu", qemu, "--expect", "bb_ext3_unplug: written",
               "--monitor", "device_del us0", "--expect", "USB disconnect", "--expect", "bb_ext3_unplug: disk gone",
               "--expect", "bb_ext3_unplug: umount", "--expect", "bb_ext3_unplug: aborts",
               "--absent", "WARNING:", "--absent", "cut here", "--absent", "FAIL",
               "--", "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "usb_storage.delay_use=0",
               "rdinit=/bb/sh", "/bb/ext3_unplug", "PATH=/bb:/utest",
               "JOURNAL=" + ",".join("%d:%d" % (f, n) for f, n in runs)]
        r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
        out = r.stdout + r.stderr
        if os.environ.get("EXT3_UNPLUG_DEBUG"):
            print(out)
        for line in out.splitlines():
            if line.startswith("bb_ext3_unplug:"):
                print(line)
        if r.returncode:
            fail("the boot's checks failed:\n" + out[-5000:])
        if re.search(r"Oops|BUG:|Kernel panic|general protection", out):
            fail("the kernel complained:\n" + out[-4000:])
        m = re.search(r"^bb_ext3_unplug: aborts (\d+)", out, re.M)
        if not m or m.group(1) != "1":
            fail("the journal was aborted %s times, not once:\n%s" % (m.group(1) if m else "?", out[-4000:]))
        m = re.search(r"^bb_ext3_unplug: journal ([0-9a-f]{32})", out, re.M)
        if not m:
            fail("no digest of the journal")
        digest = hashlib.md5()
        with open(img, "rb") as f:
            for first, count in runs:
                f.seek(first * 1024)
                digest.update(f.read(count * 1024))
        if digest.hexdigest() != m.group(1):
            fail("the journal changed after the pull: %s on the disk, %s before" % (digest.hexdigest(), m.group(1)))
        print("ext3_unplug_check: one abort, no warning, the journal as it was before the pull")
    print("ext3_unplug_check: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""JFFS2 writes in the guest against the host: an mkfs.jffs2 image in the
test flash's store is mounted read-write and changed by bb_jffs2_ops.sh;
the host runs the same script on a copy of the tree. The store, saved with
the monitor's pmemsave after the unmount, must pass jffs2dump -c and our
reader must see the host's tree in it; a fresh mount in the guest must list
the same. Then an erased flash is filled to ENOSPC round after round,
half deleted each time: the space comes back only by collection, the
deletions must succeed on the full device and the erase counts rise each
round. Run per flash personality (NOR obsoleting in place; NOR without
bit writes, which writes deletion dirents; NOR with ECC pages, through
the write buffer); the full-device rounds also on NAND.

  jffs2_write_check.py --build DIR
"""
import argparse, os, re, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import jffs2_check  # noqa: E402
import jffs2_reader  # noqa: E402

SRC = os.path.join(HERE, "..", "..", "..")
ADDR = jffs2_check.ADDR
FLASH = jffs2_check.FLASH
ERASE = 0x10000
ROUNDS = 30
# Each boot ends itself; its limit is for a hang alone.
HANG = 1500


def fail(why):
    print("jffs2_write_check: FAIL: " + why)
    sys.exit(1)


def expected_tree(tmp, tree):
    """The host's tree after the same changes the guest makes."""
    want = os.path.join(tmp, "expect")
    # cp -a: a copy that opened the tree's fifo would wait for a writer.
    subprocess.run(["cp", "-a", tree, want], check=True)
    env = dict(os.environ, BB=shutil.which("busybox"))
    r = subprocess.run([shutil.which("busybox"), "sh", os.path.join(SRC, "tools/userland/bb_jffs2_ops.sh"), want],
                       env=env, capture_output=True, text=True)
    if r.returncode:
        fail("the changes failed on the host: " + r.stderr[-1000:])
    return jffs2_check.host_view(want)


def boot(build, img, saved, flash_opts):
    check = os.path.join(SRC, "tools", "tests", "boot_check.py")
    cmd = [sys.executable, check, "--build", build, "--test", "--timeout", str(HANG), "--memory", "512M",
           "--qemu", "-device loader,file=%s,addr=%#x,force-raw=on" % (img, ADDR),
           "--expect", "@@WRITTEN", "--monitor", 'pmemsave %#x %#x "%s"' % (ADDR, FLASH, saved),
           "--expect", "@@DONE", "--",
           "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "memmap=4M$%#x" % ADDR,
           "testflash=size=%#x,erase=%#x,phys=%#x%s" % (FLASH, ERASE, ADDR, flash_opts),
           "rdinit=/bb/sh", "/bb/jffs2_write", "PATH=/bb:/utest"]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    out = r.stdout + r.stderr
    if re.search(r"Oops|BUG:|Kernel panic|general protection|eeep", out):
        fail("the kernel complained:\n" + out[-4000:])
    if r.returncode or "@@DONE" not in out:
        fail("the guest did not finish:\n" + out[-4000:])
    return out


def compare(tag, got, want):
    if set(got) != set(want):
        fail("%s: names differ: missing %s, extra %s" % (tag, sorted(set(want) - set(got))[:5],
                                                        sorted(set(got) - set(want))[:5]))
    for path in sorted(want):
        if got[path] != want[path]:
            fail("%s: %s is %s, the host has %s" % (tag, path, got[path], want[path]))


def pad_tail(line, page):
    """A padded page's last few zero bytes, too few for a padding node."""
    m = re.match(r"Wrong bitmask\s+at\s+0x([0-9a-f]+), 0x0000$", line.strip())
    return page and m and page - int(m.group(1), 16) % page < 12


def check_store(tag, saved, want, in_place, page=0):
    dump = subprocess.run(["jffs2dump", "-c", "-v", saved], capture_output=True, text=True)
    lines = [l for l in (dump.stdout + dump.stderr).splitlines() if "Wrong" in l and not pad_tail(l, page)]
    if lines:
        fail("%s: jffs2dump: %s" % (tag, lines[:5]))
    image = jffs2_reader.Image(open(saved, "rb").read(), ERASE, page)
    if image.bad:
        fail("%s: the saved store has nodes failing their CRCs at %s" % (tag, [hex(b) for b in image.bad[:5]]))
    compare(tag + " (host reader)", image.walk(), want)
    deletions = sum(1 for names in image.dirents.values() for v, ino, t in names.values() if not ino)
    if in_place and (deletions or not image.obsolete):
        fail("%s: in-place obsoleting left %d deletion dirents, %d obsolete nodes" % (tag, deletions,
                                                                                     image.obsolete))
    if not in_place and not deletions:
        fail("%s: no deletion dirent where nodes cannot be obsoleted in place" % tag)


def full_store(tag, saved, out):
    """The store after the rounds holds the names the guest listed, and no
    more: a deletion dirent dropped too early would bring a name back."""
    names = re.search(r"@@NAMES (.*)", out)
    image = jffs2_reader.Image(open(saved, "rb").read()[:0x100000], ERASE, {"ecc": 64, "nand": 2048}.get(tag.split("_")[0], 0))
    if image.bad:
        fail("%s full: the saved store has nodes failing their CRCs at %s" % (tag, [hex(b) for b in image.bad[:5]]))
    got = sorted(p[2:] for p in image.walk() if p != ".")
    if not names or got != sorted(names.group(1).split()):
        fail("%s full: the store lists %s, the guest %s" % (tag, got, names and names.group(1)))
    deletions = sum(1 for names in image.dirents.values() for v, ino, t in names.values() if not ino)
    # About 200 names were deleted; collection drops every deletion dirent
    # once no older dirent of its name is left unerased.
    if deletions > 60:
        fail("%s full: %d deletion dirents kept on flash" % (tag, deletions))
    return deletions


def full_device(build, tmp, tag, opts):
    """A 1 MiB erased flash without clean markers, filled round after round."""
    img = os.path.join(tmp, "erased.img")
    saved = os.path.join(tmp, "full.saved")
    open(img, "wb").write(b"\xff" * 0x100000)
    check = os.path.join(SRC, "tools", "tests", "boot_check.py")
    cmd = [sys.executable, check, "--build", build, "--test", "--timeout", str(HANG), "--memory", "512M",
           "--qemu", "-device loader,file=%s,addr=%#x,force-raw=on" % (img, ADDR), "--expect", "@@UNMOUNTED",
           "--monitor", 'pmemsave %#x 0x100000 "%s"' % (ADDR, saved), "--expect", "@@DONE", "--",
           "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "memmap=4M$%#x" % ADDR,
           "testflash=size=0x100000,erase=%#x,phys=%#x%s" % (ERASE, ADDR, opts),
           "rdinit=/bb/sh", "/bb/jffs2_full", "PATH=/bb:/utest"]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    out = r.stdout + r.stderr
    # The whole guest log stays for a failure below to be read.
    log = os.path.join(build, "jffs2_full_%s.log" % tag)
    open(log, "w").write(out)
    if r.returncode or re.search(r"Oops|BUG:|Kernel panic|general protection|eeep|@@DIFFERS", out):
        fail("%s full (whole log in %s): %s" % (tag, log, out[-4000:]))
    full = re.findall(r"@@FULL (\d+) (\d+) (.*)", out)
    if len(full) != ROUNDS or any("No space left on device" not in why for _, _, why in full):
        fail("%s full: the writes did not all end in ENOSPC: %s" % (tag, full))
    rmfail = re.findall(r"@@RMFAIL .*", out)
    if rmfail:
        fail("%s full: deletions on the full device failed: %s" % (tag, rmfail[:5]))
    erases = [int(e) for e in re.findall(r"@@ROUND \d+ \d+ (\d+)", out)]
    if len(erases) != ROUNDS or any(b <= a for a, b in zip(erases, erases[1:])):
        fail("%s full: erase counts did not rise each round: %s" % (tag, erases))
    # Half of the files go each round, spread over the blocks: only
    # collection makes room for the next round's.
    if any(int(n) == 0 for _, n, _ in full):
        fail("%s full: a round wrote nothing: space was not collected: %s" % (tag, full))
    kept = re.findall(r"@@KEPT (\w+) (\d+)", out)
    if len(kept) != 2 or kept[0][1] != kept[1][1] or kept[0][1] == "0":
        fail("%s full: kept files %s" % (tag, kept))
    gcd = re.search(r"@@GCD (\d+) \(jffs2_gcd_mtd0\) (.*)", out)
    if not gcd or gcd.group(2).split()[16] != "10":
        fail("%s full: no collector thread at nice 10: %s" % (tag, gcd and gcd.group(0)))
    pid = gcd.group(1)
    hup = re.search(r"@@AFTER_HUP (\S*)", out)
    wrote = re.search(r"@@WRITE_AFTER_KILL (\d+) (\S+) (\S+)", out)
    again = re.search(r"@@AFTER_REMOUNT (\d+)", out)
    if not hup or hup.group(1) != pid or "@@AFTER_KILL []" not in out:
        fail("%s full: SIGHUP must leave the thread, SIGKILL end it: %s" % (tag, out[-2000:]))
    alone = re.search(r"@@FULL kill (\d+) (.*)", out)
    alone_erases = re.search(r"@@ROUND kill \d+ (\d+)", out)
    if not alone or alone.group(1) == "0" or "No space left on device" not in alone.group(2) \
            or not alone_erases or int(alone_erases.group(1)) <= erases[-1]:
        fail("%s full: a round without the thread: %s, erases %s after %d" % (
            tag, alone and alone.group(0), alone_erases and alone_erases.group(1), erases[-1]))
    if not wrote or wrote.group(1) != "0" or wrote.group(2) != wrote.group(3):
        fail("%s full: writing without the thread: %s" % (tag, wrote and wrote.group(0)))
    if not again or again.group(1) == pid:
        fail("%s full: a read-write remount started no new thread" % tag)
    deletions = full_store(tag, saved, out)
    print("jffs2_write_check: %s full: rounds %s, %s files kept, %d erases, thread %s"
          % (tag, [int(n) for _, n, _ in full], kept[0][1], erases[-1], pid))
    print("jffs2_write_check: %s full: %d deletion dirents left on flash" % (tag, deletions))


def rocompat(build, tmp, img):
    """A read-only compatible node after the first empty block's clean marker."""
    data = bytearray(open(img, "rb").read())
    j = 12 + next(b for b in range(0, len(data), ERASE) if data[b + 12:b + ERASE] == b"\xff" * (ERASE - 12))
    node = bytearray(b"\x85\x19\x08\xa0" + (12).to_bytes(4, "little"))
    node += jffs2_check.jcrc(bytes(node)).to_bytes(4, "little")
    data[j:j + 12] = node
    bad = os.path.join(tmp, "rocompat.img")
    open(bad, "wb").write(data)
    check = os.path.join(SRC, "tools", "tests", "boot_check.py")
    cmd = [sys.executable, check, "--build", build, "--test", "--timeout", str(HANG), "--memory", "512M",
           "--qemu", "-device loader,file=%s,addr=%#x,force-raw=on" % (bad, ADDR), "--expect", "@@DONE", "--",
           "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "memmap=4M$%#x" % ADDR,
           "testflash=size=%#x,erase=%#x,phys=%#x" % (FLASH, ERASE, ADDR),
           "rdinit=/bb/sh", "/bb/jffs2_rocompat", "PATH=/bb:/utest"]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    out = r.stdout + r.stderr
    want = ["Read-only compatible feature node (0xa008) found at offset 0x%08x" % j, "@@RO 0"]
    if r.returncode or any(w not in out for w in want) or "@@RW 0" in out or "@@REMOUNT_RW 0" in out \
            or "@@ENTRIES 0" in out or re.search(r"Oops|BUG:|Kernel panic", out):
        fail("rocompat: %s" % out[-3000:])
    print("jffs2_write_check: rocompat: read-write refused, read-only mounts")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        jffs2_check.make_tree(tree)
        want = expected_tree(tmp, tree)
        img = os.path.join(tmp, "start.img")
        jffs2_check.mkfs(tree, img, ERASE, [])
        rocompat(a.build, tmp, img)
        # NOR with ECC programs 64-byte pages once: the write buffer's path,
        # on an image whose clean markers have that page's size.
        ecc_img = os.path.join(tmp, "ecc.img")
        jffs2_check.mkfs(tree, ecc_img, ERASE, ["-c", "64"])
        for tag, opts, in_place, start, page in (("nor", "", True, img, 0), ("nor_nobitw", ",bitw=0", False, img, 0),
                                                 ("ecc", ",type=ecc", False, ecc_img, 64)):
            saved = os.path.join(tmp, tag + ".saved")
            out = boot(a.build, start, saved, opts)
            for line in ("@@RWMOUNT 0", "@@OPS 0", "@@WRITTEN 0", "@@MOUNT 0"):
                if line not in out:
                    fail("%s: never printed %r:\n%s" % (tag, line, out[-3000:]))
            compare(tag + " (guest)", jffs2_check.guest_view(out), want)
            check_store(tag, saved, want, in_place, page)
            print("jffs2_write_check: %s: %d entries match" % (tag, len(want)))
            full_device(a.build, tmp, tag, opts)
        full_device(a.build, tmp, "nand", ",type=nand")
    print("jffs2_write_check: ok")


if __name__ == "__main__":
    main()

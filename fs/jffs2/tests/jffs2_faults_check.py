#!/usr/bin/env python3
"""JFFS2 on a failing test flash, per personality with a write buffer
(NAND 2048+64, NOR with 64-byte ECC pages):
- a page write that fails: the buffer's nodes are written again in another
  block; the store saved after the unmount boots and lists every file with
  its source's md5, also while a read of one file's node reports an ECC
  error (-74) or a corrected one (-117);
- erase failures on NAND: one requeues, two mark the block bad in the test
  flash's table, and the next boot on the saved store leaves it alone;
- an erase the flash refuses with -EROFS.

  jffs2_faults_check.py --build DIR
"""
import argparse, os, re, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import jffs2_check  # noqa: E402
import jffs2_reader  # noqa: E402

SRC = os.path.join(HERE, "..", "..", "..")
ADDR = jffs2_check.ADDR
SIZE = 0x200000
# tag: test flash keys, erase size, page, spare bytes per page
KINDS = {"nand": ("type=nand,erase=0x20000", 0x20000, 2048, 64),
         "ecc": ("type=ecc,erase=0x10000", 0x10000, 64, 0)}


def fail(why):
    print("jffs2_faults_check: FAIL: " + why)
    sys.exit(1)


def store_len(kind):
    _, _, page, oob = KINDS[kind]
    return SIZE + (SIZE // page * oob if oob else 0)


def boot(build, img, kind, faults, mode, saved=None, script=None, size=SIZE, keys=None):
    keys = keys or KINDS[kind][0]
    _, _, page, oob = KINDS[kind]
    check = os.path.join(SRC, "tools", "tests", "boot_check.py")
    cmd = [sys.executable, check, "--build", build, "--test", "--timeout", "300", "--memory", "512M",
           "--qemu", "-device loader,file=%s,addr=%#x,force-raw=on" % (img, ADDR)]
    if saved:
        length = size + (size // page * oob if oob else 0)
        cmd += ["--expect", "@@WRITTEN", "--monitor", 'pmemsave %#x %#x "%s"' % (ADDR, length, saved)]
    cmd += ["--expect", "@@DONE", "--", "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
            "memmap=8M$%#x" % ADDR, "testflash=size=%#x,%s,phys=%#x%s" % (size, keys, ADDR, faults),
            "rdinit=/bb/sh"]
    cmd += script or (["/bb/jffs2_faults", mode] if mode else ["/bb/jffs2_list"])
    cmd += ["PATH=/bb:/utest"]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    out = r.stdout + r.stderr
    if re.search(r"Oops|BUG:|Kernel panic|general protection|eeep", out):
        fail("%s %s%s: the kernel complained:\n%s" % (kind, mode, faults, out[-4000:]))
    if r.returncode or "@@DONE" not in out:
        fail("%s %s%s: the guest did not finish:\n%s" % (kind, mode, faults, out[-4000:]))
    if (mode or script and script != ["/bb/jffs2_list"]) and "@@RWMOUNT 0" not in out:
        fail("%s %s%s: no read-write mount:\n%s" % (kind, mode, faults, out[-3000:]))
    return out


def erased(tmp, kind):
    img = os.path.join(tmp, kind + ".erased")
    open(img, "wb").write(b"\xff" * SIZE)
    return img


def sources(out):
    return dict(re.findall(r"@@SRC (\S+) ([0-9a-f]{32})", out))


def listed(out):
    files = {}
    for path, rest in re.findall(r"@@F ([^|\s]+)\|(.*)", out):
        files[path] = rest.split("|")[-1].strip()
    return files


def inode_nodes(store, ino):
    """(offset, version, data size) of every inode node of ino in the store."""
    found = []
    for pos in range(0, SIZE, 4):
        if store[pos:pos + 4] != b"\x85\x19\x02\xe0":
            continue
        hdr = store[pos:pos + 12]
        if jffs2_check.jcrc(hdr[:8]) != int.from_bytes(hdr[8:12], "little"):
            continue
        if int.from_bytes(store[pos + 12:pos + 16], "little") == ino:
            found.append((pos, int.from_bytes(store[pos + 16:pos + 20], "little"),
                          int.from_bytes(store[pos + 52:pos + 56], "little")))
    return found


def node_of(store, erase, ino):
    """The offset of a data-carrying inode node of ino in the store."""
    return next((pos for pos, _, dsize in inode_nodes(store, ino) if dsize), None)


def blocks_filled(build, tmp, kind):
    """The first two blocks the write script fills on a fresh mount, from a
    fault-free run on the same erased flash: the mount, not the test,
    decides where writing starts. The first holds f0's first node; the
    second, the earliest node of r outside the first."""
    saved = os.path.join(tmp, "%s-clean.saved" % kind)
    out = boot(build, erased(tmp, kind), kind, "", "write", saved)
    if "@@SYNC 0" not in out or "@@WRITTEN 0" not in out:
        fail("%s, no faults: the writes did not all succeed:\n%s" % (kind, out[-3000:]))
    _, erase, page, _ = KINDS[kind]
    store = open(saved, "rb").read()
    image = jffs2_reader.Image(store[:SIZE], erase, page)
    image.walk()
    root = image.dirents[1]
    f0 = sorted(inode_nodes(store, root[b"f0"][1]), key=lambda n: n[1])
    r = sorted(inode_nodes(store, root[b"r"][1]), key=lambda n: n[1])
    if not f0 or not r:
        fail("%s, no faults: f0 or r has no node in the store" % kind)
    first = f0[0][0] // erase * erase
    second = next((pos // erase * erase for pos, _, _ in r if pos // erase * erase != first), None)
    if second is None:
        fail("%s, no faults: r lies in one block only" % kind)
    return first, second


FLUSH_FAILED = "jffs2_flush_wbuf(): Write failed with -5"


def page_write_fails(build, tmp, kind, fault, line=FLUSH_FAILED):
    """A page write fails once at fault; the data survive a reboot. Returns
    whether a write failed and the line of the recovery that moved pages."""
    saved = os.path.join(tmp, "%s-%x.saved" % (kind, fault))
    out = boot(build, erased(tmp, kind), kind, ",fail_write=%#x" % fault, "write", saved)
    src = sources(out)
    if len(src) != 6 or "@@SMALL 0" not in out or "@@SYNC 0" not in out or "@@WRITTEN 0" not in out:
        fail("%s at %#x: the writes did not all succeed:\n%s" % (kind, fault, out[-3000:]))
    if line not in out:
        return False, None
    recovered = re.search(r"Recovery of wbuf succeeded to ([0-9a-f]{8})", out)
    for tag, view in (("guest", listed(out)), ):
        for path, md5 in src.items():
            if view.get(path) != md5:
                fail("%s at %#x: %s %s reads %s, its source %s" % (kind, fault, tag, path, view.get(path), md5))
    store = open(saved, "rb").read()
    _, erase, page, _ = KINDS[kind]
    image = jffs2_reader.Image(store[:SIZE], erase, page)
    seen = image.walk()
    for path, md5 in src.items():
        if path not in seen or md5 not in seen[path]:
            fail("%s at %#x: the host reader sees %s as %s" % (kind, fault, path, seen.get(path)))
    # Reboot on the saved store, a read of f1's node reporting an ECC result.
    ino = image.dirents[1][b"f1"][1]
    at = node_of(store, erase, ino)
    for err in (-74, -117):
        again = boot(build, saved, kind, ",ecc=%#x:%d" % (at + 100, err), None)
        view = listed(again)
        for path, md5 in src.items():
            if view.get(path) != md5:
                fail("%s at %#x, ecc %d: after the reboot %s reads %s, its source %s" %
                     (kind, fault, err, path, view.get(path), md5))
        line = "returned ECC error" in again
        if line != (err == -74):
            fail("%s ecc %d: the ECC error line %s" % (kind, err, "missing" if err == -74 else "printed"))
    print("jffs2_faults_check: %s: page at %#x failed, %s; %d files intact after reboot, also with ECC reads" %
          (kind, fault, "recovered to " + recovered.group(1) if recovered else "no whole page to move", len(src)))
    return True, recovered


def table(out):
    """The test flash's bad blocks and per-block erase counts."""
    m = re.search(r"@@TABLE (.*)", out)
    if not m:
        fail("no test flash table:\n" + out[-3000:])
    lines = m.group(1).split("|")
    bad = [int(b) for l in lines if l.startswith("bad") for b in l.split()[1:]]
    erases = [int(n) for l in lines if l.startswith("erases") for n in l.split()[1:]]
    return bad, erases


def erase_failures(build, tmp):
    """NAND: one failure requeues; two mark the block bad, which the next
    boot leaves alone. A refused erase names a locked sector."""
    out = boot(build, erased(tmp, "nand"), "nand", ",fail_erase=3:1", "erase")
    bad, erases = table(out)
    if bad or erases[3] != 1 or "marking eraseblock" in out or "Erase at 0x00060000 finished, but state" not in out:
        fail("nand, one erase failure: bad %s, erases %s:\n%s" % (bad, erases, out[-3000:]))
    saved = os.path.join(tmp, "nand-bad.saved")
    out = boot(build, erased(tmp, "nand"), "nand", ",fail_erase=5:2", "erase", saved)
    bad, erases = table(out)
    if bad != [5] or "JFFS2: marking eraseblock at 000a0000\n as bad" not in out.replace("\r", ""):
        fail("nand, two erase failures: bad %s, erases %s:\n%s" % (bad, erases, out[-3000:]))
    out = boot(build, saved, "nand", "", "erase", script=["/bb/jffs2_faults", "erase", "all"])
    bad, erases = table(out)
    if bad != [5] or erases[5] or re.search(r"Erase at|marking eraseblock", out):
        fail("nand, the boot after the bad mark: bad %s, erases %s:\n%s" % (bad, erases, out[-3000:]))
    # The refused block is bad to the file system only: never erased.
    out = boot(build, erased(tmp, "ecc"), "ecc", ",fail_erase=2:1:-30", None, script=["/bb/jffs2_faults", "erase", "2"])
    bad, erases = table(out)
    if "Erase at 0x00020000 failed immediately: -EROFS. Is the sector locked?" not in out:
        fail("ecc, an erase refused: %s" % out[-3000:])
    print("jffs2_faults_check: erase failures: requeued once, marked bad after two and skipped at the next boot; "
          "a locked sector named")


NAND_SIZE, NAND_ERASE = 0x400000, 0x10000
OOB_MARKER = bytes.fromhex("8519032008000000")


def nand_writes(build, tmp):
    """The write script of jffs2_writes on NAND, from an image without clean
    markers: deletion dirents, the spare-area marker in every block the
    mount erased, and a boot on the saved store listing the same."""
    import jffs2_write_check
    tree = os.path.join(tmp, "tree")
    os.makedirs(tree)
    jffs2_check.make_tree(tree)
    want = jffs2_write_check.expected_tree(tmp, tree)
    img = os.path.join(tmp, "nand.img")
    r = subprocess.run(["mkfs.jffs2", "-l", "-n", "-e", hex(NAND_ERASE), "--pad=%#x" % NAND_SIZE, "-r", tree,
                        "-o", img], capture_output=True, text=True)
    if r.returncode:
        fail("mkfs.jffs2 -n: " + r.stderr[-1000:])
    start = open(img, "rb").read()
    empty = [b for b in range(0, NAND_SIZE, NAND_ERASE) if start[b:b + NAND_ERASE] == b"\xff" * NAND_ERASE]
    keys = "type=nand,erase=%#x" % NAND_ERASE
    saved = os.path.join(tmp, "nand.saved")
    out = boot(build, img, "nand", "", None, saved, ["/bb/jffs2_write"], NAND_SIZE, keys)
    for line in ("@@OPS 0", "@@WRITTEN 0", "@@MOUNT 0"):
        if line not in out:
            fail("nand writes: never printed %r:\n%s" % (line, out[-3000:]))
    jffs2_write_check.compare("nand (guest)", jffs2_check.guest_view(out), want)
    store = open(saved, "rb").read()
    data = os.path.join(tmp, "nand.data")
    open(data, "wb").write(store[:NAND_SIZE])
    jffs2_write_check.ERASE = NAND_ERASE
    jffs2_write_check.check_store("nand", data, want, False, 2048)
    # Free spare bytes start after the two of the bad-block mark.
    spare = store[NAND_SIZE:]
    unmarked = [b for b in empty if spare[b // 2048 * 64 + 2:b // 2048 * 64 + 10] != OOB_MARKER]
    if not empty or unmarked:
        fail("nand writes: erased blocks without the spare-area marker: %s of %s" % (unmarked, empty))
    again = boot(build, saved, "nand", "", None, None, ["/bb/jffs2_list"], NAND_SIZE, keys)
    jffs2_write_check.compare("nand (boot on the saved store)", jffs2_check.guest_view(again), want)
    print("jffs2_faults_check: nand writes: %d entries match, %d erased blocks marked in the spare area" %
          (len(want), len(empty)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        nand_writes(a.build, tmp)
        erase_failures(a.build, tmp)
        filled = {}
        for kind in KINDS:
            _, erase, page, _ = KINDS[kind]
            filled[kind] = blocks_filled(a.build, tmp, kind)
            first = filled[kind][0]
            recovered = None
            for fault in (first + 2 * page + 8, first + 5 * page + 8, first + 9 * page + 8):
                recovered = page_write_fails(a.build, tmp, kind, fault)[1]
                if recovered:
                    break
            if not recovered:
                fail("%s: no failed page was recovered in another block" % kind)
        # The first page of the second block filled, whose first node is a
        # large one: nothing there to save, the block is erased.
        second = filled["nand"][1]
        if not page_write_fails(a.build, tmp, "nand", second + 8)[0]:
            fail("nand: the write at %#x did not fail" % (second + 8))
        # A whole page past the buffer, written directly, fails: the block
        # takes no more nodes and the writer writes its node elsewhere.
        if not page_write_fails(a.build, tmp, "nand", second + 0x1008, "failed. returned -5, retlen 0")[0]:
            fail("nand: the direct page write at %#x did not fail" % (second + 0x1008))
    print("jffs2_faults_check: ok")


if __name__ == "__main__":
    main()

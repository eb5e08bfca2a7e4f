#!/usr/bin/env python3
"""JFFS2 images made by the host's mkfs.jffs2, loaded into the test flash's
physical store and read by the test image from busybox: names, modes,
owners, link counts, link targets, device numbers and md5s as the host
tree has them, for zlib, rtime-only and uncompressed images, 64 KiB and
128 KiB erase blocks, with and without clean markers; then the damaged
images.

  jffs2_check.py --build DIR
"""
import argparse, hashlib, os, random, re, shutil, stat, struct, subprocess, sys, tempfile, zlib
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "tests"))
from boot_check import HANG_FACTOR  # noqa: E402

ADDR = 0x10000000
FLASH = 0x400000
# qemu-run's status at its time limit.
TIME_LIMIT_STATUS = 124


def fail(why):
    print("jffs2_check: FAIL: " + why)
    sys.exit(1)


def make_tree(root):
    rnd = random.Random(67)
    files = {
        "empty": b"", "one": b"1",
        "s4095": bytes(rnd.getrandbits(8) for _ in range(4095)),
        "s4096": b"x" * 4096,
        "s4097": bytes(rnd.getrandbits(8) for _ in range(4097)),
        "rand300k": bytes(rnd.getrandbits(8) for _ in range(300000)),
        "text1m": "".join("line %d of the text\n" % i for i in range(52000)).encode()[:1 << 20],
        "a/b/c/deep.txt": b"deep\n" * 100,
    }
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    with open(os.path.join(root, "sparse"), "wb") as f:
        f.seek(200000)
        f.write(b"end")
    os.makedirs(os.path.join(root, "many"))
    for i in range(200):
        with open(os.path.join(root, "many", "entry%03d" % i), "wb") as f:
            f.write(b"%d\n" % i)
    os.symlink("x", os.path.join(root, "link1"))
    os.symlink("y" * 254, os.path.join(root, "link254"))
    os.symlink("../a/b", os.path.join(root, "a/up"))
    os.link(os.path.join(root, "one"), os.path.join(root, "a/one_again"))
    os.mkfifo(os.path.join(root, "fifo"))
    os.chmod(os.path.join(root, "s4095"), 0o600)
    os.chmod(os.path.join(root, "s4097"), 0o4755)
    if os.geteuid() == 0:
        os.mknod(os.path.join(root, "chardev"), 0o644 | stat.S_IFCHR, os.makedev(4, 64))
        os.mknod(os.path.join(root, "blockdev"), 0o640 | stat.S_IFBLK, os.makedev(8, 3))
        os.chown(os.path.join(root, "s4096"), 1000, 1001)
        os.lchown(os.path.join(root, "link1"), 7, 8)


def host_view(root):
    view = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = "./" + os.path.relpath(full, root)
            st = os.lstat(full)
            m = "%o" % stat.S_IMODE(st.st_mode)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    md5 = hashlib.md5(f.read()).hexdigest()
                view[rel] = "F %s|%d|%d|%d|%d|%s" % (m, st.st_uid, st.st_gid, st.st_size, st.st_nlink, md5)
            elif stat.S_ISLNK(st.st_mode):
                view[rel] = "L %s|%d|%d" % (os.readlink(full), st.st_uid, st.st_gid)
            elif stat.S_ISDIR(st.st_mode):
                view[rel] = "D %s|%d|%d|%d" % (m, st.st_uid, st.st_gid, st.st_nlink)
            else:
                kind = {stat.S_IFIFO: "fifo", stat.S_IFCHR: "character special file",
                        stat.S_IFBLK: "block special file"}[stat.S_IFMT(st.st_mode)]
                dev = "%x,%x" % (os.major(st.st_rdev), os.minor(st.st_rdev)) if kind != "fifo" else "0,0"
                view[rel] = "S %s|%s|%d|%d|%s" % (kind, m, st.st_uid, st.st_gid, dev)
    return view


def guest_view(out):
    view = {}
    for l in out.splitlines():
        m = re.match(r"@@([FLDS]) (\S.*?)\|(.*)$", l.rstrip("\r"))
        if m:
            view[m.group(2)] = "%s %s" % (m.group(1), m.group(3))
    view.pop(".", None)
    return view


def mkfs(tree, img, erase, extra):
    r = subprocess.run(["mkfs.jffs2", "-l", "-e", hex(erase), "--pad=%#x" % FLASH, "-r", tree, "-o", img] + extra,
                       capture_output=True, text=True)
    if r.returncode:
        fail("mkfs.jffs2 %s: %s" % (" ".join(extra), r.stderr[-1000:]))


def guest_run(cmd, idle):
    """The output of a qemu-run that ends itself; it takes at most idle s on
    an idle host and is called hung only at HANG_FACTOR times that."""
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    r = subprocess.run([run, "--timeout", str(idle * HANG_FACTOR)] + cmd, capture_output=True, text=True,
                       errors="replace")
    if r.returncode == TIME_LIMIT_STATUS:
        fail("hung: no end within %d s:\n%s" % (idle * HANG_FACTOR, r.stdout[-3000:]))
    return r.stdout


def boot(build, img, erase, args=(), size=FLASH):
    cmd = ["--build", build, "--test", "--memory", "512M",
           "--qemu", "-device loader,file=%s,addr=%#x,force-raw=on" % (img, ADDR), "--",
           "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "memmap=4M$%#x" % ADDR,
           "testflash=size=%#x,erase=%#x,phys=%#x" % (size, erase, ADDR),
           ] + (list(args) or ["rdinit=/bb/sh", "/bb/jffs2_list"]) + ["PATH=/bb:/utest"]
    out = guest_run(cmd, 150)
    if "@@DONE" not in out:
        fail("the guest did not finish:\n" + out[-3000:])
    if re.search(r"Oops|BUG:|Kernel panic|general protection", out):
        fail("the kernel complained:\n" + out[-3000:])
    return out


def root_boot(build, tmp):
    """A busybox root on the flash: the kernel mounts it and runs its /init."""
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy(shutil.which("busybox"), os.path.join(root, "bin/busybox"))
    shutil.copy(os.path.join(build, "generated/userland/machine_exit"), os.path.join(root, "bin/machine_exit"))
    os.symlink("busybox", os.path.join(root, "bin/sh"))
    os.makedirs(os.path.join(root, "dev"))
    os.mknod(os.path.join(root, "dev/console"), 0o600 | stat.S_IFCHR, os.makedev(5, 1))
    with open(os.path.join(root, "init"), "w") as f:
        f.write("#!/bin/sh\n/bin/busybox echo \"jffs2 root: $(/bin/busybox cat /init | /bin/busybox wc -l) lines\"\n"
                "/bin/busybox echo @@DONE\n/bin/machine_exit 0\n")
    os.chmod(os.path.join(root, "init"), 0o755)
    img = os.path.join(tmp, "root.img")
    mkfs(root, img, 0x10000, [])
    out = boot(build, img, 0x10000, args=["root=mtd0", "rootfstype=jffs2", "rdinit=/nope", "init=/init"])
    for line in ("VFS: Mounted root (jffs2 filesystem)", "jffs2 root: 4 lines"):
        if line not in out:
            fail("root boot: never printed %r:\n%s" % (line, out[-2000:]))
    print("jffs2_check: root: ok")


def partitions(build, img):
    """A master of 0x10000 in blocks of 0x2000 cut in three."""
    out = guest_run(["--build", build, "--test", "--",
                     "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                     "testflash=size=0x10000,erase=0x2000,parts=0+0x3000:0x3000+0x1000:0x4000+0xC000",
                     "rdinit=/bb/sh", "/bb/jffs2_list", "PATH=/bb:/utest"], 60)
    want = ['Creating 3 MTD partitions on "testflash":',
            '0x00000000-0x00003000 : "part0"', '0x00003000-0x00004000 : "part1"',
            '0x00004000-0x00010000 : "part2"',
            '@@PROCMTD dev:    size   erasesize  name|mtd0: 00003000 00002000 "part0"|'
            'mtd1: 00001000 00002000 "part1"|mtd2: 0000c000 00002000 "part2"|']
    for line in want:
        if line not in out:
            fail("partitions: never printed %r:\n%s" % (line, out[-2500:]))
    # The boot console and the serial console both print each line.
    warned = {l.strip() for l in out.splitlines() if "force read-only" in l}
    if warned != {'mtd: partition "part0" doesn\'t end on an erase block -- force read-only',
                  'mtd: partition "part1" doesn\'t start on an erase block boundary -- force read-only'}:
        fail("partitions: read-only warnings %s" % sorted(warned))
    print("jffs2_check: partitions: ok")


def check_image(tag, out, want, erase):
    if "@@MOUNT 0" not in out:
        fail("%s: the mount failed:\n%s" % (tag, out[-3000:]))
    got = guest_view(out)
    if set(got) != set(want):
        fail("%s: names differ: missing %s, extra %s" % (tag, sorted(set(want) - set(got))[:5],
                                                        sorted(set(got) - set(want))[:5]))
    for path in sorted(want):
        if got[path] != want[path]:
            fail("%s: %s is %s, the host has %s" % (tag, path, got[path], want[path]))
    for d, rc in (("mtd:nosuch", "255"), ("mtd7", "255")):
        if "@@TRY %s 0" % d in out:
            fail("%s: mounting %s succeeded" % (tag, d))
    for d in ("mtd:testflash", "/dev/mtdblock0"):
        if "@@TRY %s 0" % d not in out:
            fail("%s: %s did not mount" % (tag, d))
    # busybox mounts silently: the refusal's line is not printed.
    if "@@TRY /dev/ram0 0" in out:
        fail("%s: /dev/ram0 was not refused as a non-flash device:\n%s" % (tag, out[-1500:]))
    procmtd = 'dev:    size   erasesize  name|mtd0: %08x %08x "testflash"|' % (FLASH, erase)
    if "@@PROCMTD " + procmtd not in out:
        fail("%s: /proc/mtd is not %r" % (tag, procmtd))
    print("jffs2_check: %s: %d entries match" % (tag, len(want)))


def jcrc(data):
    """The flash's CRC: seed 0, no final inversion."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def inode_path(data, ino):
    """The path of an inode in an image, from its newest names."""
    names = {}
    for p in range(0, len(data) - 40, 4):
        if data[p:p + 4] == b"\x85\x19\x01\xe0":
            pino, version, child = struct.unpack_from("<III", data, p + 12)
            if child and version >= names.get(child, (0, 0, ""))[0]:
                names[child] = (version, pino, data[p + 40:p + 40 + data[p + 28]].decode())
    parts = []
    while ino != 1:
        _, ino, name = names[ino]
        parts.append(name)
    return "/".join(reversed(parts))


def damaged(tmp, img, tree):
    """Copies of img with one fault each: (tag, path, line the log must hold)."""
    data = bytearray(open(img, "rb").read())
    rows = []
    # A data CRC broken in a regular file's data node that others follow.
    i = 0
    while True:
        i = data.find(b"\x85\x19\x02\xe0", i)
        if i < 0:
            fail("no data node in the image")
        csize = int.from_bytes(data[i + 48:i + 52], "little")
        ofs, dsize, isize = (int.from_bytes(data[i + o:i + o + 4], "little") for o in (44, 52, 28))
        if csize and int.from_bytes(data[i + 20:i + 24], "little") & 0o170000 == 0o100000 and ofs + dsize < isize:
            break
        i += 4
    bad = bytearray(data)
    bad[i + 68] ^= 0xFF
    rows.append(("datacrc", bad, "wrong data CRC in data node at 0x%08x" % i))
    # The node's range then reads as zeros.
    ino, = struct.unpack_from("<I", data, i + 12)
    name = inode_path(data, ino)
    want = bytearray(open(os.path.join(tree, name), "rb").read())
    want[ofs:ofs + dsize] = bytes(len(want[ofs:ofs + dsize]))
    zeros = (r"^@@F \./%s\|.*\|%s$" % (re.escape(name), hashlib.md5(bytes(want)).hexdigest()))
    # The mends: an inode node whose csize is past its totlen, with its CRCs right.
    short = bytearray(data)
    short[i + 48:i + 52] = (csize + 100).to_bytes(4, "little")
    short[i + 64:i + 68] = jcrc(bytes(short[i:i + 60])).to_bytes(4, "little")
    rows.append(("csize", short, "jffs2_scan_inode_node(): CRC failed on node at 0x%08x" % i))
    # The other sizes that would take a reader past the node or its buffer,
    # each with its CRCs right: dirty space, nothing read from them.
    raw = next(p for p in range(0, len(data), 4) if data[p:p + 4] == b"\x85\x19\x02\xe0" and data[p + 56] == 0
               and int.from_bytes(data[p + 48:p + 52], "little") > 0)
    dent = next(p for p in range(0, len(data), 4) if data[p:p + 4] == b"\x85\x19\x01\xe0")
    for tag, at, field, value, line in (
            ("short_inode", i, 4, 60, "jffs2_scan_inode_node(): CRC failed on node at 0x%08x" % i),
            ("raw_dsize", raw, 52, int.from_bytes(data[raw + 48:raw + 52], "little") + 100,
             "jffs2_scan_inode_node(): CRC failed on node at 0x%08x" % raw),
            ("past_4g", i, 44, 0xFFFFF000, "jffs2_scan_inode_node(): CRC failed on node at 0x%08x" % i),
            ("long_name", dent, 28, 200, "jffs2_scan_dirent_node(): Node CRC failed on node at 0x%08x" % dent)):
        d = bytearray(data)
        if field == 28:
            d[at + 28] = value
            d[at + 32:at + 36] = jcrc(bytes(d[at:at + 32])).to_bytes(4, "little")
        else:
            d[at + field:at + field + 4] = value.to_bytes(4, "little")
            d[at + 8:at + 12] = jcrc(bytes(d[at:at + 8])).to_bytes(4, "little")
            d[at + 64:at + 68] = jcrc(bytes(d[at:at + 60])).to_bytes(4, "little")
        rows.append((tag, d, line))
    # A foreign incompatible node at the first erased word.
    inc = bytearray(data)
    # After the clean marker of the first empty block.
    j = 12 + next(b for b in range(0, len(inc), 0x10000) if inc[b + 12:b + 0x10000] == b"\xff" * (0x10000 - 12))
    node = bytearray(b"\x85\x19\x08\xe0" + (12).to_bytes(4, "little"))
    node += jcrc(bytes(node)).to_bytes(4, "little")
    inc[j:j + 12] = node
    rows.append(("incompat", inc, "Incompatible feature node (0xe008) found at offset 0x%08x" % j))
    # The entry "one" with a zero inside its stored name, its CRCs right.
    k = next(p for p in range(0, len(data), 4) if data[p:p + 4] == b"\x85\x19\x01\xe0" and data[p + 28] == 3
             and data[p + 40:p + 43] == b"one")
    zero = bytearray(data)
    zero[k + 40:k + 43] = b"o\0e"
    zero[k + 36:k + 40] = jcrc(b"o\0e").to_bytes(4, "little")
    rows.append(("zeroname", zero, "Dirent at %08x has zeroes in name. Truncating to 1 chars" % k))
    # The same entry with its name changed under a right node CRC.
    renamed = bytearray(data)
    renamed[k + 40:k + 43] = b"owe"
    rows.append(("namecrc", renamed, "jffs2_scan_dirent_node(): Name CRC failed on node at 0x%08x" % k))
    # The empty file grown by one zero-fill node of 32 MiB, as a truncate up writes it.
    ino = next(int.from_bytes(data[p + 20:p + 24], "little") for p in range(0, len(data), 4)
               if data[p:p + 4] == b"\x85\x19\x01\xe0" and data[p + 28] == 5 and data[p + 40:p + 45] == b"empty")
    hole = bytearray(struct.pack("<HHII", 0x1985, 0xE002, 68, 0))
    hole[8:12] = jcrc(struct.pack("<HHI", 0x1985, 0xE002, 68)).to_bytes(4, "little")
    hole += struct.pack("<IIIHHIIIIIIIBBHI", ino, 100, 0o100644, 0, 0, 32 << 20, 0, 0, 0, 0, 0, 32 << 20, 1, 0, 0, 0)
    hole += jcrc(bytes(hole[:60])).to_bytes(4, "little")
    grown = bytearray(data)
    grown[j:j + 68] = hole
    rows.append(("hole32m", grown, "@@F ./empty|644|0|0|33554432|1|%s" % hashlib.md5(bytes(32 << 20)).hexdigest()))
    out = [("datacrc_zeros", None, zeros)]
    for tag, d, line in rows:
        p = os.path.join(tmp, tag + ".img")
        open(p, "wb").write(d)
        out.append((tag, p, line))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    if not shutil.which("mkfs.jffs2"):
        fail("mkfs.jffs2 is missing (tools/setup installs mtd-utils)")
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        make_tree(tree)
        want = host_view(tree)
        rows = [("zlib64", 0x10000, []), ("rtime128", 0x20000, ["-x", "zlib"]),
                ("none64", 0x10000, ["-x", "zlib", "-x", "rtime", "-n"])]
        images = {}
        for tag, erase, extra in rows:
            img = os.path.join(tmp, tag + ".img")
            mkfs(tree, img, erase, extra)
            images[tag] = img
            check_image(tag, boot(a.build, img, erase), want, erase)
        # A 64 KiB image on 128 KiB blocks mounts; the reverse says why it
        # lost the nodes that cross 64 KiB bounds, and mounts too.
        check_image("zlib64_on128", boot(a.build, images["zlib64"], 0x20000), want, 0x20000)
        out = boot(a.build, images["rtime128"], 0x10000)
        for line in ("would run over the end of the erase block",
                     "Perhaps the file system was created with the wrong erase size?", "@@MOUNT 0"):
            if line not in out:
                fail("rtime128_on64: never printed %r" % line)
        out = boot(a.build, images["zlib64"], 0x10000, size=0x40000)
        if "jffs2: Too few erase blocks (4)" not in out or "@@MOUNT 0" in out:
            fail("four blocks: not refused:\n" + out[-2000:])
        big = os.path.join(tmp, "big.img")
        mkfs(tree, big, 0x10000, ["-b"])
        out = boot(a.build, big, 0x10000)
        for line in ("Magic bitmask is backwards at offset 0x00000000",
                     "Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes"):
            if line not in out or "@@MOUNT 0" in out:
                fail("big-endian: never printed %r or mounted" % line)
        print("jffs2_check: refusals: ok")
        # What this kernel has no code for: lzo-compressed nodes fail to read,
        # the image still mounts; xattr nodes are incompatible.
        lzo = os.path.join(tmp, "lzo.img")
        mkfs(tree, lzo, 0x10000, ["-X", "lzo", "-x", "zlib", "-x", "rtime"])
        out = boot(a.build, lzo, 0x10000)
        if "JFFS2 compression type 0x07 not available." not in out or "@@MOUNT 0" not in out \
                or "@@F ./text1m|" + want["./text1m"][2:] in out or "@@F ./rand300k|" + want["./rand300k"][2:] not in out:
            fail("lzo: compressed files not refused, or stored ones not read:\n" + out[-2500:])
        xtree = os.path.join(tmp, "xtree")
        os.makedirs(xtree)
        open(os.path.join(xtree, "f"), "w").write("with an attribute\n")
        os.setxattr(os.path.join(xtree, "f"), "user.colour", b"blue")
        ximg = os.path.join(tmp, "xattr.img")
        mkfs(xtree, ximg, 0x10000, ["--with-xattr"])
        at = open(ximg, "rb").read().find(b"\x85\x19\x08\xe0")
        out = boot(a.build, ximg, 0x10000)
        if "Incompatible feature node (0xe008) found at offset 0x%08x" % at not in out or "@@MOUNT 0" in out:
            fail("xattr: the incompatible node was not refused:\n" + out[-2500:])
        print("jffs2_check: lzo, xattr: ok")
        rows = damaged(tmp, images["zlib64"], tree)
        zeros = rows.pop(0)[2]
        for tag, img, line in rows:
            out = boot(a.build, img, 0x10000)
            if tag == "datacrc" and not re.search(zeros, out.replace("\r", ""), re.M):
                fail("datacrc: the node's range does not read as zeros (%r)" % zeros)
            if line not in out:
                fail("%s: never printed %r:\n%s" % (tag, line, out[-2500:]))
            if tag == "incompat":
                if "@@MOUNT 0" in out:
                    fail("incompat: the mount succeeded")
            elif "@@MOUNT 0" not in out:
                fail("%s: the mount failed" % tag)
            if tag == "zeroname" and "@@F ./o|" not in out:
                fail("zeroname: the entry is not listed under its first letter")
            print("jffs2_check: %s: ok" % tag)
        if os.geteuid() == 0:
            root_boot(a.build, tmp)
        partitions(a.build, images["zlib64"])
    print("jffs2_check: ok")


if __name__ == "__main__":
    main()

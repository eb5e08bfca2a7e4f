#!/usr/bin/env python3
"""FAT bad input: images made by mkfs.fat and mcopy, then patched (boot
sector fields, FSINFO, a full root, damaged chains, a FAT32 root chain), lie 64 MiB apart on
one AHCI disk; the busybox script reaches each through a loop device. The
host checks the kernel's messages for each, that no oops happened and,
after QEMU exits, that the bytes of the intact file are unchanged.

  fat_bad_check.py --build DIR
"""
import argparse, hashlib, os, re, subprocess, sys, tempfile

SPACING = 64 << 20
HANG = 1500


def fail(why):
    print("fat_bad_check: FAIL: " + why)
    sys.exit(1)


def mkfs_sized(img, kib, *args):
    subprocess.run(["mkfs.fat", "-C"] + list(args) + [img, str(kib)], check=True, capture_output=True)


def mcopy(img, name, data, tmp):
    src = os.path.join(tmp, "src")
    with open(src, "wb") as f:
        f.write(data)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    subprocess.run(["mcopy", "-i", img, src, "::" + name], check=True, capture_output=True, env=env)


def patch(img, at, data):
    with open(img, "r+b") as f:
        f.seek(at)
        f.write(data)


class fat12:
    """The FAT and root of a small FAT12 image, to patch chains."""

    def __init__(self, img):
        self.img = img
        self.d = bytearray(open(img, "rb").read())
        bps = int.from_bytes(self.d[11:13], "little")
        self.fat = int.from_bytes(self.d[14:16], "little") * bps
        self.fats, self.per_fat = self.d[16], int.from_bytes(self.d[22:24], "little") * bps
        self.root = self.fat + self.fats * self.per_fat
        self.entries = int.from_bytes(self.d[17:19], "little")

    def start(self, name83):
        for i in range(self.entries):
            e = self.d[self.root + 32 * i: self.root + 32 * i + 32]
            if e[:11] == name83:
                return int.from_bytes(e[26:28], "little")
        fail("no entry " + name83.decode())

    def set(self, n, v):
        for k in range(self.fats):
            at = self.fat + k * self.per_fat + n + n // 2
            if n & 1:
                self.d[at] = (self.d[at] & 0x0F) | ((v << 4) & 0xF0)
                self.d[at + 1] = (v >> 4) & 0xFF
            else:
                self.d[at] = v & 0xFF
                self.d[at + 1] = (self.d[at + 1] & 0xF0) | ((v >> 8) & 0x0F)

    def save(self):
        open(self.img, "wb").write(self.d)


def images(tmp):
    out = []
    bad = [(0x0E, b"\0\0"), (0x10, b"\0"), (0x15, b"\xf1"), (0x0B, (768).to_bytes(2, "little")),
           (0x0D, b"\x03"), (0x11, (17).to_bytes(2, "little"))]
    for k, (at, data) in enumerate(bad):
        img = os.path.join(tmp, "bad%d.img" % k)
        mkfs_sized(img, 1024, "-F", "12")
        patch(img, at, data)
        out.append(img)
    img = os.path.join(tmp, "fsinfo.img")
    mkfs_sized(img, 34 * 1024, "-F", "32", "-s", "1")
    patch(img, 512, b"XXXX")
    out.append(img)
    img = os.path.join(tmp, "fullroot.img")
    mkfs_sized(img, 4096, "-F", "16", "-r", "512", "-s", "1")
    src = os.path.join(tmp, "many")
    os.mkdir(src)
    for i in range(512):
        open(os.path.join(src, "F%05d.TXT" % i), "wb").write(b"%d\n" % i)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    r = subprocess.run(["mcopy", "-i", img] + [os.path.join(src, "F%05d.TXT" % i) for i in range(512)] + ["::"],
                       capture_output=True, env=env)
    out.append(img)
    img = os.path.join(tmp, "damaged.img")
    mkfs_sized(img, 1024, "-F", "12", "-s", "1")
    good = bytes(range(256)) * 12
    for name in ("free.bin", "early.bin", "one.bin", "loop.bin", "cross1.bin", "cross2.bin", "good.bin"):
        mcopy(img, name, good if name == "good.bin" else (name.encode() * 200)[:1536], tmp)
    mcopy(img, "good.md5", ("%s  -\n" % hashlib.md5(good).hexdigest()).encode(), tmp)
    f = fat12(img)
    s = f.start(b"FREE    BIN")
    f.set(s + 1, 0)
    s = f.start(b"EARLY   BIN")
    f.set(s, 0xFFF)
    s = f.start(b"ONE     BIN")
    f.set(s, 1)
    s = f.start(b"LOOP    BIN")
    c = s
    for _ in range(10):
        n = int.from_bytes(f.d[f.fat + c + c // 2: f.fat + c + c // 2 + 2], "little")
        n = n >> 4 if c & 1 else n & 0xFFF
        if n >= 0xFF8:
            break
        c = n
    f.set(c, s)
    a, b = f.start(b"CROSS1  BIN"), f.start(b"CROSS2  BIN")
    f.set(b, a + 1)  # cross2's second cluster is cross1's second
    f.save()
    out.append(img)
    img = os.path.join(tmp, "plain.img")
    mkfs_sized(img, 1024, "-F", "12")
    out.append(img)
    # FAT32 whose root cluster is marked free in both FATs.
    img = os.path.join(tmp, "rootchain.img")
    mkfs_sized(img, 34 * 1024, "-F", "32", "-s", "1")
    d = open(img, "rb").read(512)
    bps, reserved, fats = int.from_bytes(d[11:13], "little"), int.from_bytes(d[14:16], "little"), d[16]
    per_fat, root = int.from_bytes(d[36:40], "little") * bps, int.from_bytes(d[44:48], "little")
    for k in range(fats):
        patch(img, reserved * bps + k * per_fat + 4 * root, b"\0\0\0\0")
    out.append(img)
    return out, good


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    with tempfile.TemporaryDirectory() as tmp:
        imgs, good = images(tmp)
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as d:
            for k, img in enumerate(imgs):
                d.seek(k * SPACING)
                d.write(open(img, "rb").read())
            d.truncate(len(imgs) * SPACING)
        qemu = "-drive if=none,id=d0,file=%s,format=raw -device ide-hd,drive=d0,bus=ide.0" % disk
        # The guest ends the run itself; the limit is for a hang alone.
        r = subprocess.run([run, "--build", a.build, "--test", "--machine", "q35", "--timeout", str(HANG),
                            "--qemu", qemu, "--", "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                            "rdinit=/bb/sh", "/bb/fat_bad", "PATH=/bb:/utest", "ramhost=ss=4096,blocks=1024"],
                           capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL)
        out = r.stdout
        if r.returncode == 124:
            fail("hung: no end after %d s:\n%s" % (HANG, out[-4000:]))
        for line in out.splitlines():
            if line.startswith("bb_fat_bad:"):
                print(line)
        if re.search(r"Oops|BUG:|Kernel panic|general protection", out):
            fail("the kernel oopsed:\n" + out[-4000:])
        if "bb_fat_bad: 0 failed" not in out:
            fail("the guest's checks failed:\n" + out[-5000:])
        wants = ["FAT: bogus number of reserved sectors", "FAT: bogus number of FAT structure",
                 "FAT: invalid media value (0xf1)", "FAT: bogus logical sector size 768",
                 "FAT: bogus sectors per cluster 3", "FAT: bogus directroy-entries per block (17)",
                 "FAT: Unrecognized mount option \"bogus\" or missing value",
                 "Unable to load NLS charset cp999", "FAT: codepage cp999 not found",
                 "FAT: \"conv=binary\" option is obsolete, not supported now",
                 "FAT: Filesystem panic (dev loop8)", "File system has been set read-only",
                 "fat_get_cluster: invalid cluster chain", "fat_bmap_cluster: request beyond EOF",
                 "fat_get_cluster: detected the cluster chain loop",
                 "fat_free_clusters: deleting FAT entry beyond EOF",
                 "FAT: logical sector size too small for device (logical sector size = 512)",
                 "FAT: get root inode failed"]
        wants += ["VFS: Can't find a valid FAT filesystem on dev loop%d." % k for k in range(6)]
        for want in wants:
            if want not in out:
                fail("never printed: " + want)
        if len(re.findall(r"FAT: Invalid FSINFO signature: 0x58585858, 0x61417272 \(sector = 1\)", out)) < 2:
            fail("the FSINFO signature was not reported at mount and write-back")
        m = re.search(r"bb_fat_bad: msdos_options (\S+)", out)
        if not m or not m.group(1).endswith(",uid=1000,fmask=0022,dmask=0022,codepage=cp437,quiet"):
            fail("msdos options listed as %s" % (m.group(1) if m else None))
        with open(disk, "rb") as d:
            d.seek(8 * SPACING)
            damaged = os.path.join(tmp, "after.img")
            open(damaged, "wb").write(d.read(1 << 20))
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        r = subprocess.run(["mtype", "-i", damaged, "::good.bin"], capture_output=True, env=env)
        if r.stdout != good:
            fail("good.bin changed: %d bytes" % len(r.stdout))
    print("fat_bad_check: ok")


if __name__ == "__main__":
    main()

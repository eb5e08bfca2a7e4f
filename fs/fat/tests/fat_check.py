#!/usr/bin/env python3
"""FAT12, FAT16 and FAT32 disks made by mkfs.fat and filled by mtools
(long, UTF-8 and nested names, a file of several clusters) are q35's AHCI
disks sda, sdb and sdc; the busybox script lists them as vfat with md5s,
changes them as vfat and msdos and unmounts. On the host: the listings
equal the trees written, fsck.fat -n accepts every disk and mtools reads
the guest's files back. --disks names the disks the guest works on (all
six are attached in every run, so that each keeps its name); the parts
are independent.

  fat_check.py --build DIR [--smp N] [--disks sda,sdb,...]
"""
import argparse, calendar, hashlib, os, re, subprocess, sys, tempfile, time

# name, FAT width, KiB, sectors per cluster, logical sector size
DISKS = (("sda", 12, 4096, 4, 512), ("sdb", 16, 16384, 4, 512), ("sdc", 32, 132000, 2, 512),
         ("sdd", 16, 16384, 1, 1024), ("sde", 32, 264 * 1024, 1, 4096), ("sdf", 16, 136 * 1024, 64, 512))


HANG = 1500


def fail(why):
    print("fat_check: FAIL: " + why)
    sys.exit(1)


def tree():
    """Path -> bytes of what each disk holds at first."""
    big = b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(9000))  # 288000 bytes
    files = {
        "big file.bin": big,
        "delete me.txt": b"soon gone\n",
        "README.TXT": b"upper case 8.3\n",
        "readme2.txt": b"lower case 8.3\n",
        "a": b"one character\n",
        "thirteen-char": b"13\n",
        "fourteen-chars": b"14\n",
        "A Long File Name With Spaces And More Than Twenty Six.text": b"long\n",
        "x" * 251 + ".dat": b"a name of 255 characters\n",
        "twenty-six-characters-abcd": b"26\n",
        "caf\u00e9 na\u00efve \u00fcber.txt": b"utf-8 name\n",
        "Nested/Level Two/Level Three/deep file.txt": b"deep\n",
        "Nested/empty.bin": b"",
    }
    for i in range(300):
        files["Many/entry number %03d with a long name.txt" % i] = b"%d\n" % i
    return files


def mtools(args, img, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8", MTOOLS_NO_VFAT="0")
    return subprocess.run(args + ["-i", img] + kw.pop("extra", []), capture_output=True, env=env, **kw)


def make_disk(img, width, kib, spc, sector, files):
    subprocess.run(["mkfs.fat", "-C", "-F", str(width), "-s", str(spc), "-S", str(sector), "-n", "QUARN", img,
                    str(kib)], check=True, capture_output=True)
    with tempfile.TemporaryDirectory() as src:
        for path, data in files.items():
            local = os.path.join(src, path)
            os.makedirs(os.path.dirname(local), exist_ok=True)
            with open(local, "wb") as f:
                f.write(data)
        tops = [os.path.join(src, n) for n in sorted(os.listdir(src))]
        r = mtools(["mcopy", "-s", "-o"], img, extra=tops + ["::"])
        if r.returncode:
            fail("mcopy -s: %s" % r.stderr.decode(errors="replace"))


def guest_listing(out, disk):
    files, dirs = {}, set()
    for line in out.splitlines():
        m = re.match(r"bb_fat: %s md5 ([0-9a-f]{32}) (\d+) \./(.*)$" % re.escape(disk), line)
        if m:
            files[m.group(3)] = (m.group(1), int(m.group(2)))
        m = re.match(r"bb_fat: %s dir \./(.*)$" % re.escape(disk), line)
        if m:
            dirs.add(m.group(1))
    return files, dirs


def check_read(out, disk, files):
    got, dirs = guest_listing(out, disk)
    # A plain 8.3 name in upper case shows in lower case (shortname=lower).
    shown = lambda p: p.lower() if re.fullmatch(r"[A-Z0-9]{1,8}(\.[A-Z0-9]{1,3})?", p) else p
    want = {shown(p): (hashlib.md5(d).hexdigest(), len(d)) for p, d in files.items()}
    if got != want:
        missing = sorted(set(want) - set(got))[:5]
        extra = sorted(set(got) - set(want))[:5]
        wrong = sorted(p for p in set(want) & set(got) if want[p] != got[p])[:5]
        fail("%s: listing differs: missing %s, extra %s, wrong %s" % (disk, missing, extra, wrong))
    want_dirs = {os.path.dirname(p) for p in files if os.path.dirname(p)}
    want_dirs |= {"/".join(d.split("/")[:k]) for d in want_dirs for k in range(1, d.count("/") + 1)}
    if not want_dirs <= dirs:
        fail("%s: directories missing: %s" % (disk, sorted(want_dirs - dirs)))
    print("fat_check: %s: %d files read back equal" % (disk, len(got)))


MDIR_LINE = re.compile(r"^(\S+) +(\S{0,3}) +(<DIR>|\d+) +(\d{4}-\d\d-\d\d +\d+:\d\d) *(.*)$")


def check_statfs(orig, disk, out, spc, sector):
    """statfs counts clusters as fsck.fat does."""
    fsck = subprocess.run(["fsck.fat", "-n", orig], capture_output=True, text=True).stdout
    used, total = map(int, re.search(r"(\d+)/(\d+) clusters", fsck).groups())
    m = re.search(r"bb_fat: %s statfs (\d+) (\d+) (\d+) (\d+)" % re.escape(disk), out)
    want = (total, total - used, spc * sector, 260)
    if not m or tuple(map(int, m.groups())) != want:
        fail("%s: statfs %s, fsck.fat %s" % (disk, m and m.groups(), want))


def check_pairs(orig, disk, out):
    """The both-names ioctl's pairs equal mdir's two columns."""
    r = mtools(["mdir", "-a"], orig, extra=["::"])
    want = set()
    for line in r.stdout.decode(errors="replace").splitlines():
        m = MDIR_LINE.match(line)
        if m:
            short = m.group(1) + ("." + m.group(2) if m.group(2) else "")
            want.add((short.lower(), m.group(5).strip()))
            if m.group(5).strip() == "big file.bin":
                stamp = calendar.timegm(time.strptime(m.group(4), "%Y-%m-%d %H:%M"))
                got = re.search(r"bb_fat: %s mtime (\d+)" % re.escape(disk), out)
                if not got or int(got.group(1)) // 60 * 60 != stamp:
                    fail("%s: stat -c %%Y under tz=UTC is %s, mdir shows %s" %
                         (disk, got and got.group(1), m.group(4)))
    got = set()
    for line in out.splitlines():
        m = re.match(r"bb_fat: %s pair (.*)\|(.*)$" % re.escape(disk), line)
        if m and m.group(1) not in (".", ".."):  # the root's, which mdir leaves out
            got.add((m.group(1).lower(), m.group(2)))
    if not want or got != want:
        fail("%s: readdir pairs differ from mdir: only guest %s, only mdir %s" %
             (disk, sorted(got - want)[:5], sorted(want - got)[:5]))
    print("fat_check: %s: %d readdir pairs equal mdir's" % (disk, len(got)))


def check_after(img, disk, out, files):
    fsck = subprocess.run(["fsck.fat", "-n", "-V", img], capture_output=True, text=True)
    text = fsck.stdout + fsck.stderr
    if fsck.returncode != 0 or "Free cluster summary wrong" in text:
        fail("%s: fsck.fat -n -V gave %d:\n%s" % (disk, fsck.returncode, text[-3000:]))
    print("fat_check: %s: fsck.fat clean" % disk)
    seq = "".join("%d\n" % i for i in range(1, 30001)).encode()
    want = {
        "work/Nested Dir/Deeper/seq moved.txt": seq,
        "work/Renamed Long Name.TXT": b"over\n",
        "work/copy of big.bin": files["big file.bin"][:5000] + b"\0" * 65000,
        "work/sparse": b"\0" * 1048576 + b"A",
        "work/direct": files["big file.bin"][:16384],
        "work/dots": b"trail\n",
        "DOSDIR/KEPT.TXT": b"again\n",
        "SUBROOT/F.TXT": b"sub\n",
    }
    for path, data in want.items():
        r = mtools(["mtype"], img, extra=["::" + path])
        if r.returncode or hashlib.md5(r.stdout).hexdigest() != hashlib.md5(data).hexdigest():
            fail("%s: mtype %s: %d bytes, rc %d %s" % (disk, path, len(r.stdout), r.returncode, r.stderr[-200:]))
    for path, bits in (("work/attrs.txt", "SHR"), ("work/mode.txt", "R"), ("HID", "H")):
        r = mtools(["mattrib"], img, extra=["::" + path])
        attrs = r.stdout.decode(errors="replace").split(":")[0]
        if r.returncode or not all(c in attrs for c in bits):
            fail("%s: mattrib %s shows %r" % (disk, path, r.stdout))
    r = mtools(["mdir", "-/", "-a"], img, extra=["::"])
    listing = r.stdout.decode(errors="replace")
    for name in ("seq moved.txt", "Renamed Long Name.TXT", "copy of big.bin", "DOSDIR", "KEPT"):
        if name not in listing:
            fail("%s: mdir does not show %s:\n%s" % (disk, name, listing[-2000:]))
    if "delete me.txt" in listing:
        fail("%s: mdir still shows the removed file" % disk)
    # msdos listed the 8.3 names in lower case (before it added its own).
    r = mtools(["mdir", "-a"], img, extra=["::"])
    root = {(m.group(1) + ("." + m.group(2) if m.group(2) else "")).lower()
            for m in map(MDIR_LINE.match, r.stdout.decode(errors="replace").splitlines()) if m}
    root -= {"dosdir", "hid", "subroot"}
    dos = {l.split(" msdos_name ", 1)[1] for l in out.splitlines() if l.startswith("bb_fat: %s msdos_name " % disk)}
    dos = {n for n in dos if n.isascii() and "?" not in n}  # ls shows a byte past 0x7f as "?"
    root = {n for n in root if n.isascii()}
    if dos != root:
        fail("%s: msdos lists %s, mdir %s" % (disk, sorted(dos ^ root)[:6], len(root)))
    # The guest's second vfat mount saw what the first wrote.
    got, _ = guest_listing(out, disk + ".after")
    if got.get("work/sparse", ("", 0))[1] != 1048577:
        fail("%s: the second mount lists %s" % (disk, got.get("work/sparse")))
    print("fat_check: %s: mtools reads the guest's writes" % disk)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--smp", default="1")
    ap.add_argument("--disks", default=",".join(d[0] for d in DISKS))
    a = ap.parse_args()
    chosen = a.disks.split(",")
    if not chosen or set(chosen) - {d[0] for d in DISKS}:
        fail("--disks %s: not among %s" % (a.disks, [d[0] for d in DISKS]))
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    files = tree()
    with tempfile.TemporaryDirectory() as tmp:
        qemu = []
        for i, (disk, width, kib, spc, sector) in enumerate(DISKS):
            img = os.path.join(tmp, disk + ".img")
            make_disk(img, width, kib, spc, sector, files)
            subprocess.run(["cp", img, img + ".orig"], check=True)
            qemu.append("-drive if=none,id=d%d,file=%s,format=raw -device ide-hd,drive=d%d,bus=ide.%d" %
                        (i, img, i, i))
        # The guest ends the run itself; the limit is for a hang alone.
        r = subprocess.run([run, "--build", a.build, "--test", "--smp", a.smp, "--machine", "q35", "--timeout",
                            str(HANG), "--qemu", " ".join(qemu), "--", "earlyprintk=serial,ttyS0,115200,keep",
                            "console=ttyS0,115200", "rdinit=/bb/sh", "/bb/fat_check", "PATH=/bb:/utest",
                            "FAT_DISKS=" + a.disks],
                           capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL)
        out = r.stdout
        if r.returncode == 124:
            fail("hung: no end after %d s:\n%s" % (HANG, out[-4000:]))
        for line in out.splitlines():
            if line.startswith("bb_fat:") and " md5 " not in line and " dir " not in line:
                print(line)
        open(os.path.join(a.build, "fat_check.smp%s.%s.out" % (a.smp, a.disks.replace(",", "_"))), "w").write(out)
        oops = re.search(r".*(Oops|BUG:|general protection|Kernel panic).*", out)
        if oops:
            fail("the kernel oopsed: " + oops.group(0) + "\n" + out[max(0, oops.start() - 2000):oops.start() + 3000])
        if "bb_fat: 0 failed" not in out:
            fail("the guest's checks failed:\n" + out[-4000:])
        for disk, width, kib, spc, sector in DISKS:
            if disk not in chosen:
                continue
            check_read(out, disk, files)
            check_pairs(os.path.join(tmp, disk + ".img.orig"), disk, out)
            check_statfs(os.path.join(tmp, disk + ".img.orig"), disk, out, spc, sector)
            check_after(os.path.join(tmp, disk + ".img"), disk, out, files)
    print("fat_check: ok")


if __name__ == "__main__":
    main()

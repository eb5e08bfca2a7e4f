#!/usr/bin/env python3
"""NTFS volumes made by the host's mkntfs and filled with ntfscp, read by
the product image from q35's SATA disks: names, sizes and contents as the
host wrote them, for several cluster and sector sizes and a compressed
volume; lookups that ignore case, the mount options, and a read-only mount
that leaves the image byte-identical.

  ntfs_check.py --build DIR
"""
import argparse, hashlib, os, random, re, shutil, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "isofs", "tests"))
import iso_check  # noqa: E402  (run_guest paces the commands)

MARK = iso_check.MARK
GEOMETRIES = [
    ("c4096", ["-c", "4096"]),
    ("c512", ["-c", "512"]),
    ("c65536", ["-c", "65536"]),
    ("s4096", ["-s", "4096", "-c", "4096"]),
    ("C2048", ["-C", "-c", "2048"]),
]


STATFS = ("statfs",)
# Seconds without a word from the guest that only a hang takes.
HANG = 900
TIMES = {"before1970": -1, "after2038": 1 << 31}


def fail(why):
    print("ntfs_check: FAIL: " + why)
    sys.exit(1)


def run(args):
    r = subprocess.run(args, capture_output=True)
    if r.returncode:
        fail("%s: %s" % (" ".join(args), (r.stderr or r.stdout)[-2000:].decode(errors="replace")))
    return r.stdout


def files(rng):
    text = "".join("line %d of the text\n" % i for i in range(60000)).encode()
    f = {
        "hello.txt": b"hello\n",
        "empty": b"",
        "one": b"1",
        "r600": rng.randbytes(600),
        "r700": rng.randbytes(700),
        "s4095": rng.randbytes(4095),
        "s4096": rng.randbytes(4096),
        "s4097": rng.randbytes(4097),
        "s65537": rng.randbytes(65537),
        "big3m": rng.randbytes(3 << 20),
        "Gr\u00fc\u00dfe.txt": b"gruss\n",
        "N" * 255: b"long name\n",
        "\u6f22\u5b57.txt": b"cjk\n",
        "text.txt": text,
        "zeros.bin": bytes(300000),
    }
    for i in range(1000):
        f["entry%04d" % i] = b"%d\n" % i
    return f


def make_image(path, opts, content, tmp):
    with open(path, "wb") as img:
        img.truncate(64 << 20)
    run(["mkntfs", "-F", "-f", "-q", "-T"] + opts + [path])
    src = os.path.join(tmp, "src")
    for name, data in content.items():
        with open(src, "wb") as f:
            f.write(data)
        run(["ntfscp", "-f", "-q", path, src, "/" + name])
    # Times copied from the source: a second before 1970 and one past 2^31.
    for name, t in TIMES.items():
        with open(src, "wb") as f:
            f.write(name.encode())
        os.utime(src, ns=(t * 10**9 + 5 * 10**8, t * 10**9 + 5 * 10**8))
        run(["ntfscp", "-t", "-f", "-q", path, src, "/" + name])
    # A sparse tail: the data size grows past what was written.
    with open(src, "wb") as f:
        f.write(content["s4097"])
    run(["ntfscp", "-f", "-q", path, src, "/sparse"])
    ino = [l.split()[0] for l in run(["ntfsls", "-i", path]).decode().splitlines() if l.endswith(" sparse")]
    run(["ntfstruncate", path, ino[0], str(1 << 20)])
    want = {name: hashlib.md5(data).hexdigest() for name, data in content.items()}
    # The host's reader is the oracle: on a compressed volume the tail ends
    # at a compression block.
    tail = run(["ntfscat", path, "/sparse"])
    if not tail.startswith(content["s4097"]) or tail[4097:].strip(b"\0"):
        fail("ntfscat shows the sparse file as %d bytes" % len(tail))
    want["sparse"] = hashlib.md5(tail).hexdigest()
    sizes = {name: len(data) for name, data in content.items()}
    sizes["sparse"] = len(tail)
    for name in TIMES:
        want[name] = hashlib.md5(name.encode()).hexdigest()
        sizes[name] = len(name)
    info = run(["ntfsinfo", "-m", path]).decode()
    cs = int(re.search(r"Cluster Size: (\d+)", info).group(1))
    total = int(re.search(r"Volume Size in Clusters: (\d+)", info).group(1))
    free = int(re.search(r"Free Clusters: (\d+)", info).group(1))
    # statfs counts 4 KiB blocks whatever the cluster size.
    sizes[STATFS] = "4096 %d %d" % (total * cs // 4096, free * cs // 4096)
    return want, sizes


def listing(tag, dev, opts, mnt="/mnt/n"):
    o = "-o " + opts + " " if opts else ""
    return [
        'echo "%s""BEGIN %s"' % (MARK, tag),
        'mount -t ntfs %s%s %s; echo "%s""MOUNT $?"' % (o, dev, mnt, MARK),
        "cd %s && for p in *; do case \"$p\" in entry*) continue;; esac; [ -f \"$p\" ] && "
        "echo \"%s\"\"F $p|$(stat -c %%s \"$p\")|$(md5sum < \"$p\" | cut -c1-32)\"; done; cd /" % (mnt, MARK),
        'echo "%sENTRIES $(ls %s | grep -c ^entry) $(cat %s/entry0999)"' % (MARK, mnt, mnt),
        # ntfscp writes POSIX names, which match only in their own case.
        'echo "%sSTATFS $(stat -f -c "%%S %%b %%f" %s)"' % (MARK, mnt),
        'echo "%sTIMES $(stat -c %%Y %s/before1970) $(stat -c %%Y %s/after2038)"' % (MARK, mnt, mnt),
        'cat %s/HELLO.TXT 2>/dev/null || sed "s/^/%sCASE /" %s/hello.txt' % (mnt, MARK, mnt),
        'grep " %s " /proc/mounts | sed "s/^/%sMOUNTS /"' % (mnt, MARK),
        "umount %s" % mnt,
        'echo "%s""END %s"' % (MARK, tag),
    ]


def utf8_name(name):
    """A name as the guest wrote it: its bytes arrive as Latin-1 text, and
    the default table (the UTF-8 module, loaded on demand) writes UTF-8."""
    try:
        return name.encode("latin-1").decode("utf-8")
    except UnicodeError:
        return name


def check_listing(tag, lines, want, sizes):
    got = {}
    extra = {}
    for l in lines:
        if l.startswith("F "):
            name, size, md5 = l[2:].rsplit("|", 2)
            got[utf8_name(name)] = (int(size), md5)
        else:
            k, _, v = l.partition(" ")
            extra[k] = v
    if extra.get("MOUNT") != "0":
        fail("%s: mount gave %s" % (tag, extra.get("MOUNT")))
    wanted = {n for n in want if not n.startswith("entry")}
    names = set(got)
    if len(names) != len(wanted):
        fail("%s: %d files listed, %d wanted; missing %s" % (tag, len(names), len(wanted),
                                                            sorted(wanted - names)[:5]))
    for n in wanted:
        key = n
        if key not in got:
            fail("%s: %r not listed" % (tag, n))
        if got[key] != (sizes[n], want[n]):
            fail("%s: %r is %s, the host wrote %s" % (tag, n, got[key], (sizes[n], want[n])))
    if extra.get("STATFS") != sizes[STATFS]:
        fail("%s: statfs gave %r, the host %r" % (tag, extra.get("STATFS"), sizes[STATFS]))
    if extra.get("TIMES") != "%d %d" % (TIMES["before1970"], TIMES["after2038"]):
        fail("%s: the times read %r" % (tag, extra.get("TIMES")))
    if extra.get("ENTRIES") != "1000 999":
        fail("%s: the entries gave %r" % (tag, extra.get("ENTRIES")))
    if extra.get("CASE") != "hello":
        fail("%s: HELLO.TXT read %r" % (tag, extra.get("CASE")))
    m = extra.get("MOUNTS", "")
    if "ro" not in m.split()[3].split(",") or ",uid=0,gid=0,fmask=0177,dmask=077,nls=utf8,errors=continue," \
            "mft_zone_multiplier=1" not in m:
        fail("%s: /proc/mounts has %r" % (tag, m))


def check_system_files(out, img):
    """Records below 16 list only with show_sys_files, as the host lists them."""
    host_sys = run(["ntfsls", "-s", img]).decode().split()
    host_ext = run(["ntfsls", "-s", "-p", "/$Extend", img]).decode().split()
    upcase = hashlib.md5(run(["ntfscat", "-i", "10", img])).hexdigest()
    got = dict(re.findall(r"^%s(SYS|EXT|UPCASE|NOSYS) ?(.*?)\s*$" % MARK, out, re.M))
    # $MFT is inode 0, which readers of a directory take for a deleted entry.
    if sorted(got.get("SYS", "").split()) != sorted(n for n in host_sys if n.startswith("$") and n != "$MFT"):
        fail("show_sys_files listed %r, the host %r" % (got.get("SYS"), host_sys))
    if sorted(got.get("EXT", "").split()) != sorted(host_ext):
        fail("$Extend listed %r, the host %r" % (got.get("EXT"), host_ext))
    if not got.get("UPCASE", "").startswith(upcase):
        fail("$UpCase reads %r, the host %s" % (got.get("UPCASE"), upcase))
    mft = re.search(r"^%sMFTSIZE (\d+)" % MARK, out, re.M)
    if not mft or int(mft.group(1)) % 1024 or int(mft.group(1)) < 1000 * 1024:
        fail("$MFT looks up as %s" % (mft and mft.group(1)))
    if got.get("NOSYS") != "0":
        fail("system files listed without show_sys_files: %r" % got.get("NOSYS"))


def record_of(data, name):
    """The byte offset of the $MFT record whose file name is name."""
    key = name.encode("utf-16-le")
    at = data.find(key)
    while at >= 0:
        rec = at - at % 1024
        if data[rec:rec + 4] == b"FILE":
            return rec
        at = data.find(key, at + 1)
    fail("no record names " + name)


def unfixed(data, rec):
    """The record with its sector tails put back, and the tail offsets."""
    r = bytearray(data[rec:rec + 1024])
    usa = int.from_bytes(r[4:6], "little")
    for i in range(1, 3):
        r[i * 512 - 2:i * 512] = r[usa + 2 * i:usa + 2 * i + 2]
    return r, usa


def refixed(r, usa):
    for i in range(1, 3):
        r[usa + 2 * i:usa + 2 * i + 2] = r[i * 512 - 2:i * 512]
        r[i * 512 - 2:i * 512] = r[usa:usa + 2]
    return bytes(r)


def damaged_images(tmp, base, compressed):
    """Copies of a volume with one fault each."""
    data = open(base, "rb").read()
    out = {}
    out["zeroed"] = bytes(512) + data[512:]
    out["mftlcn"] = data[:0x30] + (1 << 40).to_bytes(8, "little") + data[0x38:]
    rec = record_of(data, "s4096")
    out["tail"] = data[:rec + 1022] + bytes([data[rec + 1022] ^ 0xFF]) + data[rec + 1023:]
    # On the same volume, s4097's record freed under its directory entry.
    rec = record_of(data, "s4097")
    tail = out["tail"]
    out["tail"] = tail[:rec + 0x16] + bytes([tail[rec + 0x16] & ~1]) + tail[rec + 0x17:]
    rec = record_of(data, "s65537")
    r, usa = unfixed(data, rec)
    a = int.from_bytes(r[0x14:0x16], "little")
    while int.from_bytes(r[a:a + 4], "little") != 0x80:
        a += int.from_bytes(r[a + 4:a + 8], "little")
    mp = a + int.from_bytes(r[a + 0x20:a + 0x22], "little")
    r[mp] &= 0xF0
    out["pairs"] = data[:rec] + refixed(r, usa) + data[rec + 1024:]
    i = data.find(b"INDX")
    while i % 4096:
        i = data.find(b"INDX", i + 1)
    out["indx"] = data[:i] + b"XDNI" + data[i + 4:]
    # The first compression block of text.txt led by a phrase instead of its literal.
    cdata = open(compressed, "rb").read()
    j = cdata.find(b"line 0 o")
    if j < 3 or not cdata[j - 2] & 0x80 or cdata[j - 1] & 1:
        fail("text.txt's first compression block not found")
    out["lznt1"] = cdata[:j - 1] + bytes([cdata[j - 1] | 1]) + cdata[j:]
    paths = []
    for name, img in out.items():
        path = os.path.join(tmp, name + ".img")
        with open(path, "wb") as f:
            f.write(img)
        paths.append(path)
    return paths


def damage_commands(devs):
    m = MARK
    return [
        "mkdir -p /mnt/n",
        'mount -t ntfs %s /mnt/n; echo "%s""RC zeroed $?"' % (devs[0], m),
        'mount -t ntfs -o ro,errors=recover %s /mnt/n; cat /mnt/n/hello.txt >/dev/null; echo "%s""RC recover $?"; '
        'grep -c "errors=continue,errors=recover," /proc/mounts | sed "s/^/%sRC recover_opts /"; umount /mnt/n'
        % (devs[0], m, m),
        'mount -t ntfs %s /mnt/n; echo "%s""RC mftlcn $?"' % (devs[1], m),
        'mount -t ntfs %s /mnt/n; echo "%s""RC tailmount $?"; cat /mnt/n/s4096 >/dev/null; '
        'echo "%s""RC tail $?"; cat /mnt/n/s4097 >/dev/null; echo "%s""RC unused $?"; umount /mnt/n'
        % (devs[2], m, m, m),
        'mount -t ntfs %s /mnt/n; cat /mnt/n/s65537 >/dev/null; echo "%s""RC pairs $?"; '
        'cat /mnt/n/s4097 >/dev/null; echo "%s""RC pairs_other $?"; umount /mnt/n' % (devs[3], m, m),
        # busybox's ls keeps quiet about a failed read of the directory: count.
        'mount -t ntfs %s /mnt/n; [ "$(ls /mnt/n | grep -c ^entry)" -lt 1000 ]; echo "%s""RC indx $?"; umount /mnt/n'
        % (devs[4], m),
        'mount -t ntfs %s /mnt/n; cat /mnt/n/text.txt >/dev/null; echo "%s""RC lznt1 $?"; '
        'echo "%s""SECOND $(dd if=/mnt/n/text.txt bs=32768 skip=1 count=1 2>/dev/null | md5sum)"; umount /mnt/n'
        % (devs[5], m, m),
    ]


def check_damage(out):
    rc = dict(re.findall(r"^%sRC (\S+) (\d+)" % MARK, out, re.M))
    want = {"zeroed": False, "recover": True, "recover_opts": False, "mftlcn": False, "tailmount": True, "tail": False, "unused": False, "pairs": False,
            "pairs_other": True, "indx": True, "lznt1": False}
    for k, ok in want.items():
        if k not in rc or (rc[k] == "0") != ok:
            fail("damage %s gave %s" % (k, rc.get(k)))
    # busybox mounts silently: the boot sector's own lines stay unprinted.
    for line in ("Hot-fix: Recovery of primary boot sector failed: Read-only mount.", "Using backup boot sector.",
                 "is beyond end of volume.  Weird.",
                 "Marking corrupt inode", "Inode is not in use!", "with error code 75. Skipping this compression block.",
                 "Missing length entry in mapping pairs array.",
                 "Directory index record with vcn 0x0 is corrupt.  Corrupt inode 0x5.  Run chkdsk."):
        if line not in out:
            fail("damage never printed: " + line)


PARTS = [tag for tag, _ in GEOMETRIES] + ["options", "damage"]


def option_commands(devs):
    """devs: the 4 KiB-cluster volume, then its copy with WIN32 names."""
    return [
        # The options meet the built-in default table: the UTF-8 module,
        # which the image carries, goes before any mount can load it.
        "rm -f /lib/modules/*/nls_utf8.ko",
        "mkdir -p /mnt/n",
        'mount -t ntfs -o ro,case_sensitive %s /mnt/n; cat /mnt/n/HELLO.TXT; echo "%s""CASESENS $?"; umount /mnt/n'
        % (devs[0], MARK),
        'mount -t ntfs -o ro,nls=cp437 %s /mnt/n; find /mnt/n -name "Gr*" | od -An -tx1 | sed "s/^/%sCP437/";'
        ' umount /mnt/n' % (devs[0], MARK),
        'ls /mnt/n >/dev/null; mount -t ntfs -o ro %s /mnt/n; find /mnt/n -name "Gr*" | od -An -tx1 | sed "s/^/%sLATIN1/";'
        ' umount /mnt/n' % (devs[0], MARK),
        'mount -t ntfs -o ro,show_sys_files %s /mnt/n; echo "%s""SYS $(ls /mnt/n | grep "^[$]" | tr "\\n" " ")";'
        ' echo "%s""EXT $(ls "/mnt/n/\\$Extend" | tr "\\n" " ")"; echo "%s""UPCASE $(md5sum < "/mnt/n/\\$UpCase")";'
        ' echo "%s""MFTSIZE $(stat -c %%s "/mnt/n/\\$MFT")"; umount /mnt/n' % (devs[0], MARK, MARK, MARK, MARK),
        'mount -t ntfs -o ro %s /mnt/n; echo "%s""NOSYS $(ls /mnt/n | grep -c "^[$]")"; umount /mnt/n' % (devs[0], MARK),
        'mount -t ntfs -o ro %s /mnt/n; echo "%s""WIN32 $(cat /mnt/n/HELLO.TXT)"; exec 3</mnt/n/HELLO.TXT;'
        ' echo "%s""FDLINK $(readlink /proc/$$/fd/3)"; exec 3<&-; umount /mnt/n' % (devs[1], MARK, MARK),
        'mount -t ntfs -o ro,case_sensitive %s /mnt/n; cat /mnt/n/HELLO.TXT; echo "%s""WIN32SENS $?"; umount /mnt/n'
        % (devs[1], MARK),
        'mount -t ntfs -o ro,nls=nosuch %s /mnt/n; echo "%s""NOSUCH $?"; umount /mnt/n 2>/dev/null' % (devs[0], MARK),
        'mount -t ntfs -o ro,utf8 %s /mnt/n; echo "%s""UTF8 $?"; umount /mnt/n 2>/dev/null' % (devs[0], MARK),
        'mount -t ntfs -o ro %s /mnt/n; mount -o remount,ro,nls=cp437 /mnt/n; echo "%s""RENLS $?"; umount /mnt/n'
        % (devs[0], MARK),
        'mount -t ntfs -o ro,bogus %s /mnt/n; echo "%s""BOGUS $?"; umount /mnt/n 2>/dev/null' % (devs[0], MARK),
        'mount -t ntfs -o ro,bogus,sloppy %s /mnt/n; echo "%s""SLOPPY $?"; umount /mnt/n 2>/dev/null'
        % (devs[0], MARK),
        # Sparse support is on by default; disable_sparse shows, and =no takes it back.
        'mount -t ntfs -o ro,disable_sparse %s /mnt/n; echo "%s""NOSPARSE $(grep -c ,disable_sparse, /proc/mounts)";'
        ' mount -o remount,ro,disable_sparse=no /mnt/n; echo "%s""RESPARSE $(grep -c disable_sparse /proc/mounts)";'
        ' umount /mnt/n' % (devs[0], MARK, MARK),
    ]


def check_options(out, img):
    res = dict(re.findall(r"^%s(CASESENS|NOSUCH|BOGUS|SLOPPY|UTF8|RENLS|NOSPARSE|RESPARSE) (\d+)" % MARK, out, re.M))
    for k, ok in (("CASESENS", lambda v: v != "0"), ("NOSUCH", lambda v: v != "0"),
                  ("BOGUS", lambda v: v != "0"), ("SLOPPY", lambda v: v == "0"),
                  ("UTF8", lambda v: v != "0"), ("RENLS", lambda v: v != "0"),
                  ("NOSPARSE", lambda v: v == "1"), ("RESPARSE", lambda v: v == "0")):
        if k not in res or not ok(res[k]):
            fail("%s gave %s" % (k, res.get(k)))
    cp = re.search(r"^%sCP437\s*(.*)$" % MARK, out, re.M)
    l1 = re.search(r"^%sLATIN1\s*(.*)$" % MARK, out, re.M)
    if not cp or "2f 47 72 81 e1 65" not in cp.group(1):
        fail("nls=cp437 listed %s" % (cp and cp.group(1)))
    if not l1 or "2f 47 72 fc df 65" not in l1.group(1):
        fail("the default table listed %s" % (l1 and l1.group(1)))
    check_system_files(out, img)
    got = dict(re.findall(r"^%s(WIN32SENS|WIN32|FDLINK) (.*?)\s*$" % MARK, out, re.M))
    if got.get("WIN32") != "hello" or not got.get("FDLINK", "").endswith("/hello.txt") or \
            got.get("WIN32SENS") in (None, "0"):
        fail("a WIN32 name's lookups gave %r" % got)
    for line in ("Skipping unrepresentable inode", "NLS character set nosuch not found.",
                 "NLS character set utf8 not found.", "Cannot change NLS character set on remount.",
                 "Unrecognized mount option bogus."):
        if line not in out:
            fail("never printed: " + line)


def win32_copy(tmp, img):
    """A copy of img with hello.txt's names made WIN32 ones, in its record
    and in the index."""
    data = open(img, "rb").read()
    key = b"\x09\x00" + "hello.txt".encode("utf-16-le")
    if data.count(key) < 2:
        fail("hello.txt's names not found")
    path = os.path.join(tmp, "win32.img")
    with open(path, "wb") as f:
        f.write(data.replace(key, b"\x09\x01" + key[2:]))
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    # The parts share no disk: each boots alone, so that they run side by side.
    ap.add_argument("--part", choices=PARTS, action="append")
    a = ap.parse_args()
    for tool in ("mkntfs", "ntfscp", "ntfstruncate"):
        if not shutil.which(tool):
            fail("%s is missing (tools/setup installs ntfs-3g)" % tool)
    rng = random.Random(66)
    content = files(rng)
    geometry = dict(GEOMETRIES)
    with tempfile.TemporaryDirectory() as tmp:
        views = {}

        def image(tag):
            img = os.path.join(tmp, tag + ".img")
            if tag not in views:
                views[tag] = make_image(img, geometry[tag], content, tmp)
            return img

        for part in a.part or PARTS:
            if part in geometry:
                images = [image(part)]
                cmds = ["mkdir -p /mnt/n"] + listing(part, "/dev/sda", "ro")
            elif part == "options":
                images = [image("c4096")]
                images.append(win32_copy(tmp, images[0]))
                cmds = option_commands(["/dev/sda", "/dev/sdb"])
            else:
                images = damaged_images(tmp, image("c4096"), image("C2048"))
                cmds = damage_commands(["/dev/sd" + c for c in "abcdef"])
            before = [hashlib.md5(open(i, "rb").read()).hexdigest() for i in images]
            out = run_guest(a.build, images, cmds)
            if os.environ.get("NTFS_CHECK_DEBUG"):
                open(os.environ["NTFS_CHECK_DEBUG"] + "." + part, "w", encoding="latin-1").write(out)
            if part in geometry:
                sec = iso_check.parse_sections(out)
                if part not in sec:
                    fail("no listing for " + part)
                check_listing(part, sec[part], *views[part])
            elif part == "options":
                check_options(out, images[0])
            else:
                check_damage(out)
                second = hashlib.md5(content["text.txt"][32768:65536]).hexdigest()
                if not re.search(r"^%sSECOND %s" % (MARK, second), out, re.M):
                    fail("the compression block after the damaged one reads wrong")
                with open(images[0], "rb") as f:
                    if f.read(512) != bytes(512):
                        fail("a read-only recovery wrote the primary boot sector")
                continue
            after = [hashlib.md5(open(i, "rb").read()).hexdigest() for i in images]
            if before != after:
                fail("a read-only mount changed an image")
    print("ntfs_check: ok")


def run_guest(build, disks, cmds, end="poweroff"):
    """Boots the product image with the disks on q35's SATA ports, written
    through (a read-only mount must leave them as they were), and types the
    commands one at a time: the terminal keeps only a few KiB that the shell
    has not read yet."""
    qemu = []
    for n, d in enumerate(disks):
        qemu += ["-drive", "file=%s,if=none,id=d%d,format=raw" % (d, n),
                 "-device", "ide-hd,drive=d%d,bus=ide.%d" % (n, n)]
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    # The limits are for a hung guest only: a loaded host may run it slowly.
    p = subprocess.Popen([run, "--build", build, "--machine", "q35", "--timeout", str(HANG * 4), "--input-after", "",
                          "--qemu", " ".join(qemu), "--", "console=ttyS0,115200"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, encoding="latin-1", bufsize=1)
    out = []
    lock = threading.Lock()
    seen = threading.Condition(lock)

    def reader():
        for line in p.stdout:
            with lock:
                out.append(line)
                seen.notify_all()
        with lock:
            out.append(None)
            seen.notify_all()

    threading.Thread(target=reader, daemon=True).start()

    def wait_for(text, timeout):
        end = time.time() + timeout
        with lock:
            while not any(l is not None and text in l for l in out):
                if out and out[-1] is None:
                    return False
                left = end - time.time()
                if left <= 0:
                    return False
                seen.wait(left)
        return True

    ok = wait_for("Quarn: a shell on the console", HANG)
    # Messages below the console's level are read back from the log.
    cmds = cmds + ["dmesg | grep -E 'NTFS'"]
    for k, c in enumerate(cmds + ['echo "%s""DONE"' % MARK]):
        if not ok:
            break
        p.stdin.write(c + '\necho "%s""ACK %d"\n' % (MARK, k))
        p.stdin.flush()
        ok = wait_for("%sACK %d" % (MARK, k), HANG)
    try:
        p.stdin.write(end + "\n")
        p.stdin.close()
    except BrokenPipeError:
        pass
    try:
        p.wait(timeout=HANG)
    except subprocess.TimeoutExpired:
        p.kill()
        ok = False
    with lock:
        text = "".join(l for l in out if l is not None)
    if not ok or MARK + "DONE" not in text:
        fail("the guest hung or stopped:\n" + text[-3000:])
    # A driver's own report may begin with the word (after "func(): ").
    if re.search(r"Oops|(?<!\(\): )BUG:|Kernel panic|general protection", text):
        fail("the kernel complained:\n" + text[-3000:])
    return text


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The states a read-write mount reads and leaves: the dirty bit, $LogFile
emptied, quotas marked out of date, and the conditions that keep a volume
read-only (dirty, hibernated, a log to replay, a short log, a mirror that
differs), on volumes from tools/tests/make_ntfs_images.py; the host's tools
judge what the guest left.

  ntfs_states.py --build DIR
"""
import argparse, hashlib, os, re, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "tests"))
import ntfs_check  # noqa: E402
import make_ntfs_images as mk  # noqa: E402

MARK = ntfs_check.MARK
DEVS = ["/dev/sd" + c for c in "abcdef"]


def fail(why):
    print("ntfs_states: FAIL: " + why)
    sys.exit(1)


def host(args, ok=(0,)):
    try:
        return mk.run(args, ok)
    except mk.ToolError as e:
        fail(str(e))


def volume_flags(img):
    data = bytearray(open(img, "rb").read())
    r = mk.record(data, 3)
    for a, t, _ in mk.attrs(r):
        if t == 0x70:
            v = mk.value(r, a)
            return int.from_bytes(r[v + 10:v + 12], "little")
    fail("no volume information in " + img)


def quota_flags(img):
    data = bytearray(open(img, "rb").read())
    n = mk.find_record(data, "$Quota")
    r = mk.record(data, n)
    for a, t, name in mk.attrs(r):
        if t == 0x90 and name == "$Q":
            h = mk.value(r, a) + 0x10
            e = h + int.from_bytes(r[h:h + 4], "little")
            d = e + int.from_bytes(r[e:e + 2], "little")
            return int.from_bytes(r[d + 4:d + 8], "little")
    fail("no $Q in " + img)


def log_written(img):
    """Bytes of $LogFile that are not 0xFF."""
    log = mk.attr_bytes(bytearray(open(img, "rb").read()), 2)
    return len(log.replace(b"\xff", b""))


def mount(tag, dev, opts=""):
    o = "-o %s " % opts if opts else ""
    return ('mount -t ntfs %s%s /mnt/n; echo "%s""RC %s $?"; grep " /mnt/n " /proc/mounts | cut -d" " -f4 | '
            'cut -d, -f1 | sed "s/^/%sMODE %s /"' % (o, dev, MARK, tag, MARK, tag))


def rc(out):
    return dict(re.findall(r"^%sRC (\S+) (\d+)" % MARK, out, re.M))


def modes(out):
    return dict(re.findall(r"^%sMODE (\S+) (\S+)" % MARK, out, re.M))


def expect(out, got, want):
    for k, v in want.items():
        if got.get(k) != v:
            fail("%s gave %r, wanted %r\n%s" % (k, got.get(k), v, "\n".join(out.splitlines()[-60:])))


def first_run(build, imgs):
    """Read-write mounts, and mounts a state keeps read-only."""
    m = MARK
    cmds = [
        "mkdir -p /mnt/n",
        # Left mounted while the machine ends: dirty on the host.
        mount("plain", DEVS[1]) + "; umount /mnt/n",
        mount("cycle", DEVS[2]) + '; mount -o remount,ro /mnt/n; echo "%s""RC to_ro $?"; '
        'mount -o remount,rw /mnt/n; echo "%s""RC to_rw $?"; umount /mnt/n' % (m, m),
        mount("unclean", DEVS[3]) + "; umount /mnt/n",
        mount("hiber", DEVS[4]) + '; mount -o remount,rw /mnt/n; echo "%s""RC hiber_rw $?"; umount /mnt/n' % m,
        mount("logclean", DEVS[5]) + "; umount /mnt/n",
        "mkdir -p /mnt/k",
        'mount -t ntfs %s /mnt/k; echo "%s""RC left $?"; sync' % (DEVS[0], m),
    ]
    # Forced: the orderly power-off remounts what is mounted read-only.
    return ntfs_check.run_guest(build, imgs, cmds, end="poweroff -f")


def second_run(build, imgs):
    m = MARK
    cmds = [
        "mkdir -p /mnt/n",
        mount("dirty", DEVS[0]) + '; mount -o remount,rw /mnt/n; echo "%s""RC dirty_rw $?"; umount /mnt/n' % m,
        'mount -t ntfs -o errors=panic %s /mnt/n; echo "%s""RC panic $?"; umount /mnt/n 2>/dev/null' % (DEVS[0], m),
        mount("fixed", DEVS[1]) + "; umount /mnt/n",
        mount("hiberzero", DEVS[2]) + "; umount /mnt/n",
        mount("logsmall", DEVS[3]) + "; umount /mnt/n",
        mount("upcase", DEVS[4]) + '; cat /mnt/n/hello.txt | sed "s/^/%sUPCASE /"; umount /mnt/n' % m,
        mount("mirror", DEVS[5]) + "; umount /mnt/n",
    ]
    return ntfs_check.run_guest(build, imgs, cmds)


def failing_log_write(img, tmp):
    """The disk of img through QEMU's fault injector: writes to the tenth
    block of $LogFile (its second page) fail with EIO."""
    data = bytearray(open(img, "rb").read())
    r = mk.record(data, 2)
    a = [a for a, t, n in mk.attrs(r) if t == 0x80 and not n][0]
    cs = mk.geometry(data)[0]
    sector = mk.runs(r, a)[0][1] * cs // 512 + 9
    cfg = os.path.join(tmp, "logfail.cfg")
    with open(cfg, "w") as f:
        f.write('[inject-error]\nevent = "pwritev"\nerrno = "5"\nsector = "%d"\n' % sector)
    return "blkdebug:%s:%s" % (cfg, img)


def third_run(build, imgs):
    """A corrupt record seen on a read-write mount, and a zeroed primary
    boot sector rewritten from the backup."""
    m = MARK
    cmds = [
        "mkdir -p /mnt/n",
        mount("tail", DEVS[0]) + '; cat /mnt/n/s4097 >/dev/null; echo "%s""RC tailcat $?"; umount /mnt/n' % m,
        mount("recover", DEVS[1], "errors=recover") + "; umount /mnt/n",
        'mount -t ntfs %s /mnt/n; echo "%s""RC norecover $?"' % (DEVS[2], m),
        mount("usn", DEVS[3]) + "; umount /mnt/n",
        mount("tree", DEVS[4]) + '; cd /mnt/n && find . | sort | sed "s/^/%sFIND /"; '
        'md5sum d1/d2/d3/d4/deep.txt two_extents.bin | sed "s/^/%sDEEP /"; cat LONGDI~1/x | sed "s/^/%sSHORT /"; '
        'echo "%s""LISTS $(ls | tr "\\n" "|")"; truncate -s 4096 two_extents.bin; echo "%s""RC shrink $?"; '
        'echo "%s""AFTER $(stat -c %%s two_extents.bin) $(md5sum < two_extents.bin)"; '
        'echo -n %s >> two_extents.bin; echo "%s""RC append $?"; cd /; umount /mnt/n'
        % (m, m, m, m, m, m, APPENDED.decode(), m),
        mount("logfail", DEVS[5]) + "; umount /mnt/n",
    ]
    return ntfs_check.run_guest(build, imgs, cmds)


TREE_DIRS = ["d1", "d1/d2", "d1/d2/d3", "d1/d2/d3/d4", ("Long Directory Name", "LONGDI~1")]
TREE_FILES = {"hello.txt": b"hello\n", "d1/d2/d3/d4/deep.txt": b"four deep\n", "Long Directory Name/x": b"x\n"}
TWO_EXTENTS = ("two_extents.bin", bytes((i * 7 + i // 4096) & 0xFF for i in range(9 * 4096 - 123)))
# Appended after the refused shrink, inside the last cluster: the size
# lives in the first extent's record, not the base.
APPENDED = b"0123456789"



def check_tree(out, img):
    """Directories made by hand read as the host lists them; the DOS name
    opens but never lists."""
    found = re.findall(r"^%sFIND (.*?)\s*$" % MARK, out, re.M)
    want = sorted(["."] + ["./" + (d if isinstance(d, str) else d[0]) for d in TREE_DIRS] +
                  ["./" + f for f in TREE_FILES] + ["./" + TWO_EXTENTS[0]])
    if found != want:
        fail("find listed %r, wanted %r" % (found, want))
    sums = dict((n, h) for h, n in re.findall(r"^%sDEEP (\w+)\s+(\S+)" % MARK, out, re.M))
    for name, content in (("d1/d2/d3/d4/deep.txt", TREE_FILES["d1/d2/d3/d4/deep.txt"]), TWO_EXTENTS):
        if sums.get(name) != hashlib.md5(content).hexdigest():
            fail("%s read %s" % (name, sums.get(name)))
    if not re.search(r"^%sSHORT x$" % MARK, out, re.M):
        fail("LONGDI~1/x did not open")
    lists = re.search(r"^%sLISTS (.*?)\s*$" % MARK, out, re.M)
    if not lists or "LONGDI~1" in lists.group(1) or "Long Directory Name" not in lists.group(1):
        fail("the root lists %r" % (lists and lists.group(1)))
    # Shrinking a value spread over extent records is refused whole: the
    # file is as it was on both sides.
    after = re.search(r"^%sAFTER (\d+) (\w+)" % MARK, out, re.M)
    want = (str(len(TWO_EXTENTS[1])), hashlib.md5(TWO_EXTENTS[1]).hexdigest())
    if rc(out).get("shrink") in (None, "0") or not after or after.groups() != want:
        fail("the two-extent shrink gave %r, then %r" % (rc(out).get("shrink"), after and after.groups()))
    printed(out, ["because the attribute is highly fragmented (it consists of multiple extents)"])
    if rc(out).get("append") != "0":
        fail("appending to the two-extent file gave %r" % rc(out).get("append"))
    if host(["ntfscat", img, "/" + TWO_EXTENTS[0]]) != TWO_EXTENTS[1] + APPENDED:
        fail("the host reads another two-extent file after the refused shrink and the append")
    host(["ntfsfix", "-n", img])
    if volume_flags(img) != 0:
        fail("the tree's volume has flags 0x%04x after umount" % volume_flags(img))


def check_third(out, imgs, span):
    got = rc(out)
    expect(out, got, {"tail": "0", "recover": "0", "usn": "0", "tree": "0", "logfail": "0"})
    if got.get("tailcat") in (None, "0") or got.get("norecover") in (None, "0"):
        fail("a broken record read with %s, a zeroed boot sector mounted with %s" % (got.get("tailcat"),
                                                                                 got.get("norecover")))
    expect(out, modes(out), {"tail": "rw", "recover": "rw", "usn": "rw", "tree": "rw", "logfail": "ro"})
    # The write that fails is not the first of the fill: it must still count.
    printed(out, ["ntfs_empty_logfile(): Failed to write buffer.  Unmount and run chkdsk.",
                  "Failed to fill $LogFile with 0xff bytes (error 5).",
                  "Failed to empty $LogFile.  Mounting read-only.  Mount in Windows."])
    check_tree(out, imgs[4])
    printed(out, ["Marking corrupt inode", "Volume has errors.  Leaving volume marked dirty.  Run chkdsk.",
                  "Hot-fix: Recovering invalid primary boot sector from backup copy.", "Using backup boot sector."])
    tail, recover, norecover, usn, _, _ = imgs
    # Stamped: nothing below $J's size is valid, and the journal is new.
    size, delta, ident, lowest = mk.usn_header(bytearray(open(usn, "rb").read()))
    low, high = ((t + 11644473600) * 10**7 for t in span)
    if lowest != mk.USN_J_SIZE or not low <= ident <= high or (size, delta) != (0x2000000, 0x800000):
        fail("$Max after a read-write mount: %x %x %x %x (the run spans %x..%x)" % (size, delta, ident, lowest, low,
                                                                                   high))
    host(["ntfsfix", "-n", usn])
    if volume_flags(tail) != 1:
        fail("a volume with errors was left with flags 0x%04x" % volume_flags(tail))
    data = open(recover, "rb").read()
    if data[:512] != data[-512:]:
        fail("the primary boot sector was not rewritten from the last sector")
    host(["ntfsfix", "-n", recover])
    if open(norecover, "rb").read(512) != bytes(512):
        fail("a refused mount wrote the boot sector")


GEOMETRIES = [["-c", "512"], ["-c", "65536"], ["-s", "4096", "-c", "4096"], ["-C", "-c", "2048"]]


def geometry_run(build, tmp):
    """A read-write mount and umount on each geometry: the host's checkers
    find nothing wrong after it, and the volume is clean again."""
    imgs = []
    for k, opts in enumerate(GEOMETRIES):
        img = os.path.join(tmp, "g%d.img" % k)
        try:
            mk.agree(img, mk.make(img, opts, {"hello.txt": b"hello\n"}, tmp))
        except mk.ToolError as e:
            fail(str(e))
        imgs.append(img)
    cmds = ["mkdir -p /mnt/n"]
    for k, dev in enumerate(DEVS[:len(imgs)]):
        cmds.append(mount("g%d" % k, dev) + '; cat /mnt/n/hello.txt | sed "s/^/%sREAD g%d /"; umount /mnt/n'
                    % (MARK, k))
    out = ntfs_check.run_guest(build, imgs, cmds)
    for k, img in enumerate(imgs):
        tag = "g%d" % k
        if rc(out).get(tag) != "0" or modes(out).get(tag) != "rw" or \
                not re.search(r"^%sREAD %s hello" % (MARK, tag), out, re.M):
            fail("mkntfs %s: mount %s, mode %s" % (" ".join(GEOMETRIES[k]), rc(out).get(tag), modes(out).get(tag)))
        if volume_flags(img) != 0 or log_written(img):
            fail("mkntfs %s: flags 0x%04x, %d log bytes written" % (" ".join(GEOMETRIES[k]), volume_flags(img),
                                                                   log_written(img)))
        host(["ntfsfix", "-n", img])
        host(["ntfsresize", "-i", "-f", "-n", img])


def printed(out, lines):
    for line in lines:
        if line not in out:
            fail("never printed: %s\n%s" % (line, "\n".join(out.splitlines()[-60:])))


def check_first(out, imgs, base_md5):
    expect(out, rc(out), {"plain": "0", "cycle": "0", "to_ro": "0", "to_rw": "0", "unclean": "0", "hiber": "0",
                          "logclean": "0", "left": "0"})
    got = rc(out)
    if got.get("hiber_rw") in (None, "0"):
        fail("a hibernated volume remounted read-write")
    expect(out, modes(out), {"plain": "rw", "cycle": "rw", "unclean": "ro", "hiber": "ro", "logclean": "rw"})
    printed(out, ["$LogFile is not clean.  Mounting read-only.  Mount in Windows.",
                  "Windows is hibernated.  Mounting read-only.  Run chkdsk.",
                  "Volume has errors and is read-only.  Cannot remount read-write."])
    left, plain, cycle, unclean, hiber, logclean = imgs
    if volume_flags(left) != 1:
        fail("a volume left mounted has flags 0x%04x" % volume_flags(left))
    for img in (plain, cycle, logclean):
        if volume_flags(img) != 0:
            fail("%s has flags 0x%04x after umount" % (img, volume_flags(img)))
        host(["ntfsfix", "-n", img])
        host(["ntfsresize", "-i", "-f", "-n", img])
    if log_written(left) or log_written(logclean):
        fail("$LogFile not emptied: %d, %d bytes written" % (log_written(left), log_written(logclean)))
    # The defaults entry mkntfs makes has flags 1 (no tracking): left alone;
    # one that tracks is marked out of date.
    if quota_flags(plain) != 0x1 or quota_flags(cycle) != 0x210:
        fail("quota defaults flags 0x%x and 0x%x" % (quota_flags(plain), quota_flags(cycle)))
    for img in (unclean, hiber):
        if hashlib.md5(open(img, "rb").read()).hexdigest() != base_md5[img]:
            fail("a volume kept read-only was changed: " + img)


def check_second(out, imgs, base_md5):
    expect(out, rc(out), {"dirty": "0", "fixed": "0", "hiberzero": "0", "logsmall": "0", "upcase": "0",
                          "mirror": "0"})
    got = rc(out)
    if got.get("dirty_rw") in (None, "0") or got.get("panic") in (None, "0"):
        fail("a dirty volume: remount,rw gave %s, errors=panic %s" % (got.get("dirty_rw"), got.get("panic")))
    expect(out, modes(out), {"dirty": "ro", "fixed": "rw", "hiberzero": "rw", "logsmall": "ro", "upcase": "rw",
                             "mirror": "ro"})
    if not re.search(r"^%sUPCASE hello" % MARK, out, re.M):
        fail("the default upcase table read nothing")
    printed(out, ["Volume is dirty.  Mounting read-only.  Run chkdsk and mount in Windows.",
                  "Volume is dirty and read-only.  Cannot remount read-write.",
                  "Volume is dirty and neither on_errors=continue nor on_errors=remount-ro was specified.  Run "
                  "chkdsk and mount in Windows.",
                  "$LogFile is too small.", "Failed to load $LogFile.  Mounting read-only.  Mount in Windows.",
                  "Failed to load $UpCase from the volume. Using default.",
                  "$MFT and $MFTMirr (record 0) do not match.  Run ntfsfix or chkdsk.",
                  "$MFTMirr does not match $MFT.  Mounting read-only.  Run ntfsfix and/or chkdsk."])
    dirty, fixed, hiberzero, logsmall, upcase, mirror = imgs
    for img in (dirty, logsmall, mirror):
        if hashlib.md5(open(img, "rb").read()).hexdigest() != base_md5[img]:
            fail("a volume kept read-only was changed: " + img)
    for img in (fixed, hiberzero, upcase):
        if volume_flags(img) != 0:
            fail("%s has flags 0x%04x after umount" % (img, volume_flags(img)))


# In a volume whose $MFT lies in two extents under an attribute list in
# record 0, the files past the first extent's records: read there only
# through the second.
LIST_FILES = dict([("hello.txt", b"hello\n"), ("grow.src", bytes((i * 13 + 5) & 0xFF for i in range(3 * 4096 + 77)))] +
                  [("f%02d" % i, bytes((i + k) & 0xFF for k in range(3000 + 97 * i))) for i in range(12)])


# Sparse, in two extents: the second starts with a hole of two clusters,
# written into by the guest.
HOLES = ("holes.bin", bytes((i * 3 + 1) & 0xFF if not 4 * 4096 <= i < 6 * 4096 else 0 for i in range(8 * 4096 - 50)))
HOLE_AT = 5 * 4096 + 100
# Two extents of 130 clusters each, the last one's record full: a run more
# does not fit.
FULL = ("full.bin", bytes((i * 5 + i // 4096) & 0xFF for i in range(260 * 4096)))
FULL_RECORDS = (36, 37, 38)
# Resident, its record listed by an attribute list: grown out to clusters,
# then cut back to two (one extent: no refusal).
LISTED = ("listed.txt", b"resident under a list\n" * 10)
# Resident in an extent record of its own: written there, grown there, then
# out to clusters in that record.
IN_EXTENT = ("inext.txt", b"resident in an extent record\n" * 6)
IN_EXTENT_RECORDS = (35, 40)


def posix_long_name(data):
    """The WIN32 $FILE_NAME of the tree's long directory, marked POSIX."""
    n = mk.find_record(data, TREE_DIRS[-1][0])
    r = mk.record(data, n)
    for a, t, _ in mk.attrs(r):
        v = mk.value(r, a)
        if t == 0x30 and r[v + 0x41] == 1:
            r[v + 0x41] = 0
    mk.put_record(data, n, r)


def paths_run(build, tmp):
    """$MFT read from two extents at mount, every file read, a file past the
    first extent written, the two-extent file grown past its allocation and
    a hole of a sparse one filled (each time the changed extent's runs
    rewritten in its own record), a resident value under a list moved out
    to clusters; $Q's defaults marked inside an index block."""
    lst = os.path.join(tmp, "list.img")
    try:
        entries = mk.make(lst, ["-c", "4096"], LIST_FILES, tmp, TREE_DIRS, TWO_EXTENTS)
        mk.patch(lst, lambda d: mk.add_two_extent_file(d, HOLES[0], HOLES[1], (41, 42, 43), hole=2))
        mk.patch(lst, lambda d: mk.add_two_extent_file(d, FULL[0], FULL[1], FULL_RECORDS, full=True))
        mk.patch(lst, lambda d: mk.add_listed_file(d, 39, LISTED[0], LISTED[1]))
        mk.patch(lst, lambda d: mk.add_extent_resident_file(d, *IN_EXTENT_RECORDS, *IN_EXTENT))
        entries += mk.manifest(lst, {HOLES[0]: HOLES[1], FULL[0]: FULL[1], LISTED[0]: LISTED[1],
                                     IN_EXTENT[0]: IN_EXTENT[1]})
        mk.damage(lst, "mft-list", tmp)
        mk.agree(lst, entries)
    except mk.ToolError as e:
        fail(str(e))
    # The split on clusters smaller and larger than a record, read only.
    others = []
    for k, opts in enumerate((["-c", "512"], ["-c", "65536"])):
        img = os.path.join(tmp, "list%d.img" % k)
        try:
            ents = mk.make(img, opts, LIST_FILES, tmp)
            mk.damage(img, "mft-list", tmp)
            mk.agree(img, ents)
        except mk.ToolError as e:
            fail("mkntfs %s: %s" % (" ".join(opts), e))
        others.append((img, ents))
    quota = os.path.join(tmp, "qblocks.img")
    shutil.copyfile(os.path.join(tmp, "base.img"), quota)
    try:
        mk.damage(quota, "quota-blocks", tmp)
        mk.agree(quota, [])
    except mk.ToolError as e:
        fail(str(e))
    # A directory found by its DOS name whose record lost its WIN32 name:
    # the lookup fails with its line instead of showing the short name.
    dos = os.path.join(tmp, "dos.img")
    shutil.copyfile(os.path.join(tmp, "tree.img"), dos)
    try:
        mk.patch(dos, posix_long_name)
    except mk.ToolError as e:
        fail(str(e))
    # $MFT's list naming another record for its first extent: no mount.
    elsewhere = os.path.join(tmp, "elsewhere.img")
    shutil.copyfile(os.path.join(tmp, "base.img"), elsewhere)
    try:
        mk.damage(elsewhere, "mft-list-first-elsewhere", tmp)
    except mk.ToolError as e:
        fail(str(e))
    m = MARK
    cmds = ["mkdir -p /mnt/n",
            mount("list", DEVS[0]) + '; cd /mnt/n && find . -type f | sort | xargs md5sum | sed "s/^/%sSUM /"; '
            'dd if=grow.src of=f11 bs=100 count=1 conv=notrunc 2>/dev/null; echo "%s""RC write $?"; '
            'cat grow.src >> two_extents.bin; echo "%s""RC grow $?"; '
            'dd if=grow.src of=%s bs=1 count=5 seek=%d conv=notrunc 2>/dev/null; echo "%s""RC fill $?"; '
            'cat grow.src >> %s; echo "%s""RC full $?"; cat grow.src >> %s; echo "%s""RC listed $?"; '
            'truncate -s 5000 %s; echo "%s""RC cut $?"; '
            'printf AB | dd of=%s bs=1 seek=3 conv=notrunc 2>/dev/null; echo "%s""RC extwrite $?"; '
            'printf more >> %s; echo "%s""RC extgrow $?"; cat grow.src >> %s; echo "%s""RC extout $?"; '
            'cd /; umount /mnt/n'
            % (m, m, m, HOLES[0], HOLE_AT, m, FULL[0], m, LISTED[0], m, LISTED[0], m,
               IN_EXTENT[0], m, IN_EXTENT[0], m, IN_EXTENT[0], m),
            mount("quota", DEVS[1]) + "; umount /mnt/n"]
    for k in range(len(others)):
        cmds.append(mount("list%d" % k, DEVS[2 + k], "ro") + '; cd /mnt/n && find . -type f | sort | xargs md5sum | '
                    'sed "s/^/%sSUM%d /"; cd /; umount /mnt/n' % (m, k))
    cmds.append(mount("dos", DEVS[4], "ro") + '; cat /mnt/n/LONGDI~1/x; echo "%s""RC doscat $?"; umount /mnt/n' % m)
    before = bytearray(open(lst, "rb").read())
    cmds.append(mount("elsewhere", DEVS[5], "ro") + "; umount /mnt/n 2>/dev/null")
    out = ntfs_check.run_guest(build, [lst, quota] + [img for img, _ in others] + [dos, elsewhere], cmds)
    if rc(out).get("elsewhere") in (None, "0"):
        fail("a $MFT list naming another record for the first extent mounted")
    printed(out, ["BUG: The first $DATA extent of $MFT is not in the base mft record."])
    if rc(out).get("dos") != "0" or rc(out).get("doscat") in (None, "0"):
        fail("the DOS name without its WIN32 name: mount %r, cat %r" % (rc(out).get("dos"), rc(out).get("doscat")))
    printed(out, ["Inode corrupt: No WIN32 namespace counterpart to DOS file name. Run chkdsk.",
                  "Failed, returning error code 5."])
    for k, (img, ents) in enumerate(others):
        got = dict((n[2:], h) for h, n in re.findall(r"^%sSUM%d (\w+)\s+(\S+)" % (m, k), out, re.M))
        if rc(out).get("list%d" % k) != "0" or got != {name: md5 for name, _, md5, _ in ents}:
            fail("the split $MFT of %s: mount %r, sums %r" % (img, rc(out).get("list%d" % k), got))
    expect(out, rc(out), {"list": "0", "write": "0", "grow": "0", "fill": "0", "listed": "0", "cut": "0", "quota": "0",
                          "extwrite": "0", "extgrow": "0", "extout": "0"})
    # No room for the grown runs: refused with nothing changed, the clusters
    # taken for it given back (ntfsresize counts them below).
    if rc(out).get("full") in (None, "0"):
        fail("growing a file whose last extent's record is full gave %r" % rc(out).get("full"))
    printed(out, ["Not enough space in the mft record for the extended attribute record.  This case is not "
                  "implemented yet."])
    after = bytearray(open(lst, "rb").read())
    if any(mk.record(before, n) != mk.record(after, n) for n in FULL_RECORDS[1:]):
        fail("the refused growth changed an extent record")
    expect(out, modes(out), {"list": "rw", "quota": "rw"})
    sums = dict((n[2:], h) for h, n in re.findall(r"^%sSUM (\w+)\s+(\S+)" % m, out, re.M))
    want = {name: md5 for name, _, md5, _ in entries}
    if sums != want:
        fail("the files of the split $MFT differ: %r" % sorted(set(sums.items()) ^ set(want.items())))
    grown = TWO_EXTENTS[1] + LIST_FILES["grow.src"]
    f11 = LIST_FILES["grow.src"][:100] + LIST_FILES["f11"][100:]
    filled = HOLES[1][:HOLE_AT] + LIST_FILES["grow.src"][:5] + HOLES[1][HOLE_AT + 5:]
    for name, content in ((TWO_EXTENTS[0], grown), ("f11", f11), (HOLES[0], filled), FULL,
                          (LISTED[0], (LISTED[1] + LIST_FILES["grow.src"])[:5000]),
                          (IN_EXTENT[0], IN_EXTENT[1][:3] + b"AB" + IN_EXTENT[1][5:] + b"more" + LIST_FILES["grow.src"])):
        if host(["ntfscat", lst, "/" + name]) != content:
            fail("the host reads another %s after the write" % name)
    data = bytearray(open(lst, "rb").read())
    r = mk.record(data, mk.TWO_EXTENT_RECORDS[2])
    a = [a for a, t, n in mk.attrs(r) if t == 0x80][0]
    clusters = (len(grown) + 4095) // 4096
    if int.from_bytes(r[a + 0x18:a + 0x20], "little") != clusters - 1:
        fail("the last extent ends at VCN %d, the allocation at %d" % (int.from_bytes(r[a + 0x18:a + 0x20], "little"),
                                                                     clusters - 1))
    # The value went out to clusters in its own extent record.
    r = mk.record(data, IN_EXTENT_RECORDS[1])
    if [r[a + 8] for a, t, n in mk.attrs(r) if t == 0x80] != [1]:
        fail("%s's $DATA is not non-resident in record %d" % (IN_EXTENT[0], IN_EXTENT_RECORDS[1]))
    # The filled cluster counts in the compressed size the first extent holds.
    r = mk.record(data, 42)
    a = [a for a, t, n in mk.attrs(r) if t == 0x80][0]
    if int.from_bytes(r[a + 0x40:a + 0x48], "little") != 7 * 4096:
        fail("the sparse file's compressed size is %d" % int.from_bytes(r[a + 0x40:a + 0x48], "little"))
    for img in (lst, quota):
        if volume_flags(img) != 0:
            fail("%s has flags 0x%04x after umount" % (img, volume_flags(img)))
        host(["ntfsfix", "-n", img])
        host(["ntfsresize", "-i", "-f", "-n", img])
    flags = mk.quota_defaults_flags(bytearray(open(quota, "rb").read()))
    if flags != 0x210:
        fail("quota defaults flags in the index block 0x%x" % flags)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    for tool in ("mkntfs", "ntfscp", "ntfstruncate", "ntfsfix", "ntfsresize"):
        if not shutil.which(tool):
            fail("%s is missing (tools/setup installs ntfs-3g)" % tool)
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "base.img")
        files = {"hello.txt": b"hello\n", "r600": bytes(range(256)) * 2 + bytes(88), "s4097": b"x" * 4097}
        try:
            mk.agree(base, mk.make(base, ["-c", "4096"], files, tmp))
        except mk.ToolError as e:
            fail(str(e))

        def copy(name, kind=None):
            path = os.path.join(tmp, name + ".img")
            shutil.copyfile(base, path)
            if kind:
                try:
                    mk.damage(path, kind, tmp)
                except mk.ToolError as e:
                    fail(str(e))
            return path

        imgs = [copy("left"), copy("plain"), copy("cycle", "quota-track"), copy("unclean", "logfile-unclean"),
                copy("hiber", "hiberfil"), copy("logclean", "logfile-clean")]
        md5 = {i: hashlib.md5(open(i, "rb").read()).hexdigest() for i in imgs}
        if not log_written(imgs[5]):
            fail("the clean log's restart pages were not written")
        out = first_run(a.build, imgs)
        check_first(out, imgs, md5)
        fixed = copy("fixed")
        shutil.copyfile(imgs[0], fixed)
        host(["ntfsfix", "-d", fixed])
        imgs2 = [imgs[0], fixed, copy("hiberzero", "hiberfil-zero"), copy("logsmall", "logfile-small"),
                 copy("upcase", "upcase-odd"), copy("mirror", "mirror0")]
        md5 = {i: hashlib.md5(open(i, "rb").read()).hexdigest() for i in imgs2}
        out = second_run(a.build, imgs2)
        check_second(out, imgs2, md5)
        tree = os.path.join(tmp, "tree.img")
        try:
            mk.agree(tree, mk.make(tree, ["-c", "4096"], TREE_FILES, tmp, TREE_DIRS, TWO_EXTENTS))
        except mk.ToolError as e:
            fail(str(e))
        imgs3 = [copy("tail", "record-tail"), copy("recover", "boot-zero"), copy("norecover", "boot-zero"),
                 copy("usn", "usnjrnl"), tree, failing_log_write(copy("logfail", "logfile-clean"), tmp)]
        try:
            mk.agree(imgs3[3], [])
        except mk.ToolError as e:
            fail("the added $UsnJrnl: " + str(e))
        start = int(time.time()) - 2
        out = third_run(a.build, imgs3)
        check_third(out, imgs3, (start, int(time.time()) + 2))
        geometry_run(a.build, tmp)
        paths_run(a.build, tmp)
    print("ntfs_states: ok")


if __name__ == "__main__":
    main()

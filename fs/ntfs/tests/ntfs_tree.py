#!/usr/bin/env python3
"""The full tree of tools/tests/make_ntfs_images.py on every geometry, read
by the guest: its names equal the manifest (less the name the default code
page cannot show), every file's md5 equals the manifest's, and a read-only
mount leaves each image as it was.

  ntfs_tree.py --build DIR
"""
import argparse, hashlib, os, re, shutil, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "tests"))
import ntfs_check  # noqa: E402
import make_ntfs_images as mk  # noqa: E402

MARK = ntfs_check.MARK
GEOMETRIES = [["-c", "512"], ["-c", "1024"], ["-c", "4096"], ["-c", "65536"], ["-s", "4096", "-c", "4096"],
              ["-C", "-c", "2048"]]


def fail(why):
    print("ntfs_tree: FAIL: " + why)
    sys.exit(1)


def build_image(path, opts, tmp):
    dirs, files, two = mk.full_tree()
    files["sparse"] = files["s4097"]
    try:
        entries = mk.make(path, opts, files, tmp, dirs, two)
        tail = mk.sparse_tail(path, "sparse", 1 << 20)
        entries = [e for e in entries if e[0] != "sparse"] + mk.manifest(path, {"sparse": tail})
        mk.agree(path, entries)
    except mk.ToolError as e:
        fail("mkntfs %s: %s" % (" ".join(opts), e))
    return entries


def vcn_of_first_block(data, name):
    """The VCN the root of directory name descends into first."""
    r = mk.record(data, mk.find_record(data, name))
    root = [a for a, t, nm in mk.attrs(r) if t == 0x90 and nm == "$I30"][0]
    h = mk.value(r, root) + 0x10
    e = h + int.from_bytes(r[h:h + 4], "little")
    return int.from_bytes(r[e + int.from_bytes(r[e + 8:e + 10], "little") - 8:][:8], "little")


def damaged_indexes(build, img, tmp):
    """The first block under "many"'s root spoiled four ways: lookups
    through it fail with EIO and their line, none loops, others still work;
    and a root entry with a stale reference fails alone."""
    data = bytearray(open(img, "rb").read())
    rec = mk.find_record(data, "many")
    copies = []
    for kind in mk.INDEX_DAMAGE:
        path = os.path.join(tmp, kind + ".img")
        shutil.copyfile(img, path)
        try:
            mk.damage(path, kind, tmp)
        except mk.ToolError as e:
            fail(str(e))
        copies.append(path)
    # And an entry in its root whose reference carries a stale sequence number.
    stale = os.path.join(tmp, "stale.img")
    shutil.copyfile(img, stale)
    data = bytearray(open(stale, "rb").read())
    entry, srec, seq, bad = mk.stale_reference(data, "many")
    with open(stale, "wb") as f:
        f.write(data)
    copies.append(stale)
    cmds = ["mkdir -p /mnt/n",
            'mount -t ntfs -o ro /dev/sde /mnt/n; cat /mnt/n/many/%s >/dev/null; echo "%s""RC stale $?"; '
            'cat /mnt/n/many/name1999 >/dev/null; echo "%s""RC stale_other $?"; umount /mnt/n' % (entry, MARK, MARK)]
    for k, kind in enumerate(mk.INDEX_DAMAGE):
        cmds.append('mount -t ntfs -o ro /dev/sd%s /mnt/n; cat /mnt/n/many/name0000 >/dev/null; '
                    'echo "%s""RC %s first $?"; cat /mnt/n/many/name1999 >/dev/null; echo "%s""RC %s last $?"; '
                    'umount /mnt/n' % ("abcd"[k], MARK, kind, MARK, kind))
    out = ntfs_check.run_guest(build, copies, cmds)
    rc = {(k, w): v for k, w, v in re.findall(r"^%sRC (\S+) (first|last) (\d+)" % MARK, out, re.M)}
    # A cycle or a -1 child spoils one subtree; a bad block or entry all lookups through it.
    for kind in mk.INDEX_DAMAGE:
        last_ok = kind in ("index-cycle", "index-child-minus1")
        if rc.get((kind, "first")) in (None, "0") or (rc.get((kind, "last")) == "0") != last_ok:
            fail("%s: name0000 gave %s, name1999 %s" % (kind, rc.get((kind, "first")), rc.get((kind, "last"))))
    got = dict(re.findall(r"^%sRC (stale\w*) (\d+)" % MARK, out, re.M))
    stale_line = ("Found stale reference to inode 0x%x (reference sequence number = 0x%x, inode sequence number = "
                  "0x%x), returning -EIO. Run chkdsk." % (srec, bad, seq))
    if got.get("stale") in (None, "0") or got.get("stale_other") != "0" or stale_line not in out:
        fail("the stale reference to %s: %r, line %s" % (entry, got, stale_line in out))
    # Each fault has its own line (a cycle is cut at the depth no real tree
    # reaches, as a corrupt block).
    lines = {"index-vcn": "of index buffer is different from expected VCN (0x%x). Directory inode 0x%x is corrupt "
                          "or driver bug." % (vcn_of_first_block(data, "many"), rec),
             "index-cycle": "is corrupt.  Corrupt inode 0x%x.  Run chkdsk." % rec,
             "index-child-minus1": "Negative child node vcn in directory inode 0x%x." % rec,
             "index-name-past-key": "Index entry out of bounds in directory inode 0x%x." % rec}
    for kind in mk.INDEX_DAMAGE:
        if lines[kind] not in out:
            fail("%s never printed: %s" % (kind, lines[kind]))


PARTS = ["t%d" % k for k in range(len(GEOMETRIES))] + ["damage"]


def read_tree(build, k, img, entries):
    """One geometry's volume read whole: its names and md5s as the manifest
    says, and the image left as it was."""
    opts = " ".join(GEOMETRIES[k])
    before = hashlib.md5(open(img, "rb").read()).hexdigest()
    cmds = ["mkdir -p /mnt/n",
            'mount -t ntfs -o ro /dev/sda /mnt/n; echo "%s""RC 0 $?"; cd /mnt/n; '
            'find . -type f | while read f; do echo "%s""SUM $(md5sum < "$f" | cut -c1-32) $f"; '
            'done; cd /; umount /mnt/n' % (MARK, MARK)]
    out = ntfs_check.run_guest(build, [img], cmds)
    if not re.search(r"^%sRC 0 0" % MARK, out, re.M):
        fail("mkntfs %s did not mount" % opts)
    # The console's bytes come as Latin-1; the default table is UTF-8.
    got = {ntfs_check.utf8_name(n): h for h, n in re.findall(r"^%sSUM (\w+) \./(.*?)\r?$" % MARK, out, re.M)}
    want = {e[0]: e[2] for e in entries}
    if got != want:
        missing = sorted(set(want) - set(got))[:5]
        extra = sorted(set(got) - set(want))[:5]
        wrong = sorted(n for n in want if n in got and got[n] != want[n])[:5]
        fail("mkntfs %s: missing %r, extra %r, wrong %r" % (opts, missing, extra, wrong))
    if "Skipping unrepresentable inode" in out:
        fail("mkntfs %s: a name was skipped as unrepresentable" % opts)
    if hashlib.md5(open(img, "rb").read()).hexdigest() != before:
        fail("a read-only mount changed the image of mkntfs %s" % opts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    # Each part boots alone on its own volume, so that they run side by side.
    ap.add_argument("--part", choices=PARTS, action="append")
    a = ap.parse_args()
    for tool in ("mkntfs", "ntfscp", "ntfstruncate", "ntfsls", "ntfscat", "ntfsfix", "ntfsresize"):
        if not shutil.which(tool):
            fail("%s is missing (tools/setup installs ntfs-3g)" % tool)
    with tempfile.TemporaryDirectory() as tmp:
        for part in a.part or PARTS:
            # The damage goes into the 4 KiB-cluster volume.
            k = 2 if part == "damage" else int(part[1:])
            img = os.path.join(tmp, "t%d.img" % k)
            entries = build_image(img, GEOMETRIES[k], tmp)
            if part == "damage":
                damaged_indexes(a.build, img, tmp)
            else:
                read_tree(a.build, k, img, entries)
    print("ntfs_tree: ok")


if __name__ == "__main__":
    main()

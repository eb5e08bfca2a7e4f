#!/usr/bin/env python3
"""Boots the test image with the busybox cut script and checks every image
it printed: a disk as a cut left it is replayed by e2fsck -fy (exit 0 or 1)
to a filesystem e2fsck -fn accepts; the same disk after the guest's own
replaying mount is accepted by e2fsck -fn as it is, its journal clean.

With --orphans it boots the orphan cuts instead (an open unlinked file, a
40 MiB truncate, an O_DIRECT write past the end): the cut disk's journal,
replayed alone, leaves the case's inode first on the orphan list; the
guest's mount finishes it, and what it left has the inode gone or trimmed.

  ext3_cut_check.py --build DIR [--seed N] [--orphans]
"""
import argparse, base64, gzip, os, random, re, subprocess, sys, tempfile

HANG = 1500


def fail(why):
    print("ext3_cut_check: FAIL: " + why)
    sys.exit(1)


def boot(build, args, memory=None):
    """The run's output; the guest ends it itself, the limit is for a hang."""
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    extra = ["--memory", memory] if memory else []
    r = subprocess.run([run, "--build", build, "--test", "--timeout", str(HANG)] + extra +
                       ["--", "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                        "PATH=/bb:/utest"] + args,
                       capture_output=True, text=True, errors="replace")
    if r.returncode == 124:
        fail("hung: no end after %d s:\n%s" % (HANG, without_images(r.stdout)[-3000:]))
    return r.stdout


def without_images(out):
    """The output without its images: their base64 text holds "FAIL" or
    "Oops" by chance now and then."""
    return re.sub(r"base64 begin\n.*?base64 end", "", out, flags=re.S)


def marked(out):
    text = without_images(out)
    return "FAIL" in text or "Oops" in text


def e2fsck(img, *flags):
    r = subprocess.run(["e2fsck"] + list(flags) + [img], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def debugfs(img, request):
    return subprocess.run(["debugfs", "-R", request, img], capture_output=True, text=True).stdout


def field(text, name):
    m = re.search(r"%s:\s+(\d+)" % name, text)
    return int(m.group(1)) if m else None


# Case: what the guest's mount must print (the inode number filled in), and
# the most 512-byte sectors the inode may hold afterwards (None: gone).
ORPHAN_CASES = {
    "unlinked": (["ext3_orphan_cleanup: deleting unreferenced inode %d",
                  "EXT3-fs: ram0: 1 orphan inode deleted"], None),
    # 977 data blocks, the single- and double-indirect blocks and three
    # below the latter.
    "truncated": (["ext3_orphan_cleanup: truncating inode %d to 1000000 bytes",
                   "EXT3-fs: ram0: 1 truncate cleaned up"], 2 * 982),
    "direct": (["ext3_orphan_cleanup: truncating inode %d to 102400 bytes",
                "EXT3-fs: ram0: 1 truncate cleaned up"], 2 * 101),
}


def orphans(build):
    out = boot(build, ["ramdisk_size=65536", "debug", "rdinit=/bb/sh", "/bb/ext3_cut_orphans"], memory="1G")
    for line in out.splitlines():
        if line.startswith("bb_ext3_cut_orphans:") and "base64" not in line:
            print(line)
    if "bb_ext3_cut_orphans: 0 failed" not in out or marked(out):
        fail("the guest's checks failed:\n" + without_images(out)[-3000:])
    images = dict(re.findall(r"bb_ext3_cut_orphans: (\S+) base64 begin\n(.*?)bb_ext3_cut_orphans: \1 base64 end",
                             out, re.S))
    with tempfile.TemporaryDirectory() as tmp:
        for case, (lines, most) in ORPHAN_CASES.items():
            m = re.search(r"bb_ext3_cut_orphans: %s: inode (\d+)" % case, out)
            if not m or case + "_cut" not in images or case + "_replayed" not in images:
                fail("%s: no inode or images printed" % case)
            ino = int(m.group(1))
            for line in (l.replace("%d", str(ino)) for l in lines):
                if line not in out:
                    fail("%s: the mount did not print %r" % (case, line))
            paths = {}
            for kind in ("cut", "replayed"):
                paths[kind] = os.path.join(tmp, "%s_%s.img" % (case, kind))
                with open(paths[kind], "wb") as f:
                    f.write(gzip.decompress(base64.b64decode("".join(images[case + "_" + kind].split()))))
            # Copy A: its journal alone replayed; the disk itself repaired by e2fsck.
            journal = paths["cut"] + ".journal"
            with open(paths["cut"], "rb") as f, open(journal, "wb") as g:
                g.write(f.read())
            # (e2fsck would also finish the orphans, even told to replay only.)
            subprocess.run(["debugfs", "-w", "-R", "journal_run", journal], capture_output=True)
            head = subprocess.run(["dumpe2fs", "-h", journal], capture_output=True, text=True).stdout
            if "needs_recovery" in head:
                fail("%s: debugfs did not replay the journal" % case)
            if field(head, "First orphan inode") != ino:
                fail("%s: inode %d does not head the orphan list:\n%s" % (case, ino, head))
            if case == "direct" and (field(debugfs(journal, "stat <%d>" % ino), "Blockcount") or 0) <= 2 * 101:
                fail("direct: no block past the old size reached the disk")
            code, text = e2fsck(paths["cut"], "-fy")
            if code > 1:
                fail("%s_cut: e2fsck -fy gave %d:\n%s" % (case, code, text))
            for kind in ("cut", "replayed"):
                code, text = e2fsck(paths[kind], "-fn")
                if code != 0:
                    fail("%s_%s: e2fsck -fn gave %d:\n%s" % (case, kind, code, text))
            replayed = paths["replayed"]
            head = subprocess.run(["dumpe2fs", "-h", replayed], capture_output=True, text=True).stdout
            if "First orphan inode" in head or "needs_recovery" in head:
                fail("%s_replayed: the orphan list or the recovery flag stayed:\n%s" % (case, head))
            stat = debugfs(replayed, "stat <%d>" % ino)
            links, sectors = field(stat, "Links"), field(stat, "Blockcount")
            if most is None and links:
                fail("%s_replayed: inode %d still linked:\n%s" % (case, ino, stat))
            if most is not None and (sectors is None or sectors > most):
                fail("%s_replayed: inode %d holds %s sectors, at most %d wanted" % (case, ino, sectors, most))
            print("ext3_cut_check: %s: orphan %d finished, e2fsck clean" % (case, ino))
    print("ext3_cut_check: ok")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--orphans", action="store_true")
    a = ap.parse_args()
    if a.orphans:
        orphans(a.build)
        return
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    print("ext3_cut_check: seed %d" % seed)
    out = boot(a.build, ["rdinit=/bb/sh", "/bb/ext3_cut", "CUTSEED=%d" % seed])
    for line in out.splitlines():
        if line.startswith("bb_ext3_cut:") and "base64" not in line:
            print(line)
    if "bb_ext3_cut: 0 failed" not in out or marked(out):
        fail("the guest's checks failed:\n" + without_images(out)[-3000:])
    images = re.findall(r"bb_ext3_cut: (\S+) base64 begin\n(.*?)bb_ext3_cut: \1 base64 end", out, re.S)
    if "Aborting journal on device cutdisk0." not in out:
        fail("no failed write aborted the journal")
    if len(images) != 18:
        fail("%d images printed" % len(images))
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in images:
            img = os.path.join(tmp, name + ".img")
            with open(img, "wb") as f:
                f.write(gzip.decompress(base64.b64decode("".join(text.split()))))
            if name.startswith("cut_"):
                fix = subprocess.run(["e2fsck", "-fy", img], capture_output=True, text=True)
                if fix.returncode > 1:
                    fail("%s: e2fsck -fy gave %d:\n%s" % (name, fix.returncode, fix.stdout + fix.stderr))
            fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
            if fsck.returncode != 0:
                fail("%s: e2fsck -fn gave %d:\n%s" % (name, fsck.returncode, fsck.stdout + fsck.stderr))
            if name.startswith("replayed_"):
                head = subprocess.run(["dumpe2fs", "-h", img], capture_output=True, text=True).stdout
                if "needs_recovery" in head:
                    fail("%s: needs_recovery left set" % name)
            print("ext3_cut_check: %s: e2fsck clean" % name)
    print("ext3_cut_check: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""JFFS2 across power cuts, per flash personality: a table of where the
test flash's power goes (inside a node, inside a write-buffer page flush,
inside a clean marker, half way through an erase), each at a seeded byte
of its range. The first boot runs bb_jffs2_powercut.sh's workload on an
mkfs.jffs2 image; the store is saved at the "power cut" line. The second
boot on that store must mount without complaint, hold every file the
workload fsynced before the cut exactly, every other page old bytes, new
bytes or zeros, never a mix (but for a page whose write met a block's
end and went as two nodes: new bytes up to the end of the first node the
store holds, old ones after); it then deletes, writes to ENOSPC, deletes,
rewrites and unmounts, and the store is saved again. A third boot must
list the same. Apart: an erased flash without clean markers mounts and
gets them.

  jffs2_powercut_check.py --build DIR [--seed N] [--only TAG]
"""
import argparse, concurrent.futures, hashlib, os, random, re, struct, subprocess, sys, tempfile, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, HERE)
import jffs2_reader
ADDR = 0x10000000
SIZE, ERASE = 0x100000, 0x10000
PAGE = 4096
COMPLAINTS = r"Oops|BUG[: ]|Kernel panic|general protection|eeep|screwed|0->1 at|programmed twice|not at a page start"

# name: testflash options, write-buffer page (0: none), spare bytes per page,
# mkfs options. norx: NOR without bit writes (deletion entries, 16-byte
# markers, so the image's 12-byte ones are dirt).
PERSONALITIES = {
    "nor": ("", 0, 0, []),
    "norx": (",bitw=0", 0, 0, []),
    "ecc": (",type=ecc", 64, 0, ["-c", "64"]),
    "nand": (",type=nand", 2048, 64, ["-n"]),
}
# (personality, where): "node" aims at the copies' data nodes, "flush" at
# the fsynced appends' pages, "marker" at the clean marker written after
# the doomed file's block is erased, "erase" cuts that erase half way.
# NAND keeps its clean markers in the spare bytes of a block's first page.
ROWS = [("nor", "node"), ("nor", "marker"), ("nor", "erase"), ("norx", "node"), ("norx", "marker"), ("norx", "erase"),
        ("ecc", "node"), ("ecc", "flush"), ("ecc", "marker"), ("ecc", "erase"),
        ("nand", "node"), ("nand", "flush"), ("nand", "marker"), ("nand", "erase")]
# The test flash's free spare bytes start at byte 2 of a page's spare area
# (bytes 0 and 1 keep the bad-block mark); the NAND marker is 8 bytes there.
SPARE_FREE, SPARE_MARKER = 2, 8


# Logs and stores of a run, per seed: build/jffs2_powercut/seedN.
KEEP = ""


class Fail(Exception):
    pass


def md5(b):
    return hashlib.md5(b).hexdigest()


def make_tree(root, pad_pages):
    rnd = random.Random(1967)
    data = lambda n: bytes(rnd.getrandbits(8) for _ in range(n))
    files = {"src": data(16 * PAGE), "over": data(16 * PAGE), "doomed": data(3 * ERASE),
             "keep/a": data(5000), "keep/b": b"kept text\n" * 300, "pad": data(pad_pages * PAGE)}
    for name, d in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)) or root, exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(d)
    return {"./" + k: v for k, v in files.items()}


def nodes(img):
    """(offset, nodetype, totlen, bytes) of every node with a valid header."""
    out, ofs = [], 0
    while ofs + 12 <= len(img):
        magic, ntype, totlen = struct.unpack_from("<HHI", img, ofs)
        if magic != 0x1985 or totlen < 12 or ofs + totlen > len(img):
            ofs += 4
            continue
        out.append((ofs, ntype, totlen, img[ofs:ofs + totlen]))
        ofs += (totlen + 3) & ~3
    return out


def used_end(img):
    return max(o + t for o, ty, t, _ in nodes(img) if ty != 0x2003)


def make_image(tmp, tag, mkfs_opts):
    """An image whose data ends early in a block, so that the first writes
    of the workload fall in one known range."""
    pad = 20
    for _ in range(6):
        tree = os.path.join(tmp, tag + ".tree")
        subprocess.run(["rm", "-rf", tree], check=True)
        files = make_tree(tree, pad)
        img = os.path.join(tmp, tag + ".img")
        subprocess.run(["mkfs.jffs2", "-l", "-e", hex(ERASE), "--pad=%#x" % SIZE, "-r", tree, "-o", img]
                       + mkfs_opts, check=True, capture_output=True)
        data = open(img, "rb").read()
        end = used_end(data)
        if 512 <= end % ERASE <= 8192:
            return img, data, files
        pad = max(1, pad - ((end % ERASE) - 2048) // (PAGE + 68))
    raise Fail("%s: could not place the image's end early in a block (%#x)" % (tag, end))


def doomed_blocks(data):
    """Blocks holding nothing but the doomed file's data nodes."""
    ino = next(struct.unpack_from("<I", n, 20)[0] for o, ty, t, n in nodes(data)
               if ty == 0xE001 and n[40:40 + n[28]] == b"doomed")
    owner = {}
    for o, ty, t, n in nodes(data):
        if ty == 0x2003:
            continue
        owner.setdefault(o // ERASE, set()).add(struct.unpack_from("<I", n, 12)[0] if ty == 0xE002 else -1)
    return [b for b, s in sorted(owner.items()) if s == {ino}]


def live_nodes(img):
    """Nodes whose header CRC holds, with each inode's name: (offset, totlen, name)."""
    names, out = {}, []
    for o, ty, t, n in nodes(img):
        if jcrc(n[:8]) != struct.unpack_from("<I", n, 8)[0] or not ty & 0x2000:
            continue
        if ty == 0xE001 and len(n) >= 40 + n[28]:
            names[struct.unpack_from("<I", n, 20)[0]] = n[40:40 + n[28]].decode(errors="replace")
        if ty == 0xE002:
            out.append((o, t, struct.unpack_from("<I", n, 12)[0]))
    return [(o, t, names.get(ino, "")) for o, t, ino in out]


def jcrc(data):
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def calibrate(build, tmp, pers, img, store):
    """The workload run whole, without a cut: where its nodes went and
    which blocks it erased. The cut runs replay it up to their cut."""
    opts = PERSONALITIES[pers][0]
    saved = os.path.join(tmp, pers + ".calibrated")
    rc, out = boot(build, img, opts, "cut", 240, ["@@CUTDONE", "@@DONE"], save=saved, store=store,
                   tag=pers + "_calibration")
    if rc or "@@NO_CUT" not in out or re.search(COMPLAINTS, out):
        raise Fail("%s: the workload without a cut failed:\n%s" % (pers, out[-3000:]))
    counts = lambda key: [int(n) for n in re.search(r"@@%s_erases ([\d ]+)" % key, out).group(1).split()]
    erased = [b for b, (x, y) in enumerate(zip(counts("MOUNTED"), counts("AT_END"))) if y > x]
    return live_nodes(open(saved, "rb").read()[:SIZE]), erased


def cut_point(rnd, where, data, page, oob, calibration):
    """The row's testflash fault key: a seeded byte of the calibrated
    run's writes of that kind."""
    placed, erased = calibration
    if not erased:
        raise Fail("the workload erased no block")
    b = rnd.choice(erased + doomed_blocks(data))
    if where == "erase":
        return "ecut=%d" % b
    if where == "marker" and oob:
        # The store keeps every page's spare bytes after the data.
        spare = SIZE + b * ERASE // page * oob + SPARE_FREE
        return "cut=%#x" % (spare + rnd.randrange(SPARE_MARKER))
    if where == "marker":
        # The marker's 12 bytes, past its type field: obsoleting it in
        # place writes there.
        return "cut=%#x" % (b * ERASE + 4 + rnd.randrange(8))
    if where == "flush":
        # The page an fsynced append's node ends in goes out padded.
        o, t, _ = rnd.choice([n for n in placed if n[2] == "log"])
        last = (o + t - 1) // page * page
        return "cut=%#x" % (max(o, last) + rnd.randrange(o + t - max(o, last)))
    o, t, _ = rnd.choice([n for n in placed if n[2] == "n1" and n[1] > 1024])
    return "cut=%#x" % (o + rnd.randrange(t))


def boot(build, img, flash, phase, timeout, expects, save=None, store=0, tag=""):
    check = os.path.join(SRC, "tools", "tests", "boot_check.py")
    cmd = [sys.executable, check, "--build", build, "--test", "--timeout", str(timeout), "--memory", "512M",
           "--qemu", "-device loader,file=%s,addr=%#x,force-raw=on" % (img, ADDR)]
    for e in expects:
        cmd += ["--expect", e]
        if save and e != "@@DONE" and not cmd.count("--monitor"):
            cmd += ["--monitor", 'pmemsave %#x %#x "%s"' % (ADDR, store, save)]
    cmd += ["--", "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "memmap=4M$%#x" % ADDR,
            "testflash=size=%#x,erase=%#x,phys=%#x%s" % (SIZE, ERASE, ADDR, flash),
            "rdinit=/bb/sh", "/bb/jffs2_powercut", phase, "PATH=/bb:/utest"]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    out = (r.stdout + r.stderr).replace("\r", "")
    # The whole guest log stays for a failure to be read; the message shows
    # what user space saw.
    log = os.path.join(KEEP, "%s_%s.log" % (tag, phase))
    open(log, "w").write(out)
    return r.returncode, "%s\n(whole log in %s)" % (out.split("Write protecting the kernel", 1)[-1], log)


def durable(out):
    """What the workload had fsynced before the cut: file -> length or None (all)."""
    got = {}
    for name, n in re.findall(r"^@@FSYNCED (\S+) ?(\d*)", out, re.M):
        got["./" + name] = int(n) if n else None
    return got


def first_pieces(store, name):
    """{page: [bytes]} of the named file's pages whose first piece the
    cut store holds as a node of its own, ending at its block's end. A
    page's write takes the room its reservation gives, so one that meets
    the end of a block is written as two nodes, the rest in the next
    block; a cut between the two leaves that page's new bytes up to the
    end of the first and its old bytes after."""
    names, pieces = {}, {}
    for o, ty, t, n in nodes(store):
        if jcrc(n[:8]) != struct.unpack_from("<I", n, 8)[0]:
            continue
        if ty == 0xE001 and t >= 40 + n[28] and struct.unpack_from("<I", n, 12)[0] == 1:
            version, ino = struct.unpack_from("<II", n, 16)
            if n[40:40 + n[28]] == name.encode() and version > names.get("version", -1):
                names.update(version=version, ino=ino)
        if ty == 0xE002 and t >= 68 and jcrc(n[:60]) == struct.unpack_from("<I", n, 64)[0]:
            ino, offset, csize, dsize = struct.unpack_from("<I", n, 12)[0], *struct.unpack_from("<III", n, 44)
            payload = n[68:68 + csize]
            whole = (o + t + 3) & ~3 == (o // ERASE + 1) * ERASE and jcrc(payload) == struct.unpack_from("<I", n, 60)[0]
            if whole and offset % PAGE == 0 and 0 < dsize < PAGE:
                data = jffs2_reader.decompress(n[56], payload, dsize)
                pieces.setdefault(ino, {}).setdefault(offset // PAGE, []).append(data)
    return pieces.get(names.get("ino"), {})


def check_pages(tag, out, files, synced, store):
    """The second boot's pages against what the first one may have left."""
    src = files["./src"]
    log = b"".join(b"%099d\n" % j for j in range(1, 13))
    seen = {}
    for l in re.findall(r"^@@P /mnt/(\S+) (.*)$", out, re.M):
        name, rest = "./" + l[0], l[1].split()
        size, whole, pages = int(rest[0]), rest[1], rest[2:]
        seen[name] = size
        if name in files and name not in ("./over", "./doomed"):
            if whole != md5(files[name]):
                raise Fail("%s: %s changed" % (tag, name))
        elif name == "./log":
            if size < synced.get(name, 0) or whole != md5(log[:size]):
                raise Fail("%s: log of %d bytes is not the first %d fsynced ones and more" %
                           (tag, size, synced.get(name, 0)))
        elif name == "./doomed":
            if "@@SYNCED rm" in synced or whole != md5(files[name]):
                raise Fail("%s: doomed survives its synced removal or changed" % tag)
        else:
            old = files["./over"] if name == "./over" else b""
            if name in synced and whole != md5(src):
                raise Fail("%s: %s was fsynced, reads otherwise" % (tag, name))
            split = first_pieces(store, name[2:])
            for k, p in enumerate(pages):
                piece = slice(k * PAGE, min(size, (k + 1) * PAGE))
                n = piece.stop - piece.start
                mixes = [first + (old[k * PAGE + len(first):piece.stop] + bytes(n))[:n - len(first)]
                         for first in split.get(k, []) if src[k * PAGE:k * PAGE + len(first)] == first]
                if p not in [md5(old[piece]), md5(src[piece]), md5(bytes(n))] + [md5(m) for m in mixes]:
                    raise Fail("%s: %s page %d is neither old, new, zeros nor a first piece of new" % (tag, name, k))
    missing = [n for n in list(files) + list(synced) if n not in seen and n not in ("./doomed", "@@SYNCED rm")]
    if missing:
        raise Fail("%s: files gone: %s" % (tag, missing))
    return seen


def store_size(pers):
    opts, page, oob, mkfs_opts = PERSONALITIES[pers]
    return SIZE + (SIZE // page * oob if oob else 0)


def prepare(build, tmp, pers):
    img, data, files = make_image(tmp, pers, PERSONALITIES[pers][3])
    return img, data, files, calibrate(build, tmp, pers, img, store_size(pers))


def run_row(build, tmp, pers, where, seed, prepared):
    tag = "%s_%s" % (pers, where)
    opts, page, oob, mkfs_opts = PERSONALITIES[pers]
    store = store_size(pers)
    img, data, files, calibration = prepared
    rnd = random.Random("%d %s" % (seed, tag))
    # The stores stay beside the logs for a failure to be replayed.
    first = os.path.join(KEEP, tag + ".cut")
    # The collector's timing moves nodes and erases between runs: a byte
    # the run never wrote gives way to the next seeded one.
    for attempt in range(4):
        fault = cut_point(rnd, where, data, page, oob, calibration)
        rc, out = boot(build, img, opts + "," + fault, "cut", 240, ["testflash: power cut", "@@CUTDONE"],
                       save=first, store=store, tag=tag)
        if "@@NO_CUT" not in out:
            break
    if rc or "@@NO_CUT" in out or not os.path.exists(first):
        raise Fail("%s (%s): the cut did not happen or the boot failed:\n%s" % (tag, fault, out[-3000:]))
    if re.search(COMPLAINTS, out):
        raise Fail("%s (%s): the kernel complained before or after the cut:\n%s" % (tag, fault, out[-4000:]))
    synced = durable(out)
    if "@@SYNCED rm" in out:
        synced["@@SYNCED rm"] = None
    second = os.path.join(KEEP, tag + ".after")
    rc, out = boot(build, first, opts, "after", 300, ["@@WRITTEN 0", "@@DONE"], save=second, store=store, tag=tag)
    if rc or re.search(COMPLAINTS, out) or "@@RWMOUNT 0" not in out:
        raise Fail("%s (%s): the boot on the cut store failed:\n%s" % (tag, fault, out[-4000:]))
    check_pages(tag, out, files, synced, open(first, "rb").read()[:SIZE])
    fill = re.search(r"@@FILL (\d+) (.*)", out)
    if "@@DELETED_FIRST 0" not in out:
        raise Fail("%s: deleting three copies on the cut store failed:\n%s" % (tag, out[-2000:]))
    # The copies' space comes back only through the collector.
    if not fill or "No space left on device" not in fill.group(2) or fill.group(1) == "0" or "@@DELETED 0" not in out:
        raise Fail("%s: writing on did not end in ENOSPC or deleting failed: %s" % (tag, fill and fill.group(0)))
    if "@@AGAIN 0 %s" % md5(files["./src"]) not in out:
        raise Fail("%s: the rewrite after deleting reads otherwise" % tag)
    listing = re.findall(r"^@@Q (.*)$", out, re.M)
    if listing != re.findall(r"^@@R (.*)$", out, re.M) or not listing:
        raise Fail("%s: a read-only mount after the unmount lists otherwise" % tag)
    rc, out = boot(build, second, opts, "again", 240, ["@@UMOUNT 0", "@@DONE"], tag=tag)
    if rc or re.search(COMPLAINTS, out) or re.findall(r"^@@Q (.*)$", out, re.M) != listing:
        raise Fail("%s: the third boot lists otherwise:\n%s" % (tag, out[-3000:]))
    return "%s (%s, attempt %d): %d fsynced before the cut, %s files after writing on to ENOSPC" % (
        tag, fault, attempt + 1, len(synced), fill.group(1))


def erased_gets_markers(build, tmp):
    """A flash all erased, without clean markers, mounts; every block then
    holds a 12-byte marker and nothing else."""
    img = os.path.join(tmp, "erased.img")
    open(img, "wb").write(b"\xff" * SIZE)
    saved = os.path.join(KEEP, "erased.after")
    rc, out = boot(build, img, "", "mark", 180, ["@@UMOUNT 0", "@@DONE"], save=saved, store=SIZE, tag="erased")
    if rc or "@@RWMOUNT 0" not in out or re.search(COMPLAINTS, out):
        raise Fail("erased: the mount failed:\n%s" % out[-3000:])
    store = open(saved, "rb").read()
    marker = struct.pack("<HHI", 0x1985, 0x2003, 12)
    marker += struct.pack("<I", jcrc(marker))
    for b in range(0, SIZE, ERASE):
        if store[b:b + ERASE] != marker + b"\xff" * (ERASE - 12):
            raise Fail("erased: block %#x holds no lone 12-byte clean marker" % b)
    return "erased: %d blocks marked" % (SIZE // ERASE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seed", type=int, default=int(os.environ.get("JFFS2_CUT_SEED", "67")))
    ap.add_argument("--only", default="")
    ap.add_argument("--jobs", type=int, default=3)
    a = ap.parse_args()
    rows = [r for r in ROWS if a.only in "%s_%s" % r]
    global KEEP
    KEEP = os.path.join(a.build, "jffs2_powercut", "seed%d" % a.seed)
    os.makedirs(KEEP, exist_ok=True)
    print("jffs2_powercut_check: seed %d" % a.seed)
    failed = 0
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        ready = {p: pool.submit(prepare, a.build, tmp, p) for p in {p for p, w in rows}}
        for p, f in ready.items():
            try:
                ready[p] = f.result()
            except Fail as e:
                failed += 1
                print("jffs2_powercut_check: FAIL: %s" % e, flush=True)
        runs = {pool.submit(run_row, a.build, tmp, p, w, a.seed, ready[p]): (p, w) for p, w in rows
                if isinstance(ready[p], tuple)}
        if not a.only or a.only in "erased":
            runs[pool.submit(erased_gets_markers, a.build, tmp)] = ("nor", "erased")
        for f in concurrent.futures.as_completed(runs):
            try:
                print("jffs2_powercut_check: " + f.result(), flush=True)
            except Fail as e:
                failed += 1
                print("jffs2_powercut_check: FAIL: %s" % e, flush=True)
    if failed:
        sys.exit(1)
    print("jffs2_powercut_check: ok")


if __name__ == "__main__":
    main()

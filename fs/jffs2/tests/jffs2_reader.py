#!/usr/bin/env python3
"""A reader of JFFS2 images of our own: every node checked under the
flash's CRCs (seed 0, no final inversion, header CRC with the accurate bit
forced on), the latest names and inode nodes kept, file data laid from
the lowest version up and decompressed (none, zero, zlib, rtime).

  jffs2_reader.py IMAGE [--erase SIZE]   prints the tree, one entry a line
  jffs2_reader.py --selftest             mkfs.jffs2 images against their trees
"""
import hashlib, os, stat, struct, subprocess, sys, tempfile, zlib

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)


def jcrc(data):
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def rtime_decompress(src, dsize):
    out = bytearray()
    positions = [0] * 256
    pos = 0
    while len(out) < dsize and pos + 2 <= len(src):
        value, repeat = src[pos], src[pos + 1]
        pos += 2
        out.append(value)
        back = positions[value]
        positions[value] = len(out)
        while repeat and len(out) < dsize and back < len(out):
            out.append(out[back])
            back += 1
            repeat -= 1
    return bytes(out) + bytes(dsize - len(out))


def decompress(compr, data, dsize):
    if compr == 0:
        return data
    if compr == 1:
        return bytes(dsize)
    if compr == 6:
        d = zlib.decompressobj().decompress(data, dsize)
        return d + bytes(dsize - len(d))
    if compr == 2:
        return rtime_decompress(data, dsize)
    raise ValueError("compression type %d" % compr)


class Image:
    def __init__(self, data, erase, page=0):
        # page: the write buffer's page; a padded page ends in zero bytes
        # when fewer than 12 remain for a padding node.
        self.data, self.erase, self.page = data, erase, page
        self.inodes = {}  # ino -> [(version, fields, payload)]
        self.dirents = {}  # pino -> {name: (version, ino, type)}
        self.bad = []  # offsets of nodes that failed a check
        self.obsolete = 0
        for base in range(0, len(data), erase):
            self.scan_block(base)

    def scan_block(self, base):
        end = min(base + self.erase, len(self.data))
        pos = base
        while pos + 12 <= end:
            magic, ntype, totlen, hcrc = struct.unpack_from("<HHII", self.data, pos)
            if magic == 0xFFFF and ntype == 0xFFFF:
                pos += 4
                continue
            if self.page and self.page - pos % self.page < 12 and not any(self.data[pos:pos + 4]):
                pos += 4
                continue
            if magic != 0x1985 or jcrc(struct.pack("<HHI", magic, ntype | 0x2000, totlen)) != hcrc \
                    or totlen < 12 or pos + totlen > end:
                self.bad.append(pos)
                pos += 4
                continue
            node = self.data[pos:pos + totlen]
            if not ntype & 0x2000:
                self.obsolete += 1
            elif ntype == 0xE002:
                self.inode_node(pos, node)
            elif ntype == 0xE001:
                self.dirent_node(pos, node)
            pos += (totlen + 3) & ~3

    def inode_node(self, pos, node):
        f = struct.unpack_from("<IIIHHIIIIIIIBBHII", node, 12)
        ino, version, mode, uid, gid, isize, atime, mtime, ctime, offset, csize, dsize, compr, _, _, dcrc, ncrc = f
        payload = node[68:68 + csize]
        if len(node) < 68 or jcrc(node[:60]) != ncrc or csize != len(node) - 68 or jcrc(payload) != dcrc:
            self.bad.append(pos)
            return
        self.inodes.setdefault(ino, []).append((version, dict(mode=mode, uid=uid, gid=gid, isize=isize,
                                                               offset=offset, dsize=dsize, compr=compr), payload))

    def dirent_node(self, pos, node):
        pino, version, ino, mctime, nsize, dtype, _, ncrc, namecrc = struct.unpack_from("<IIIIBBHII", node, 12)
        name = node[40:40 + nsize]
        if 40 + nsize > len(node) or jcrc(node[:32]) != ncrc or jcrc(name) != namecrc:
            self.bad.append(pos)
            return
        name = name.split(b"\0")[0]
        names = self.dirents.setdefault(pino, {})
        if name not in names or names[name][0] < version:
            names[name] = (version, ino, dtype)

    def meta(self, ino):
        return max(self.inodes[ino], key=lambda n: n[0])[1]

    def content(self, ino):
        out = bytearray()
        for version, f, payload in sorted(self.inodes[ino], key=lambda n: n[0]):
            # A zero-fill node with its sizes the wrong way round covers csize.
            dsize = f["dsize"] or (len(payload) if f["compr"] == 1 else 0)
            piece = decompress(f["compr"], payload, dsize)
            lo, hi = f["offset"], f["offset"] + dsize
            if hi > len(out):
                out += bytes(hi - len(out))
            out[lo:hi] = piece[:dsize]
            # Each node carries the size at its writing: a truncation drops
            # what older nodes held past it.
            del out[f["isize"]:]
            out += bytes(f["isize"] - len(out))
        return bytes(out)

    def walk(self, ino=1, path="."):
        """{path: line} in the form the guest's listing prints."""
        view = {}
        links = {}
        for names in self.dirents.values():
            for v, target, t in names.values():
                if target:
                    links[target] = links.get(target, 0) + 1
        self._walk(ino, path, view, links)
        return view

    def _walk(self, ino, path, view, links):
        for name, (v, target, t) in sorted(self.dirents.get(ino, {}).items()):
            if not target:
                continue
            p = path + "/" + name.decode("utf-8", "replace")
            m = self.meta(target)
            mode = m["mode"]
            perm = "%o" % stat.S_IMODE(mode)
            if stat.S_ISDIR(mode):
                subdirs = sum(1 for (_, x, tt) in self.dirents.get(target, {}).values() if x and tt == 4)
                view[p] = "D %s|%d|%d|%d" % (perm, m["uid"], m["gid"], 2 + subdirs)
                self._walk(target, p, view, links)
            elif stat.S_ISREG(mode):
                data = self.content(target)
                view[p] = "F %s|%d|%d|%d|%d|%s" % (perm, m["uid"], m["gid"], len(data), links[target],
                                                   hashlib.md5(data).hexdigest())
            elif stat.S_ISLNK(mode):
                view[p] = "L %s|%d|%d" % (self.content(target).decode("utf-8", "replace"), m["uid"], m["gid"])
            else:
                kind = {stat.S_IFIFO: "fifo", stat.S_IFCHR: "character special file",
                        stat.S_IFBLK: "block special file"}.get(stat.S_IFMT(mode), "socket")
                dev = "0,0"
                if kind in ("character special file", "block special file"):
                    raw = self.content_raw_device(target)
                    dev = "%x,%x" % raw
                view[p] = "S %s|%s|%d|%d|%s" % (kind, perm, m["uid"], m["gid"], dev)

    def content_raw_device(self, ino):
        version, f, payload = max(self.inodes[ino], key=lambda n: n[0])
        if len(payload) == 2:
            v = struct.unpack("<H", payload)[0]
            return v >> 8, v & 0xFF
        v = struct.unpack("<I", payload)[0]
        return (v & 0xFFF00) >> 8, (v & 0xFF) | ((v >> 12) & 0xFFF00)


def selftest():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import jffs2_check
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        jffs2_check.make_tree(tree)
        want = jffs2_check.host_view(tree)
        for tag, erase, extra in (("zlib", 0x10000, []), ("rtime", 0x20000, ["-x", "zlib"]),
                                  ("none", 0x10000, ["-x", "zlib", "-x", "rtime", "-n"])):
            img = os.path.join(tmp, tag + ".img")
            jffs2_check.mkfs(tree, img, erase, extra)
            data = open(img, "rb").read()
            image = Image(data, erase)
            if image.bad:
                print("jffs2_reader: FAIL: %s: nodes failing our CRCs at %s" % (tag, image.bad[:5]))
                return 1
            got = image.walk()
            if got != want:
                diff = sorted(k for k in set(got) | set(want) if got.get(k) != want.get(k))
                print("jffs2_reader: FAIL: %s: %s: %s against %s" % (tag, diff[0], got.get(diff[0]),
                                                                    want.get(diff[0])))
                return 1
            # Obsoleted in place, every node still passes its header CRC.
            cleared = bytearray(data)
            pos = 0
            count = 0
            while True:
                pos = cleared.find(b"\x85\x19", pos)
                if pos < 0:
                    break
                if pos % 4 == 0 and cleared[pos + 3] & 0x20 and cleared[pos + 2:pos + 4] in (b"\x01\xe0", b"\x02\xe0"):
                    cleared[pos + 3] &= ~0x20
                    count += 1
                pos += 2
            again = Image(bytes(cleared), erase)
            if again.bad or again.obsolete != count or again.inodes or again.dirents:
                print("jffs2_reader: FAIL: %s: cleared accurate bits: %d bad, %d of %d obsolete" %
                      (tag, len(again.bad), again.obsolete, count))
                return 1
            dump = subprocess.run(["jffs2dump", "-c", "-v", img], capture_output=True, text=True)
            if "Wrong" in dump.stdout + dump.stderr:
                print("jffs2_reader: FAIL: %s: jffs2dump: %s" % (tag, (dump.stdout + dump.stderr)[-500:]))
                return 1
            print("jffs2_reader: %s: %d entries match, %d nodes obsoleted check" % (tag, len(want), count))
    print("jffs2_reader: ok")
    return 0


def main():
    if sys.argv[1:] == ["--selftest"]:
        return selftest()
    erase = int(sys.argv[3], 0) if len(sys.argv) > 3 and sys.argv[2] == "--erase" else 0x10000
    image = Image(open(sys.argv[1], "rb").read(), erase)
    for p, line in sorted(image.walk().items()):
        print(p, line)
    if image.bad:
        print("bad nodes at", " ".join("%#x" % b for b in image.bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

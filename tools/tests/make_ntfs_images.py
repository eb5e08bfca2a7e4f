#!/usr/bin/env python3
"""NTFS volumes for the boot checks: mkntfs makes the volume, ntfscp fills
it, and the volume is handed over only when the host's tools agree on it
(ntfsls -R -l lists the manifest, ntfscat gives each file's md5, ntfsfix -n
and ntfsresize -i -f -n find nothing wrong). --damage patches a volume
afterwards in one of the ways the kernel must survive.

  make_ntfs_images.py OUT.img [--mkntfs "-c 4096"] [--manifest OUT.txt]
  make_ntfs_images.py OUT.img --damage KIND     (an existing volume)

The manifest has a line per file: path, size, md5, mtime (seconds).
"""
import argparse, hashlib, os, re, subprocess, sys, tempfile, time

SIZE = 64 << 20
LOG_PAGE = 4096


class ToolError(Exception):
    pass


def run(args, ok=(0,)):
    # Names beyond ASCII print as UTF-8 only in a UTF-8 locale.
    r = subprocess.run(args, capture_output=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
    if r.returncode not in ok:
        raise ToolError("%s: %s" % (" ".join(args), (r.stderr or r.stdout)[-2000:].decode(errors="replace")))
    return r.stdout


def make(path, mkntfs_opts, files, tmp, dirs=(), two_extents=None):
    """A fresh volume holding dirs (path, or (path, DOS name)) and a file of
    two extents (name, bytes), made by hand in free records, and files
    (path -> bytes): its manifest."""
    with open(path, "wb") as img:
        img.truncate(SIZE)
    run(["mkntfs", "-F", "-f", "-q", "-T"] + list(mkntfs_opts) + [path])
    src = os.path.join(tmp, "src")
    names = list(files)
    # The first copy grows $MFT past the records made by hand.
    first = [n for n in names if "/" not in n][:1]
    for name in first:
        with open(src, "wb") as f:
            f.write(files[name])
        run(["ntfscp", "-f", "-q", path, src, "/" + name])
    made = {"": 5}

    def add(data):
        for k, d in enumerate(dirs):
            d, dos = (d, None) if isinstance(d, str) else d
            parent, _, name = d.rpartition("/")
            made[d] = FIRST_DIR_RECORD + k
            add_directory(data, made[d], made[parent], name, dos)
        if two_extents:
            add_two_extent_file(data, *two_extents)
    if dirs or two_extents:
        patch(path, add)
    for name, data in files.items():
        if name in first:
            continue
        with open(src, "wb") as f:
            f.write(data)
        run(["ntfscp", "-f", "-q", path, src, "/" + name])
    if two_extents:
        files = dict(files)
        files[two_extents[0]] = two_extents[1]
    return manifest(path, files)


def manifest(path, files):
    out = []
    for name, data in sorted(files.items()):
        info = run(["ntfsinfo", "-F", "/" + name, path]).decode(errors="replace")
        m = re.search(r"File Altered Time:\s*(.*)", info)
        out.append((name, len(data), hashlib.md5(data).hexdigest(), m.group(1).strip() if m else ""))
    return out


def agree(path, entries):
    """The host tools' view of the volume equals the manifest, and neither
    checker finds fault: raises ToolError otherwise."""
    listed = run(["ntfsls", "-R", "-l", path]).decode(errors="replace")
    for name, size, md5, _ in entries:
        leaf = name.rpartition("/")[2]
        if not re.search(r"\b%d\b.*\s%s$" % (size, re.escape(leaf)), listed, re.M):
            raise ToolError("ntfsls does not list %s with size %d" % (name, size))
        got = hashlib.md5(run(["ntfscat", path, "/" + name])).hexdigest()
        if got != md5:
            raise ToolError("ntfscat gives %s for %s, the manifest %s" % (got, name, md5))
    run(["ntfsfix", "-n", path])
    run(["ntfsresize", "-i", "-f", "-n", path])


# The volume's layout, read from its boot sector.
def geometry(data):
    bps = int.from_bytes(data[0x0B:0x0D], "little")
    cs = bps * data[0x0D]
    mft = int.from_bytes(data[0x30:0x38], "little") * cs
    mirr = int.from_bytes(data[0x38:0x40], "little") * cs
    c = int.from_bytes(data[0x40:0x41], "little", signed=True)
    rs = c * cs if c > 0 else 1 << -c
    return cs, mft, mirr, rs


def runs(r, a):
    """(vcn, lcn or None, length) of a non-resident attribute at a."""
    p, lcn, out = a + int.from_bytes(r[a + 0x20:a + 0x22], "little"), 0, []
    vcn = int.from_bytes(r[a + 0x10:a + 0x18], "little")
    while p < len(r) and r[p]:
        ll, lo = r[p] & 15, r[p] >> 4
        length = int.from_bytes(r[p + 1:p + 1 + ll], "little")
        if lo:
            lcn += int.from_bytes(r[p + 1 + ll:p + 1 + ll + lo], "little", signed=True)
        out.append((vcn, lcn if lo else None, length))
        vcn += length
        p += 1 + ll + lo
    return out


def mft_runs(data):
    """$MFT's runs: record 0's $DATA, then the extents its attribute list
    names in other records (each found through the runs before it)."""
    r = record(data, 0)
    out, extents = [], []
    for a, t, name in attrs(r):
        if t == 0x80 and not name:
            out += runs(r, a)
        elif t == 0x20 and not r[a + 8]:
            v, end = value(r, a), value(r, a) + int.from_bytes(r[a + 0x10:a + 0x14], "little")
            while v < end and int.from_bytes(r[v + 4:v + 6], "little"):
                ref = int.from_bytes(r[v + 0x10:v + 0x16], "little")
                if int.from_bytes(r[v:v + 4], "little") == 0x80 and ref:
                    extents.append(ref)
                v += int.from_bytes(r[v + 4:v + 6], "little")
    for n in extents:
        e = record(data, n, out)
        out += [x for a, t, name in attrs(e) if t == 0x80 and not name for x in runs(e, a)]
    return out


def record_offset(data, n, mft=None):
    """Where record n of $MFT lies, through $MFT's own runs."""
    cs, start, _, rs = geometry(data)
    if n < 16:
        return start + n * rs
    for vcn, lcn, length in mft if mft is not None else mft_runs(data):
        if lcn is not None and vcn * cs <= n * rs < (vcn + length) * cs:
            return lcn * cs + n * rs - vcn * cs
    raise ToolError("record %d is past $MFT" % n)


def record(data, n, mft=None):
    """Record n of $MFT with its sector tails put back."""
    cs, start, _, rs = geometry(data)
    at = record_offset(data, n, mft) if n else start
    r = bytearray(data[at:at + rs])
    usa, count = int.from_bytes(r[4:6], "little"), int.from_bytes(r[6:8], "little")
    for i in range(1, count):
        r[i * 512 - 2:i * 512] = r[usa + 2 * i:usa + 2 * i + 2]
    return r


def put_record(data, n, r):
    """Writes record n back (and its mirror copy) under the same usn."""
    cs, mft, mirr, rs = geometry(data)
    r = bytearray(r)
    if len(r) != rs:
        raise ToolError("record %d is %d bytes, the volume's are %d" % (n, len(r), rs))
    usa, count = int.from_bytes(r[4:6], "little"), int.from_bytes(r[6:8], "little")
    for i in range(1, count):
        r[usa + 2 * i:usa + 2 * i + 2] = r[i * 512 - 2:i * 512]
        r[i * 512 - 2:i * 512] = r[usa:usa + 2]
    at = record_offset(data, n) if n else mft
    data[at:at + rs] = r
    if n < max(4, cs // rs):
        data[mirr + n * rs:mirr + (n + 1) * rs] = r


def attrs(r):
    """(offset, type, name) of each attribute of a record."""
    a = int.from_bytes(r[0x14:0x16], "little")
    while int.from_bytes(r[a:a + 4], "little") != 0xFFFFFFFF:
        n, o = r[a + 9], int.from_bytes(r[a + 10:a + 12], "little")
        yield a, int.from_bytes(r[a:a + 4], "little"), r[a + o:a + o + 2 * n].decode("utf-16-le")
        a += int.from_bytes(r[a + 4:a + 8], "little")


def value(r, a):
    return a + int.from_bytes(r[a + 0x14:a + 0x16], "little")


def attr_bytes(data, n, kind=0x80):
    """The unnamed attribute of a type of record n, read through its runs
    (for volumes the host's tools refuse to open, dirty ones)."""
    cs = geometry(data)[0]
    r = record(data, n)
    for a, t, name in attrs(r):
        if t != kind or name:
            continue
        if not r[a + 8]:
            v = value(r, a)
            return bytes(r[v:v + int.from_bytes(r[a + 0x10:a + 0x14], "little")])
        size = int.from_bytes(r[a + 0x30:a + 0x38], "little")
        p, lcn, out = a + int.from_bytes(r[a + 0x20:a + 0x22], "little"), 0, bytearray()
        while r[p]:
            ll, lo = r[p] & 15, r[p] >> 4
            length = int.from_bytes(r[p + 1:p + 1 + ll], "little")
            if lo:
                lcn += int.from_bytes(r[p + 1 + ll:p + 1 + ll + lo], "little", signed=True)
                out += data[lcn * cs:(lcn + length) * cs]
            else:
                out += bytes(length * cs)
            p += 1 + ll + lo
        return bytes(out[:size])
    raise ToolError("record %d has no attribute 0x%x" % (n, kind))


def find_record(data, name):
    """The number of the first record of $MFT whose $FILE_NAME is name."""
    for n in range(16, 1024):
        try:
            r = record(data, n)
        except ToolError:
            break
        if r[:4] != b"FILE":
            continue
        for a, t, _ in attrs(r):
            v = value(r, a)
            if t == 0x30 and r[v + 0x42:v + 0x42 + 2 * r[v + 0x40]].decode("utf-16-le") == name:
                return n
    raise ToolError("no record names " + name)


def restart_page(clean, lsn, log_size):
    """A restart page of a log with one client in use."""
    p = bytearray(LOG_PAGE)
    p[0:4] = b"RSTR"
    p[4:6], p[6:8] = (0x1E).to_bytes(2, "little"), (9).to_bytes(2, "little")
    p[0x10:0x14] = p[0x14:0x18] = LOG_PAGE.to_bytes(4, "little")
    p[0x18:0x1A] = (0x30).to_bytes(2, "little")
    p[0x1A:0x1C] = p[0x1C:0x1E] = (1).to_bytes(2, "little")
    ra = 0x30
    fields = [(0, 8, lsn), (8, 2, 1), (0xA, 2, 0xFFFF), (0xC, 2, 0), (0xE, 2, 2 if clean else 0),
              (0x10, 4, 67 - log_size.bit_length()), (0x14, 2, 0x40 + 160), (0x16, 2, 0x40), (0x18, 8, log_size),
              (0x24, 2, 0x30), (0x26, 2, 0x40)]
    for off, width, v in fields:
        p[ra + off:ra + off + width] = v.to_bytes(width, "little")
    c = ra + 0x40
    p[c + 0x10:c + 0x14] = b"\xff\xff\xff\xff"
    p[0x1E:0x20] = (1).to_bytes(2, "little")
    for i in range(1, 9):
        p[0x1E + 2 * i:0x20 + 2 * i] = p[i * 512 - 2:i * 512]
        p[i * 512 - 2:i * 512] = (1).to_bytes(2, "little")
    return bytes(p)


def attr(kind, body, name="", resident=True, flags=0, indexed=False):
    """An attribute record: a resident value, or a non-resident tail
    (from offset 0x10 on) whose mapping pairs follow the name."""
    n = name.encode("utf-16-le")
    head = 0x18 if resident else 0x48
    name_off = head
    data_off = (name_off + len(n) + 7) & ~7
    length = (data_off + len(body) - (0 if resident else 0x38) + 7) & ~7
    a = bytearray(length)
    a[0:4] = kind.to_bytes(4, "little")
    a[4:8] = length.to_bytes(4, "little")
    a[8] = 0 if resident else 1
    a[9] = len(name)
    a[0xA:0xC] = name_off.to_bytes(2, "little")
    a[0xC:0xE] = flags.to_bytes(2, "little")
    a[name_off:name_off + len(n)] = n
    if resident:
        a[0x10:0x14] = len(body).to_bytes(4, "little")
        a[0x14:0x16] = data_off.to_bytes(2, "little")
        a[0x16] = 1 if indexed else 0
        a[data_off:data_off + len(body)] = body
    else:
        a[0x10:0x48] = body[:0x38]
        a[0x20:0x22] = data_off.to_bytes(2, "little")
        a[data_off:data_off + len(body) - 0x38] = body[0x38:]
    return bytes(a)


def now():
    """The time in NTFS units (100 ns since 1601)."""
    return int((time.time() + 11644473600) * 10**7)


def times():
    return now().to_bytes(8, "little") * 4


def file_name(parent, name, size=0, space=3, flags=0x06):
    """A $FILE_NAME value: WIN32 and DOS at once by default, as the system
    files have."""
    n = name.encode("utf-16-le")
    v = bytearray(0x42)
    v[8:0x28] = times()
    v[0:8] = parent.to_bytes(8, "little")
    v[0x28:0x30] = v[0x30:0x38] = size.to_bytes(8, "little")
    v[0x38:0x3C] = flags.to_bytes(4, "little")
    v[0x40], v[0x41] = len(name), space
    return bytes(v) + n


def new_record(data, n, attributes, flags=1):
    size = geometry(data)[3]
    r = bytearray(size)
    r[0:4] = b"FILE"
    r[4:6], r[6:8] = (0x30).to_bytes(2, "little"), (1 + size // 512).to_bytes(2, "little")
    r[0x10:0x12] = r[0x12:0x14] = (1).to_bytes(2, "little")
    r[0x14:0x16] = (0x38).to_bytes(2, "little")
    r[0x16:0x18] = flags.to_bytes(2, "little")
    r[0x1C:0x20] = size.to_bytes(4, "little")
    r[0x28:0x2A] = len(attributes).to_bytes(2, "little")
    r[0x2C:0x30] = n.to_bytes(4, "little")
    r[0x30:0x32] = (1).to_bytes(2, "little")
    o = (0x30 + 2 * (1 + size // 512) + 7) & ~7
    r[0x14:0x16] = o.to_bytes(2, "little")
    for i, a in enumerate(attributes):
        a = bytearray(a)
        a[0xE:0x10] = i.to_bytes(2, "little")
        r[o:o + len(a)] = a
        o += len(a)
    r[o:o + 4] = b"\xff\xff\xff\xff"
    r[0x18:0x1C] = (o + 8).to_bytes(4, "little")
    return r


def set_mft_bit(data, n):
    cs = geometry(data)[0]
    r = record(data, 0)
    for a, t, _ in attrs(r):
        if t != 0xB0:
            continue
        if not r[a + 8]:
            v = value(r, a)
            r[v + n // 8] |= 1 << (n % 8)
            put_record(data, 0, r)
            return
        p = a + int.from_bytes(r[a + 0x20:a + 0x22], "little")
        ll, lo = r[p] & 15, r[p] >> 4
        lcn = int.from_bytes(r[p + 1 + ll:p + 1 + ll + lo], "little", signed=True)
        data[lcn * cs + n // 8] |= 1 << (n % 8)
        return
    raise ToolError("$MFT has no bitmap")


def insert_entry(buf, h, entry, name, limit):
    """entry placed in order among the entries of the index header at h of
    buf; the header's length grows, and all the bytes up to limit move.
    The child VCN of the entry it goes before, for a node, or None."""
    e = h + int.from_bytes(buf[h:h + 4], "little")
    while True:
        flags = int.from_bytes(buf[e + 12:e + 14], "little")
        if flags & 2:
            break
        n = buf[e + 0x50]
        if buf[e + 0x52:e + 0x52 + 2 * n].decode("utf-16-le").upper() > name:
            break
        e += int.from_bytes(buf[e + 8:e + 10], "little")
    if buf[h + 12] & 1:
        length = int.from_bytes(buf[e + 8:e + 10], "little")
        return int.from_bytes(buf[e + length - 8:e + length], "little")
    grow = len(entry)
    buf[e:limit] = entry + buf[e:limit - grow]
    buf[h + 4:h + 8] = (int.from_bytes(buf[h + 4:h + 8], "little") + grow).to_bytes(4, "little")
    return None


def index_insert(data, dir_no, mref, key):
    """An entry added in order to a directory's $I30: in its resident root,
    or in the leaf block the root points to (one level)."""
    cs = geometry(data)[0]
    r = record(data, dir_no)
    entry = bytearray((0x10 + len(key) + 7) & ~7)
    entry[0:8] = mref.to_bytes(8, "little")
    entry[8:10] = len(entry).to_bytes(2, "little")
    entry[10:12] = len(key).to_bytes(2, "little")
    entry[0x10:0x10 + len(key)] = key
    name = key[0x42:].decode("utf-16-le").upper()
    root = [(a, t, n) for a, t, n in attrs(r) if t == 0x90 and n == "$I30"]
    if not root:
        raise ToolError("record %d has no $I30 root" % dir_no)
    a = root[0][0]
    h = value(r, a) + 0x10
    grow = len(entry)
    used = int.from_bytes(r[0x18:0x1C], "little")
    if not r[h + 12] & 1:
        if used + grow > len(r):
            raise ToolError("no room in record %d" % dir_no)
        size = len(r)
        insert_entry(r, h, entry, name, used + grow)
        del r[size:]
        for off in (a + 4, a + 0x10, h + 8, 0x18):
            r[off:off + 4] = (int.from_bytes(r[off:off + 4], "little") + grow).to_bytes(4, "little")
        put_record(data, dir_no, r)
        return
    vcn = insert_entry(r, h, entry, name, used)
    at, blk = index_block(data, dir_no, vcn)
    bh = 0x18
    if blk[bh + 12] & 1:
        raise ToolError("the index of record %d is deeper than one block" % dir_no)
    if int.from_bytes(blk[bh + 4:bh + 8], "little") + grow > int.from_bytes(blk[bh + 8:bh + 12], "little"):
        raise ToolError("no room in the index block of record %d" % dir_no)
    insert_entry(blk, bh, entry, name, len(blk))
    put_index_block(data, at, blk)


FIRST_DIR_RECORD = 30


def empty_index_root(data):
    """An $I30 root with no entry but the end, for the volume's index size."""
    cs = geometry(data)[0]
    c = data[0x44]
    ibs = cs * c if c < 0x80 else 1 << (256 - c)
    v = bytearray(0x30)
    v[0:4] = (0x30).to_bytes(4, "little")
    v[4:8] = (1).to_bytes(4, "little")
    v[8:12] = ibs.to_bytes(4, "little")
    v[12] = ibs // cs if cs <= ibs else ibs // 512
    v[0x10:0x14] = (0x10).to_bytes(4, "little")
    v[0x14:0x18] = v[0x18:0x1C] = (0x20).to_bytes(4, "little")
    v[0x28:0x2A] = (0x10).to_bytes(2, "little")
    v[0x2C:0x2E] = (2).to_bytes(2, "little")
    return bytes(v)


def add_directory(data, n, parent, name, dos=None):
    """An empty directory in free record n, entered in its parent's index;
    with dos, name is its WIN32 name and dos the short one."""
    if record(data, n)[:4] == b"FILE" and record(data, n)[0x16] & 1:
        raise ToolError("record %d is in use" % n)
    pref = parent | int.from_bytes(record(data, parent)[0x10:0x12], "little") << 48
    std = times() + (0x10).to_bytes(4, "little") + bytes(0x24)
    names = [file_name(pref, name, space=1 if dos else 3, flags=0x10000000)]
    if dos:
        names.append(file_name(pref, dos, space=2, flags=0x10000000))
    attributes = [attr(0x10, std)] + [attr(0x30, v, indexed=True) for v in names]
    attributes.append(attr(0x90, empty_index_root(data), "$I30"))
    put_record(data, n, new_record(data, n, attributes, flags=3))
    set_mft_bit(data, n)
    for v in names:
        index_insert(data, parent, n | 1 << 48, v)


def write_attr(data, n, offset, buf):
    """Bytes written into the unnamed $DATA of record n through its runs."""
    cs = geometry(data)[0]
    r = record(data, n)
    a = [a for a, t, name in attrs(r) if t == 0x80 and not name][0]
    for vcn, lcn, length in runs(r, a):
        lo, hi = vcn * cs, (vcn + length) * cs
        while lo <= offset < hi and buf:
            k = min(len(buf), hi - offset)
            at = lcn * cs + offset - vcn * cs
            data[at:at + k] = buf[:k]
            buf, offset = buf[k:], offset + k


def take_clusters(data, count, start):
    """count free clusters from start on, marked in $Bitmap: the first."""
    bm = bytearray(attr_bytes(data, 6))
    total = int.from_bytes(data[0x28:0x30], "little") // data[0x0D]
    for first in range(start, total - count):
        if all(not bm[c // 8] >> (c % 8) & 1 for c in range(first, first + count)):
            for c in range(first, first + count):
                bm[c // 8] |= 1 << (c % 8)
            write_attr(data, 6, 0, bytes(bm))
            return first
    raise ToolError("no %d free clusters" % count)


def data_extent(vcn, pieces, sizes, flags=0):
    """A non-resident $DATA piece of (lcn or None for a hole, length) runs
    from vcn on; sizes are allocated, data, initialized and, for a sparse
    piece, compressed."""
    tail = bytearray(0x38)
    tail[0:8] = vcn.to_bytes(8, "little")
    tail[8:0x10] = (vcn + sum(n for _, n in pieces) - 1).to_bytes(8, "little", signed=True)
    for k, v in enumerate(sizes):
        tail[0x18 + 8 * k:0x20 + 8 * k] = v.to_bytes(8, "little")
    pairs, prev = b"", 0
    for lcn, length in pieces:
        ln = signed_bytes(length)
        if lcn is None:
            pairs += bytes([len(ln)]) + ln
            continue
        dl = signed_bytes(lcn - prev)
        pairs += bytes([len(dl) << 4 | len(ln)]) + ln + dl
        prev = lcn
    return attr(0x80, bytes(tail) + pairs + b"\0", resident=False, flags=flags)


TWO_EXTENT_RECORDS = (44, 45, 46)


def add_two_extent_file(data, name, content, records=TWO_EXTENT_RECORDS, hole=0, full=False):
    """A file whose $DATA is two pieces in two extent records, found through
    an $ATTRIBUTE_LIST in its base record; with hole, a sparse file whose
    second piece starts with that many clusters of hole. With full, the
    first piece's clusters follow the second's, and a resident stream
    "pad" fills the second's record: growing the last piece needs a run
    more than the record can take."""
    cs = geometry(data)[0]
    base, e1, e2 = records
    for n in records:
        if record(data, n)[:4] == b"FILE" and record(data, n)[0x16] & 1:
            raise ToolError("record %d is in use" % n)
    # Two clusters at least, so each extent has one (the second may lie
    # past the data, allocated only).
    clusters = max(2 + hole, (len(content) + cs - 1) // cs)
    half = clusters // 2
    if any(content[(half) * cs:(half + hole) * cs]):
        raise ToolError("the hole of %s holds data" % name)
    total = int.from_bytes(data[0x28:0x30], "little") // data[0x0D]
    if full:
        lcn2 = take_clusters(data, clusters - half - hole, total // 2)
        lcn1 = take_clusters(data, half, lcn2 + clusters - half - hole)
        if lcn1 != lcn2 + clusters - half - hole:
            raise ToolError("no room for %s" % name)
    else:
        lcn1 = take_clusters(data, half, total // 2)
        lcn2 = take_clusters(data, clusters - half - hole, lcn1 + half + 3)
    size = len(content)
    sparse = 0x8000 if hole else 0
    sizes = (clusters * cs, size, size) + (((clusters - hole) * cs,) if hole else ())
    second = ([(None, hole)] if hole else []) + [(lcn2, clusters - half - hole)]
    extents = [(e1, data_extent(0, [(lcn1, half)], sizes, sparse)), (e2, data_extent(half, second, (0, 0, 0), sparse))]
    bref = base | 1 << 48
    for n, a in extents:
        rec = new_record(data, n, [a])
        if full and n == e2:
            used = int.from_bytes(rec[0x18:0x1C], "little")
            rec = new_record(data, n, [a, attr(0x80, bytes(len(rec) - used - 0x20), "pad")])
            if int.from_bytes(rec[0x18:0x1C], "little") != len(rec):
                raise ToolError("the pad of %s does not fill its record" % name)
        rec[0x20:0x28] = bref.to_bytes(8, "little")
        put_record(data, n, rec)
        set_mft_bit(data, n)
    fattr = 0x20 | (0x200 if hole else 0)
    fn = file_name(5 | 5 << 48, name, size=size, space=1, flags=fattr)
    fn = fn[:0x28] + (clusters * cs).to_bytes(8, "little") + fn[0x30:]

    def entry(kind, vcn, n, ident):
        e = bytearray(0x20)
        e[0:4] = kind.to_bytes(4, "little")
        e[4:6] = (0x20).to_bytes(2, "little")
        e[7] = 0x1A
        e[8:0x10] = vcn.to_bytes(8, "little")
        e[0x10:0x18] = (n | 1 << 48).to_bytes(8, "little")
        e[0x18:0x1A] = ident.to_bytes(2, "little")
        return bytes(e)
    # Each entry names its attribute by the instance it has in its record.
    alist = entry(0x10, 0, base, 0) + entry(0x30, 0, base, 2) + entry(0x80, 0, e1, 0) + entry(0x80, half, e2, 0)
    if full:
        pad = bytearray(entry(0x80, 0, e2, 1)) + "pad".encode("utf-16-le") + bytes(2)
        pad[4:6], pad[6] = len(pad).to_bytes(2, "little"), 3
        alist += bytes(pad)
    std = times() + fattr.to_bytes(4, "little") + bytes(0x24)
    put_record(data, base, new_record(data, base, [attr(0x10, std), attr(0x20, alist), attr(0x30, fn, indexed=True)]))
    set_mft_bit(data, base)
    index_insert(data, 5, bref, fn)
    for k in range(clusters):
        if half <= k < half + hole:
            continue
        piece = content[k * cs:(k + 1) * cs]
        at = (lcn1 + k if k < half else lcn2 + k - half - hole) * cs
        data[at:at + len(piece)] = piece


def add_listed_file(data, n, name, content):
    """A file in free record n whose attributes, a resident $DATA among
    them, all lie in that record and are listed by an $ATTRIBUTE_LIST."""
    if record(data, n)[:4] == b"FILE" and record(data, n)[0x16] & 1:
        raise ToolError("record %d is in use" % n)
    ref = n | 1 << 48
    fn = file_name(5 | 5 << 48, name, size=len(content), space=1, flags=0x20)

    def entry(kind, ident):
        e = bytearray(0x20)
        e[0:4] = kind.to_bytes(4, "little")
        e[4:6], e[7] = (0x20).to_bytes(2, "little"), 0x1A
        e[0x10:0x18] = ref.to_bytes(8, "little")
        e[0x18:0x1A] = ident.to_bytes(2, "little")
        return bytes(e)
    std = times() + (0x20).to_bytes(4, "little") + bytes(0x24)
    alist = entry(0x10, 0) + entry(0x30, 2) + entry(0x80, 3)
    put_record(data, n, new_record(data, n, [attr(0x10, std), attr(0x20, alist), attr(0x30, fn, indexed=True),
                                             attr(0x80, content)]))
    set_mft_bit(data, n)
    index_insert(data, 5, ref, fn)


def add_extent_resident_file(data, n, ext, name, content):
    """A file in free record n whose resident $DATA lies alone in free
    extent record ext, found through an $ATTRIBUTE_LIST in record n."""
    for r in (n, ext):
        if record(data, r)[:4] == b"FILE" and record(data, r)[0x16] & 1:
            raise ToolError("record %d is in use" % r)
    ref = n | 1 << 48
    fn = file_name(5 | 5 << 48, name, size=len(content), space=1, flags=0x20)

    def entry(kind, rec, ident):
        e = bytearray(0x20)
        e[0:4] = kind.to_bytes(4, "little")
        e[4:6], e[7] = (0x20).to_bytes(2, "little"), 0x1A
        e[0x10:0x18] = (rec | 1 << 48).to_bytes(8, "little")
        e[0x18:0x1A] = ident.to_bytes(2, "little")
        return bytes(e)
    x = new_record(data, ext, [attr(0x80, content)])
    x[0x20:0x28] = ref.to_bytes(8, "little")
    put_record(data, ext, x)
    set_mft_bit(data, ext)
    std = times() + (0x20).to_bytes(4, "little") + bytes(0x24)
    alist = entry(0x10, n, 0) + entry(0x30, n, 2) + entry(0x80, ext, 0)
    put_record(data, n, new_record(data, n, [attr(0x10, std), attr(0x20, alist), attr(0x30, fn, indexed=True)]))
    set_mft_bit(data, n)
    index_insert(data, 5, ref, fn)


def signed_bytes(v):
    """v in the fewest little-endian two's-complement bytes."""
    n = 1
    while not -(1 << (8 * n - 1)) <= v < 1 << (8 * n - 1):
        n += 1
    return v.to_bytes(n, "little", signed=True)


def mapping_pairs(pieces):
    """Mapping pairs of (lcn, length) runs, the LCN of each relative to the
    one before (the first to 0)."""
    out, prev = bytearray(), 0
    for lcn, length in pieces:
        ln, dl = signed_bytes(length), signed_bytes(lcn - prev)
        out += bytes([len(dl) << 4 | len(ln)]) + ln + dl
        prev = lcn
    return bytes(out) + b"\0"


def cut_runs(rl, lo, hi):
    """The (lcn, length) pieces of runs rl covering VCNs [lo, hi)."""
    out = []
    for vcn, lcn, length in rl:
        a, b = max(vcn, lo), min(vcn + length, hi)
        if a < b:
            out.append((lcn + a - vcn, b - a))
    return out


MFT_EXTENT_RECORD = 47


def split_mft(data, list_out=False, bitmap_out=False, bitmap_split=False):
    """$MFT's $DATA cut in two: VCNs from past record MFT_EXTENT_RECORD go
    to an extent in that record, which an $ATTRIBUTE_LIST in record 0
    names (the record itself lies in the first piece, where a reader of
    record 0 alone finds it). With list_out the list's value lies in a
    cluster of its own; with bitmap_out $MFT's $BITMAP goes to the extent
    record too; with bitmap_split $MFT's $BITMAP gets a (zeroed) cluster
    more, in an extent of its own in the extent record, while its first
    extent, in record 0, keeps the clusters it had (one on small volumes:
    that extent's highest VCN is 0)."""
    cs, _, _, rs = geometry(data)
    e = MFT_EXTENT_RECORD
    if record(data, e)[:4] == b"FILE" and record(data, e)[0x16] & 1:
        raise ToolError("record %d is in use" % e)
    r = record(data, 0)
    found = [(a, t, n) for a, t, n in attrs(r)]
    d = [a for a, t, n in found if t == 0x80 and not n][0]
    rl = runs(r, d)
    total = rl[-1][0] + rl[-1][2]
    cut = ((e + 1) * rs + cs - 1) // cs
    if cut >= total or any(t == 0x20 for _, t, _ in found):
        raise ToolError("$MFT is too small to split, or split already")
    seq0 = int.from_bytes(r[0x10:0x12], "little")
    head = bytearray(r[d:d + 0x40])
    head[0x18:0x20] = (cut - 1).to_bytes(8, "little")
    first = attr(0x80, bytes(head[0x10:0x48].ljust(0x38, b"\0")) + mapping_pairs(cut_runs(rl, 0, cut)),
                 resident=False)
    tail = bytearray(0x38)
    tail[0:8] = cut.to_bytes(8, "little")
    tail[8:0x10] = (total - 1).to_bytes(8, "little")
    second = attr(0x80, bytes(tail) + mapping_pairs(cut_runs(rl, cut, total)), resident=False)
    moved = [(a, t, n) for a, t, n in found if bitmap_out and t == 0xB0 and not n]
    if bitmap_out and not moved:
        raise ToolError("$MFT has no $BITMAP to move")
    found = [x for x in found if x not in moved]
    more = []
    if bitmap_split:
        bm = [a for a, t, n in found if t == 0xB0 and not n and r[a + 8]]
        if not bm:
            raise ToolError("$MFT has no non-resident $BITMAP to split")
        brl = runs(r, bm[0])
        bvcns = brl[-1][0] + brl[-1][2]
        blcn = take_clusters(data, 1, 0)
        data[blcn * cs:(blcn + 1) * cs] = bytes(cs)
        bhead = bytearray(r[bm[0] + 0x10:bm[0] + 0x48])
        bhead[8:0x10] = (bvcns - 1).to_bytes(8, "little")
        bhead[0x18:0x20] = ((bvcns + 1) * cs).to_bytes(8, "little")
        bfirst = bytearray(attr(0xB0, bytes(bhead) + mapping_pairs(cut_runs(brl, 0, bvcns)), resident=False))
        btail = bytearray(0x38)
        btail[0:8] = btail[8:0x10] = bvcns.to_bytes(8, "little")
        more = [attr(0xB0, bytes(btail) + mapping_pairs([(blcn, 1)]), resident=False)]
    ext = new_record(data, e, [second] + [r[a:a + int.from_bytes(r[a + 4:a + 8], "little")] for a, _, _ in moved] + more)
    ext[0x20:0x28] = (seq0 << 48).to_bytes(8, "little")
    put_record(data, e, ext)
    set_mft_bit(data, e)
    # Record 0 again: its attributes with the list after the first, each
    # keeping its instance; the list gets the next one.
    nxt = int.from_bytes(r[0x28:0x2A], "little")
    bodies = []
    for a, t, n in found:
        b = bytearray(first if a == d else r[a:a + int.from_bytes(r[a + 4:a + 8], "little")])
        b[0xE:0x10] = r[a + 0xE:a + 0x10]
        if more and t == 0xB0 and not n:
            b = bfirst
        b[0xE:0x10] = r[a + 0xE:a + 0x10]
        bodies.append((t, b))

    def entry(kind, name, vcn, ref, ident):
        nm = name.encode("utf-16-le")
        x = bytearray((0x1A + len(nm) + 7) & ~7)
        x[0:4] = kind.to_bytes(4, "little")
        x[4:6] = len(x).to_bytes(2, "little")
        x[6], x[7] = len(name), 0x1A
        x[8:0x10] = vcn.to_bytes(8, "little")
        x[0x10:0x18] = ref.to_bytes(8, "little")
        x[0x18:0x1A] = ident.to_bytes(2, "little")
        x[0x1A:0x1A + len(nm)] = nm
        return bytes(x)
    alist = b""
    for (a, t, n), (_, b) in zip(found, bodies):
        alist += entry(t, n, 0, seq0 << 48, int.from_bytes(b[0xE:0x10], "little"))
        if a == d:
            alist += entry(0x80, "", cut, e | 1 << 48, 0)
        if more and t == 0xB0 and not n:
            alist += entry(0xB0, "", bvcns, e | 1 << 48, 1)
    # The moved bitmap is the extent record's second attribute.
    for k, (a, t, n) in enumerate(moved):
        alist += entry(t, n, 0, e | 1 << 48, 1 + k)
    if list_out:
        lcn = take_clusters(data, 1, 0)
        data[lcn * cs:(lcn + 1) * cs] = alist.ljust(cs, b"\0")
        body = bytearray(0x38)
        body[8:0x10] = (0).to_bytes(8, "little")
        body[0x18:0x20] = cs.to_bytes(8, "little")
        body[0x20:0x28] = body[0x28:0x30] = len(alist).to_bytes(8, "little")
        la = bytearray(attr(0x20, bytes(body) + mapping_pairs([(lcn, 1)]), resident=False))
    else:
        la = bytearray(attr(0x20, alist))
    la[0xE:0x10] = nxt.to_bytes(2, "little")
    bodies.insert(1, (0x20, la))
    o = int.from_bytes(r[0x14:0x16], "little")
    out = bytearray(r[:o])
    for _, b in bodies:
        out += b
    out += b"\xff\xff\xff\xff" + bytes(4)
    if len(out) > rs:
        raise ToolError("record 0 cannot hold an attribute list")
    out[0x18:0x1C] = len(out).to_bytes(4, "little")
    out[0x28:0x2A] = (nxt + 1).to_bytes(2, "little")
    put_record(data, 0, out + bytes(rs - len(out)))


def mft_list_first_elsewhere(data):
    """After split_mft: the list names $MFT's first $DATA extent as lying in
    the extent record instead of record 0."""
    r = record(data, 0)
    la = [a for a, t, n in attrs(r) if t == 0x20][0]
    v = value(r, la)
    end = v + int.from_bytes(r[la + 0x10:la + 0x14], "little")
    while v < end:
        if int.from_bytes(r[v:v + 4], "little") == 0x80 and not int.from_bytes(r[v + 8:v + 0x10], "little"):
            r[v + 0x10:v + 0x18] = (MFT_EXTENT_RECORD | 1 << 48).to_bytes(8, "little")
            break
        v += int.from_bytes(r[v + 4:v + 6], "little")
    put_record(data, 0, r)


def empty_runs(data, name):
    """The empty file name's $DATA made non-resident with no clusters: all
    sizes 0, highest VCN -1 and a mapping pairs array of its terminator
    alone, as a writer leaves a value truncated to nothing."""
    n = find_record(data, name)
    r = record(data, n)
    found = list(attrs(r))
    d = [a for a, t, nm in found if t == 0x80 and not nm]
    if not d or (not r[d[0] + 8] and int.from_bytes(r[d[0] + 0x10:d[0] + 0x14], "little")):
        raise ToolError("%s has no empty $DATA" % name)
    o = int.from_bytes(r[0x14:0x16], "little")
    out = bytearray(r[:o])
    for a, t, nm in found:
        b = bytearray(data_extent(0, [], (0, 0, 0)) if a == d[0] else r[a:a + int.from_bytes(r[a + 4:a + 8], "little")])
        b[0xE:0x10] = r[a + 0xE:a + 0x10]
        out += b
    out += b"\xff\xff\xff\xff" + bytes(4)
    if len(out) > len(r):
        raise ToolError("record %d cannot hold a non-resident $DATA" % n)
    out[0x18:0x1C] = len(out).to_bytes(4, "little")
    put_record(data, n, out + bytes(len(r) - len(out)))


USN_RECORD = 40
USN_J_SIZE = 0x10000


def add_usnjrnl(data):
    """$Extend/$UsnJrnl in a free record: $Max resident, $J sparse and all
    hole, logged to (lowest valid USN 0 below its size)."""
    cs = geometry(data)[0]
    n = USN_RECORD
    if record(data, n)[:4] == b"FILE" and record(data, n)[0x16] & 1:
        raise ToolError("record %d is in use" % n)
    extend = 11 | int.from_bytes(record(data, 11)[0x10:0x12], "little") << 48
    std = times() + (0x06).to_bytes(4, "little") + bytes(0x24)
    fn = file_name(extend, "$UsnJrnl")
    maxv = (0x2000000).to_bytes(8, "little") + (0x800000).to_bytes(8, "little") + (0x1234).to_bytes(8, "little") + bytes(8)
    clusters = USN_J_SIZE // cs
    tail = bytearray(0x38)
    tail[0x8:0x10] = (clusters - 1).to_bytes(8, "little")
    for off in (0x18, 0x20, 0x28):
        tail[off:off + 8] = USN_J_SIZE.to_bytes(8, "little")
    pairs = bytes([0x01, clusters, 0])
    j = attr(0x80, bytes(tail) + pairs, "$J", resident=False, flags=0x8000)
    # Attributes sorted by type, then name: "$J" before "$Max".
    rec = new_record(data, n, [attr(0x10, std), attr(0x30, fn, indexed=True), j, attr(0x80, maxv, "$Max")])
    put_record(data, n, rec)
    set_mft_bit(data, n)
    index_insert(data, 11, n | 1 << 48, fn)


def usn_header(data):
    """$Max's maximum size, delta, identifier and lowest valid USN."""
    r = record(data, USN_RECORD)
    for a, t, name in attrs(r):
        if t == 0x80 and name == "$Max":
            v = value(r, a)
            return [int.from_bytes(r[v + i:v + i + 8], "little") for i in range(0, 32, 8)]
    raise ToolError("no $Max")


def index_block(data, dir_no, vcn, index="$I30"):
    """(offset, block with its tails put back) of an index block."""
    cs = geometry(data)[0]
    r = record(data, dir_no)
    root = [a for a, t, n in attrs(r) if t == 0x90 and n == index][0]
    ibs = int.from_bytes(r[value(r, root) + 8:value(r, root) + 12], "little")
    alloc = [a for a, t, n in attrs(r) if t == 0xA0 and n == index][0]
    vbyte = vcn * (cs if cs <= ibs else 512)
    for v, lcn, length in runs(r, alloc):
        if lcn is not None and v * cs <= vbyte < (v + length) * cs:
            at = lcn * cs + vbyte - v * cs
            blk = bytearray(data[at:at + ibs])
            usa, count = int.from_bytes(blk[4:6], "little"), int.from_bytes(blk[6:8], "little")
            for i in range(1, count):
                blk[i * 512 - 2:i * 512] = blk[usa + 2 * i:usa + 2 * i + 2]
            return at, blk
    raise ToolError("no block at vcn %d" % vcn)


def put_index_block(data, at, blk):
    usa, count = int.from_bytes(blk[4:6], "little"), int.from_bytes(blk[6:8], "little")
    for i in range(1, count):
        blk[usa + 2 * i:usa + 2 * i + 2] = blk[i * 512 - 2:i * 512]
        blk[i * 512 - 2:i * 512] = blk[usa:usa + 2]
    data[at:at + len(blk)] = blk


def damage_index(data, name, kind):
    """The block the root of directory name descends into first, spoiled:
    its VCN, its first entry's child (itself: a cycle; -1), or that entry's
    name running past its key."""
    n = find_record(data, name)
    r = record(data, n)
    root = [a for a, t, nm in attrs(r) if t == 0x90 and nm == "$I30"][0]
    h = value(r, root) + 0x10
    e = h + int.from_bytes(r[h:h + 4], "little")
    if not r[e + 12] & 1:
        raise ToolError("the root of %s has no child" % name)
    vcn = int.from_bytes(r[e + int.from_bytes(r[e + 8:e + 10], "little") - 8:][:8], "little")
    at, blk = index_block(data, n, vcn)
    first = 0x18 + int.from_bytes(blk[0x18:0x1C], "little")
    length = int.from_bytes(blk[first + 8:first + 10], "little")
    if kind == "index-vcn":
        blk[0x10:0x18] = (vcn + 1000).to_bytes(8, "little")
    elif kind in ("index-cycle", "index-child-minus1"):
        if not blk[first + 12] & 1:
            raise ToolError("the first block of %s is a leaf" % name)
        child = vcn if kind == "index-cycle" else (1 << 64) - 1
        blk[first + length - 8:first + length] = child.to_bytes(8, "little")
    elif kind == "index-name-past-key":
        blk[first + 0x10 + 0x40] = 200
    put_index_block(data, at, blk)


INDEX_DAMAGE = ("index-vcn", "index-cycle", "index-child-minus1", "index-name-past-key")


def stale_reference(data, name):
    """The first named entry reached from the root of directory name (in
    the root, else in the block it descends into) made to carry a sequence
    number one past its record's; returns the entry's name, its record and
    both sequence numbers."""
    n = find_record(data, name)
    r = record(data, n)
    root = [a for a, t, nm in attrs(r) if t == 0x90 and nm == "$I30"][0]
    h = value(r, root) + 0x10
    node, e = r, h + int.from_bytes(r[h:h + 4], "little")
    at = None
    if r[e + 12] & 2:
        if not r[e + 12] & 1:
            raise ToolError("the root of %s has no entry" % name)
        vcn = int.from_bytes(r[e + int.from_bytes(r[e + 8:e + 10], "little") - 8:][:8], "little")
        at, node = index_block(data, n, vcn)
        e = 0x18 + int.from_bytes(node[0x18:0x1C], "little")
    ref = int.from_bytes(node[e:e + 8], "little")
    rec, seq = ref & ((1 << 48) - 1), ref >> 48
    node[e + 6:e + 8] = ((seq + 1) & 0xFFFF).to_bytes(2, "little")
    length = node[e + 0x10 + 0x40]
    entry = bytes(node[e + 0x10 + 0x42:e + 0x10 + 0x42 + 2 * length]).decode("utf-16-le")
    if at is None:
        put_record(data, n, node)
    else:
        put_index_block(data, at, node)
    return entry, rec, seq, (seq + 1) & 0xFFFF


def patch(path, fn):
    data = bytearray(open(path, "rb").read())
    fn(data)
    with open(path, "wb") as f:
        f.write(data)


def set_volume_flags(data, flags):
    r = record(data, 3)
    for a, t, _ in attrs(r):
        if t == 0x70:
            v = value(r, a)
            r[v + 10:v + 12] = flags.to_bytes(2, "little")
    put_record(data, 3, r)


def quota_defaults(data):
    """Where the $Q entry of owner 1 (the defaults) keeps its data: (record
    number, None, record) when in the root, (record number, block offset,
    block) when in an index block, and the data's offset in it."""
    n = find_record(data, "$Quota")
    r = record(data, n)
    for a, t, name in attrs(r):
        if t != 0x90 or name != "$Q":
            continue
        node, at, h = r, None, value(r, a) + 0x10
        while True:
            e = h + int.from_bytes(node[h:h + 4], "little")
            while not int.from_bytes(node[e + 12:e + 14], "little") & 2:
                if int.from_bytes(node[e + 0x10:e + 0x14], "little") == 1:
                    return n, at, node, e + int.from_bytes(node[e:e + 2], "little")
                e += int.from_bytes(node[e + 8:e + 10], "little")
            if not node[e + 12] & 1:
                break
            length = int.from_bytes(node[e + 8:e + 10], "little")
            at, node = index_block(data, n, int.from_bytes(node[e + length - 8:e + length], "little"), "$Q")
            h = 0x18
    raise ToolError("no quota defaults entry")


def quota_defaults_flags(data):
    _, _, node, d = quota_defaults(data)
    return int.from_bytes(node[d + 4:d + 8], "little")


def set_quota_defaults(data, flags):
    n, at, node, d = quota_defaults(data)
    node[d + 4:d + 8] = flags.to_bytes(4, "little")
    if at is None:
        put_record(data, n, node)
    else:
        put_index_block(data, at, node)


def quota_blocks(data):
    """$Quota's $Q made a large index: its root keeps only an end entry
    pointing at one index block that holds the entries, with the
    allocation and its bitmap beside the root."""
    cs = geometry(data)[0]
    n = find_record(data, "$Quota")
    r = record(data, n)
    found = list(attrs(r))
    q = [a for a, t, name in found if t == 0x90 and name == "$Q"][0]
    v = value(r, q)
    ibs = int.from_bytes(r[v + 8:v + 12], "little")
    h = v + 0x10
    if r[h + 12] & 1:
        raise ToolError("$Q has index blocks already")
    e, entries = h + int.from_bytes(r[h:h + 4], "little"), b""
    while not r[e + 12] & 2:
        length = int.from_bytes(r[e + 8:e + 10], "little")
        entries += r[e:e + length]
        e += length
    end = bytearray(0x10)
    end[8:10], end[12:14] = (0x10).to_bytes(2, "little"), (2).to_bytes(2, "little")
    count = ibs // 512 + 1
    first = ((0x28 + 2 * count + 7) & ~7) - 0x18
    blk = bytearray(ibs)
    blk[0:4] = b"INDX"
    blk[4:6], blk[6:8] = (0x28).to_bytes(2, "little"), count.to_bytes(2, "little")
    body = entries + bytes(end)
    blk[0x18:0x1C] = first.to_bytes(4, "little")
    blk[0x1C:0x20] = (first + len(body)).to_bytes(4, "little")
    blk[0x20:0x24] = (ibs - 0x18).to_bytes(4, "little")
    blk[0x18 + first:0x18 + first + len(body)] = body
    blk[0x28:0x2A] = (1).to_bytes(2, "little")
    clusters = (ibs + cs - 1) // cs
    lcn = take_clusters(data, clusters, 0)
    put_index_block(data, lcn * cs, blk)
    root = bytearray(r[v:v + 0x10])
    child = bytearray(0x18)
    child[8:10], child[12:14] = (0x18).to_bytes(2, "little"), (3).to_bytes(2, "little")
    hdr = (0x10).to_bytes(4, "little") + (0x28).to_bytes(4, "little") * 2 + bytes([1, 0, 0, 0])
    tail = bytearray(0x38)
    tail[8:0x10] = (clusters - 1).to_bytes(8, "little")
    tail[0x18:0x20] = (clusters * cs).to_bytes(8, "little")
    tail[0x20:0x28] = tail[0x28:0x30] = ibs.to_bytes(8, "little")
    nxt = int.from_bytes(r[0x28:0x2A], "little")
    bodies = []
    for a, t, name in found:
        b = bytearray(attr(0x90, bytes(root + hdr + child), "$Q") if a == q
                      else r[a:a + int.from_bytes(r[a + 4:a + 8], "little")])
        b[0xE:0x10] = r[a + 0xE:a + 0x10]
        bodies.append(b)
    for k, b in enumerate((attr(0xA0, bytes(tail) + mapping_pairs([(lcn, clusters)]), "$Q", resident=False),
                           attr(0xB0, b"\x01" + bytes(7), "$Q"))):
        b = bytearray(b)
        b[0xE:0x10] = (nxt + k).to_bytes(2, "little")
        bodies.append(b)
    o = int.from_bytes(r[0x14:0x16], "little")
    out = bytearray(r[:o]) + b"".join(bodies) + b"\xff\xff\xff\xff" + bytes(4)
    out[0x18:0x1C] = len(out).to_bytes(4, "little")
    out[0x28:0x2A] = (nxt + 2).to_bytes(2, "little")
    put_record(data, n, out + bytes(len(r) - len(out)))


def write_log(path, pages, tmp):
    """$LogFile's first pages replaced, the rest left never written."""
    size = int(re.search(r"Data Size:\s*(\d+)", run(["ntfsinfo", "-i", "2", path]).decode()).group(1))
    log = b"".join(pages)
    src = os.path.join(tmp, "log")
    with open(src, "wb") as f:
        f.write(log + b"\xff" * (size - len(log)))
    run(["ntfscp", "-f", "-q", "-i", path, src, "2"])
    return size


def put_file(path, name, data, tmp):
    src = os.path.join(tmp, "f")
    with open(src, "wb") as f:
        f.write(data)
    run(["ntfscp", "-f", "-q", path, src, "/" + name])


def damage(path, kind, tmp):
    def log_size():
        return int(re.search(r"Data Size:\s*(\d+)", run(["ntfsinfo", "-i", "2", path]).decode()).group(1))

    if kind == "boot-zero":
        patch(path, lambda d: d.__setitem__(slice(0, 512), bytes(512)))
    elif kind == "mft-lcn":
        patch(path, lambda d: d.__setitem__(slice(0x30, 0x38), (1 << 40).to_bytes(8, "little")))
    elif kind == "mirror0":
        def f(d):
            _, _, mirr, _ = geometry(d)
            d[mirr + 0x20] ^= 1  # the base reference: unused by record 0
        patch(path, f)
    elif kind == "record-tail":
        def f(d):
            d[record_offset(d, find_record(d, "s4097")) + 1022] ^= 0xFF  # the second sector's tail
        patch(path, f)
    elif kind == "usnjrnl":
        patch(path, add_usnjrnl)
    elif kind in INDEX_DAMAGE:
        patch(path, lambda d: damage_index(d, "many", kind))
    elif kind == "dirty":
        patch(path, lambda d: set_volume_flags(d, 1))
    elif kind == "quota-track":
        patch(path, lambda d: set_quota_defaults(d, 0x10))
    elif kind == "quota-blocks":
        patch(path, lambda d: (quota_blocks(d), set_quota_defaults(d, 0x10)))
    elif kind == "mft-list":
        patch(path, split_mft)
    elif kind == "mft-list-first-elsewhere":
        patch(path, lambda d: (split_mft(d), mft_list_first_elsewhere(d)))
    elif kind == "mft-list-out":
        patch(path, lambda d: split_mft(d, list_out=True))
    elif kind == "mft-bitmap-out":
        patch(path, lambda d: split_mft(d, bitmap_out=True))
    elif kind == "mft-bitmap-split":
        patch(path, lambda d: split_mft(d, bitmap_split=True))
    elif kind == "empty-runs":
        patch(path, lambda d: empty_runs(d, "empty"))
    elif kind == "upcase-odd":
        run(["ntfstruncate", path, "10", "131071"])
    elif kind == "logfile-small":
        run(["ntfstruncate", path, "2", str(2 * LOG_PAGE + 47 * LOG_PAGE)])
    elif kind in ("logfile-unclean", "logfile-clean"):
        n = log_size()
        clean = kind == "logfile-clean"
        write_log(path, [restart_page(clean, 0x1000, n), restart_page(clean, 0x1000, n)], tmp)
    elif kind == "hiberfil":
        put_file(path, "hiberfil.sys", b"hibr" + bytes(8188), tmp)
    elif kind == "hiberfil-zero":
        put_file(path, "hiberfil.sys", bytes(4096), tmp)
    else:
        raise ToolError("no such damage: " + kind)


KINDS = INDEX_DAMAGE + ("boot-zero", "mft-lcn", "record-tail", "usnjrnl", "mirror0", "dirty", "quota-track", "quota-blocks", "mft-list", "mft-list-first-elsewhere", "mft-list-out", "mft-bitmap-out", "mft-bitmap-split", "empty-runs", "upcase-odd", "logfile-small",
         "logfile-unclean", "logfile-clean", "hiberfil", "hiberfil-zero")


def full_tree(seed=66):
    """The tree the boot checks read: sizes around the resident limit and
    the cluster and page edges, names beyond ASCII and at the length limit,
    a directory whose index needs several levels, directories four deep,
    a WIN32 name with its DOS name, a file of two extents, compressible
    and incompressible data. Returns (dirs, files, two_extents)."""
    import random
    rng = random.Random(seed)
    files = {"hello.txt": b"hello\n", "empty": b"", "one": b"1"}
    for size in (600, 700, 4095, 4096, 4097, 65537, 3 << 20):
        files["s%d" % size] = rng.randbytes(size)
    files["Gr\u00fc\u00dfe.txt"] = b"gruss\n"
    files["N" * 255] = b"long name\n"
    files["\u6f22\u5b57.txt"] = b"cjk\n"
    files["text.txt"] = "".join("line %d of the text\n" % i for i in range(60000)).encode()
    files["zeros.bin"] = bytes(300000)
    files["d1/d2/d3/d4/deep.txt"] = b"four deep\n"
    files["Long Directory Name/x"] = b"x\n"
    for i in range(2000):
        files["many/name%04d" % i] = b"%d\n" % i
    dirs = ["d1", "d1/d2", "d1/d2/d3", "d1/d2/d3/d4", ("Long Directory Name", "LONGDI~1"), "many"]
    return dirs, files, ("two_extents.bin", rng.randbytes(9 * 4096 - 123))


def sparse_tail(path, name, length):
    """The data size of a file grown past what was written: a sparse tail
    whose initialized size stays below it. Its bytes as the host reads them."""
    ino = [l.split()[0] for l in run(["ntfsls", "-i", path]).decode().splitlines() if l.endswith(" " + name)]
    run(["ntfstruncate", path, ino[0], str(length)])
    return run(["ntfscat", path, "/" + name])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--mkntfs", default="-c 4096")
    ap.add_argument("--manifest")
    ap.add_argument("--damage", choices=KINDS)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        try:
            if a.damage:
                damage(a.image, a.damage, tmp)
                return
            dirs, files, two = full_tree()
            files["sparse"] = files["s4097"]
            entries = make(a.image, a.mkntfs.split(), files, tmp, dirs, two)
            tail = sparse_tail(a.image, "sparse", 1 << 20)
            entries = [e for e in entries if e[0] != "sparse"] + manifest(a.image, {"sparse": tail})
            agree(a.image, entries)
        except ToolError as e:
            sys.exit("make_ntfs_images: " + str(e))
    if a.manifest:
        with open(a.manifest, "w") as f:
            for e in entries:
                f.write("%s\t%d\t%s\t%s\n" % e)


if __name__ == "__main__":
    main()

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
import argparse, hashlib, os, re, subprocess, sys, tempfile

SIZE = 64 << 20
LOG_PAGE = 4096


class ToolError(Exception):
    pass


def run(args, ok=(0,)):
    r = subprocess.run(args, capture_output=True)
    if r.returncode not in ok:
        raise ToolError("%s: %s" % (" ".join(args), (r.stderr or r.stdout)[-2000:].decode(errors="replace")))
    return r.stdout


def make(path, mkntfs_opts, files, tmp):
    """A fresh volume holding files (path -> bytes): its manifest."""
    with open(path, "wb") as img:
        img.truncate(SIZE)
    run(["mkntfs", "-F", "-f", "-q", "-T"] + list(mkntfs_opts) + [path])
    src = os.path.join(tmp, "src")
    for name, data in files.items():
        with open(src, "wb") as f:
            f.write(data)
        run(["ntfscp", "-f", "-q", path, src, "/" + name])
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
    listed = run(["ntfsls", "-l", path]).decode(errors="replace")
    for name, size, md5, _ in entries:
        if "/" not in name and not re.search(r"\b%d\b.*\s%s$" % (size, re.escape(name)), listed, re.M):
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


def record(data, n):
    """Record n of $MFT (contiguous, as mkntfs lays out the first ones)
    with its sector tails put back."""
    cs, mft, _, rs = geometry(data)
    r = bytearray(data[mft + n * rs:mft + (n + 1) * rs])
    usa, count = int.from_bytes(r[4:6], "little"), int.from_bytes(r[6:8], "little")
    for i in range(1, count):
        r[i * 512 - 2:i * 512] = r[usa + 2 * i:usa + 2 * i + 2]
    return r


def put_record(data, n, r):
    """Writes record n back (and its mirror copy) under the same usn."""
    cs, mft, mirr, rs = geometry(data)
    r = bytearray(r)
    usa, count = int.from_bytes(r[4:6], "little"), int.from_bytes(r[6:8], "little")
    for i in range(1, count):
        r[usa + 2 * i:usa + 2 * i + 2] = r[i * 512 - 2:i * 512]
        r[i * 512 - 2:i * 512] = r[usa:usa + 2]
    data[mft + n * rs:mft + (n + 1) * rs] = r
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
    _, mft, _, rs = geometry(data)
    for n in range(16, 1024):
        if mft + (n + 1) * rs > len(data):
            break
        r = record(data, n)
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


def set_quota_defaults(data, flags):
    n = find_record(data, "$Quota")
    r = record(data, n)
    for a, t, name in attrs(r):
        if t != 0x90 or name != "$Q":
            continue
        h = value(r, a) + 0x10
        e = h + int.from_bytes(r[h:h + 4], "little")
        while not int.from_bytes(r[e + 12:e + 14], "little") & 2:
            if int.from_bytes(r[e + 0x10:e + 0x14], "little") == 1:
                d = e + int.from_bytes(r[e:e + 2], "little")
                r[d + 4:d + 8] = flags.to_bytes(4, "little")
                put_record(data, n, r)
                return
            e += int.from_bytes(r[e + 8:e + 10], "little")
    raise ToolError("no quota defaults entry")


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
            _, mft, _, rs = geometry(d)
            d[mft + find_record(d, "s4097") * rs + 1022] ^= 0xFF  # the second sector's tail
        patch(path, f)
    elif kind == "dirty":
        patch(path, lambda d: set_volume_flags(d, 1))
    elif kind == "quota-track":
        patch(path, lambda d: set_quota_defaults(d, 0x10))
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


KINDS = ("boot-zero", "mft-lcn", "record-tail", "mirror0", "dirty", "quota-track", "upcase-odd", "logfile-small",
         "logfile-unclean", "logfile-clean", "hiberfil", "hiberfil-zero")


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
            files = {"hello.txt": b"hello\n", "r600": os.urandom(600), "s4097": os.urandom(4097)}
            entries = make(a.image, a.mkntfs.split(), files, tmp)
            agree(a.image, entries)
        except ToolError as e:
            sys.exit("make_ntfs_images: " + str(e))
    if a.manifest:
        with open(a.manifest, "w") as f:
            for e in entries:
                f.write("%s\t%d\t%s\t%s\n" % e)


if __name__ == "__main__":
    main()

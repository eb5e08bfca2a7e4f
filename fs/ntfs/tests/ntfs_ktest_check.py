#!/usr/bin/env python3
"""ktest=ntfs on a scratch copy of a host-made 4 KiB-cluster volume (the
second disk; the first, of 2 KiB clusters, the suite mounts read-only beside it
to see the two share one compression buffer). The suite
puts the bitmap back as it found it, but for the clusters $MFT grew into:
afterwards ntfsfix -n and ntfsresize's consistency pass find nothing, the
free count is the host's less those, and data.bin holds the bytes it set.

  ntfs_ktest_check.py --build DIR
"""
import argparse, os, random, re, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "tests"))
import make_ntfs_images as mk  # noqa: E402


def fail(why):
    print("ntfs_ktest_check: FAIL: " + why)
    sys.exit(1)


def run(args):
    r = subprocess.run(args, capture_output=True)
    if r.returncode:
        fail("%s: %s" % (" ".join(args), (r.stderr or r.stdout)[-2000:].decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def run_bytes(args):
    r = subprocess.run(args, capture_output=True)
    if r.returncode:
        fail("%s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        first, scratch = os.path.join(tmp, "a.img"), os.path.join(tmp, "b.img")
        with open(scratch, "wb") as f:
            f.truncate(64 << 20)
        run(["mkntfs", "-F", "-f", "-q", "-T", "-c", "4096", scratch])
        data = random.Random(5).randbytes(3 * 4096)
        src = os.path.join(tmp, "data.bin")
        with open(src, "wb") as f:
            f.write(data)
        run(["ntfscp", "-f", "-q", scratch, src, "/data.bin"])
        with open(os.path.join(tmp, "small"), "wb") as f:
            f.write(b"resident\n")
        run(["ntfscp", "-f", "-q", scratch, os.path.join(tmp, "small"), "/small"])
        # A sparse file: 4 KiB of data, then holes up to 1 MiB.
        run(["ntfscp", "-f", "-q", scratch, src, "/sparse"])
        ino = [l.split()[0] for l in run(["ntfsls", "-i", scratch]).splitlines() if l.endswith(" sparse")]
        run(["ntfstruncate", scratch, ino[0], str(1 << 20)])
        # The first disk: 2 KiB clusters, sharing the compression buffer.
        with open(first, "wb") as f:
            f.truncate(16 << 20)
        run(["mkntfs", "-F", "-f", "-q", "-T", "-c", "2048", first])
        # The third disk on: $MFT's $DATA split in two under an attribute
        # list; the list in a cluster; $MFT's bitmap in the extent record;
        # $MFT's bitmap in two extents, the second in the extent record.
        splits = []
        for dev, kind in (("sdc", "mft-list"), ("sdd", "mft-list-out"), ("sde", "mft-bitmap-out"),
                          ("sdf", "mft-bitmap-split")):
            split = os.path.join(tmp, dev + ".img")
            try:
                mk.make(split, ["-c", "4096"], {"data.bin": data}, tmp)
                mk.damage(split, kind, tmp)
            except mk.ToolError as e:
                fail("the split volume %s: %s" % (kind, e))
            splits.append((dev, kind, split, re.search(r"Free Clusters: (\d+)", run(["ntfsinfo", "-m", split])).group(1)))
        # The lowest clear bit from 24 of $MFT's bitmap, a byte's lowest only.
        bm = run_bytes(["ntfscat", "-i", "0", "-a", "0xB0", scratch])
        first_rec = next(b * 8 + k for b in range(3, len(bm)) for k in range(8)
                     if not bm[b] >> k & 1 and all(bm[b] >> j & 1 for j in range(k)))
        free = re.search(r"Free Clusters: (\d+)", run(["ntfsinfo", "-m", scratch])).group(1)
        qemu = []
        for n, d in enumerate([first, scratch] + [s[2] for s in splits]):
            qemu += ["-drive", "file=%s,if=none,id=d%d,format=raw" % (d, n),
                     "-device", "ide-hd,drive=d%d,bus=ide.%d" % (n, n)]
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
        out = subprocess.run([tool, "--build", a.build, "--test", "--machine", "q35", "--timeout", "1800",
                              "--qemu", " ".join(qemu), "--", "console=ttyS0,115200", "ktest=ntfs"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", stdin=subprocess.DEVNULL).stdout
        cases = ("zone_order", "freeing", "bit_run_rollback", "attr_set_across_pages", "allocation_changes", "mft_records",
                 "extent_records", "fdatasync_append", "sizes_in_the_record", "no_room_in_the_record", "resident_room", "compression_buffer", "index_lookup", "mft_bitmap_allocation",
                 "refused_record_stays_dirty", "index_block_written_back", "mirrored_record_written_back", "extent_record_written_back",
                 "system_files_held", "attribute_inodes", "mft_growth_under_list", "bitmap_runs_on_demand",
                 "mft_bitmap_growth_split", "base_records")
        if any("ktest: ntfs.%s: ok" % c not in out for c in cases) or not re.search(r"ktest: \d+ passed, 0 failed", out) or "FAIL" in out:
            fail("the suite:\n" + out[-4000:])
        if re.search(r"Oops|BUG:|Kernel panic|general protection|Busy inodes", out):
            fail("the kernel complained:\n" + out[-3000:])
        # The first case mounts the host's volume as it was made.
        counted = re.search(r"ktest: ntfs: free at mount (\d+)", out)
        if not counted or int(counted.group(1)) != int(free):
            fail("free clusters at mount: %s, the host's %s" % (counted and counted.group(1), free))
        got = re.search(r"ktest: ntfs: first record (\d+)", out)
        if not got or int(got.group(1)) != first_rec:
            fail("the first record taken is %s, the host's bitmap says %d" % (got and got.group(1), first_rec))
        # The first record went out of use at sequence 0xFFFF: it holds 1 (the
        # host's ntfsinfo shows records in use only, so the raw record says).
        rec = mk.record(bytearray(open(scratch, "rb").read()), first_rec)
        seq, flags = int.from_bytes(rec[0x10:0x12], "little"), int.from_bytes(rec[0x16:0x18], "little")
        if rec[:4] != b"FILE" or seq != 1 or flags & 1:
            fail("record %d after its free: sequence %d, flags 0x%x" % (first_rec, seq, flags))
        r = subprocess.run(["ntfsfix", "-n", scratch], capture_output=True, text=True)
        if r.returncode:
            fail("ntfsfix -n: " + r.stdout + r.stderr)
        want = data[:4095] + b"\xab" + b"\xcd" * 4098 + data[8194:]
        if run_bytes(["ntfscat", scratch, "/data.bin"]) != want:
            fail("data.bin does not hold the bytes the suite set")
        r = subprocess.run(["ntfsresize", "-i", "-f", "-n", scratch], capture_output=True, text=True)
        said = r.stdout + r.stderr
        if r.returncode or "accounting failed" in said or "inconsistent" in said:
            fail("ntfsresize -i -f -n: " + r.stdout + r.stderr)
        after = re.search(r"Free Clusters: (\d+)", run(["ntfsinfo", "-m", scratch])).group(1)
        # $MFT keeps the clusters it grew into.
        grew = re.search(r"\$MFT (\d+) to (\d+) clusters", out)
        # And $MFT's bitmap those its allocation grew by.
        bm_grew = re.search(r"ktest: ntfs: mft bitmap grew by (\d+) clusters", out)
        if not grew or not bm_grew or int(after) != int(free) - (int(grew.group(2)) - int(grew.group(1))) - int(bm_grew.group(1)):
            fail("free clusters %s before, %s after, $MFT %s, %s" % (free, after, grew and grew.group(0),
                                                                   bm_grew and bm_grew.group(0)))
        # The split volumes: $MFT's new clusters described once, in its last
        # extent, and taken from the free count.
        for dev, kind, split, split_free in splits:
            for args in (["ntfsfix", "-n", split], ["ntfsresize", "-i", "-f", "-n", split]):
                r = subprocess.run(args, capture_output=True, text=True)
                said = r.stdout + r.stderr
                if r.returncode or "accounting failed" in said or "inconsistent" in said:
                    fail("%s on the split volume %s: %s" % (" ".join(args), kind, said))
            after = re.search(r"Free Clusters: (\d+)", run(["ntfsinfo", "-m", split])).group(1)
            if kind == "mft-bitmap-split":
                # Two clusters for $MFT's bitmap: its last extent, in the
                # extent record, ends past them; the first, in record 0,
                # counts them in its allocated size.
                disk = bytearray(open(split, "rb").read())
                cs = mk.geometry(disk)[0]
                ends = re.search(r"split \$MFT bitmap of %s ends at VCN (\d+)" % dev, out)
                last, rec0 = mk.record(disk, mk.MFT_EXTENT_RECORD), mk.record(disk, 0)
                bits = [a for a, t, n in mk.attrs(last) if t == 0xB0 and not n]
                high = bits and int.from_bytes(last[bits[0] + 0x18:bits[0] + 0x20], "little")
                head = [a for a, t, n in mk.attrs(rec0) if t == 0xB0 and not n]
                alloc = head and int.from_bytes(rec0[head[0] + 0x28:head[0] + 0x30], "little")
                if not ends or high != int(ends.group(1)) or alloc != (high + 1) * cs or \
                        int(after) != int(split_free) - 2:
                    fail("split volume %s: the bitmap's last extent ends at VCN %s, its allocation %s, free "
                         "clusters %s before, %s after; the kernel had %s" % (kind, high, alloc, split_free, after,
                                                                             ends and ends.group(0)))
                continue
            grew = re.search(r"split \$MFT of %s (\d+) to (\d+) clusters" % dev, out)
            if not grew or int(after) != int(split_free) - (int(grew.group(2)) - int(grew.group(1))):
                fail("split volume %s: free clusters %s before, %s after, %s" % (kind, split_free, after,
                                                                               grew and grew.group(0)))
            last = mk.record(bytearray(open(split, "rb").read()), mk.MFT_EXTENT_RECORD)
            ext = [a for a, t, n in mk.attrs(last) if t == 0x80 and not n]
            high = ext and int.from_bytes(last[ext[0] + 0x18:ext[0] + 0x20], "little")
            if not ext or high + 1 != int(grew.group(2)):
                fail("split volume %s: the last extent ends at VCN %s, $MFT has %s clusters" % (kind, high,
                                                                                              grew.group(2)))
            # Where the extent record holds $MFT's bitmap too, the grown
            # bitmap's sizes reached it beside the new runs.
            said = re.search(r"split \$MFT bitmap of %s in record (\d+): (\d+) (\d+) (\d+)" % dev, out)
            if kind == "mft-bitmap-out":
                bits = [a for a, t, n in mk.attrs(last) if t == 0xB0 and not n]
                sizes = bits and [int.from_bytes(last[bits[0] + o:bits[0] + o + 8], "little") for o in (0x28, 0x30, 0x38)]
                if not said or int(said.group(1)) != mk.MFT_EXTENT_RECORD or \
                        sizes != [int(said.group(k)) for k in (2, 3, 4)]:
                    fail("split volume %s: $MFT's bitmap in record %d is %s, the kernel had %s" % (
                        kind, mk.MFT_EXTENT_RECORD, sizes, said and said.group(0)))
    print("ntfs_ktest_check: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Data through QEMU's usb-storage: a host-made ext2 disk (mke2fs -d with a
seeded 3 MiB file and a small tree) on EHCI, on OHCI or behind a hub at
OHCI port 2; the guest prints its files' sums, copies the seeded file and
unmounts. The sums must equal the host's, the unmounted disk passes
e2fsck -fn and debugfs's copy equals the seeded file. With --raw a second
disk carries seeded patterns in its first and last sectors, whose sums
the guest prints. The driver's /proc text and "max_sectors" are checked
on the way. With --pcap QEMU captures the ext2 disk's traffic: every
command block wrapper the kernel sends is 31 bytes, their tags rise by one
from 1, and no command starts before the status of the one before it came
(the firmware's own commands before it are not looked at).

  usb_storage_data_check.py --build DIR --bus ehci|ohci|hub [--raw] [--pcap]
"""
import argparse, hashlib, os, random, re, struct, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "tests"))
from boot_check import HANG_FACTOR  # noqa: E402

# The run takes at most 200 s on an idle host; a loaded one is called hung
# only at HANG_FACTOR times that, as boot_check.py does.
HANG = 200 * HANG_FACTOR

BUSES = {
    "ehci": ("-device usb-ehci,id=hc", "bus=hc.0", "bus=hc.0", "Transport: Bulk"),
    "ohci": ("-device pci-ohci,id=hc", "bus=hc.0,port=1", "bus=hc.0,port=3", "Transport: Bulk"),
    "hub": ("-device pci-ohci,id=hc -device usb-hub,bus=hc.0,port=2", "bus=hc.0,port=2.4", "bus=hc.0,port=1",
            "Transport: Bulk"),
}
PROC = ["   Host scsi0: usb-storage", "       Vendor: QEMU", "      Product: QEMU USB HARDDRIVE",
        "     Protocol: Transparent SCSI", "    Transport: Bulk", "       Quirks:"]


def fail(why):
    print("usb_storage_data_check: FAIL: " + why)
    sys.exit(1)


def make_tree(root, rng):
    files = {"seed/big": rng.randbytes(3 << 20)}
    for d in range(3):
        for f in range(4):
            files["tree/d%d/f%d" % (d, f)] = rng.randbytes(rng.randrange(0, 70000))
    files["tree/empty"] = b""
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def check_output(out, files, raw_sums, a):
    sums = dict((m.group(2), m.group(1)) for m in re.finditer(r"bb_usb_storage: sum ([0-9a-f]{32})  \./(\S+)", out))
    for name, data in files.items():
        if sums.get(name) != hashlib.md5(data).hexdigest():
            fail("%s: guest sum %s, host %s" % (name, sums.get(name), hashlib.md5(data).hexdigest()))
    for line in PROC:
        if "bb_usb_storage: proc /proc/scsi/usb-storage/0:" + line + "\n" not in out:
            fail("the /proc text lacks %r" % line)
    for want in ("max_sectors 240", "max_sectors 1025 refused", "max_sectors 1024 taken: 1024"):
        if "bb_usb_storage: " + want not in out:
            fail("no %r" % want)
    for where, s in raw_sums.items():
        if "bb_usb_storage: raw %s %s" % (where, s) not in out:
            fail("raw %s sector: wanted sum %s" % (where, s))


def check_capture(path):
    """The Bulk-Only wrappers in a usbmon-format capture, in order."""
    data = open(path, "rb").read()
    at, tags, open_tag, statuses = 24, [], None, 0
    while at + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        rec = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(rec) < 64:
            continue
        kind, xfer, ep = rec[8], rec[9], rec[10]
        length, payload = struct.unpack_from("<i", rec, 32)[0], rec[64:]
        if xfer != 3:
            continue
        if kind == ord("S") and not ep & 0x80 and payload[:4] == b"USBC":
            if length != 31:
                fail("a CBW of %d bytes" % length)
            tag = struct.unpack_from("<I", payload, 4)[0]
            if not tags and tag != 1:
                continue  # the firmware's own commands before the kernel's first
            if tag == open_tag:
                continue  # the controller offering the same packet again
            if open_tag is not None:
                fail("a command started while tag %d had no status" % open_tag)
            if tags and tag != tags[-1] + 1:
                fail("tag %d after %d" % (tag, tags[-1]))
            tags.append(tag)
            open_tag = tag
        elif tags and kind == ord("C") and ep & 0x80 and payload[:4] == b"USBS" and len(payload) >= 13:
            if struct.unpack_from("<I", payload, 4)[0] != open_tag:
                fail("a status for tag %d while %s was open" % (struct.unpack_from("<I", payload, 4)[0], open_tag))
            open_tag = None
            statuses += 1
    if len(tags) < 100 or statuses < len(tags) - 1:
        fail("the capture holds %d commands and %d statuses" % (len(tags), statuses))


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--bus", choices=sorted(BUSES), required=True)
    ap.add_argument("--raw", action="store_true")
    ap.add_argument("--pcap", action="store_true")
    a = ap.parse_args()
    rng = random.Random(61)
    hc, port0, port1, _ = BUSES[a.bus]
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "qemu-run")
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        files = make_tree(root, rng)
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["mke2fs", "-F", "-q", "-t", "ext2", "-d", root, disk], check=True, capture_output=True)
        capture = os.path.join(tmp, "disk.pcap")
        qemu = "%s -drive if=none,id=d0,file=%s,format=raw -device usb-storage,%s,drive=d0%s" % (
            hc, disk, port0, ",pcap=" + capture if a.pcap else "")
        raw_sums = {}
        if a.raw:
            raw = os.path.join(tmp, "raw.img")
            first, last = rng.randbytes(512), rng.randbytes(512)
            with open(raw, "wb") as f:
                f.write(first)
                f.seek((16 << 20) - 512)
                f.write(last)
            raw_sums = {"first": hashlib.md5(first).hexdigest(), "last": hashlib.md5(last).hexdigest()}
            qemu += " -drive if=none,id=d1,file=%s,format=raw -device usb-storage,%s,drive=d1" % (raw, port1)
        cmd = [run, "--build", a.build, "--test", "--timeout", str(HANG), "--qemu", qemu, "--",
               "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200", "usb_storage.delay_use=0",
               "rdinit=/bb/sh", "/bb/usb_storage"] + (["raw"] if a.raw else []) + ["PATH=/bb:/utest"]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                             errors="replace").stdout
        if "bb_usb_storage: done" not in out:
            open(os.path.join(a.build, "usb_storage_data_check.log"), "w").write(out)
            fail("the guest did not finish (log in usb_storage_data_check.log):\n" + "\n".join(out.splitlines()[-40:]))
        check_output(out, files, raw_sums, a)
        fsck = subprocess.run(["e2fsck", "-fn", disk], capture_output=True, text=True)
        if fsck.returncode != 0:
            fail("e2fsck -fn: exit %d\n%s" % (fsck.returncode, fsck.stdout))
        copy = os.path.join(tmp, "copy")
        subprocess.run(["debugfs", "-R", "dump /copy %s" % copy, disk], check=True, capture_output=True)
        if open(copy, "rb").read() != files["seed/big"]:
            fail("debugfs's /copy differs from the seeded file")
        if a.pcap:
            check_capture(capture)
    print("usb_storage_data_check: ok")


if __name__ == "__main__":
    main()

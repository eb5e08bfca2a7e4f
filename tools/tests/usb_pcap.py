#!/usr/bin/env python3
"""Read QEMU's pcap= capture of a USB device (the usbmon record format) and
check what the guest sent it.

  usb_pcap.py CAPTURE [--zlp-after N] [--wrappers] [--chosen-config K] [--dump] [--run COMMAND...]

--zlp-after N: a zero-length bulk OUT submission follows a bulk OUT of N
       bytes on the same endpoint (N a multiple of the packet size), and
       both completed without error.
--wrappers: every Bulk-Only command wrapper the guest sent is 31 bytes
       and is answered, in order, by a 13-byte status with its tag, before
       the next command starts.
--chosen-config K: the guest's last SET_CONFIGURATION takes the value of
       the K-th configuration the device listed (from 0).
--dump: print one line per record.
--run COMMAND...: first remove CAPTURE and run COMMAND (a boot whose QEMU
       writes CAPTURE), which must succeed.
A module too: records(path) gives the records as Record tuples,
descriptor_replies(records) the descriptors the device sent.
"""
import argparse, collections, os, struct, subprocess, sys

Record = collections.namedtuple(
    "Record", "kind xfer ep devnum busnum status length setup data")
XFER_ISO, XFER_INT, XFER_CONTROL, XFER_BULK = range(4)
CBW, CSW = b"USBC", b"USBS"
GET_DESCRIPTOR, SET_CONFIGURATION = 6, 9


def records(path):
    data = open(path, "rb").read()
    if len(data) < 24:
        raise ValueError("%s: no pcap header" % path)
    magic, linktype = struct.unpack_from("<I", data, 0)[0], struct.unpack_from("<I", data, 20)[0]
    if magic != 0xa1b2c3d4 or linktype not in (189, 220):
        raise ValueError("%s: not a little-endian usbmon capture" % path)
    at, out = 24, []
    while at + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        rec = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(rec) < 64:
            continue
        kind, xfer, ep, devnum, busnum = chr(rec[8]), rec[9], rec[10], rec[11], struct.unpack_from("<H", rec, 12)[0]
        status, length = struct.unpack_from("<iI", rec, 28)
        setup = rec[40:48] if rec[14] == 0 else None
        out.append(Record(kind, xfer, ep, devnum, busnum, status, length, setup, rec[64:]))
    return out


def fail(why):
    print("usb_pcap: FAIL: " + why)
    sys.exit(1)


def check_zlp_after(recs, n):
    # Submissions and completions of bulk OUT, in capture order.
    outs = [r for r in recs if r.xfer == XFER_BULK and not r.ep & 0x80]
    for i, r in enumerate(outs):
        if r.kind != "S" or r.length != n:
            continue
        later = [x for x in outs[i + 1:] if x.ep == r.ep]
        subs = [x for x in later if x.kind == "S"]
        if not subs or subs[0].length != 0:
            continue
        # QEMU's completions of OUT packets carry no length: the status tells.
        done = [x for x in later if x.kind in "CE"]
        if len(done) < 2 or done[0].status or done[1].status:
            fail("the %d-byte OUT or its zero-length packet did not complete: %s" %
                 (n, [x.status for x in done[:2]]))
        print("usb_pcap: zero-length packet after %d bytes on endpoint %d" % (n, r.ep))
        return
    fail("no zero-length bulk OUT right after one of %d bytes" % n)


def check_wrappers(recs):
    open_tag, commands = None, 0
    for r in recs:
        if r.xfer != XFER_BULK:
            continue
        if r.kind == "S" and not r.ep & 0x80 and r.data[:4] == CBW:
            tag = struct.unpack_from("<I", r.data, 4)[0]
            if r.length != 31:
                fail("a command wrapper of %d bytes" % r.length)
            if open_tag is not None and tag != open_tag:
                fail("tag %#x started while %#x had no status" % (tag, open_tag))
            open_tag, commands = tag, commands + (tag != open_tag)
        elif r.kind == "C" and r.ep & 0x80 and r.data[:4] == CSW:
            tag = struct.unpack_from("<I", r.data, 4)[0]
            if len(r.data) != 13:
                fail("a status wrapper of %d bytes" % len(r.data))
            if tag != open_tag:
                fail("a status for tag %#x while %s was open" % (tag, open_tag))
            open_tag = None
    if commands == 0 or open_tag is not None:
        fail("%d commands, tag %s left without status" % (commands, open_tag))
    print("usb_pcap: %d command wrappers answered in order" % commands)


def descriptor_replies(recs):
    """The last completed reply to each GET_DESCRIPTOR (type, index) on
    endpoint 0, whole: a configuration only when wTotalLength arrived."""
    got, pending = {}, None
    for r in recs:
        if r.xfer != XFER_CONTROL:
            continue
        if r.kind == "S" and r.setup:
            pending = r.setup
            continue
        if r.kind != "C" or pending is None or r.status != 0:
            continue
        req_type, req, value = pending[0], pending[1], struct.unpack_from("<H", pending, 2)[0]
        pending = None
        if req_type != 0x80 or req != GET_DESCRIPTOR:
            continue
        kind, index, data = value >> 8, value & 0xff, r.data[:r.length]
        if kind == 1 and len(data) == 18:
            got[(1, 0)] = data
        elif kind == 2 and len(data) >= 4 and len(data) == struct.unpack_from("<H", data, 2)[0]:
            got[(2, index)] = data
    return got


def check_chosen_config(recs, k):
    """The guest's last SET_CONFIGURATION takes the k-th listed configuration."""
    got = descriptor_replies(recs)
    if (2, k) not in got:
        fail("configuration %d not captured whole" % k)
    want = got[(2, k)][5]
    sets = [r.setup for r in recs if r.kind == "S" and r.setup and r.setup[0] == 0 and r.setup[1] == SET_CONFIGURATION]
    if not sets or struct.unpack_from("<H", sets[-1], 2)[0] != want:
        fail("SET_CONFIGURATION %s, not %d" % ([struct.unpack_from("<H", s, 2)[0] for s in sets], want))
    print("usb_pcap: configuration #%d (listed %d of %d) set" % (want, k + 1, got[(1, 0)][17] if (1, 0) in got else 0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("capture")
    ap.add_argument("--zlp-after", type=int)
    ap.add_argument("--wrappers", action="store_true")
    ap.add_argument("--dump", action="store_true")
    ap.add_argument("--chosen-config", type=int)
    argv = sys.argv[1:]
    run = argv[argv.index("--run") + 1:] if "--run" in argv else []
    a = ap.parse_args(argv[:len(argv) - len(run) - (1 if run else 0)])
    if run:
        if os.path.exists(a.capture):
            os.unlink(a.capture)
        if subprocess.call(run) != 0:
            fail("the boot failed")
    try:
        recs = records(a.capture)
    except (OSError, ValueError) as e:
        fail(str(e))
    if a.dump:
        for r in recs:
            print(r.kind, r.xfer, "%02x" % r.ep, r.devnum, r.status, r.length,
                  r.setup.hex() if r.setup else "-", r.data[:32].hex())
    if a.zlp_after is not None:
        check_zlp_after(recs, a.zlp_after)
    if a.wrappers:
        check_wrappers(recs)
    if a.chosen_config is not None:
        check_chosen_config(recs, a.chosen_config)
    print("usb_pcap: ok")


if __name__ == "__main__":
    main()

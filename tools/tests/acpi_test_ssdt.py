#!/usr/bin/env python3
"""Writes the SSDT the ACPI boot checks hand QEMU with -acpitable: a power
resource a device lists in _PR0, a device whose _STA never ends its While,
one whose _STA holds an opcode AML does not have, a dock station with a
device whose _EJD names it, and an embedded controller on 0x62/0x66.
With three file names it also writes a table whose load fails with
AE_NOT_FOUND (a field of a region nobody defines) and one to hand in after
it, with a power resource of its own; with four, an SSDT that defines
nothing, handed in many times over."""
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

def pkg(op, body):
    n = len(body) + 1
    if n < 0x40:
        return op + bytes([n]) + body
    n = len(body) + 2
    return op + bytes([0x40 | (n & 0xf), n >> 4]) + body

def name(s):
    return s.encode()

def method(n, body, argc=0):
    return pkg(b"\x14", name(n) + bytes([argc]) + body)

def device(n, body):
    return pkg(b"\x5b\x82", name(n) + body)

def string(s):
    return b"\x0d" + s.encode() + b"\x00"

def named(n, v):
    return b"\x08" + name(n) + v

ret0 = b"\xa4\x00"
power = pkg(b"\x5b\x84", name("PRS0") + b"\x00\x00\x00" +
            method("_STA", ret0) + method("_ON_", b"") + method("_OFF", b""))
with_pr0 = device("PRD0", named("_HID", string("QTST0001")) + named("_PR0", pkg(b"\x12", b"\x01" + name("PRS0"))))
endless = device("LOOP", named("_HID", string("QTST0002")) + method("_STA", pkg(b"\xa2", b"\x01")))
bad_op = device("BADO", named("_HID", string("QTST0003")) + method("_STA", b"\x02" + ret0))
def integer(v):
    return b"\x0a" + bytes([v])

def buffer(data):
    return pkg(b"\x11", integer(len(data)) + data)

def store(value, target):
    return b"\x70" + value + target

arg0 = b"\x68"
# The dock is present while DSTA is 1; _EJ0 takes it away.
dock = (named("DSTA", b"\x01") +
        device("DCK0", named("_HID", string("QTST0010")) + named("_UID", integer(5)) +
               method("_DCK", store(arg0, name("DCKA")) + b"\xa4\x01", 1) +
               named("DCKA", integer(9)) +
               method("_STA", b"\xa4" + name("DSTA")) +
               method("_EJ0", store(b"\x00", name("DSTA")), 1)) +
        device("DEP0", named("_HID", string("QTST0004")) + named("_EJD", string("\\_SB_.DCK0"))))
io = lambda port: bytes([0x47, 0x01, port, 0x00, port, 0x00, 0x00, 0x01])
ec = device("EC0_", named("_HID", string("PNP0C09")) +
            named("_CRS", buffer(io(0x62) + io(0x66) + b"\x79\x00")) + named("_GPE", integer(3)))
body = pkg(b"\x10", b"\\" + name("_SB_") + power + with_pr0 + endless + bad_op + dock + ec)

def ssdt(table_id, body):
    hdr = bytearray(36)
    hdr[0:4] = b"SSDT"
    hdr[8] = 1
    hdr[10:16] = b"QUARN "
    hdr[16:24] = table_id
    table = hdr + body
    table[4:8] = len(table).to_bytes(4, "little")
    table[9] = (-sum(table)) & 0xff
    return table

open(sys.argv[1], "wb").write(ssdt(b"TESTSSDT", body))
if len(sys.argv) > 3:
    # Field(NORG, AnyAcc, NoLock, Preserve) { FLD0, 8 }: NORG is nowhere.
    missing = pkg(b"\x5b\x81", name("NORG") + b"\x01" + name("FLD0") + b"\x08")
    open(sys.argv[2], "wb").write(ssdt(b"NOTFOUND", missing))
    power1 = pkg(b"\x5b\x84", name("PRS1") + b"\x00\x00\x00" +
                 method("_STA", ret0) + method("_ON_", b"") + method("_OFF", b""))
    with_pr1 = device("PRD1", named("_HID", string("QTST0005")) +
                      named("_PR0", pkg(b"\x12", b"\x01" + name("PRS1"))))
    open(sys.argv[3], "wb").write(ssdt(b"AFTERNF ", pkg(b"\x10", b"\\" + name("_SB_") + power1 + with_pr1)))
if len(sys.argv) > 4:
    open(sys.argv[4], "wb").write(ssdt(b"EMPTY   ", b""))

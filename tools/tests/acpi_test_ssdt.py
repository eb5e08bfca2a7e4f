#!/usr/bin/env python3
"""Writes the SSDT the ACPI boot checks hand QEMU with -acpitable: a power
resource a device lists in _PR0, a device whose _STA never ends its While,
and one whose _STA holds an opcode AML does not have."""
import sys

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
body = pkg(b"\x10", b"\\" + name("_SB_") + power + with_pr0 + endless + bad_op)

hdr = bytearray(36)
hdr[0:4] = b"SSDT"
hdr[8] = 1
hdr[10:16] = b"QUARN "
hdr[16:24] = b"TESTSSDT"
table = hdr + body
table[4:8] = len(table).to_bytes(4, "little")
table[9] = (-sum(table)) & 0xff
open(sys.argv[1], "wb").write(table)

#!/usr/bin/env python3
"""Writes an SSDT that gives q35's AHCI function (00:1f.2, which QEMU's
own tables leave out) a node with one SATA port child (address 0x0000FFFF):
its _SDD keeps the buffer it is given in SDDB, and its _GTF returns SET
FEATURES transfer mode UDMA5, SET FEATURES write cache on and a task file
of seven zero bytes.
Usage: ata_ssdt.py OUT"""
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)


def pkg(op, body):
    n = len(body) + 1
    if n < 0x40:
        return op + bytes([n]) + body
    n = len(body) + 2
    if n < 0x1000:
        return op + bytes([0x40 | (n & 0xf), n >> 4]) + body
    n = len(body) + 3
    return op + bytes([0x80 | (n & 0xf), (n >> 4) & 0xff, n >> 12]) + body


def dword(v):
    return b'\x0c' + v.to_bytes(4, 'little')


def named(n, v):
    return b'\x08' + n.encode() + v


def method(n, argc, body):
    return pkg(b'\x14', n.encode() + bytes([argc]) + body)


def device(n, body):
    return pkg(b'\x5b\x82', n.encode() + body)


def buffer(data):
    return pkg(b'\x11', b'\x0a' + bytes([len(data)]) + data)


# feature, count, LBA low, mid, high, device, command
GTF = bytes([0x03, 0x45, 0, 0, 0, 0xa0, 0xef,
             0x02, 0x00, 0, 0, 0, 0xa0, 0xef,
             0, 0, 0, 0, 0, 0, 0])


def table():
    port = device('PRT0', named('_ADR', dword(0x0000ffff)) + named('SDDB', b'\x00') +
                  method('_SDD', 1, b'\x9d\x68SDDB') +  # CopyObject (Arg0, SDDB)
                  method('_GTF', 0, b'\xa4' + buffer(GTF)))
    sata = device('SATA', named('_ADR', dword(0x001f0002)) + port)
    body = pkg(b'\x10', b'\\\x2e_SB_PCI0' + sata)
    hdr = bytearray(36)
    hdr[0:4] = b'SSDT'
    hdr[8] = 1
    hdr[10:16] = b'QUARN '
    hdr[16:24] = b'ATASSDT '
    t = hdr + body
    t[4:8] = len(t).to_bytes(4, 'little')
    t[9] = (-sum(t)) & 0xff
    return bytes(t)


if __name__ == '__main__':
    with open(sys.argv[1], 'wb') as f:
        f.write(table())

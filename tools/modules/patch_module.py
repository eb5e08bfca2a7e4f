#!/usr/bin/env python3
"""Writes a bad copy of a good module, for the loader's refusals.

  patch_module.py IN OUT KIND
KIND: crc:SYMBOL (that "__versions" entry's checksum changed),
      vermagic:TEXT (the vermagic value replaced, NUL-padded to its length),
      param:OFFSET (the addend of the first "__param" relocation at OFFSET
      within its 40-byte record moved by 2**56, out of the module).
"""
import struct
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)


def sections(d):
    (shoff,) = struct.unpack_from('<Q', d, 0x28)
    shnum, shstrndx = struct.unpack_from('<HH', d, 0x3c)
    hdrs = [struct.unpack_from('<IIQQQQIIQQ', d, shoff + 64 * i) for i in range(shnum)]
    names_off = hdrs[shstrndx][4]
    out = {}
    for h in hdrs:
        name = d[names_off + h[0]:d.index(b'\0', names_off + h[0])].decode()
        out[name] = (h[4], h[5])
    return out


def move_param_addend(d, secs, src, field):
    off, size = secs['.rela__param']
    for e in range(off, off + size, 24):
        r_offset, _, addend = struct.unpack_from('<QQq', d, e)
        if r_offset % 40 == field:
            struct.pack_into('<q', d, e + 16, addend + (1 << 56))
            return
    sys.exit('%s: no parameter relocation at offset %d' % (src, field))


def main(src, dst, kind):
    d = bytearray(open(src, 'rb').read())
    secs = sections(d)
    what, arg = kind.split(':', 1)
    if what == 'crc':
        off, size = secs['__versions']
        for e in range(off, off + size, 64):
            if d[e + 8:e + 64].split(b'\0')[0] == arg.encode():
                (crc,) = struct.unpack_from('<Q', d, e)
                struct.pack_into('<Q', d, e, crc ^ 1)
                break
        else:
            sys.exit('%s: no version entry for %s' % (src, arg))
    elif what == 'vermagic':
        off, size = secs['.modinfo']
        key = b'vermagic='
        at = d.index(key, off, off + size) + len(key)
        end = d.index(b'\0', at)
        new = arg.encode()
        if len(new) > end - at:
            sys.exit('%s: the new vermagic is longer than the old' % src)
        d[at:end] = new + b'\0' * (end - at - len(new))
    elif what == 'param':
        move_param_addend(d, secs, src, int(arg))
    else:
        sys.exit('unknown kind %s' % kind)
    open(dst, 'wb').write(d)


if __name__ == '__main__':
    main(*sys.argv[1:])

#!/usr/bin/env python3
"""Boots the test image with utest=core_dump and checks the core the runner
printed in base64: a gzip stream whose content is an ELF core of the
crashed child.

  core_check.py --build DIR
"""
import argparse, base64, gzip, os, re, struct, subprocess, sys


def fail(why):
    print("core_check: FAIL: " + why)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu-run")
    out = subprocess.run([run, "--build", a.build, "--test", "--timeout", "90", "--",
                          "earlyprintk=serial,ttyS0,115200,keep", "utest=core_dump"],
                         capture_output=True, text=True, errors="replace").stdout
    m = re.search(r"utest: core pid (\d+)\n.*?utest: core base64 begin\n(.*?)utest: core base64 end", out, re.S)
    if not m or "utest: core_dump: ok" not in out:
        fail("the runner printed no core:\n" + out[-2000:])
    pid = int(m.group(1))
    raw = base64.b64decode("".join(l for l in m.group(2).splitlines() if re.fullmatch(r"[A-Za-z0-9+/=]+", l)))
    if raw[:10] != bytes([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3]):
        fail("gzip header %s" % raw[:10].hex())
    core = gzip.decompress(raw)
    if core[:4] != b"\x7fELF" or core[4] != 2:
        fail("not a 64-bit ELF file")
    e_type, e_machine = struct.unpack_from("<HH", core, 16)
    e_phoff, = struct.unpack_from("<Q", core, 32)
    e_phentsize, e_phnum = struct.unpack_from("<HH", core, 54)
    if e_type != 4 or e_machine != 62 or e_phentsize != 56:
        fail("type %d machine %d phentsize %d" % (e_type, e_machine, e_phentsize))
    phdrs = [struct.unpack_from("<IIQQQQQQ", core, e_phoff + 56 * i) for i in range(e_phnum)]
    if phdrs[0][0] != 4:
        fail("the first program header is not the notes")
    notes, off = [], phdrs[0][2]
    end = off + phdrs[0][5]
    while off < end:
        namesz, descsz, ntype = struct.unpack_from("<III", core, off)
        name = core[off + 12:off + 12 + namesz - 1].decode()
        desc_at = off + 12 + ((namesz + 3) & ~3)
        notes.append((name, ntype, core[desc_at:desc_at + descsz]))
        off = desc_at + ((descsz + 3) & ~3)
    types = [(n, t) for n, t, _ in notes]
    if types[:3] != [("CORE", 1), ("CORE", 3), ("CORE", 6)]:
        fail("notes %s" % types)
    prstatus, psinfo, auxv = notes[0][2], notes[1][2], notes[2][2]
    signo, = struct.unpack_from("<i", prstatus, 0)
    pr_pid, = struct.unpack_from("<i", prstatus, 32)
    if len(prstatus) != 336 or signo != 11 or pr_pid != pid:
        fail("prstatus: %d bytes, signal %d, pid %d (wanted %d)" % (len(prstatus), signo, pr_pid, pid))
    if len(psinfo) != 136 or not psinfo[56:].startswith(b"/init"):
        fail("psinfo arguments %r" % psinfo[56:])
    words = struct.unpack("<%dQ" % (len(auxv) // 8), auxv)
    if len(words) < 2 or words[-2:] != (0, 0) or 6 not in words[0::2]:
        fail("auxv %s" % (words,))
    loads = [p for p in phdrs[1:] if p[0] == 1]
    if not any(p[3] == 0xffffffffff600000 for p in loads):
        fail("no segment for the vsyscall page")
    if b"utest core marker 7f3a" not in core:
        fail("the program's marker is not in the core")
    for p in loads:
        if p[2] + p[5] > len(core) or p[2] % 4096:
            fail("segment at %x: offset %x size %x past the end" % (p[3], p[2], p[5]))
    print("core_check: ok: %d bytes, %d segments, %d notes" % (len(core), len(loads), len(notes)))


if __name__ == "__main__":
    main()

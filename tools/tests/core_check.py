#!/usr/bin/env python3
"""Boots the test image with utest=core_dump and checks the cores the runner
printed in base64: a gzip stream whose content is an ELF core of the
crashed child, and the uncompressed core of a second such child. With --ia32 PROGRAM the case is ia32_core_dump: the core is
an i386 one of PROGRAM, whose registers at its fault are known.

  core_check.py --build DIR [--ia32 PROGRAM]
"""
import argparse, base64, gzip, os, re, shutil, struct, subprocess, sys, tempfile, zlib

# The runs' limits stretch as boot_check.py's do: a loaded host runs QEMU
# several times slower, and only a hang should reach them.
from boot_check import HANG_FACTOR


def fail(why):
    print("core_check: FAIL: " + why)
    sys.exit(1)


# The notes at off: (name, type, data) each; the first three are the
# status, the process record and the auxiliary vector.
def read_notes(core, off, size):
    notes, end = [], off + size
    while off < end:
        namesz, descsz, ntype = struct.unpack_from("<III", core, off)
        name = core[off + 12:off + 12 + namesz - 1].decode()
        desc_at = off + 12 + ((namesz + 3) & ~3)
        notes.append((name, ntype, core[desc_at:desc_at + descsz]))
        off = desc_at + ((descsz + 3) & ~3)
    types = [(n, t) for n, t, _ in notes]
    if types[:3] != [("CORE", 1), ("CORE", 3), ("CORE", 6)]:
        fail("notes %s" % types)
    return notes


def fetch_core(run, a):
    out = subprocess.run([run, "--build", a.build, "--test", "--timeout", str(90 * HANG_FACTOR), "--",
                          "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                          "utest=ia32_core_dump" if a.ia32 else "utest=core_dump"],
                         capture_output=True, text=True, errors="replace").stdout
    m = re.search(r"utest: core pid (\d+)\n.*?utest: core base64 begin\n(.*?)utest: core base64 end", out, re.S)
    if not m or ("utest: ia32_core_dump: ok" if a.ia32 else "utest: core_dump: ok") not in out:
        fail("the runner printed no core:\n" + out[-2000:])
    pid = int(m.group(1))
    lines = m.group(2).splitlines()
    odd = [l for l in lines if not re.fullmatch(r"[A-Za-z0-9+/=]+", l)]
    raw = base64.b64decode("".join(l for l in lines if re.fullmatch(r"[A-Za-z0-9+/=]+", l)))
    if raw[:10] != bytes([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3]):
        return pid, None, "gzip header %s" % raw[:10].hex()
    try:
        core = gzip.decompress(raw)
    except (OSError, EOFError, zlib.error) as e:
        return pid, None, "%s; %d lines not base64, the first %r" % (e, len(odd), odd[:2])
    if not a.ia32:
        p = re.search(r"utest: plain core pid (\d+) size (\d+)\n.*?utest: core base64 begin\n(.*?)utest: core base64 end",
                      out, re.S)
        if not p:
            fail("the runner printed no uncompressed core")
        # It has no check of its own: damage shows as a line not base64.
        plain_lines = p.group(3).splitlines()
        if not all(re.fullmatch(r"[A-Za-z0-9+/=]+", l) for l in plain_lines):
            return pid, None, "the uncompressed core has lines not base64"
        plain = base64.b64decode("".join(plain_lines))
        return pid, (core, int(p.group(1)), int(p.group(2)), plain, out), None
    return pid, core, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--ia32")
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu-run")
    # The core crosses the emulated serial line; a transfer that arrives
    # damaged (its gzip check fails) is tried once more, and says so.
    for attempt in range(2):
        pid, core, why = fetch_core(run, a)
        if core is not None:
            break
        print("core_check: the core came through the serial line damaged (%s)%s" %
              (why, "; once more" if attempt == 0 else ""))
    if core is None:
        fail(why)
    if a.ia32:
        check_ia32(core, pid, a.ia32)
        return
    core, plain_pid, plain_size, plain, log = core
    phdrs, notes = check_x86_64(core, pid, True)
    # The crash's own registers: the faulting instruction the log names,
    # and the thread pointer the C library set up.
    fault = re.search(r"\[%d\]: segfault at 0 ip ([0-9a-f]+)" % pid, log)
    regs = struct.unpack_from("<27Q", notes[0][2], 112)
    if not fault or regs[16] != int(fault.group(1), 16) or not regs[21]:
        fail("registers: ip %x (the log: %s), fs_base %x" % (regs[16], fault and fault.group(1), regs[21]))
    plain_phdrs, plain_notes = check_x86_64(plain, plain_pid, False)
    # The two forks of one parent have its mappings: the uncompressed core
    # up to its pages is the unpacked one's but for the notes' contents;
    # the unpacked one holds every page, a skipped one as zeros, where the
    # uncompressed one may end before skipped pages.
    data_at = min(p[2] for p in phdrs if p[0] == 1)
    notes_end = phdrs[0][2] + phdrs[0][5]
    if plain[:phdrs[0][2]] != core[:phdrs[0][2]]:
        fail("the uncompressed core's headers differ from the unpacked one's")
    if [(n, t, len(d)) for n, t, d in plain_notes] != [(n, t, len(d)) for n, t, d in notes]:
        fail("notes %s, unpacked %s" % ([(n, t, len(d)) for n, t, d in plain_notes],
                                        [(n, t, len(d)) for n, t, d in notes]))
    if len(plain) != data_at or any(core[notes_end:data_at]) or any(plain[notes_end:]):
        fail("the notes are not padded with zeros to the pages at %x (%d bytes sent)" % (data_at, len(plain)))
    last = phdrs[-1]
    if len(core) != last[2] + last[5] or not data_at < plain_size <= len(core):
        fail("unpacked %d bytes, uncompressed %d, the last segment ends at %x" % (len(core), plain_size,
                                                                             last[2] + last[5]))
    print("core_check: ok: %d bytes (%d uncompressed), %d segments, %d notes" %
          (len(core), plain_size, len(phdrs) - 1, len(notes)))


# A 64-bit core of the marker's child: its headers and notes; whole when
# the pages came too.
def check_x86_64(core, pid, whole):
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
    notes = read_notes(core, phdrs[0][2], phdrs[0][5])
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
    if whole and b"utest core marker 7f3a" not in core:
        fail("the program's marker is not in the core")
    for p in loads:
        if (whole and p[2] + p[5] > len(core)) or p[2] % 4096:
            fail("segment at %x: offset %x size %x past the end" % (p[3], p[2], p[5]))
    return phdrs, notes


# The i386 core: ELF32 records, 144-byte status with the registers the
# program set before its fault, 124-byte process record, 4-byte auxv words;
# and the host's readelf reads its notes.
I386_REGS = ("ebx", "ecx", "edx", "esi", "edi", "ebp", "eax", "ds", "es", "fs", "gs", "orig_eax", "eip", "cs",
             "eflags", "esp", "ss")


def check_ia32(core, pid, program):
    if core[:4] != b"\x7fELF" or core[4] != 1:
        fail("not a 32-bit ELF file")
    e_type, e_machine = struct.unpack_from("<HH", core, 16)
    e_phoff, = struct.unpack_from("<I", core, 28)
    e_ehsize, e_phentsize, e_phnum = struct.unpack_from("<HHH", core, 40)
    if e_type != 4 or e_machine != 3 or e_phoff != 52 or e_ehsize != 52 or e_phentsize != 32:
        fail("type %d machine %d phoff %d ehsize %d phentsize %d" % (e_type, e_machine, e_phoff, e_ehsize, e_phentsize))
    phdrs = [struct.unpack_from("<8I", core, e_phoff + 32 * i) for i in range(e_phnum)]
    if phdrs[0][0] != 4:
        fail("the first program header is not the notes")
    notes = read_notes(core, phdrs[0][1], phdrs[0][4])
    if [(n, t, len(d)) for n, t, d in notes[3:]] != [("CORE", 2, 108), ("QUARN", 0x46e62b7f, 512),
                                                      ("QUARN", 0x200, 48)]:
        fail("the FPU and TLS notes %s" % [(n, t, len(d)) for n, t, d in notes[3:]])
    # The program's fld1 left 1.0 in ST0, the one register in use (physical
    # register 7): the legacy image has it as the extended one does.
    fsave, fxsave = notes[3][2], notes[4][2]
    one = bytes([0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f])
    twd, = struct.unpack_from("<I", fsave, 8)
    if fsave[28:38] != one or fxsave[32:42] != one or twd & 0xffff != 0x3fff:
        fail("FSAVE image: tags %x, st0 %s, FXSAVE st0 %s" % (twd, fsave[28:38].hex(), fxsave[32:42].hex()))
    tls = [struct.unpack_from("<4I", notes[5][2], 16 * i) for i in range(3)]
    if [r[0] for r in tls] != [12, 13, 14] or not any(r[1:] == (0x12345000, 0xfffff, 0x51) for r in tls):
        fail("TLS records %s" % [tuple(hex(v) for v in r) for r in tls])
    prstatus, psinfo, auxv = notes[0][2], notes[1][2], notes[2][2]
    signo, = struct.unpack_from("<i", prstatus, 0)
    cursig, = struct.unpack_from("<h", prstatus, 12)
    pr_pid, = struct.unpack_from("<i", prstatus, 24)
    if len(prstatus) != 144 or signo != 11 or cursig != 11 or pr_pid != pid:
        fail("prstatus: %d bytes, signal %d/%d, pid %d (wanted %d)" % (len(prstatus), signo, cursig, pr_pid, pid))
    regs = dict(zip(I386_REGS, struct.unpack_from("<17I", prstatus, 72)))
    syms = subprocess.run(["nm", program], capture_output=True, text=True).stdout
    fault_at = int(re.search(r"^([0-9a-f]+) T ia32_fault_at$", syms, re.M).group(1), 16)
    want = {"ebx": 0x1b1b1b1b, "ecx": 0x1c1c1c1c, "edx": 0x1d1d1d1d, "esi": 0x15151515, "edi": 0x1e1e1e1e,
            "ebp": 0x1f1f1f1f, "eax": 0xbad, "eip": fault_at, "cs": 0x23, "ss": 0x2b, "ds": 0x2b, "es": 0x2b}
    wrong = {k: (hex(regs[k]), hex(v)) for k, v in want.items() if regs[k] != v}
    fpvalid, = struct.unpack_from("<i", prstatus, 140)
    if wrong or not regs["eflags"] & 0x200 or fpvalid != 1:
        fail("registers (got, wanted) %s, eflags %x, fpvalid %d" % (wrong, regs["eflags"], fpvalid))
    uid, gid = struct.unpack_from("<HH", psinfo, 8)
    ps_pid, = struct.unpack_from("<i", psinfo, 12)
    if len(psinfo) != 124 or ps_pid != pid or (uid, gid) != (65534, 65534) or not psinfo[28:].startswith(b"ia32_core_fault") \
            or not psinfo[44:].startswith(b"ia32_core_fault"):
        fail("psinfo %r" % psinfo)
    words = struct.unpack("<%dI" % (len(auxv) // 4), auxv)
    if len(words) < 2 or words[-2:] != (0, 0) or 6 not in words[0::2] or words[words.index(6, 0) + 1] != 4096:
        fail("auxv %s" % (words,))
    loads = [p for p in phdrs[1:] if p[0] == 1]
    for p in loads:
        if p[1] + p[4] > len(core) or p[1] % 4096:
            fail("segment at %x: offset %x size %x past the end" % (p[2], p[1], p[4]))
    if not any(p[2] <= regs["esp"] < p[2] + p[5] and p[4] for p in loads):
        fail("no written segment holds the stack pointer %x" % regs["esp"])
    readelf = shutil.which("readelf")
    if readelf:
        with tempfile.NamedTemporaryFile(suffix=".core") as f:
            f.write(core)
            f.flush()
            r = subprocess.run([readelf, "-n", f.name], capture_output=True, text=True)
        fpregset = re.search(r"CORE\s+0x0*6c\s+NT_FPREGSET", r.stdout)
        if r.returncode or "NT_PRSTATUS" not in r.stdout or "NT_PRPSINFO" not in r.stdout or "NT_AUXV" not in r.stdout \
                or not fpregset:
            fail("readelf -n: %s%s" % (r.stdout, r.stderr))
    print("core_check: ok: i386 core, %d bytes, %d segments, %d notes" % (len(core), len(loads), len(notes)))


if __name__ == "__main__":
    main()

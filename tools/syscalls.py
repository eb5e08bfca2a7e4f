#!/usr/bin/env python3
"""The system calls' one declaration (arch/x86/syscalls.list) and what is
made from it.

usage:
  syscalls.py generate LIST OUTDIR
      the handler prototypes, both tables, their sizes and the number
      headers, each file rewritten only when it changes
  syscalls.py rows LIST
      checks the rows alone (what generate checks first)
  syscalls.py libc LIST --cc CC [--partial] [--stamp FILE]
      compiles every row's 64-bit number against the C library's own with
      CC (the C library's compiler); --partial allows a list that does not
      fill the tables (a fixture)
  syscalls.py slots LIST --nm NM IMAGE [--plant-ni SLOT64]
      fails on a slot that gives -ENOSYS although the kernel image has the
      body of its call, and on a not-implemented slot that is not one of
      the fixed ones; --plant-ni turns a 64-bit slot back to
      not-implemented first (the planted case)

Any error names the row (its line and name) and exits 1.
"""
import os
import re
import subprocess
import sys

TABLE64_SIZE = 295
TABLE32_SIZE = 333
KINDS32 = ("native", "wrapper", "fs", "proc", "id16", "legacy", "quiet", "generic")
FLAGS = ("stub", "absent", "void", "ulong")
NI = "sys_ni_syscall"
QUIET = "quiet_ni_syscall"


class RowError(Exception):
    pass


class Arg:
    def __init__(self, kind, type_, name):
        self.kind, self.type, self.name = kind, type_, name

    def c(self):
        if self.kind == "value":
            if "(*)" in self.type:
                return self.type.replace("(*)", "(*%s)" % self.name)
            return "%s %s" % (self.type, self.name)
        if self.kind == "frame":
            return "struct entry_regs *%s" % self.name
        return "user_%s<%s> %s" % (self.kind, self.type, self.name)


class Row:
    def __init__(self, line, nr64, nr32, kind, name64, name32, handler, flags, args):
        self.line, self.nr64, self.nr32, self.kind = line, nr64, nr32, kind
        self.name64, self.name32, self.handler = name64, name32, handler
        self.flags, self.args = flags, args

    @property
    def name(self):
        return self.name64 or self.name32

    def where(self):
        return "line %d, row %s" % (self.line, self.name)

    def implemented(self):
        return "absent" not in self.flags and self.handler not in (NI, QUIET)

    def slot64(self):
        if not self.implemented():
            return NI
        return "stub_" + self.name64 if "stub" in self.flags else self.handler

    def slot32(self):
        if self.kind == "quiet":
            return QUIET
        if not self.implemented():
            return NI
        return "stub32_" + self.name32 if "stub" in self.flags else self.handler

    def ret(self):
        return "void" if "void" in self.flags else "unsigned long" if "ulong" in self.flags else "long"

    def prototype(self):
        args = ", ".join(a.c() for a in self.args) or "void"
        attr = "" if self.ret() == "void" else "[[nodiscard]] "
        return "%s%s %s(%s);" % (attr, self.ret(), self.handler, args)

    def signature(self):
        return (self.ret(), tuple((a.kind, a.type) for a in self.args))


ARG = re.compile(r"^(?:(in|out|inout|frame)\s+)?(.*?)\s*\b(\w+)$")


def parse_arg(text, where):
    text = " ".join(text.split())
    m = re.match(r"^(.*\(\*)(\w+)(\).*)$", text)
    if m:  # a function-pointer value
        return Arg("value", m.group(1) + m.group(3), m.group(2))
    m = ARG.match(text)
    if not m or not m.group(3) or (not m.group(2) and m.group(1) != "frame"):
        raise RowError("%s: argument '%s' is not '[in|out|inout|frame] TYPE NAME'" % (where, text))
    kind, type_, name = m.group(1) or "value", m.group(2), m.group(3)
    if kind != "value" and "*" in type_.rstrip(" const")[-1:]:
        pass
    return Arg(kind, type_, name)


def parse_number(text, size, what, where):
    if text == "-":
        return None
    if not text.isdigit() or int(text) >= size:
        raise RowError("%s: %s number '%s' is not 0 to %d or -" % (where, what, text, size - 1))
    return int(text)


def parse(path):
    rows = []
    with open(path) as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines, 1):
        body = line.split("#", 1)[0].strip()
        if not body:
            continue
        head, _, argtext = body.partition(":")
        words = head.split()
        where = "%s:%d" % (path, i)
        if len(words) < 5:
            raise RowError("%s: a row is 'nr64 nr32 kind name handler [flags] [: arguments]'" % where)
        nr64 = parse_number(words[0], TABLE64_SIZE, "64-bit", where)
        nr32 = parse_number(words[1], TABLE32_SIZE, "32-bit", where)
        kind, names, handler, flags = words[2], words[3], words[4], words[5:]
        name64, _, name32 = names.partition("/")
        name32 = name32 or name64
        where = "%s:%d, row %s" % (path, i, name64)
        if kind != "none" and kind not in KINDS32:
            raise RowError("%s: kind '%s' is not none or one of %s" % (where, kind, ", ".join(KINDS32)))
        if (nr32 is None) != (kind == "none"):
            raise RowError("%s: a row has a 32-bit kind exactly when it has a 32-bit number" % where)
        if nr64 is None and nr32 is None:
            raise RowError("%s: the row has no slot in either table" % where)
        for fl in flags:
            if fl == "raw":
                raise RowError("%s: a handler takes its user pointers typed (in, out, inout); "
                               "'raw' plain pointers are refused" % where)
            if fl not in FLAGS:
                raise RowError("%s: flag '%s' is not one of %s" % (where, fl, ", ".join(FLAGS)))
        args = []
        if argtext.strip() and argtext.strip() != "void":
            args = [parse_arg(a, where) for a in argtext.split(",")]
        row = Row(i, nr64, nr32, kind, name64 if nr64 is not None else None,
                  name32 if nr32 is not None else None, handler, flags, args)
        if row.implemented() and not argtext.strip():
            raise RowError("%s: a built handler lists its arguments (': void' for none)" % where)
        if len(args) > 6:
            raise RowError("%s: more than six arguments" % where)
        rows.append(row)
    return rows


def check_rows(rows, partial=False):
    errors = []
    for size, attr, what in ((TABLE64_SIZE, "nr64", "64-bit"), (TABLE32_SIZE, "nr32", "32-bit")):
        slots = {}
        for r in rows:
            n = getattr(r, attr)
            if n is None:
                continue
            if n in slots:
                errors.append("%s: %s slot %d is also %s's" % (r.where(), what, n, slots[n].where()))
            else:
                slots[n] = r
        missing = [n for n in range(size) if n not in slots]
        if missing and not partial:
            errors.append("%s slots without a row: %s" % (what, ", ".join(map(str, missing))))
    protos = {}
    for r in rows:
        if not r.implemented():
            continue
        if r.handler in protos and protos[r.handler].signature() != r.signature():
            errors.append("%s: %s is declared differently in %s" % (r.where(), r.handler, protos[r.handler].where()))
        protos.setdefault(r.handler, r)
        if r.kind == "native" and r.nr64 is None:
            errors.append("%s: a native 32-bit row runs a 64-bit handler: it needs its 64-bit slot" % r.where())
    if errors:
        raise RowError("\n".join(errors))


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


HEADER = "Generated by tools/syscalls.py from arch/x86/syscalls.list; do not edit."


def handlers_header(rows):
    out = ["#pragma once", "// " + HEADER,
           "// The system-call handlers, one prototype each, as their rows declare them.",
           "#ifdef __cplusplus", "#include <quarn/compiler.h>", "#include <quarn/types.h>", "#include <quarn/signal_types.h>",
           "#include <quarn/user_ptr.h>", "#include <asm/compat.h>",
           "#ifdef QUARN_HOST", '#include "host_timer_names.h"', "#endif", "",
           "typedef long loff_t;", "typedef u16 old_uid_t;", "typedef u16 old_gid_t;",
           "typedef void (*__sighandler_t)(int);", "typedef int clockid_t;", "typedef int timer_t;",
           "struct entry_regs;"]
    structs = set()
    for r in rows:
        for a in r.args:
            for s in re.findall(r"\b(struct|union)\s+(\w+)", a.type):
                structs.add(s)
    out += ["%s %s;" % s for s in sorted(structs)]
    out += ["", "EXTERN_C_BEGIN", "[[nodiscard]] long %s(void);" % NI, "[[nodiscard]] long %s(void);" % QUIET]
    seen = set()
    for r in rows:
        if not r.implemented() or r.handler in seen:
            continue
        seen.add(r.handler)
        slots = ", ".join("%s %d" % (w, n) for w, n in (("64-bit", r.nr64), ("32-bit", r.nr32)) if n is not None)
        out.append("%s // row %s, %s" % (r.prototype(), r.name, slots))
    out += ["EXTERN_C_END", "",
            "// Each argument travels in one register: the tables call every handler",
            "// with six machine words.",
            "namespace syscall_args {",
            "template <typename T> constexpr bool one_register = sizeof(T) <= 8 && __is_trivially_copyable(T);",
            "template <typename R, typename... A> constexpr bool fits(R (*)(A...))",
            "{", "\treturn (one_register<A> && ...);", "}", "} // namespace syscall_args"]
    seen = set()
    for r in rows:
        if not r.implemented() or r.handler in seen:
            continue
        seen.add(r.handler)
        out.append('static_assert(syscall_args::fits(&%s), "%s: an argument of %s does not fit a register");'
                   % (r.handler, "row " + r.name, r.handler))
    out.append("#endif")
    return "\n".join(out) + "\n"


def table(rows, attr, size, slot, title):
    by = {getattr(r, attr): r for r in rows if getattr(r, attr) is not None}
    out = ["/* " + HEADER + " */", "/* " + title + " */"]
    for n in range(size):
        r = by[n]
        out.append("\t.quad %s\t/* %d %s */" % (slot(r), n, r.name64 if attr == "nr64" else r.name32))
    return "\n".join(out) + "\n"


def sizes_header():
    return "\n".join(["#pragma once", "/* " + HEADER + " */",
                      "/* The slots of the two tables: a number at or above these gives -ENOSYS. */",
                      "#define NR_syscalls %d" % TABLE64_SIZE,
                      "#define IA32_NR_syscalls %d" % TABLE32_SIZE]) + "\n"


def numbers_header(rows, attr, prefix, title):
    out = ["#pragma once", "/* " + HEADER + " */", "/* " + title + " */"]
    for r in sorted((r for r in rows if getattr(r, attr) is not None), key=lambda r: getattr(r, attr)):
        name = r.name64 if attr == "nr64" else r.name32
        if name != "-":
            out.append("#define %s%s %d" % (prefix, name, getattr(r, attr)))
    return "\n".join(out) + "\n"


def libc_check(rows):
    """A C file for the C library's compiler: every 64-bit number against the
    library's own, so a row whose number changed fails the build by name."""
    out = ["/* " + HEADER + " */", "#include <sys/syscall.h>", '#include "unistd_64.h"']
    for r in rows:
        if r.nr64 is None:
            continue
        n = r.name64
        out += ["#ifdef SYS_%s" % n,
                '_Static_assert(QUARN_NR_%s == SYS_%s, "row %s (line %d): 64-bit number %d is not the C library number");'
                % (n, n, n, r.line, r.nr64), "#endif"]
    return "\n".join(out) + "\n"


def generate(rows, outdir):
    files = {
        "generated/syscall_handlers.h": handlers_header(rows),
        "generated/syscall_table_64.inc": table(rows, "nr64", TABLE64_SIZE, Row.slot64, "sys_call_table's slots"),
        "generated/ia32_syscall_table.inc": table(rows, "nr32", TABLE32_SIZE, Row.slot32,
                                                  "ia32_syscall_table's slots"),
        "generated/syscall_sizes.h": sizes_header(),
        "generated/unistd_64.h": numbers_header(rows, "nr64", "QUARN_NR_", "64-bit call numbers."),
        "asm/ia32_unistd.h": numbers_header(rows, "nr32", "IA32_NR_", "32-bit call numbers."),
        "generated/syscall_numbers_libc_check.c": libc_check(rows),
    }
    for rel, text in files.items():
        write_if_changed(os.path.join(outdir, rel), text)


# The fixed not-implemented slots: 64-bit ones that lead to the generic
# handler, the 32-bit quiet stubs and generic rows. Any other slot that
# gives -ENOSYS is a row flagged absent whose handler the image lacks.
FIXED_NI64 = {134, 163, 174, 177, 178, 179, 181, 182, 183, 184, 185, 205, 211, 214, 215, 236, 237, 238, 239, 240,
              241, 242, 243, 244, 245, 256, 279, 288}
FIXED_QUIET32 = {17, 31, 32, 35, 44, 53, 56, 58, 98, 112, 127, 130, 134, 137, 167, 188, 189, 222, 223, 251, 273, 285}
FIXED_GENERIC32 = {51, 131, 274, 275, 276, 277, 278, 279, 280, 281, 282, 294, 317}
# The slots whose handler needs the whole register frame, through its stub.
FIXED_STUB64 = {15, 56, 57, 58, 59, 131, 172}
FIXED_STUB32 = {2, 11, 110, 119, 120, 173, 186, 190}


def defined_symbols(nm, image):
    out = subprocess.run([nm, "--defined-only", image], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3}


def check_slots(rows, symbols):
    errors = []
    for r in rows:
        if r.nr64 is not None:
            fixed = r.nr64 in FIXED_NI64
            if fixed and r.slot64() != NI:
                errors.append("%s: 64-bit slot %d must give -ENOSYS" % (r.where(), r.nr64))
            if not fixed and r.slot64() == NI:
                if r.handler == NI:
                    errors.append("%s: 64-bit slot %d is not one that stays unimplemented" % (r.where(), r.nr64))
                elif r.handler in symbols:
                    errors.append("%s: 64-bit slot %d gives -ENOSYS but %s is built" % (r.where(), r.nr64, r.handler))
        if r.nr32 is not None:
            want = "quiet" if r.nr32 in FIXED_QUIET32 else "generic" if r.nr32 in FIXED_GENERIC32 else None
            if (want or r.kind in ("quiet", "generic")) and r.kind != want:
                errors.append("%s: 32-bit slot %d is of kind %s, not %s" % (r.where(), r.nr32, r.kind, want or "a built one"))
            if want is None and r.handler == NI:
                errors.append("%s: 32-bit slot %d is not one that stays unimplemented" % (r.where(), r.nr32))
            elif want is None and r.slot32() == NI and r.handler in symbols:
                errors.append("%s: 32-bit slot %d gives -ENOSYS but %s is built" % (r.where(), r.nr32, r.handler))
    for r in rows:
        for n, fixed, what in ((r.nr64, FIXED_STUB64, "64-bit"), (r.nr32, FIXED_STUB32, "32-bit")):
            if n is not None and (n in fixed) != ("stub" in r.flags):
                errors.append("%s: %s slot %d %s the frame stub" % (r.where(), what, n,
                                                                   "needs" if n in fixed else "must not take"))
        for slot in {r.slot64() if r.nr64 is not None else None, r.slot32() if r.nr32 is not None else None}:
            if slot and slot not in symbols:
                errors.append("%s: the table names %s, which the image lacks" % (r.where(), slot))
    if errors:
        raise RowError("\n".join(errors))


def check_libc(rows, cc):
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "check.c")
        with open(os.path.join(d, "unistd_64.h"), "w") as f:
            f.write(numbers_header(rows, "nr64", "QUARN_NR_", "64-bit call numbers."))
        with open(src, "w") as f:
            f.write(libc_check(rows))
        res = subprocess.run([cc, "-fsyntax-only", src], capture_output=True, text=True)
        if res.returncode:
            found = dict.fromkeys(re.findall(r'"(row [^"]*)"', res.stderr))
            raise RowError("\n".join(found) or res.stderr)


def main(argv):
    if len(argv) < 2 or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    cmd, path = argv[0], argv[1]
    try:
        rows = parse(path)
        if cmd == "rows":
            check_rows(rows)
        elif cmd == "generate" and len(argv) == 3:
            check_rows(rows)
            generate(rows, argv[2])
        elif cmd == "libc" and len(argv) >= 4 and argv[2] == "--cc":
            partial = "--partial" in argv[4:]
            check_rows(rows, partial)
            check_libc(rows, argv[3])
            if "--stamp" in argv[4:]:
                with open(argv[argv.index("--stamp") + 1], "w") as f:
                    f.write("ok\n")
        elif cmd == "slots" and len(argv) >= 5 and argv[2] == "--nm":
            nm, image = argv[3], argv[4]
            if argv[5:7] and argv[5] == "--plant-ni":
                for r in rows:
                    if r.nr64 == int(argv[6]):
                        r.flags.append("absent")
            check_rows(rows)
            check_slots(rows, defined_symbols(nm, image))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except RowError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

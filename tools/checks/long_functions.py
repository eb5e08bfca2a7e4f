#!/usr/bin/env python3
"""Finds the kernel's long functions and holds them to a list that only shrinks.

usage: long_functions.py ROOT LIST [--limit N]
       long_functions.py ROOT --stats

ROOT is the source tree; the kernel's folders below it are read (*.cpp,
*.h, *.c), their tests/ folders left out. LIST has one line per function
still allowed to be longer than the limit (120 lines by default):
"FILE<TAB>NAME", FILE relative to ROOT. The check fails on a function over
the limit that LIST does not hold, and on a listed one that is no longer
over it (or gone): its line is to be deleted, so the list only shrinks.

--stats prints the length percentiles and the count of functions of 80
lines or more instead.

A function's length runs from the line of its name to its closing brace.
The scan is textual: comments, strings and preprocessor lines are blanked,
then every brace at namespace or class level that follows a parameter list
opens a body.
"""
import os
import re
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

KERNEL_FOLDERS = ("arch", "block", "crypto", "drivers", "fs", "include", "include2", "init", "ipc",
                  "kernel", "lib", "mm", "net", "security")
SUFFIXES = (".cpp", ".h", ".c")
SCOPE_WORDS = {"namespace", "struct", "class", "union", "enum", "extern"}


def blank(text):
    """The text with comments, strings, characters and preprocessor lines as spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
                i = end
                continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
            continue
        line_start = c == "\n" or (line_start and c in " \t")
        out.append(c)
        i += 1
    return "".join(out)


TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|\"[^\"\n]*\"|'[^'\n]*'|\S")


def tokens(text):
    line = 1
    pos = 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        yield m.group(), line


def function_name(toks, close):
    """The name before the parameter list that ends at toks[close], or None."""
    depth = 0
    i = close
    while i >= 0:
        t = toks[i][0]
        if t == ")":
            depth += 1
        elif t == "(":
            depth -= 1
            if depth == 0:
                break
        i -= 1
    i -= 1
    if i < 0:
        return None
    parts = []
    while i >= 0:
        t = toks[i][0]
        if re.match(r"[A-Za-z_]\w*$", t) or t in ("::", "~"):
            parts.append(toks[i])
            i -= 1
            if t not in ("::", "~") and (i < 0 or toks[i][0] not in ("::", "~")):
                break
        elif t in ("=", "==", "!", "<", ">", "[", "]", "+", "-", "*", "&", "|", "(", ")") and parts == [] \
                and i > 0 and toks[i - 1][0] in ("operator", "=", "!", "<", ">", "["):
            # operator==, operator[] and their kin.
            j = i
            while j >= 0 and toks[j][0] != "operator":
                j -= 1
            if j < 0:
                return None
            parts = list(reversed(toks[j:i + 1]))
            i = j - 1
            break
        else:
            break
    if not parts:
        return None
    parts.reverse()
    # A constructor's member initialisers: "f() : a_(x), b_(y) {" is f.
    if i > 0 and toks[i][0] in (":", ",") and toks[i - 1][0] == ")":
        outer = function_name(toks, i - 1)
        if outer:
            return outer
    if parts[-1][0] in ("if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype",
                        "__attribute__", "asm", "__asm__", "catch"):
        return None
    return "".join(p[0] for p in parts), parts[0][1]


QUALIFIERS = {"const", "noexcept", "override", "final", "volatile", "&", "&&"}


def functions(text):
    """(name, first line, last line) of each function body at namespace or class level."""
    toks = list(tokens(blank(text)))
    found = []
    i = 0
    # A stack of open braces: "scope" (namespace or class: look inside)
    # or "other" (skip to its close).
    stack = []
    while i < len(toks):
        t, line = toks[i]
        if stack and stack[-1][0] != "scope":
            if t == "{":
                stack.append(("other", line))
            elif t == "}":
                stack.pop()
            i += 1
            continue
        if t == "}":
            if stack:
                stack.pop()
            i += 1
            continue
        if t != "{":
            i += 1
            continue
        # What stands before this brace decides what it opens.
        j = i - 1
        while j >= 0 and toks[j][0] in QUALIFIERS:
            j -= 1
        # A trailing return type: ") -> type {".
        k = j
        while k >= 0 and toks[k][0] not in (")", ";", "{", "}", "->", "="):
            k -= 1
        if k >= 0 and toks[k][0] == "->":
            j = k - 1
        prev = toks[j][0] if j >= 0 else ""
        if prev == ")":
            named = function_name(toks, j)
            if named:
                # The body: find its close.
                depth = 0
                e = i
                while e < len(toks):
                    if toks[e][0] == "{":
                        depth += 1
                    elif toks[e][0] == "}":
                        depth -= 1
                        if depth == 0:
                            break
                    e += 1
                end_line = toks[e][1] if e < len(toks) else toks[-1][1]
                found.append((named[0], named[1], end_line))
                i = e + 1
                continue
            stack.append(("other", line))
        elif prev == "=" or prev == "," or prev == "(" or prev == "return" or prev == "]":
            stack.append(("other", line))
        else:
            # namespace x {, struct x {, extern "C" {, class x : base {, enum {.
            back = i - 1
            scope = False
            while back >= 0 and toks[back][0] not in (";", "{", "}", ")", "="):
                if toks[back][0] in SCOPE_WORDS:
                    scope = True
                back -= 1
            stack.append(("scope" if scope else "other", line))
        i += 1
    return found


def kernel_files(root):
    for top in KERNEL_FOLDERS:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d != "tests")
            for f in sorted(filenames):
                if f.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def lengths(root):
    for rel in kernel_files(root):
        with open(os.path.join(root, rel), errors="replace") as f:
            text = f.read()
        for name, first, last in functions(text):
            yield rel, name, last - first + 1


def read_list(path):
    listed = set()
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != 2:
                raise SystemExit(f"{path}:{n}: want 'FILE<TAB>NAME', got {line!r}")
            listed.add((parts[0], parts[1]))
    return listed


def stats(root):
    all_lengths = sorted(n for _, _, n in lengths(root))
    if not all_lengths:
        print("no functions")
        return 0

    def pct(p):
        return all_lengths[min(len(all_lengths) - 1, int(p / 100 * len(all_lengths)))]

    print(f"functions {len(all_lengths)}; lengths p50 {pct(50)} p90 {pct(90)} p99 {pct(99)}; "
          f"80+ lines {sum(1 for n in all_lengths if n >= 80)}; over 120 {sum(1 for n in all_lengths if n > 120)}; "
          f"over 150 {sum(1 for n in all_lengths if n > 150)}")
    return 0


def main():
    args = sys.argv[1:]
    limit = 120
    if "--limit" in args:
        k = args.index("--limit")
        limit = int(args[k + 1])
        del args[k:k + 2]
    if len(args) == 2 and args[1] == "--stats":
        return stats(args[0])
    if "--print" in args:
        args.remove("--print")
        for rel, name, n in sorted(lengths(args[0]), key=lambda r: -r[2]):
            if n > limit:
                print(f"{n}\t{rel}\t{name}")
        return 0
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root, list_path = args
    listed = read_list(list_path)
    longest = {}
    for rel, name, n in lengths(root):
        longest[(rel, name)] = max(n, longest.get((rel, name), 0))
    bad = 0
    for (rel, name), n in sorted(longest.items()):
        if n > limit and (rel, name) not in listed:
            bad += 1
            print(f"{rel}: {name} has {n} lines (more than {limit}): split it at its phases")
    for rel, name in sorted(listed):
        n = longest.get((rel, name))
        if n is None or n <= limit:
            bad += 1
            now = "is gone" if n is None else f"has {n} lines now"
            print(f"{list_path}: {rel} {name} {now}: delete its line, the list only shrinks")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

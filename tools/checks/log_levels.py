#!/usr/bin/env python3
"""Refuses a log level written as a literal ("<3>...") where the kernel's
printing functions take one: the KERN_* names are the one way to write a
level, so that a search for a level finds every message of it.

A literal counts when it opens with "<0>".."<7>" and is an argument of a
function whose name ends in printk, or of print_symbol, print_hex_dump,
panic, WARN, warn_slowpath or J_EXPECT. Test expectations that compare
the log's bytes pass such literals to other functions and are not levels.
Usage: log_levels.py [--top DIR] [FILE...]   (no files: the whole tree
under DIR, less tools/, build/ and docs/)
"""
import os
import re
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

PRINTERS = re.compile(r"^(\w*printk|print_symbol|print_hex_dump\w*|panic|WARN\w*|warn_slowpath|J_EXPECT\w*)$")
LEVEL = re.compile(r'^"<([0-7])>')
SKIP = ("tools", "build", "docs", ".git")
SUFFIXES = (".cpp", ".c", ".h", ".hpp")


def literal_levels(text):
    """(start, end, digit) of each string literal that opens with a level
    and is an argument of a printing function."""
    out = []
    stack = []          # callee name (or None) of each open parenthesis
    ident = None        # the identifier just before, if it was the last token
    last = ""           # the last significant character
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == '"':
            if ident is not None and last == "a" and ident in ("R", "LR", "uR", "UR", "u8R"):
                # A raw string: R"delim( ... )delim".
                k = text.index("(", i)
                delim = text[i + 1:k]
                j = text.index(")" + delim + '"', k) + len(delim) + 1
                i = j + 1
                last, ident = '"', None
                continue
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            m = LEVEL.match(text[i:j + 1])
            if m and last in "(," and stack and stack[-1] and PRINTERS.match(stack[-1]):
                out.append((i, j + 1, int(m.group(1))))
            i = j + 1
            last, ident = '"', None
            continue
        if c == "'":
            if last == "0":     # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            last, ident = "'", None
            continue
        if c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            ident, last = text[i:j], "a"
            i = j
            continue
        if c.isdigit():
            j = i
            while j < n and (text[j].isalnum() or text[j] in "._"):
                j += 1
            i, last, ident = j, "0", None
            continue
        if c == "(":
            stack.append(ident if last == "a" else None)
        elif c == ")":
            if stack:
                stack.pop()
        if not c.isspace():
            last, ident = c, None
        i += 1
    return out


def tree_files(top):
    for root, dirs, names in os.walk(top):
        if root == top:
            dirs[:] = [d for d in dirs if d not in SKIP and not d.startswith("build")]
        dirs.sort()
        for name in sorted(names):
            if name.endswith(SUFFIXES):
                yield os.path.join(root, name)


def main(argv):
    top = "."
    if len(argv) > 1 and argv[0] == "--top":
        top, argv = argv[1], argv[2:]
    files = argv or list(tree_files(top))
    found = 0
    for path in files:
        with open(path, encoding="utf-8", errors="surrogateescape") as fh:
            text = fh.read()
        for start, _end, digit in literal_levels(text):
            line = text.count("\n", 0, start) + 1
            print(f"{os.path.relpath(path, top)}:{line}: level \"<{digit}>\" written as a literal")
            found += 1
    if found:
        # The verdict follows the lines it counts, also into a pipe.
        sys.stdout.flush()
        print(f"log_levels: FAIL: {found} literal levels; write them as KERN_* names", file=sys.stderr)
        return 1
    print(f"log_levels: {len(files)} files, every level by name")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Fails when a macro or a namespace-scope constant is defined in more than
one kernel file: a second definition drifts from the first unnoticed.

usage: check_constants.py [--expect NAME]... ROOT [DIR...]
Scans DIR... under ROOT (default: the kernel folders), skipping tests/
folders. With --expect (a planted case) it succeeds only when exactly the
NAMEs are reported. A macro that a file #undefs again is that file's own (a table
built with it) and is not counted.
"""
import os
import re
import sys

KERNEL_DIRS = ["arch", "drivers", "include", "include2", "init", "kernel", "lib", "mm"]
SUFFIXES = (".h", ".cpp", ".c", ".S")

# name: reason. Keep it short; every entry is a definition that has to be
# kept in step by hand.
ALLOWED = {
    "MODULE_PARAM_PREFIX": "each file names its own parameters; the header gives the default",
}

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)", re.M)
UNDEF = re.compile(r"^[ \t]*#[ \t]*undef[ \t]+([A-Za-z_]\w*)", re.M)
DIRECTIVE = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
CONST_DECL = re.compile(
    r"^(?:(?:static|inline|extern|constinit)\s+)*"
    r"(?:constexpr|const)\b(?!\s*(?:char|void)\s*\*).*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)*(?:=|\{)",
    re.S)
CONST_DECL_POST = re.compile(
    r"^(?:(?:static|inline|extern)\s+)*[\w:<>\s]+?\bconst\s+([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)*(?:=|\{)",
    re.S)


def strip(text):
    text = COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    return STRING.sub('""', text)


def macros(text):
    undefined = set(UNDEF.findall(text))
    return {n for n in DEFINE.findall(text) if n not in undefined}


def enumerators(body):
    names, depth, item = [], 0, ""
    for ch in body + ",":
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            m = re.match(r"\s*([A-Za-z_]\w*)", item)
            if m:
                names.append(m.group(1))
            item = ""
        else:
            item += ch
    return names


def constants(text):
    """Constants and enumerators declared at namespace scope."""
    code = DIRECTIVE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    found = set()
    # Each open brace is 'ns' (namespace, extern "C": still namespace
    # scope), 'enum', or 'other'.
    stack, start, i = [], 0, 0
    while i < len(code):
        ch = code[i]
        at_ns = all(k == "ns" for k in stack)
        if ch in ";{}":
            head = code[start:i].strip()
            if ch == ";" and at_ns:
                m = CONST_DECL.match(head) or CONST_DECL_POST.match(head)
                if m and "(" not in head.split("=")[0]:
                    found.add(m.group(1))
            if ch == "{":
                if re.match(r"(?:inline\s+)?namespace\b|extern\s*\"\"\s*$", head):
                    stack.append("ns")
                elif at_ns and re.match(r"(?:typedef\s+)?enum\b(?!\s+(?:class|struct)\b)", head):
                    end = code.find("}", i)
                    found.update(enumerators(code[i + 1:end]))
                    stack.append("enum")
                elif at_ns and (CONST_DECL.match(head + "{") or CONST_DECL_POST.match(head + "{")) \
                        and "(" not in head:
                    m = CONST_DECL.match(head + "{") or CONST_DECL_POST.match(head + "{")
                    found.add(m.group(1))
                    stack.append("other")
                else:
                    stack.append("other")
            elif ch == "}" and stack:
                stack.pop()
            start = i + 1
        i += 1
    return found


def scan(root, dirs):
    owners = {}
    for d in dirs:
        for path, subdirs, files in os.walk(os.path.join(root, d)):
            subdirs[:] = sorted(s for s in subdirs if s != "tests")
            for f in sorted(files):
                if not f.endswith(SUFFIXES):
                    continue
                full = os.path.join(path, f)
                with open(full, encoding="utf-8", errors="replace") as fh:
                    text = strip(fh.read())
                rel = os.path.relpath(full, root)
                names = macros(text)
                if not f.endswith(".S"):
                    names |= constants(text)
                for n in names:
                    owners.setdefault(n, []).append(rel)
    return owners


def main():
    args, expect = sys.argv[1:], set()
    while len(args) >= 2 and args[0] == "--expect":
        expect.add(args[1])
        args = args[2:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    root, dirs = args[0], args[1:] or KERNEL_DIRS
    owners = scan(root, dirs)
    twice = {n: f for n, f in owners.items() if len(f) > 1 and n not in ALLOWED}
    for n in sorted(twice):
        print(f"{n} defined in {len(twice[n])} files: {', '.join(twice[n])}")
    if expect:
        if set(twice) != expect:
            print(f"planted case: expected exactly {', '.join(sorted(expect))} to be reported")
            return 1
        print("planted case: every planted duplicate reported, nothing else")
        return 0
    if twice:
        print(f"{len(twice)} names defined more than once: define each in its owner's header and include it")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

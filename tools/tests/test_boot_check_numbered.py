#!/usr/bin/env python3
# The numbered-lines check of boot_check.py over small serial streams: a
# stream whose every byte came passes wherever the other writer's lines and
# kernel messages landed; one that lost or changed a byte fails.
import io, os, sys, contextlib
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_check

L = lambda n: boot_check.flood_line("flood", n)
K = lambda n: "flood_kmsg %05d the log's line" % n

CASES = [
    ("every line whole", "".join(L(n) + "\r\n" for n in range(4)) + K(0) + "\r\n", True),
    ("an other line between two", L(0) + "\r\n" + K(0) + "\r\n" + "".join(L(n) + "\r\n" for n in (1, 2, 3)), True),
    ("an other line between a return and its newline",
     L(0) + "\r\n" + L(1) + "\r" + K(0) + "\r\n" + "\n" + L(2) + "\r\n" + L(3) + "\r\n", True),
    ("a kernel message inside a line",
     L(0) + "\r\n" + L(1)[:20] + "<7>a message\r\n" + L(1)[20:] + "\r\n" + L(2) + "\r\n" + L(3) + "\r\n" + K(0) + "\r\n",
     True),
    ("a lost newline", L(0) + "\r\n" + L(1) + "\r" + L(2) + "\r\n" + L(3) + "\r\n" + K(0) + "\r\n", False),
    ("a lost byte", L(0) + "\r\n" + L(1)[:30] + L(1)[31:] + "\r\n" + L(2) + "\r\n" + L(3) + "\r\n" + K(0) + "\r\n", False),
    ("a stray return kept", L(0) + "\r\n" + L(1) + "\r" + K(0) + "\r\n" + "x\n" + L(2) + "\r\n" + L(3) + "\r\n", False),
]

bad = 0
for what, stream, ok in CASES:
    with contextlib.redirect_stdout(io.StringIO()):
        failures = boot_check.check_numbered(stream, "flood", 4, "flood_kmsg")
    if (not failures) != ok:
        bad += 1
        print("FAIL %s: %s" % (what, failures or "passed"))
sys.exit(1 if bad else 0)

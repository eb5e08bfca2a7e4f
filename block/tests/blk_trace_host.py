#!/usr/bin/env python3
"""Boots the test image with utest=block_trace_serial, which traces a 4 KiB
O_DIRECT read of reqdisk0 at sector 24 and sends its trace files in base64
on ttyS1; on one processor the whole read is in trace0. The files are unpacked on the host and decoded
with the host's own blkparse, which must show the read queued, given a
request, inserted, issued and completed at sector 24. Exits 77 (skipped)
without blkparse.

  blk_trace_host.py --build DIR
"""
import argparse, base64, os, re, shutil, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "tests"))
from boot_check import HANG_FACTOR  # noqa: E402

# The run takes at most 90 s on an idle host; a loaded one is called hung
# only at HANG_FACTOR times that, as boot_check.py does.
HANG = 90 * HANG_FACTOR


def fail(why):
    print("blk_trace_host: FAIL: " + why)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    blkparse = shutil.which("blkparse")
    if not blkparse:
        print("blk_trace_host: skipped: no blkparse on this host")
        sys.exit(77)
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "qemu-run")
    with tempfile.TemporaryDirectory() as tmp:
        line = os.path.join(tmp, "ttyS1")
        out = subprocess.run([run, "--build", a.build, "--test", "--smp", "1", "--timeout", str(HANG),
                              "--qemu", "-serial file:" + line, "--",
                              "earlyprintk=serial,ttyS0,115200", "console=ttyS0,115200",
                              "utest=block_trace_serial"],
                             capture_output=True, text=True, errors="replace").stdout
        if "utest: block_trace_serial: ok" not in out or " 0 failed" not in out:
            fail("the case failed:\n" + out[-2000:])
        sent = open(line, errors="replace").read() if os.path.exists(line) else ""
        files = re.findall(r"trace(\d+) base64 begin\n(.*?)trace\1 base64 end", sent, re.S)
        if not files or files[0][0] != "0":
            fail("no trace0 on ttyS1: %r" % sent[:200])
        for cpu, text in files:
            with open(os.path.join(tmp, "reqdisk0.blktrace.%s" % cpu), "wb") as f:
                f.write(base64.b64decode("".join(text.split()), validate=True))
        parsed = subprocess.run([blkparse, "-i", "reqdisk0", "-D", tmp],
                                capture_output=True, text=True, errors="replace")
        if parsed.returncode != 0:
            fail("blkparse exited %d: %s" % (parsed.returncode, parsed.stderr))
    # dev cpu seq time pid action rwbs sector + blocks [process]
    steps = []
    for l in parsed.stdout.splitlines():
        f = l.split()
        if len(f) >= 10 and f[0] == "254,0" and f[8] == "+":
            steps.append((f[5], f[6], f[7:10]))
    at24 = [s for s in steps if s[2] == ["24", "+", "8"]]
    if [s[0] for s in at24] != ["Q", "G", "I", "D", "C"] or any(not s[1].startswith("R") for s in at24):
        fail("the read at sector 24 decodes as %s; blkparse printed:\n%s" % (at24, parsed.stdout))
    print("blk_trace_host: trace0 decodes as", " ".join(s[0] for s in at24), "at sector 24")
    print("blk_trace_host: ok")


if __name__ == "__main__":
    main()

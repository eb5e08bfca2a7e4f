#!/usr/bin/env python3
"""Boots the test image with the busybox directory-index script and checks,
on the host, the image it printed after the unsigned-hash filesystem took
new names: e2fsck -fn accepts it and debugfs lists every name.

  ext3_dx_check.py --build DIR
"""
import argparse, base64, gzip, os, re, subprocess, sys, tempfile

HANG = 1500


def fail(why):
    print("ext3_dx_check: FAIL: " + why)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    # The guest ends the run itself; the limit is for a hang alone.
    r = subprocess.run([run, "--build", a.build, "--test", "--timeout", str(HANG), "--",
                        "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                        "rdinit=/bb/sh", "/bb/ext3_dx", "PATH=/bb:/utest"],
                       capture_output=True, text=True, errors="replace")
    out = r.stdout
    if r.returncode == 124:
        fail("hung: no end after %d s:\n%s" % (HANG, out[-3000:]))
    for line in out.splitlines():
        if line.startswith("bb_ext3dx:") and "base64" not in line:
            print(line)
    if "bb_ext3dx: 0 failed" not in out or "FAIL" in re.sub(r"base64 begin\n.*?base64 end", "", out, flags=re.S):
        fail("the guest's checks failed:\n" + out[-3000:])
    image = re.search(r"bb_ext3dx: e3_uh base64 begin\n(.*?)bb_ext3dx: e3_uh base64 end", out, re.S)
    if not image:
        fail("the image was not printed")
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "e3_uh.img")
        with open(img, "wb") as f:
            f.write(gzip.decompress(base64.b64decode("".join(image.group(1).split()))))
        fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
        if fsck.returncode != 0:
            fail("e3_uh: e2fsck -fn gave %d:\n%s" % (fsck.returncode, fsck.stdout + fsck.stderr))
        names = subprocess.run(["debugfs", "-R", "ls -l d", img], capture_output=True).stdout
        count = len(re.findall(rb"\n\s*\d+\s+100644", names))
        if count != 898:
            fail("e3_uh: debugfs lists %d files in d, not 898" % count)
    print("ext3_dx_check: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""ktest=ntfs_bench under -icount shift=0: the NTFS benchmarks on a volume
of tools/tests/make_ntfs_images.py (4 KiB clusters; "many" holds the 2000
names, "s4096" is one cluster) on q35's second disk. Prints the medians;
fails when a benchmark does not run its rounds.

  ntfs_bench_check.py --build DIR [--keep IMG]
"""
import argparse, os, random, re, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "tests"))
import make_ntfs_images as mk  # noqa: E402

NAMES = ("ntfs_lookup_2000", "ntfs_read_cluster", "ntfs_lznt1_unit")


def volume(img, tmp):
    files = {"s4096": random.Random(7).randbytes(4096)}
    for i in range(2000):
        files["many/name%04d" % i] = b"%d\n" % i
    mk.agree(img, mk.make(img, ["-c", "4096"], files, tmp, ["many"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--keep", help="save the volume here (for a ktest=bench run by hand)")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        blank, img = os.path.join(tmp, "a.img"), os.path.join(tmp, "b.img")
        with open(blank, "wb") as f:
            f.truncate(1 << 20)
        try:
            volume(img, tmp)
        except mk.ToolError as e:
            print("ntfs_bench_check: FAIL: " + str(e))
            sys.exit(1)
        if a.keep:
            shutil.copy(img, a.keep)
        qemu = ["-icount", "shift=0"]
        for n, d in enumerate((blank, img)):
            qemu += ["-drive", "file=%s,if=none,id=d%d,format=raw,snapshot=on" % (d, n),
                     "-device", "ide-hd,drive=d%d,bus=ide.%d" % (n, n)]
        run = os.path.join(HERE, "..", "..", "..", "tools", "qemu-run")
        r = subprocess.run([run, "--build", a.build, "--test", "--machine", "q35", "--timeout", "600",
                            "--qemu", " ".join(qemu), "--", "console=ttyS0,115200", "ktest=ntfs_bench"],
                           capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL)
        out = r.stdout + r.stderr
        got = {m.group(1): int(m.group(2)) for m in re.finditer(r"bench: (ntfs_\w+): median (\d+) cycles", out)}
        if " 0 failed" not in out or "FAIL" in out or any(n not in got for n in NAMES):
            print("ntfs_bench_check: FAIL:\n" + out[-3000:])
            sys.exit(1)
    for n in NAMES:
        print("%s: median %d cycles" % (n, got[n]))
    print("ntfs_bench_check: ok")


if __name__ == "__main__":
    main()

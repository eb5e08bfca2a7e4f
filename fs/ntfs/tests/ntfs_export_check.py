#!/usr/bin/env python3
"""ktest=ntfs_export on a volume of tools/tests/make_ntfs_images.py with
directories four deep, attached as q35's first disk.

  ntfs_export_check.py --build DIR
"""
import argparse, os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "tests"))
import make_ntfs_images as mk  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "export.img")
        try:
            mk.agree(img, mk.make(img, ["-c", "4096"], {"hello.txt": b"hello\n", "d1/d2/d3/d4/deep.txt": b"deep\n"},
                                  tmp, ["d1", "d1/d2", "d1/d2/d3", "d1/d2/d3/d4"]))
        except mk.ToolError as e:
            print("ntfs_export_check: FAIL: " + str(e))
            sys.exit(1)
        run = os.path.join(HERE, "..", "..", "..", "tools", "qemu-run")
        qemu = "-drive file=%s,if=none,id=d0,format=raw -device ide-hd,drive=d0,bus=ide.0" % img
        r = subprocess.run([run, "--build", a.build, "--test", "--machine", "q35", "--timeout", "120", "--qemu", qemu,
                            "--", "console=ttyS0,115200", "ktest=ntfs_export"],
                           capture_output=True, text=True, errors="replace")
        out = r.stdout + r.stderr
        if " 0 failed" not in out or "FAIL" in out or "ntfs_export" not in out:
            print("ntfs_export_check: FAIL:\n" + out[-3000:])
            sys.exit(1)
    print("\n".join(l for l in out.splitlines() if "ktest" in l or "ntfs_export" in l))
    print("ntfs_export_check: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The user's own folder in the product image, as the README shows it: a
static hello program built with musl-gcc in a folder that tools/build
--add names runs from the console's shell; changed and built again, its
new version runs. The build's own choice of folder is put back at the end.

  user_files_check.py --build DIR
"""
import argparse, os, shutil, subprocess, sys, tempfile

HELLO = r'''#include <stdio.h>
int main(void) { printf("hello from my folder, version %d\n", VERSION); return 0; }
'''


def name_folder(build, folder):
    """What tools/build --add writes, written only when it changes."""
    path = os.path.join(build, "user-folder")
    with open(path) as f:
        if f.read() == folder:
            return
    with open(path + ".new", "w") as f:
        f.write(folder)
    os.replace(path + ".new", path)


def build_product(build):
    r = subprocess.run(["cmake", "--build", build, "--target", "boot-quarn"], capture_output=True, text=True)
    if r.returncode:
        print(r.stdout[-3000:] + r.stderr[-3000:])
        return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(a.build, "user-folder")) as f:
        before = f.read()
    tmp = tempfile.mkdtemp(prefix="quarn-user-")
    ok = True
    try:
        os.makedirs(os.path.join(tmp, "mine", "bin"))
        with open(os.path.join(tmp, "hello.c"), "w") as f:
            f.write(HELLO)
        for version in (1, 2):
            subprocess.run(["musl-gcc", "-static", "-O2", "-DVERSION=%d" % version, "-o",
                            os.path.join(tmp, "mine", "bin", "hello"), os.path.join(tmp, "hello.c")], check=True)
            name_folder(a.build, os.path.join(tmp, "mine") + "\n")
            if not build_product(a.build):
                print("user_files_check: FAIL: the build with the folder failed")
                ok = False
                break
            r = subprocess.run([sys.executable, os.path.join(here, "boot_check.py"), "--build", a.build,
                                "--timeout", "60", "--stdin", "hello\\npoweroff\\n",
                                "--expect", "Quarn: a shell on the console",
                                "--expect-re", "^hello from my folder, version %d$" % version,
                                "--", "earlyprintk=serial,ttyS0,115200", "console=ttyS0,115200"])
            if r.returncode:
                print("user_files_check: FAIL: version %d did not run" % version)
                ok = False
                break
    finally:
        name_folder(a.build, before)
        if not build_product(a.build):
            ok = False
        shutil.rmtree(tmp, ignore_errors=True)
    print("user_files_check: %s" % ("ok" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

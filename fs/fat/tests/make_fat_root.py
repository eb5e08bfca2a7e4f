#!/usr/bin/env python3
"""Makes fat_root.img, a FAT16 disk (mkfs.fat, filled by mcopy) holding
busybox, the machine's exit helper and /check.sh, the first program of a
boot that takes the disk as its vfat root.

  make_fat_root.py OUT_IMG BUSYBOX MACHINE_EXIT
"""
import os, subprocess, sys, tempfile

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

# FAT has no links and no device files: the script names busybox and its
# applet itself, and makes its console on a ramfs.
CHECK = """#!/bin/busybox sh
bb=/bin/busybox
$bb mount -t ramfs none /dev
$bb mknod /dev/console c 5 1
exec > /dev/console 2>&1
echo written > "/A Long Written Name.txt"
$bb sync
if [ "$($bb cat "/a long written name.TXT")" = written ] && [ "$($bb stat -c %s /bin/busybox)" -gt 0 ]; then
	echo "vfat root: ok"
	/machine_exit 0
fi
echo "vfat root: FAIL"
/machine_exit 1
"""


def main():
    out, busybox, machine_exit = sys.argv[1:4]
    if os.path.exists(out):
        os.unlink(out)
    size = os.path.getsize(busybox) + os.path.getsize(machine_exit)
    kib = max(8192, (size * 2) // 1024 + 4096)
    subprocess.run(["mkfs.fat", "-C", "-F", "16", "-s", "1", out, str(kib)], check=True, capture_output=True)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "check.sh")
        with open(script, "w") as f:
            f.write(CHECK)
        for args in (["mmd", "-i", out, "::/bin"], ["mmd", "-i", out, "::/dev"], ["mcopy", "-i", out, busybox, "::/bin/busybox"],
                     ["mcopy", "-i", out, machine_exit, "::/machine_exit"], ["mcopy", "-i", out, script, "::/check.sh"]):
            subprocess.run(args, check=True, capture_output=True, env=env)


main()

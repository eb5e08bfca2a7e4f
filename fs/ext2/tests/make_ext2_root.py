#!/usr/bin/env python3
"""Makes root.img, an ext2 filesystem (mke2fs -d) holding busybox, the
machine's exit helper, /dev/console and /check.sh, the first program of the boot that
takes it as its root from the RAM disk.

  make_ext2_root.py OUT_IMG BUSYBOX MACHINE_EXIT
"""
import os
import shutil
import subprocess
import sys
import tempfile

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

CHECK = """#!/bin/sh
bb=/bin/busybox
echo written > /written
$bb sync
if [ "$($bb cat /written)" = written ] && [ "$($bb stat -c %s /bin/busybox)" -gt 0 ]; then
	echo "ext2 root: ok"
	/machine_exit 0
fi
echo "ext2 root: FAIL"
/machine_exit 1
"""


def main():
    out, busybox, machine_exit = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, 'bin'))
        os.makedirs(os.path.join(tree, 'dev'))
        shutil.copy(busybox, os.path.join(tree, 'bin', 'busybox'))
        os.symlink('busybox', os.path.join(tree, 'bin', 'sh'))
        shutil.copy(machine_exit, os.path.join(tree, 'machine_exit'))
        with open(os.path.join(tree, 'check.sh'), 'w') as f:
            f.write(CHECK)
        os.chmod(os.path.join(tree, 'check.sh'), 0o755)
        if os.path.exists(out):
            os.unlink(out)
        with open(out, 'wb') as f:
            f.truncate(8 * 1024 * 1024)
        subprocess.run(['mke2fs', '-F', '-q', '-t', 'ext2', '-b', '1024', '-d', tree, out], check=True,
                       capture_output=True)
    # The first program's console (debugfs makes nodes in its current
    # directory).
    subprocess.run(['debugfs', '-w', '-f', '-', out], input='cd dev\nmknod console c 5 1\n', text=True,
                   check=True, capture_output=True)


if __name__ == '__main__':
    main()

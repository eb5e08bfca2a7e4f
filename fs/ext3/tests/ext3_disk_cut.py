#!/usr/bin/env python3
"""ext3 on a QEMU disk cut by the monitor's quit: mke2fs makes the disk
(q35's AHCI port 0, sda in the guest), the guest's workload runs on it and
prints each step a sync made durable, and a seeded moment after a seeded
durable step the host quits QEMU through its monitor. A copy of the disk is repaired by
e2fsck -fy (exit 0 or 1) to one e2fsck -fn accepts, the durable files in
it; the disk itself is mounted by the guest again, which replays the
journal and finds the durable files, and then passes e2fsck -fn as it is.

  ext3_disk_cut.py --build DIR [--seed N]
"""
import argparse, os, random, re, shutil, socket, subprocess, sys, tempfile, threading
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "tests"))
from boot_check import HANG_FACTOR  # noqa: E402

# qemu-run's status at its time limit.
TIME_LIMIT_STATUS = 124


def fail(why):
    print("ext3_disk_cut: FAIL: " + why)
    sys.exit(1)


def qemu_run(build, disk, mon, env, idle):
    """A boot that takes at most idle s on an idle host; a loaded one is
    stopped, as hung, only at HANG_FACTOR times that."""
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    qemu = "-drive if=none,id=d0,file=%s,format=raw -device ide-hd,drive=d0,bus=ide.0" % disk
    if mon:
        qemu = "-monitor unix:%s,server=on,wait=off " % mon + qemu
    return subprocess.Popen([run, "--build", build, "--test", "--machine", "q35", "--timeout", str(idle * HANG_FACTOR),
                             "--log", disk + ".log", "--qemu", qemu, "--",
                             "earlyprintk=serial,ttyS0,115200,keep", "console=ttyS0,115200",
                             "rdinit=/bb/sh", "/bb/ext3_disk", "PATH=/bb:/utest"] + env,
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, errors="replace")


def quit_through(mon):
    s = socket.socket(socket.AF_UNIX)
    s.connect(mon)
    s.sendall(b"quit\n")
    s.settimeout(5)
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass
    s.close()


def debugfs(img, request):
    return subprocess.run(["debugfs", "-R", request, img], capture_output=True, text=True).stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    # The guest's own steps place the cut, however slow the host runs it:
    # after one of its first syncs, then somewhere within the next steps.
    after = 3 * (1 + seed % 12)
    delay = (seed // 12 % 10) / 20
    print("ext3_disk_cut: seed %d: quit %.2f s after step %d was durable" % (seed, delay, after))
    with tempfile.TemporaryDirectory() as tmp:
        disk, mon = os.path.join(tmp, "disk.img"), os.path.join(tmp, "monitor.sock")
        with open(disk, "wb") as f:
            f.truncate(32 << 20)
        subprocess.run(["mke2fs", "-F", "-q", "-t", "ext3", "-b", "1024", disk], check=True, capture_output=True)

        p = qemu_run(a.build, disk, mon, ["EXT3_DISK=work"], 240)
        durable, out, timer = 0, [], None
        for line in p.stdout:
            out.append(line)
            m = re.search(r"bb_ext3_disk: durable (\d+)", line)
            if m:
                durable = int(m.group(1))
                if durable == after and not timer:
                    timer = threading.Timer(delay, quit_through, [mon])
                    timer.start()
        p.wait()
        if timer:
            timer.join()
        text = "".join(out)
        if p.returncode == TIME_LIMIT_STATUS:
            fail("hung: the workload never reached step %d:\n%s" % (after, text[-3000:]))
        if not timer or "FAIL" in text or "Oops" in text or "all steps done" in text:
            fail("the workload did not run to the cut:\n" + text[-3000:])
        print("ext3_disk_cut: cut after step %d was durable" % durable)

        copy = os.path.join(tmp, "copy.img")
        shutil.copyfile(disk, copy)
        fix = subprocess.run(["e2fsck", "-fy", copy], capture_output=True, text=True)
        if fix.returncode > 1:
            fail("copy: e2fsck -fy gave %d:\n%s" % (fix.returncode, fix.stdout + fix.stderr))
        fsck = subprocess.run(["e2fsck", "-fn", copy], capture_output=True, text=True)
        if fsck.returncode != 0:
            fail("copy: e2fsck -fn gave %d:\n%s" % (fsck.returncode, fsck.stdout + fsck.stderr))
        for j in range(1, durable + 1):
            if (j + 1) % 4 and not re.search(r"Size: %d\b" % ((j % 20 + 1) * 1024), debugfs(copy, "stat d/f%d" % j)):
                fail("copy: f%d, synced, lost its size" % j)
        print("ext3_disk_cut: copy repaired by e2fsck, the durable files in it")

        p = qemu_run(a.build, disk, None, ["EXT3_DISK=replay", "EXT3_DURABLE=%d" % durable], 120)
        text = p.communicate()[0]
        if p.returncode == TIME_LIMIT_STATUS:
            fail("hung: the replaying boot did not end:\n" + text[-3000:])
        if "bb_ext3_disk: 0 failed" not in text or "Oops" in text:
            fail("the replaying boot failed:\n" + text[-3000:])
        fsck = subprocess.run(["e2fsck", "-fn", disk], capture_output=True, text=True)
        if fsck.returncode != 0:
            fail("disk: e2fsck -fn after the guest's replay gave %d:\n%s" % (fsck.returncode, fsck.stdout + fsck.stderr))
        head = subprocess.run(["dumpe2fs", "-h", disk], capture_output=True, text=True).stdout
        if "needs_recovery" in head:
            fail("disk: needs_recovery left set")
        print("ext3_disk_cut: the guest replayed the disk, e2fsck clean")
    print("ext3_disk_cut: ok")


if __name__ == "__main__":
    main()

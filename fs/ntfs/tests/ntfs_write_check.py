#!/usr/bin/env python3
"""NTFS volumes written in place by the guest, then judged by the host's
tools: busybox overwrites resident and other files, appends across a
cluster, writes past the initialized size and into a hole, grows a
resident file past its record, truncates down and up, sets times, fills
a file until ENOSPC; the host's ntfscat must show exactly the bytes the
guest wrote, ntfsfix -n must find nothing, the free count must return.

  ntfs_write_check.py --build DIR [--only GEOMETRY]
"""
import argparse, hashlib, os, random, re, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "isofs", "tests"))
import iso_check  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "tests"))
import make_ntfs_images as mk  # noqa: E402

MARK = iso_check.MARK
GEOMETRIES = [
    ("c4096", ["-c", "4096"]),
    ("c512", ["-c", "512"]),
    ("c1024", ["-c", "1024"]),
    ("c65536", ["-c", "65536"]),
    ("s4096", ["-s", "4096", "-c", "4096"]),
    ("C4096", ["-C", "-c", "4096"]),
]
SPARSE_SIZE = 1 << 20


def fail(why):
    print("ntfs_write_check: FAIL: " + why)
    sys.exit(1)


def run(args, ok=(0,)):
    r = subprocess.run(args, capture_output=True)
    if r.returncode not in ok:
        fail("%s: %s" % (" ".join(args), (r.stderr or r.stdout)[-2000:].decode(errors="replace")))
    return r.stdout


def files(rng):
    return {
        "hello.txt": b"hello\n",
        "empty": b"",
        "full": b"",
        "r600": rng.randbytes(600),
        "s4095": rng.randbytes(4095),
        "s4096": rng.randbytes(4096),
        "s4097": rng.randbytes(4097),
        "s65537": rng.randbytes(65537),
        "big3m": rng.randbytes(3 << 20),
        "one": b"1",
    }


def make_image(path, opts, content, tmp):
    with open(path, "wb") as img:
        img.truncate(64 << 20)
    run(["mkntfs", "-F", "-f", "-q", "-T"] + opts + [path])
    src = os.path.join(tmp, "src")
    for name, data in content.items():
        with open(src, "wb") as f:
            f.write(data)
        run(["ntfscp", "-f", "-q", path, src, "/" + name])
    if "s4097" not in content:
        return
    # "empty" as other writers leave a value truncated to nothing.
    try:
        mk.damage(path, "empty-runs", tmp)
    except mk.ToolError as e:
        fail(str(e))
    with open(src, "wb") as f:
        f.write(content["s4097"])
    run(["ntfscp", "-f", "-q", path, src, "/sparse"])
    ino = [l.split()[0] for l in run(["ntfsls", "-i", path]).decode().splitlines() if l.endswith(" sparse")]
    run(["ntfstruncate", path, ino[0], str(SPARSE_SIZE)])
    content["sparse"] = run(["ntfscat", path, "/sparse"])


def cluster_size(path):
    info = run(["ntfsinfo", "-m", path]).decode()
    return int(re.search(r"Cluster Size: (\d+)", info).group(1))


def patch(data, at, new):
    data = bytearray(data)
    if len(data) < at:
        data += bytes(at - len(data))
    data[at:at + len(new)] = new
    return bytes(data)


# Each step: the guest's command and what it does to the host's copy.
def steps(c):
    m = "/mnt/n/"
    s = []

    def step(cmd, name, fn):
        s.append((cmd, name, fn))

    step("printf ABCDEFGH | dd of=%sr600 bs=1 seek=100 conv=notrunc" % m, "r600", lambda d: patch(d, 100, b"ABCDEFGH"))
    step("printf XYZ | dd of=%ss65537 bs=1 seek=5000 conv=notrunc" % m, "s65537", lambda d: patch(d, 5000, b"XYZ"))
    # The copy faults 100 bytes into a page not yet read: those 100 bytes
    # are written, the page's old bytes after them stay.
    step("ntfs_short_write %ss65537 16384 | grep -qx 'write 100 0'" % m, "s65537",
         lambda d: patch(d, 16384, b"S" * 100))
    step("dd if=%ss4096 of=%ss4095 bs=1 count=3000 seek=4095 conv=notrunc" % (m, m), "s4095",
         lambda d: patch(d, 4095, c["s4096"][:3000]))
    step("printf tail | dd of=%ssparse bs=1 seek=500000 conv=notrunc" % m, "sparse", lambda d: patch(d, 500000, b"tail"))
    step("printf Q | dd of=%ssparse bs=1 seek=300000 conv=notrunc" % m, "sparse", lambda d: patch(d, 300000, b"Q"))
    step("printf W | dd of=%ssparse bs=1 seek=900000 conv=notrunc" % m, "sparse", lambda d: patch(d, 900000, b"W"))
    step("dd if=%ss4097 of=%sr600 bs=1 count=2000 seek=600 conv=notrunc" % (m, m), "r600",
         lambda d: patch(d, 600, c["s4097"][:2000]))
    step("printf 'hi there' >> %sone" % m, "one", lambda d: d + b"hi there")
    step("truncate -s 0 %sbig3m" % m, "big3m", lambda d: b"")
    step("truncate -s 60001 %ss65537" % m, "s65537", lambda d: d[:60001])
    step("truncate -s 100000 %ss4097" % m, "s4097", lambda d: d + bytes(100000 - len(d)))
    step("printf end | dd of=%ss4097 bs=1 seek=99000 conv=notrunc" % m, "s4097", lambda d: patch(d, 99000, b"end"))
    step("truncate -s 3 %shello.txt" % m, "hello.txt", lambda d: d[:3])
    # Two writers at once, each growing its own file a page at a time.
    loop = "(i=0; while [ $i -lt 64 ]; do dd if=%ss4096 of=%s%%s bs=4096 seek=$((i + %%d)) conv=notrunc 2>/dev/null" \
           " || exit 1; i=$((i + 1)); done)" % (m, m)
    step("%s & %s & wait" % (loop % ("big3m", 0), loop % ("s4095", 2)), "big3m",
         lambda d: c["s4096"] * 64)
    step("true", "s4095", lambda d: d + bytes(8192 - len(d)) + c["s4096"] * 64)
    return s


def compressed_commands(dev):
    m = MARK
    return [
        'mount -t ntfs %s /mnt/n; echo "%s""MOUNT $?"' % (dev, m),
        'printf X | dd of=/mnt/n/text.txt bs=1 seek=10 conv=notrunc 2>/dev/null; echo "%s""CWRITE $?"' % m,
        'truncate -s 5 /mnt/n/text.txt; echo "%s""CTRUNC $?"' % m,
        'echo "%s""CSIZE $(stat -c %%s /mnt/n/text.txt) $(md5sum < /mnt/n/text.txt | cut -c1-32)"' % m,
        'umount /mnt/n; echo "%s""UMOUNT $?"' % m,
    ]


def check_compressed(tag, out, log, img, text):
    def got(key):
        return re.findall(r"^%s%s (.*?)\s*$" % (MARK, key), out, re.M)

    if got("MOUNT") != ["0"] or got("UMOUNT") != ["0"] or got("CWRITE") == ["0"] or got("CTRUNC") == ["0"]:
        fail("%s: mount %s, write %s, truncate %s, umount %s" % (
            tag, got("MOUNT"), got("CWRITE"), got("CTRUNC"), got("UMOUNT")))
    for line in ("Writing to compressed files is not implemented yet.  Sorry.",
                 "Changes in inode size are not supported yet for compressed files, ignoring."):
        if line not in log:
            fail("%s: no '%s'" % (tag, line))
    if got("CSIZE") != ["%d %s" % (len(text), hashlib.md5(text).hexdigest())]:
        fail("%s: the guest sees %s" % (tag, got("CSIZE")))
    if run(["ntfscat", img, "/text.txt"]) != text:
        fail("%s: the host's text.txt changed" % tag)
    r = subprocess.run(["ntfsfix", "-n", img], capture_output=True, text=True)
    if r.returncode:
        fail("%s: ntfsfix -n: %s" % (tag, r.stdout + r.stderr))


def guest_commands(dev, plan):
    m = MARK
    cmds = ["mkdir -p /mnt/n", 'mount -t ntfs %s /mnt/n; echo "%s""MOUNT $?"' % (dev, m)]
    for k, (cmd, _, _) in enumerate(plan):
        hole = "seek=900000" in cmd
        if hole:
            cmds.append("free0=$(stat -f -c %f /mnt/n)")
        cmds.append('%s 2>/dev/null; echo "%s""STEP %d $?"' % (cmd, m, k))
        if hole:
            cmds.append('echo "%s""HOLEFREE $free0 $(stat -f -c %%f /mnt/n)"' % m)
    cmds += [
        'touch -d "1969-12-31 23:59:58" /mnt/n/empty; echo "%s""TOUCH $?"' % m,
        'echo "%s""EMPTYTIME $(stat -c %%Y /mnt/n/empty)"' % m,
        'touch -d "2038-01-20 00:00:00" /mnt/n/one; echo "%s""TOUCH $?"' % m,
        'chmod 600 /mnt/n/one; echo "%s""CHMOD $?"' % m,
        'echo x > /mnt/n/newfile; echo "%s""CREATE $?"' % m,
        "sync",
        'echo "%s""FREE0 $(stat -f -c %%f /mnt/n)"' % m,
        "truncate -s 0 /mnt/n/s4096",
        'echo "%s""FREE1 $(stat -f -c %%f /mnt/n)"' % m,
        'dd if=/dev/zero of=/mnt/n/full bs=4k conv=notrunc 2>&1 | grep "records out" | sed "s/^/%sFULL /"' % m,
        'echo "%s""FULLSIZE $(stat -c %%s /mnt/n/full)"' % m,
        # A hole that needs a cluster on the full volume: the write fails and
        # the file stays as it was.
        'printf Z | dd of=/mnt/n/sparse bs=1 seek=700000 conv=notrunc 2>&1 | grep -c "No space" | sed "s/^/%sHOLEFULL /"' % m,
        'for f in /mnt/n/*; do echo "%s""F ${f#/mnt/n/} $(stat -c %%s $f) $(md5sum < $f | cut -c1-32)"; done' % m,
        # Last: the refused page stays in the cache as the program left it.
        'ntfs_mmap /mnt/n/sparse 786432 | sed "s/^/%sMMAP /"' % m,
        'umount /mnt/n; echo "%s""UMOUNT $?"' % m,
        # Values truncated to nothing, the guest's and the host's, looked up
        # afresh; the guest's grows again.
        'mount -t ntfs %s /mnt/n; echo "%s""REMOUNT $?"' % (dev, m),
        'echo "%s""EMPTIED $(stat -c %%s /mnt/n/s4096) $(stat -c %%s /mnt/n/empty) $(cat /mnt/n/s4096 /mnt/n/empty | wc -c)"'
        % m,
        # The filled volume gives back room for it first.
        'truncate -s 0 /mnt/n/full && printf abc >> /mnt/n/s4096; echo "%s""REGROW $?"' % m,
        'umount /mnt/n; echo "%s""REMOUNT $?"' % m,
    ]
    return cmds


def run_guest(build, disks, cmds):
    """As iso_check's, with the disks written through."""
    qemu = []
    for n, d in enumerate(disks):
        qemu += ["-drive", "file=%s,if=none,id=d%d,format=raw" % (d, n),
                 "-device", "ide-hd,drive=d%d,bus=ide.%d" % (n, n)]
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    # The test image holds the helper programs; its busybox shell is typed to.
    # The limits are for a hung guest only: a loaded host may run it slowly.
    p = subprocess.Popen([tool, "--build", build, "--test", "--machine", "q35", "--timeout", "3600", "--input-after", "",
                          "--qemu", " ".join(qemu), "--", "console=ttyS0,115200", "rdinit=/bb/sh", "PATH=/bb:/utest"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace", bufsize=1)
    out = []
    cv = threading.Condition()

    def reader():
        for line in p.stdout:
            with cv:
                out.append(line)
                cv.notify_all()
        with cv:
            out.append(None)
            cv.notify_all()

    threading.Thread(target=reader, daemon=True).start()

    def wait_for(text, timeout):
        end = time.time() + timeout
        with cv:
            while not any(l is not None and text in l for l in out):
                if (out and out[-1] is None) or end < time.time():
                    return False
                cv.wait(max(0.1, end - time.time()))
        return True

    ok = wait_for("job control turned off", 900)
    p.stdin.write('echo "%s""READY"\n' % MARK)
    p.stdin.flush()
    ok = ok and wait_for(MARK + "READY", 900)
    cmds = ["mount -t proc proc /proc", "mkdir -p /dev /mnt/n"] + [
        "mknod /dev/sd%s b 8 %d" % (x, 16 * i) for i, x in enumerate("abcdef")] + cmds + ["dmesg | grep -E 'NTFS'"]
    for k, c in enumerate(cmds + ['echo "%s""DONE"' % MARK]):
        if not ok:
            break
        p.stdin.write(c + '\necho "%s""ACK %d"\n' % (MARK, k))
        p.stdin.flush()
        ok = wait_for("%sACK %d" % (MARK, k), 900)
    try:
        p.stdin.write("machine_exit 0\n")
        p.stdin.close()
    except BrokenPipeError:
        pass
    try:
        p.wait(timeout=900)
    except subprocess.TimeoutExpired:
        p.kill()
        ok = False
    text = "".join(l for l in out if l is not None)
    if not ok or MARK + "DONE" not in text:
        fail("the guest hung or stopped:\n" + text[-3000:])
    if re.search(r"Oops|BUG:|Kernel panic|general protection", text):
        fail("the kernel complained:\n" + text[-3000:])
    return text


def check(tag, out, img, content, plan, cs):
    def got(key):
        return re.findall(r"^%s%s (.*?)\s*$" % (MARK, key), out, re.M)

    if got("MOUNT") != ["0"] or got("UMOUNT") != ["0"]:
        fail("%s: mount/umount %s %s" % (tag, got("MOUNT"), got("UMOUNT")))
    want = dict(content)
    for k, (cmd, name, fn) in enumerate(plan):
        rc = got("STEP %d" % k)
        if rc != ["0"]:
            fail("%s: '%s' gave %s" % (tag, cmd, rc))
        want[name] = fn(want[name])
    if got("TOUCH") != ["0", "0"] or got("CHMOD") == ["0"] or got("CREATE") == ["0"]:
        fail("%s: touch %s, chmod %s, create %s" % (tag, got("TOUCH"), got("CHMOD"), got("CREATE")))
    full = got("FULL")
    size = int(got("FULLSIZE")[0])
    if not full or int(full[0].split("+")[0]) * 4096 != size or size == 0:
        fail("%s: filling gave %s, size %d" % (tag, full, size))
    want["full"] = bytes(size)
    # Smaller clusters can leave a few free that statfs's 4 KiB blocks hide:
    # there the write may take one.
    if "sparse" in want and got("HOLEFULL") != ["1"]:
        if cs >= 4096:
            fail("%s: a hole filled on a full volume: %s" % (tag, got("HOLEFULL")))
        want["sparse"] = want["sparse"][:700000] + b"Z" + want["sparse"][700001:]
    want["s4096"] = b""
    if got("REMOUNT") != ["0", "0"] or got("EMPTIED") != ["0 0 0"] or got("REGROW") != ["0"]:
        fail("%s: after a remount the emptied files: mount %s, sizes %s, append %s" % (
            tag, got("REMOUNT"), got("EMPTIED"), got("REGROW")))
    # The mapped store over a hole cannot reach the disk: msync says so, and
    # the error is reported once.
    if got("MMAP") != ["msync -1 5 fsync 0 0"]:
        fail("%s: a shared store over a hole: %s" % (tag, got("MMAP")))
    free0, free1 = int(got("FREE0")[0]), int(got("FREE1")[0])
    if free1 - free0 != max(cs, 4096) // 4096:
        fail("%s: truncating a 4096-byte file to 0 freed %d blocks" % (tag, free1 - free0))
    guest = {l.split()[0]: l.split()[1:] for l in got("F")}
    seen = dict(want)
    want["s4096"], want["full"] = b"abc", b""
    for name, data in want.items():
        host = run(["ntfscat", img, "/" + name])
        if host != data:
            fail("%s: %s: host reads %d bytes (md5 %s), expected %d (md5 %s)" % (
                tag, name, len(host), hashlib.md5(host).hexdigest(), len(data), hashlib.md5(data).hexdigest()))
        if guest.get(name) != [str(len(seen[name])), hashlib.md5(seen[name]).hexdigest()]:
            fail("%s: %s: guest saw %s" % (tag, name, guest.get(name)))
    r = subprocess.run(["ntfsfix", "-n", img], capture_output=True, text=True)
    if r.returncode:
        fail("%s: ntfsfix -n: %s" % (tag, r.stdout + r.stderr))
    # Its consistency pass holds every runlist against $Bitmap.
    r = subprocess.run(["ntfsresize", "-i", "-f", "-n", img], capture_output=True, text=True)
    said = r.stdout + r.stderr
    # A volume filled to the end is refused for shrinking, not inconsistent.
    if "Accounting clusters" not in said or "accounting failed" in said or "inconsistent" in said or \
            (r.returncode and "Volume is full" not in said):
        fail("%s: ntfsresize -i -f -n: %s" % (tag, r.stdout + r.stderr))
    hole = got("HOLEFREE")
    if cs >= 4096 and (len(hole) != 1 or int(hole[0].split()[0]) - int(hole[0].split()[1]) != cs // 4096):
        fail("%s: one byte into a hole took %s free blocks, not one cluster" % (tag, hole))
    # $STANDARD_INFORMATION's times come first.
    for name, when in (("/empty", "Wed Dec 31 23:59:58 1969"), ("/one", "Wed Jan 20 00:00:00 2038")):
        info = run(["ntfsinfo", "-F", name, img]).decode(errors="replace")
        altered = re.search(r"File Altered Time:\s*(.*?) UTC", info)
        if not altered or altered.group(1) != when:
            fail("%s: %s altered %s, not %s" % (tag, name, altered and altered.group(1), when))
    # The sizes of $DATA: data, initialized, allocated.
    for name, size, init in (("/s4097", 100000, 99003), ("/s65537", 60001, 60001)):
        info = run(["ntfsinfo", "-F", name, img]).decode(errors="replace")
        got = [int(re.findall(r"\t%s size:\s*(\d+)" % k, info)[-1]) for k in ("Data", "Initialized", "Allocated")]
        if got != [size, init, (size + cs - 1) // cs * cs]:
            fail("%s: %s sizes (data, initialized, allocated) %s" % (tag, name, got))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--only")
    a = ap.parse_args()
    rng = random.Random(66)
    geoms = [g for g in GEOMETRIES if not a.only or g[0] == a.only]
    with tempfile.TemporaryDirectory() as tmp:
        images, contents, plans, frees = [], [], [], []
        for tag, opts in geoms:
            img = os.path.join(tmp, tag + ".img")
            c = files(rng)
            if tag.startswith("C"):
                c = {"text.txt": "".join("line %d of the text\n" % i for i in range(60000)).encode()}
            make_image(img, opts, c, tmp)
            images.append(img)
            contents.append(c)
            plans.append(steps(c))
            frees.append(cluster_size(img))
        devs = ["/dev/sd" + x for x in "abcdef"]
        cmds = []
        for i, (tag, _) in enumerate(geoms):
            guest = compressed_commands(devs[i]) if tag.startswith("C") else guest_commands(devs[i], plans[i])
            cmds += ['echo "%s""BEGIN %s"' % (MARK, tag)] + guest
            cmds += ['echo "%s""END %s"' % (MARK, tag)]
        out = run_guest(a.build, images, cmds)
        if os.environ.get("NTFS_DEBUG"):
            print(out)
        for i, (tag, _) in enumerate(geoms):
            part = out.split("%sBEGIN %s" % (MARK, tag))[-1].split("%sEND %s" % (MARK, tag))[0]
            if tag.startswith("C"):
                check_compressed(tag, part, out, images[i], contents[i]["text.txt"])
            else:
                check(tag, part, images[i], contents[i], plans[i], frees[i])
    print("ntfs_write_check: ok")


if __name__ == "__main__":
    main()

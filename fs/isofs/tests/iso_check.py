#!/usr/bin/env python3
"""ISO 9660 images made by the host's xorriso, read by the product image
from q35's SATA disks: names, attributes, link targets, device numbers,
contents and the files' Rock Ridge times as the host tree has them, with
Rock Ridge, Joliet, both and neither, zisofs-compressed files, the name
options, and damaged images that must fail cleanly.

  iso_check.py --build DIR
"""
import argparse, hashlib, os, re, shutil, stat, subprocess, sys, tempfile, threading, time

MARK = "@@"
# Each wait follows the guest's own output; the limit is for a hang alone.
HANG = 1200


def fail(why):
    print("iso_check: FAIL: " + why)
    sys.exit(1)


def make_tree(root, as_root):
    """The tree every image holds; returns what Rock Ridge must show."""
    os.makedirs(os.path.join(root, "a/b/c/d"))
    files = {
        "README.TXT": b"hello\n",
        "empty": b"",
        "one": b"1",
        "a/s2047": os.urandom(2047),
        "a/s2048": os.urandom(2048),
        "a/s2049": os.urandom(2049),
        "a/b/rand70000": os.urandom(70000),
        "a/b/c/d/deep.txt": b"deep\n" * 100,
        "big3m": os.urandom(3 << 20),
        "Gr\u00fc\u00dfe.txt": b"gruss\n",
        "L" * 200: b"long name\n",
        "text.txt": "".join("%d\n" % i for i in range(40000)).encode(),
        "zeros.bin": bytes(300000),
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "many"))
    for i in range(300):
        with open(os.path.join(root, "many", "entry%03d" % i), "wb") as f:
            f.write(b"%d\n" % i)
    os.symlink("../a/b", os.path.join(root, "a/up"))
    os.symlink("/absolute/target", os.path.join(root, "abs"))
    os.symlink("x" * 150, os.path.join(root, "longlink"))
    os.link(os.path.join(root, "one"), os.path.join(root, "a/one_again"))
    os.mkfifo(os.path.join(root, "fifo"))
    os.chmod(os.path.join(root, "a/s2047"), 0o600)
    os.chmod(os.path.join(root, "a/s2048"), 0o4755)
    if as_root:
        os.mknod(os.path.join(root, "chardev"), 0o644 | stat.S_IFCHR, os.makedev(4, 64))
        os.mknod(os.path.join(root, "blockdev"), 0o640 | stat.S_IFBLK, os.makedev(8, 3))
        os.chown(os.path.join(root, "a/s2049"), 1000, 1001)
    # Modify and access times of their own per file; the access time lies
    # ahead of the clock, where reading the file (relatime) leaves it.
    ahead = int(time.time()) + 10 * 365 * 86400
    regular = sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names
                     if stat.S_ISREG(os.lstat(os.path.join(d, n)).st_mode))
    for k, path in enumerate(regular):
        os.utime(path, (ahead + 7 * k, 1500000000 + 1000 * k))


def host_times(root):
    """{path: (access, modify, change)} of the regular files, as stat has them."""
    times = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            if stat.S_ISREG(st.st_mode):
                times["./" + os.path.relpath(full, root)] = (int(st.st_atime), int(st.st_mtime), int(st.st_ctime))
    return times


def host_view(root):
    """{path: (type, mode, uid, gid, size, md5 or link or rdev)} as Rock Ridge keeps it."""
    view = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = "./" + os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    extra = hashlib.md5(f.read()).hexdigest()
                view[rel] = ("f", stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_size, extra)
            elif stat.S_ISLNK(st.st_mode):
                view[rel] = ("l", None, st.st_uid, st.st_gid, None, os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                view[rel] = ("d", stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, None, None)
            elif stat.S_ISFIFO(st.st_mode):
                view[rel] = ("p", stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, None, None)
            else:
                kind = "c" if stat.S_ISCHR(st.st_mode) else "b"
                view[rel] = (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, None,
                             "%d,%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)))
    return view


def xorriso(args, log):
    r = subprocess.run(["xorriso"] + args, capture_output=True, text=True)
    if r.returncode:
        fail("xorriso %s: %s" % (" ".join(args), r.stderr[-2000:]))


def listing_commands(tag, dev, opts, mnt="/mnt/iso"):
    """Mount, list every entry with its attributes, md5 files, unmount."""
    o = ("-o " + opts + " ") if opts else ""
    return [
        'echo "%s""BEGIN %s"' % (MARK, tag),
        "mount -t iso9660 %s%s %s; echo \"%s\"\"MOUNT $?\"" % (o, dev, mnt, MARK),
        "cd %s && find . | sort | while read p; do "
        "if [ -L \"$p\" ]; then echo \"%s\"\"L $p|$(readlink \"$p\")|$(stat -c '%%u|%%g' \"$p\")\"; "
        "elif [ -f \"$p\" ]; then echo \"%s\"\"F $p|$(stat -c '%%a|%%u|%%g|%%s' \"$p\")|$(md5sum < \"$p\" | cut -c1-32)"
        "|$(stat -c '%%X|%%Y|%%Z' \"$p\")\"; "
        "elif [ -d \"$p\" ]; then echo \"%s\"\"D $p|$(stat -c '%%a|%%u|%%g' \"$p\")\"; "
        "else echo \"%s\"\"S $p|$(stat -c '%%F|%%a|%%u|%%g|%%t,%%T' \"$p\")\"; fi; done; cd /"
        % (mnt, MARK, MARK, MARK, MARK),
        "umount %s" % mnt,
        'echo "%s""END %s"' % (MARK, tag),
    ]


def parse_sections(out):
    sections = {}
    for m in re.finditer(r"^%sBEGIN (\S+)\r?\n(.*?)^%sEND \1" % (MARK, MARK), out, re.S | re.M):
        sections[m.group(1)] = [l[len(MARK):].rstrip("\r") for l in m.group(2).splitlines()
                                if l.startswith(MARK) and not l.startswith(MARK + "ACK ")]
    return sections


def guest_view(lines):
    mounted = None
    view = {}
    for l in lines:
        if l.startswith("MOUNT "):
            mounted = l.split()[1]
            continue
        kind, rest = l[0], l[2:]
        parts = rest.split("|")
        view[parts[0]] = (kind, parts[1:])
    return mounted, view


def check_rock_ridge(tag, lines, want, as_root, times):
    mounted, got = guest_view(lines)
    if mounted != "0":
        fail("%s: mount gave %s" % (tag, mounted))
    got.pop(".", None)
    if set(got) != set(want):
        fail("%s: names differ: missing %s, extra %s" % (tag, sorted(set(want) - set(got))[:5],
                                                        sorted(set(got) - set(want))[:5]))
    for path, (kind, mode, uid, gid, size, extra) in want.items():
        gkind, g = got[path]
        if kind == "f":
            row = (gkind, g[0], g[1], g[2], g[3], g[4], tuple(g[5:8]))
            wrow = ("F", "%o" % mode, str(uid), str(gid), str(size), extra, tuple(str(x) for x in times[path]))
        elif kind == "l":
            row = (gkind, g[0], g[1], g[2])
            wrow = ("L", extra, str(uid), str(gid))
        elif kind == "d":
            row = (gkind, g[0], g[1], g[2])
            wrow = ("D", "%o" % mode, str(uid), str(gid))
        else:
            names = {"p": "fifo", "c": "character special file", "b": "block special file"}
            row = (gkind, g[0], g[1], g[2], g[3]) + ((g[4],) if kind != "p" else ())
            maj, mino = extra.split(",") if extra else ("", "")
            wrow = ("S", names[kind], "%o" % mode, str(uid), str(gid)) + (
                ("%x,%x" % (int(maj), int(mino)),) if kind != "p" else ())
        if row != wrow:
            fail("%s: %s is %s, the host has %s" % (tag, path, row, wrow))


def check_names(tag, lines, want_names, mode=None):
    mounted, got = guest_view(lines)
    if mounted != "0":
        fail("%s: mount gave %s" % (tag, mounted))
    got.pop(".", None)
    missing = [n for n in want_names if n not in got]
    if missing:
        fail("%s: missing %s among %s" % (tag, missing[:5], sorted(got)[:12]))
    if mode:
        for path, (kind, g) in got.items():
            if kind in "FD" and g[0] != mode:
                fail("%s: %s has mode %s, not %s" % (tag, path, g[0], mode))


def damaged_images(tmp, rr):
    """Copies of the Rock Ridge image with one fault each."""
    data = open(rr, "rb").read()
    images = {}
    images["zeroed"] = bytes(len(data))
    # A PX entry cut to 20 bytes.
    i = data.find(b"PX\x24\x01")
    if i < 0:
        fail("no PX entry in the image")
    images["px20"] = data[:i + 2] + b"\x14" + data[i + 3:]
    # The README record's length below its name's end.
    j = data.find(b"README.TXT;1")
    if j < 0:
        fail("no README.TXT;1 record")
    rec = j - 33
    images["short"] = data[:rec] + bytes([20]) + data[rec + 1:]
    out = {}
    for name, img in images.items():
        path = os.path.join(tmp, name + ".iso")
        with open(path, "wb") as f:
            f.write(img)
        out[name] = path
    return out


def refusals(rows):
    """Mounts that must fail; each prints its status."""
    cmds = []
    for tag, dev, opts in rows:
        o = ("-o " + opts + " ") if opts else ""
        cmds.append('mount -t iso9660 %s%s /mnt/iso; echo "%s""REFUSED %s $?"; umount /mnt/iso 2>/dev/null'
                    % (o, dev, MARK, tag))
    return cmds


def run_guest(build, disks, cmds):
    """Boots the product image with the disks on q35's SATA ports and types
    the commands one at a time: the terminal keeps only a few KiB that the
    shell has not read yet."""
    qemu = []
    for n, d in enumerate(disks):
        qemu += ["-drive", "file=%s,if=none,id=d%d,format=raw,snapshot=on" % (d, n),
                 "-device", "ide-hd,drive=d%d,bus=ide.%d" % (n, n)]
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    p = subprocess.Popen([run, "--build", build, "--machine", "q35", "--timeout", str(HANG), "--input-after", "",
                          "--qemu", " ".join(qemu), "--", "console=ttyS0,115200"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace", bufsize=1)
    out = []
    lock = threading.Lock()
    seen = threading.Condition(lock)

    def reader():
        for line in p.stdout:
            with lock:
                out.append(line)
                seen.notify_all()
        with lock:
            out.append(None)
            seen.notify_all()

    threading.Thread(target=reader, daemon=True).start()

    def wait_for(text, timeout):
        end = time.time() + timeout
        with lock:
            while not any(l is not None and text in l for l in out):
                if out and out[-1] is None:
                    return False
                left = end - time.time()
                if left <= 0:
                    return False
                seen.wait(left)
        return True

    ok = wait_for("Quarn: a shell on the console", HANG)
    # Messages below the console's level are read back from the log.
    cmds = cmds + ["dmesg | grep -E 'ISO 9660|ISOFS|rock:|iso9660|isofs'"]
    for k, c in enumerate(cmds + ['echo "%s""DONE"' % MARK]):
        if not ok:
            break
        p.stdin.write(c + '\necho "%s""ACK %d"\n' % (MARK, k))
        p.stdin.flush()
        ok = wait_for("%sACK %d" % (MARK, k), HANG)
    try:
        p.stdin.write("poweroff\n")
        p.stdin.close()
    except BrokenPipeError:
        pass
    p.wait(timeout=HANG)
    with lock:
        text = "".join(l for l in out if l is not None)
    if not ok or MARK + "DONE" not in text:
        fail("the guest did not finish (hung or stopped):\n" + text[-3000:])
    if re.search(r"Oops|BUG:|Kernel panic|general protection", text):
        fail("the kernel complained:\n" + text[-3000:])
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    if not shutil.which("xorriso"):
        fail("xorriso is missing (tools/setup installs it)")
    as_root = os.geteuid() == 0
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        make_tree(tree, as_root)
        want = host_view(tree)
        rj, r, j, plain, z = (os.path.join(tmp, n + ".iso") for n in ("rj", "r", "j", "plain", "z"))
        xorriso(["-as", "mkisofs", "-quiet", "-R", "-J", "-joliet-long", "-o", rj, tree], tmp)
        xorriso(["-as", "mkisofs", "-quiet", "-R", "-o", r, tree], tmp)
        # The emulation always writes Rock Ridge: these two come from xorriso's own commands.
        xorriso(["-outdev", j, "-blank", "as_needed", "-rockridge", "off", "-joliet", "on",
                 "-compliance", "joliet_long_names", "-map", tree, "/", "-commit"], tmp)
        xorriso(["-outdev", plain, "-blank", "as_needed", "-rockridge", "off", "-joliet", "off", "-map", tree, "/",
                 "-commit"], tmp)
        xorriso(["-outdev", z, "-blank", "as_needed", "-map", tree, "/", "-set_filter_r", "--zisofs", "/",
                 "--", "-rockridge", "on", "-commit"], tmp)
        bad = damaged_images(tmp, r)
        devs = ["/dev/sd" + c for c in "abcdef"]
        cmds = ["mkdir -p /mnt/iso"]
        cmds += listing_commands("rj", devs[0], "")
        cmds += listing_commands("r", devs[1], "")
        cmds += listing_commands("z", devs[4], "")
        cmds += listing_commands("rj_norock", devs[0], "norock,utf8")
        cmds += listing_commands("j", devs[2], "utf8")
        cmds += listing_commands("plain", devs[3], "")
        cmds += listing_commands("plain_off", devs[3], "map=off")
        cmds += listing_commands("r_modes", devs[1], "norock,mode=420,dmode=493")
        cmds += refusals((("block4096", devs[0], "block=4096"), ("nosuch", devs[2], "iocharset=nosuch"),
                          ("bogus", devs[0], "bogus")))
        out = run_guest(a.build, [rj, r, j, plain, z], cmds)
        # After every image was made: what they recorded is what stat shows.
        times = host_times(tree)
        cmds = ["mkdir -p /mnt/iso"]
        cmds += refusals((("zeroed", devs[0], ""), ("px20", devs[1], ""), ("short", devs[2], "")))
        cmds.append("mount -t iso9660 %s /mnt/iso && ls /mnt/iso; umount /mnt/iso" % devs[2])
        cmds += listing_commands("after_damage", devs[3], "")
        bad_out = run_guest(a.build, [bad["zeroed"], bad["px20"], bad["short"], r], cmds)
        sec = parse_sections(out)
        for tag in ("rj", "r", "z"):
            if tag not in sec:
                fail("no listing for " + tag)
            check_rock_ridge(tag, sec[tag], want, as_root, times)
        check_names("rj_norock", sec["rj_norock"], ["./" + "L" * 103, "./Gr\u00fc\u00dfe.txt", "./README.TXT",
                                                   "./many/entry299", "./a/b/c/d/deep.txt"], "555")
        check_names("j", sec["j"], ["./Gr\u00fc\u00dfe.txt", "./README.TXT", "./a/b/rand70000"])
        check_names("plain", sec["plain"], ["./readme.txt", "./a/b/c/d/deep.txt", "./many/entry299"])
        check_names("plain_off", sec["plain_off"], ["./README.TXT;1", "./A/B/C/D/DEEP.TXT;1"])
        check_names("r_modes", sec["r_modes"], ["./readme.txt"])
        _, modes = guest_view(sec["r_modes"])
        if modes["./readme.txt"][1][0] != "644" or modes["./a"][1][0] != "755":
            fail("mode=420,dmode=493 gave %s and %s" % (modes["./readme.txt"], modes["./a"]))
        refused = dict(re.findall(r"^%sREFUSED (\S+) (\d+)" % MARK, out + bad_out, re.M))
        for tag in ("block4096", "nosuch", "bogus", "zeroed", "px20"):
            if refused.get(tag) in (None, "0"):
                fail("%s: mount gave %s" % (tag, refused.get(tag)))
        for want_line in ("ISO 9660 Extensions: Microsoft Joliet Level 3", "ISO 9660 Extensions: RRIP_1991A"):
            if want_line not in out:
                fail("never printed: " + want_line)
        if os.environ.get("ISO_CHECK_DEBUG"):
            print(bad_out)
        # busybox mounts silently, so a disc of no known format fails without its line.
        for want_line in ("rock: directory entry would overflow storage",
                          "iso9660: Corrupted directory entry in block"):
            if want_line not in bad_out:
                fail("never printed: " + want_line)
        check_rock_ridge("after_damage", parse_sections(bad_out)["after_damage"], want, as_root, times)
    print("iso_check: ok")


if __name__ == "__main__":
    main()

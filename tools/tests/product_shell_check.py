#!/usr/bin/env python3
"""The product image at its prompt, as a user meets it (q35, 2 processors,
1 GiB by default): host-made volumes on q35's SATA ports, commands typed
at the shell case by case, then a shell that still answers and poweroff.

  product_shell_check.py --build DIR [--machine M] [--smp N] [--memory SIZE]
                         [--timeout S] [--case NAME]...

The disks: sda a FAT volume (mkfs.fat, mcopy) with long names beyond
ASCII, sdb an NTFS volume (mkntfs, ntfscp) with Unicode names, sdc an ext2
volume (mke2fs -d) holding every program the cases name, mounted on /opt
(its bin on PATH) before the first case, sdd an ISO 9660 image with
Joliet names (xorriso). Nothing is rebuilt: a case that
needs a static program of its own names it in "programs" (a path under the
build folder, such as generated/userland/NAME) and runs it from /opt/bin.

A case: "steps", each a shell line (ASCII: the line editor takes no
other bytes) and the regular expressions that whole lines of its output
must match in order, all seen before the next line is typed; "programs";
"qemu", more QEMU options; "ntfs_written", the case writes the NTFS
volume, which the host's ntfsfix then checks. The boot check (tools/boot_check.py) waits for the
guest's output only; its time limit is for hangs.
"""
import argparse, os, subprocess, sys, tempfile

MARK = "product_shell_check:"
HERE = os.path.dirname(os.path.abspath(__file__))

FAT_FILES = {"résumé-été.txt": b"bonjour de la FAT\n", "plain.txt": b"ascii\n"}
ISO_FILES = {"Grüße.txt": b"iso joliet\n"}
# cut.bin is too big to stay resident in its record: its data is described
# by a mapping-pairs array, which a truncate to 0 leaves empty.
NTFS_FILES = {"naïve-ñ.txt": b"ntfs latin\n", "日本語.txt": b"ntfs cjk\n",
              "Ελληνικά.txt": b"ntfs greek\n", "plain.txt": b"ntfs ascii\n", "cut.bin": b"n" * 4095}

CASES = [
    # The UTF-8 code page is a module: it must load on demand.
    dict(name="vfat_iocharset_utf8", steps=[
        ("mkdir -p /mnt/fat && mount -t vfat -o iocharset=utf8 /dev/sda /mnt/fat && echo fat-mounted",
         [r"^fat-mounted$"]),
        ("for f in /mnt/fat/*; do echo \"fat: $f\"; done",
         [r"^fat: /mnt/fat/plain\.txt$", r"^fat: /mnt/fat/résumé-été\.txt$"]),
        ("cat /mnt/fat/r*", [r"^bonjour de la FAT$"])]),
    dict(name="ntfs_unicode_names", steps=[
        ("mkdir -p /mnt/ntfs && mount -t ntfs -o ro /dev/sdb /mnt/ntfs && echo ntfs-mounted", [r"^ntfs-mounted$"]),
        ("for f in /mnt/ntfs/*; do echo \"ntfs: $f\"; done",
         [r"^ntfs: /mnt/ntfs/naïve-ñ\.txt$", r"^ntfs: /mnt/ntfs/plain\.txt$", r"^ntfs: /mnt/ntfs/Ελληνικά\.txt$",
          r"^ntfs: /mnt/ntfs/日本語\.txt$"]),
        ("cat /mnt/ntfs/na*", [r"^ntfs latin$"])]),
    # Joliet names (no Rock Ridge) through the default code page.
    dict(name="iso9660_joliet_names", steps=[
        ("mkdir -p /mnt/iso && mount -t iso9660 /dev/sdd /mnt/iso && echo iso-mounted", [r"^iso-mounted$"]),
        ("for f in /mnt/iso/*; do echo \"iso: $f\"; done", [r"^iso: /mnt/iso/Grüße\.txt$"]),
        ("cat /mnt/iso/G*", [r"^iso joliet$"])]),
    dict(name="code_page_loaded_as_module", steps=[("lsmod | cut -d' ' -f1 | grep nls", [r"^nls_utf8$"])]),
    # Shared memory's tmpfs, which df shows beside the disks.
    dict(name="shared_memory_folder", steps=[
        ("stat -c '%a %n' /dev/shm && echo x > /dev/shm/t && cat /dev/shm/t && rm /dev/shm/t", [r"^1777 /dev/shm$", r"^x$"]),
        ("df /dev/shm | awk 'NR == 2 {print \"df:\", $1, $NF}'", [r"^df: shm /dev/shm$"])]),
    dict(name="random_nodes_writable_by_all", steps=[
        ("stat -c '%a %n' /dev/random /dev/urandom", [r"^666 /dev/random$", r"^666 /dev/urandom$"])]),
    # A program of the build laid on the programs disk, as later cases lay
    # theirs: a static i386 one.
    dict(name="program_from_the_programs_disk", programs=["generated/userland/ia32_hello"], steps=[
        ("ia32_hello one two; echo ia32-status=$?", [r"^ia32-status=7$"])]),
    # The last datagram's time stamp from an i386 program: two 32-bit words,
    # nothing written past them (the clock device refuses every family).
    dict(name="ia32_socket_time_stamps", programs=["generated/userland/ia32_ioctl_records"], steps=[
        ("ip link set lo up && mkdir -p /tmp && mknod /tmp/rtc32 c 10 135 && ia32_ioctl_records /tmp/rtc32;"
         " echo status=$?; rm -f /tmp/rtc32", [r"^ia32_ioctl_records: ok$", r"^status=0$"])]),
    # A 64-bit tracer reads the FPU image of a child stopped at its exec
    # (the case's child runs busybox from where the test image has it).
    dict(name="ptrace_fpu_at_exec", programs=["generated/userland/utest"], steps=[
        ("mkdir -p /bb && ln -sf /bin/busybox /bb/busybox && utest ptrace_fpregs; echo status=$?",
         [r"^utest: ptrace_fpregs: ok$", r"^status=0$"])]),
    # The guest's own truncate leaves an empty non-resident $DATA, which a
    # fresh mount must load; the host's ntfsfix checks the volume after.
    dict(name="ntfs_truncated_file_after_remount", ntfs_written=True, steps=[
        ("umount /mnt/ntfs 2>/dev/null; mkdir -p /mnt/ntfsw && mount -t ntfs /dev/sdb /mnt/ntfsw && echo ntfs-rw",
         [r"^ntfs-rw$"]),
        ("stat -c '%s %n' /mnt/ntfsw/cut.bin && truncate -s 0 /mnt/ntfsw/cut.bin && echo truncated",
         [r"^4095 /mnt/ntfsw/cut\.bin$", r"^truncated$"]),
        ("umount /mnt/ntfsw && mount -t ntfs /dev/sdb /mnt/ntfsw && echo remounted", [r"^remounted$"]),
        ("ls -l /mnt/ntfsw/cut.bin | awk '{print \"size \" $5, $NF}'", [r"^size 0 /mnt/ntfsw/cut\.bin$"]),
        ("cat /mnt/ntfsw/plain.txt && umount /mnt/ntfsw && echo ntfs-unmounted", [r"^ntfs ascii$", r"^ntfs-unmounted$"])]),
    # Rule-table sizes beyond the machine (a replace claiming 448 MiB in a
    # 352-byte request first): refused, and nobody is killed; then the
    # kernel's hot-plug helper still makes a node (waited for as long as
    # only a hang needs: the helper runs on its own time).
    dict(name="iptables_sizes_kill_nobody", programs=["generated/userland/utest", "generated/modules/iptable_acltest.ko"],
         steps=[
        ("cp /opt/bin/iptable_acltest.ko /lib/modules/$(uname -r)/ && utest iptables_sizes; echo status=$?",
         [r"^utest: iptables_sizes: ok$", r"^status=0$"]),
        ("rm /dev/full && echo add > /sys/class/mem/full/uevent && i=0 && while [ $i -lt 3000 ] && [ ! -c /dev/full ];"
         " do sleep 0.1; i=$((i + 1)); done; [ -c /dev/full ] && echo mdev-answers", [r"^mdev-answers$"])]),
    # USB device nodes where programs look for them (bus 1: the OHCI
    # controller's root hub, then the keyboard on its port).
    dict(name="usb_nodes_under_bus_usb", qemu="-device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0,port=1", steps=[
        ("i=0; while [ $i -lt 3000 ] && [ ! -c /dev/bus/usb/001/002 ]; do sleep 0.1; i=$((i + 1)); done; echo waited",
         [r"^waited$"]),
        ("stat -c '%t:%T %a %n' /dev/bus/usb/001/*",
         [r"^bd:0 664 /dev/bus/usb/001/001$", r"^bd:1 664 /dev/bus/usb/001/002$"]),
        ("echo stray-nodes=$(ls /dev | grep -c -E '^([0-9]+-|usb[0-9])')", [r"^stray-nodes=0$"])]),
]


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, env=dict(os.environ, LC_ALL="C.UTF-8"), **kw)
    if r.returncode:
        sys.exit("%s FAIL: %s: %s" % (MARK, " ".join(args), (r.stderr or r.stdout).decode(errors="replace")[-800:]))
    return r.stdout


def fill(tmp, files):
    src = os.path.join(tmp, "src")
    os.makedirs(src, exist_ok=True)
    out = []
    for i, (name, data) in enumerate(files.items()):
        path = os.path.join(src, "f%d" % i)
        with open(path, "wb") as f:
            f.write(data)
        out.append((path, name))
    return out


def make_fat(path, tmp):
    run(["mkfs.fat", "-C", "-n", "QUARN", path, "8192"])
    for src, name in fill(tmp, FAT_FILES):
        run(["mcopy", "-i", path, src, "::/" + name])


def make_ntfs(path, tmp):
    with open(path, "wb") as f:
        f.truncate(16 << 20)
    run(["mkntfs", "-F", "-f", "-q", path])
    for src, name in fill(tmp, NTFS_FILES):
        run(["ntfscp", "-q", path, src, "/" + name])
    run(["ntfsfix", "-n", path])


def make_iso(path, tmp):
    root = os.path.join(tmp, "iso")
    os.makedirs(root)
    for name, data in ISO_FILES.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    run(["xorriso", "-as", "mkisofs", "-quiet", "-J", "-joliet-long", "-o", path, root])


def make_programs(path, tmp, build, cases):
    root = os.path.join(tmp, "programs")
    os.makedirs(os.path.join(root, "bin"))
    for c in cases:
        for p in c.get("programs", []):
            src = os.path.join(build, p)
            if not os.path.isfile(src):
                sys.exit("%s FAIL: case %s: %s is not built" % (MARK, c["name"], src))
            dst = os.path.join(root, "bin", os.path.basename(p))
            if os.path.exists(dst):
                continue
            with open(src, "rb") as i, open(dst, "wb") as o:
                o.write(i.read())
            os.chmod(dst, 0o755)
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-d", root, path, "16M"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--machine", default="q35")
    ap.add_argument("--smp", default="2")
    ap.add_argument("--memory", default="1G")
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--case", action="append", default=[], help="run only these cases")
    a = ap.parse_args()
    cases = [c for c in CASES if not a.case or c["name"] in a.case]
    if len(cases) != len(set(a.case) or cases):
        sys.exit("%s FAIL: no such case among %s" % (MARK, ", ".join(c["name"] for c in CASES)))
    with tempfile.TemporaryDirectory(prefix="quarn-product-") as tmp:
        disks = [os.path.join(tmp, n) for n in ("fat.img", "ntfs.img", "programs.img", "joliet.iso")]
        make_fat(disks[0], tmp)
        make_ntfs(disks[1], tmp)
        make_programs(disks[2], tmp, a.build, cases)
        make_iso(disks[3], tmp)
        qemu = " ".join("-drive if=none,id=d%d,format=raw,file=%s -device ide-hd,drive=d%d,bus=ide.%d" % (i, d, i, i)
                        for i, d in enumerate(disks))
        qemu += "".join(" " + c["qemu"] for c in cases if c.get("qemu"))
        args = [sys.executable, os.path.join(HERE, "boot_check.py"), "--build", a.build, "--machine", a.machine,
                "--smp", a.smp, "--memory", a.memory, "--timeout", str(a.timeout), "--qemu", qemu,
                "--expect", "Quarn: a shell on the console",
                "--send", "mkdir -p /opt && mount -t ext2 -o ro /dev/sdc /opt && PATH=/opt/bin:$PATH && "
                          "echo programs-mounted\\n",
                "--expect-re", "^programs-mounted$"]
        for c in cases:
            for line, expect in c["steps"]:
                args += ["--send", line.replace("\\", "\\\\") + "\\n"]
                for e in expect:
                    args += ["--expect-re", e]
        args += ["--send", "echo shell-answers\\n", "--expect-re", "^shell-answers$",
                 "--send", "poweroff\\n", "--expect", "Power down."]
        for bad in ("Kernel panic", "Oops", "BUG:", "WARNING:", "Unable to load NLS charset",
                    "Skipping unrepresentable", "invoked oom-killer", "Killed process"):
            args += ["--absent", bad]
        args += ["--", "earlyprintk=serial,ttyS0,115200", "console=ttyS0,115200"]
        r = subprocess.run(args)
        if r.returncode == 0 and any(c.get("ntfs_written") for c in cases):
            run(["ntfsfix", "-n", disks[1]])
        print(MARK, "ok" if r.returncode == 0 else "FAIL")
        return r.returncode


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Boots the product image on the pc machine, enables the e1000's "rom"
file by writing "1" to it and has the shell print the file's md5 and byte
count; both must equal those of the ROM image QEMU gives the e1000, read
from QEMU's own firmware folders on the host. Exits 77 (skipped) when that
file is absent.

  pci_rom_host.py --build DIR
"""
import argparse, hashlib, os, re, shutil, subprocess, sys

# The runs' limits stretch as boot_check.py's do: a loaded host runs QEMU
# several times slower, and only a hang should reach them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "tests"))
from boot_check import HANG_FACTOR  # noqa: E402

ROM_NAME = "efi-e1000.rom"  # the e1000's default romfile
ROM = "/sys/bus/pci/devices/0000:00:03.0/rom"


def fail(why):
    print("pci_rom_host: FAIL: " + why)
    sys.exit(1)


def host_rom():
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        return None
    dirs = subprocess.run([qemu, "-L", "help"], capture_output=True, text=True).stdout.split()
    for d in dirs:
        path = os.path.join(d, ROM_NAME)
        if os.path.isfile(path):
            return path
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    path = host_rom()
    if not path:
        print("pci_rom_host: skipped: no %s in QEMU's firmware folders" % ROM_NAME)
        sys.exit(77)
    data = open(path, "rb").read()
    want = (hashlib.md5(data).hexdigest(), len(data))
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    script = ("echo 1 > %s\n"
              "echo \"rom: $(md5sum < %s) $(wc -c < %s)\"\n"
              "echo 0 > %s\n"
              "poweroff\n") % (ROM, ROM, ROM, ROM)
    log = os.path.join(a.build, "qemu-pci-rom.log")
    out = subprocess.run([run, "--build", a.build, "--timeout", str(120 * HANG_FACTOR), "--log", log, "--",
                          "earlyprintk=serial,ttyS0,115200", "console=ttyS0,115200"],
                         input=script, capture_output=True, text=True, errors="replace").stdout
    got = re.search(r"^rom: ([0-9a-f]{32})\s+-?\s*(\d+)\s*$", out, re.M)
    if not got:
        fail("no md5 and size of the rom file in the output:\n" + out[-2000:])
    seen = (got.group(1), int(got.group(2)))
    if seen != want:
        fail("the guest read md5 %s, %d bytes; %s has md5 %s, %d bytes" % (seen + (path,) + want))
    print("pci_rom_host: %d bytes, md5 %s, as %s" % (seen[1], seen[0], path))
    print("pci_rom_host: ok")


if __name__ == "__main__":
    main()

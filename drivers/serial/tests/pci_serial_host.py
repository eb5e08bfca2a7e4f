#!/usr/bin/env python3
"""Boots the test image with a PCI serial port (QEMU's pci-serial) on a
socket this script holds, and ktest=pci_serial: the guest writes
"guest-to-host" on the PCI port's line, this script answers
"host-to-guest" once it has read it, and the guest must read that back.

  pci_serial_host.py --build DIR [--machine pc|q35]
"""
import argparse, os, socket, subprocess, sys, tempfile, threading, time

# The runs' limits stretch as boot_check.py's do: a loaded host runs QEMU
# several times slower, and only a hang should reach them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "tests"))
from boot_check import HANG_FACTOR  # noqa: E402


def fail(why):
    print("pci_serial_host: FAIL: " + why)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--machine", default="pc")
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "qemu-run")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "pci-serial")
        qemu = ("-chardev socket,id=ps,path=%s,server=on,wait=off -device pci-serial,chardev=ps" % path)
        guest = subprocess.Popen([run, "--build", a.build, "--test", "--machine", a.machine, "--timeout", str(90 * HANG_FACTOR),
                                  "--qemu", qemu, "--", "earlyprintk=serial,ttyS0,115200",
                                  "console=ttyS0,115200", "ktest=pci_serial"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        out = []
        reader = threading.Thread(target=lambda: out.extend(guest.stdout), daemon=True)
        reader.start()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.monotonic() + 30 * HANG_FACTOR
        while True:
            try:
                s.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline or guest.poll() is not None:
                    guest.kill()
                    fail("QEMU never offered the port's socket:\n" + "".join(out)[-2000:])
                time.sleep(0.05)
        s.settimeout(80 * HANG_FACTOR)
        seen = b""
        try:
            while b"guest-to-host\n" not in seen:
                data = s.recv(256)
                if not data:
                    break
                seen += data
        except socket.timeout:
            pass
        if b"guest-to-host\n" in seen:
            s.sendall(b"host-to-guest\n")
        guest.wait(timeout=120 * HANG_FACTOR)
        reader.join(timeout=5)
        s.close()
    text = "".join(out)
    if b"guest-to-host\n" not in seen:
        fail("the guest's bytes never came: %r\n%s" % (seen, text[-2000:]))
    if "ktest: pci_serial.pci_port_carries_bytes_both_ways: ok" not in text or " 0 failed" not in text:
        fail("the case failed:\n" + text[-3000:])
    print("pci_serial_host: ok")


if __name__ == "__main__":
    main()

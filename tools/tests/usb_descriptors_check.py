#!/usr/bin/env python3
"""The guest's "descriptors" files against what the devices said on the
wire: a usb-storage at EHCI port 1 and a usb-kbd at port 2, each captured
by QEMU (pcap=). The busybox script /bb/usb_descriptors prints each
device's file and sysfs values; the file must be the captured 18-byte
device descriptor followed by each configuration as captured, and
idVendor, idProduct, bcdDevice, bMaxPacketSize0, bNumConfigurations and
every endpoint of the active configuration must show the captured values.

  usb_descriptors_check.py --build DIR
"""
import argparse, os, re, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usb_pcap  # noqa: E402

# The runs' limits stretch as boot_check.py's do: a loaded host runs QEMU
# several times slower, and only a hang should reach them.
from boot_check import HANG_FACTOR  # noqa: E402

DEVICES = {"1-1": ("usb-storage", ",drive=us", 1), "1-2": ("usb-kbd", "", 2)}

def fail(why):
    print("usb_descriptors_check: FAIL: " + why)
    sys.exit(1)


def endpoints(config):
    """(address, attributes, max packet, interval) of each endpoint of the
    alternate settings 0 in a raw configuration."""
    out, at, alt = [], 0, 0
    while at + 2 <= len(config) and config[at] >= 2:
        length, kind = config[at], config[at + 1]
        if kind == 4:
            alt = config[at + 3]
        elif kind == 5 and alt == 0:
            e = config[at:at + length]
            out.append((e[2], e[3], struct.unpack_from("<H", e, 4)[0] & 0x7ff, e[6]))
        at += length
    return out


def expected(recs):
    got = usb_pcap.descriptor_replies(recs)
    if (1, 0) not in got:
        fail("no 18-byte device descriptor in the capture")
    dev = got[(1, 0)]
    configs = []
    for i in range(dev[17]):
        if (2, i) not in got:
            fail("configuration %d not captured whole" % i)
        configs.append(got[(2, i)])
    return dev, configs


def check_device(name, dev, configs, said):
    want_file = (dev + b"".join(configs)).hex()
    if said.get("descriptors") != want_file:
        fail("%s: descriptors file %s, captured %s" % (name, said.get("descriptors"), want_file))
    u16 = lambda at: "%04x" % struct.unpack_from("<H", dev, at)[0]
    values = {"idVendor": u16(8), "idProduct": u16(10), "bcdDevice": u16(12), "bMaxPacketSize0": "%d" % dev[7],
              "bNumConfigurations": "%d" % dev[17]}
    for key, want in values.items():
        if said.get(key) != want:
            fail("%s: %s %r, captured %r" % (name, key, said.get(key), want))
    active = [c for c in configs if "%d" % c[5] == said.get("bConfigurationValue")]
    if len(active) != 1:
        fail("%s: bConfigurationValue %r matches no captured configuration" % (name, said.get("bConfigurationValue")))
    eps = {"ep_00": "00 00 %04x 00" % dev[7]}
    for addr, attr, maxp, interval in endpoints(active[0]):
        eps["ep_%02x" % addr] = "%02x %02x %04x %02x" % (addr, attr, maxp, interval)
    shown = dict((k, v) for k, v in said.items() if k.startswith("ep_"))
    if shown != eps:
        fail("%s: endpoints %s, captured %s" % (name, shown, eps))


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu-run")
    with tempfile.TemporaryDirectory() as tmp:
        qemu = "-device usb-ehci,id=ehci -drive if=none,id=us,format=raw,file=null-co://,size=64M"
        for name, (model, extra, port) in DEVICES.items():
            qemu += " -device %s,bus=ehci.0,port=%d%s,pcap=%s/%s.pcap" % (model, port, extra, tmp, name)
        cmd = [run, "--build", a.build, "--test", "--timeout", str(150 * HANG_FACTOR), "--qemu", qemu, "--",
               "console=ttyS0,115200", "rdinit=/bb/sh", "/bb/usb_descriptors", "PATH=/bb:/utest"]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                             errors="replace").stdout
        if "bb_usb_descriptors: done" not in out:
            fail("the guest did not finish:\n" + "\n".join(out.splitlines()[-30:]))
        said = {}
        for m in re.finditer(r"bb_usb_descriptors: (\S+) (\S+) ?(.*?) *\r?$", out, re.M):
            said.setdefault(m.group(1), {})[m.group(2)] = m.group(3)
        for name in DEVICES:
            if name not in said:
                fail("the guest showed no %s" % name)
            dev, configs = expected(usb_pcap.records(os.path.join(tmp, name + ".pcap")))
            check_device(name, dev, configs, said[name])
            print("usb_descriptors_check: %s matches its capture (%d bytes)" % (name, len(said[name]["descriptors"]) // 2))
    print("usb_descriptors_check: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Boots with virtio-net on tap0 in a network namespace of its own (the
script runs itself again under `unshare -rn`), the host end 192.0.2.254/24.
The host sends a UDP datagram to 192.0.2.1 every half second, so that its
own stack asks for the address by ARP, and reads frames of type 0x88b5 from
a packet socket on tap0 until the guest's arrives. boot_check.py runs with
"@NET@" in its arguments replaced by the card's QEMU options and "@TAPMAC@"
by tap0's address. Exits 77 (skipped) without /dev/net/tun, user
namespaces or the ip and unshare commands.
Usage: packet_tap_boot.py BUILD -- boot_check arguments..."""
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

TUNSETIFF, TUNSETPERSIST = 0x400454ca, 0x400454cb
SIOCGIFHWADDR = 0x8927
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000
HOST, GUEST = '192.0.2.254', '192.0.2.1'
SKIP = 77
PAYLOAD = b'quarn packet tap' + bytes(range(30, 64))


def ask(done):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    while not done.wait(0.5):
        try:
            s.sendto(b'who', (GUEST, 9))
        except OSError:
            pass  # an unanswered ARP reports itself on the next send
    s.close()


def catch(seen, done):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x88b5))
    s.bind(('tap0', 0x88b5))
    s.settimeout(1)
    # Until the frame or the boot's end: a loaded host boots slowly.
    while not done.is_set():
        try:
            frame = s.recv(2048)
        except socket.timeout:
            continue
        if frame[12:14] == b'\x88\xb5' and frame[14:64] == PAYLOAD:
            seen['guest frame'] = frame[0:6] == b'\xff' * 6
            break
    done.set()
    s.close()


def inner(build, rest):
    fd = os.open('/dev/net/tun', os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack('16sH', b'tap0', IFF_TAP | IFF_NO_PI))
    fcntl.ioctl(fd, TUNSETPERSIST, 1)
    os.close(fd)
    for cmd in (['ip', 'link', 'set', 'lo', 'up'], ['ip', 'addr', 'add', HOST + '/24', 'dev', 'tap0'],
                ['ip', 'link', 'set', 'tap0', 'up']):
        subprocess.check_call(cmd)
    # /sys shows the outer namespace's devices: ask the stack instead.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    hw = fcntl.ioctl(probe, SIOCGIFHWADDR, struct.pack('256s', b'tap0'))[18:24]
    probe.close()
    mac = ':'.join('%02x' % b for b in hw)
    seen, done = {}, threading.Event()
    threads = [threading.Thread(target=ask, args=(done,), daemon=True),
               threading.Thread(target=catch, args=(seen, done), daemon=True)]
    for t in threads:
        t.start()
    net = '-nic none -netdev tap,id=n0,ifname=tap0,script=no,downscript=no -device virtio-net-pci,netdev=n0'
    args = [a.replace('@NET@', net).replace('@TAPMAC@', mac) for a in rest]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools', 'tests',
                         'boot_check.py')
    rc = subprocess.call([sys.executable, check, '--build', build] + args)
    done.set()
    for t in threads:
        t.join(5)
    ok = seen.get('guest frame') is True
    print('packet_tap_boot: guest frame: %s' % ('ok' if ok else 'FAIL (%s)' % seen.get('guest frame', 'not seen')))
    return rc or (0 if ok else 1)


def main():
    build, rest = sys.argv[1], sys.argv[2:]
    if rest and rest[0] == '--':
        rest = rest[1:]
    if not os.path.exists('/dev/net/tun'):
        print('packet_tap_boot: no /dev/net/tun: skipped')
        return SKIP
    if not shutil.which('ip') or not shutil.which('unshare'):
        print('packet_tap_boot: no ip or unshare command: skipped')
        return SKIP
    if os.environ.get('PACKET_TAP_INNER') == '1':
        return inner(build, rest)
    env = dict(os.environ, PACKET_TAP_INNER='1')
    if subprocess.call(['unshare', '-rn', 'true']) != 0:
        print('packet_tap_boot: no user namespace: skipped')
        return SKIP
    return subprocess.call(['unshare', '-rn', sys.executable, os.path.abspath(__file__), build, '--'] + rest, env=env)


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Boots with user networking and a host UDP echo: the echo listens on a
free port of the host's loopback, which the guest reaches as 10.0.2.2.
Every "@PORT@" in the arguments becomes that port and "@NET@" the QEMU
options of the card; then boot_check.py runs. The echo sends back each
datagram as it came and counts them.
Usage: udp_echo_boot.py BUILD -- boot_check arguments..."""
import os
import socket
import subprocess
import sys
import threading

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)


def echo(sock, stop, counts):
    sock.settimeout(0.5)
    while not stop.is_set():
        try:
            data, peer = sock.recvfrom(65535)
        except socket.timeout:
            continue
        except OSError:
            return
        counts[len(data)] = counts.get(len(data), 0) + 1
        sock.sendto(data, peer)


def main():
    build = sys.argv[1]
    rest = sys.argv[2:]
    if rest and rest[0] == '--':
        rest = rest[1:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
    sock.bind(('127.0.0.1', 0))
    port = sock.getsockname()[1]
    stop = threading.Event()
    counts = {}
    t = threading.Thread(target=echo, args=(sock, stop, counts), daemon=True)
    t.start()
    net = '-nic none -netdev user,id=n0 -device virtio-net-pci,netdev=n0'
    args = [a.replace('@PORT@', str(port)).replace('@NET@', net) for a in rest]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools', 'tests',
                         'boot_check.py')
    rc = subprocess.call([sys.executable, check, '--build', build] + args)
    stop.set()
    t.join(2)
    sock.close()
    print('udp_echo_boot: echoed %s' % ', '.join('%d x %d bytes' % (n, size) for size, n in sorted(counts.items())))
    if rc == 0 and not counts:
        print('udp_echo_boot: FAIL: no datagram reached the host')
        rc = 1
    return rc


if __name__ == '__main__':
    sys.exit(main())

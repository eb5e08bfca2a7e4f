#!/usr/bin/env python3
"""Boots with user networking and two host servers on the host's loopback,
which the guest reaches as 10.0.2.2: a UDP echo and a TCP echo. Every
"@UDP@" and "@TCP@" in the arguments becomes its port and "@NET@" the QEMU
options of the card; then boot_check.py runs.
Usage: conntrack_user_net_boot.py BUILD -- boot_check arguments..."""
import os
import socket
import subprocess
import sys
import threading

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)


def udp_echo(sock, stop):
    sock.settimeout(0.5)
    while not stop.is_set():
        try:
            data, peer = sock.recvfrom(65535)
        except socket.timeout:
            continue
        except OSError:
            return
        sock.sendto(data, peer)


def tcp_echo(sock, stop):
    sock.settimeout(0.5)
    while not stop.is_set():
        try:
            conn, _ = sock.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        conn.settimeout(5)
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        conn.close()


def main():
    build = sys.argv[1]
    rest = sys.argv[2:]
    if rest and rest[0] == '--':
        rest = rest[1:]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(('127.0.0.1', 0))
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(('127.0.0.1', 0))
    t.listen(4)
    stop = threading.Event()
    threads = [threading.Thread(target=f, args=(s, stop), daemon=True) for f, s in ((udp_echo, u), (tcp_echo, t))]
    for th in threads:
        th.start()
    net = '-nic none -netdev user,id=n0 -device virtio-net-pci,netdev=n0'
    args = [a.replace('@UDP@', str(u.getsockname()[1])).replace('@TCP@', str(t.getsockname()[1]))
            .replace('@NET@', net) for a in rest]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools', 'tests',
                         'boot_check.py')
    rc = subprocess.call([sys.executable, check, '--build', build] + args)
    stop.set()
    for th in threads:
        th.join(2)
    u.close()
    t.close()
    return rc


if __name__ == '__main__':
    sys.exit(main())

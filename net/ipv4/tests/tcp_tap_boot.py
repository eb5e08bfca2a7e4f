#!/usr/bin/env python3
"""Boots with virtio-net on tap0 in a network namespace of its own (the
script runs itself again under `unshare -rn`): the host end is
192.0.2.254/24, the guest 192.0.2.1. Host peers for the ends of the
guest's connections:
  7001 accepts, reads a byte and closes with a zero linger (a reset);
  7002 accepts, sends one byte and expects a reset when the guest closes;
  7003 is closed;
  7005 holds the guest until the host's own connects are done: to guest
       port 7004 (closed: refused) and to 179 (no answer at all);
  7006 expects a reset (the guest closes with a zero linger);
  7009 has a small receive buffer and reads nothing until the guest has
       timed its zero-window probes, then reads to the end, checks the
       bytes (n-th byte n mod 251) and answers with their count;
  7007 takes three connections (the host ends the third's sending side),
       then, once the guest has read its word on 7005 and closed it, the
       host deletes its address (the guest's peer vanishes) and says so
       in a datagram to guest port 7011, a frame of its own on tap0: with
       no address left the host has no route back for the guest's
       segments, nor for an error about them.
The host's connects begin once the guest has connected to 7005; they
also send a reset to closed guest port 7010 from a raw socket and watch
that nothing comes back. Waits for the guest are limits for a hang only.
Then boot_check.py runs with "@NET@" in its arguments replaced by the QEMU
options of the card. Exits 77 (skipped) without /dev/net/tun, user
namespaces or the ip and unshare commands.
Usage: tcp_tap_boot.py BUILD -- boot_check arguments..."""
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tcp_loss_relay import Console  # noqa: E402

TUNSETIFF, TUNSETPERSIST = 0x400454ca, 0x400454cb
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000
HOST, GUEST = '192.0.2.254', '192.0.2.1'
# The guest's card, set so that the host can address a frame to it.
GUEST_MAC = '52:54:00:12:34:56'
SKIP = 77
# Waits for a step of the guest: long enough that only a hang reaches them.
HUNG = 400


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(4)
    s.settimeout(HUNG)
    return s


def abort_on_accept(s, seen):
    try:
        c, _ = s.accept()
        c.settimeout(HUNG)
        c.recv(1)  # the guest's connect has returned
    except OSError:
        return
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    c.close()
    seen['aborted'] = True


def expect_reset(s, seen, first=b''):
    try:
        c, _ = s.accept()
    except OSError:
        return
    c.settimeout(HUNG)
    # A guest that ends at once may reset the connection before a starved
    # thread got here: a reset at the send is the reset too.
    try:
        c.sendall(first)
        while c.recv(16):
            pass
        seen['reset'] = 'orderly end'
    except ConnectionResetError:
        seen['reset'] = True
    except OSError as e:
        seen['reset'] = str(e)
    c.close()


def slow_reader(s, seen, console):
    try:
        c, _ = s.accept()
    except OSError:
        return
    # The guest times its probes first: reading earlier opens the window.
    try:
        console.wait('utest: zero-window probe 1 at ', HUNG)
    except TimeoutError:
        seen['slow reader'] = 'hung: the guest did not time its probes'
        c.close()
        return
    c.settimeout(HUNG)
    n, good = 0, True
    try:
        while True:
            data = c.recv(65536)
            if not data:
                break
            if good and data != bytes((n + i) % 251 for i in range(len(data))):
                good = False
            n += len(data)
        c.sendall(b'%d' % n)
        seen['slow reader'] = True if good else 'bytes differ'
    except OSError as e:
        seen['slow reader'] = str(e)
    c.close()


def vanish(s, seen, released, finished):
    conns = []
    try:
        for _ in range(3):
            conns.append(s.accept()[0])
        conns[2].shutdown(socket.SHUT_WR)
    except OSError:
        return
    # Not before the guest has had its word on 7005: deleting the address
    # earlier makes that connect fail instead.
    if not released.wait(HUNG):
        seen['vanished'] = 'hung: the guest did not close 7005'
        return
    subprocess.check_call(['ip', 'addr', 'del', HOST + '/24', 'dev', 'tap0'])
    say_gone()
    seen['vanished'] = True
    # Open until the guest is done: a close would be a segment to wait for.
    finished.wait()
    for c in conns:
        c.close()


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


def say_gone():
    """A UDP datagram "gone" from HOST to guest port 7011, framed here."""
    payload = b'gone'
    udp = struct.pack('!HHHH', 7011, 7011, 8 + len(payload), 0) + payload
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(HOST), socket.inet_aton(GUEST))
    ip = ip[:10] + struct.pack('!H', checksum(ip)) + ip[12:]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind(('tap0', 0))
    mine = s.getsockname()[4]
    s.send(bytes.fromhex(GUEST_MAC.replace(':', '')) + mine + b'\x08\x00' + ip + udp)
    s.close()


def reset_unanswered():
    """A reset to closed guest port 7010; True when no segment from that
    port follows within 2 s."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    seg = struct.pack('!HHIIBBHHH', 40010, 7010, 1, 0, 5 << 4, 0x04, 4096, 0, 0)
    pseudo = socket.inet_aton(HOST) + socket.inet_aton(GUEST) + struct.pack('!BBH', 0, 6, len(seg))
    seg = seg[:16] + struct.pack('!H', checksum(pseudo + seg)) + seg[18:]
    raw.sendto(seg, (GUEST, 0))
    raw.settimeout(0.2)
    end = time.time() + 2
    answered = False
    while time.time() < end:
        try:
            pkt = raw.recv(65535)
        except socket.timeout:
            continue
        ihl = (pkt[0] & 15) * 4
        if pkt[12:16] == socket.inet_aton(GUEST) and struct.unpack('!H', pkt[ihl:ihl + 2])[0] == 7010:
            answered = True
    raw.close()
    return True if not answered else 'answered'


def probe_guest(seen, done, connected):
    """Once the guest waits on 7005 (its address is up by then)."""
    if not connected.wait(HUNG):
        seen['refused'] = 'hung: the guest did not connect to 7005'
        done.set()
        return
    end = time.monotonic() + HUNG
    while time.monotonic() < end:
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.settimeout(2)
        try:
            c.connect((GUEST, 7004))
            seen['refused'] = 'accepted'
            break
        except ConnectionRefusedError:
            seen['refused'] = True
            break
        except OSError:
            time.sleep(0.5)
        finally:
            c.close()
    if seen.get('refused') is True:
        seen['reset unanswered'] = reset_unanswered()
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.settimeout(3)
        try:
            c.connect((GUEST, 179))
            seen['unanswered'] = 'accepted'
        except socket.timeout:
            seen['unanswered'] = True
        except OSError as e:
            seen['unanswered'] = str(e)
        c.close()
    done.set()


def release_guest(s, done, released, connected):
    try:
        c, _ = s.accept()
    except OSError:
        return
    connected.set()
    done.wait(HUNG)
    c.sendall(b'done')
    c.settimeout(HUNG)
    try:
        while c.recv(16):
            pass
    except OSError:
        pass
    c.close()
    released.set()


def inner(build, rest):
    fd = os.open('/dev/net/tun', os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack('16sH', b'tap0', IFF_TAP | IFF_NO_PI))
    fcntl.ioctl(fd, TUNSETPERSIST, 1)
    os.close(fd)
    for cmd in (['ip', 'link', 'set', 'lo', 'up'], ['ip', 'addr', 'add', HOST + '/24', 'dev', 'tap0'],
                ['ip', 'link', 'set', 'tap0', 'up']):
        subprocess.check_call(cmd)
    seen, done, released = {}, threading.Event(), threading.Event()
    connected, finished = threading.Event(), threading.Event()
    small = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    small.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    small.bind((HOST, 7009))
    small.listen(1)
    small.settimeout(HUNG)
    socks = [listener(p) for p in (7001, 7002, 7005, 7006, 7007)] + [small]
    net = ('-nic none -netdev tap,id=n0,ifname=tap0,script=no,downscript=no -device virtio-net-pci,netdev=n0,mac=' +
           GUEST_MAC)
    args = [a.replace('@NET@', net) for a in rest]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools', 'tests',
                         'boot_check.py')
    proc = subprocess.Popen([sys.executable, check, '--build', build] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = Console(proc)
    linger0 = {}
    threads = [threading.Thread(target=abort_on_accept, args=(socks[0], seen), daemon=True),
               threading.Thread(target=expect_reset, args=(socks[1], seen, b'u'), daemon=True),
               threading.Thread(target=release_guest, args=(socks[2], done, released, connected), daemon=True),
               threading.Thread(target=expect_reset, args=(socks[3], linger0), daemon=True),
               threading.Thread(target=vanish, args=(socks[4], seen, released, finished), daemon=True),
               threading.Thread(target=slow_reader, args=(small, seen, console), daemon=True),
               threading.Thread(target=probe_guest, args=(seen, done, connected), daemon=True)]
    for t in threads:
        t.start()
    rc = proc.wait()
    finished.set()
    for t in threads:
        t.join(5)
    for s in socks:
        s.close()
    seen['reset on linger 0'] = linger0.get('reset', 'not seen')
    for what in ('aborted', 'reset', 'reset on linger 0', 'refused', 'reset unanswered', 'unanswered', 'slow reader',
                 'vanished'):
        ok = seen.get(what) is True
        print('tcp_tap_boot: %s: %s' % (what, 'ok' if ok else 'FAIL (%s)' % seen.get(what, 'not seen')))
        if not ok:
            rc = rc or 1
    return rc


def main():
    build, rest = sys.argv[1], sys.argv[2:]
    if rest and rest[0] == '--':
        rest = rest[1:]
    if not os.path.exists('/dev/net/tun'):
        print('tcp_tap_boot: no /dev/net/tun: skipped')
        return SKIP
    if not shutil.which('ip') or not shutil.which('unshare'):
        print('tcp_tap_boot: no ip or unshare command: skipped')
        return SKIP
    if os.environ.get('TCP_TAP_INNER') == '1':
        return inner(build, rest)
    env = dict(os.environ, TCP_TAP_INNER='1')
    if subprocess.call(['unshare', '-rn', 'true']) != 0:
        print('tcp_tap_boot: no user namespace: skipped')
        return SKIP
    return subprocess.call(['unshare', '-rn', sys.executable, os.path.abspath(__file__), build, '--'] + rest, env=env)


if __name__ == '__main__':
    sys.exit(main())

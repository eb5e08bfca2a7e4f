#!/usr/bin/env python3
"""A listener's queues against the host's own stack through tap0 in a
namespace of its own (the relay of tcp_loss_relay.py passing every frame
unchanged): 8 host connects to a backlog of 1, first held until the guest
accepts, then with tcp_abort_on_overflow reset; a SYN flood from
198.51.100.0/24 by a host raw socket while a real host connection reads
1 MiB; a forged ACK. The guest's side is utest's tcp_listen_overflow and
tcp_syn_flood; a datagram to its port 7000 tells it to go on.
Usage: tcp_flood_host.py BUILD -- boot_check arguments..."""
import hashlib
import os
import random
import socket
import struct
import sys
import threading
import time

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tcp_loss_relay import GUEST, HOST, ACK, RST, SYN, boot_with_relay, checksum, in_own_namespace  # noqa: E402

WHO = 'tcp_flood_host'
BULK = 1 << 20
PATTERN = bytes((i * 7 + (i >> 11)) & 255 for i in range(BULK))


def raw_tcp(src, sport, dport, seq, ack, flags):
    seg = struct.pack('!HHIIBBHHH', sport, dport, seq, ack, 6 << 4, flags, 65535, 0, 0) + b'\2\4\5\xb4'
    pseudo = socket.inet_aton(src) + socket.inet_aton(GUEST) + struct.pack('!BBH', 0, 6, len(seg))
    seg = seg[:16] + struct.pack('!H', checksum(pseudo + seg)) + seg[18:]
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(seg), 0, 0, 64, 6, 0, socket.inet_aton(src),
                     socket.inet_aton(GUEST))
    return ip + seg


def tcp_state(s):
    """(state, unacknowledged segments) from the host's TCP_INFO."""
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return info[0], struct.unpack('I', info[24:28])[0]


def connects(port, n):
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((GUEST, port))
        socks.append(s)
    return socks


def settle(socks, seconds):
    """Sends each socket's byte once it connects; returns which were reset,
    once every one is reset or holds an acknowledged byte."""
    sent, reset = set(), set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for i, s in enumerate(socks):
            if i in reset:
                continue
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            state, unacked = tcp_state(s)
            if err or state == 7:
                reset.add(i)
            elif state == 1 and i not in sent:
                s.send(b'%c' % (0x61 + i))
                sent.add(i)
        # Established or already closed by the guest, the byte taken.
        done = [i in reset or (i in sent and tcp_state(s) in ((1, 0), (8, 0))) for i, s in enumerate(socks)]
        if all(done):
            return reset
        time.sleep(0.2)
    raise Exception('within %d s, (state, unacknowledged) of each: %r, reset: %r' % (
        seconds, [tcp_state(s) for s in socks], sorted(reset)))


def overflow(console, go):
    console.wait('utest: tcp_listen_overflow: ready', 120)
    held = connects(8080, 8)
    time.sleep(8)
    go()
    if settle(held, 90) != set():
        raise Exception('not every held connection completed without a reset')
    console.wait('utest: tcp_listen_overflow: accepted 8', 60)
    for s in held:
        s.close()

    console.wait('utest: tcp_listen_overflow: abort ready', 60)
    socks = connects(8081, 8)
    reset = settle(socks, 60)
    if not reset:
        raise Exception('no connection was reset on the full queue (%r)' % (reset,))
    go()
    line = console.wait('utest: tcp_listen_overflow: abort accepted ', 60)
    taken = int(line.split('abort accepted ')[1].split()[0])
    if taken + len(reset) != 8:
        raise Exception('%d reset and %d accepted of 8' % (len(reset), taken))
    for s in socks:
        s.close()


def flood(console, relay, go):
    console.wait('utest: tcp_syn_flood: ready', 120)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    got = {}

    def real():
        s = socket.create_connection((GUEST, 8080), timeout=120)
        data = bytearray()
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
        got['data'] = bytes(data)
    answers = [0]

    def count(frame, seg):
        if seg and seg.flags & (SYN | ACK) == SYN | ACK and seg.sport == 8080 and frame[30:33] == bytes([198, 51, 100]):
            answers[0] += 1
    relay.watchers.append(count)
    reader = None
    i, given_up, waited = 0, 0, time.monotonic()
    while i < 5000:
        # Keep within what the guest's receive ring holds.
        if i - answers[0] - given_up > 64:
            if time.monotonic() - waited < 0.5:
                time.sleep(0.002)
                continue
            given_up = i - answers[0]
        waited = time.monotonic()
        src = '198.51.100.%d' % (1 + i % 250)
        raw.sendto(raw_tcp(src, 1024 + i, 8080, random.getrandbits(32), 0, SYN), (GUEST, 0))
        i += 1
        if i == 1000:
            reader = threading.Thread(target=real, daemon=True)
            reader.start()
    forged = random.getrandbits(32)
    answer = threading.Event()

    def watch(frame, seg):
        if seg and seg.flags & RST and seg.seq == forged and seg.dport == 5555:
            answer.set()
    relay.watchers.append(watch)
    raw.sendto(raw_tcp('198.51.100.77', 5555, 8080, 1000, forged, ACK), (GUEST, 0))
    if not answer.wait(10):
        raise Exception('no reset to the forged ACK')
    reader.join(240)
    if got.get('data') != PATTERN:
        raise Exception('the real connection read %d bytes, %s' % (
            len(got.get('data', b'')), 'equal' if got.get('data') == PATTERN else 'not the pattern'))
    go()
    line = console.wait('utest: tcp_syn_flood: moved ', 60).split('moved ', 1)[1].split()
    moved = {k: int(v) for k, v in zip(line[::2], line[1::2])}
    if moved.get('sent', 0) < 4000 or moved.get('failed') != 1:
        raise Exception('cookie counters moved %r' % moved)
    with console.cond:
        warned = [l for l in console.lines if 'possible SYN flooding on port 8080. Sending cookies.' in l]
    if len(warned) != 1:
        raise Exception('%d flood warnings' % len(warned))


def drive(console, relay, failures):
    random.seed(6)
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.bind((HOST, 0))

    def go():
        ctl.sendto(b'go', (GUEST, 7000))
    overflow(console, go)
    flood(console, relay, go)
    print('%s: all steps ok' % WHO)


def main():
    build, rest = sys.argv[1], sys.argv[2:]
    if rest[:1] == ['--']:
        rest = rest[1:]
    if os.environ.get('QUARN_TAP_NS') != '1':
        return in_own_namespace(__file__, WHO)
    return boot_with_relay(build, rest, drive, WHO)


if __name__ == '__main__':
    sys.exit(main())

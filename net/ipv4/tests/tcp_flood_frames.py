# A listener's queues against crafted TCP from 192.0.2.254 and from
# 198.51.100.0/24 (routed through it) to the guest at 192.0.2.1, whose side
# is utest's tcp_listen_overflow and tcp_syn_flood. Clients here are small
# hand-made TCP ends: they retransmit their SYN and their one data byte
# every second, as a real stack would, so a connection the guest dropped
# comes back once the guest can take it. A datagram to the guest's port
# 7000 tells it to go on.
import random
import struct
import threading

from frame_peer import *

GUEST = '192.0.2.1'
PEER = '192.0.2.254'
PROTO_TCP = 6
FIN, SYN, RST, PSH, ACK = 1, 2, 4, 8, 16
FLOOD_SYNS = 5000
BULK = 1 << 20


def tcp(src, dst, sport, dport, seq, ack, flags, payload=b'', win=65535, options=b''):
    options += b'\1' * (-len(options) % 4)
    off = (20 + len(options)) // 4
    seg = struct.pack('!HHIIBBHHH', sport, dport, seq & 0xffffffff, ack & 0xffffffff, off << 4, flags,
                      win, 0, 0) + options + payload
    pseudo = ip_bytes(src) + ip_bytes(dst) + struct.pack('!BBH', 0, PROTO_TCP, len(seg))
    return seg[:16] + struct.pack('!H', checksum(pseudo + seg)) + seg[18:]


def parse_tcp(f):
    if not f.ip or f.ip.proto != PROTO_TCP or len(f.ip.payload) < 20:
        return None
    b = f.ip.payload
    sport, dport, seq, ack, off, flags, win = struct.unpack('!HHIIBBH', b[:16])
    return sport, dport, seq, ack, flags, win, b[(off >> 4) * 4:]


def seq_after(a, b):
    return 0 < ((a - b) & 0xffffffff) < 0x80000000


def mib(peer, prefix):
    """The first console line holding prefix, as a dict of its key value pairs."""
    words = peer.console(prefix, 60).split(prefix, 1)[1].split()
    return {k: int(v) for k, v in zip(words[::2], words[1::2])}


class Client:
    """One connection from src:sport to the guest's port, receiving
    whatever the guest sends and acknowledging it segment by segment."""

    def __init__(self, stack, src, sport, dport, data=b''):
        self.stack, self.src, self.sport, self.dport = stack, src, sport, dport
        self.iss = random.getrandbits(32)
        self.data = data
        self.state = 'syn-sent'
        self.rcv_next = None
        self.received = bytearray()
        self.reset = False
        self.fin = False
        self.data_acked = not data
        self.lock = threading.Lock()
        stack.conns[(src, sport)] = self

    def send(self, flags, payload=b'', seq=None):
        seq = self.iss + 1 if seq is None else seq
        self.stack.nic.send_ip(GUEST, PROTO_TCP, tcp(self.src, GUEST, self.sport, self.dport, seq,
                                                       self.rcv_next or 0, flags, payload), src=self.src)

    def kick(self):
        """Retransmits what is outstanding; False once nothing is."""
        with self.lock:
            if self.reset:
                return False
            if self.state == 'syn-sent':
                self.stack.nic.send_ip(GUEST, PROTO_TCP, tcp(self.src, GUEST, self.sport, self.dport, self.iss,
                                                               0, SYN, options=b'\2\4\5\xb4'), src=self.src)
                return True
            if not self.data_acked:
                self.send(ACK | PSH, self.data)
                return True
            if not self.received and not self.fin:
                # The guest may have lost our ACK of its cookie.
                self.send(ACK)
            return False

    def segment(self, seq, ack, flags, payload):
        with self.lock:
            if flags & RST:
                self.reset = True
                return
            if self.state == 'syn-sent':
                if flags & (SYN | ACK) != SYN | ACK or ack != (self.iss + 1) & 0xffffffff:
                    return
                self.rcv_next = (seq + 1) & 0xffffffff
                self.state = 'established'
                self.send(ACK)
                if self.data:
                    self.send(ACK | PSH, self.data)
                return
            if flags & SYN:  # the guest's SYN-ACK again: our ACK was lost or dropped
                self.send(ACK, seq=self.iss + 1 + (len(self.data) if self.data_acked else 0))
                return
            if flags & ACK and not seq_after((self.iss + 1 + len(self.data)) & 0xffffffff, ack):
                self.data_acked = True
            if payload and seq == self.rcv_next:
                self.received += payload
                self.rcv_next = (self.rcv_next + len(payload)) & 0xffffffff
            if flags & FIN and (seq + len(payload)) & 0xffffffff == self.rcv_next and not self.fin:
                self.fin = True
                self.rcv_next = (self.rcv_next + 1) & 0xffffffff
                self.send(ACK | FIN, seq=self.iss + 1 + len(self.data))
                return
            if payload or flags & FIN:
                self.send(ACK, seq=self.iss + 1 + len(self.data))


class Stack:
    """Routes the guest's TCP segments to our clients and counts the
    SYN-ACKs the flood drew."""

    def __init__(self, peer):
        self.nic = peer.nics[0]
        self.conns = {}
        self.flood_answers = 0
        self.resets = []
        self.nic.serve(self)

    def __call__(self, f):
        t = parse_tcp(f)
        if not t:
            return False
        sport, dport, seq, ack, flags, win, payload = t
        c = self.conns.get((f.ip.dst, dport))
        if c:
            c.segment(seq, ack, flags, payload)
        elif f.ip.dst.startswith('198.51.100.'):
            if flags & RST:
                self.resets.append((f.ip.dst, dport, seq, ack, flags))
            elif flags & (SYN | ACK) == SYN | ACK:
                self.flood_answers += 1
        return True

    def until(self, clients, done, seconds, what):
        """Kicks the clients each second until done() holds."""
        end = guest_time() + seconds
        while not done():
            if guest_time() > end:
                states = [(c.sport, c.state, c.data_acked, c.reset) for c in clients]
                raise Fail('%s within %d s: %r' % (what, seconds, states))
            for c in clients:
                c.kick()
            pause(1)

    def go(self):
        self.nic.send_udp(GUEST, 7000, 7000, b'go')


def overflow(peer, stack):
    peer.console('utest: tcp_listen_overflow: ready', 120)
    clients = [Client(stack, PEER, 41000 + i, 8080, b'%c' % (0x61 + i)) for i in range(8)]
    for c in clients:
        c.kick()
    # Two fit the queue of a backlog of 1; the rest wait on the listener.
    pause(8)
    for c in clients:
        c.kick()
    if any(c.reset for c in clients):
        raise Fail('a connection was reset while the queue was full')
    stack.go()
    stack.until(clients, lambda: all(c.data_acked for c in clients), 90, 'all 8 connections not complete')
    peer.console('utest: tcp_listen_overflow: accepted 8', 60)

    peer.console('utest: tcp_listen_overflow: abort ready', 60)
    clients = [Client(stack, PEER, 42000 + i, 8081, b'%c' % (0x61 + i)) for i in range(8)]
    stack.until(clients, lambda: all(c.reset or c.data_acked for c in clients), 60,
                'every connection taken or reset')
    taken = sum(c.data_acked and not c.reset for c in clients)
    if taken == 8 or not any(c.reset for c in clients):
        raise Fail('no connection was reset (%d taken)' % taken)
    stack.go()
    line = peer.console('utest: tcp_listen_overflow: abort accepted ', 60)
    if int(line.split('abort accepted ')[1].split()[0]) != taken:
        raise Fail('the guest accepted other than the %d taken: %s' % (taken, line))


def flood(peer, stack):
    peer.console('utest: tcp_syn_flood: ready', 120)
    real = []
    sent = 0
    waited, given_up = guest_time(), 0
    end = guest_time() + 120
    while sent < FLOOD_SYNS:
        if guest_time() > end:
            raise Fail('the flood took too long: %d sent, %d answered' % (sent, stack.flood_answers))
        # Keep within what the guest's receive ring holds.
        if sent - stack.flood_answers - given_up > 64:
            if guest_time() - waited < 0.5:
                pause(0.002)
                continue
            given_up = sent - stack.flood_answers
        waited = guest_time()
        src = '198.51.100.%d' % (1 + sent % 250)
        stack.nic.send_ip(GUEST, PROTO_TCP, tcp(src, GUEST, 1024 + sent, 8080, random.getrandbits(32), 0, SYN,
                                                options=b'\2\4\5\xb4'), src=src)
        sent += 1
        if sent == 1000:
            real.append(Client(stack, PEER, 43000, 8080))
        if real and sent % 100 == 0:
            real[0].kick()
    # The listener has just overflowed: an ACK to no cookie of ours fails the check.
    forged = random.getrandbits(32)
    mark = stack.nic.mark()
    stack.nic.send_ip(GUEST, PROTO_TCP, tcp('198.51.100.77', GUEST, 5555, 8080, 1000, forged, ACK),
                      src='198.51.100.77')
    stack.nic.expect(lambda f: (parse_tcp(f) or (0,) * 5)[4] & RST and f.ip.dst == '198.51.100.77'
                     and parse_tcp(f)[2] == forged, 10, 'reset to the forged ACK', since=mark)
    c = real[0]
    stack.until([c], lambda: c.fin, 300, 'the whole transfer')
    if len(c.received) != BULK:
        raise Fail('received %d bytes of %d' % (len(c.received), BULK))
    want = bytes((i * 7 + (i >> 11)) & 255 for i in range(BULK))
    if bytes(c.received) != want:
        at = next(i for i in range(BULK) if c.received[i] != want[i])
        raise Fail('received data differs from byte %d' % at)
    stack.go()
    got = mib(peer, 'utest: tcp_syn_flood: moved ')
    if got.get('sent', 0) < 4000 or got.get('failed') != 1:
        raise Fail('cookie counters moved %r (%d SYN-ACKs seen)' % (got, stack.flood_answers))
    warned = [l for l in peer.lines if 'possible SYN flooding on port 8080. Sending cookies.' in l]
    if len(warned) != 1:
        raise Fail('%d flood warnings' % len(warned))


def run(peer):
    random.seed(6)
    stack = Stack(peer)
    overflow(peer, stack)
    flood(peer, stack)

# TCP against a crafted peer: 192.0.2.254 plays the other end of
# connections to a guest listener on 8080 and of guest connects, and sends
# what a sound peer never would. The guest's socket calls run in
# tools/userland/tcp_agent.c, which the peer drives over UDP port 7000;
# every step is judged by the guest's segments, its call results and its
# counters.
import random
import struct
from collections import namedtuple

from frame_peer import *

GUEST = '192.0.2.1'
PEER = '192.0.2.254'
PROTO_TCP = 6
FIN, SYN, RST, PSH, ACK, URG = 1, 2, 4, 8, 16, 32
LISTEN_PORT = 8080

Tcp = namedtuple('Tcp', 'sport dport seq ack off flags win urg options payload')


def mod32(x):
    return x & 0xffffffff


def tcp_seg(src, dst, sport, dport, seq, ack, flags, win=65535, options=b'', payload=b'',
            doff=None, csum=None, urg=0):
    """doff and csum override the computed values for malformed segments."""
    options += b'\0' * (-len(options) % 4)
    off = doff if doff is not None else 5 + len(options) // 4
    seg = struct.pack('!HHIIBBHHH', sport, dport, mod32(seq), mod32(ack), off << 4, flags, win, 0, urg) \
        + options + payload
    if csum is None:
        csum = checksum(ip_bytes(src) + ip_bytes(dst) + struct.pack('!BBH', 0, PROTO_TCP, len(seg)) + seg)
    return seg[:16] + struct.pack('!H', csum) + seg[18:]


def opt_mss(v):
    return struct.pack('!BBH', 2, 4, v)


def opt_ws(v):
    return bytes([1, 3, 3, v])


def opt_ts(val, ecr):
    return struct.pack('!BBBBII', 1, 1, 8, 10, mod32(val), mod32(ecr))


SACK_PERM = b'\x01\x01\x04\x02'


def parse_options(raw):
    out, i = {}, 0
    while i < len(raw):
        k = raw[i]
        if k == 0:
            break
        if k == 1:
            i += 1
            continue
        if i + 1 >= len(raw) or raw[i + 1] < 2:
            break
        out[k] = raw[i + 2:i + raw[i + 1]]
        i += raw[i + 1]
    return out


def sack_blocks(t):
    raw = t.options.get(5, b'')
    return [struct.unpack('!II', raw[i:i + 8]) for i in range(0, len(raw) - 7, 8)]


def tcp_of(f):
    if not f.ip or f.ip.proto != PROTO_TCP or f.ip.src != GUEST or len(f.ip.payload) < 20:
        return None
    b = f.ip.payload
    sport, dport, seq, ack, off, flags, win, _, urg = struct.unpack('!HHIIBBHHH', b[:20])
    hl = (off >> 4) * 4
    return Tcp(sport, dport, seq, ack, off >> 4, flags, win, urg, parse_options(b[20:hl]), b[hl:])


class Agent:
    """The guest's socket calls, one UDP request each."""

    def __init__(self, peer):
        self.nic = peer.nics[0]
        self.n = 0

    def __call__(self, *words, timeout=15):
        return self.end(self.begin(*words), timeout)

    def begin(self, *words):
        """Sends a request without waiting for its answer."""
        self.n += 1
        tag = 'q%d' % self.n
        m = self.nic.mark()
        self.nic.send_udp(GUEST, 7001, 7000, ('%s %s' % (tag, ' '.join(map(str, words)))).encode())
        return tag, m, words

    def end(self, request, timeout=15):
        tag, m, words = request
        want = (tag + ' ').encode()
        f = self.nic.expect(lambda f: f.udp and f.udp.sport == 7000 and f.udp.payload.startswith(want),
                            timeout, 'answer to %r' % (words,), since=m)
        return f.udp.payload[len(want):].decode()

    def num(self, *words, **kw):
        return int(self(*words, **kw).split()[0])

    def stat(self, group, name):
        return self.num('stat', group, name)

    def info(self, fd):
        return bytes.fromhex(self('info', fd))

    def state(self, fd):
        return self.info(fd)[0]


class Conn:
    """Our end of one connection: what we send next and what we ack."""
    ports = iter(range(40000, 41000))

    def __init__(self, nic, gport=LISTEN_PORT, lport=None, iss=0x10000000, ts=False):
        self.nic = nic
        self.gport = gport
        self.lport = lport or next(Conn.ports)
        self.snd = iss
        self.rcv = 0
        self.ts = ts
        self.tsval = 1000
        self.tsecr = 0

    def mine(self, f):
        t = tcp_of(f)
        if t and t.sport == self.gport and t.dport == self.lport:
            if 8 in t.options and len(t.options[8]) == 8:
                self.tsecr = struct.unpack('!I', t.options[8][:4])[0]
            return t
        return None

    def send(self, flags, payload=b'', seq=None, ack=None, win=65535, options=None, tsval=None, **kw):
        if options is None:
            options = b''
            if self.ts:
                self.tsval += 1
                options = opt_ts(self.tsval if tsval is None else tsval, self.tsecr)
        self.nic.send_ip(GUEST, PROTO_TCP, tcp_seg(PEER, GUEST, self.lport, self.gport,
                                                    self.snd if seq is None else seq,
                                                    self.rcv if ack is None else ack,
                                                    flags, win, options, payload, **kw))
        if seq is None:
            self.snd = mod32(self.snd + len(payload) + (1 if flags & (SYN | FIN) else 0))

    def expect(self, match=lambda t: True, timeout=10, what='segment', since=None):
        f = self.nic.expect(lambda f: (lambda t: t is not None and match(t))(self.mine(f)),
                            timeout, '%s on port %d' % (what, self.lport), since=since)
        return self.mine(f)

    def silent(self, match, seconds, what, since):
        self.nic.silent(lambda f: (lambda t: t is not None and match(t))(self.mine(f)), seconds,
                        '%s on port %d' % (what, self.lport), since=since)

    def drain(self, start, count, timeout=30, win=65535, since=0):
        """Acks the guest's data from start until count bytes came in
        order (segments from frame since on); returns them and the sizes
        of the data segments seen."""
        got, sizes, m = {}, [], since
        end = guest_time() + timeout
        data = b''
        while len(data) < count:
            if guest_time() > end:
                raise Fail('port %d: %d of %d bytes came' % (self.lport, len(data), count))
            for f in self.nic.sent(lambda f: self.mine(f) is not None and self.mine(f).payload, m):
                t = self.mine(f)
                got.setdefault(t.seq, t.payload)
                sizes.append(len(t.payload))
            m = self.nic.mark()
            while mod32(start + len(data)) in got:
                data += got[mod32(start + len(data))]
            self.rcv = mod32(start + len(data))
            self.send(ACK, win=win)
            pause(0.1)
        return data[:count], sizes


def pattern(n):
    return bytes(i & 0xff for i in range(n))


def open_passive(agent, nic, lfd, syn_options=opt_mss(1460), ts=False):
    c = Conn(nic, ts=ts)
    m = nic.mark()
    c.send(SYN, options=syn_options)
    sa = c.expect(lambda t: t.flags & (SYN | ACK) == SYN | ACK, what='SYN-ACK', since=m)
    c.rcv = mod32(sa.seq + 1)
    c.send(ACK)
    fd = agent.num('accept', lfd, 5000)
    if fd < 0:
        raise Fail('accept after our handshake: %d' % fd)
    return c, fd, sa


def ts_syn(val=1000):
    return opt_mss(1460) + SACK_PERM + opt_ts(val, 0) + opt_ws(7)


def guest_connect(agent, nic, port):
    """A guest connect to PEER:port; returns its descriptor and its SYN."""
    c = Conn(nic, gport=None, lport=port)
    m = nic.mark()
    fd, r = map(int, agent('connect', PEER, port).split())
    if r != -115:
        raise Fail('non-blocking connect to %d: %d' % (port, r))
    f = nic.expect(lambda f: (lambda t: t and t.dport == port and t.flags == SYN)(tcp_of(f)), 10,
                   'SYN to port %d' % port, since=m)
    syn = tcp_of(f)
    c.gport = syn.sport
    c.rcv = mod32(syn.seq + 1)
    return c, fd, syn


def counters_moved(agent, before, wanted, what):
    got = {k: agent.stat(*k) - before[k] for k in wanted}
    if got != wanted:
        raise Fail('%s: counters moved %r, wanted %r' % (what, got, wanted))


def snapshot(agent, keys):
    return {k: agent.stat(*k) for k in keys}


def is_rst(t):
    return t.flags & RST


def run(peer):
    agent = Agent(peer)
    peer.console('tcp_agent: ready', 90)
    try:
        lfd = agent.num('listen', LISTEN_PORT, 8)
        if lfd < 0:
            raise Fail('listen: %d' % lfd)
        for step in (listener_inputs, established_inputs, urgent_data, icmp_errors, time_wait,
                     active_open, garbage):
            step(peer, agent, peer.nics[0], lfd)
    finally:
        agent('quit')


def listener_inputs(peer, agent, nic, lfd):
    # Malformed segments are never answered; those with a whole header are
    # counted.
    def cut(c, n, **kw):
        nic.send_ip(GUEST, PROTO_TCP, tcp_seg(PEER, GUEST, c.lport, LISTEN_PORT, c.snd, 0, SYN, **kw)[:n])
    for what, make, counted in (
            ('data offset 4', lambda c: c.send(SYN, options=opt_mss(1460), doff=4), 1),
            ('bad checksum', lambda c: c.send(SYN, options=opt_mss(1460), csum=0x1234), 1),
            ('bad checksum on 56 data bytes', lambda c: c.send(SYN | ACK, b'q' * 56, csum=0x4321), 1),
            ('12 bytes', lambda c: cut(c, 12), 0),
            ('data offset 15 in 24 bytes', lambda c: cut(c, 24, options=opt_mss(1460), doff=15), 0)):
        c = Conn(nic)
        before = snapshot(agent, [('Tcp', 'InErrs')])
        m = nic.mark()
        make(c)
        c.silent(lambda t: True, 1, 'answer to %s' % what, since=m)
        counters_moved(agent, before, {('Tcp', 'InErrs'): counted}, what)

    # Data with a bad checksum is counted and dropped, never acked nor
    # read: queued in order, out of order, or copied to a waiting reader.
    for what in ('in order', 'out of order', 'to a waiting reader'):
        c, fd, sa = open_passive(agent, nic, lfd)
        before = snapshot(agent, [('Tcp', 'InErrs')])
        reader = agent.begin('brecv', fd, 1000, 5000) if what == 'to a waiting reader' else None
        if reader:
            pause(0.5)
        m = nic.mark()
        c.send(ACK | PSH, b'B' * 300, seq=c.snd + (300 if what == 'out of order' else 0), csum=0xdead)
        c.silent(lambda t: t.ack != c.snd, 0.5, 'ACK of corrupted data', since=m)
        c.send(ACK | PSH, b'G' * 300)
        r = agent.end(reader) if reader else agent('recv', fd, 1000, 0, 1000)
        if r != '300 ' + (b'G' * 300).hex():
            raise Fail('bad checksum %s: read %r' % (what, r[:40]))
        counters_moved(agent, before, {('Tcp', 'InErrs'): 1}, 'bad checksum %s' % what)
        c.send(RST)
        agent('close', fd)

    # Window scale 15 is limited to 14, and said so.
    c, fd, sa = open_passive(agent, nic, lfd, opt_mss(1460) + opt_ws(15))
    peer.console('tcp_parse_options: Illegal window scaling value 15 >14 received.', 10)
    wscale = agent.info(fd)[6]
    if wscale & 15 != 14:
        raise Fail('option 11 byte 6 after window scale 15: %#x' % wscale)
    c.send(RST)
    agent('close', fd)

    # Option parses that end early: length 0, length 1, a length past the
    # header. The window scale after them is never seen, the SYN still is.
    for what, opts in (('length 0', b'\x08\x00' + opt_ws(7)),
                       ('length 1', b'\x08\x01' + opt_ws(7)),
                       ('past the header', opt_mss(1460) + b'\x01\x01\x03\x03')):
        c = Conn(nic)
        m = nic.mark()
        c.send(SYN, options=opts)
        sa = c.expect(lambda t: t.flags & (SYN | ACK) == SYN | ACK, what='SYN-ACK to options %s' % what, since=m)
        if 3 in sa.options:
            raise Fail('options %s: the SYN-ACK scales the window: %r' % (what, sa.options))
        c.rcv = mod32(sa.seq + 1)
        c.send(RST, ack=0)

    # A retransmitted SYN gets the same SYN-ACK and makes nothing new.
    c = Conn(nic)
    m = nic.mark()
    c.send(SYN, options=opt_mss(1460), seq=c.snd)
    c.send(SYN, options=opt_mss(1460))
    c.expect(lambda t: t.flags & (SYN | ACK) == SYN | ACK, what='SYN-ACK', since=m)
    t = c.expect(lambda t: t.flags & (SYN | ACK) == SYN | ACK, what='second SYN-ACK')
    first = c.mine(next(f for f in nic.sent(lambda f: c.mine(f) is not None, m)))
    if t.seq != first.seq:
        raise Fail('the retransmitted SYN got a SYN-ACK at %d, the first at %d' % (t.seq, first.seq))
    c.rcv = mod32(t.seq + 1)
    c.send(ACK)
    fd = agent.num('accept', lfd, 3000)
    if fd < 0 or agent('accept', lfd, 300) != '-110':
        raise Fail('a retransmitted SYN: accept %d, then another connection' % fd)
    c.send(RST)
    agent('close', fd)

    # Odd flag combinations leave the listener working.
    for what, flags in (('SYN+FIN', SYN | FIN), ('all flags', 0xff), ('no flags', 0)):
        c = Conn(nic)
        c.send(flags, options=opt_mss(1460))
    c, fd, sa = open_passive(agent, nic, lfd)
    c.send(ACK | PSH, b'still listening')
    r = agent('recv', fd, 100, 0, 2000)
    if r != '15 ' + b'still listening'.hex():
        raise Fail('after odd flags: recv %r' % r)
    c.send(RST)
    agent('close', fd)


def established_inputs(peer, agent, nic, lfd):
    # A SACK option of length 11 is ignored: nothing is marked sacked.
    c, fd, sa = open_passive(agent, nic, lfd, opt_mss(1000) + SACK_PERM)
    start = c.rcv
    m = nic.mark()
    agent('sendn', fd, 3000)
    c.expect(lambda t: t.seq == mod32(start + 1000), what='second data segment', since=m)
    bad = bytes([1, 1, 5, 11]) + struct.pack('!II', mod32(start + 1000), mod32(start + 2000)) + b'\0'
    c.send(ACK, ack=start, options=bad)
    pause(0.3)
    info = agent.info(fd)
    sacked = struct.unpack('<I', info[28:32])[0]
    if sacked:
        raise Fail('SACK option of length 11: %d segments sacked' % sacked)
    data, _ = c.drain(start, 3000)
    if data != pattern(3000):
        raise Fail('data after the bad SACK option differs')
    c.send(RST)
    agent('close', fd)

    # What the guest reports back as SACK: a duplicate as a D-SACK block
    # of its range; out-of-order pieces in reverse order as blocks newest
    # first, the ones below a filled hole gone.
    c, fd, sa = open_passive(agent, nic, lfd, opt_mss(1460) + SACK_PERM)
    base = c.snd
    c.send(ACK | PSH, b'a' * 100)
    c.expect(lambda t: t.ack == mod32(base + 100), what='ACK of 100 bytes')
    before = snapshot(agent, [('TcpExt', 'DelayedACKLost'), ('TcpExt', 'TCPDSACKOldSent')])
    m = nic.mark()
    c.send(ACK | PSH, b'a' * 100, seq=base)
    t = c.expect(lambda t: 5 in t.options, what='D-SACK for a duplicate', since=m)
    if sack_blocks(t) != [(base, base + 100)] or t.ack != mod32(base + 100):
        raise Fail('duplicate answered with ack %d, SACK %r' % (t.ack - base, sack_blocks(t)))
    counters_moved(agent, before, {('TcpExt', 'DelayedACKLost'): 1, ('TcpExt', 'TCPDSACKOldSent'): 1},
                   'duplicate segment')
    for off in (400, 300, 200):
        m = nic.mark()
        c.send(ACK | PSH, b'o' * 50, seq=base + off)
        t = c.expect(lambda t: 5 in t.options, what='SACK for offset %d' % off, since=m)
    want = [(base + off, base + off + 50) for off in (200, 300, 400)]
    if sack_blocks(t) != [tuple(map(mod32, b)) for b in want]:
        raise Fail('three pieces in reverse order: SACK %r' % [(a - base, b - base) for a, b in sack_blocks(t)])
    m = nic.mark()
    c.send(ACK | PSH, b'f' * 100, seq=base + 100)
    t = c.expect(lambda t: t.ack == mod32(base + 250), what='ACK after the hole filled', since=m)
    if sack_blocks(t) != [(mod32(base + 300), mod32(base + 350)), (mod32(base + 400), mod32(base + 450))]:
        raise Fail('after the hole filled: SACK %r' % [(a - base, b - base) for a, b in sack_blocks(t)])
    r = agent('recv', fd, 1000, 0, 1000)
    if r != '250 ' + (b'a' * 100 + b'f' * 100 + b'o' * 50).hex():
        raise Fail('in-order data after the pieces: %r' % r[:20])
    c.snd = mod32(base + 250)
    c.send(RST)
    agent('close', fd)

    # A window shrunk to 0 over unacknowledged data: logged, and the data
    # completes after the window opens again.
    c, fd, sa = open_passive(agent, nic, lfd, opt_mss(1000))
    start = c.rcv
    m = nic.mark()
    lines = len(peer.lines)
    agent('sendn', fd, 4000)
    c.expect(lambda t: t.seq == mod32(start + 1000), what='second data segment', since=m)
    c.send(ACK, ack=start + 1000, win=0)
    peer.console('TCP: Treason uncloaked! Peer 192.0.2.254:%d/8080 shrinks window %d:'
                 % (c.lport, mod32(start + 1000)), 15, since=lines)
    data, _ = c.drain(start, 4000)
    if data != pattern(4000):
        raise Fail('data after the shrunk window differs')
    c.send(RST)
    agent('close', fd)

    # With timestamps: out-of-window data and a PAWS-old timestamp get a
    # duplicate ACK, not a reset, and nothing is delivered.
    c, fd, sa = open_passive(agent, nic, lfd, ts_syn(), ts=True)
    c.send(ACK | PSH, b'first')
    if agent('recv', fd, 100, 0, 2000) != '5 ' + b'first'.hex():
        raise Fail('timestamped connection: first data lost')
    # The timestamp in another layout than NOP, NOP, timestamp.
    c.tsval += 1
    c.send(ACK | PSH, b'other', options=opt_ts(c.tsval, c.tsecr)[2:] + b'\x01\x01')
    if agent('recv', fd, 100, 0, 2000) != '5 ' + b'other'.hex():
        raise Fail('data with the timestamp option first was lost')
    before = snapshot(agent, [('TcpExt', 'PAWSEstab')])
    for what, kw in (('out-of-window data', dict(seq=c.snd + 10000000)),
                     ('a PAWS-old timestamp', dict(seq=c.snd, tsval=10))):
        m = nic.mark()
        c.send(ACK | PSH, b'stale', **kw)
        t = c.expect(lambda t: t.flags & ACK, what='answer to %s' % what, since=m)
        if is_rst(t) or t.ack != c.snd or t.payload:
            raise Fail('%s answered with flags %#x ack %d (wanted a duplicate ACK of %d)'
                       % (what, t.flags, t.ack, c.snd))
    counters_moved(agent, before, {('TcpExt', 'PAWSEstab'): 1}, 'PAWS-old timestamp')
    if agent('recv', fd, 100, 0, 300) != '-11 ':
        raise Fail('stale data was delivered')

    # An ACK beyond what the guest sent is ignored; the data stays unacked.
    start = c.rcv
    m = nic.mark()
    agent('sendn', fd, 100)
    c.expect(lambda t: t.payload, what='data', since=m)
    c.send(ACK, ack=start + 100000)
    pause(0.3)
    if struct.unpack('<I', agent.info(fd)[24:28])[0] != 1:
        raise Fail('an ACK beyond send_next acknowledged data')
    c.drain(start, 100)

    # An RST out of the window is ignored.
    m = nic.mark()
    c.send(RST, seq=c.snd + 10000000)
    pause(0.3)
    if agent.state(fd) != 1:
        raise Fail('an out-of-window RST ended the connection')

    # An in-window SYN on an established connection resets it.
    before = snapshot(agent, [('TcpExt', 'TCPAbortOnSyn'), ('Tcp', 'InErrs')])
    m = nic.mark()
    c.send(SYN, seq=c.snd + 10)
    c.expect(is_rst, what='reset after an in-window SYN', since=m)
    r = agent('recv', fd, 100, 0, 0)
    if r != '-104 ':
        raise Fail('recv after the in-window SYN: %r' % r)
    counters_moved(agent, before, {('TcpExt', 'TCPAbortOnSyn'): 1, ('Tcp', 'InErrs'): 1}, 'in-window SYN')
    agent('close', fd)

    # An RST in the window resets the connection even when its timestamp
    # fails PAWS, and is never answered.
    c, fd, sa = open_passive(agent, nic, lfd, ts_syn(), ts=True)
    c.send(ACK | PSH, b'x')
    agent('recv', fd, 100, 0, 2000)
    m = nic.mark()
    c.send(RST | ACK, tsval=10)
    c.silent(lambda t: True, 0.5, 'answer to an RST', since=m)
    r = agent('recv', fd, 100, 0, 0)
    if r != '-104 ':
        raise Fail('recv after an RST with an old timestamp: %r' % r)
    agent('close', fd)

    # A listener's request acked with anything but its ISN + 1 is reset.
    c = Conn(nic)
    m = nic.mark()
    c.send(SYN, options=opt_mss(1460))
    sa = c.expect(lambda t: t.flags & (SYN | ACK) == SYN | ACK, what='SYN-ACK', since=m)
    c.rcv = mod32(sa.seq + 2)
    m = nic.mark()
    c.send(ACK)
    t = c.expect(is_rst, what='reset for an ACK of the wrong ISN', since=m)
    if t.seq != c.rcv:
        raise Fail('reset for the wrong ISN at %d, wanted %d' % (t.seq, c.rcv))
    if agent('accept', lfd, 300) != '-110':
        raise Fail('a request acked wrongly was accepted')


def urgent_data(peer, agent, nic, lfd):
    # The urgent byte: -11 while it is announced but not here, read once
    # by MSG_OOB, -22 after, and the mark is where normal reads stop.
    c, fd, sa = open_passive(agent, nic, lfd)
    c.send(ACK | PSH | URG, b'abc', urg=5)
    pause(0.3)
    r = agent('recv', fd, 1, 1, 0)
    if r != '-11 ':
        raise Fail('MSG_OOB before the urgent byte came: %r' % r)
    c.send(ACK | PSH | URG, b'dUfg', urg=2)
    pause(0.3)
    for what, args, want in (('MSG_OOB', (1, 1, 1000), '1 ' + b'U'.hex()),
                             ('MSG_OOB again', (1, 1, 0), '-22 '),
                             ('the data before the mark', (100, 0, 0), '4 ' + b'abcd'.hex())):
        r = agent('recv', fd, *args)
        if r != want:
            raise Fail('%s: %r, wanted %r' % (what, r, want))
    if agent.num('ioctl', fd, 0x8905) != 1:
        raise Fail('SIOCATMARK at the mark is not 1')
    r = agent('recv', fd, 100, 0, 0)
    if r != '2 ' + b'fg'.hex():
        raise Fail('the data after the mark: %r' % r)
    c.send(RST)
    agent('close', fd)

    # An urgent pointer into data already read is ignored; a second one
    # replaces the first, whose byte is then read in line.
    c, fd, sa = open_passive(agent, nic, lfd)
    base = c.snd
    c.send(ACK | PSH, b'xyz')
    agent('recv', fd, 100, 0, 1000)
    c.send(ACK | PSH | URG, b'xyz', seq=base, urg=1)
    c.send(ACK | PSH | URG, b'abc', urg=2)
    c.send(ACK | PSH | URG, b'def', urg=2)
    pause(0.3)
    for what, args, want in (('MSG_OOB', (1, 1, 1000), '1 ' + b'e'.hex()),
                             ('the data before the second mark', (100, 0, 0), '4 ' + b'abcd'.hex()),
                             ('the data after it', (100, 0, 0), '1 ' + b'f'.hex())):
        r = agent('recv', fd, *args)
        if r != want:
            raise Fail('two urgent pointers, %s: %r, wanted %r' % (what, r, want))
    c.send(RST)
    agent('close', fd)


def icmp_errors(peer, agent, nic, lfd):
    # ICMP fragmentation needed quoting an unacknowledged segment: the MSS
    # follows the 1280 bytes and the data leaves in segments that fit.
    c, fd, sa = open_passive(agent, nic, lfd, ts_syn(), ts=True)
    start = c.rcv
    m = nic.mark()
    agent('sendn', fd, 6000)
    first = c.expect(lambda t: t.payload and t.seq == start, what='first data segment', since=m)
    c.expect(lambda t: t.payload and len(t.payload) + t.seq - start >= 4000, what='more data', since=m)
    f = next(f for f in nic.sent(lambda f: c.mine(f) is not None and c.mine(f).seq == start, m))
    quoted = f.ip.header + f.ip.payload[:8]
    before = snapshot(agent, [('TcpExt', 'OutOfWindowIcmps')])
    nic.send_ip(GUEST, PROTO_ICMP, icmp(3, 4, struct.pack('!HH', 0, 1280) + quoted))
    pause(0.5)
    mss = agent.num('geti', fd, 6, 2)
    if mss != 1228:
        raise Fail('option 2 after ICMP 3/4 with 1280: %d' % mss)
    m = nic.mark()
    data, sizes = c.drain(start, 6000, since=m)
    if data != pattern(6000) or not sizes or max(sizes) > 1228:
        raise Fail('data after the MTU drop: sizes %r' % sizes)
    counters_moved(agent, before, {('TcpExt', 'OutOfWindowIcmps'): 0}, 'in-window ICMP')
    stale = bytearray(quoted)
    stale[24:28] = struct.pack('!I', mod32(start - 100000))
    nic.send_ip(GUEST, PROTO_ICMP, icmp(3, 4, struct.pack('!HH', 0, 1000) + bytes(stale)))
    pause(0.3)
    counters_moved(agent, before, {('TcpExt', 'OutOfWindowIcmps'): 1}, 'out-of-window ICMP')
    if agent.num('geti', fd, 6, 2) != 1228:
        raise Fail('an out-of-window ICMP moved the MSS')
    # Too little quoted is dropped before TCP; quoting no connection is an
    # ICMP input error. Neither moves the MSS.
    for what, q, errors in (('4 bytes of TCP header', quoted[:24], 0),
                            ('ports of no connection', quoted[:20] + struct.pack('!HH', 1, 2) + quoted[24:], 1)):
        before = snapshot(agent, [('Icmp', 'InErrors')])
        nic.send_ip(GUEST, PROTO_ICMP, icmp(3, 4, struct.pack('!HH', 0, 600) + q))
        pause(0.2)
        counters_moved(agent, before, {('Icmp', 'InErrors'): errors}, 'ICMP quoting %s' % what)
    if agent.num('geti', fd, 6, 2) != 1228:
        raise Fail('a malformed ICMP moved the MSS')
    c.send(RST)
    agent('close', fd)

    # An ICMP error for a pending request: with the request's ISN it goes
    # silently, with another sequence it is out of the window.
    for what, off in (('another sequence', 1), ('its ISN', 0)):
        c = Conn(nic)
        m = nic.mark()
        c.send(SYN, options=opt_mss(1460))
        sa = c.expect(lambda t: t.flags & (SYN | ACK) == SYN | ACK, what='SYN-ACK', since=m)
        row = '010200C0:%04X FE0200C0:%04X 03' % (LISTEN_PORT, c.lport)
        before = snapshot(agent, [('TcpExt', 'OutOfWindowIcmps')])
        q = ipv4(GUEST, PEER, PROTO_TCP, struct.pack('!HHI', LISTEN_PORT, c.lport, mod32(sa.seq + off)))[:28]
        m = nic.mark()
        nic.send_ip(GUEST, PROTO_ICMP, icmp(3, 1, b'\0\0\0\0' + q))
        pause(0.2)
        c.silent(lambda t: True, 0.3, 'answer to an ICMP error for a request', since=m)
        counters_moved(agent, before, {('TcpExt', 'OutOfWindowIcmps'): off}, 'ICMP error quoting %s' % what)
        if (row in agent('grep', '/proc/net/tcp', row)) != bool(off):
            raise Fail('an ICMP error quoting %s: the request %s' % (what, 'went' if off else 'stayed'))
        c.send(RST, ack=0)


def time_wait(peer, agent, nic, lfd):
    # TIME-WAIT: a higher SYN is answered from the old sequence + 65537;
    # an in-window RST removes the row, unless tcp_rfc1337 is set. In
    # FIN-WAIT-2 after a close, new data gets a reset.
    for end in ('SYN', 'RST', 'RST with tcp_rfc1337', 'data'):
        c, fd, sa = open_passive(agent, nic, lfd)
        m = nic.mark()
        agent('close', fd)
        fin = c.expect(lambda t: t.flags & FIN, what='FIN', since=m)
        c.rcv = mod32(fin.seq + 1)
        m = nic.mark()
        state = '05' if end == 'data' else '06'
        if end == 'data':
            c.send(ACK)
        else:
            c.send(ACK | FIN)
            c.expect(lambda t: t.flags == ACK and t.ack == c.snd, what='ACK of our FIN', since=m)
        row = '010200C0:%04X FE0200C0:%04X %s' % (LISTEN_PORT, c.lport, state)
        pause(0.2)
        if row not in agent('grep', '/proc/net/tcp', row):
            raise Fail('no row %r' % row)
        if end == 'SYN':
            # A retransmitted FIN is acked again; a bad checksum is counted.
            m = nic.mark()
            c.send(ACK | FIN, seq=c.snd - 1)
            c.expect(lambda t: t.flags == ACK and t.ack == c.snd, what='ACK of the FIN again', since=m)
            before = snapshot(agent, [('Tcp', 'InErrs')])
            m = nic.mark()
            c.send(ACK | FIN, seq=c.snd - 1, csum=0xbad)
            c.silent(lambda t: True, 0.5, 'answer to a bad checksum in TIME-WAIT', since=m)
            counters_moved(agent, before, {('Tcp', 'InErrs'): 1}, 'bad checksum in TIME-WAIT')
        m = nic.mark()
        if end == 'data':
            c.send(ACK | PSH, b'late')
            c.expect(is_rst, what='reset for data after a half-duplex close', since=m)
        elif end == 'SYN':
            c.send(SYN, seq=c.snd + 100000, ack=0, options=opt_mss(1460))
            t = c.expect(lambda t: t.flags & (SYN | ACK) == SYN | ACK, what='SYN-ACK from TIME-WAIT', since=m)
            if t.seq != mod32(fin.seq + 1 + 65537):
                raise Fail('SYN-ACK from TIME-WAIT at %d, wanted %d' % (t.seq, mod32(fin.seq + 1 + 65537)))
            c.send(RST, seq=c.snd + 100001, ack=0)
        elif end == 'RST':
            c.send(RST)
            pause(0.3)
            if row in agent('grep', '/proc/net/tcp', row):
                raise Fail('an in-window RST left the TIME-WAIT row')
        else:
            agent('write', '/proc/sys/net/ipv4/tcp_rfc1337', 1)
            c.send(RST)
            pause(0.3)
            kept = row in agent('grep', '/proc/net/tcp', row)
            agent('write', '/proc/sys/net/ipv4/tcp_rfc1337', 0)
            if not kept:
                raise Fail('with tcp_rfc1337 an RST removed the TIME-WAIT row')


def active_open(peer, agent, nic, lfd):
    # A guest connect: a SYN-ACK acking the wrong sequence gets a reset
    # and leaves the connect pending; the right one completes it.
    c, fd, syn = guest_connect(agent, nic, 5001)
    m = nic.mark()
    c.send(SYN | ACK, ack=syn.seq + 1000, options=opt_mss(1460))
    t = c.expect(is_rst, what='reset for a wrong SYN-ACK', since=m)
    if t.seq != mod32(syn.seq + 1000):
        raise Fail('reset for a wrong SYN-ACK at %d' % t.seq)
    if agent.state(fd) != 2 or agent('wait', fd, 0) != 'pending':
        raise Fail('the connect did not stay in SYN-SENT')
    c.snd -= 1
    lines = len(peer.lines)
    c.send(SYN | ACK, options=opt_mss(1460) + opt_ws(15))
    if agent('wait', fd, 3000) != '0':
        raise Fail('the right SYN-ACK did not complete the connect')
    peer.console('tcp_parse_options: Illegal window scaling value 15 >14 received.', 10, since=lines)
    if 3 in syn.options and agent.info(fd)[6] & 15 != 14:
        raise Fail('window scale 15 in a SYN-ACK: option 11 byte 6 %#x' % agent.info(fd)[6])
    c.send(RST)
    agent('close', fd)

    # A SYN-ACK announcing an MSS of 1: the guest sends 48-byte segments.
    c, fd, syn = guest_connect(agent, nic, 5004)
    c.send(SYN | ACK, options=opt_mss(1))
    if agent('wait', fd, 3000) != '0':
        raise Fail('a SYN-ACK with MSS 1 did not complete the connect')
    start = c.rcv
    m = nic.mark()
    agent('sendn', fd, 200)
    data, sizes = c.drain(start, 200, since=m)
    if data != pattern(200) or max(sizes) != 48:
        raise Fail('the peer\'s MSS 1: segments of %r' % sizes)
    c.send(RST)
    agent('close', fd)

    # Crossed SYNs: the guest answers our SYN with a SYN-ACK and drops the
    # data the SYN carried.
    c, fd, syn = guest_connect(agent, nic, 5002)
    m = nic.mark()
    c.send(SYN, b'lost', seq=c.snd, ack=0, options=opt_mss(1460))
    c.snd += 1
    t = c.expect(lambda t: t.flags & (SYN | ACK) == SYN | ACK, what='SYN-ACK to crossed SYNs', since=m)
    if t.seq != syn.seq or t.ack != c.snd:
        raise Fail('crossed SYNs: SYN-ACK %d/%d, wanted %d/%d' % (t.seq, t.ack, syn.seq, c.snd))
    if agent.state(fd) != 3:
        raise Fail('crossed SYNs: state %d' % agent.state(fd))
    c.send(ACK)
    if agent('wait', fd, 3000) != '0':
        raise Fail('crossed SYNs did not complete')
    if agent('recv', fd, 100, 0, 300) != '-11 ':
        raise Fail('the data of a crossed SYN was delivered')

    # Port unreachable on an established connection is only a soft error.
    quoted = ipv4(GUEST, PEER, PROTO_TCP, struct.pack('!HHI', c.gport, c.lport, mod32(syn.seq + 1)))[:28]
    nic.send_ip(GUEST, PROTO_ICMP, icmp(3, 3, b'\0\0\0\0' + quoted))
    pause(0.3)
    if agent.state(fd) != 1 or agent('recv', fd, 100, 0, 0) != '-11 ':
        raise Fail('port unreachable ended an established connection')
    c.send(RST)
    agent('close', fd)

    # Port unreachable while connecting: refused.
    c, fd, syn = guest_connect(agent, nic, 5003)
    f = next(f for f in nic.sent(lambda f: c.mine(f) is not None and c.mine(f).flags == SYN))
    nic.send_ip(GUEST, PROTO_ICMP, icmp(3, 3, b'\0\0\0\0' + f.ip.header + f.ip.payload[:8]))
    r = agent('wait', fd, 3000)
    if r != '-111':
        raise Fail('port unreachable during connect: %r' % r)
    agent('close', fd)


def garbage(peer, agent, nic, lfd):
    # Seeded garbage at a listener and at an established connection (no
    # SYN, RST or FIN there, so that it stays established): odd flags,
    # sequence numbers near the window, random options, offsets and urgent
    # pointers. Nothing breaks; the listener still accepts.
    rng = random.Random(7)
    c, fd, sa = open_passive(agent, nic, lfd, ts_syn(), ts=True)
    # Few source ports at the listener, so that its SYN queue stays short.
    strangers = [Conn(nic) for _ in range(3)]
    for i in range(600):
        target = c if i % 2 else rng.choice(strangers)
        opts = bytes(rng.choice((0, 1, 2, 3, 4, 5, 8, 30, rng.randrange(256))) if rng.random() < 0.5
                     else rng.randrange(256) for _ in range(rng.choice((0, 4, 8, 12, 20, 40))))
        seg = tcp_seg(PEER, GUEST, target.lport, LISTEN_PORT,
                      target.snd + rng.choice((0, 1, -1, 1000, -70000, rng.randrange(1 << 32))),
                      target.rcv + rng.choice((0, 1, -1, 5000, rng.randrange(1 << 32))),
                      rng.randrange(256) & (~(SYN | RST | FIN) if target is c else 0xff), rng.randrange(65536), opts,
                      bytes(rng.randrange(256) for _ in range(rng.choice((0, 1, 10, 500)))),
                      doff=rng.choice((None, None, None, rng.randrange(16))), urg=rng.randrange(65536))
        nic.send_ip(GUEST, PROTO_TCP, seg)
        if i % 50 == 0:
            pause(0.05)
    if agent.state(fd) != 1:
        raise Fail('seeded garbage without SYN, RST or FIN ended a connection: state %d' % agent.state(fd))
    agent('recv', fd, 65536, 0, 0)
    agent('recv', fd, 1, 1, 0)
    agent('close', fd)
    c, fd, sa = open_passive(agent, nic, lfd)
    c.send(ACK | PSH, b'after the garbage')
    if agent('recv', fd, 100, 0, 2000) != '17 ' + b'after the garbage'.hex():
        raise Fail('the listener after seeded garbage')
    c.send(RST)
    agent('close', fd)

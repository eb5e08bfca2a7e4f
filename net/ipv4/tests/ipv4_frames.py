# The IPv4 receive path against crafted frames from 192.0.2.254 to the
# guest at 192.0.2.1 (tools/userland/bb_ipv4_frames.sh): malformed
# headers, an unknown protocol and one a raw socket holds, echo requests in fragments and their
# fragmented replies, reassembly timeouts, bad ICMP, options, and a
# redirect. Each step is judged by what comes back on the wire and by how
# the guest's counters moved.
import struct

from frame_peer import *

GUEST = '192.0.2.1'


class Guest:
    """The guest's counters and route, one snapshot per echo reply sent."""

    def __init__(self, peer):
        self.peer = peer
        self.nic = peer.nics[0]
        self.n = 0

    def snap(self):
        self.n += 1
        self.nic.send_ip(GUEST, PROTO_ICMP, icmp(0, 0, b'\x7f\x7f\0\1'))
        self.peer.console('bb_ipv4f: snap %d end' % self.n, 20)
        prefix = 'bb_ipv4f: snap %d ' % self.n
        with self.peer.cond:
            lines = [l[l.index(prefix) + len(prefix):] for l in self.peer.lines if prefix in l]
        values, heads = {'route': ''}, {}
        for line in lines:
            if line.startswith('route '):
                values['route'] = line[6:].strip()
                continue
            words = line.split()
            if words[:1] == ['FRAG:']:
                values['frag queues'], values['frag memory'] = int(words[2]), int(words[4])
                continue
            if not words or not words[0].endswith(':'):
                continue
            group = words[0][:-1]
            if group in heads:
                for name, v in zip(heads.pop(group), words[1:]):
                    values[(group, name)] = int(v)
            else:
                heads[group] = words[1:]
        return values


def moved(before, after, wanted, what):
    """wanted: {(group, name): delta}; the trigger's own echo reply is
    taken out of InReceives, InDelivers and the ICMP input counters."""
    trigger = {('Ip', 'InReceives'): 1, ('Ip', 'InDelivers'): 1,
               ('Icmp', 'InMsgs'): 1, ('Icmp', 'InEchoReps'): 1}
    got = {k: after[k] - before[k] - trigger.get(k, 0) for k in wanted}
    if got != wanted:
        raise Fail('%s: counters moved %r, wanted %r' % (what, got, wanted))


def echo(ident, seq, data):
    return icmp(8, 0, struct.pack('!HH', ident, seq) + data)


def send_fragments(nic, ident, datagram_payload, proto=PROTO_ICMP, cut=1480):
    for off in range(0, len(datagram_payload), cut):
        last = off + cut >= len(datagram_payload)
        nic.send_ip(GUEST, proto, datagram_payload[off:off + cut], ident=ident,
                    frag=(0 if last else 0x2000) | off // 8)


def reassemble(frames):
    """The payload of a datagram sent as frames, or None with a hole."""
    data = bytearray()
    last_seen = False
    for f in sorted(frames, key=lambda f: f.ip.frag & 0x1fff):
        if (f.ip.frag & 0x1fff) * 8 != len(data):
            return None
        data += f.ip.payload
        last_seen = not f.ip.frag & 0x2000
    return bytes(data) if last_seen else None


def reply_fragments(nic, ident, since, count, timeout=10):
    """The frames of the guest's answer to ident (fragments of one
    datagram), once count of them came."""
    end = guest_time() + timeout
    while True:
        got = nic.sent(lambda f: f.ip and f.ip.src == GUEST and f.ip.proto == PROTO_ICMP
                       and (f.ip.frag & 0x3fff), since)
        ids = {f.ip.ident for f in got if f.icmp and f.icmp.type == 0
               and struct.unpack('!H', f.icmp.rest[:2])[0] == ident}
        mine = [f for f in got if f.ip.ident in ids]
        if len(mine) >= count or guest_time() > end:
            return mine
        pause(0.2)


def malformed(nic):
    """(what, frame, counter moved): headers the receive path refuses."""
    body = echo(0x1111, 1, b'x' * 32)
    good = ipv4(nic.ip, GUEST, PROTO_ICMP, body)
    long_body = echo(0x1111, 2, b'y' * 972)
    return [
        ('another host\'s MAC', eth('02:00:00:00:00:99', nic.mac, ETH_IP, good), {}),
        ('19 bytes', eth(nic.guest_mac, nic.mac, ETH_IP, good[:19], pad=False),
         {('Ip', 'InHdrErrors'): 1}),
        ('header length 4', eth(nic.guest_mac, nic.mac, ETH_IP, ipv4(nic.ip, GUEST, 1, body, ihl=4)),
         {('Ip', 'InHdrErrors'): 1}),
        ('version 6', eth(nic.guest_mac, nic.mac, ETH_IP, ipv4(nic.ip, GUEST, 1, body, version=6)),
         {('Ip', 'InHdrErrors'): 1}),
        ('bad checksum', eth(nic.guest_mac, nic.mac, ETH_IP, ipv4(nic.ip, GUEST, 1, body, csum=0x1234)),
         {('Ip', 'InHdrErrors'): 1}),
        ('total length 16', eth(nic.guest_mac, nic.mac, ETH_IP, ipv4(nic.ip, GUEST, 1, body, length=16)),
         {('Ip', 'InHdrErrors'): 1}),
        ('1000 in 900', eth(nic.guest_mac, nic.mac, ETH_IP,
                            ipv4(nic.ip, GUEST, 1, long_body, length=1000)[:900]),
         {('IpExt', 'InTruncatedPkts'): 1, ('Ip', 'InHdrErrors'): 0}),
    ]


def quoted_header(f):
    """The IP header an ICMP error quotes (its first 20 bytes)."""
    return f.icmp.payload[:20]


def run(peer):
    nic = peer.nics[0]
    g = Guest(peer)
    peer.console('bb_ipv4f: ready', 90)
    before = g.snap()

    # Malformed headers: each counted once, none answered.
    for what, frame, counters in malformed(nic):
        m = nic.mark()
        nic.send(frame)
        after = g.snap()
        counters = dict(counters)
        counters.setdefault(('Ip', 'InReceives'), 1 if counters else 0)
        counters[('Ip', 'InDelivers')] = 0
        moved(before, after, counters, what)
        nic.silent(lambda f: f.ip and f.ip.src == GUEST and f.icmp, 0.1, 'answer to %s' % what, since=m)
        before = after

    # Protocol 99: protocol unreachable quoting the datagram.
    m = nic.mark()
    nic.send_ip(GUEST, 99, b'ninety-nine!', ident=0x9999)
    f = nic.expect(lambda f: f.icmp and f.icmp.type == 3, 10, 'protocol unreachable', since=m)
    q = quoted_header(f)
    if f.icmp.code != 2 or not f.icmp.csum_ok or q[9] != 99 or q[4:6] != b'\x99\x99' \
            or f.icmp.payload[20:28] != b'ninety-n':
        raise Fail('protocol 99 answered with %d/%d quoting %s' % (f.icmp.type, f.icmp.code, f.icmp.payload.hex()))
    after = g.snap()
    moved(before, after, {('Ip', 'InUnknownProtos'): 1, ('Icmp', 'OutDestUnreachs'): 1,
                          ('Ip', 'InDelivers'): 0}, 'protocol 99')
    before = after

    # Protocol 98, which a raw socket holds, is delivered without an answer.
    m = nic.mark()
    nic.send_ip(GUEST, 98, b'ninety-eight', ident=0x9898)
    peer.console('raw_hold: got 32 bytes', 10)
    after = g.snap()
    moved(before, after, {('Ip', 'InUnknownProtos'): 0, ('Icmp', 'OutDestUnreachs'): 0,
                          ('Ip', 'InDelivers'): 1}, 'protocol 98')
    nic.silent(lambda f: f.ip and f.ip.src == GUEST and f.icmp, 0.1, 'answer to protocol 98', since=m)
    before = after

    # An echo request of 2980 bytes in two halves, and one of 3000 in
    # three pieces: reassembled, answered byte for byte, the replies
    # fragmented for eth0's 1500.
    for size, pieces in ((2980, 2), (3000, 3)):
        ident = 0x2000 + pieces
        data = bytes((i * 7 + pieces) & 0xff for i in range(size - 28))
        m = nic.mark()
        send_fragments(nic, 0x5000 + pieces, echo(ident, 1, data))
        frames = reply_fragments(nic, ident, m, pieces)
        whole = reassemble(frames) if len(frames) == pieces else None
        if whole is None or whole[0] != 0 or whole[8:] != data or checksum(whole) != 0:
            raise Fail('echo of %d bytes: %d reply fragments %r' % (size, len(frames), frames))
        if any(len(f.ip.header) + len(f.ip.payload) > 1500 for f in frames):
            raise Fail('echo of %d bytes: a reply fragment beyond 1500 bytes' % size)
        after = g.snap()
        moved(before, after, {('Ip', 'ReasmReqds'): pieces, ('Ip', 'ReasmOKs'): 1,
                              ('Ip', 'FragOKs'): 1, ('Ip', 'FragCreates'): pieces,
                              ('Icmp', 'OutEchoReps'): 1}, 'echo of %d bytes' % size)
        before = after

    # Overlapping pieces: whichever order they come in, the bytes of the
    # one that starts lower are kept (the checksum holds only for those).
    for order in ('low first', 'high first'):
        ident = 0x2100 + len(order)
        msg = echo(ident, 1, bytes(range(32)) + b'L' * 16 + bytes(range(100, 132)))
        low = msg[:48]
        high = msg[32:48].replace(b'L', b'H') + msg[48:]
        pieces = [(low, 0x2000), (high, 32 // 8)]
        if order == 'high first':
            pieces.reverse()
        m = nic.mark()
        for data, frag in pieces:
            nic.send_ip(GUEST, PROTO_ICMP, data, ident=0x5100 + len(order), frag=frag)
        f = nic.expect(lambda f: f.icmp and f.icmp.type == 0 and struct.unpack('!H', f.icmp.rest[:2])[0] == ident,
                       10, 'echo reply to overlapping pieces (%s)' % order, since=m)
        if f.icmp.payload != msg[8:]:
            raise Fail('overlapping pieces (%s) echoed as %s' % (order, f.icmp.payload.hex()))
    before = g.snap()

    # Pieces adding up to more than 65535 bytes: refused when complete.
    m = len(peer.lines)
    send_fragments(nic, 0x5200, bytes(65520))
    peer.console('Oversized IP packet from 192.0.2.254.', 10, since=m)
    after = g.snap()
    moved(before, after, {('Ip', 'ReasmReqds'): 45, ('Ip', 'ReasmFails'): 1, ('Ip', 'ReasmOKs'): 0},
          'oversized datagram')
    before = after

    # Lone fragments expire after ipfrag_time (2 s): only the one holding
    # the datagram's start is reported, as reassembly time exceeded.
    m = nic.mark()
    nic.send_ip(GUEST, PROTO_ICMP, echo(0x3333, 1, b'a' * 1472), ident=0x6001, frag=0x2000)
    nic.send_ip(GUEST, PROTO_ICMP, b'b' * 1480, ident=0x6002, frag=0x2000 | 185)
    f = nic.expect(lambda f: f.icmp and f.icmp.type == 11, 8, 'reassembly time exceeded', since=m)
    q = quoted_header(f)
    if f.icmp.code != 1 or q[4:6] != b'\x60\x01':
        raise Fail('time exceeded %d quoting %s' % (f.icmp.code, q.hex()))
    nic.silent(lambda f: f.icmp and f.icmp.type == 11 and quoted_header(f)[4:6] == b'\x60\x02', 3,
               'time exceeded for a fragment without the start', since=m)
    after = g.snap()
    moved(before, after, {('Ip', 'ReasmTimeout'): 2, ('Ip', 'ReasmFails'): 2,
                          ('Icmp', 'OutTimeExcds'): 1}, 'lone fragments')
    before = after

    # ICMP type 19 is beyond the known types: an input error.
    m = nic.mark()
    nic.send_ip(GUEST, PROTO_ICMP, icmp(19, 0, b'\0' * 12))
    after = g.snap()
    moved(before, after, {('Icmp', 'InErrors'): 1}, 'ICMP type 19')
    nic.silent(lambda f: f.ip and f.ip.src == GUEST and f.icmp, 0.1, 'answer to ICMP type 19', since=m)
    before = after

    # Options on an echo request.
    m = nic.mark()
    nic.send_ip(GUEST, PROTO_ICMP, echo(0x4401, 1, b'stamp'), options=b'\x44\x08\x09\xf0\0\0\0\0')
    f = nic.expect(lambda f: f.icmp and f.icmp.type == 12, 10, 'parameter problem', since=m)
    if (f.icmp.code, f.icmp.rest[0]) != (0, 23):
        raise Fail('timestamp overflow 15: parameter problem code %d pointer %d' % (f.icmp.code, f.icmp.rest[0]))
    nic.silent(lambda f: f.icmp and f.icmp.type == 0 and f.icmp.rest[:2] == b'\x44\x01', 0.5,
               'echo reply despite the overflowed timestamp', since=m)

    # An option whose length byte is 1 is refused at its type byte.
    m = nic.mark()
    nic.send_ip(GUEST, PROTO_ICMP, echo(0x4402, 1, b'short'), options=b'\x44\x01\0\0')
    f = nic.expect(lambda f: f.icmp and f.icmp.type == 12, 10, 'parameter problem', since=m)
    if (f.icmp.code, f.icmp.rest[0]) != (0, 20):
        raise Fail('option length 1: parameter problem code %d pointer %d' % (f.icmp.code, f.icmp.rest[0]))

    for length, pointer, slots in ((7, 8, 1), (11, 12, 2)):
        ident = 0x0700 + length
        rr = bytes([7, length, 4]) + b'\0' * (length - 3)
        m = nic.mark()
        nic.send_ip(GUEST, PROTO_ICMP, echo(ident, 1, b'route'), options=rr)
        f = nic.expect(lambda f: f.icmp and f.icmp.type == 0 and struct.unpack('!H', f.icmp.rest[:2])[0] == ident,
                       10, 'echo reply with record route', since=m)
        o = f.ip.options
        want = bytes([7, length, pointer]) + ip_bytes(GUEST) * slots + b'\0' * (length - 3 - 4 * slots)
        if o[:length] != want:
            raise Fail('record route of %d bytes echoed as %s, wanted %s' % (length, o.hex(), want.hex()))

    # A source-routed request is dropped unanswered.
    m = nic.mark()
    lsrr = b'\x83\x07\x04' + ip_bytes('192.0.2.9') + b'\x01'
    nic.send_ip(GUEST, PROTO_ICMP, echo(0x8301, 1, b'sr'), options=lsrr)
    nic.silent(lambda f: f.icmp and f.ip.src == GUEST, 1, 'answer to a source-routed request', since=m)
    before = g.snap()

    # Redirects for 203.0.113.5 (routed through 192.0.2.254): one from
    # another host changes nothing, one from the gateway moves it.
    if 'via 192.0.2.254' not in before['route']:
        raise Fail('route before the redirect: %r' % before['route'])
    quoted = ipv4(GUEST, '203.0.113.5', PROTO_UDP, udp(GUEST, '203.0.113.5', 4000, 53, b''))[:28]
    nic.addresses.add('192.0.2.253')
    nic.send_ip(GUEST, PROTO_ICMP, icmp(5, 1, ip_bytes('192.0.2.253') + quoted), src='192.0.2.250')
    after = g.snap()
    if 'via 192.0.2.254' not in after['route']:
        raise Fail('a redirect from another host moved the route: %r' % after['route'])
    for _ in range(2):  # the first may wait for the new gateway's ARP answer
        nic.send_ip(GUEST, PROTO_ICMP, icmp(5, 1, ip_bytes('192.0.2.253') + quoted))
        pause(1)
    after = g.snap()
    if 'via 192.0.2.253' not in after['route']:
        raise Fail('route after the gateway\'s redirect: %r' % after['route'])

    # 400 datagrams left incomplete: past the high threshold the oldest
    # queues go first, and memory stays within it plus one fragment.
    before = after
    m = nic.mark()
    halves = []
    for i in range(400):
        msg = echo(0x7000 + i, 1, bytes([i & 0xff]) * 1480)
        nic.send_ip(GUEST, PROTO_ICMP, msg[:1480], ident=0x7000 + i, frag=0x2000)
        halves.append(msg[1480:])
        # Unpaced, a guest slowed by a loaded host lets QEMU's socket
        # overflow, and the lost frames reach neither count.
        if i % 16 == 15:
            pause(0.05)
    for i in (399, 0):
        nic.send_ip(GUEST, PROTO_ICMP, halves[i], ident=0x7000 + i, frag=1480 // 8)
    answered = lambda i: lambda f: f.icmp and f.icmp.type == 0 and struct.unpack('!H', f.icmp.rest[:2])[0] == 0x7000 + i
    nic.expect(answered(399), 10, 'echo reply to the newest datagram', since=m)
    nic.silent(answered(0), 1, 'echo reply to the oldest datagram', since=m)
    # The guest reads its counters and its queues one after the other: a
    # batch of queues expiring in between would leave them apart, so the
    # counts are taken from two snapshots in a row that agree.
    stable = lambda v: (v[('Ip', 'ReasmFails')], v[('Ip', 'ReasmTimeout')], v['frag queues'])
    after = g.snap()
    for _ in range(20):
        again = g.snap()
        if stable(again) == stable(after):
            break
        after = again
    fails = after[('Ip', 'ReasmFails')] - before[('Ip', 'ReasmFails')]
    timeouts = after[('Ip', 'ReasmTimeout')] - before[('Ip', 'ReasmTimeout')]
    # The guest's own count of the first halves it took in: each made a
    # queue, and every queue gone but the completed one counts a failure
    # (the late second half of the oldest makes a queue of its own).
    firsts = after[('Ip', 'ReasmReqds')] - before[('Ip', 'ReasmReqds')] - 2
    print('frame_peer: 400 datagrams: %d taken in, %d queues, %d bytes, %d failed, %d timed out'
          % (firsts, after['frag queues'], after['frag memory'], fails, timeouts))
    if (fails != firsts - after['frag queues'] or fails - timeouts < 1
            or after['frag memory'] > 262144 + 4096):
        raise Fail('400 incomplete datagrams: %d taken in, %d queues of %d bytes, %d failed, %d timed out'
                   % (firsts, after['frag queues'], after['frag memory'], fails, timeouts))
    moved(before, after, {('Ip', 'ReasmOKs'): 1}, '400 incomplete datagrams')

    nic.send_ip(GUEST, PROTO_ICMP, icmp(13, 0, b'\0\1\0\1' + b'\0' * 12))

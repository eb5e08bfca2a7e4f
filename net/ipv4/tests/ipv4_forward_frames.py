# Forwarding between eth0 (192.0.2.1/24) and eth1 (198.51.100.1/24, MTU
# 1280) against crafted frames from 192.0.2.254: the TTL and checksum of
# what leaves, time exceeded, fragmentation needed and fragmenting, a
# redirect for a sender on the same link and its back-off, the
# reverse-path filter, and ARP with arp_ignore 1.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing lands in the source tree
from frame_peer import *
from ipv4_frames import GUEST, Guest, moved, reassemble

NICS = 2
FAR = '198.51.100.7'


def datagram(src, size, sport):
    """A UDP datagram of size bytes in all, its payload numbered."""
    data = bytes((i + sport) & 0xff for i in range(size - 28))
    return udp(src, FAR, sport, 9, data)


def on_eth1(ident):
    return lambda f: f.ip and f.ip.dst == FAR and f.ip.ident == ident


def run(peer):
    nic, out = peer.nics
    out.addresses.add(FAR)
    nic.addresses.add('192.0.2.253')
    g = Guest(peer)
    peer.console('bb_ipv4f: ready', 90)
    before = g.snap()

    # TTL 2 leaves eth1 with TTL 1 and a checksum that still holds.
    m = out.mark()
    nic.send_ip(FAR, PROTO_UDP, datagram(nic.ip, 100, 1001), ttl=2, ident=1001)
    f = out.expect(on_eth1(1001), 10, 'the forwarded datagram', since=m)
    if f.ip.ttl != 1 or not f.ip.csum_ok or f.ip.src != nic.ip or f.ip.payload != datagram(nic.ip, 100, 1001):
        raise Fail('forwarded with TTL %d, checksum %s, from %s' % (f.ip.ttl, f.ip.csum_ok, f.ip.src))
    if f.dst != out.mac or f.src != out.guest_mac:
        raise Fail('forwarded from %s to %s' % (f.src, f.dst))
    after = g.snap()
    moved(before, after, {('Ip', 'ForwDatagrams'): 1, ('Ip', 'InDelivers'): 0}, 'TTL 2')
    before = after

    # TTL 1 goes no further: time exceeded in transit.
    m, mo = nic.mark(), out.mark()
    nic.send_ip(FAR, PROTO_UDP, datagram(nic.ip, 100, 1002), ttl=1, ident=1002)
    f = nic.expect(lambda f: f.icmp and f.icmp.type == 11, 10, 'time exceeded', since=m)
    if f.icmp.code != 0 or f.ip.dst != nic.ip or f.icmp.payload[4:6] != b'\x03\xea':
        raise Fail('TTL 1: time exceeded code %d to %s quoting %s' % (f.icmp.code, f.ip.dst, f.icmp.payload.hex()))
    out.silent(on_eth1(1002), 0.5, 'datagram forwarded with TTL 1', since=mo)
    after = g.snap()
    moved(before, after, {('Ip', 'InHdrErrors'): 1, ('Ip', 'ForwDatagrams'): 0,
                          ('Icmp', 'OutTimeExcds'): 1}, 'TTL 1')
    before = after

    # 1400 bytes for eth1's 1280: refused with don't-fragment, else split.
    m, mo = nic.mark(), out.mark()
    nic.send_ip(FAR, PROTO_UDP, datagram(nic.ip, 1400, 1003), ident=1003, frag=0x4000)
    f = nic.expect(lambda f: f.icmp and f.icmp.type == 3, 10, 'fragmentation needed', since=m)
    if f.icmp.code != 4 or f.icmp.rest != b'\0\0\x05\x00' or f.icmp.payload[4:6] != b'\x03\xeb':
        raise Fail('don\'t fragment: %d/%d next hop %s' % (f.icmp.type, f.icmp.code, f.icmp.rest.hex()))
    out.silent(on_eth1(1003), 0.5, 'datagram sent despite don\'t fragment', since=mo)
    after = g.snap()
    moved(before, after, {('Ip', 'FragFails'): 1, ('Ip', 'ForwDatagrams'): 0,
                          ('Icmp', 'OutDestUnreachs'): 1}, 'don\'t fragment')
    before = after

    mo = out.mark()
    nic.send_ip(FAR, PROTO_UDP, datagram(nic.ip, 1400, 1004), ident=1004)
    out.expect(lambda f: f.ip and f.ip.ident == 1004 and not f.ip.frag & 0x2000, 10, 'the last fragment', since=mo)
    frames = out.sent(on_eth1(1004), mo)
    whole = reassemble(frames)
    if len(frames) != 2 or whole != datagram(nic.ip, 1400, 1004) or \
            any(f.ip.length > 1280 or not f.ip.csum_ok or f.ip.ttl != 63 for f in frames):
        raise Fail('1400 bytes over 1280: %r' % [(f.ip.length, f.ip.frag, f.ip.ttl) for f in frames])
    after = g.snap()
    moved(before, after, {('Ip', 'ForwDatagrams'): 1, ('Ip', 'FragOKs'): 1, ('Ip', 'FragCreates'): 2},
          'fragmenting')
    before = after

    # In and out of eth0 for a sender on that link: a host redirect to the
    # better gateway, and the datagram still goes there.
    m = nic.mark()
    nic.send_ip('203.0.113.5', PROTO_UDP, udp(nic.ip, '203.0.113.5', 1005, 9, b'redirect me'), ident=1005)
    f = nic.expect(lambda f: f.icmp and f.icmp.type == 5, 10, 'redirect', since=m)
    if f.icmp.code != 1 or f.icmp.rest != ip_bytes('192.0.2.253') or f.icmp.payload[4:6] != b'\x03\xed':
        raise Fail('redirect %d to %s' % (f.icmp.code, ip_text(f.icmp.rest)))
    f = nic.expect(lambda f: f.ip and f.ip.ident == 1005 and f.src == nic.guest_mac, 10,
                   'the redirected datagram', since=m)
    if f.ip.ttl != 63 or f.ip.dst != '203.0.113.5':
        raise Fail('redirected datagram: %r' % (f.ip,))

    # The reverse-path filter (on for eth0 and all): a source that belongs
    # behind eth1 is not taken from eth0.
    mo = out.mark()
    nic.send_ip(FAR, PROTO_UDP, datagram('198.51.100.9', 100, 1006), src='198.51.100.9', ident=1006)
    out.silent(on_eth1(1006), 1.5, 'datagram with a spoofed source', since=mo)
    after = g.snap()
    moved(before, after, {('Ip', 'ForwDatagrams'): 1, ('Icmp', 'OutRedirects'): 1}, 'redirect and spoofing')

    # A steady stream the same way: redirects back off and stop after 9,
    # and come again once the stream paused for redirect_silence.
    redirects = lambda f: f.icmp and f.icmp.type == 5 and f.icmp.payload[16:20] == ip_bytes('203.0.113.6')
    m = nic.mark()
    for i in range(60):
        nic.send_ip('203.0.113.6', PROTO_UDP, udp(nic.ip, '203.0.113.6', 2000 + i, 9, b'again'), ident=2000 + i)
        pause(0.05)
    nic.expect(lambda f: f.ip and f.ip.ident == 2059 and f.src == nic.guest_mac, 10, 'the last datagram', since=m)
    pause(0.5)
    count = len(nic.sent(redirects, m))
    if count != 9:
        raise Fail('%d redirects for a stream of 60 datagrams, wanted 9' % count)
    pause(1.5)
    m = nic.mark()
    nic.send_ip('203.0.113.6', PROTO_UDP, udp(nic.ip, '203.0.113.6', 2060, 9, b'later'), ident=2060)
    nic.expect(redirects, 10, 'a redirect after the silence', since=m)

    # With arp_ignore 1 eth0 answers for its own address only, not eth1's.
    m = nic.mark()
    for target in ('198.51.100.1', GUEST):
        nic.send(eth(BROADCAST, nic.mac, ETH_ARP, arp(1, nic.mac, nic.ip, '00:00:00:00:00:00', target)))
    nic.expect(lambda f: f.arp and f.arp.op == 2 and f.arp.spa == GUEST, 10, 'ARP reply for eth0\'s address', since=m)
    nic.silent(lambda f: f.arp and f.arp.op == 2 and f.arp.spa == '198.51.100.1', 1, 'ARP reply for eth1\'s address',
               since=m)

    nic.send_ip(GUEST, PROTO_ICMP, icmp(13, 0, b'\0\1\0\1' + b'\0' * 12))

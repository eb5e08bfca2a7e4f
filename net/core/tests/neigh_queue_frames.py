# Packets that wait in the ARP queue holding the last reference of their
# tracked connection: echo replies (the reply ends an ICMP connection) and
# forwarded datagrams whose connection timed out while they waited. The
# queue keeps the newest three, so most of them are dropped there; none
# of it may warn. Guest side: tools/userland/bb_neigh_queue.sh.
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools', 'tests'))
sys.dont_write_bytecode = True  # nothing lands in the source tree
from frame_peer import *

NICS = 2
PINGER = '192.0.2.77'  # nobody answers ARP for it until the end
FAR = '198.51.100.7'  # behind eth1, the same
GUEST = '192.0.2.1'
PINGS = 20


def arp_request_for(ip):
    return lambda f: f.arp and f.arp.op == 1 and f.arp.tpa == ip


def answer_arp(nic, ip, guest_ip):
    nic.send(eth(nic.guest_mac, nic.mac, ETH_ARP, arp(2, nic.mac, ip, nic.guest_mac, guest_ip)))


def taken(nic, ident):
    """Once the guest answered a ping from the peer's own address, it has
    taken every frame sent on the card before it."""
    m = nic.mark()
    nic.send_ip(GUEST, PROTO_ICMP, icmp(8, 0, struct.pack('!HH', ident, 0) + b'sync'))
    nic.expect(lambda f: f.icmp and f.icmp.type == 0 and f.ip.dst == nic.ip and f.icmp.rest[:2] ==
               struct.pack('!H', ident), 20, 'the reply to ping %#x' % ident, since=m)


def run(peer):
    nic, out = peer.nics
    nic.serve(EchoServer(nic))
    peer.console('bb_neigh: ready', 90)

    # Back-to-back pings, each its own connection that its reply ends:
    # every reply waits for ARP; the newest three stay.
    m = nic.mark()
    for seq in range(PINGS):
        nic.send_ip(GUEST, PROTO_ICMP, icmp(8, 0, struct.pack('!HH', 0x4e00 + seq, seq) + b'queued'), src=PINGER)
    nic.expect(arp_request_for(PINGER), 20, 'the ARP request for the pinger', since=m)
    taken(nic, 0x5100)
    answer_arp(nic, PINGER, GUEST)
    got = []
    while len(got) < 3:
        f = nic.expect(lambda f: f.icmp and f.icmp.type == 0 and f.ip.dst == PINGER, 20, 'an echo reply')
        got.append(struct.unpack('!HH', f.icmp.rest)[1])
    if got != list(range(PINGS - 3, PINGS)):
        raise Fail('echo replies %r, wanted the last three' % got)
    nic.silent(lambda f: f.icmp and f.icmp.type == 0 and f.ip.dst == PINGER, 1, 'a fourth echo reply')

    # Forwarded flows: the first one's connection times out (1 s) while
    # its datagram waits; the fourth datagram pushes it out of the queue.
    mo = out.mark()
    nic.send_udp(FAR, 3001, 9, b'first')
    out.expect(arp_request_for(FAR), 20, 'the ARP request for the far host', since=mo)
    pause(2.5)
    for sport in (3002, 3003, 3004):
        nic.send_udp(FAR, sport, 9, b'later')
    taken(nic, 0x5101)
    answer_arp(out, FAR, '198.51.100.1')
    ports = []
    while len(ports) < 3:
        f = out.expect(lambda f: f.udp and f.ip.dst == FAR, 20, 'a forwarded datagram')
        ports.append(f.udp.sport)
    if ports != [3002, 3003, 3004]:
        raise Fail('forwarded %r, wanted the three later flows' % ports)

    nic.addresses.add('192.0.2.201')
    peer.console('bb_neigh: done', 60)

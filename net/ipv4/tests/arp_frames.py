# ARP against crafted frames: a duplicate address probe is answered with
# target 0.0.0.0; requests for loopback and multicast targets are not; a
# gratuitous reply teaches nothing until arp_accept, and of two replies
# within a second the first stays (the guest's script checks the table).
# The guest looks once the peer answers its ping of GO (then DONE).
from frame_peer import Fail, EchoServer, eth, arp, BROADCAST, ETH_ARP

GUEST = '192.0.2.1'
FIRST = '02:00:00:00:00:aa'
SECOND = '02:00:00:00:00:bb'
GO = '192.0.2.201'
DONE = '192.0.2.202'


def run(peer):
    nic = peer.nics[0]
    nic.serve(EchoServer(nic))
    peer.console('bb_arp: ready', 90)

    m = nic.mark()
    nic.send(eth(BROADCAST, nic.mac, ETH_ARP, arp(1, nic.mac, '0.0.0.0', '00:00:00:00:00:00', GUEST)))
    f = nic.expect(lambda f: f.arp and f.arp.op == 2, 10, 'reply to the duplicate address probe', since=m)
    if (f.arp.spa, f.arp.tpa, f.arp.tha, f.dst, f.arp.sha) != (GUEST, '0.0.0.0', nic.mac, nic.mac, nic.guest_mac):
        raise Fail('probe answered as %r' % (f.arp,))

    m = nic.mark()
    for target in ('127.0.0.1', '224.0.0.1', '239.1.2.3'):
        nic.send(eth(BROADCAST, nic.mac, ETH_ARP, arp(1, nic.mac, nic.ip, '00:00:00:00:00:00', target)))
        nic.send(eth(BROADCAST, nic.mac, ETH_ARP, arp(1, nic.mac, '0.0.0.0', '00:00:00:00:00:00', target)))
    nic.silent(lambda f: f.arp and f.arp.op == 2, 2, 'reply for a loopback or multicast target', since=m)

    # Gratuitous: sender and target are the sender's own address.
    nic.send(eth(BROADCAST, FIRST, ETH_ARP, arp(2, FIRST, '192.0.2.77', BROADCAST, '192.0.2.77')))
    nic.addresses.add(GO)

    peer.console('bb_arp: accept', 60)
    nic.send(eth(BROADCAST, FIRST, ETH_ARP, arp(2, FIRST, '192.0.2.78', BROADCAST, '192.0.2.78')))
    nic.send(eth(nic.guest_mac, SECOND, ETH_ARP, arp(2, SECOND, '192.0.2.78', nic.guest_mac, GUEST)))
    nic.addresses.add(DONE)

# The harness against the guest's packet-socket ARP case: the peer answers
# for 10.0.2.2 on card 0, and the request it answered must have come from
# the guest's own MAC with the case's addresses.
from frame_peer import Fail


def run(peer):
    nic = peer.nics[0]
    nic.addresses.add('10.0.2.2')
    f = nic.expect(lambda f: f.arp and f.arp.op == 1 and f.arp.tpa == '10.0.2.2', 90, 'ARP request')
    if f.src != nic.guest_mac or f.arp.sha != nic.guest_mac or f.arp.spa != '10.0.2.15':
        raise Fail('request from %s (%s, %s)' % (f.src, f.arp.sha, f.arp.spa))
    peer.console('utest: packet_eth0_arp: ok', 60)

# The card's receive filter: in each of the guest's modes (off, all-multicast,
# promiscuous) frames to a foreign unicast address, to an unjoined and a
# joined multicast group and to the guest's own address, then a broadcast
# marker, repeated until the guest has counted; the guest judges what its
# packet socket saw. RX_FILTER_DEVICE names the card (default virtio-net).
import os
import time
from frame_peer import *

DEVICE = os.environ.get('RX_FILTER_DEVICE', 'virtio-net-pci,disable-modern=on')
PER_KIND = 10
DESTS = {1: '02:00:00:00:00:99', 2: '01:00:5e:7f:00:63', 3: '01:00:5e:01:02:03'}


def run(peer):
    nic = peer.nics[0]
    for phase, mode in enumerate(('off', 'allmulti', 'promisc')):
        line = 'utest: rx_filter: %s' % mode
        peer.console(line, 120)
        for i in range(PER_KIND):
            for kind in (1, 2, 3, 4):
                nic.send(eth(DESTS.get(kind, nic.guest_mac), nic.mac, 0x88b5, bytes([kind, phase, i])))
                time.sleep(0.002)
        for _ in range(30):
            nic.send(eth(BROADCAST, nic.mac, 0x88b5, bytes([0, phase, 0])))
            try:
                peer.console(line + ': ', 1)
                break
            except Fail:
                pass

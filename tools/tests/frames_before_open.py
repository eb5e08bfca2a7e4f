# Multicast frames reach the card from its first instant, while the driver
# probes and before its interface is registered or open: they must be
# dropped without touching what the interface has not set up yet.
import time
from frame_peer import eth


def run(peer):
    nic = peer.nics[0]
    frame = eth('33:33:00:00:00:01', nic.mac, 0x86dd, bytes(40))
    while not peer.ended and not any('Freeing unused kernel memory' in l for l in peer.lines):
        # Straight to the card's socket: no waiting for the guest to take them.
        try:
            nic.sock.sendto(frame, ('127.0.0.1', nic.guest_port))
        except OSError:
            pass
        time.sleep(0.0005)

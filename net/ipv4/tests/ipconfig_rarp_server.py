# The boot-time RARP client: card 0's peer answers its reverse request.
from frame_peer import *

server = None


def run(peer):
    global server
    server = RarpServer(peer.nics[0], yiaddr='192.0.2.1')
    peer.nics[0].serve(server)


def after(peer):
    if not server.requests:
        raise Fail('no reverse request')
    f = server.requests[0]
    a = f.arp
    mac = peer.nics[0].guest_mac
    if (f.dst, a.op, a.sha, a.tha, a.spa, a.tpa) != (BROADCAST, 3, mac, mac, '0.0.0.0', '0.0.0.0'):
        raise Fail('request %r to %s' % (a, f.dst))
    if peer.nics[0].sent(lambda f: f.bootp):
        raise Fail('BOOTP sent with ip=rarp')

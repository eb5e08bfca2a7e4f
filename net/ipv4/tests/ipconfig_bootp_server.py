# The boot-time plain BOOTP client: card 0's peer answers with a root path
# whose address prefix names the root server, and a relay address that
# becomes the gateway.
from frame_peer import *


class BootpServer(DhcpServer):
    def reply(self, f):
        if f.option(53) is not None:
            return []
        return [bootp(2, f.bootp.xid, f.bootp.chaddr, yiaddr='192.0.2.1', siaddr=self.nic.ip, giaddr='192.0.2.254',
                      options=[(1, ip_bytes('255.255.255.0')), (17, b'192.0.2.9:/srv/root'), (40, b'nisdom')])]


server = None


def run(peer):
    global server
    server = BootpServer(peer.nics[0])
    peer.nics[0].serve(server)


def after(peer):
    if not server.requests:
        raise Fail('no BOOTP request')
    f = server.requests[0]
    want = [(1, bytes(4)), (3, bytes(4)), (5, bytes(8)), (12, bytes(32)), (40, bytes(32)), (17, bytes(40)),
            (57, bytes([1, 150]))]
    if f.bootp.options != want:
        raise Fail('vendor area %r' % (f.bootp.options,))
    if f.bootp.op != 1 or f.bootp.htype != 1 or f.bootp.ciaddr != '0.0.0.0':
        raise Fail('request %r' % (f.bootp,))

# The boot-time DHCP client against an awkward server on card 0: every
# first answer is preceded by one with another transaction id, the first
# request is refused, and the mask comes as a 2-byte option 1 (which must
# be ignored: the client then guesses the class mask).
from frame_peer import *


class AwkwardServer(DhcpServer):
    def __init__(self, nic):
        DhcpServer.__init__(self, nic, yiaddr='192.0.2.1', router='192.0.2.254', dns=['192.0.2.53'],
                            domain='frames.test', hostname='framed')
        self.options = [(1, b'\xff\xff')] + self.options[1:]
        self.refused = False

    def reply(self, f):
        out = DhcpServer.reply(self, f)
        kind = f.option(53)
        if kind == b'\x03' and not self.refused:
            self.refused = True
            return [bootp(2, f.bootp.xid, f.bootp.chaddr, options=[(53, b'\x06'), (54, ip_bytes(self.nic.ip))])]
        if kind == b'\x01' and len(self.requests) == 1:
            other = bootp(2, f.bootp.xid ^ 0x5a5a5a5a, f.bootp.chaddr, yiaddr='192.0.2.99',
                          siaddr=self.nic.ip, options=[(53, b'\x02'), (54, ip_bytes('192.0.2.99'))])
            return [other] + out
        return out


server = None


def run(peer):
    global server
    server = AwkwardServer(peer.nics[0])
    peer.nics[0].serve(server)


def after(peer):
    kinds = [f.option(53) for f in server.requests]
    if kinds != [b'\x01', b'\x03', b'\x01', b'\x03']:
        raise Fail('requests of types %r, not discover, request, discover, request' % kinds)
    req = server.requests[-1]
    if req.option(54) != ip_bytes('192.0.2.254') or req.option(50) != ip_bytes('192.0.2.1'):
        raise Fail('the last request names %r / %r' % (req.option(54), req.option(50)))
    if req.option(55) != bytes([1, 3, 6, 12, 15, 17, 40]):
        raise Fail('parameter list %r' % req.option(55))
    ip = req.ip
    if (ip.src, ip.dst, ip.ttl, ip.frag, ip.length, req.udp.length) != ('0.0.0.0', '255.255.255.255', 64, 0x4000,
                                                                        576, 556) or not ip.csum_ok:
        raise Fail('request header %r' % (ip,))
    if req.dst != BROADCAST or req.bootp.chaddr != peer.nics[0].guest_mac or req.bootp.hlen != 6:
        raise Fail('request from %s to %s' % (req.bootp.chaddr, req.dst))
    for f in server.requests:
        if f.option(60) != b'c' * 252:
            raise Fail('class identifier %r' % f.option(60))
    xids = {f.bootp.xid for f in server.requests}
    if len(xids) != 1:
        raise Fail('transaction ids %r' % xids)

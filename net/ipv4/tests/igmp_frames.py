# IGMP on the wire: eth0 joins 239.1.2.3 and sends a version 3 report to
# 224.0.0.22 (TTL 1, TOS 0xC0, router alert, record type 4); a version 1
# query gets a 0x12 report; 224.0.0.1 is never reported.
from frame_peer import *


def run(peer):
    nic = peer.nics[0]
    m = nic.mark()
    peer.console('utest: igmp: joining', 90)
    f = nic.expect(lambda f: f.igmp and f.igmp.type == 0x22, 10, 'v3 report', since=m)
    ip = f.ip
    if not (ip.dst == '224.0.0.22' and ip.ttl == 1 and ip.tos == 0xc0 and ip.options[:4] == b'\x94\x04\0\0'):
        raise Fail('report header %s ttl %d tos %#x opts %r' % (ip.dst, ip.ttl, ip.tos, ip.options))
    body = f.igmp.body
    print('frame_peer: v3 report group field %s body %s csum %s' % (f.igmp.group, body.hex(), f.igmp.csum_ok))
    if not f.igmp.csum_ok or body[0] != 4 or body[4:8] != bytes([239, 1, 2, 3]):
        raise Fail('record %s' % body.hex())
    peer.console('030201EF', 20)
    m = nic.mark()
    nic.send_ip('224.0.0.1', 2, igmp(0x11, 0, '0.0.0.0'), dst_mac='01:00:5e:00:00:01', ttl=1)
    f = nic.expect(lambda f: f.igmp and f.igmp.type == 0x12, 12, 'v1 report', since=m)
    if f.ip.dst != '239.1.2.3' or f.igmp.group != '239.1.2.3':
        raise Fail('v1 report to %s for %s' % (f.ip.dst, f.igmp.group))
    peer.console('V1', 30)


def after(peer):
    for f in peer.nics[0].frames:
        if f.igmp and f.igmp.group == '224.0.0.1':
            raise Fail('224.0.0.1 reported')

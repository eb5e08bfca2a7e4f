# The guest routes between a lan (eth0, 192.0.2.0/24) and a wan (eth1,
# 198.51.100.0/24) with SNAT out eth1 and DNAT of UDP to 198.51.100.1 on to
# 192.0.2.254:5353: what each side sees, with valid checksums, and the
# replies translated back.
from frame_peer import *

NICS = 2


def udp_ok(f, src, dst, sport, dport):
    """Whether f is that UDP datagram with valid checksums."""
    if not (f.udp and f.ip.src == src and f.ip.dst == dst and f.udp.sport == sport and f.udp.dport == dport):
        return False
    if not f.ip.csum_ok:
        raise Fail('bad IPv4 checksum on %r' % f)
    if f.udp.csum:
        pseudo = ip_bytes(src) + ip_bytes(dst) + struct.pack('!BBH', 0, PROTO_UDP, f.udp.length)
        if checksum(pseudo + f.ip.payload[:f.udp.length]) != 0:
            raise Fail('bad UDP checksum on %r' % f)
    return True


def run(peer):
    lan, wan = peer.nics
    peer.console('utest: nat: ready', 90)

    # SNAT: the wan sees the router's address, the client's port kept.
    m = wan.mark()
    lan.send_ip(wan.ip, PROTO_UDP, udp(lan.ip, wan.ip, 40000, 53, b'query'))
    f = wan.expect(lambda f: udp_ok(f, '198.51.100.1', wan.ip, 40000, 53), 10, 'the translated query', since=m)
    if f.udp.payload != b'query' or f.udp.csum == 0:
        raise Fail('query left as %r' % (f.udp,))
    m = lan.mark()
    wan.send_ip('198.51.100.1', PROTO_UDP, udp(wan.ip, '198.51.100.1', 53, 40000, b'answer'))
    lan.expect(lambda f: udp_ok(f, wan.ip, lan.ip, 53, 40000) and f.udp.payload == b'answer', 10,
               'the answer back at the client', since=m)

    # A port unreachable about the translated datagram reaches the client
    # with the addresses and ports it knows, outside and quoted.
    quoted = f.ip.header + f.ip.payload[:8]
    m = lan.mark()
    wan.send_ip('198.51.100.1', PROTO_ICMP, icmp(3, 3, b'\0\0\0\0' + quoted))
    e = lan.expect(lambda f: f.icmp and f.icmp.type == 3 and f.ip.dst == lan.ip, 10, 'the port unreachable',
                   since=m)
    inner = Frame(b'\0' * 12 + b'\x08\x00' + e.icmp.payload)
    if not (e.ip.src == wan.ip and e.icmp.csum_ok and e.ip.csum_ok and inner.ip and inner.ip.csum_ok and
            inner.ip.src == lan.ip and inner.ip.dst == wan.ip):
        raise Fail('port unreachable %r quoting %r' % (e.ip, inner.ip))
    sport, dport = struct.unpack('!HH', e.icmp.payload[20:24])
    if (sport, dport) != (40000, 53):
        raise Fail('quoted ports %d -> %d' % (sport, dport))

    # A second lan host on the same port: its tuple would clash, so it
    # gets another port of the same class; the first host keeps its own.
    lan.addresses.add('192.0.2.253')
    m = wan.mark()
    lan.send_ip(wan.ip, PROTO_UDP, udp('192.0.2.253', wan.ip, 40000, 53, b'second'), src='192.0.2.253')
    f2 = wan.expect(lambda f: f.udp and f.udp.payload == b'second', 10, 'the second host\'s query', since=m)
    if not udp_ok(f2, '198.51.100.1', wan.ip, f2.udp.sport, 53) or f2.udp.sport == 40000 or \
            not 1024 <= f2.udp.sport <= 65535:
        raise Fail('second host left from port %d' % f2.udp.sport)
    m = lan.mark()
    wan.send_ip('198.51.100.1', PROTO_UDP, udp(wan.ip, '198.51.100.1', 53, f2.udp.sport, b'second answer'))
    lan.expect(lambda f: udp_ok(f, wan.ip, '192.0.2.253', 53, 40000), 10, 'the second answer', since=m)

    # Checksum 0 stays 0 through translation.
    m = wan.mark()
    lan.send_ip(wan.ip, PROTO_UDP, udp(lan.ip, wan.ip, 40001, 53, b'nosum', csum=False))
    f = wan.expect(lambda f: udp_ok(f, '198.51.100.1', wan.ip, 40001, 53), 10, 'the unsummed query', since=m)
    if f.udp.csum != 0:
        raise Fail('checksum 0 became %#x' % f.udp.csum)

    # DNAT: the wan's datagram to the router reaches the lan server; the
    # answer leaves as the router's.
    m = lan.mark()
    wan.send_ip('198.51.100.1', PROTO_UDP, udp(wan.ip, '198.51.100.1', 6000, 8080, b'in'))
    lan.expect(lambda f: udp_ok(f, wan.ip, lan.ip, 6000, 5353) and f.udp.payload == b'in', 10,
               'the redirected datagram', since=m)
    m = wan.mark()
    lan.send_ip(wan.ip, PROTO_UDP, udp(lan.ip, wan.ip, 5353, 6000, b'out'))
    wan.expect(lambda f: udp_ok(f, '198.51.100.1', wan.ip, 8080, 6000) and f.udp.payload == b'out', 10,
               'the server\'s answer as the router\'s', since=m)
    peer.console('utest: nat: done', 30)

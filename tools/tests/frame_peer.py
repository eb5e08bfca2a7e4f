#!/usr/bin/env python3
"""Frame peer: the hosts on the far side of the guest's network cards.

  frame_peer.py [--nics N] [--scenario FILE] -- boot_check.py arguments...

Each card is a QEMU `-netdev dgram` on 127.0.0.1 whose frames come here as
UDP datagrams; the runner adds the cards to boot_check's --qemu option
("-nic none" and one virtio-net-pci per card, guest MACs 52:54:00:12:34:56,
...:57) and runs boot_check.py for the boot. Card 0's peer is 192.0.2.254
(MAC 02:00:00:00:00:fe), card 1's 198.51.100.254 (02:00:00:00:01:fe); each
answers ARP for its addresses (`nic.addresses`, more may be added) and
records every frame the guest sends.

A scenario is a Python file; everything it defines is optional:
  NICS = 2                  cards (default 1, or --nics)
  DEVICE = 'e1000'          the card model (default virtio-net-pci, legacy)
  def run(peer): ...        runs in a thread while the guest boots
  def after(peer): ...      runs once the boot ended, on what was recorded
Either fails by raising Fail (or any exception); the runner's status is
then 1, else boot_check's. Every wait counts in the guest's seconds
(guest_time(), pause(s)): host time less what the emulator spent waiting
for a host processor, so that a loaded host stretches the waits instead of
failing them; a wait for a frame or a line ends at once when the boot has
ended. It may `from frame_peer import *` for the
builders (eth, arp, ipv4, udp, icmp, igmp, bootp, ...), the parsed frames
(Frame: f.arp, f.ip, f.udp, f.icmp, f.igmp, f.bootp; addresses as dotted
text) and the servers (DhcpServer, RarpServer, EchoServer).

  nic = peer.nics[0]
  peer.console('utest: ready', 60)          # a console line holding the text
  mark = nic.mark()
  nic.send_ip('192.0.2.1', 1, icmp(8, 0, b'\\0\\1\\0\\1hello'))
  f = nic.expect(lambda f: f.icmp and f.icmp.type == 0, 10, 'echo reply', since=mark)
  nic.silent(lambda f: f.icmp, 2, 'no ICMP')
  nic.serve(DhcpServer(nic, yiaddr='192.0.2.1'))

In CMake (tools/tests/CMakeLists.txt): quarn_frame_test(NAME SCENARIO
boot_check arguments...), SCENARIO relative to the source tree.
"""
import argparse
import importlib.util
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
from collections import namedtuple

# The scenarios import this file and each other from the source tree:
# no bytecode beside them.
sys.dont_write_bytecode = True

BROADCAST = 'ff:ff:ff:ff:ff:ff'
ETH_IP, ETH_ARP, ETH_RARP = 0x0800, 0x0806, 0x8035
PROTO_ICMP, PROTO_IGMP, PROTO_UDP = 1, 2, 17
DHCP_COOKIE = bytes([99, 130, 83, 99])
PEER_IPS = ('192.0.2.254', '198.51.100.254')
# Bytes in QEMU's socket (about a quarter of its default buffer) past
# which a send waits for the guest.
BACKLOG_LIMIT = 49152


class Fail(Exception):
    pass


# --- the guest's clock -------------------------------------------------

class GuestClock:
    """Seconds since start that the emulator could run: host time less the
    run-queue wait of QEMU's most starved thread (/proc/PID/task/*/schedstat),
    so that time the host gave to others does not count against the guest.
    A wait is counted once the thread runs again, so the clock may step
    back by the wait still in progress: deadlines only grow from it."""

    def __init__(self):
        self.start = time.monotonic()
        self.root = os.getpid()
        self.qemu = None
        self.waits = {}
        self.starved = 0.0
        self.lock = threading.Lock()

    def _find_qemu(self):
        children = {}
        for name in os.listdir('/proc'):
            if not name.isdigit():
                continue
            try:
                with open('/proc/%s/stat' % name) as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index('(') + 1:stat.rindex(')')]
            ppid = int(stat[stat.rindex(')') + 2:].split()[1])
            children.setdefault(ppid, []).append((int(name), comm))
        todo = [self.root]
        while todo:
            for pid, comm in children.get(todo.pop(), []):
                if comm.startswith('qemu-system'):
                    return pid
                todo.append(pid)
        return None

    def _starved(self):
        if self.qemu is None:
            self.qemu = self._find_qemu()
            if self.qemu is None:
                return self.starved
        try:
            tasks = os.listdir('/proc/%d/task' % self.qemu)
        except OSError:
            return self.starved
        for tid in tasks:
            try:
                with open('/proc/%d/task/%s/schedstat' % (self.qemu, tid)) as f:
                    self.waits[tid] = int(f.read().split()[1]) / 1e9
            except (OSError, IndexError, ValueError):
                pass
        # A thread that ended keeps what it waited.
        self.starved = max([self.starved] + list(self.waits.values()))
        return self.starved

    def now(self):
        with self.lock:
            return time.monotonic() - self.start - self._starved()


CLOCK = GuestClock()
# How long one wait sleeps before it reads the guest's clock again.
CLOCK_STEP = 0.25


def guest_time():
    """The guest's seconds (see GuestClock), for deadlines in scenarios."""
    return CLOCK.now()


def pause(seconds):
    """Sleeps until seconds of the guest's time went by."""
    end = guest_time() + seconds
    while True:
        left = end - guest_time()
        if left <= 0:
            return
        time.sleep(min(left, CLOCK_STEP))


# --- addresses and checksums -------------------------------------------

def mac_bytes(text):
    return bytes(int(p, 16) for p in text.split(':'))


def mac_text(raw):
    return ':'.join('%02x' % b for b in raw)


def ip_bytes(text):
    return socket.inet_aton(text)


def ip_text(raw):
    return socket.inet_ntoa(raw)


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


# --- builders ----------------------------------------------------------

def eth(dst, src, kind, payload, pad=True):
    """pad: zeros up to the 60-byte minimum frame, as a NIC sends it."""
    frame = mac_bytes(dst) + mac_bytes(src) + struct.pack('!H', kind) + payload
    return frame + b'\0' * (60 - len(frame)) if pad else frame


def arp(op, sha, spa, tha, tpa, htype=1, ptype=ETH_IP):
    return struct.pack('!HHBBH', htype, ptype, 6, 4, op) + \
        mac_bytes(sha) + ip_bytes(spa) + mac_bytes(tha) + ip_bytes(tpa)


def ipv4(src, dst, proto, payload, ttl=64, tos=0, ident=0, frag=0, options=b'',
         ihl=None, length=None, csum=None, version=4):
    """frag: the 16-bit flags and offset word (0x4000 don't fragment,
    0x2000 more fragments, offset in 8-byte units). ihl, length, csum and
    version override the computed values for malformed packets."""
    options += b'\0' * (-len(options) % 4)
    hl = ihl if ihl is not None else 5 + len(options) // 4
    total = length if length is not None else 20 + len(options) + len(payload)
    head = struct.pack('!BBHHHBBH4s4s', version << 4 | hl, tos, total, ident, frag, ttl, proto, 0,
                       ip_bytes(src), ip_bytes(dst)) + options
    if csum is None:
        csum = checksum(head)
    return head[:10] + struct.pack('!H', csum) + head[12:] + payload


def udp(src, dst, sport, dport, payload, csum=True):
    length = 8 + len(payload)
    seg = struct.pack('!HHHH', sport, dport, length, 0) + payload
    if csum:
        pseudo = ip_bytes(src) + ip_bytes(dst) + struct.pack('!BBH', 0, PROTO_UDP, length)
        c = checksum(pseudo + seg) or 0xffff
        seg = seg[:6] + struct.pack('!H', c) + seg[8:]
    return seg


def icmp(kind, code, rest):
    """rest: the 4 bytes after the checksum and the body."""
    msg = struct.pack('!BBH', kind, code, 0) + rest
    return msg[:2] + struct.pack('!H', checksum(msg)) + msg[4:]


def igmp(kind, code, group, body=b''):
    msg = struct.pack('!BBH4s', kind, code, 0, ip_bytes(group)) + body
    return msg[:2] + struct.pack('!H', checksum(msg)) + msg[4:]


def dhcp_options(options):
    """options: (code, bytes) pairs, in order; the end option is added."""
    out = DHCP_COOKIE
    for code, value in options:
        out += bytes([code, len(value)]) + value
    return out + b'\xff'


def bootp(op, xid, chaddr, ciaddr='0.0.0.0', yiaddr='0.0.0.0', siaddr='0.0.0.0',
          giaddr='0.0.0.0', options=None, htype=1, secs=0, flags=0):
    """A BOOTP message; options as dhcp_options takes them (None: no
    vendor area beyond 64 zero bytes)."""
    hw = mac_bytes(chaddr)
    msg = struct.pack('!BBBBIHH4s4s4s4s16s64s128s', op, htype, len(hw), 0, xid, secs, flags,
                      ip_bytes(ciaddr), ip_bytes(yiaddr), ip_bytes(siaddr), ip_bytes(giaddr),
                      hw, b'', b'')
    vend = dhcp_options(options) if options is not None else b''
    return msg + vend + b'\0' * max(0, 64 - len(vend))


# --- parsed frames -----------------------------------------------------

Arp = namedtuple('Arp', 'htype ptype hlen plen op sha spa tha tpa')
Ip = namedtuple('Ip', 'version ihl tos length ident frag ttl proto csum_ok src dst options payload header')
Udp = namedtuple('Udp', 'sport dport length csum payload')
Icmp = namedtuple('Icmp', 'type code csum_ok rest payload')
Igmp = namedtuple('Igmp', 'type code csum_ok group body')
Bootp = namedtuple('Bootp', 'op htype hlen xid secs flags ciaddr yiaddr siaddr giaddr chaddr options raw')


def parse_options(vend):
    """The vendor area's options as (code, value) pairs, or None without
    the cookie."""
    if vend[:4] != DHCP_COOKIE:
        return None
    out, i = [], 4
    while i < len(vend):
        code = vend[i]
        if code == 0:
            i += 1
            continue
        if code == 255 or i + 1 >= len(vend):
            break
        n = vend[i + 1]
        out.append((code, vend[i + 2:i + 2 + n]))
        i += 2 + n
    return out


class Frame:
    """One frame as sent, with its layers decoded (None where absent)."""

    def __init__(self, raw, stamp=None):
        self.raw = raw
        self.stamp = stamp if stamp is not None else time.monotonic()
        self.dst, self.src = mac_text(raw[0:6]), mac_text(raw[6:12])
        self.type = struct.unpack('!H', raw[12:14])[0] if len(raw) >= 14 else None
        self.payload = raw[14:]
        self.arp = self.ip = self.udp = self.icmp = self.igmp = self.bootp = None
        p = self.payload
        if self.type in (ETH_ARP, ETH_RARP) and len(p) >= 28:
            h = struct.unpack('!HHBBH', p[:8])
            self.arp = Arp(*h, mac_text(p[8:14]), ip_text(p[14:18]), mac_text(p[18:24]), ip_text(p[24:28]))
        if self.type == ETH_IP and len(p) >= 20:
            self._ip(p)

    def _ip(self, p):
        ver, ihl = p[0] >> 4, p[0] & 15
        tos, length, ident, frag, ttl, proto = struct.unpack('!BHHHBB', p[1:10])
        hl = ihl * 4
        header = p[:hl]
        body = p[hl:length]
        self.ip = Ip(ver, ihl, tos, length, ident, frag, ttl, proto, checksum(header) == 0,
                     ip_text(p[12:16]), ip_text(p[16:20]), p[20:hl], body, header)
        if frag & 0x1fff:
            return
        if proto == PROTO_UDP and len(body) >= 8:
            sport, dport, ulen, csum = struct.unpack('!HHHH', body[:8])
            self.udp = Udp(sport, dport, ulen, csum, body[8:ulen])
            if sport == 68 and dport == 67 and len(self.udp.payload) >= 236:
                self._bootp(self.udp.payload)
        elif proto == PROTO_ICMP and len(body) >= 8:
            self.icmp = Icmp(body[0], body[1], checksum(body) == 0 or bool(frag & 0x2000), body[4:8], body[8:])
        elif proto == PROTO_IGMP and len(body) >= 8:
            self.igmp = Igmp(body[0], body[1], checksum(body) == 0, ip_text(body[4:8]), body[8:])

    def _bootp(self, m):
        op, htype, hlen, _, xid, secs, flags = struct.unpack('!BBBBIHH', m[:12])
        addrs = [ip_text(m[i:i + 4]) for i in (12, 16, 20, 24)]
        self.bootp = Bootp(op, htype, hlen, xid, secs, flags, *addrs, mac_text(m[28:28 + min(hlen, 16)]),
                           parse_options(m[236:]), m)

    def option(self, code):
        """A BOOTP/DHCP option's value, or None."""
        for c, v in (self.bootp.options or []) if self.bootp else []:
            if c == code:
                return v
        return None

    def __repr__(self):
        what = 'type %04x' % (self.type or 0)
        if self.arp:
            what = 'arp op %d %s -> %s' % (self.arp.op, self.arp.spa, self.arp.tpa)
        elif self.ip:
            what = 'ip %s -> %s proto %d len %d' % (self.ip.src, self.ip.dst, self.ip.proto, self.ip.length)
        return '<frame %s>' % what


# --- one card ----------------------------------------------------------

class Nic:
    def __init__(self, peer, index):
        self.peer = peer
        self.index = index
        self.mac = '02:00:00:00:%02x:fe' % index
        self.guest_mac = '52:54:00:12:34:%02x' % (0x56 + index)
        self.ip = PEER_IPS[index] if index < len(PEER_IPS) else '203.0.113.%d' % (254 - index)
        self.addresses = {self.ip}
        self.frames = []
        self.servers = []
        self.answer_arp = True
        self.cond = threading.Condition()
        self.cursor = 0
        self.drained = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(('127.0.0.1', 0))
        self.port = self.sock.getsockname()[1]
        spare = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spare.bind(('127.0.0.1', 0))
        self.guest_port = spare.getsockname()[1]
        spare.close()
        threading.Thread(target=self._receive, daemon=True).start()

    def qemu_options(self, device):
        return ('-netdev dgram,id=fp%d,local.type=inet,local.host=127.0.0.1,local.port=%d,'
                'remote.type=inet,remote.host=127.0.0.1,remote.port=%d -device %s,netdev=fp%d,mac=%s'
                % (self.index, self.guest_port, self.port, device, self.index, self.guest_mac))

    def backlog(self):
        """Bytes of frames waiting in QEMU's socket for this card: QEMU
        reads it as the guest's receive ring has room."""
        local = '0100007F:%04X' % self.guest_port
        try:
            with open('/proc/net/udp') as f:
                for line in f:
                    w = line.split()
                    if len(w) > 4 and w[1] == local:
                        return int(w[4].split(':')[1], 16)
        except (OSError, ValueError, IndexError):
            pass
        return 0

    def send(self, frame):
        # QEMU's socket drops what overflows it: while it is well filled
        # the sender waits for the guest to take frames, so that a guest
        # slowed by a loaded host slows the sender instead of losing frames.
        # A guest that takes nothing for two seconds (its card down) gets
        # the frame anyway.
        last, since = None, guest_time()
        while True:
            left = self.backlog()
            if left <= BACKLOG_LIMIT:
                break
            now = guest_time()
            if last is None or left < last:
                last, since = left, now
            elif now - since > 2:
                break
            time.sleep(0.005)
        self.sock.sendto(frame, ('127.0.0.1', self.guest_port))

    def send_ip(self, dst, proto, payload, src=None, dst_mac=None, **kw):
        self.send(eth(dst_mac or self.guest_mac, self.mac, ETH_IP,
                      ipv4(src or self.ip, dst, proto, payload, **kw)))

    def send_udp(self, dst, sport, dport, payload, src=None, dst_mac=None, **kw):
        src = src or self.ip
        self.send_ip(dst, PROTO_UDP, udp(src, dst, sport, dport, payload), src=src, dst_mac=dst_mac, **kw)

    def serve(self, server):
        """server(frame) -> True when it handled the frame; called for every
        frame the guest sends, before the ARP answer."""
        self.servers.append(server)

    def _receive(self):
        while True:
            try:
                raw = self.sock.recv(65536)
            except OSError:
                return
            if not raw:  # drain()'s mark: every frame before it is in
                self.drained.set()
                continue
            f = Frame(raw)
            with self.cond:
                self.frames.append(f)
                self.cond.notify_all()
            try:
                if any(s(f) for s in list(self.servers)):
                    continue
            except Exception as e:  # a server's fault fails the run, not the thread
                self.peer.failures.append('server on card %d: %r' % (self.index, e))
            a = f.arp
            if self.answer_arp and a and f.type == ETH_ARP and a.op == 1 and a.tpa in self.addresses:
                self.send(eth(a.sha, self.mac, ETH_ARP, arp(2, self.mac, a.tpa, a.sha, a.spa)))

    def drain(self):
        """Once QEMU is gone: waits until the receiver has taken every
        frame QEMU sent, however long a loaded host keeps it from running.
        QEMU never sends an empty datagram, so one is the mark."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b'', ('127.0.0.1', self.port))
        self.drained.wait(300)

    def mark(self):
        with self.cond:
            return len(self.frames)

    def expect(self, match, timeout=10, what='a frame', since=None):
        """The first frame from `since` (default: after the last one expect
        returned) that match(frame) accepts; Fail after timeout seconds of
        the guest's time, or once the boot has ended."""
        end = guest_time() + timeout
        i = self.cursor if since is None else since
        with self.cond:
            while True:
                while i < len(self.frames):
                    f = self.frames[i]
                    i += 1
                    if match(f):
                        self.cursor = i
                        return f
                if self.peer.ended:
                    raise Fail('card %d: no %s before the boot ended' % (self.index, what))
                left = end - guest_time()
                if left <= 0:
                    raise Fail('card %d: no %s within %g s' % (self.index, what, timeout))
                self.cond.wait(min(left, CLOCK_STEP))

    def silent(self, match, seconds, what='frame', since=None):
        """Fail if a frame that match accepts comes within seconds."""
        start = self.mark() if since is None else since
        try:
            f = self.expect(match, seconds, what, since=start)
        except Fail:
            # Quiet for the time asked, or the boot ended: nothing more comes.
            return
        raise Fail('card %d: unwanted %s: %r' % (self.index, what, f))

    def sent(self, match, since=0):
        with self.cond:
            return [f for f in self.frames[since:] if match(f)]


class Peer:
    def __init__(self, nics):
        self.failures = []
        self.nics = [Nic(self, i) for i in range(nics)]
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()

    def console_line(self, line):
        with self.cond:
            self.lines.append(line)
            self.cond.notify_all()

    def end(self):
        """The boot is over: once the frames it sent are all in, waits
        for frames and lines fail at once."""
        for n in self.nics:
            n.drain()
        self.ended = True
        for c in [self.cond] + [n.cond for n in self.nics]:
            with c:
                c.notify_all()

    def console(self, text, timeout=60, since=0):
        """The first console line (from index since) holding text, within
        timeout seconds of the guest's time."""
        end = guest_time() + timeout
        i = since
        with self.cond:
            while True:
                while i < len(self.lines):
                    if text in self.lines[i]:
                        return self.lines[i]
                    i += 1
                if self.ended:
                    raise Fail('console: no line holding %r before the boot ended' % text)
                left = end - guest_time()
                if left <= 0:
                    raise Fail('console: no line holding %r within %g s' % (text, timeout))
                self.cond.wait(min(left, CLOCK_STEP))


# --- servers -----------------------------------------------------------

class DhcpServer:
    """Answers BOOTP requests and DHCP discovers and requests from card
    nic's guest. Override reply() (or set `edit`) to send odd answers;
    `requests` keeps every request seen."""

    def __init__(self, nic, yiaddr='192.0.2.1', mask='255.255.255.0', router=None,
                 dns=None, domain=None, hostname=None, extra=()):
        self.nic = nic
        self.yiaddr = yiaddr
        self.options = [(1, ip_bytes(mask))]
        if router:
            self.options.append((3, ip_bytes(router)))
        if dns:
            self.options.append((6, b''.join(ip_bytes(a) for a in dns)))
        if hostname:
            self.options.append((12, hostname.encode()))
        if domain:
            self.options.append((15, domain.encode()))
        self.options += list(extra)
        self.requests = []
        self.edit = None

    def __call__(self, f):
        if not f.bootp or f.bootp.op != 1:
            return False
        self.requests.append(f)
        for msg in self.reply(f):
            self.nic.send(eth(f.bootp.chaddr, self.nic.mac, ETH_IP,
                              ipv4(self.nic.ip, '255.255.255.255', PROTO_UDP,
                                   udp(self.nic.ip, '255.255.255.255', 67, 68, msg))))
        return True

    def reply(self, f):
        """The messages to answer request f with."""
        kind = f.option(53)
        if kind is None:
            opts = self.options
        elif kind[0] == 1:
            opts = [(53, b'\x02'), (54, ip_bytes(self.nic.ip))] + self.options
        elif kind[0] == 3:
            opts = [(53, b'\x05'), (54, ip_bytes(self.nic.ip))] + self.options
        else:
            return []
        msg = dict(xid=f.bootp.xid, yiaddr=self.yiaddr, siaddr=self.nic.ip, options=opts)
        if self.edit:
            msg = self.edit(f, msg)
            if msg is None:
                return []
        return [bootp(2, chaddr=f.bootp.chaddr, **msg)]


class EchoServer:
    """Answers the guest's echo requests to the card's addresses: a guest
    that pings an address the scenario adds to `nic.addresses` once it has
    sent what the guest is to look at waits for the peer, not for a time."""

    def __init__(self, nic):
        self.nic = nic

    def __call__(self, f):
        if not (f.icmp and f.icmp.type == 8 and f.ip.dst in self.nic.addresses):
            return False
        self.nic.send_ip(f.ip.src, PROTO_ICMP, icmp(0, 0, f.icmp.rest + f.icmp.payload), src=f.ip.dst)
        return True


class RarpServer:
    """Answers reverse requests for the guest's MAC with yiaddr."""

    def __init__(self, nic, yiaddr='192.0.2.1'):
        self.nic = nic
        self.yiaddr = yiaddr
        self.requests = []

    def __call__(self, f):
        a = f.arp
        if f.type != ETH_RARP or not a or a.op != 3:
            return False
        self.requests.append(f)
        self.nic.send(eth(a.sha, self.nic.mac, ETH_RARP,
                          arp(4, self.nic.mac, self.nic.ip, a.tha, self.yiaddr)))
        return True


# --- the runner --------------------------------------------------------

def load(path):
    where = importlib.util.spec_from_file_location('frame_scenario', path)
    mod = importlib.util.module_from_spec(where)
    where.loader.exec_module(mod)
    return mod


def main():
    ap = argparse.ArgumentParser(usage=__doc__.split('\n\n')[0].strip())
    ap.add_argument('--nics', type=int, default=None)
    ap.add_argument('--scenario', default=None)
    ap.add_argument('rest', nargs=argparse.REMAINDER)
    a = ap.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ['--'] else a.rest
    here = os.path.dirname(os.path.abspath(__file__))
    sys.modules.setdefault('frame_peer', sys.modules[__name__])
    mod = load(a.scenario) if a.scenario else None
    nics = a.nics or getattr(mod, 'NICS', 1)
    device = getattr(mod, 'DEVICE', 'virtio-net-pci,disable-modern=on')
    peer = Peer(nics)
    extra = '-nic none ' + ' '.join(n.qemu_options(device) for n in peer.nics)
    if '--qemu' in rest:
        i = rest.index('--qemu') + 1
        rest[i] = rest[i] + ' ' + extra
    else:
        rest = ['--qemu', extra] + rest

    # -u: its lines are what the scenario waits for, so none may sit in a
    # buffer while the guest waits for the answer.
    p = subprocess.Popen([sys.executable, '-u', os.path.join(here, 'boot_check.py')] + rest,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    CLOCK.root = p.pid

    def run():
        try:
            mod.run(peer)
        except Exception as e:
            peer.failures.append('scenario: %s' % (e if isinstance(e, Fail) else repr(e)))
    runner = None
    if mod and hasattr(mod, 'run'):
        runner = threading.Thread(target=run, daemon=True)
        runner.start()
    pending = b''
    while True:
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            break
        sys.stdout.write(chunk.decode('utf-8', 'replace'))
        sys.stdout.flush()
        pending += chunk
        *done, pending = pending.split(b'\n')
        for line in done:
            peer.console_line(line.decode('utf-8', 'replace').rstrip('\r'))
    if pending:
        peer.console_line(pending.decode('utf-8', 'replace'))
    rc = p.wait()
    peer.end()
    if runner:
        runner.join(10)
        if runner.is_alive():
            peer.failures.append('scenario still running when the boot ended')
    if mod and hasattr(mod, 'after') and not peer.failures:
        try:
            mod.after(peer)
        except Exception as e:
            peer.failures.append('after: %s' % (e if isinstance(e, Fail) else repr(e)))
    for text in peer.failures:
        print('frame_peer: FAIL: %s' % text)
    return 1 if peer.failures else rc


if __name__ == '__main__':
    sys.exit(main())

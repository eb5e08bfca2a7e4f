#!/usr/bin/env python3
"""Bulk TCP from the guest to the host's own stack through a relay that
loses, reorders or marks chosen segments.

The run moves into a network namespace of its own (unshare -rn) holding
tap0 at 192.0.2.254/24; the guest's card is a `-netdev dgram` whose
frames come to the relay here, which passes them to tap0 and back. A
sink on 192.0.2.254:5001 reads each connection to its end. Each round a
datagram to the guest's port 7000 names it; the guest (utest's
tcp_loss_sender) sends 4 MiB, waits for the sink's close and reports how
its recovery counters moved. The relay's rule for the round picks the
segment covering offset 1 MiB (or the last one) by its place in the
stream, so every run treats the same bytes.

"@NET@" in the arguments becomes the card's QEMU options; then
boot_check.py runs. Exits 77 (skipped) without /dev/net/tun or
namespaces.
Usage: tcp_loss_relay.py BUILD -- boot_check arguments..."""
import fcntl
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

TUNSETIFF = 0x400454ca
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000
SKIP = 77
GUEST, HOST = '192.0.2.1', '192.0.2.254'
SINK_PORT = 5001
BULK = 4 << 20
TARGET = 1 << 20
FIN, SYN, RST, PSH, ACK, URG, ECE, CWR = 1, 2, 4, 8, 16, 32, 64, 128
DATA = bytes((i * 7 + (i >> 11)) & 255 for i in range(BULK))
WANT = hashlib.sha256(DATA).hexdigest()


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


class Segment:
    """A guest-to-sink TCP segment inside an Ethernet frame, or None."""

    @staticmethod
    def parse(frame):
        if len(frame) < 34 or frame[12:14] != b'\x08\x00' or frame[23] != 6:
            return None
        ihl = (frame[14] & 15) * 4
        total = struct.unpack('!H', frame[16:18])[0]
        t = 14 + ihl
        if len(frame) < t + 20:
            return None
        sport, dport, seq, ack, off, flags = struct.unpack('!HHIIBB', frame[t:t + 14])
        s = Segment()
        s.sport, s.dport, s.seq, s.ack, s.flags = sport, dport, seq, ack, flags
        s.length = total - ihl - (off >> 4) * 4
        return s


class Rule:
    """What the relay does to one round's stream; subclasses pick."""
    flags = ''

    def __init__(self):
        self.isn = None
        self.sent = set()
        self.retransmits = 0
        self.cwr = []  # (offset, after the host's echo) of each segment with CWR
        self.ece_seen = False

    def offset(self, seg):
        return (seg.seq - self.isn - 1) & 0xffffffff

    def covers(self, seg, at):
        o = self.offset(seg)
        return o <= at < o + seg.length

    def guest(self, frame, seg, relay):
        """Passes the frame on (relay.to_tap) or not; counts retransmits."""
        if seg.flags & SYN:
            self.isn = seg.seq
        if self.isn is None or not (seg.length or seg.flags & FIN):
            relay.to_tap(frame)
            return
        o = self.offset(seg)
        if o in self.sent:
            self.retransmits += 1
        self.sent.add(o)
        if seg.flags & CWR:
            self.cwr.append((o, self.ece_seen))
        self.data(frame, seg, relay)

    def data(self, frame, seg, relay):
        relay.to_tap(frame)


class Drop(Rule):
    """Drops the segment covering the target, or the last one (and a FIN
    sent apart from it, so that nothing reaches the host to answer),
    `times` times."""

    def __init__(self, times, last=False):
        super().__init__()
        self.times, self.last = times, last
        self.fin_dropped = False

    def data(self, frame, seg, relay):
        end = self.offset(seg) + seg.length
        if self.last and not seg.length:
            if self.times == 0 and not self.fin_dropped and not self.retransmits:
                self.fin_dropped = True
                return
        elif (end == BULK if self.last else self.covers(seg, TARGET)) and self.times:
            self.times -= 1
            return
        relay.to_tap(frame)


class Hold(Rule):
    def __init__(self, behind):
        super().__init__()
        self.behind = behind
        self.held = None
        self.done = False

    def data(self, frame, seg, relay):
        if not self.done and self.held is None and self.covers(seg, TARGET):
            self.held = frame
            return
        relay.to_tap(frame)
        if self.held is not None:
            self.behind -= 1
            if not self.behind:
                relay.to_tap(self.held)
                self.held, self.done = None, True


class Mark(Rule):
    """Sets Congestion Experienced on the segment covering the target."""

    def __init__(self):
        super().__init__()
        self.marked = False

    def data(self, frame, seg, relay):
        if not self.marked and self.covers(seg, TARGET) and frame[15] & 3:
            self.marked = True
            ip = bytearray(frame[14:34])
            ip[1] |= 3
            ip[10:12] = b'\0\0'
            ip[10:12] = struct.pack('!H', checksum(bytes(ip)))
            frame = frame[:14] + bytes(ip) + frame[34:]
        relay.to_tap(frame)


class Shape(Rule):
    """A bottleneck: 8 Mbit/s out of a 30 KB drop-tail queue."""
    flags = ' shaped'
    RATE, QUEUE = 8e6 / 8, 30000

    def __init__(self):
        super().__init__()
        self.queue = []
        self.bytes = 0
        self.dropped = 0
        self.cond = threading.Condition()
        self.relay = None
        threading.Thread(target=self._drain, daemon=True).start()

    def data(self, frame, seg, relay):
        self.relay = relay
        with self.cond:
            if self.bytes + len(frame) > self.QUEUE:
                self.dropped += 1
                return
            self.queue.append(frame)
            self.bytes += len(frame)
            self.cond.notify()

    def _drain(self):
        due = time.monotonic()
        while True:
            with self.cond:
                while not self.queue:
                    self.cond.wait()
                frame = self.queue.pop(0)
            due = max(due, time.monotonic()) + len(frame) / self.RATE
            time.sleep(max(0, due - time.monotonic()))
            with self.relay.lock:
                self.relay.to_tap(frame)
            with self.cond:
                self.bytes -= len(frame)


class Relay:
    def __init__(self, tap):
        self.tap = tap
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind(('127.0.0.1', 0))
        self.port = self.sock.getsockname()[1]
        spare = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spare.bind(('127.0.0.1', 0))
        self.guest_port = spare.getsockname()[1]
        spare.close()
        self.rule = Rule()
        self.watchers = []  # called with each frame from the guest
        self.lock = threading.Lock()
        threading.Thread(target=self._from_guest, daemon=True).start()
        threading.Thread(target=self._from_tap, daemon=True).start()

    def qemu_options(self):
        return ('-nic none -netdev dgram,id=r0,local.type=inet,local.host=127.0.0.1,local.port=%d,'
                'remote.type=inet,remote.host=127.0.0.1,remote.port=%d '
                '-device virtio-net-pci,netdev=r0,disable-modern=on' % (self.guest_port, self.port))

    def to_tap(self, frame):
        os.write(self.tap, frame)

    def _from_guest(self):
        while True:
            frame = self.sock.recv(65536)
            seg = Segment.parse(frame)
            for watch in list(self.watchers):
                watch(frame, seg)
            with self.lock:
                if seg and seg.dport == SINK_PORT:
                    self.rule.guest(frame, seg, self)
                else:
                    self.to_tap(frame)

    def _from_tap(self):
        while True:
            frame = os.read(self.tap, 65536)
            seg = Segment.parse(frame)
            if seg and seg.sport == SINK_PORT and seg.flags & ECE and not seg.flags & SYN:
                with self.lock:
                    self.rule.ece_seen = True
            self.sock.sendto(frame, ('127.0.0.1', self.guest_port))


class Sink:
    def __init__(self):
        self.results = []
        self.cond = threading.Condition()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, SINK_PORT))
        self.sock.listen(8)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            conn, _ = self.sock.accept()
            h, n = hashlib.sha256(), 0
            while True:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    break
                h.update(chunk)
                n += len(chunk)
            conn.close()
            with self.cond:
                self.results.append((n, h.hexdigest()))
                self.cond.notify_all()


def host_setting(name, value):
    with open('/proc/sys/net/ipv4/' + name, 'w') as f:
        f.write(str(value))


# name, rule, host tcp_sack, ecn on both, judge(counters, rule) -> error or None
def moved(**want):
    def judge(got, rule, lines):
        bad = {k: got.get(k) for k, v in want.items() if got.get(k) != v}
        return 'counters %r, wanted %r' % (bad, want) if bad else None
    return judge


def undone(got, rule, lines):
    n = sum(got.get(k, 0) for k in ('TCPFullUndo', 'TCPPartialUndo', 'TCPDSACKUndo'))
    return None if n else 'no undo: %r' % got


def cwr(got, rule, lines):
    if not rule.marked:
        return 'no segment carried ECT to mark'
    # Segments in flight when the echo passed the relay come before the
    # one the guest marks, so "the next one" is the first it sent after.
    if len(rule.cwr) != 1 or not rule.cwr[0][1]:
        return 'CWR on %r (offset, after the echo), wanted on one after it' % rule.cwr
    return 'retransmitted %d segments' % rule.retransmits if rule.retransmits else None


def pattern_sha(n):
    h = hashlib.sha256()
    for at in range(0, n, BULK):
        h.update(DATA[:min(BULK, n - at)])
    return n, h.hexdigest()


def cubic_sawtooth(got, rule, lines):
    """Two reductions or more to 717/1024 of the window before them, within
    a segment, each followed by growth. The reduction is read from the
    threshold the episode set: the window itself ends lower when one
    window lost several segments, bounded by what was still in flight."""
    episodes = []
    for line in lines:
        if 'tcp_loss_sender: episode ' in line:
            w = line.split('episode ', 1)[1].split()
            episodes.append((int(w[1]), int(w[3]), int(w[5]), int(w[7])))
    cut = [e for e in episodes if abs(e[1] - max(e[0] * 717 >> 10, 2)) <= 1 and e[3] > e[2]]
    if len(cut) < 2:
        return 'episodes (before, threshold, after, peak) %r, %d frames dropped' % (episodes, rule.dropped)
    return None


# Rounds whose recovery must come before any retransmission timeout: the
# guest holds its timeout toward the sink at 10 s for them (" slow_rto"), so
# that a host too loaded to run the emulator for 200 ms cannot turn the
# recovery under test into a timeout.
SLOW_RTO = {'drop_one', 'drop_retransmit', 'hold_behind_5', 'reno', 'ce_mark'}

ROUNDS = [
    ('drop_one', lambda: Drop(1), 1, 0, moved(TCPSackRecovery=1, TCPTimeouts=0)),
    ('drop_retransmit', lambda: Drop(2), 1, 0, moved(TCPLostRetransmit=1, TCPTimeouts=0)),
    ('drop_last', lambda: Drop(1, last=True), 1, 0, moved(TCPTimeouts=1)),
    ('hold_behind_5', lambda: Hold(5), 1, 0, undone),
    ('reno', lambda: Drop(1), 0, 0, moved(TCPRenoRecovery=1)),
    ('ce_mark', Mark, 1, 1, cwr),
    ('tbf_cubic', Shape, 1, 0, cubic_sawtooth),
]


class Console:
    def __init__(self, proc):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for raw in proc.stdout:
            line = raw.decode('utf-8', 'replace').rstrip('\r\n')
            sys.stdout.write(line + '\n')
            sys.stdout.flush()
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait(self, text, seconds):
        end = time.monotonic() + seconds
        with self.cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError('no console line holding %r within %d s' % (text, seconds))
                self.cond.wait(left)


def drive(console, relay, sink, failures):
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.bind((HOST, 0))
    # The limits are for a hang only: a loaded host may take minutes to
    # boot the guest and to move a round's bytes.
    console.wait('utest: tcp_loss_sender: ready', 600)
    for name, make, sack, ecn, judge in ROUNDS:
        host_setting('tcp_sack', sack)
        host_setting('tcp_ecn', ecn)
        with relay.lock:
            relay.rule = make()
        have = len(sink.results)
        flags = (' ecn' if ecn else '') + relay.rule.flags + (' slow_rto' if name in SLOW_RTO else '')
        ctl.sendto(('go %s%s' % (name, flags)).encode(), (GUEST, 7000))
        line = console.wait('utest: tcp_loss_sender: %s ' % name, 600)
        words = line.split('tcp_loss_sender: %s ' % name, 1)[1].split()
        got = {k: int(v) for k, v in zip(words[::2], words[1::2])}
        with sink.cond:
            result = sink.results[have] if len(sink.results) > have else None
        with relay.lock:
            rule = relay.rule
            relay.rule = Rule()
        with console.cond:
            lines = list(console.lines)
        want = (BULK, WANT)
        if rule.flags:
            shaped = [l for l in lines if 'tcp_loss_sender: shaped sent ' in l]
            want = pattern_sha(int(shaped[-1].split('sent ')[1].split()[0])) if shaped else None
        error = 'the sink got %r' % (result,) if result != want else judge(got, rule, lines)
        print('tcp_loss_relay: %s: %s (%d retransmitted)' % (name, error or 'ok', rule.retransmits))
        if error:
            failures.append('%s: %s' % (name, error))
    ctl.sendto(b'end', (GUEST, 7000))


def boot_with_relay(build, rest, drive, who, make_relay=None):
    """In the namespace: tap0, the relay (make_relay(tap), by default the
    Relay here), boot_check with "@NET@" replaced, and drive(console,
    relay, failures) in a thread while it runs."""
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
    try:
        tap = os.open('/dev/net/tun', os.O_RDWR)
        fcntl.ioctl(tap, TUNSETIFF, struct.pack('16sH', b'tap0', IFF_TAP | IFF_NO_PI))
    except OSError as e:
        print('%s: no tap (%s): skipped' % (who, e))
        return SKIP
    subprocess.run(['ip', 'addr', 'add', HOST + '/24', 'dev', 'tap0'], check=True)
    subprocess.run(['ip', 'link', 'set', 'tap0', 'up'], check=True)
    try:
        host_setting('tcp_congestion_control', 'cubic')
    except OSError:
        pass
    relay = (make_relay or Relay)(tap)
    args = [a.replace('@NET@', relay.qemu_options()) for a in rest]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools', 'tests',
                         'boot_check.py')
    proc = subprocess.Popen([sys.executable, check, '--build', build] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = Console(proc)
    failures = []

    def run():
        try:
            drive(console, relay, failures)
        except Exception as e:
            failures.append(repr(e))
            print('%s: FAIL: %r' % (who, e), flush=True)
    driver = threading.Thread(target=run, daemon=True)
    driver.start()
    rc = proc.wait()
    driver.join(5)
    for text in failures:
        print('%s: FAIL: %s' % (who, text))
    return 1 if failures else rc


def in_own_namespace(script, who):
    """Runs script again inside a new user and network namespace; its exit
    status, or SKIP where there is no tap or no namespace."""
    if not os.path.exists('/dev/net/tun'):
        print('%s: no /dev/net/tun: skipped' % who)
        return SKIP
    if not shutil.which('unshare') or not shutil.which('ip'):
        print('%s: no unshare or ip: skipped' % who)
        return SKIP
    if subprocess.run(['unshare', '-rn', 'true'], stderr=subprocess.DEVNULL).returncode:
        print('%s: no network namespace: skipped' % who)
        return SKIP
    env = dict(os.environ, QUARN_TAP_NS='1')
    return subprocess.run(['unshare', '-rn', sys.executable, os.path.abspath(script)] + sys.argv[1:],
                          env=env).returncode


def main():
    build, rest = sys.argv[1], sys.argv[2:]
    if rest[:1] == ['--']:
        rest = rest[1:]
    if os.environ.get('QUARN_TAP_NS') != '1':
        return in_own_namespace(__file__, 'tcp_loss_relay')
    return boot_with_relay(build, rest, lambda console, relay, failures: drive(console, relay, Sink(), failures),
                           'tcp_loss_relay')


if __name__ == '__main__':
    sys.exit(main())

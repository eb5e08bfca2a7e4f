#!/usr/bin/env python3
"""Bulk TCP from the guest to the host's own stack over a lossy link.

  loss_relay.py BUILD [--seed N] [--delay MS] [--round LOSS:REORDER:BYTES]...
                [--bound] [--timing] [--log FILE] -- boot_check arguments...

The run moves into a network namespace of its own (unshare -rn) holding
tap0 at 192.0.2.254/24, as tcp_loss_relay.py does; the guest's card is a
`-netdev dgram` whose frames pass through a relay here on their way to
tap0 and back. Each way the relay delays every frame by --delay ms
(default 5), drops a TCP frame with probability LOSS and holds one back
by a further --delay with probability REORDER (so that frames behind it
overtake it), each way drawing from its own generator seeded from --seed:
a lossy path with a round trip of twice the delay.

Each round (default 0.03:0:16777216 and 0.10:0:16777216) asks the guest
(utest=tcp_lossy_sender) to send BYTES of a pattern to the sink on
192.0.2.254:5002 and checks that the sink got them whole (MD5). Prints
each round's rate beside the bound a Reno sender reaches at that loss
and the nominal round trip, MSS/RTT x 1.22/sqrt(LOSS), and the guest's
window, round trip and recovery counters; --bound also fails a round
whose LOSS is at most 5% and REORDER 0 when it stays below that bound.
--timing prints how long the host takes to acknowledge and the guest to
answer an acknowledgement, and the time the guest sent no data for more
than 30 ms (waits for a delayed ACK apart from retransmission timeouts);
--log writes every TCP frame the relay saw ("time way seq ack length",
way G or H, GX or HX for a dropped one: the frame logged just before).
"@NET@" in the arguments becomes the card's QEMU options. Exits 77
(skipped) without a tap or namespaces.
"""
import argparse
import hashlib
import heapq
import math
import os
import random
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'net', 'ipv4', 'tests'))
from tcp_loss_relay import GUEST, HOST, boot_with_relay, in_own_namespace  # noqa: E402

SINK_PORT = 5002
MSS = 1448  # a 1500-byte frame's payload with the timestamp option
PERIOD = bytes((i * 7 + (i >> 11)) & 255 for i in range(512 << 10))


def pattern_md5(n):
    h = hashlib.md5()
    for at in range(0, n, len(PERIOD)):
        h.update(PERIOD[:min(len(PERIOD), n - at)])
    return h.hexdigest()


def is_tcp(frame):
    return len(frame) >= 34 and frame[12:14] == b'\x08\x00' and frame[23] == 6


class Link:
    """One way of the path: drops, delays and reorders frames, then hands
    them to deliver in the order they fall due."""

    def __init__(self, deliver, seed, delay):
        self.deliver = deliver
        self.rng = random.Random(seed)
        self.delay = delay
        self.loss = self.reorder = 0.0
        self.dropped = self.held = self.passed = 0
        self.heap = []
        self.order = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._drain, daemon=True).start()

    log = None

    def put(self, frame):
        due = time.monotonic() + self.delay
        with self.cond:
            if is_tcp(frame):
                if self.log is not None:
                    f = tcp_fields(frame)
                    self.log.append((due - self.delay, self.name, f[2], f[3], f[4]))
                if self.rng.random() < self.loss:
                    self.dropped += 1
                    if self.log is not None:
                        self.log.append((due - self.delay, self.name + 'X', 0, 0, 0))
                    return
                if self.rng.random() < self.reorder:
                    self.held += 1
                    due += self.delay
            self.passed += 1
            self.order += 1
            heapq.heappush(self.heap, (due, self.order, frame))
            self.cond.notify()

    def _drain(self):
        while True:
            with self.cond:
                while not self.heap:
                    self.cond.wait()
                due, _, frame = self.heap[0]
                wait = due - time.monotonic()
                if wait > 0:
                    self.cond.wait(wait)
                    continue
                heapq.heappop(self.heap)
            self.deliver(frame)


class LossyRelay:
    def __init__(self, tap, seed, delay, log=False):
        self.tap = tap
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind(('127.0.0.1', 0))
        self.port = self.sock.getsockname()[1]
        spare = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spare.bind(('127.0.0.1', 0))
        self.guest_port = spare.getsockname()[1]
        spare.close()
        self.timing = None
        self.out = Link(lambda f: os.write(self.tap, f), seed * 2 + 1, delay)
        self.back = Link(lambda f: self.sock.sendto(f, ('127.0.0.1', self.guest_port)), seed * 2 + 2, delay)
        self.out.name, self.back.name = 'G', 'H'
        if log:
            self.out.log = self.back.log = []
        threading.Thread(target=self._from_guest, daemon=True).start()
        threading.Thread(target=self._from_tap, daemon=True).start()

    def qemu_options(self):
        return ('-nic none -netdev dgram,id=r0,local.type=inet,local.host=127.0.0.1,local.port=%d,'
                'remote.type=inet,remote.host=127.0.0.1,remote.port=%d '
                '-device virtio-net-pci,netdev=r0,disable-modern=on' % (self.guest_port, self.port))

    def set(self, loss, reorder):
        for link in (self.out, self.back):
            with link.cond:
                link.loss, link.reorder = loss, reorder
                link.dropped = link.held = link.passed = 0

    def _from_guest(self):
        while True:
            frame = self.sock.recv(65536)
            if self.timing is not None:
                self.timing.guest(frame)
            self.out.put(frame)

    def _from_tap(self):
        while True:
            frame = os.read(self.tap, 65536)
            if self.timing is not None:
                self.timing.host(frame)
            self.back.put(frame)


def tcp_fields(frame):
    """(sport, dport, seq, ack, payload length) of a TCP frame."""
    ihl = (frame[14] & 15) * 4
    total = struct.unpack('!H', frame[16:18])[0]
    t = 14 + ihl
    sport, dport, seq, ack, off = struct.unpack('!HHIIB', frame[t:t + 13])
    return sport, dport, seq, ack, total - ihl - (off >> 4) * 4


class Timing:
    """Where a round's time goes, as the relay sees it: how long the host
    takes to acknowledge a segment and how long the guest takes to send
    after an acknowledgement reaches it, and the sender's stalls (frames on
    the relay's clock)."""

    def __init__(self):
        self.sent = {}  # end sequence -> time the relay took it from the guest
        self.host_delays = []
        self.last_ack = None
        self.guest_delays = []
        self.last_data = None
        self.stalls = []

    def guest(self, frame):
        if not is_tcp(frame):
            return
        sport, dport, seq, ack, n = tcp_fields(frame)
        if dport != SINK_PORT or not n:
            return
        now = time.monotonic()
        if self.last_data is not None and now - self.last_data > 0.03:
            self.stalls.append(now - self.last_data)
        self.last_data = now
        self.sent.setdefault((seq + n) & 0xffffffff, now)
        if self.last_ack is not None:
            self.guest_delays.append(now - self.last_ack)
            self.last_ack = None

    def host(self, frame):
        if not is_tcp(frame):
            return
        sport, dport, seq, ack, n = tcp_fields(frame)
        if sport != SINK_PORT:
            return
        now = time.monotonic()
        if ack in self.sent:
            self.host_delays.append(now - self.sent.pop(ack))
        self.last_ack = now + 0.0

    def summary(self):
        def q(v):
            v = sorted(v)
            return '/'.join('%.1f' % (v[int(len(v) * f)] * 1000) for f in (0.1, 0.5, 0.9)) if v else '-'
        # A timeout waits at least 200 ms; shorter stalls wait for the host's delayed ACK.
        short = sum(g for g in self.stalls if g < 0.2)
        timeouts = sum(g for g in self.stalls if g >= 0.2)
        return ('host ack delay ms (10/50/90%%) %s, guest send after ack %s; sender idle over 30 ms '
                '%d times, %.1f s under 200 ms, %.1f s at 200 ms or more'
                % (q(self.host_delays), q(self.guest_delays), len(self.stalls), short, timeouts))


class Sink:
    """Reads each connection to its end: (bytes, md5, seconds from the
    accept to the end)."""

    def __init__(self):
        self.results = []
        self.cond = threading.Condition()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, SINK_PORT))
        self.sock.listen(4)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            conn, _ = self.sock.accept()
            start = time.monotonic()
            h, n = hashlib.md5(), 0
            while True:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    break
                h.update(chunk)
                n += len(chunk)
            spent = time.monotonic() - start
            conn.close()
            with self.cond:
                self.results.append((n, h.hexdigest(), spent))
                self.cond.notify_all()


def reno_bound(loss, rtt):
    return MSS * 8 / rtt * 1.22 / math.sqrt(loss)


def drive(opts, console, relay, failures):
    sink = Sink()
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.bind((HOST, 0))
    console.wait('utest: tcp_lossy_sender: ready', 120)
    for i, (loss, reorder, nbytes) in enumerate(opts.rounds):
        relay.set(loss, reorder)
        relay.timing = Timing() if opts.timing else None
        have = len(sink.results)
        ctl.sendto(b'send %d' % nbytes, (GUEST, 7000))
        line = console.wait_nth('utest: tcp_lossy_sender: sent ', i + 1, 600)
        words = line.split('tcp_lossy_sender: ', 1)[1].split()
        got = dict(zip(words[::2], words[1::2]))
        with sink.cond:
            sink.cond.wait_for(lambda: len(sink.results) > have, 10)
            result = sink.results[have] if len(sink.results) > have else None
        name = 'loss %g%% reorder %g%%' % (loss * 100, reorder * 100)
        if result is None:
            failures.append('%s: the sink saw no connection' % name)
            continue
        n, md5, spent = result
        rate = n * 8 / spent if spent > 0 else 0
        bound = reno_bound(loss, 2 * opts.delay / 1000) if loss else 0
        counters = ' '.join('%s %s' % (k, v) for k, v in got.items() if k != 'sent')
        print('loss_relay: %s: %d bytes in %.1f s, %.2f Mbit/s (Reno bound %.2f); dropped out %d back %d; %s'
              % (name, n, spent, rate / 1e6, bound / 1e6, relay.out.dropped, relay.back.dropped, counters),
              flush=True)
        if relay.timing:
            print('loss_relay: %s: %s' % (name, relay.timing.summary()), flush=True)
        if (n, md5) != (nbytes, pattern_md5(nbytes)):
            failures.append('%s: the sink got %d bytes, md5 %s' % (name, n, md5))
        elif opts.bound and 0 < loss <= 0.05 and not reorder and rate < bound:
            failures.append('%s: %.2f Mbit/s, below the Reno bound %.2f' % (name, rate / 1e6, bound / 1e6))
        else:
            print('loss_relay: %s: ok' % name, flush=True)
    ctl.sendto(b'end', (GUEST, 7000))
    if opts.log:
        with open(opts.log, 'w') as f:
            for e in sorted(relay.out.log):
                f.write('%.4f %s %d %d %d\n' % e)


def wait_nth(console, text, nth, seconds):
    end = time.monotonic() + seconds
    with console.cond:
        while True:
            hits = [line for line in console.lines if text in line]
            if len(hits) >= nth:
                return hits[nth - 1]
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError('no console line %d holding %r within %d s' % (nth, text, seconds))
            console.cond.wait(left)


def parse_round(text):
    loss, reorder, nbytes = text.split(':')
    return float(loss), float(reorder), int(nbytes)


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument('build')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--delay', type=float, default=5.0)
    ap.add_argument('--round', dest='rounds', type=parse_round, action='append')
    ap.add_argument('--bound', action='store_true')
    ap.add_argument('--timing', action='store_true')
    ap.add_argument('--log')
    argv = sys.argv[1:]
    cut = argv.index('--') if '--' in argv else len(argv)
    opts = ap.parse_args(argv[:cut])
    rest = argv[cut + 1:]
    opts.rounds = opts.rounds or [(0.03, 0.0, 16 << 20), (0.10, 0.0, 16 << 20)]
    if os.environ.get('QUARN_TAP_NS') != '1':
        return in_own_namespace(__file__, 'loss_relay')

    def run(console, relay, failures):
        console.wait_nth = lambda text, nth, seconds: wait_nth(console, text, nth, seconds)
        drive(opts, console, relay, failures)
    return boot_with_relay(opts.build, rest, run, 'loss_relay',
                           make_relay=lambda tap: LossyRelay(tap, opts.seed, opts.delay / 1000, bool(opts.log)))


if __name__ == '__main__':
    sys.exit(main())

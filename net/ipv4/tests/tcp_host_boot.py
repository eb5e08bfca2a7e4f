#!/usr/bin/env python3
"""Boots with user networking and host TCP peers on the host's loopback,
which the guest reaches as 10.0.2.2:
- a sink (@SINK@) that reads a connection to its end and keeps the count
  and SHA-256 of what arrived;
- a source (@SRC@) that sends --bytes bytes of seeded data and closes;
- an HTTP server (@CTRL@) with /file (1 MiB of seeded data), /sink?n=N (the
  sink's last "count sha256" once it has read N connections to their end), /source and /filesum (the source's and
  /file's "count sha256") and /parallel?n=N&at=K, which fetches the guest's own
  server (guest port 8080, forwarded from a free host port) N times, K at once
  (default all), and answers "ok N" when every copy equals /file;
- two half-close peers: @HALFPEER@ shuts down its sending side at once
  and reads 1 MiB of a pattern (/halfpeer: "ok" when it came whole),
  @HALFSELF@ waits for the guest's shutdown and then sends that 1 MiB
  (/halfself: "ok" when nothing came before the guest's EOF).
"@NET@" becomes the card's QEMU options (TCP_HOST_EXTRA in the environment
is appended); then boot_check.py runs. A capture of the card checks that
every SYN of the guest has a 40-byte TCP header.
Usage: tcp_host_boot.py BUILD [--bytes N] -- boot_check arguments..."""
import hashlib
import fcntl
import http.server
import os
import random
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

FILE = random.Random(7).randbytes(1 << 20)
# Where the host's peers listen and the guest's server is reached: the
# loopback behind QEMU's user network, or tap0's own address (--tap).
PEER_ADDR = '127.0.0.1'
GUEST = None
SKIP = 77


def free_port():
    s = socket.socket()
    s.bind((PEER_ADDR, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Peers:
    def __init__(self, nbytes):
        self.nbytes = nbytes
        self.source = random.Random(11).randbytes(nbytes)
        self.sink = 'none'
        self.sinks = 0
        self.sink_done = threading.Condition()
        self.half_peer = 'none'
        self.half_peer_done = threading.Event()
        self.half_self = 'none'
        self.guest_port = free_port()


def serve_sink(sock, peers):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        h = hashlib.sha256()
        n = 0
        with conn:
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    break
                h.update(data)
                n += len(data)
        with peers.sink_done:
            peers.sink = '%d %s' % (n, h.hexdigest())
            peers.sinks += 1
            peers.sink_done.notify_all()
        print('tcp_host_boot: sink got %s' % peers.sink, flush=True)


def serve_source(sock, peers):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        with conn:
            try:
                conn.sendall(peers.source)
            except OSError as e:
                print('tcp_host_boot: source: %s' % e, flush=True)


HALF = bytes((at * 31 + (at >> 12) + 7) & 255 for at in range(1 << 20))


def serve_half_peer(sock, peers):
    """Shuts down its sending side at once, then reads HALF to the end."""
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        with conn:
            conn.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    break
                chunks.append(data)
        got = b''.join(chunks)
        peers.half_peer = 'ok' if got == HALF else 'FAIL %d bytes' % len(got)
        peers.half_peer_done.set()


def serve_half_self(sock, peers):
    """Waits for the guest's shutdown, then sends HALF and closes."""
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        with conn:
            early = conn.recv(1 << 16)
            peers.half_self = 'ok' if early == b'' else 'FAIL data before EOF'
            if early == b'':
                conn.sendall(HALF)


def fetch_guest(port):
    # Read to the server's close, so that the guest closes first and keeps
    # the time-wait row.
    with socket.socket() as s:
        cubic(s)
        # A SYN the guest's full accept queue dropped is sent again later;
        # on a loaded host the default six tries may not outlast the queue.
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_SYNCNT, 12)
        s.settimeout(300)
        s.connect((GUEST or PEER_ADDR, port))
        s.sendall(b'GET /file HTTP/1.0\r\n\r\n')
        chunks = []
        while True:
            data = s.recv(1 << 16)
            if not data:
                break
            chunks.append(data)
    head, _, body = b''.join(chunks).partition(b'\r\n\r\n')
    if not head.startswith(b'HTTP/1.') or b' 200 ' not in head.split(b'\r\n')[0]:
        raise OSError('answer %r' % head[:40])
    return body


def parallel(peers, n, at_once):
    results = [None] * n
    # At most at_once connections open together: busybox httpd listens
    # with a backlog of 9, and a request the guest dropped on overflow
    # waits for QEMU's user network to retransmit it, which under TCG takes
    # longer than httpd waits for a request.
    gate = threading.Semaphore(at_once)

    def one(i):
        with gate:
            try:
                results[i] = fetch_guest(peers.guest_port) == FILE
            except Exception as e:
                results[i] = 'error %s' % e
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    good = sum(1 for r in results if r is True)
    bad = [r for r in results if r is not True]
    if good == n:
        return 'ok %d' % n
    return 'FAIL %d of %d: %s' % (good, n, bad[:3])


def control_handler(peers):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, body):
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path, _, query = self.path.partition('?')
            if path == '/file':
                self.reply(FILE)
            elif path == '/sink':
                # The guest asks once its sender has closed: the answer
                # waits for the sink (the limit is for a hang only).
                args = dict(kv.partition('=')[::2] for kv in query.split('&') if kv)
                with peers.sink_done:
                    peers.sink_done.wait_for(lambda: peers.sinks >= int(args.get('n') or '0'), 300)
                    answer = peers.sink
                self.reply(answer.encode() + b'\n')
            elif path == '/source':
                self.reply(b'%d %s\n' % (len(peers.source), hashlib.sha256(peers.source).hexdigest().encode()))
            elif path == '/filesum':
                self.reply(b'%d %s\n' % (len(FILE), hashlib.sha256(FILE).hexdigest().encode()))
            elif path == '/halfpeer':
                peers.half_peer_done.wait(300)
                self.reply(peers.half_peer.encode() + b'\n')
            elif path == '/halfself':
                self.reply(peers.half_self.encode() + b'\n')
            elif path == '/parallel':
                args = dict(kv.partition('=')[::2] for kv in query.split('&') if kv)
                n = int(args.get('n') or '1')
                answer = parallel(peers, n, int(args.get('at') or n))
                print('tcp_host_boot: parallel: %s' % answer, flush=True)
                self.reply(answer.encode() + b'\n')
            else:
                self.send_error(404)
    return Handler


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def cubic(s):
    # The host's peers run cubic even where the namespace's default is another.
    if GUEST:
        try:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b'cubic')
        except OSError as e:
            print('tcp_host_boot: cubic refused: %s' % e, flush=True)


def listener():
    s = socket.socket()
    cubic(s)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((PEER_ADDR, 0))
    s.listen(64)
    return s


def guest_syn_header_lengths(pcap):
    """The TCP header lengths of the guest's SYNs (not SYN-ACKs) in a
    capture of the card."""
    lengths = []
    frames = 0
    with open(pcap, 'rb') as f:
        f.read(24)
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                break
            size = struct.unpack('<IIII', rec)[2]
            frame = f.read(size)
            frames += 1
            # A tap card's frames may come with the virtio header in front.
            skip = next((k for k in (0, 10, 12) if frame[12 + k:14 + k] == b'\x08\x00'), None)
            if skip is None:
                continue
            ip = frame[14 + skip:]
            if len(ip) < 20 or ip[9] != 6 or ip[12:16] != socket.inet_aton(GUEST or '10.0.2.15'):
                continue
            tcp = ip[(ip[0] & 15) * 4:]
            if len(tcp) >= 14 and tcp[13] & 0x12 == 0x02:
                lengths.append((tcp[12] >> 4) * 4)
    print('tcp_host_boot: %d frames captured' % frames, flush=True)
    return lengths


def make_tap():
    """tap0 as 192.0.2.254/24 in this (new) namespace, the host's stack
    with cubic as the guest's peer."""
    fd = os.open('/dev/net/tun', os.O_RDWR)
    fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', b'tap0', 0x0002 | 0x1000))  # TUNSETIFF: tap, no info
    fcntl.ioctl(fd, 0x400454cb, 1)  # TUNSETPERSIST
    os.close(fd)
    for cmd in (['ip', 'link', 'set', 'lo', 'up'], ['ip', 'addr', 'add', '192.0.2.254/24', 'dev', 'tap0'],
                ['ip', 'link', 'set', 'tap0', 'up']):
        subprocess.check_call(cmd)
    path = '/proc/sys/net/ipv4/tcp_congestion_control'
    try:
        with open(path, 'w') as f:
            f.write('cubic')
    except OSError:
        pass  # a user namespace may not set it; the host's default stands
    with open(path) as f:
        print('tcp_host_boot: the host\'s congestion control: %s' % f.read().strip(), flush=True)


def main():
    global PEER_ADDR, GUEST
    build = sys.argv[1]
    rest = sys.argv[2:]
    nbytes = 1 << 20
    tap = False
    if rest[:1] == ['--tap']:
        tap = True
        rest = rest[1:]
    if rest[:1] == ['--bytes']:
        nbytes = int(rest[1], 0)
        rest = rest[2:]
    if rest and rest[0] == '--':
        rest = rest[1:]
    if tap and os.environ.get('TCP_HOST_TAP_INNER') != '1':
        if not os.path.exists('/dev/net/tun') or not shutil.which('ip') or not shutil.which('unshare') \
                or subprocess.call(['unshare', '-rn', 'true']) != 0:
            print('tcp_host_boot: no /dev/net/tun, user namespace, ip or unshare: skipped', flush=True)
            return SKIP
        env = dict(os.environ, TCP_HOST_TAP_INNER='1')
        return subprocess.call(['unshare', '-rn', sys.executable, os.path.abspath(__file__), build, '--tap',
                                '--bytes', str(nbytes), '--'] + rest, env=env)
    if tap:
        make_tap()
        PEER_ADDR, GUEST = '192.0.2.254', '192.0.2.1'
    peers = Peers(nbytes)
    sink = listener()
    source = listener()
    half_peer = listener()
    half_self = listener()
    for target, sock in ((serve_sink, sink), (serve_source, source), (serve_half_peer, half_peer),
                         (serve_half_self, half_self)):
        threading.Thread(target=target, args=(sock, peers), daemon=True).start()
    ctrl = ThreadingServer((PEER_ADDR, 0), control_handler(peers))
    cubic(ctrl.socket)
    threading.Thread(target=ctrl.serve_forever, daemon=True).start()
    capture = tempfile.NamedTemporaryFile(suffix='.pcap', delete=False)
    capture.close()
    if tap:
        peers.guest_port = 8080
        card = '-netdev tap,id=n0,ifname=tap0,script=no,downscript=no'
    else:
        card = '-netdev user,id=n0,hostfwd=tcp:127.0.0.1:%d-:8080' % peers.guest_port
    net = ('-nic none %s -device virtio-net-pci,netdev=n0 -object filter-dump,id=d0,netdev=n0,file=%s,maxlen=96'
           % (card, capture.name)) + os.environ.get('TCP_HOST_EXTRA', '')
    subst = {'@NET@': net, '@SINK@': str(sink.getsockname()[1]), '@SRC@': str(source.getsockname()[1]),
             '@CTRL@': str(ctrl.server_address[1]), '@BYTES@': str(nbytes),
             '@HALFPEER@': str(half_peer.getsockname()[1]), '@HALFSELF@': str(half_self.getsockname()[1])}
    args = []
    for a in rest:
        for k, v in subst.items():
            a = a.replace(k, v)
        args.append(a)
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools', 'tests',
                         'boot_check.py')
    rc = subprocess.call([sys.executable, check, '--build', build] + args)
    ctrl.shutdown()
    for sock in (sink, source, half_peer, half_self):
        sock.close()
    syns = guest_syn_header_lengths(capture.name)
    os.unlink(capture.name)
    print('tcp_host_boot: the guest\'s SYNs have TCP headers of %s bytes' % sorted(set(syns)), flush=True)
    if not syns or set(syns) != {40}:
        print('tcp_host_boot: FAIL: a SYN of the guest without its 40-byte header', flush=True)
        rc = rc or 1
    return rc


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Boot an image through tools/qemu-run and check what it printed.

  boot_check.py --build DIR [--test] [--machine pc|q35] [--cpu MODEL] [--timeout S]
                [--memory SIZE] [--smp N] [--qemu 'more QEMU options'] [--expect TEXT]... [--monitor CMD]... [--send TEXT]...
                [--absent TEXT]... [--vga TEXT]...
                [--status N | --stays-up S] [-- kernel command line words]

--expect: a line containing TEXT must appear on the serial port (in order).
--expect-re REGEX: like --expect, a line (without its line end) matching
       REGEX (re.search).
--expect-pieces 'A|B|...': a line printed in pieces, in order: each piece
       right after the one before it on the same line or, when another
       message landed between them, at the start of a later line.
--send: TEXT (with backslash escapes: "hello\\n", "\\x03") goes to the serial
       port's input once the --expect lines given before it were seen; the
       line then runs through QEMU's multiplexer, so "\\x01b" sends a break.
--absent: no line may contain TEXT.
--vga: the VGA text screen, read through QEMU's monitor once all expected
       lines were seen, must contain TEXT.
--monitor-read CMD: like --monitor, and the reply's lines count as printed
       lines for the expectations after it.
{NAME} in --expect, --expect-re, --monitor and --monitor-read texts stands
       for what a named group (?P<NAME>...) of an earlier --expect-re took.
--monitor: a command for QEMU's monitor, sent once the --expect lines given
       before it were seen (later --expect lines are looked for after it).
--monitor-each TEXT CMD: CMD goes to QEMU's monitor after every line
       containing TEXT, in whatever order (a guest that asks again when an
       injected event missed what it waits for).
--qmp JSON: like --monitor, a command for QEMU's machine protocol (such as
       input-send-event, whose absolute events the monitor cannot send).
--status: the exit status qemu-run must give (default 0, the kernel's pass;
       with --vga, the status once the machine was stopped after the read).
--timeout S: how long the run takes at most on an idle host (default 60).
       A loaded host runs QEMU several times slower, so the run is stopped
       and called hung only after HANG_FACTOR times that; every check waits
       for the guest's own output, never for host time.
--stays-up S: the machine must still run S seconds after the last expected
       line; it is then stopped.
--host-time A B SECONDS PERCENT: the first line containing B must come
       SECONDS of host time (within PERCENT) after the first containing A.
--guest-time A B LOW HIGH: with printk.time=1 on the command line, the
       time stamp of the first line containing B lies LOW to HIGH seconds
       of the guest's clock after that of the first containing A.
--anywhere TEXT: some line must contain TEXT, in whatever order.
--value BEFORE AFTER LOW HIGH: a line must hold BEFORE, a decimal number
       and AFTER, the number between LOW and HIGH.
--host-clock TEXT SECONDS: the first whole line containing TEXT, followed
       by a count of seconds since 1970 (a fraction allowed), must lie
       between the host's clock when the run started and when the line
       came, within SECONDS (a slow host delays the line; it never moves
       the guest's clock).
--qemu-log-has TEXT, --qemu-log-lacks TEXT: QEMU's own log (what its -d
       and -trace options write, kept apart from the serial port so that
       the two never mix within a line) must, or must not, contain TEXT.
--numbered PREFIX COUNT OTHER: the lines "PREFIX n ..." for n from 0 to
       COUNT - 1 came through in order with every byte, each as the flood
       case writes it (a kernel message may land inside one as a whole line
       of its own), and so did every line "OTHER n ..." that another writer
       logged among them, wherever it landed.
--stdin TEXT: TEXT (with backslash escapes) is the run's input from the
       start, as a pipe that then ends.
--tsc-rate PERCENT: "Detected ... MHz processor." must be within PERCENT
       of the host's TSC rate, which the host_tsc_rate helper of the build
       measures before the boot (under TCG the guest reads the host's TSC).
"""
import argparse, atexit, codecs, os, re, shutil, socket, subprocess, sys, tempfile, threading, time

# How many times its --timeout a run may take before it counts as hung
# (tools/tests/CMakeLists.txt gives CTest's limits the same factor).
HANG_FACTOR = 5
# qemu-run's status at its time limit.
TIME_LIMIT_STATUS = 124

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--test", action="store_true")
    ap.add_argument("--machine", default="pc")
    ap.add_argument("--cpu", default="max")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--memory", default=None)
    ap.add_argument("--smp", default=None)
    ap.add_argument("--qemu", default="")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-pieces", action="append", default=[])
    ap.add_argument("--expect-re", action="append", default=[])
    ap.add_argument("--numbered", nargs=3, action="append", default=[])
    ap.add_argument("--stdin", default=None)
    # Expected lines and monitor commands in the order given.
    ap.add_argument("--monitor", action="append", default=[])
    ap.add_argument("--monitor-read", action="append", default=[])
    ap.add_argument("--monitor-each", nargs=2, action="append", default=[])
    ap.add_argument("--qmp", action="append", default=[])
    ap.add_argument("--send", action="append", default=[])
    ap.add_argument("--absent", action="append", default=[])
    ap.add_argument("--vga", action="append", default=[])
    ap.add_argument("--status", type=int, default=0)
    ap.add_argument("--stays-up", type=float, default=None)
    ap.add_argument("--host-time", nargs=4, action="append", default=[])
    ap.add_argument("--guest-time", nargs=4, action="append", default=[])
    ap.add_argument("--anywhere", action="append", default=[])
    ap.add_argument("--value", nargs=4, action="append", default=[])
    ap.add_argument("--host-clock", nargs=2, action="append", default=[])
    ap.add_argument("--tsc-rate", type=float, default=None)
    ap.add_argument("--qemu-log-has", action="append", default=[])
    ap.add_argument("--qemu-log-lacks", action="append", default=[])
    ap.add_argument("cmdline", nargs="*")
    a = ap.parse_args()
    hang = a.timeout * HANG_FACTOR

    host_khz = None
    if a.tsc_rate is not None:
        host_khz = host_tsc_khz(a.build)
        if host_khz is None:
            return 1

    here = os.path.dirname(os.path.abspath(__file__))
    run = os.path.join(here, "..", "qemu-run")
    tmp = tempfile.mkdtemp(prefix="quarn-boot-")
    # The guest's output is on standard output already; the folder only
    # holds the run's sockets and logs.
    atexit.register(shutil.rmtree, tmp, True)
    mon = os.path.join(tmp, "monitor.sock")
    qmp_sock = os.path.join(tmp, "qmp.sock")
    log = os.path.join(tmp, "serial.log")
    qemu_log = os.path.join(tmp, "qemu.log")
    if a.qemu_log_has or a.qemu_log_lacks:
        a.qemu += " -D " + qemu_log
    args = [run, "--build", a.build, "--machine", a.machine, "--cpu", a.cpu, "--log", log,
            "--timeout", str(int(hang)),
            "--qemu", ("-monitor unix:%s,server=on,wait=off " % mon) +
            ("-qmp unix:%s,server=on,wait=off " % qmp_sock if a.qmp else "") + a.qemu]
    if a.test:
        args.append("--test")
    if a.send:
        args.append("--mux")
    if a.memory:
        args += ["--memory", a.memory]
    if a.smp:
        args += ["--smp", a.smp]
    args += ["--"] + a.cmdline
    started = time.time()
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    if a.stdin is not None:
        send(p, a.stdin)
        p.stdin.close()
    raw = []
    last_output = [time.monotonic()]

    lines = []
    stamps = {}
    want = steps_in_order(sys.argv[1:])
    seen_all = threading.Event()
    if not want:
        seen_all.set()

    host_clock = {}
    captured = {}
    def fill(text):
        return re.sub(r"\{([A-Za-z_]\w*)\}", lambda m: captured.get(m.group(1), m.group(0)), text)
    def consider(line, whole=True):
        for text, _ in a.host_clock:
            if whole and text in line and text not in host_clock:
                m = re.search(re.escape(text) + r"\s*(-?\d+(?:\.\d+)?)", line)
                if m:
                    host_clock[text] = (float(m.group(1)), time.time())
        for first, second, _, _ in a.host_time:
            for text in (first, second):
                if text in line and text not in stamps:
                    stamps[text] = time.monotonic()
        for text, command in a.monitor_each:
            if whole and text in line:
                monitor(mon, fill(command))
        if want and want[0][0] == "expect" and fill(want[0][1]) in line:
            want.pop(0)
        elif want and want[0][0] == "expect-re" and whole and re.search(fill(want[0][1]), line):
            captured.update(re.search(fill(want[0][1]), line).groupdict())
            want.pop(0)
        elif want and want[0][0] == "expect-pieces" and whole:
            if pieces.feed(want[0][1], line):
                want.pop(0)
        while want and want[0][0] in ("monitor", "monitor-read", "send", "qmp"):
            kind, text = want.pop(0)
            if kind == "monitor":
                monitor(mon, fill(text))
            elif kind == "qmp":
                qmp(qmp_sock, fill(text))
            elif kind == "monitor-read":
                reply = monitor(mon, fill(text))
                sys.stdout.write("\n" + reply)
                sys.stdout.flush()
                for got in reply.splitlines():
                    got = got.rstrip("\r")
                    lines.append(got)
                    consider(got)
            else:
                send(p, text)
        if not want:
            seen_all.set()

    def reader():
        # Whole lines, and the line still being written: a message cut at
        # the log's format limit ends without a newline.
        pending = ""
        fd = p.stdout.fileno()
        # A character of several bytes may be cut between two reads.
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            text = decoder.decode(chunk)
            # At once: a caller that plays the guest's peer reads these
            # lines through a pipe while the guest waits for its answer.
            sys.stdout.write(text)
            sys.stdout.flush()
            last_output[0] = time.monotonic()
            if a.numbered:
                raw.append(chunk)
            pending += text
            *done, pending = pending.split("\n")
            for line in done:
                line = line.rstrip("\r")
                lines.append(line)
                consider(line)
            consider(pending, whole=False)
        if pending:
            lines.append(pending)
        sys.stdout.write("\n")
        seen_all.set()

    pieces = Pieces()
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    threading.Thread(target=silence_watch, args=(p, mon, last_output, a), daemon=True).start()
    failures = []
    seen_all.wait(hang + 10)

    if a.vga and p.poll() is None:
        screen = read_vga(mon)
        for text in a.vga:
            if text not in screen:
                failures.append("VGA screen lacks %r" % text)
    elif a.vga:
        failures.append("machine stopped (status %d) before the VGA screen was read" % p.returncode)

    if a.stays_up is not None:
        deadline = time.time() + a.stays_up
        while time.time() < deadline and p.poll() is None:
            time.sleep(0.1)
        if p.poll() is not None:
            failures.append("machine stopped (status %d) within %.0f s" % (p.returncode, a.stays_up))
        quit_qemu(mon)
        p.wait(20)
    elif a.vga:
        # Stopped by us through the monitor: QEMU's own status, which
        # qemu-run passes on (0 for the product image).
        if p.poll() is None:
            quit_qemu(mon)
        p.wait(20)
        if p.returncode != a.status:
            failures.append("status %s, wanted %d" % (p.returncode, a.status))
    else:
        try:
            p.wait(hang + 10)
        except subprocess.TimeoutExpired:
            p.kill()
            failures.append("qemu-run did not end")
        if p.returncode == TIME_LIMIT_STATUS and a.status != TIME_LIMIT_STATUS:
            failures.append(hung_text(hang, a.timeout, lines))
        elif p.returncode != a.status:
            failures.append("status %s, wanted %d" % (p.returncode, a.status))
    t.join(5)
    try:
        p.stdin.close()
    except OSError:
        pass

    if want:
        failures.append("never printed: %r" % want[0][1])
    for first, second, seconds, percent in a.host_time:
        if first not in stamps or second not in stamps:
            failures.append("never timed %r to %r" % (first, second))
            continue
        took, want_s = stamps[second] - stamps[first], float(seconds)
        print("boot_check: %r to %r took %.2f s of host time" % (first, second, took))
        if abs(took - want_s) > want_s * float(percent) / 100:
            failures.append("%r to %r took %.2f s, wanted %s s within %s%%" %
                            (first, second, took, seconds, percent))
    for first, second, low, high in a.guest_time:
        at = {}
        for text in (first, second):
            m = next((re.match(r"\[\s*(\d+\.\d+)\]", l) for l in lines if text in l), None)
            if m:
                at[text] = float(m.group(1))
        if len(at) < 2:
            failures.append("never stamped %r and %r (printk.time=1?)" % (first, second))
            continue
        took = at[second] - at[first]
        print("boot_check: %r to %r took %.2f s of guest time" % (first, second, took))
        if not float(low) <= took <= float(high):
            failures.append("%r to %r took %.2f s of guest time, wanted %s..%s" %
                            (first, second, took, low, high))
    for text in a.anywhere:
        if not any(text in l for l in lines):
            failures.append("never printed %r" % text)
    for before, after, low, high in a.value:
        pattern = re.compile(re.escape(before) + r"(-?\d+(?:\.\d+)?)" + re.escape(after))
        found = [float(m.group(1)) for m in map(pattern.search, lines) if m]
        if not found:
            failures.append("never printed %r, a number, %r" % (before, after))
        elif not any(float(low) <= v <= float(high) for v in found):
            failures.append("%r%s%r outside %s..%s" % (before, found[0], after, low, high))
    for text, seconds in a.host_clock:
        if text not in host_clock:
            failures.append("never printed %r with a time" % text)
            continue
        guest, host = host_clock[text]
        print("boot_check: %r said %.1f, the host %.1f to %.1f" % (text, guest, started, host))
        if not started - float(seconds) <= guest <= host + float(seconds):
            failures.append("%r said %.1f, outside the host's %.1f to %.1f by more than %s s" %
                            (text, guest, started, host, seconds))
    if host_khz is not None:
        failures += check_tsc_rate(lines, host_khz, a.tsc_rate)
    if a.qemu_log_has or a.qemu_log_lacks:
        try:
            with open(qemu_log, errors="replace") as f:
                qlog = f.read()
        except OSError:
            qlog = ""
        for text in a.qemu_log_has:
            if text not in qlog:
                failures.append("QEMU's log lacks %r" % text)
        for text in a.qemu_log_lacks:
            if text in qlog:
                failures.append("QEMU's log has %r" % text)
    for prefix, count, other in a.numbered:
        failures += check_numbered(b"".join(raw).decode("latin-1"), prefix, int(count), other)
    for text in a.absent:
        if any(text in l for l in lines):
            failures.append("printed %r" % text)
    if failures:
        # The cases that failed and why, where a short excerpt of the log
        # still shows them.
        for l in lines:
            if re.match(r"(ktest|utest): \S.*(: FAIL( |$)|\.(cpp|c):\d+: )", l):
                print("boot_check: " + l)
    for f in failures:
        print("boot_check: FAIL: " + f)
    print("boot_check: %s" % ("FAIL" if failures else "ok"))
    return 1 if failures else 0

def hung_text(hang, timeout, lines):
    # The guest's last line, not QEMU's own word on being stopped.
    last = next((l for l in reversed(lines) if l.strip() and not l.startswith("qemu-system-")), "")
    return ("hung: no end within %.0f s (%d times the %.0f s the run takes on an idle host); "
            "the last line: %r" % (hang, HANG_FACTOR, timeout, last))

def host_tsc_khz(build):
    helper = os.path.join(build, "tools", "tests", "host_tsc_rate")
    try:
        out = subprocess.run([helper, "300"], capture_output=True, text=True, timeout=30)
    except OSError as e:
        print("boot_check: FAIL: cannot run %s: %s" % (helper, e))
        return None
    if out.returncode != 0 or not out.stdout.strip().isdigit():
        print("boot_check: FAIL: %s said %r %r" % (helper, out.stdout, out.stderr))
        return None
    return int(out.stdout)

def check_tsc_rate(lines, host_khz, percent):
    pattern = re.compile(r"Detected (\d+)\.(\d{3}) MHz processor\.")
    found = [m for m in map(pattern.search, lines) if m]
    if not found:
        return ["never printed the processor's rate"]
    guest_khz = int(found[0].group(1)) * 1000 + int(found[0].group(2))
    off = abs(guest_khz - host_khz) * 100.0 / host_khz
    print("boot_check: guest TSC %d kHz, host %d kHz: %.2f%% apart" % (guest_khz, host_khz, off))
    if off > percent:
        return ["guest TSC %d kHz is %.2f%% off the host's %d kHz (at most %s%%)" %
                (guest_khz, off, host_khz, percent)]
    return []

class Pieces:
    """Follows one line printed in pieces across the lines that came."""
    def __init__(self):
        self.done, self.waited = 0, 0

    def feed(self, spec, line):
        parts = spec.split("|")
        if self.done and line.startswith(parts[self.done]):
            # A message landed after the last piece: the rest of the line
            # starts a later one.
            i, at = self.done, 0
        else:
            if self.done:
                self.waited += 1
                if self.waited > 20:
                    self.done = 0
            at = line.find(parts[0])
            if at < 0:
                return False
            i = 0
        while i < len(parts) and line.startswith(parts[i], at):
            at += len(parts[i])
            i += 1
        if i == len(parts):
            self.done, self.waited = 0, 0
            return True
        if i > self.done or not self.done:
            self.done, self.waited = i, 0
        return False


FLOOD_BODY = "%06d %08x%08x%08x%08x%08x%08x.."

def flood_line(prefix, n):
    m = lambda k: (n * k) & 0xffffffff
    return prefix + " " + FLOOD_BODY % (n, m(7), m(11), m(13), m(17), m(19), m(23))

def check_numbered(text, prefix, count, other):
    text = text.replace("\r\n", "\n")
    # The other writer's lines are whole wherever they landed.
    pattern = re.compile(re.escape(other) + r" (\d+) [^\n]*\n")
    others = [int(m.group(1)) for m in pattern.finditer(text)]
    # One that landed between a line's carriage return and its newline
    # leaves the pair behind it.
    lines = pattern.sub("", text).replace("\r\n", "\n").split("\n")
    failures = []
    n, split, i = 0, 0, 0
    while i < len(lines) and n < count:
        line, want = lines[i], flood_line(prefix, n)
        i += 1
        if line == want:
            n += 1
            continue
        # A kernel message may land inside a line: it ends the line's first
        # piece with its own newline, and the rest starts a later line.
        common = 0
        while common < min(len(line), len(want)) and line[common] == want[common]:
            common += 1
        ahead = lines[i:i + 5]
        k = next((k for k in range(common, 0, -1) if want[k:] in ahead), None)
        if k is None:
            if common <= len(prefix):
                continue  # a line of other output
            failures.append("numbered line %d came as %r" % (n, line))
            break
        split += 1
        n += 1
        i += ahead.index(want[k:]) + 1
    if not failures and n < count:
        failures.append("%d of %d numbered lines came" % (n, count))
    if others != list(range(len(others))):
        failures.append("the lines %r came out of order, twice or with a gap" % other)
    print("boot_check: %d numbered lines (%d with a whole message inside), %d of %r whole" %
          (n, split, len(others), other))
    if not others:
        failures.append("no line %r came whole" % other)
    return failures

def silence_watch(p, mon, last_output, a):
    """After 30 s without output, says whether the guest still runs: its
    processors' instruction pointers, read twice a second apart."""
    told = False
    while p.poll() is None:
        time.sleep(1)
        quiet = time.monotonic() - last_output[0]
        if quiet < 30:
            told = False
            continue
        if told:
            continue
        told = True
        try:
            first = rips(monitor(mon, "info registers -a"))
            time.sleep(1)
            second = rips(monitor(mon, "info registers -a"))
        except OSError:
            continue
        names = symbols(os.path.join(a.build, "tools", "image", ("quarn-test" if a.test else "quarn") + ".elf"))
        where = lambda rs: " ".join(symbol_of(names, r) for r in rs)
        print("\nboot_check: no output for %.0f s; the processors are at %s, then %s: %s" %
              (quiet, where(first), where(second),
               "the guest runs, only its output stopped" if first != second else
               "in the same places a second apart (idle, or stuck there)"))

def symbols(elf):
    try:
        out = subprocess.run(["nm", "-n", elf], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return []
    found = []
    for line in out.splitlines():
        w = line.split()
        if len(w) == 3 and w[1] in "tTwW":
            found.append((int(w[0], 16), w[2]))
    return found

def symbol_of(names, rip):
    import bisect
    at = int(rip, 16)
    i = bisect.bisect_right(names, (at, "\uffff")) - 1
    if i < 0:
        return rip
    return "%s (%s+%#x)" % (rip, names[i][1], at - names[i][0])

def rips(text):
    return re.findall(r"RIP=([0-9a-f]+)", text)

def steps_in_order(argv):
    steps = []
    for i, word in enumerate(argv):
        if word == "--":
            break
        if word in ("--expect", "--expect-pieces", "--expect-re", "--monitor", "--monitor-read", "--send", "--qmp") and i + 1 < len(argv):
            steps.append((word[2:], argv[i + 1]))
        elif word.split("=", 1)[0] in ("--expect", "--expect-pieces", "--expect-re", "--monitor", "--monitor-read", "--send", "--qmp") and "=" in word:
            kind, text = word[2:].split("=", 1)
            steps.append((kind, text))
    return steps

def send(p, text):
    data = codecs.decode(text, "unicode_escape").encode("latin-1")
    try:
        p.stdin.write(data)
        p.stdin.flush()
    except OSError:
        pass

def monitor(path, command):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for _ in range(50):
        try:
            s.connect(path)
            break
        except OSError:
            time.sleep(0.1)
    # A loaded host answers late: only a hang waits this long, and a
    # reply read short would fail a --monitor-read.
    s.settimeout(60)
    out = b""
    def drain(until):
        nonlocal out
        while not out.endswith(until):
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return
            if not chunk:
                return
            out += chunk
    drain(b"(qemu) ")
    out = b""
    s.sendall(command.encode() + b"\n")
    drain(b"(qemu) ")
    s.close()
    return out.decode("utf-8", "replace")

def qmp(path, command):
    # One session per command: the greeting, capabilities, the command and
    # its reply (events that come between are skipped).
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for _ in range(50):
        try:
            s.connect(path)
            break
        except OSError:
            time.sleep(0.1)
    s.settimeout(5)
    f = s.makefile("rwb")
    def reply():
        while True:
            line = f.readline()
            if not line or b'"return"' in line or b'"error"' in line:
                return line
    try:
        f.readline()
        f.write(b'{"execute": "qmp_capabilities"}\n')
        f.flush()
        reply()
        f.write(command.encode() + b"\n")
        f.flush()
        got = reply()
    except OSError:
        got = b""
    s.close()
    return got.decode("utf-8", "replace")

def read_vga(path):
    # 80x25 cells of character and attribute at physical 0xb8000.
    text = monitor(path, "xp /2000hx 0xb8000")
    chars = []
    for line in text.splitlines():
        if ":" not in line:
            continue
        for word in line.split(":", 1)[1].split():
            if word.startswith("0x"):
                c = int(word, 16) & 0xff
                chars.append(chr(c) if 32 <= c < 127 else " ")
    return "".join(chars)

def quit_qemu(path):
    try:
        monitor(path, "quit")
    except OSError:
        pass

if __name__ == "__main__":
    sys.exit(main())

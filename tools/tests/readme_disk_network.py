#!/usr/bin/env python3
"""The README's "A disk and the network" as a user follows it: its commands,
taken from the README itself, run in a scratch folder (free ports in place
of 8000 and 8080): the host's part in one shell, the guest's typed at the
product image's prompt one by one, the host's request while the guest's
server runs, then poweroff and the host's check of the disk. It wants
/dev/sda before anything was typed, a lease on eth0, the downloaded file
with the host's sum, the guest's page through the forwarded port,
"Power down." with status 0 from tools/qemu-run, and e2fsck finding the
disk clean.

  readme_disk_network.py --build DIR [--timeout SECONDS]

--timeout: how long the whole run takes at most on an idle host (240 s);
a loaded host is given HANG_FACTOR times that, as boot_check.py does.
"""
import argparse, os, re, socket, subprocess, sys, tempfile, threading, time
from boot_check import HANG_FACTOR

SECTION = "## A disk and the network"
PROMPT = re.compile(r"quarn:\S*#$")
MARK = "readme_disk_network:"


def blocks(readme):
    """The section's indented blocks, each a list of command lines."""
    with open(readme) as f:
        text = f.read()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + 1)
    out, cur = [], None
    for line in text[start:end].split("\n"):
        if line.startswith("    "):
            if cur is None:
                cur = []
                out.append(cur)
            cur.append(line[4:])
        elif line.strip():
            cur = None
    return out


def at_prompt(text):
    """Whether text ends in the shell's prompt (and the terminal query
    busybox's line editor sends after it)."""
    text = text.rstrip()
    if text.endswith("\x1b[6n"):
        text = text[:-4].rstrip()
    return bool(PROMPT.search(text[-200:]))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Console:
    """What the host shell (and the serial line behind it) printed."""

    def __init__(self, proc):
        self.proc = proc
        self.text = ""
        self.cond = threading.Condition()
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            sys.stdout.write(chunk.decode("utf-8", "replace"))
            sys.stdout.flush()
            with self.cond:
                self.text += chunk.decode("utf-8", "replace")
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait(self, test, timeout, what):
        """Until test(text) holds; the text, or None at the time limit or
        the end of the output."""
        end = time.monotonic() + timeout
        with self.cond:
            while not test(self.text):
                left = end - time.monotonic()
                if left <= 0 or self.ended:
                    print("\n%s FAIL: no %s" % (MARK, what))
                    return None
                self.cond.wait(left)
            return self.text

    def type(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--timeout", type=float, default=240)
    a = ap.parse_args()
    top = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parts = blocks(os.path.join(top, "README.md"))
    if len(parts) != 5:
        print("%s FAIL: the section has %d blocks of commands, not 5" % (MARK, len(parts)))
        return 1
    ports = {"8000": str(free_port()), "8080": str(free_port())}

    def local(line):
        line = re.sub(r"\b(8000|8080)\b", lambda m: ports[m.group(1)], line)
        return line.replace("tools/qemu-run ", "%s/tools/qemu-run --build %s " % (top, a.build), 1)

    host_before, guest, host_during, guest_end, host_after = [[local(l) for l in b] for b in parts]
    if not host_before[-1].startswith(top + "/tools/qemu-run ") or guest_end != ["poweroff"]:
        print("%s FAIL: the section's blocks are not host, guest, host, poweroff, host" % MARK)
        return 1
    # One shell for the host's part, as a user's terminal: the server it
    # starts is its job %1 when the run is over.
    script = "\n".join(host_before[:-1] + [host_before[-1] + " 2>&1", 'echo "%s qemu-run $?"' % MARK] +
                       [l for l in host_after for l in (l, 'echo "%s status $?"' % MARK)])
    tmp = tempfile.mkdtemp(prefix="quarn-readme-", dir=a.build)
    proc = subprocess.Popen(["bash", "-c", script], cwd=tmp, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    con = Console(proc)
    failures = []
    deadline = time.monotonic() + a.timeout * HANG_FACTOR

    def left():
        return max(1.0, deadline - time.monotonic())

    host_sum = None
    text = con.wait(lambda t: re.search(r"^([0-9a-f]{32})  www/big.bin", t, re.M), left(), "host md5sum")
    if text:
        host_sum = re.search(r"^([0-9a-f]{32})  www/big.bin", text, re.M).group(1)
    text = con.wait(lambda t: "Quarn: a shell on the console" in t and at_prompt(t), left(), "prompt")
    if text is None:
        failures.append("no prompt")
    else:
        for line in guest:
            since = len(con.text)
            con.type(line)
            got = con.wait(lambda t: at_prompt(t[since + len(line):]), left(), "prompt after %r" % line)
            if got is None:
                failures.append("%r did not return to the prompt" % line)
                break
            out = got[since:]
            if line.startswith("ls -l /dev/sda") and not re.search(r"^brw.* 8, +0 .*/dev/sda\s*$", out, re.M):
                failures.append("no node /dev/sda at the first prompt")
            if line.startswith("udhcpc") and "lease of 10.0.2.15 obtained" not in out:
                failures.append("udhcpc obtained no lease")
            if line.startswith("md5sum"):
                m = re.search(r"^([0-9a-f]{32})  /mnt/big.bin", out, re.M)
                if not m or m.group(1) != host_sum:
                    failures.append("the guest's sum %s is not the host's %s" % (m and m.group(1), host_sum))
        if not failures:
            for line in host_during:
                r = subprocess.run(["bash", "-c", line], cwd=tmp, capture_output=True, text=True, timeout=60)
                print("\n%s host: %s -> %r" % (MARK, line, r.stdout))
                if r.returncode or "hello from the guest" not in r.stdout:
                    failures.append("the guest's server did not answer %r: %r" % (line, r.stdout + r.stderr))
        con.type("poweroff")
    text = con.wait(lambda t: t.count(MARK + " status") == len(host_after), left(), "end of the host's part")
    if text is None:
        failures.append("the run did not end")
        proc.kill()
    else:
        if "Power down." not in text:
            failures.append('no "Power down."')
        if not re.search(r"^%s qemu-run 0\s*$" % MARK, text, re.M):
            failures.append("tools/qemu-run did not return 0")
        statuses = re.findall(r"^%s status (\d+)" % MARK, text, re.M)
        for line, status in zip(host_after, statuses):
            if status != "0":
                failures.append("%r gave %s" % (line, status))
    proc.wait()
    for f in failures:
        print("%s FAIL: %s" % (MARK, f))
    if failures:
        print("%s the run's files are in %s" % (MARK, tmp))
        return 1
    subprocess.run(["rm", "-rf", tmp])
    print("%s ok" % MARK)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""tools/qemu-run's time limit: none at a terminal unless --timeout asks,
60 s for piped input, and what --timeout says either way; the serial line
keeps Ctrl-C and Ctrl-Z for the guest (QEMU's stdio without signals); an
option without its value is refused with status 2. A stand-in QEMU on PATH
reports the limit that wraps it (the "timeout" process among its
ancestors) and its serial options, so nothing boots and nothing waits for
a limit to run out.

  qemu_run_limit_check.py
"""
import os, pty, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "qemu-run")
MARK = "qemu_run_limit_check:"

FAKE_QEMU = r'''#!/usr/bin/env python3
import os
pid = os.getppid()
limit = "none"
# Up to the check itself: whatever runs the check may have a limit too.
while pid > 1 and pid != int(os.environ["LIMIT_CHECK_PID"]):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        args = [os.path.basename(a.decode()) for a in f.read().split(b"\0") if a]
    if args and args[0] == "timeout" and "qemu-system-x86_64" in args:
        # timeout [options] DURATION qemu-system-x86_64 ...
        limit = args[args.index("qemu-system-x86_64") - 1]
        break
    with open("/proc/%d/stat" % pid) as f:
        pid = int(f.read().rsplit(")", 1)[1].split()[1])
print("limit:", limit, flush=True)
import sys
print("chardev:", sys.argv[sys.argv.index("-chardev") + 1] if "-chardev" in sys.argv else "none", flush=True)
raise SystemExit(33)
'''

# (standard input, runner options, the limit wanted)
CASES = [
    ("terminal", [], "none"),
    ("terminal", ["--timeout", "30"], "30"),
    ("pipe", [], "60"),
    ("pipe", ["--timeout", "7"], "7"),
]

# Options that take a value: given last, without it, each is refused.
VALUED = ["--machine", "--cpu", "--smp", "--memory", "--timeout", "--qemu", "--build", "--log", "--input-after"]


def run(tmp, stdin_kind, options):
    env = dict(os.environ, PATH=tmp + os.pathsep + os.environ["PATH"], LIMIT_CHECK_PID=str(os.getpid()))
    cmd = [RUNNER, "--build", tmp, "--test"] + options + ["--", "console=ttyS0"]
    if stdin_kind == "terminal":
        master, slave = pty.openpty()
        try:
            r = subprocess.run(cmd, stdin=slave, capture_output=True, text=True, env=env, timeout=60)
        finally:
            os.close(slave)
            os.close(master)
    else:
        r = subprocess.run(cmd, input="", capture_output=True, text=True, env=env, timeout=60)
    report = {}
    for line in r.stdout.splitlines():
        key, _, value = line.partition(": ")
        report[key] = value.strip()
    if "limit" not in report:
        report["limit"] = "no report (%r %r)" % (r.stdout[-300:], r.stderr[-300:])
    return report, r.returncode, r.stderr


def main():
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        fake = os.path.join(tmp, "qemu-system-x86_64")
        with open(fake, "w") as f:
            f.write(FAKE_QEMU)
        os.chmod(fake, 0o755)
        open(os.path.join(tmp, "boot-quarn-test.elf"), "wb").close()
        for stdin_kind, options, want in CASES:
            report, status, _ = run(tmp, stdin_kind, options)
            got = report["limit"]
            chardev = report.get("chardev", "none")
            keys_kept = "signal=off" in chardev.split(",")
            ok = got == want and status == 0 and keys_kept
            print("%s %s: %s %s: limit %s%s, serial %s" % (MARK, "ok" if ok else "FAIL", stdin_kind,
                                                           " ".join(options) or "(no options)", got,
                                                           "" if got == want else ", wanted " + want, chardev))
            bad += not ok
        for option in VALUED:
            r = subprocess.run([RUNNER, "--build", tmp, "--test", option], input="", capture_output=True,
                               text=True, timeout=60)
            status, err = r.returncode, r.stderr
            ok = status == 2 and "%s needs a value" % option in err and "limit:" not in r.stdout
            print("%s %s: %s without a value: status %d, %r" % (MARK, "ok" if ok else "FAIL", option, status,
                                                               err.strip()[-120:]))
            bad += not ok
    print(MARK, "FAIL" if bad else "ok")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

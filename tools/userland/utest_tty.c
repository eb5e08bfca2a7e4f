/* Terminals: ptys, sessions, job control, the serial lines, the console. */
#include "utest_util.h"

/* Each open's first write drains. The open tests whether the transmitter
 * interrupts when enabled; the handler on another processor reading the
 * interrupt first made a sound port look as if it never did, and the
 * write path then took the interrupt itself and sent nothing. Needs a
 * second port (QEMU's "-serial null"). */
static void case_serial_open_write_drains(void)
{
	/* On the last processor: the port's interrupt goes to the first. */
	unsigned long online = 0;
	CHECK(syscall(SYS_sched_getaffinity, 0, sizeof online, &online) > 0 && online);
	unsigned long last = 1ul << (63 - __builtin_clzl(online));
	CHECK(syscall(SYS_sched_setaffinity, 0, sizeof last, &last) == 0);
	for (int round = 0; round < 300; round++) {
		int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
		CHECK(fd >= 0);
		CHECK(write(fd, "0123456789abcdef0123456789abcdef\n", 33) == 33);
		int queued = -1;
		for (int waited = 0; waited < 2000; waited += 10) {
			CHECK(ioctl(fd, TIOCOUTQ, &queued) == 0);
			if (!queued)
				break;
			usleep(10000);
		}
		if (queued)
			say("utest: serial_open_write_drains: round %d: %d bytes never sent\n", round, queued);
		CHECK(queued == 0);
		CHECK(close(fd) == 0);
	}
}

/* Terminals: a case runs without a controlling terminal until it leads a
 * session and opens the console; the requests on groups check the session;
 * a hangup leaves the line's old files dead. The console's own files are
 * never hung up, so the runner keeps its output. */
static void case_tty_sessions(void)
{
	int pg = 0;
	CHECK(ioctl(0, TIOCGPGRP, &pg) == -1 && errno == ENOTTY);
	CHECK(open("/dev/tty", O_RDWR) == -1 && errno == ENXIO);

	/* A group of another session, for TIOCSPGRP to refuse. */
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t other = fork();
	CHECK(other >= 0);
	if (other == 0) {
		if (setsid() < 0)
			_exit(1);
		if (write(ready[1], "r", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	char r;
	CHECK(read(ready[0], &r, 1) == 1);

	/* The hangup that ends the case sends the leader SIGHUP. */
	signal(SIGHUP, SIG_IGN);
	pid_t me = setsid();
	CHECK(me == getpid());
	int con = open("/dev/console", O_RDWR);
	CHECK(con >= 0);
	CHECK(ioctl(con, TIOCGPGRP, &pg) == 0 && pg == me);
	int sid = 0;
	CHECK(ioctl(con, TIOCGSID, &sid) == 0 && sid == me);
	int tty = open("/dev/tty", O_RDWR);
	CHECK(tty >= 0);

	CHECK(ioctl(con, TCSETS, (void *)8) == -1 && errno == EFAULT);
	int v = -1;
	CHECK(ioctl(con, TIOCSPGRP, &v) == -1 && errno == EINVAL);
	v = other;
	CHECK(ioctl(con, TIOCSPGRP, &v) == -1 && errno == EPERM);
	v = 99999;
	CHECK(ioctl(con, TIOCSPGRP, &v) == -1 && errno == ESRCH);
	v = me;
	CHECK(ioctl(con, TIOCSPGRP, &v) == 0);
	kill(other, SIGKILL);
	CHECK(waitpid(other, NULL, 0) == other);

	/* The line through a node of its own, as a plain terminal file. */
	unlink("/tmp/tty_line");
	CHECK(mknod("/tmp/tty_line", S_IFCHR | 0600, makedev(4, 64)) == 0);
	int line = open("/tmp/tty_line", O_RDWR | O_NOCTTY);
	CHECK(line >= 0);
	CHECK(write(line, "", 0) == 0);
	CHECK(syscall(SYS_vhangup) == 0);
	char buf[4];
	CHECK(read(line, buf, sizeof(buf)) == 0);
	CHECK(write(line, "x", 1) == -1 && errno == EIO);
	CHECK(read(tty, buf, sizeof(buf)) == 0);
	/* The hangup took the line from the session. */
	CHECK(ioctl(con, TIOCGPGRP, &pg) == -1 && errno == ENOTTY);
	CHECK(write(con, "", 0) == 0);
	close(line);
	close(tty);
	close(con);
	CHECK(unlink("/tmp/tty_line") == 0);

	/* The hung-up line is free to be taken again, and given up. */
	con = open("/dev/console", O_RDWR);
	CHECK(con >= 0);
	CHECK(ioctl(con, TIOCGPGRP, &pg) == 0 && pg == me);
	CHECK(ioctl(con, TIOCNOTTY) == 0);
	CHECK(ioctl(con, TIOCGPGRP, &pg) == -1 && errno == ENOTTY);
	CHECK(ioctl(con, TIOCNOTTY) == -1 && errno == ENOTTY);
	close(con);
}

/* Leads a new session whose controlling terminal is the console. */
static int console_session(void)
{
	signal(SIGHUP, SIG_IGN);
	if (setsid() < 0)
		return -1;
	return open("/dev/console", O_RDWR);
}

/* Job control on the console line; both need its line discipline, and the
 * first a check that types ^C once "tty_intr: ready" was printed. */
static void case_tty_intr(void)
{
	int con = console_session();
	CHECK(con >= 0);
	signal(SIGINT, SIG_IGN);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		signal(SIGINT, SIG_DFL);
		setpgid(0, 0);
		pid_t me = getpid();
		/* Taking the foreground from the background would stop us. */
		signal(SIGTTOU, SIG_IGN);
		if (ioctl(con, TIOCSPGRP, &me) < 0)
			_exit(1);
		signal(SIGTTOU, SIG_DFL);
		say("utest: tty_intr: ready\n");
		for (;;)
			pause();
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
	CHECK(ioctl(con, TIOCNOTTY) == 0);
}

static void case_tty_background_read(void)
{
	int con = console_session();
	CHECK(con >= 0);
	/* Reads through the console's own files are exempt: use the line's. */
	int tty = open("/dev/tty", O_RDONLY);
	CHECK(tty >= 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* A group of its own, never the foreground one. */
		setpgid(0, 0);
		char c;
		_exit(read(tty, &c, 1) < 0 ? 2 : 3);
	}
	int status;
	CHECK(waitpid(child, &status, WUNTRACED) == child);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTIN);
	kill(child, SIGKILL);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(ioctl(con, TIOCNOTTY) == 0);
}

/* /proc/PID/stat's terminal fields: none without a controlling terminal;
 * with the console line as one, its number and its foreground group,
 * which follows TIOCSPGRP. */
static void case_proc_stat_tty(void)
{
	CHECK(stat_field(0, 7) == 0 && stat_field(0, 8) == -1);
	int con = console_session();
	CHECK(con >= 0);
	pid_t me = getpid();
	/* The console stands for ttyS0: major 4, minor 64. */
	CHECK(stat_field(0, 7) == (64 | 4 << 8) && stat_field(0, 8) == me);
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		setpgid(0, 0);
		char c;
		_exit(read(ready[0], &c, 1) == 1 ? 0 : 1);
	}
	CHECK(setpgid(child, child) == 0 || errno == EACCES);
	signal(SIGTTOU, SIG_IGN);
	CHECK(ioctl(con, TIOCSPGRP, &child) == 0);
	CHECK(stat_field(0, 8) == child && stat_field(child, 8) == child);
	CHECK(stat_field(child, 7) == (64 | 4 << 8));
	CHECK(ioctl(con, TIOCSPGRP, &me) == 0);
	CHECK(stat_field(child, 8) == me);
	CHECK(write(ready[1], "g", 1) == 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(con, TIOCNOTTY) == 0);
	CHECK(stat_field(0, 7) == 0 && stat_field(0, 8) == -1);
}

#define FLOOD_LINES 16384
#define FLOOD_KMSG 200

/* 1 MiB of numbered lines to the console while a second process logs
 * through /dev/kmsg; the boot check finds every line whole. */
static void case_console_flood(void)
{
	pid_t logger = fork();
	CHECK(logger >= 0);
	if (logger == 0) {
		int k = open("/dev/kmsg", O_WRONLY);
		if (k < 0)
			_exit(1);
		for (int i = 0; i < FLOOD_KMSG; i++) {
			char line[64];
			int n = snprintf(line, sizeof(line), "<4>flood_kmsg %05d the log's line\n", i);
			if (write(k, line, n) != n)
				_exit(2);
			struct timespec t = {0, 5 * 1000 * 1000};
			nanosleep(&t, NULL);
		}
		_exit(0);
	}
	char buf[64 * 64 + 1];
	int at = 0;
	for (int i = 0; i < FLOOD_LINES; i++) {
		/* 64 bytes: the number, then a body that depends on it. */
		at += snprintf(buf + at, sizeof(buf) - at, "flood %06d %08x%08x%08x%08x%08x%08x..\n", i, i * 7u,
			       i * 11u, i * 13u, i * 17u, i * 19u, i * 23u);
		if (at + 64 > (int)sizeof(buf) || i == FLOOD_LINES - 1) {
			for (int off = 0; off < at;) {
				ssize_t n = write(1, buf + off, at - off);
				CHECK(n > 0);
				off += n;
			}
			at = 0;
		}
	}
	int status;
	CHECK(waitpid(logger, &status, 0) == logger && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(tcdrain(1) == 0);
}

#define HOTPLUG_LINES 4096
#define HOTPLUG_ROUNDS 24

/* Numbered lines to the console while another process takes processor 3
 * down and brings it back, logging each round through /dev/kmsg: the
 * console's interrupt moves with every round and no line may be lost. */
static void case_console_hotplug(void)
{
	const char *online = "/sys/devices/system/cpu/cpu3/online";
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	pid_t plug = fork();
	CHECK(plug >= 0);
	if (plug == 0) {
		int k = open("/dev/kmsg", O_WRONLY);
		if (k < 0)
			_exit(1);
		for (int i = 0; i < HOTPLUG_ROUNDS; i++) {
			for (int up = 0; up < 2; up++) {
				int fd = open(online, O_WRONLY);
				if (fd < 0 || write(fd, up ? "1" : "0", 1) != 1)
					_exit(2);
				close(fd);
				struct timespec t = {0, 10 * 1000 * 1000};
				nanosleep(&t, NULL);
			}
			char line[64];
			int n = snprintf(line, sizeof(line), "<3>plug_kmsg %05d processor 3 back\n", i);
			if (write(k, line, n) != n)
				_exit(3);
		}
		_exit(0);
	}
	char buf[64 * 16 + 1];
	int at = 0;
	for (int i = 0; i < HOTPLUG_LINES; i++) {
		at += snprintf(buf + at, sizeof(buf) - at, "plug %06d %08x%08x%08x%08x%08x%08x..\n", i, i * 7u,
			       i * 11u, i * 13u, i * 17u, i * 19u, i * 23u);
		if (at + 64 > (int)sizeof(buf) || i == HOTPLUG_LINES - 1) {
			for (int off = 0; off < at;) {
				ssize_t n = write(1, buf + off, at - off);
				CHECK(n > 0);
				off += n;
			}
			at = 0;
		}
	}
	int status;
	CHECK(waitpid(plug, &status, 0) == plug && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(tcdrain(1) == 0);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* The serial port record: an administrator may not name an interrupt
 * beyond the table, anyone else may not move it at all; a refused
 * request changes nothing. */
static void case_serial_set_info(void)
{
	int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	struct serial_struct now, ss;
	CHECK(ioctl(fd, TIOCGSERIAL, &now) == 0);
	CHECK(now.type == 4 && now.port == 0x3f8 && now.irq == 4 && now.xmit_fifo_size == 16);
	ss = now;
	ss.irq = 2304;
	errno = 0;
	CHECK(ioctl(fd, TIOCSSERIAL, &ss) == -1 && errno == EINVAL);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		struct serial_struct moved = now;
		moved.irq = 5;
		errno = 0;
		_exit(ioctl(fd, TIOCSSERIAL, &moved) == -1 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.irq == 4 && ss.port == 0x3f8);
	close(fd);
}

/* A pseudo terminal in canonical mode, as a program uses one: lines come
 * whole, erase edits them, end-of-file at a line's start reads 0, and a
 * short read leaves the rest of the line for the next. */
static void case_pty_canonical(void)
{
	CHECK(mount("devpts", "/dev/pts", "devpts", 0, "") == 0 || errno == EBUSY);
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && grantpt(m) == 0 && unlockpt(m) == 0);
	int s = open(ptsname(m), O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	struct termios t;
	CHECK(tcgetattr(s, &t) == 0 && (t.c_lflag & ICANON));
	t.c_lflag &= ~ECHO;
	CHECK(tcsetattr(s, TCSANOW, &t) == 0);
	char buf[100];
	const struct {
		const char *typed;
		size_t ask;
		const char *want;
		ssize_t got;
	} rows[] = {
	    {"abc\n", 100, "abc\n", 4},
	    {"ab\x7f" "c\n", 100, "ac\n", 3},
	    {"\x04", 100, "", 0},
	    {"abcd\n", 2, "ab", 2},
	    {NULL, 100, "cd\n", 3},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		if (rows[i].typed)
			CHECK(write(m, rows[i].typed, strlen(rows[i].typed)) == (ssize_t)strlen(rows[i].typed));
		CHECK(read(s, buf, rows[i].ask) == rows[i].got && memcmp(buf, rows[i].want, rows[i].got) == 0);
	}
	close(s);
	close(m);
}

/* A log reader that may not wait gets EAGAIN once it has read everything. */
static void case_kmsg_nonblocking(void)
{
	if (mkdir("/proc", 0555) != 0)
		CHECK(errno == EEXIST);
	mount_proc();
	int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	char chunk[512];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		;
	CHECK(n == -1 && errno == EAGAIN);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK(poll(&p, 1, 0) == 0);
	/* A poller and then a blocking reader wait until the log grows: a
	 * child makes the kernel print (sysrq's help) after a while. */
	int blocking = open("/proc/kmsg", O_RDONLY);
	CHECK(blocking >= 0);
	for (int round = 0; round < 2; round++) {
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			usleep(100 * 1000);
			int t = open("/proc/sysrq-trigger", O_WRONLY);
			_exit(t >= 0 && write(t, "?", 1) == 1 ? 0 : 1);
		}
		if (round == 0) {
			CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLIN));
		} else {
			CHECK(read(blocking, chunk, sizeof(chunk)) > 0);
		}
		int status;
		CHECK(waitpid(child, &status, 0) == child && status == 0);
		while (read(fd, chunk, sizeof(chunk)) > 0)
			;
	}
	close(blocking);
	close(fd);
}

/* What the line discipline makes of typed carriage returns and newlines:
 * typed on out, read on in after the flags are set on in. Output
 * processing and echo are off, so that a line looped back arrives as
 * written. */
static void check_input_flags(int in, int out, const char *line)
{
	static const struct {
		const char *what;
		tcflag_t iflag;
		int canonical;
		const char *typed, *more; /* more: typed after no line came */
		const char *want;
	} rows[] = {
		{"ICRNL ends the line", ICRNL, 1, "ab\r", NULL, "ab\n"},
		{"without ICRNL no line ends", 0, 1, "ab\r", "\n", "ab\r\n"},
		{"IGNCR drops the CR", IGNCR | ICRNL, 1, "ab\r", "\n", "ab\n"},
		{"INLCR makes NL a CR", INLCR, 0, "ab\n", NULL, "ab\r"},
		{"raw ICRNL", ICRNL, 0, "a\r", NULL, "a\n"},
		{"raw CR stays", 0, 0, "a\r", NULL, "a\r"},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct termios t;
		CHECK(tcgetattr(in, &t) == 0);
		t.c_iflag = rows[i].iflag;
		t.c_oflag &= ~OPOST;
		t.c_lflag = rows[i].canonical ? ICANON : 0;
		t.c_cflag |= CREAD | CLOCAL;
		t.c_cc[VMIN] = 1;
		t.c_cc[VTIME] = 0;
		CHECK(tcsetattr(in, TCSANOW, &t) == 0);
		CHECK(tcflush(in, TCIFLUSH) == 0);
		CHECK(write(out, rows[i].typed, strlen(rows[i].typed)) == (ssize_t)strlen(rows[i].typed));
		struct pollfd pfd = {in, POLLIN, 0};
		if (rows[i].more) {
			int r = poll(&pfd, 1, 300);
			if (r != 0)
				say("utest: %s: %s: a line came early\n", line, rows[i].what);
			CHECK(r == 0);
			CHECK(write(out, rows[i].more, strlen(rows[i].more)) == (ssize_t)strlen(rows[i].more));
		}
		char buf[16] = {0};
		size_t want = strlen(rows[i].want), got = 0;
		while (got < want && poll(&pfd, 1, 2000) == 1) {
			ssize_t n = read(in, buf + got, sizeof(buf) - 1 - got);
			if (n <= 0)
				break;
			got += n;
		}
		if (got != want || memcmp(buf, rows[i].want, want) != 0)
			say("utest: %s: %s: read %zu bytes \"%s\"\n", line, rows[i].what, got, buf);
		CHECK(got == want && memcmp(buf, rows[i].want, want) == 0);
	}
}

static void case_tty_input_flags(void)
{
	CHECK(mount("devpts", "/dev/pts", "devpts", 0, "") == 0 || errno == EBUSY);
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && grantpt(m) == 0 && unlockpt(m) == 0);
	int s = open(ptsname(m), O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	check_input_flags(s, m, "pty");
	close(s);
	close(m);
}

/* The same on the second serial line, its transmitter looped back to its
 * receiver inside the UART. */
static void case_tty_input_flags_serial(void)
{
	int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	int loop = TIOCM_LOOP;
	CHECK(ioctl(fd, TIOCMBIS, &loop) == 0);
	check_input_flags(fd, fd, "ttyS1");
	CHECK(ioctl(fd, TIOCMBIC, &loop) == 0);
	close(fd);
}

UTEST_CASES(tty) = {
	{"pty_canonical", case_pty_canonical, 0},
	{"serial_open_write_drains", case_serial_open_write_drains, 1},
	{"tty_sessions", case_tty_sessions, 0},
	{"serial_set_info", case_serial_set_info, 0},
	/* They need a check that types on the console line. */
	{"tty_intr", case_tty_intr, 1},
	{"tty_background_read", case_tty_background_read, 1},
	{"proc_stat_tty", case_proc_stat_tty, 0},
	/* Its boot check reads every line it writes. */
	{"console_flood", case_console_flood, 1},
	{"console_hotplug", case_console_hotplug, 1},
	{"kmsg_nonblocking", case_kmsg_nonblocking, 0},
	{"tty_input_flags", case_tty_input_flags, 0},
	/* Needs the second serial line. */
	{"tty_input_flags_serial", case_tty_input_flags_serial, 1},
};

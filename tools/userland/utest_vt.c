/* Virtual consoles: the vcs files read and write a background console's
 * cells and header; the switching and control requests check their
 * arguments and their callers. */
#include "utest_util.h"

#define VT_ACTIVATE 0x5606
#define VT_GETSTATE 0x5603
#define KDSETKEYCODE 0x4B4D
#define TIOCL_SETKMSGREDIRECT 11
#define TIOCL_GETFGCONSOLE 12
#define TIOCL_BLANKSCREEN 14
#define TIOCL_BLANKEDSCREEN 15
#define TIOCL_UNBLANKSCREEN 4

static int node(const char *path, int major, int minor)
{
	unlink(path);
	CHECK(mknod(path, S_IFCHR | 0666, makedev(major, minor)) == 0);
	return 0;
}

static void case_vt_vcs_files(void)
{
	node("/vt_tty2", 4, 2);
	node("/vt_vcs2", 7, 2);
	node("/vt_vcsa2", 7, 130);
	node("/vt_vcs40", 7, 40);
	int tty = open("/vt_tty2", O_RDWR | O_NOCTTY);
	CHECK(tty >= 0);
	const char *text = "\033[H\033[2J\033[1;31mA\033[0m";
	CHECK(write(tty, text, strlen(text)) == (ssize_t)strlen(text));
	int vcsa = open("/vt_vcsa2", O_RDWR);
	CHECK(vcsa >= 0);
	unsigned char b[16];
	CHECK(pread(vcsa, b, 10, 0) == 10);
	CHECK(b[0] == 25 && b[1] == 80 && b[2] == 1 && b[3] == 0);
	CHECK(b[4] == 'A' && b[5] == 0x0c);
	/* Three bytes at 79 of the text file: the end of row 0, two of row 1. */
	int vcs = open("/vt_vcs2", O_RDWR);
	CHECK(vcs >= 0);
	CHECK(pwrite(vcs, "xyz", 3, 79) == 3);
	CHECK(pread(vcsa, b, 6, 4 + 79 * 2) == 6);
	CHECK(b[0] == 'x' && b[1] == 0x07 && b[2] == 'y' && b[3] == 0x07 && b[4] == 'z');
	/* A header moves the numbered console's cursor. */
	unsigned char hdr[4] = {0, 0, 5, 6};
	CHECK(pwrite(vcsa, hdr, 4, 0) == 4);
	CHECK(pread(vcsa, b, 4, 0) == 4);
	CHECK(b[2] == 5 && b[3] == 6);
	/* The ends of the files. */
	CHECK(lseek(vcs, 0, SEEK_END) == 2000);
	CHECK(read(vcs, b, 4) == 0);
	CHECK(lseek(vcsa, 4005, SEEK_SET) == -1 && errno == EINVAL);
	CHECK(open("/vt_vcs40", O_RDONLY) == -1 && errno == ENXIO);
	close(vcs);
	close(vcsa);
	close(tty);
	unlink("/vt_tty2");
	unlink("/vt_vcs2");
	unlink("/vt_vcsa2");
	unlink("/vt_vcs40");
}

static int read_text(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = read(fd, buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

static void case_vt_requests(void)
{
	char text[64];
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(read_text("/sys/class/vtconsole/vtcon0/name", text, sizeof text) > 0);
	CHECK(!strcmp(text, "(S) VGA+\n"));
	CHECK(read_text("/sys/class/vtconsole/vtcon0/bind", text, sizeof text) > 0);
	CHECK(!strcmp(text, "1\n"));
	if (mounted)
		umount("/sys");
	node("/vt_tty3", 4, 3);
	int fd = open("/vt_tty3", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	CHECK(ioctl(fd, VT_ACTIVATE, 0) == -1 && errno == ENXIO);
	CHECK(ioctl(fd, VT_ACTIVATE, 64) == -1 && errno == ENXIO);
	char sub[8] = {TIOCL_GETFGCONSOLE};
	int fg = ioctl(fd, TIOCVTCTL, sub);
	CHECK(fg >= 0);
	/* Blanked now: the blanked console is the foreground one + 1. */
	sub[0] = TIOCL_BLANKSCREEN;
	CHECK(ioctl(fd, TIOCVTCTL, sub) == 0);
	sub[0] = TIOCL_BLANKEDSCREEN;
	CHECK(ioctl(fd, TIOCVTCTL, sub) == fg + 1);
	sub[0] = TIOCL_UNBLANKSCREEN;
	CHECK(ioctl(fd, TIOCVTCTL, sub) == 0);
	sub[0] = TIOCL_BLANKEDSCREEN;
	CHECK(ioctl(fd, TIOCVTCTL, sub) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (!pid) {
		if (setuid(65534))
			_exit(2);
		char redirect[2] = {TIOCL_SETKMSGREDIRECT, 1};
		if (ioctl(fd, TIOCVTCTL, redirect) != -1 || errno != EPERM)
			_exit(3);
		unsigned int kc[2] = {0x1e, 16};
		if (ioctl(fd, KDSETKEYCODE, kc) != -1 || errno != EPERM)
			_exit(4);
		_exit(0);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
	unlink("/vt_tty3");
}


#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_RELDISP 0x5605
#define VT_WAITACTIVE 0x5607
#define KDSETMODE 0x4B3A
#define KDGETMODE 0x4B3B

struct vt_switch_mode {
	char mode, waitv;
	short relsig, acqsig, frsig;
};
struct vt_state {
	unsigned short active, signal, state;
};

static volatile sig_atomic_t vt_released, vt_acquired;
static void on_release(int sig) { vt_released = 1; }
static void on_acquire(int sig) { vt_acquired = 1; }

static int vt_active(int fd)
{
	struct vt_state st;
	CHECK(ioctl(fd, VT_GETSTATE, &st) == 0);
	return st.active;
}

static int wait_flag(volatile sig_atomic_t *flag)
{
	/* The switch's work runs on its own time: a limit for a hang only. */
	for (int i = 0; i < 6000 && !*flag; i++)
		usleep(10000);
	return *flag;
}

/* A process-controlled console: the switch away waits for its release,
 * the switch back tells it; a controller gone before answering leaves its
 * console automatic and in text mode, and the switch completes. */
static void case_vt_switch_handshake(void)
{
	node("/vt_tty4", 4, 4);
	node("/vt_tty5", 4, 5);
	int a = open("/vt_tty4", O_RDWR | O_NOCTTY), b = open("/vt_tty5", O_RDWR | O_NOCTTY);
	CHECK(a >= 0 && b >= 0);
	int start = vt_active(a);
	CHECK(ioctl(a, VT_ACTIVATE, 4) == 0 && ioctl(a, VT_WAITACTIVE, 4) == 0);
	signal(SIGUSR1, on_release);
	signal(SIGUSR2, on_acquire);
	struct vt_switch_mode m = {1, 0, SIGUSR1, SIGUSR2, 0};
	CHECK(ioctl(a, VT_SETMODE, &m) == 0);
	CHECK(ioctl(a, VT_RELDISP, 2) == 0);
	CHECK(ioctl(a, VT_ACTIVATE, 5) == 0);
	CHECK(wait_flag(&vt_released));
	CHECK(vt_active(a) == 4);
	CHECK(ioctl(a, VT_RELDISP, 1) == 0);
	CHECK(ioctl(a, VT_WAITACTIVE, 5) == 0);
	CHECK(ioctl(b, VT_ACTIVATE, 4) == 0);
	CHECK(wait_flag(&vt_acquired));
	CHECK(ioctl(a, VT_WAITACTIVE, 4) == 0);
	CHECK(ioctl(a, VT_RELDISP, 2) == 0);
	m.mode = 0;
	CHECK(ioctl(a, VT_SETMODE, &m) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (!pid) {
		struct vt_switch_mode c = {1, 0, SIGUSR1, SIGUSR2, 0};
		_exit(ioctl(a, VT_SETMODE, &c) || ioctl(a, KDSETMODE, 1) ? 2 : 0);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(b, VT_ACTIVATE, 5) == 0);
	CHECK(ioctl(b, VT_WAITACTIVE, 5) == 0);
	int mode = -1;
	CHECK(ioctl(a, KDGETMODE, &mode) == 0 && mode == 0);
	CHECK(ioctl(a, VT_GETMODE, &m) == 0 && m.mode == 0);
	CHECK(ioctl(b, VT_ACTIVATE, start) == 0 && ioctl(b, VT_WAITACTIVE, start) == 0);
	signal(SIGUSR1, SIG_DFL);
	signal(SIGUSR2, SIG_DFL);
	close(a);
	close(b);
	unlink("/vt_tty4");
	unlink("/vt_tty5");
}

/* The selection and its paste. */
#define TIOCL_SETSEL 2
#define TIOCL_PASTESEL 3
#define TIOCL_SELLOADLUT 5
#define VT_RESIZE 0x5609
#define VT_RESIZEX 0x560A
#define KD_TEXT 0

static char proc_state(pid_t pid)
{
	char path[64], buf[512];
	mount_proc();
	snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	char *p = strrchr(buf, ')');
	return p && p[1] ? p[2] : 0;
}

static int vt_select(int fd, int xs, int ys, int xe, int ye, int mode)
{
	unsigned char req[11] = {TIOCL_SETSEL};
	unsigned short r[5] = {(unsigned short)xs, (unsigned short)ys, (unsigned short)xe, (unsigned short)ye,
			       (unsigned short)mode};
	memcpy(req + 1, r, sizeof r);
	return ioctl(fd, TIOCVTCTL, req);
}

static int vt_paste(int fd)
{
	char sub = TIOCL_PASTESEL;
	return ioctl(fd, TIOCVTCTL, &sub);
}

/* Input the target holds unread. */
static int unread(int fd)
{
	int n = -1;
	CHECK(ioctl(fd, FIONREAD, &n) == 0);
	return n;
}

/* Waits (guest time, bounded for hangs only) until the pasting child
 * sleeps with the target's input full: it is then held by the throttle. */
static void wait_paste_held(pid_t pid, int target)
{
	long long until = clock_ns(CLOCK_MONOTONIC) + 10000000000ll;
	int last = -1;
	while (clock_ns(CLOCK_MONOTONIC) < until) {
		int n = unread(target);
		if (n == last && n > 4000 && proc_state(pid) == 'S')
			return;
		last = n;
		usleep(50000);
	}
	fail_at(__LINE__, "the paste was not held by the full input");
}

/* Reaps pid within a guest-time bound; its status, or -1 when it lives on. */
static int reap_within(pid_t pid, int ms)
{
	long long until = clock_ns(CLOCK_MONOTONIC) + ms * 1000000ll;
	int status;
	do {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return status;
		usleep(20000);
	} while (clock_ns(CLOCK_MONOTONIC) < until);
	return -1;
}

static void on_alarm(int sig) {}

/* The target takes input raw and unechoed, so the paste text arrives as is. */
static int paste_target(const char *path, int minor)
{
	node(path, 4, minor);
	int fd = open(path, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	struct termios t;
	CHECK(tcgetattr(fd, &t) == 0);
	cfmakeraw(&t);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	CHECK(tcsetattr(fd, TCSANOW, &t) == 0);
	CHECK(tcflush(fd, TCIFLUSH) == 0);
	return fd;
}

/* A paste into a terminal whose input is full waits for room: a signal
 * ends it (SIGKILL included, the task asleep, not spinning), and room
 * made by a reader lets it complete with every byte in order. */
static void case_vt_paste_waits(void)
{
	int target = paste_target("/vt_tty6", 6);
	char sub = TIOCL_GETFGCONSOLE;
	int fg = ioctl(target, TIOCVTCTL, &sub);
	CHECK(fg >= 0);
	char path[32];
	snprintf(path, sizeof path, "/vt_ttyfg");
	node(path, 4, fg + 1);
	int con = open(path, O_RDWR | O_NOCTTY);
	CHECK(con >= 0);
	/* 25 rows of 60 letters: each row pastes as 60 bytes and a CR. */
	char row[64];
	CHECK(write(con, "\033[H\033[2J", 7) == 7);
	for (int r = 0; r < 25; r++) {
		for (int c = 0; c < 60; c++)
			row[c] = (char)('a' + (r + c) % 26);
		CHECK(write(con, row, 60) == 60);
		if (r < 24)
			CHECK(write(con, "\r\n", 2) == 2);
	}
	CHECK(vt_select(con, 1, 1, 80, 25, 0) == 0);
	CHECK(vt_paste(target) == 0);
	int len = unread(target);
	CHECK(len == 25 * 61);
	char *want = malloc(len), *got = malloc(4 * len + 1);
	CHECK(want && got && read(target, want, len) == len);
	CHECK(want[0] == 'a' && want[60] == '\r' && want[61] == 'b');

	/* Killed while held. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (!pid) {
		for (;;)
			vt_paste(target);
	}
	wait_paste_held(pid, target);
	CHECK(kill(pid, SIGKILL) == 0);
	int status = reap_within(pid, 10000);
	if (status == -1) {
		say("vt_paste_waits: state %c after SIGKILL\n", proc_state(pid));
		fail_at(__LINE__, "a held paste outlived SIGKILL");
	}
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

	/* A caught signal ends it with EINTR and the program goes on. */
	CHECK(tcflush(target, TCIFLUSH) == 0);
	pid = fork();
	CHECK(pid >= 0);
	if (!pid) {
		struct sigaction sa = {0};
		sa.sa_handler = on_alarm;
		sigaction(SIGUSR1, &sa, NULL);
		for (int i = 0; i < 8; i++)
			if (vt_paste(target) != 0)
				_exit(errno == EINTR ? 0 : 2);
		_exit(3);
	}
	wait_paste_held(pid, target);
	CHECK(kill(pid, SIGUSR1) == 0);
	status = reap_within(pid, 10000);
	CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Room comes back: four pastes (more than the input holds) complete. */
	CHECK(tcflush(target, TCIFLUSH) == 0);
	pid = fork();
	CHECK(pid >= 0);
	if (!pid) {
		for (int i = 0; i < 4; i++)
			if (vt_paste(target) != 0)
				_exit(2);
		_exit(0);
	}
	wait_paste_held(pid, target);
	int have = 0;
	long long until = clock_ns(CLOCK_MONOTONIC) + 20000000000ll;
	while (have < 4 * len && clock_ns(CLOCK_MONOTONIC) < until) {
		struct pollfd pf = {target, POLLIN, 0};
		if (poll(&pf, 1, 100) == 1) {
			ssize_t n = read(target, got + have, 4 * len - have);
			CHECK(n > 0);
			have += (int)n;
		}
	}
	CHECK(have == 4 * len);
	status = reap_within(pid, 10000);
	CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	for (int i = 0; i < 4; i++)
		CHECK(!memcmp(got + i * len, want, len));
	CHECK(unread(target) == 0);
	free(want);
	free(got);
	close(con);
	close(target);
	unlink(path);
	unlink("/vt_tty6");
}

/* The foreground console back from graphics mode, scrolled down from its
 * top line again and again: each scroll must move its cells within its
 * own screen, never its start below the buffer, where the blank lines
 * would land in memory the console does not own. */
static void case_vt_graphics_then_scroll(void)
{
	node("/vtg_tty7", 4, 7);
	node("/vtg_vcs7", 7, 7);
	int tty = open("/vtg_tty7", O_RDWR | O_NOCTTY);
	CHECK(tty >= 0);
	int start = vt_active(tty);
	CHECK(ioctl(tty, VT_ACTIVATE, 7) == 0 && ioctl(tty, VT_WAITACTIVE, 7) == 0);
	CHECK(ioctl(tty, KDSETMODE, 1) == 0);
	CHECK(ioctl(tty, KDSETMODE, 0) == 0);
	static const char clear[] = "\033[H\033[2J";
	CHECK(write(tty, clear, sizeof clear - 1) == (ssize_t)sizeof clear - 1);
	for (int i = 0; i < 2000; i++) {
		static const char up[] = "\033[Hline\033M";
		CHECK(write(tty, up, sizeof up - 1) == (ssize_t)sizeof up - 1);
	}
	static const char mark[] = "\033[Hmark";
	CHECK(write(tty, mark, sizeof mark - 1) == (ssize_t)sizeof mark - 1);
	/* The newest line is blank but for the mark; the one under it is the
	 * last line written before the final scroll. */
	int vcs = open("/vtg_vcs7", O_RDONLY);
	CHECK(vcs >= 0);
	char cells[80 * 2];
	CHECK(read(vcs, cells, sizeof cells) == (ssize_t)sizeof cells);
	CHECK(!memcmp(cells, "mark    ", 8) && !memcmp(cells + 80, "line    ", 8));
	/* Resized while in graphics mode, the console outgrows video memory:
	 * back in text mode its cells must stay in its own buffer. */
	CHECK(ioctl(tty, KDSETMODE, 1) == 0);
	struct winsize big = {1200, 600, 0, 0}, small = {25, 80, 0, 0};
	CHECK(ioctl(tty, TIOCSWINSZ, &big) == 0);
	CHECK(ioctl(tty, KDSETMODE, 0) == 0);
	static const char fill[] = "\033[2J\033[Hbig";
	CHECK(write(tty, fill, sizeof fill - 1) == (ssize_t)sizeof fill - 1);
	CHECK(lseek(vcs, 0, SEEK_SET) == 0 && read(vcs, cells, 4) == 4 && !memcmp(cells, "big ", 4));
	/* A wrap at the bottom scrolls up; an inserted line scrolls down. */
	static const char bottom[] = "\033[1200;600Hend\033M\033[Lx";
	CHECK(write(tty, bottom, sizeof bottom - 1) == (ssize_t)sizeof bottom - 1);
	CHECK(lseek(vcs, 1198L * 600, SEEK_SET) == 1198L * 600 && read(vcs, cells, 3) == 3);
	CHECK(!memcmp(cells, "  x", 3));
	CHECK(lseek(vcs, 1200L * 600 - 1, SEEK_SET) == 1200L * 600 - 1 && read(vcs, cells, 1) == 1);
	CHECK(cells[0] == 'e');
	CHECK(ioctl(tty, TIOCSWINSZ, &small) == 0);
	close(vcs);
	CHECK(ioctl(tty, VT_ACTIVATE, start) == 0 && ioctl(tty, VT_WAITACTIVE, start) == 0);
	close(tty);
	unlink("/vtg_tty7");
	unlink("/vtg_vcs7");
}

/* The palette and the braille timing from the command line (the boot gives
 * vt.default_red=1,2,3 vt.default_grn=4 vt.default_blu=5,6
 * keyboard.brl_timeout=77): under their owners' names in /sys/module and,
 * for the palette, in the colour map a console reports. */
#define GIO_CMAP 0x4B70
static void case_vt_boot_parameters(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	static const struct {
		const char *path, *want;
	} params[] = {
		{"/sys/module/vt/parameters/default_red", "1,2,3,170,0,170,0,170,85,255,85,255,85,255,85,255\n"},
		{"/sys/module/vt/parameters/default_grn", "4,0,170,85,0,0,170,170,85,85,255,255,85,85,255,255\n"},
		{"/sys/module/vt/parameters/default_blu", "5,6,0,0,170,170,170,170,85,85,85,85,255,255,255,255\n"},
		{"/sys/module/vt/parameters/default_utf8", "1\n"},
		{"/sys/module/keyboard/parameters/brl_timeout", "77\n"},
		{"/sys/module/keyboard/parameters/brl_nbchords", "1\n"},
	};
	for (size_t i = 0; i < sizeof params / sizeof params[0]; i++) {
		char text[128] = "";
		if (read_small(params[i].path, text, sizeof text) < 0 || strcmp(text, params[i].want))
			say("utest: %s: \"%s\"\n", params[i].path, text);
		CHECK(!strcmp(text, params[i].want));
	}
	node("/vtb_tty8", 4, 8);
	int tty = open("/vtb_tty8", O_RDWR | O_NOCTTY);
	CHECK(tty >= 0);
	unsigned char map[48];
	CHECK(ioctl(tty, GIO_CMAP, map) == 0);
	static const unsigned char first[6] = {1, 4, 5, 2, 0, 6};
	CHECK(!memcmp(map, first, sizeof first) && map[6] == 3 && map[9] == 170);
	close(tty);
	unlink("/vtb_tty8");
	if (mounted == 1)
		umount("/sys");
}

/* Root stress of the selection, paste and console requests: workers make
 * random calls on six consoles (huge resizes, graphics mode, cursor, erase
 * and scroll-region escapes, and reads and writes of their vcs files at
 * random offsets among them), two of them 32-bit programs, while one is
 * killed and replaced every few seconds; each must end within a bound
 * when killed, and the machine must keep answering. Runs vt_stress_s
 * seconds of guest time (12 unless given on the command line). */
#define STRESS_WORKERS 8
#define STRESS_IA32_FROM 6 /* the last two are 32-bit programs */
#define STRESS_TTYS 6

struct stress_counts {
	volatile unsigned long long calls[STRESS_WORKERS];
};

static unsigned stress_rand(unsigned *s)
{
	*s = *s * 1103515245u + 12345u;
	return *s >> 8;
}

static void __attribute__((noreturn)) stress_worker(int id, struct stress_counts *counts)
{
	static const unsigned short sizes[][2] = {
		{80, 25}, {100, 40}, {132, 60}, {40, 12}, {8192, 1024}, {32767, 512}, {16384, 1024},
		{32767, 1024}, {32767, 32767}, {1, 1}, {0, 30}, {90, 0}, {600, 1200}, {1200, 600},
	};
	unsigned seed = (unsigned)getpid() * 2654435761u + (unsigned)id;
	int fds[STRESS_TTYS], vcs[STRESS_TTYS][2];
	for (int i = 0; i < STRESS_TTYS; i++) {
		char path[32];
		snprintf(path, sizeof path, "/vts_tty%d", i + 1);
		fds[i] = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
		if (fds[i] < 0)
			_exit(2);
		for (int a = 0; a < 2; a++) {
			snprintf(path, sizeof path, a ? "/vts_vcsa%d" : "/vts_vcs%d", i + 1);
			vcs[i][a] = open(path, O_RDWR);
			if (vcs[i][a] < 0)
				_exit(2);
		}
	}
	char buf[256];
	for (;;) {
		unsigned t = stress_rand(&seed) % STRESS_TTYS;
		int fd = fds[t];
		unsigned op = stress_rand(&seed) % 16, r = stress_rand(&seed);
		const unsigned short *sz = sizes[r % (sizeof sizes / sizeof sizes[0])];
		switch (op) {
		case 0:
		case 1:
			vt_select(fd, r % 300, (r >> 9) % 300, (r >> 3) % 300, (r >> 12) % 300,
				  (r >> 20) % 6 | ((r >> 23) & 1 ? 16 : 0));
			break;
		case 2: vt_paste(fd); break;
		case 3: {
			struct { unsigned short rows, cols, scroll; } v = {sz[1], sz[0], 0};
			ioctl(fd, VT_RESIZE, &v);
			break;
		}
		case 4: {
			unsigned short v[6] = {sz[1], sz[0], (unsigned short)(r % 2 ? sz[1] * 16 : 0), 16, 0, 0};
			ioctl(fd, VT_RESIZEX, v);
			break;
		}
		case 5: {
			struct winsize w = {sz[1], sz[0], 0, 0};
			ioctl(fd, TIOCSWINSZ, &w);
			break;
		}
		case 6: ioctl(fd, VT_ACTIVATE, 1 + r % STRESS_TTYS); break;
		case 7: {
			static const char subs[] = {4, 6, 7, 12, 13, 14, 15, 4, 10};
			char req[8] = {subs[r % sizeof subs], (char)(r >> 8), 0, 0};
			int lines = (int)(r >> 12) % 200 - 100;
			memcpy(req + 4, &lines, 4);
			ioctl(fd, TIOCVTCTL, req);
			break;
		}
		case 8: {
			int n = (int)(r % sizeof buf);
			for (int i = 0; i < n; i++)
				buf[i] = (char)stress_rand(&seed);
			for (int i = 0; i < n; i += 7)
				buf[i] = i % 14 ? '\n' : '\033';
			write(fd, buf, n);
			break;
		}
		case 9:
		case 10: read(fd, buf, sizeof buf); break;
		case 11: {
			unsigned char lut[36] = {TIOCL_SELLOADLUT};
			for (int i = 4; i < 36; i++)
				lut[i] = (unsigned char)stress_rand(&seed);
			ioctl(fd, TIOCVTCTL, lut);
			break;
		}
		case 12: {
			/* Offsets around and past the screen's end, whatever its size. */
			int v = vcs[t][r & 1];
			off_t at = (off_t)((r >> 1) % 4) * 2000 + (off_t)(stress_rand(&seed) % 2100) - 50;
			if (lseek(v, at < 0 ? 0 : at, SEEK_SET) < 0)
				break;
			if (r & 2)
				write(v, buf, 1 + (r >> 8) % sizeof buf);
			else
				read(v, buf, 1 + (r >> 8) % sizeof buf);
			break;
		}
		case 13:
			/* Into graphics mode and back, as a program that draws does. */
			ioctl(fd, KDSETMODE, 1);
			if (r & 1)
				ioctl(fd, KDSETMODE, 0);
			break;
		case 14:
		case 15: {
			/* Cursor, erase and scroll-region escapes, many from the top. */
			static const char *const escapes[] = {
				"\033[H\033M", "\033[H\033[L", "\033[H\033[3M", "\033[2J", "\033[J", "\033[1J",
				"\033[K", "\033[1K", "\033[2K", "\033[5;10r", "\033[r", "\033[999;999H",
				"\033[3P", "\033[4@", "\033[7X", "\n\n\n", "\033[?6h\033[H\033M\033[?6l", "line",
			};
			int n = 0;
			for (int k = 0; k < 8; k++) {
				const char *e = escapes[stress_rand(&seed) % (sizeof escapes / sizeof escapes[0])];
				size_t len = strlen(e);
				memcpy(buf + n, e, len);
				n += (int)len;
			}
			write(fd, buf, n);
			break;
		}
		}
		counts->calls[id]++;
	}
}

static pid_t stress_spawn(int id, struct stress_counts *counts)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (!pid && id >= STRESS_IA32_FROM) {
		/* Its calls are not counted: it has no share of the counts. */
		char seed[16];
		snprintf(seed, sizeof seed, "%d", id);
		execl("/utest/ia32_vt_stress", "ia32_vt_stress", seed, (char *)NULL);
		_exit(3);
	}
	if (!pid)
		stress_worker(id, counts);
	return pid;
}

static void stress_kill(pid_t pid, int *kills)
{
	CHECK(kill(pid, SIGKILL) == 0);
	/* A bound for hangs only: the worker may first wait for a call on a
	 * huge screen that holds the console. */
	int status = reap_within(pid, 60000);
	if (status == -1) {
		say("vt_stress: worker %d in state %c after SIGKILL\n", (int)pid, proc_state(pid));
		fail_at(__LINE__, "a worker outlived SIGKILL");
	}
	CHECK(WIFSIGNALED(status));
	(*kills)++;
}

static void case_vt_stress(void)
{
	const char *want = getenv("vt_stress_s");
	long long seconds = want && atoll(want) > 0 ? atoll(want) : 12;
	for (int i = 0; i < STRESS_TTYS; i++) {
		char path[32];
		snprintf(path, sizeof path, "/vts_tty%d", i + 1);
		node(path, 4, i + 1);
		snprintf(path, sizeof path, "/vts_vcs%d", i + 1);
		node(path, 7, i + 1);
		snprintf(path, sizeof path, "/vts_vcsa%d", i + 1);
		node(path, 7, 129 + i);
	}
	int ctl = open("/vts_tty1", O_RDWR | O_NOCTTY);
	CHECK(ctl >= 0);
	struct vt_state st;
	CHECK(ioctl(ctl, VT_GETSTATE, &st) == 0);
	struct stress_counts *counts =
		mmap(NULL, sizeof *counts, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(counts != MAP_FAILED);
	memset((void *)counts, 0, sizeof *counts);
	pid_t workers[STRESS_WORKERS];
	for (int i = 0; i < STRESS_WORKERS; i++)
		workers[i] = stress_spawn(i, counts);
	long long t0 = clock_ns(CLOCK_MONOTONIC), end = t0 + seconds * 1000000000ll;
	long long next_kill = t0, next_report = t0 + 60000000000ll;
	int kills = 0;
	unsigned seed = 1;
	while (clock_ns(CLOCK_MONOTONIC) < end) {
		usleep(200000);
		long long now = clock_ns(CLOCK_MONOTONIC);
		for (int i = 0; i < STRESS_WORKERS; i++) {
			int status;
			if (waitpid(workers[i], &status, WNOHANG) == workers[i]) {
				say("vt_stress: worker %d ended by itself, status 0x%x\n", i, status);
				fail_at(__LINE__, "a worker ended by itself");
			}
		}
		if (now >= next_kill) {
			int i = (int)(stress_rand(&seed) % STRESS_WORKERS);
			stress_kill(workers[i], &kills);
			workers[i] = stress_spawn(i, counts);
			next_kill = now + 3000000000ll;
		}
		if (now >= next_report) {
			unsigned long long calls = 0;
			for (int i = 0; i < STRESS_WORKERS; i++)
				calls += counts->calls[i];
			say("vt_stress: %lld s, %llu calls, %d kills\n", (now - t0) / 1000000000ll, calls, kills);
			next_report = now + 60000000000ll;
		}
	}
	for (int i = 0; i < STRESS_WORKERS; i++)
		stress_kill(workers[i], &kills);
	unsigned long long calls = 0;
	for (int i = 0; i < STRESS_WORKERS; i++)
		calls += counts->calls[i];
	say("vt_stress: %lld s, %llu calls, %d kills, done\n", seconds, calls, kills);
	CHECK(calls > 0);
	/* The consoles still answer, go back to text and take their old size. */
	for (int i = 0; i < STRESS_TTYS; i++) {
		char path[32];
		snprintf(path, sizeof path, "/vts_tty%d", i + 1);
		int fd = open(path, O_RDWR | O_NOCTTY);
		CHECK(fd >= 0 && ioctl(fd, KDSETMODE, KD_TEXT) == 0);
		close(fd);
	}
	struct { unsigned short rows, cols, scroll; } v = {25, 80, 0};
	CHECK(ioctl(ctl, VT_RESIZE, &v) == 0);
	CHECK(ioctl(ctl, VT_ACTIVATE, st.active) == 0 && ioctl(ctl, VT_WAITACTIVE, st.active) == 0);
	char sub = TIOCL_UNBLANKSCREEN;
	CHECK(ioctl(ctl, TIOCVTCTL, &sub) == 0);
	close(ctl);
	munmap((void *)counts, sizeof *counts);
	for (int i = 0; i < STRESS_TTYS; i++) {
		char path[32];
		snprintf(path, sizeof path, "/vts_tty%d", i + 1);
		unlink(path);
		snprintf(path, sizeof path, "/vts_vcs%d", i + 1);
		unlink(path);
		snprintf(path, sizeof path, "/vts_vcsa%d", i + 1);
		unlink(path);
	}
}

/* The console lock's holder may sleep (a resize allocates and takes the
 * terminal's termios mutex) while as many writers as processors want the
 * lock: the writers must sleep for it too, not spin and keep the holder
 * from ever running again. Each loop runs a set number of calls; a
 * watchdog reports their progress each second of guest time, and the
 * machine's time limit catches a hang. */
#define LOCK_LOOPS 4
#define LOCK_CALLS 1000

struct lock_counts {
	volatile int done[LOCK_LOOPS];
	volatile int stop;
};

static void __attribute__((noreturn)) lock_loop(int id, struct lock_counts *c, const char *path)
{
	int fd = open(path, O_RDWR | O_NOCTTY);
	if (fd < 0)
		_exit(2);
	static const char text[] = "console lock: a line of text for the background console\r\n";
	for (int i = 0; i < LOCK_CALLS; i++) {
		if (id == 0) {
			struct winsize w = {i & 1 ? 12 : 25, i & 1 ? 40 : 80, 0, 0};
			if (ioctl(fd, TIOCSWINSZ, &w))
				_exit(3);
		} else if (id == 1) {
			struct termios t;
			if (tcgetattr(fd, &t) || tcsetattr(fd, TCSANOW, &t))
				_exit(4);
		} else if (write(fd, text, sizeof text - 1) != (ssize_t)sizeof text - 1) {
			_exit(5);
		}
		c->done[id] = i + 1;
	}
	_exit(0);
}

static void case_vt_lock_holder_sleeps(void)
{
	node("/vtl_tty3", 4, 3);
	struct lock_counts *c = mmap(NULL, sizeof *c, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(c != MAP_FAILED);
	memset((void *)c, 0, sizeof *c);
	pid_t loops[LOCK_LOOPS];
	for (int i = 0; i < LOCK_LOOPS; i++) {
		loops[i] = fork();
		CHECK(loops[i] >= 0);
		if (!loops[i])
			lock_loop(i, c, "/vtl_tty3");
	}
	pid_t watchdog = fork();
	CHECK(watchdog >= 0);
	if (!watchdog) {
		for (int s = 1; !c->stop; s++) {
			sleep(1);
			say("vt_lock_holder_sleeps: %d s: resize %d, termios %d, writes %d %d\n", s, c->done[0],
			    c->done[1], c->done[2], c->done[3]);
		}
		_exit(0);
	}
	for (int i = 0; i < LOCK_LOOPS; i++) {
		int status = -1;
		CHECK(waitpid(loops[i], &status, 0) == loops[i]);
		if (!WIFEXITED(status) || WEXITSTATUS(status)) {
			say("vt_lock_holder_sleeps: loop %d ended with status 0x%x after %d calls\n", i, status,
			    c->done[i]);
			fail_at(__LINE__, "a loop failed");
		}
		CHECK(c->done[i] == LOCK_CALLS);
	}
	c->stop = 1;
	int status;
	CHECK(waitpid(watchdog, &status, 0) == watchdog);
	munmap((void *)c, sizeof *c);
	unlink("/vtl_tty3");
}

/* Booted with the VT as a kernel console: kernel messages go to the
 * console the redirect names, not the one shown, and a console in graphics
 * mode gets none drawn into it. */
static int vcs_holds(const char *path, const char *text)
{
	static char cells[80 * 50];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, cells, sizeof cells);
	close(fd);
	CHECK(n > 0);
	return memmem(cells, (size_t)n, text, strlen(text)) != NULL;
}

static void kernel_says(const char *text)
{
	int fd = open("/vtk_kmsg", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, text, strlen(text)) == (ssize_t)strlen(text));
	close(fd);
}

static void case_vt_kmsg_redirect(void)
{
	node("/vtk_tty4", 4, 4);
	node("/vtk_vcs4", 7, 4);
	node("/vtk_vcs", 7, 0);
	node("/vtk_kmsg", 1, 11);
	int tty4 = open("/vtk_tty4", O_RDWR | O_NOCTTY);
	CHECK(tty4 >= 0);
	char sub[2] = {TIOCL_GETFGCONSOLE, 0};
	int fg = ioctl(tty4, TIOCVTCTL, sub);
	CHECK(fg >= 0 && fg != 3);
	char redirect[2] = {TIOCL_SETKMSGREDIRECT, 4};
	CHECK(ioctl(tty4, TIOCVTCTL, redirect) == 0);
	kernel_says("<3>kmsg-for-tty4\n");
	CHECK(vcs_holds("/vtk_vcs4", "kmsg-for-tty4"));
	CHECK(!vcs_holds("/vtk_vcs", "kmsg-for-tty4"));
	redirect[1] = 0;
	CHECK(ioctl(tty4, TIOCVTCTL, redirect) == 0);
	kernel_says("<3>kmsg-for-the-front\n");
	CHECK(vcs_holds("/vtk_vcs", "kmsg-for-the-front"));
	CHECK(!vcs_holds("/vtk_vcs4", "kmsg-for-the-front"));
	/* The shown console in graphics mode. */
	char fg_path[] = "/vtk_fg";
	node(fg_path, 4, fg + 1);
	int front = open(fg_path, O_RDWR | O_NOCTTY);
	CHECK(front >= 0);
	CHECK(ioctl(front, KDSETMODE, 1) == 0);
	kernel_says("<3>kmsg-in-graphics\n");
	CHECK(ioctl(front, KDSETMODE, 0) == 0);
	CHECK(!vcs_holds("/vtk_vcs", "kmsg-in-graphics"));
	close(front);
	close(tty4);
	unlink(fg_path);
	unlink("/vtk_tty4");
	unlink("/vtk_vcs4");
	unlink("/vtk_vcs");
	unlink("/vtk_kmsg");
}

UTEST_CASES(vt) = {
	{"vt_vcs_files", case_vt_vcs_files, 0},
	{"vt_requests", case_vt_requests, 0},
	{"vt_switch_handshake", case_vt_switch_handshake, 0},
	{"vt_paste_waits", case_vt_paste_waits, 0},
	{"vt_graphics_then_scroll", case_vt_graphics_then_scroll, 0},
	{"vt_boot_parameters", case_vt_boot_parameters, 1},
	{"vt_lock_holder_sleeps", case_vt_lock_holder_sleeps, 1},
	{"vt_stress", case_vt_stress, 1},
	/* needs the VT as a kernel console (console=tty0) */
	{"vt_kmsg_redirect", case_vt_kmsg_redirect, 1},
};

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
	for (int i = 0; i < 200 && !*flag; i++)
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

UTEST_CASES(vt) = {
	{"vt_vcs_files", case_vt_vcs_files, 0},
	{"vt_requests", case_vt_requests, 0},
	{"vt_switch_handshake", case_vt_switch_handshake, 0},
};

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

static void case_vt_requests(void)
{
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

UTEST_CASES(vt) = {
	{"vt_vcs_files", case_vt_vcs_files, 0},
	{"vt_requests", case_vt_requests, 0},
};

/*
 * The 32-bit ioctl call on a pseudo terminal and the serial line: the
 * attribute, window-size and group requests pass their records unchanged,
 * the serial record is rebuilt, the generic commands are the common ones,
 * and an unknown command is refused. Prints "ioctl32: ok" and exits 0; a
 * failed check prints "ioctl32: fail N" and exits N.
 */
#include "ia32_rt.h"
#include <asm/compat.h>
#include <quarn/termbits.h>

const char ia32_program_name[] = "ioctl32";

#define O_RDWR 2
#define O_NOCTTY 0x100
#define O_NONBLOCK 0x800
#define FIONBIO 0x5421
#define FIONREAD 0x541B
#define EBADF 9
#define EAGAIN 11
#define EFAULT 14
#define EINVAL 22
/* A type byte no driver uses. */
#define UNKNOWN_CMD 0x80047a01

static long ioctl(int fd, unsigned int cmd, const void *arg) { return sys3(IA32_NR_ioctl, fd, (long)cmd, (long)arg); }

/* The 36 bytes TCGETS copies: four flag words, the line, the characters. */
struct attrs {
	unsigned int iflag, oflag, cflag, lflag;
	unsigned char rest[20];
};

struct size {
	unsigned short row, col, xpixel, ypixel;
};

static void pty_requests(void)
{
	int m = (int)sys3(IA32_NR_open, (long)"/dev/ptmx", O_RDWR | O_NOCTTY, 0);
	check(m >= 0, 1);
	unsigned int n = 99;
	int unlock = 0;
	check(ioctl(m, TIOCGPTN, &n) == 0 && n < 64, 2);
	check(ioctl(m, TIOCSPTLCK, &unlock) == 0, 3);
	char name[] = "/dev/pts/NN";
	name[9] = (char)('0' + n / 10);
	name[10] = (char)('0' + n % 10);
	if (n < 10)
		name[9] = (char)('0' + n), name[10] = 0;
	int s = (int)sys3(IA32_NR_open, (long)name, O_RDWR | O_NOCTTY, 0);
	check(s >= 0, 4);

	struct attrs a, b;
	check(ioctl(s, TCGETS, &a) == 0, 10);
	check((a.lflag & (ICANON | ECHO)) == (ICANON | ECHO), 11);
	a.lflag &= ~ECHO;
	check(ioctl(s, TCSETS, &a) == 0, 12);
	check(ioctl(m, TCGETS, &b) == 0, 13);
	check(b.lflag == a.lflag && b.iflag == a.iflag && b.cflag == a.cflag, 14);
	check(ioctl(s, TCGETS, (void *)8) == -EFAULT, 15);

	struct size set = {24, 80, 640, 480}, got = {0, 0, 0, 0};
	check(ioctl(s, TIOCSWINSZ, &set) == 0, 20);
	check(ioctl(m, TIOCGWINSZ, &got) == 0, 21);
	check(got.row == 24 && got.col == 80 && got.xpixel == 640 && got.ypixel == 480, 22);

	/* The group requests need the line as the controlling terminal. */
	long me = sys0(IA32_NR_setsid);
	check(me == sys0(IA32_NR_getpid), 30);
	check(ioctl(s, TIOCSCTTY, 0) == 0, 31);
	int pg = 0;
	check(ioctl(s, TIOCGPGRP, &pg) == 0 && pg == me, 32);
	check(ioctl(s, TIOCSPGRP, &pg) == 0, 33);
	int sid = 0;
	check(ioctl(s, TIOCGSID, &sid) == 0 && sid == me, 35);
	int other = 999999;
	check(ioctl(s, TIOCSPGRP, &other) < 0, 34);

	/* The common commands: FIONBIO makes the empty line's read fail. */
	int on = 1;
	char c;
	check(ioctl(s, FIONBIO, &on) == 0, 40);
	check(sys3(IA32_NR_read, s, (long)&c, 1) == -EAGAIN, 41);
	check(sys3(IA32_NR_write, s, (long)"hi", 2) == 2, 42);
	int queued = 0;
	check(ioctl(m, FIONREAD, &queued) == 0 && queued == 2, 43);

	/* Converted rows that need no driver: the old bridge's version, and
	   the route request that is always refused. */
	unsigned int what = 0;
	check(ioctl(s, 0x8940, &what) == 2, 45);
	what = 1;
	check(ioctl(s, 0x8940, &what) == -EINVAL, 46);
	check(ioctl(s, 0x8940, (void *)8) == -EFAULT, 47);
	check(ioctl(s, 0x890D, &what) == -EINVAL, 48);

	check(ioctl(s, UNKNOWN_CMD, 0) == -EINVAL, 50);
	check(ioctl(-1, TCGETS, &a) == -EBADF, 51);
	/* Both ends stay open: closing the master would hang up this
	   session's terminal and end the program with SIGHUP. */
}

static void serial_requests(void)
{
	int fd = (int)sys3(IA32_NR_open, (long)"/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	check(fd >= 0, 60);
	struct compat_serial_struct now, ss;
	check(ioctl(fd, TIOCGSERIAL, &now) == 0, 61);
	check(now.type == 4 && now.port == 0x3f8 && now.irq == 4 && now.xmit_fifo_size == 16, 62);
	check(now.baud_base == 115200 && now.iomem_base == 0, 63);
	ss = now;
	ss.irq = 2304;
	check(ioctl(fd, TIOCSSERIAL, &ss) == -EINVAL, 64);
	check(ioctl(fd, TIOCSSERIAL, &now) == 0, 65);
	check(ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.irq == 4 && ss.port == 0x3f8, 66);
	check(ioctl(fd, TIOCGSERIAL, (void *)8) == -EFAULT, 67);
	sys1(IA32_NR_close, fd);
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	pty_requests();
	serial_requests();
	put("ioctl32: ok\n");
	return 0;
}

/*
 * A 32-bit worker of the console stress: random console requests on the
 * stress's six consoles and their vcs files, through the 32-bit call
 * layer, until it is killed. Started by the 64-bit stress case as
 * "ia32_vt_stress SEED"; exits 2 when a console does not open.
 */
#include "ia32_rt.h"
#include <quarn/termbits.h>

const char ia32_program_name[] = "ia32_vt_stress";

#define O_RDWR 2
#define O_NOCTTY 0x100
#define O_NONBLOCK 0x800
#define TTYS 6
#define KDSETMODE_CMD 0x4B3A
#define VT_RESIZE_CMD 0x5609
#define VT_ACTIVATE_CMD 0x5606
#define VT_RESIZEX_CMD 0x560A
#define SUB_SETSEL 2
#define SUB_PASTESEL 3

static long ioctl(int fd, unsigned int cmd, const void *arg) { return sys3(IA32_NR_ioctl, fd, (long)cmd, (long)arg); }

static unsigned next(unsigned *s)
{
	*s = *s * 1103515245u + 12345u;
	return *s >> 8;
}

static void name(char *out, const char *stem, int n)
{
	int i = 0;
	for (; stem[i]; i++)
		out[i] = stem[i];
	out[i++] = (char)('0' + n);
	out[i] = 0;
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	(void)envp;
	(void)auxv;
	unsigned seed = (unsigned)sys0(IA32_NR_getpid) * 2654435761u;
	for (const char *p = argc > 1 ? argv[1] : ""; *p; p++)
		seed = seed * 10 + (unsigned)(*p - '0');
	int fds[TTYS], vcs[TTYS][2];
	for (int i = 0; i < TTYS; i++) {
		char path[32];
		name(path, "/vts_tty", i + 1);
		fds[i] = (int)sys3(IA32_NR_open, (long)path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		name(path, "/vts_vcs", i + 1);
		vcs[i][0] = (int)sys3(IA32_NR_open, (long)path, O_RDWR, 0);
		name(path, "/vts_vcsa", i + 1);
		vcs[i][1] = (int)sys3(IA32_NR_open, (long)path, O_RDWR, 0);
		if (fds[i] < 0 || vcs[i][0] < 0 || vcs[i][1] < 0)
			finish(2);
	}
	static const unsigned short sizes[][2] = {
		{80, 25}, {132, 60}, {40, 12}, {32767, 512}, {1, 1}, {0, 30}, {600, 1200}, {1200, 600},
	};
	static const char *const escapes[] = {"\033[H\033M", "\033[H\033[L", "\033[2J", "\033[5;10r", "\033[r",
					      "\033[999;999H", "\033[3P", "\033[4@", "line\n"};
	char buf[256];
	for (;;) {
		unsigned t = next(&seed) % TTYS, op = next(&seed) % 10, r = next(&seed);
		int fd = fds[t];
		const unsigned short *sz = sizes[r % (sizeof sizes / sizeof sizes[0])];
		switch (op) {
		case 0: {
			unsigned char req[11] = {SUB_SETSEL};
			unsigned short v[5] = {(unsigned short)(r % 300), (unsigned short)((r >> 9) % 300),
					       (unsigned short)((r >> 3) % 300), (unsigned short)((r >> 12) % 300),
					       (unsigned short)((r >> 20) % 6)};
			for (int i = 0; i < 10; i++)
				req[1 + i] = ((unsigned char *)v)[i];
			ioctl(fd, TIOCVTCTL, req);
			break;
		}
		case 1: {
			char sub = SUB_PASTESEL;
			ioctl(fd, TIOCVTCTL, &sub);
			break;
		}
		case 2: {
			unsigned short v[3] = {sz[1], sz[0], 0};
			ioctl(fd, VT_RESIZE_CMD, v);
			break;
		}
		case 3: {
			unsigned short v[6] = {sz[1], sz[0], (unsigned short)(r % 2 ? sz[1] * 16 : 0), 16, 0, 0};
			ioctl(fd, VT_RESIZEX_CMD, v);
			break;
		}
		case 4: {
			unsigned short w[4] = {sz[1], sz[0], 0, 0};
			ioctl(fd, TIOCSWINSZ, w);
			break;
		}
		case 5: ioctl(fd, VT_ACTIVATE_CMD, (const void *)(long)(1 + r % TTYS)); break;
		case 6: {
			int v = vcs[t][r & 1];
			long at = (long)((r >> 1) % 4) * 2000 + (long)(next(&seed) % 2100) - 50;
			if (sys3(IA32_NR_lseek, v, at < 0 ? 0 : at, 0) < 0)
				break;
			sys3((r & 2) ? IA32_NR_write : IA32_NR_read, v, (long)buf, 1 + (long)((r >> 8) % sizeof buf));
			break;
		}
		case 7:
			ioctl(fd, KDSETMODE_CMD, (const void *)1);
			if (r & 1)
				ioctl(fd, KDSETMODE_CMD, (const void *)0);
			break;
		default: {
			int n = 0;
			for (int k = 0; k < 8; k++) {
				const char *e = escapes[next(&seed) % (sizeof escapes / sizeof escapes[0])];
				while (*e)
					buf[n++] = *e++;
			}
			sys3(IA32_NR_write, fd, (long)buf, n);
			break;
		}
		}
	}
}

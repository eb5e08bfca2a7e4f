/*
 * The TCP ioctls from an i386 program over a loopback connection: the
 * unread and unsent counts and the urgent mark reach TCP unchanged through
 * the 32-bit ioctl call, a listener's unread count is refused; an option
 * of TCP's own goes both ways through the multiplexing call. Prints
 * "ia32_tcp_ioctls: ok" and exits 0; a failed check exits with its number.
 * The loopback device must be up.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_tcp_ioctls";

#define AF_INET 2
#define SOCK_STREAM 1
#define EINVAL 22
#define INQ 0x541B
#define OUTQ 0x5411
#define ATMARK 0x8905

struct sockaddr_in32 {
	unsigned short family, port;
	unsigned addr;
	unsigned char zero[8];
};

static long sc(int call, unsigned *args) { return sys2(IA32_NR_socketcall, call, (long)args); }
static long ioctl32(long fd, unsigned cmd, int *value) { return sys3(IA32_NR_ioctl, fd, cmd, (long)value); }
static long tcp_socket(void)
{
	unsigned a[] = {AF_INET, SOCK_STREAM, 0};
	return sc(1, a);
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	struct sockaddr_in32 addr = {AF_INET, 0, 0x0100007f, {0}}; /* 127.0.0.1 */
	int len = sizeof(addr), n = -1;
	long l = tcp_socket();
	check(l >= 0, 1);
	unsigned bind_args[] = {(unsigned)l, (unsigned)&addr, sizeof(addr)};
	check(sc(2, bind_args) == 0, 2);
	unsigned listen_args[] = {(unsigned)l, 1};
	check(sc(4, listen_args) == 0, 3);
	check(ioctl32(l, INQ, &n) == -EINVAL, 4);
	unsigned name_args[] = {(unsigned)l, (unsigned)&addr, (unsigned)&len};
	check(sc(6, name_args) == 0 && addr.port != 0, 5);

	long c = tcp_socket();
	check(c >= 0, 6);
	unsigned connect_args[] = {(unsigned)c, (unsigned)&addr, sizeof(addr)};
	check(sc(3, connect_args) == 0, 7);
	unsigned accept_args[] = {(unsigned)l, 0, 0};
	long a = sc(5, accept_args);
	check(a >= 0, 8);
	static char hello[] = "hello";
	unsigned send_args[] = {(unsigned)c, (unsigned)hello, 5, 0};
	check(sc(9, send_args) == 5, 9);
	/* the loopback delivers from the receive softirq */
	for (int i = 0; i < 100 && (ioctl32(a, INQ, &n) != 0 || n != 5); i++)
		sys0(IA32_NR_sched_yield);
	check(ioctl32(a, INQ, &n) == 0 && n == 5, 10);
	n = -1;
	check(ioctl32(c, OUTQ, &n) == 0 && n >= 0 && n <= 5, 11);
	n = -1;
	check(ioctl32(a, ATMARK, &n) == 0 && n == 0, 12);
	/* and the TCP options through the multiplexing call: no delay set, read back */
	int one = 1, got = 0, glen = sizeof(got);
	unsigned set[] = {(unsigned)c, 6, 1, (unsigned)&one, sizeof(one)};
	check(sc(14, set) == 0, 13);
	unsigned get[] = {(unsigned)c, 6, 1, (unsigned)&got, (unsigned)&glen};
	check(sc(15, get) == 0 && got == 1 && glen == 4, 14);
	put("ia32_tcp_ioctls: ok\n");
	return 0;
}

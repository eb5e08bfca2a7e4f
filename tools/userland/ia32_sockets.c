/*
 * Local sockets from an i386 program through the multiplexing socket call
 * (102): bad call numbers, accept with a null mask, 32-bit message headers,
 * vectors and control messages, time-out options in 32-bit layout and a
 * socket filter attached through call 14. Prints "ia32_sockets: ok" and
 * exits 0; a failed check exits with its number.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_sockets";

#define EINVAL 22
#define EMSGSIZE 90
#define ENOENT 2
#define AF_UNIX 1
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_NONBLOCK 04000
#define SOL_SOCKET 1
#define SCM_RIGHTS 1
#define SO_RCVTIMEO 20
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define MSG_CTRUNC 0x8

struct iov32 {
	unsigned base, len;
};
struct msghdr32 {
	unsigned name;
	int namelen;
	unsigned iov;
	unsigned iovlen;
	unsigned control;
	unsigned controllen;
	unsigned flags;
};
struct cmsg32 {
	unsigned len;
	int level, type;
};
struct insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned k;
};
struct fprog32 {
	unsigned short len, pad;
	unsigned filter;
};

static long sc(int call, unsigned *args) { return sys2(IA32_NR_socketcall, call, (long)args); }

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	unsigned a[6] = {0};
	check(sc(0, a) == -EINVAL, 1);
	check(sc(19, a) == -EINVAL, 2);

	/* a listener on an abstract name; call 18 with a null mask accepts */
	struct {
		unsigned short family;
		char path[8];
	} addr = {AF_UNIX, "\0ia32so"};
	unsigned sa[] = {AF_UNIX, SOCK_STREAM, 0};
	long l = sc(1, sa);
	check(l >= 0, 3);
	unsigned ba[] = {(unsigned)l, (unsigned)&addr, 2 + 7};
	check(sc(2, ba) == 0, 4);
	unsigned la[] = {(unsigned)l, 1};
	check(sc(4, la) == 0, 5);
	unsigned ca[] = {AF_UNIX, SOCK_STREAM, 0};
	long c = sc(1, ca);
	unsigned cna[] = {(unsigned)c, (unsigned)&addr, 2 + 7};
	check(sc(3, cna) == 0, 6);
	unsigned aa[] = {(unsigned)l, 0, 0, 0, 8, 0};
	long acc = sc(18, aa);
	check(acc >= 0, 7);

	/* datagram pair for messages */
	int sv[2];
	unsigned pa[] = {AF_UNIX, SOCK_DGRAM, 0, (unsigned)sv};
	check(sc(8, pa) == 0, 8);
	char byte = 'x';
	struct iov32 big[2] = {{(unsigned)&byte, 0x80000000u}, {(unsigned)&byte, 0x80000000u}};
	struct msghdr32 m = {0, 0, (unsigned)big, 2, 0, 0, 0};
	unsigned ma[] = {(unsigned)sv[0], (unsigned)&m, 0};
	check(sc(16, ma) == -EMSGSIZE, 9);

	struct iov32 one = {(unsigned)&byte, 1};
	struct {
		struct cmsg32 h;
		int fds[2];
	} ctl = {{11, SOL_SOCKET, SCM_RIGHTS}, {0, 1}};
	m = (struct msghdr32){0, 0, (unsigned)&one, 1, (unsigned)&ctl, sizeof(ctl), 0};
	check(sc(16, ma) == -EINVAL, 10);

	/* two descriptors arrive whole in a 20-byte control buffer */
	ctl.h.len = sizeof(ctl);
	check(sc(16, ma) == 1, 11);
	struct {
		struct cmsg32 h;
		int fds[2];
	} got = {{0, 0, 0}, {-1, -1}};
	char in = 0;
	struct iov32 rv = {(unsigned)&in, 1};
	struct msghdr32 r = {0, 0, (unsigned)&rv, 1, (unsigned)&got, 20, 0};
	unsigned ra[] = {(unsigned)sv[1], (unsigned)&r, 0};
	check(sc(17, ra) == 1 && in == 'x', 12);
	check(got.h.len == 20 && got.h.level == SOL_SOCKET && got.h.type == SCM_RIGHTS, 13);
	check(got.fds[0] >= 0 && got.fds[1] >= 0, 14);
	check(!(r.flags & MSG_CTRUNC) && r.controllen == 20, 15);

	/* time-outs as two 32-bit values */
	int tv[2] = {5, 0};
	unsigned so[] = {(unsigned)sv[0], SOL_SOCKET, SO_RCVTIMEO, (unsigned)tv, 8};
	check(sc(14, so) == 0, 16);
	so[4] = 4;
	check(sc(14, so) == -EINVAL, 17);
	int back[2] = {-1, -1}, len = 8;
	unsigned go[] = {(unsigned)sv[0], SOL_SOCKET, SO_RCVTIMEO, (unsigned)back, (unsigned)&len};
	check(sc(15, go) == 0 && back[0] == 5 && back[1] == 0 && len == 8, 18);

	/* a filter in 32-bit layout; detaching twice */
	struct insn accept_all = {0x06, 0, 0, 0xffffffffu};
	struct fprog32 fp = {1, 0, (unsigned)&accept_all};
	unsigned fa[] = {(unsigned)sv[1], SOL_SOCKET, SO_ATTACH_FILTER, (unsigned)&fp, sizeof(fp)};
	check(sc(14, fa) == 0, 19);
	int dummy = 0;
	unsigned da[] = {(unsigned)sv[1], SOL_SOCKET, SO_DETACH_FILTER, (unsigned)&dummy, 4};
	check(sc(14, da) == 0, 20);
	check(sc(14, da) == -ENOENT, 21);
	fp.len = 0;
	check(sc(14, fa) == -EINVAL, 22);

	put("ia32_sockets: ok\n");
	return 0;
}

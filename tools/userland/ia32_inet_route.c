/*
 * Route add and delete from an i386 program on a PF_INET socket: the
 * 84-byte 32-bit route entry with its device-name pointer reaches the
 * routing table; level-0 options through the multiplexing call, a group
 * filter (option 48) too short for its 32-bit record refused. Prints "ia32_inet_route: ok" and exits 0; a failed check
 * exits with its number.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_inet_route";

#define ENODEV 19
#define EEXIST 17
#define ESRCH 3
#define AF_INET 2
#define SOCK_DGRAM 2
#define EINVAL 22

struct sockaddr_in32 {
	unsigned short family, port;
	unsigned addr;
	unsigned char zero[8];
};
struct rtentry32 {
	unsigned pad1;
	struct sockaddr_in32 dst, gateway, genmask;
	unsigned short flags, pad2;
	unsigned pad3, pad4;
	short metric;
	unsigned short pad5;
	unsigned dev;
	unsigned mtu, window;
	unsigned short irtt, pad6;
};
_Static_assert(sizeof(struct rtentry32) == 84, "32-bit route entry");

static long sc(int call, unsigned *args) { return sys2(IA32_NR_socketcall, call, (long)args); }
/* The call's result, and what it was when it is not the one wanted. */
static long route(int s, unsigned cmd, struct rtentry32 *rt, long want)
{
	long r = sys3(IA32_NR_ioctl, s, cmd, (long)rt);
	if (r != want) {
		put("ia32_inet_route: ioctl ");
		put_hex(cmd);
		put(" gave ");
		put_num(r);
		put("\n");
	}
	return r == want;
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	unsigned sa[] = {AF_INET, SOCK_DGRAM, 0};
	long s = sc(1, sa);
	check(s >= 0, 1);
	static char lo[] = "lo", none[] = "nosuchdev0";
	struct rtentry32 rt = {0};
	rt.dst = (struct sockaddr_in32){AF_INET, 0, 0x0000060a, {0}};     /* 10.6.0.0 */
	rt.genmask = (struct sockaddr_in32){AF_INET, 0, 0x0000ffff, {0}}; /* /16 */
	rt.flags = 1;							  /* up */
	rt.dev = (unsigned)none;
	check(route(s, 0x890B, &rt, -ENODEV), 2);
	rt.dev = (unsigned)lo;
	check(route(s, 0x890B, &rt, 0), 3);
	check(route(s, 0x890B, &rt, -EEXIST), 4);
	check(route(s, 0x890C, &rt, 0), 5);
	check(route(s, 0x890C, &rt, -ESRCH), 6);

	/* options: the default TTL reads 64, a 100-byte group filter is refused */
	int ttl = 0, len = sizeof(ttl);
	unsigned get[] = {(unsigned)s, 0, 2, (unsigned)&ttl, (unsigned)&len};
	check(sc(15, get) == 0 && ttl == 64 && len == 4, 7);
	static unsigned char filter[100];
	unsigned set[] = {(unsigned)s, 0, 48, (unsigned)filter, sizeof(filter)};
	check(sc(14, set) == -EINVAL, 8);
	put("ia32_inet_route: ok\n");
	return 0;
}

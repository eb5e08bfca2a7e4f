/*
 * A group filter from an i386 program through the socket call (102):
 * joined with option 42, set and read back with option 48 in the 32-bit
 * layout (the 128-byte addresses follow a 4-byte interface), and a record
 * too short for its header refused. lo (index 1) must be up. Prints
 * "ia32_mc_filter: ok" and exits 0; a failed check exits with its number.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_mc_filter";

#define EINVAL 22
#define AF_INET 2
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define MCAST_JOIN_GROUP 42
#define MCAST_MSFILTER 48

/* 128-byte socket address, 4-byte aligned as i386 lays it out. */
struct storage32 {
	unsigned short family, port;
	unsigned addr;
	unsigned char pad[120];
};
struct group_req32 {
	unsigned iface;
	struct storage32 group;
};
struct group_filter32 {
	unsigned iface;
	struct storage32 group;
	unsigned fmode, numsrc;
	struct storage32 src[2];
};
_Static_assert(sizeof(struct group_req32) == 132, "group_req32");
_Static_assert(sizeof(struct group_filter32) == 140 + 2 * 128, "group_filter32");

static long sc(int call, unsigned *args) { return sys2(IA32_NR_socketcall, call, (long)args); }

static unsigned be(unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; }

static void zero(void *p, unsigned n)
{
	for (unsigned char *b = p; n--;)
		*b++ = 0;
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	unsigned sa[3] = {AF_INET, SOCK_DGRAM, 0};
	int s = (int)sc(1, sa);
	check(s >= 0, 1);
	const unsigned group = be(239, 1, 2, 3);

	struct group_req32 gr;
	zero(&gr, sizeof(gr));
	gr.iface = 1;
	gr.group.family = AF_INET;
	gr.group.addr = group;
	unsigned join[] = {(unsigned)s, IPPROTO_IP, MCAST_JOIN_GROUP, (unsigned)&gr, sizeof(gr)};
	check(sc(14, join) == 0, 2);

	struct group_filter32 gf;
	zero(&gf, sizeof(gf));
	gf.iface = 1;
	gf.group.family = AF_INET;
	gf.group.addr = group;
	gf.fmode = 1; /* include */
	gf.numsrc = 2;
	for (int i = 0; i < 2; i++) {
		gf.src[i].family = AF_INET;
		gf.src[i].addr = be(10, 0, 0, 1 + i);
	}
	unsigned set[] = {(unsigned)s, IPPROTO_IP, MCAST_MSFILTER, (unsigned)&gf, sizeof(gf)};
	check(sc(14, set) == 0, 3);
	set[4] = 100;
	check(sc(14, set) == -EINVAL, 4);

	struct group_filter32 back;
	zero(&back, sizeof(back));
	back.iface = 1;
	back.group.family = AF_INET;
	back.group.addr = group;
	back.numsrc = 2;
	int len = sizeof(back);
	unsigned get[] = {(unsigned)s, IPPROTO_IP, MCAST_MSFILTER, (unsigned)&back, (unsigned)&len};
	check(sc(15, get) == 0, 5);
	check(len == 140 + 2 * 128, 6);
	check(back.fmode == 1 && back.numsrc == 2 && back.iface == 1, 7);
	check(back.src[0].family == AF_INET && back.src[0].addr == be(10, 0, 0, 1), 8);
	check(back.src[1].addr == be(10, 0, 0, 2), 9);

	put("ia32_mc_filter: ok\n");
	return 0;
}

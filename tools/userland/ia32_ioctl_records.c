/*
 * Records the 32-bit ioctl call rebuilds around the native one, from an
 * i386 program. The last datagram's time stamp on a UDP socket comes as
 * two 32-bit words, in microseconds and in nanoseconds, between the
 * guest's own clock readings around its arrival, and nothing after the 8
 * bytes is written; a socket that received nothing is refused. Then one
 * command of each converted family goes to the clock device named by
 * argv[1], which knows none of them: its own refusal comes back (not the
 * unknown command's) and the caller's record is left as it was. Prints
 * "ia32_ioctl_records: ok" and exits 0; a failed check exits with its
 * number. The loopback device must be up.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_ioctl_records";

#define AF_INET 2
#define SOCK_DGRAM 2
#define O_RDONLY 0
#define CLOCK_REALTIME 0
#define ENOENT 2
#define EFAULT 14
#define EINVAL 22
#define ENOTTY 25
#define SIOCGSTAMP 0x8906
#define SIOCGSTAMPNS 0x8907
#define CANARY 0x5a5aa5a5u

struct sockaddr_in32 {
	unsigned short family, port;
	unsigned addr;
	unsigned char zero[8];
};

struct pair32 {
	int sec, frac;
};

static long sc(int call, unsigned *args) { return sys2(IA32_NR_socketcall, call, (long)args); }
static long ioctl32(long fd, unsigned cmd, void *arg) { return sys3(IA32_NR_ioctl, fd, cmd, (long)arg); }
static long udp_socket(void)
{
	unsigned a[] = {AF_INET, SOCK_DGRAM, 0};
	return sc(1, a);
}

/* a <= b for two (seconds, fraction) pairs */
static int not_after(struct pair32 a, struct pair32 b) { return a.sec < b.sec || (a.sec == b.sec && a.frac <= b.frac); }

static void stamps(void)
{
	struct sockaddr_in32 addr = {AF_INET, 0, 0x0100007f, {0}}; /* 127.0.0.1 */
	int len = sizeof(addr);
	long r = udp_socket(), s = udp_socket();
	check(r >= 0 && s >= 0, 1);
	unsigned bind_args[] = {(unsigned)r, (unsigned)&addr, sizeof(addr)};
	check(sc(2, bind_args) == 0, 2);
	unsigned name_args[] = {(unsigned)r, (unsigned)&addr, (unsigned)&len};
	check(sc(6, name_args) == 0 && addr.port != 0, 3);

	unsigned int w[4] = {CANARY, CANARY, CANARY, CANARY};
	check(ioctl32(r, SIOCGSTAMP, w) == -ENOENT, 4);
	check(w[0] == CANARY && w[1] == CANARY && w[3] == CANARY, 5);

	struct pair32 tv0, tv1, ts0, ts1;
	check(sys2(IA32_NR_gettimeofday, (long)&tv0, 0) == 0, 6);
	check(sys2(IA32_NR_clock_gettime, CLOCK_REALTIME, (long)&ts0) == 0, 7);
	static char byte[1] = {'x'};
	unsigned send_args[] = {(unsigned)s, (unsigned)byte, 1, 0, (unsigned)&addr, sizeof(addr)};
	check(sc(11, send_args) == 1, 8);
	char got[4];
	unsigned recv_args[] = {(unsigned)r, (unsigned)got, sizeof(got), 0};
	check(sc(10, recv_args) == 1, 9);

	check(ioctl32(r, SIOCGSTAMP, w) == 0, 10);
	check(w[2] == CANARY && w[3] == CANARY, 11);
	unsigned int n[4] = {CANARY, CANARY, CANARY, CANARY};
	check(ioctl32(r, SIOCGSTAMPNS, n) == 0, 12);
	check(n[2] == CANARY && n[3] == CANARY, 13);
	check(sys2(IA32_NR_gettimeofday, (long)&tv1, 0) == 0, 14);
	check(sys2(IA32_NR_clock_gettime, CLOCK_REALTIME, (long)&ts1) == 0, 15);

	struct pair32 us = {(int)w[0], (int)w[1]}, ns = {(int)n[0], (int)n[1]};
	check(us.frac >= 0 && us.frac < 1000000 && ns.frac >= 0 && ns.frac < 1000000000, 16);
	check(not_after(tv0, us) && not_after(us, tv1), 17);
	check(not_after(ts0, ns) && not_after(ns, ts1), 18);
	/* one stamp, in two units */
	check(us.sec == ns.sec && us.frac == ns.frac / 1000, 19);
	sys1(IA32_NR_close, r);
	sys1(IA32_NR_close, s);
}

/* A command of each family, its 32-bit record; the words past the record
   are canaries. */
static const struct {
	unsigned int cmd, words;
} families[] = {
	{SIOCGSTAMP, 2},	     /* time stamp */
	{0x8008743F, 2},	     /* PPP idle times */
	{0x400C744D, 3},	     /* PPP compressor */
	{0x40087447, 2},	     /* PPP packet filter */
	{0xC00C4D04, 3},	     /* flash out-of-band read */
	{0xC00C4D03, 3},	     /* flash out-of-band write */
	{0x801C6D02, 7},	     /* tape status */
	{0x80046D03, 1},	     /* tape position */
	{0x80206F1C, 5},	     /* video event */
	{0x40106F1E, 2},	     /* video still picture */
	{0x40106F33, 2},	     /* video palette */
	{0x400C6181, 3},	     /* ATM */
	{0x40086183, 2},	     /* ATM buffer */
	{0x80246110, 3},	     /* SONET */
	{0x707, 2},		     /* I2C combined transfer */
	{0x720, 3},		     /* SMBus transfer */
	{0x60F, 2},		     /* printer time-out */
};

static void refusals(const char *clock)
{
	long fd = sys3(IA32_NR_open, (long)clock, O_RDONLY, 0);
	check(fd >= 0, 30);
	static unsigned int data[16];
	unsigned int rec[8 + 2];
	for (unsigned i = 0; i < sizeof(families) / sizeof(families[0]); i++) {
		unsigned int words = families[i].words;
		/* plausible records: small numbers, pointers to data */
		for (unsigned k = 0; k < 10; k++)
			rec[k] = k < words ? (k & 1 ? 1 : (unsigned)data) : CANARY;
		long err = ioctl32(fd, families[i].cmd, rec);
		if (err != -ENOTTY) {
			put_hex(families[i].cmd);
			put(": ");
			put_num(err);
			put("\n");
		}
		check(err == -ENOTTY, 31);
		for (unsigned k = 0; k < 10; k++)
			check(rec[k] == (k < words ? (k & 1 ? 1 : (unsigned)data) : CANARY), 32);
		/* records read before the call fault; those written after it
		   are refused first */
		err = ioctl32(fd, families[i].cmd, (void *)8);
		check(err == -EFAULT || err == -ENOTTY, 33);
	}
	/* a command of no family is the unknown one */
	check(ioctl32(fd, 0x80047a01, rec) == -EINVAL, 34);
	/* more I2C messages than a transfer may carry */
	rec[0] = (unsigned)data, rec[1] = 43;
	check(ioctl32(fd, 0x707, rec) == -EINVAL, 35);
	sys1(IA32_NR_close, fd);
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	check(argc == 2, 40);
	stamps();
	refusals(argv[1]);
	put("ia32_ioctl_records: ok\n");
	return 0;
}

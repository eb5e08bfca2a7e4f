/* /dev/input/mice with the kernel's test pointers: packets of large
 * motion, the wheel and five-button modes, button changes alone, an
 * empty non-blocking read, and the limit on pointing devices. */
#include "utest_util.h"

#define TESTPTR "/sys/module/testptr/parameters/"

static void testptrs(int n)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", n);
	CHECK(write_small(TESTPTR "devices", text) == 0);
}

/* Events as "type code value" triples, each list ended by a report. */
static void inject(const char *events)
{
	char text[256];
	snprintf(text, sizeof(text), "%s 0 0 0", events);
	CHECK(write_small(TESTPTR "inject", text) == 0);
}

static int open_mice(void)
{
	unlink("/mice_node");
	CHECK(mknod("/mice_node", S_IFCHR | 0600, makedev(13, 63)) == 0);
	int fd = open("/mice_node", O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0);
	return fd;
}

/* The next packet or answer is exactly these bytes. */
static void reads(int fd, const unsigned char *want, int n)
{
	unsigned char got[8];
	int r = (int)read(fd, got, sizeof(got));
	if (r != n || memcmp(got, want, (size_t)n)) {
		say("utest: mice read %d:", r);
		for (int i = 0; i < r; i++)
			say(" %02x", got[i]);
		say("\n");
	}
	CHECK(r == n && !memcmp(got, want, (size_t)n));
}

static void commands(int fd, const unsigned char *bytes, int n, unsigned char reply_id, int id_len)
{
	CHECK(write(fd, bytes, (size_t)n) == n);
	unsigned char ack = 0xfa;
	reads(fd, &ack, 1);
	unsigned char getid = 0xf2;
	CHECK(write(fd, &getid, 1) == 1);
	unsigned char id[2] = {0xfa, reply_id};
	reads(fd, id, id_len);
}

static void case_input_mice(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	testptrs(1);
	int fd = open_mice();
	unsigned char buf[8];
	errno = 0;
	CHECK(read(fd, buf, sizeof(buf)) == -1 && errno == EAGAIN);

	inject("2 0 300");
	static const unsigned char p127[] = {0x08, 127, 0}, p46[] = {0x08, 46, 0};
	reads(fd, p127, 3);
	reads(fd, p127, 3);
	reads(fd, p46, 3);
	inject("1 272 1");
	static const unsigned char left[] = {0x09, 0, 0}, none[] = {0x08, 0, 0};
	reads(fd, left, 3);
	inject("1 272 0");
	reads(fd, none, 3);

	static const unsigned char imps[] = {0xf3, 0xc8, 0xf3, 0x64, 0xf3, 0x50};
	commands(fd, imps, 6, 0x03, 2);
	inject("2 8 -1");
	static const unsigned char wheel[] = {0x08, 0, 0, 1};
	reads(fd, wheel, 4);
	close(fd);

	fd = open_mice();
	static const unsigned char imex[] = {0xf3, 0xc8, 0xf3, 0xc8, 0xf3, 0x50};
	commands(fd, imex, 6, 0x04, 2);
	inject("2 8 -9");
	static const unsigned char w7[] = {0x08, 0, 0, 7}, w2[] = {0x08, 0, 0, 2};
	reads(fd, w7, 4);
	reads(fd, w2, 4);
	close(fd);
	unlink("/mice_node");
	testptrs(0);
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* 31 pointers get their minors; the 32nd is refused (the log shows it). */
static void case_input_mice_limit(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	testptrs(32);
	char name[64];
	snprintf(name, sizeof(name), "/sys/class/input/mouse30");
	CHECK(path_exists(name));
	CHECK(!path_exists("/sys/class/input/mouse31"));
	testptrs(0);
	CHECK(!path_exists("/sys/class/input/mouse0"));
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

UTEST_CASES(input) = {
	{"input_mice", case_input_mice, 0},
	{"input_mice_limit", case_input_mice_limit, 0},
};

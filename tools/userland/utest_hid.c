/* hidraw on QEMU's usb-kbd (its only HID device): the descriptor and ids,
   raw reports to two readers, output reports, and the node after unplug. */
#include "utest_util.h"
#include <quarn/hiddev.h>
#include <quarn/hidraw.h>

/* Checked against the first six bytes of the ten-byte read in check_ioctls. */
static const unsigned char kbd_descriptor_start[] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01};

/* The node of a class device (its "dev" file), made at path once the
   device is there (within 10 seconds): 0 or -1. */
static int make_node_of(const char *dev_file, const char *path)
{
	/* Zeroed, and read with one byte to spare, so that sscanf below gets a terminated string. */
	char text[32] = "";
	struct stat st;
	/* Mounts sysfs only when no class tree is there yet; the mount is left in place for later
	   calls. */
	if (stat("/sys/class", &st) != 0 && mount("sysfs", "/sys", "sysfs", 0, NULL) != 0)
		return -1;
	int fd = -1;
	/* 100 tries of 100 ms give the 10 seconds. Any open error counts as "not there yet". */
	for (int i = 0; i < 100 && fd < 0; i++) {
		fd = open(dev_file, O_RDONLY);
		if (fd < 0)
			usleep(100000);
	}
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	unsigned int major, minor;
	if (n <= 0 || sscanf(text, "%u:%u", &major, &minor) != 2)
		return -1;
	/* A node left from an earlier run would make mknod fail with EEXIST; a missing one is fine, so
	   the result is ignored. */
	unlink(path);
	return mknod(path, S_IFCHR | 0600, makedev(major, minor));
}

static int make_node(const char *path) { return make_node_of("/sys/class/hidraw/hidraw0/dev", path); }

static void check_ioctls(int fd)
{
	int size = 0;
	CHECK(ioctl(fd, HIDRAW_GET_DESC_SIZE, &size) == 0 && size == 63);
	static struct hidraw_descriptor_record desc;
	/* The filler shows where the copy stops: with size 10 the call may write value[0] to value[9],
	   so value[10] must still be 0xee. The fill covers the size field too, so size is set after
	   it. */
	memset(&desc, 0xee, sizeof(desc));
	desc.size = 10;
	CHECK(ioctl(fd, HIDRAW_GET_DESC, &desc) == 0);
	CHECK(memcmp(desc.value, kbd_descriptor_start, sizeof(kbd_descriptor_start)) == 0);
	CHECK(desc.value[9] == 0x08 && desc.value[10] == 0xee);
	desc.size = 63;
	CHECK(ioctl(fd, HIDRAW_GET_DESC, &desc) == 0 && desc.value[62] == 0xc0);
	/* A size this large is refused, not cut down to the 63 bytes there are. */
	desc.size = 4096;
	errno = 0;
	CHECK(ioctl(fd, HIDRAW_GET_DESC, &desc) == -1 && errno == EINVAL);
	struct hidraw_info_record info;
	CHECK(ioctl(fd, HIDRAW_GET_INFO, &info) == 0);
	CHECK(info.bustype == 3 && info.vendor == 0x0627 && info.product == 0x0001);
	errno = 0;
	CHECK(ioctl(fd, 0x4804, 0) == -1 && errno == ENOTTY);
}

static void check_writes(int fd)
{
	/* Used for both refused lengths: a lone report number with no data, and 4097 bytes. */
	static unsigned char big[4097];
	errno = 0;
	CHECK(write(fd, big, 1) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(write(fd, big, sizeof(big)) == -1 && errno == EINVAL);
	/* Report 0, the LED byte: caps lock on, then off. */
	static const unsigned char caps[] = {0x00, 0x02}, none[] = {0x00, 0x00};
	/* The count returned includes the leading report number, hence 2 for one data byte. */
	CHECK(write(fd, caps, sizeof(caps)) == 2);
	CHECK(write(fd, none, sizeof(none)) == 2);
}

static void case_hidraw_keyboard(void)
{
	CHECK(make_node("/tmp/hidraw0") == 0);
	/* Both readers must be open before the key is sent, since each is to get its own copy of the
	   reports. The first blocks and so waits for the monitor; the second never waits. */
	int a = open("/tmp/hidraw0", O_RDWR), b = open("/tmp/hidraw0", O_RDONLY | O_NONBLOCK);
	CHECK(a >= 0 && b >= 0);
	check_ioctls(a);
	check_writes(a);
	unsigned char buf[16];
	errno = 0;
	/* Nothing is queued yet: the output reports written above do not come back as input. */
	CHECK(read(b, buf, sizeof(buf)) == -1 && errno == EAGAIN);
	say("utest: hid: send a key\n");
	static const unsigned char press[8] = {0, 0, 4, 0, 0, 0, 0, 0}, release[8] = {0};
	CHECK(read(a, buf, sizeof(buf)) == 8 && memcmp(buf, press, 8) == 0);
	CHECK(read(a, buf, sizeof(buf)) == 8 && memcmp(buf, release, 8) == 0);
	/* The second reader got both too; a short read takes one report's start. */
	struct pollfd p = {b, POLLIN, 0};
	CHECK(poll(&p, 1, 1000) == 1 && p.revents == POLLIN);
	/* The other five bytes of the press are dropped, not kept: the next read starts at the
	   release. */
	CHECK(read(b, buf, 3) == 3 && memcmp(buf, press, 3) == 0);
	CHECK(read(b, buf, sizeof(buf)) == 8 && memcmp(buf, release, 8) == 0);
	close(b);
	say("utest: hid: unplug\n");
	errno = 0;
	/* The blocked read is what waits for the unplug. After it, read gives EIO while write, ioctl
	   and a new open give ENODEV. */
	CHECK(read(a, buf, sizeof(buf)) == -1 && errno == EIO);
	p.fd = a;
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLERR | POLLHUP));
	errno = 0;
	CHECK(write(a, buf, 2) == -1 && errno == ENODEV);
	int size;
	errno = 0;
	CHECK(ioctl(a, HIDRAW_GET_DESC_SIZE, &size) == -1 && errno == ENODEV);
	close(a);
	errno = 0;
	/* The node still exists in /tmp, so the error is ENODEV for the missing device, not ENOENT. */
	CHECK(open("/tmp/hidraw0", O_RDONLY) == -1 && errno == ENODEV);
	unlink("/tmp/hidraw0");
}

/* Reads records until one holds (usage, value), within a few reads. */
static int saw_event(int fd, unsigned int usage, int value)
{
	/* Bounds the reads, not the time: at most 8 reads of 16 eight-byte records, and each one
	   blocks on a blocking descriptor. An error, end of file or partial record ends the search. */
	for (int n = 0; n < 8; n++) {
		struct hiddev_event_record ev[16];
		ssize_t got = read(fd, ev, sizeof(ev));
		if (got <= 0 || got % 8)
			return 0;
		for (ssize_t i = 0; i < got / 8; i++)
			if (ev[i].usage == usage && ev[i].value == value)
				return 1;
	}
	return 0;
}

static void check_hiddev_structure(int fd)
{
	int version = 0;
	CHECK(ioctl(fd, HIDDEV_GET_VERSION, &version) == 0 && version == 0x010004);
	struct hiddev_devinfo_record info;
	CHECK(ioctl(fd, HIDDEV_GET_DEVINFO, &info) == 0);
	CHECK(info.bustype == 3 && info.busnum >= 1 && info.devnum >= 2 && info.ifnum == 0);
	CHECK(info.vendor == 0x0627 && info.product == 0x0001 && info.num_applications == 1);
	/* The argument is the index, and the usage comes back as the return value: page 0x0001 in the
	   high half, usage 0x0002 in the low half. */
	CHECK(ioctl(fd, HIDDEV_GET_APPLICATION, 0) == 0x00010002);
	errno = 0;
	CHECK(ioctl(fd, HIDDEV_GET_APPLICATION, 1) == -1 && errno == EINVAL);
	struct hiddev_report_record r = {HIDDEV_REPORT_TYPE_INPUT, HIDDEV_REPORT_ID_FIRST, 0};
	CHECK(ioctl(fd, HIDDEV_GET_REPORT_INFO, &r) == 0 && r.report_id == 0 && r.num_fields == 2);
	/* Asks for the report after number 0; EINVAL shows that report 0 is the only input report. */
	r.report_id |= HIDDEV_REPORT_ID_NEXT;
	errno = 0;
	CHECK(ioctl(fd, HIDDEV_GET_REPORT_INFO, &r) == -1 && errno == EINVAL);
	struct hiddev_field_record f = {HIDDEV_REPORT_TYPE_INPUT, 0, 0};
	/* field_index goes in as 0 to choose the field and comes back as 4, so it must be set again
	   before the record is reused. */
	CHECK(ioctl(fd, HIDDEV_GET_FIELD_INFO, &f) == 0 && f.field_index == 4 && f.maxusage == 5);
	CHECK(f.application == 0x00010002 && f.physical == 0x00010001 && f.logical_maximum == 1);
	struct hiddev_usage_record u = {HIDDEV_REPORT_TYPE_INPUT, 0, 1, 0, 0, 0};
	CHECK(ioctl(fd, HIDDEV_GET_USAGE, &u) == 0 && u.value == 0);
	errno = 0;
	CHECK(ioctl(fd, HIDDEV_SET_USAGE, &u) == -1 && errno == EINVAL);
	/* Field 1, usage 0 resolves to the code that case_hiddev_mouse later looks for in the motion
	   events. */
	CHECK(ioctl(fd, HIDDEV_GET_USAGE_CODE, &u) == 0 && u.usage_code == 0x00010030);
	static struct hiddev_usage_multi_record m;
	m.uref = (struct hiddev_usage_record){HIDDEV_REPORT_TYPE_INPUT, 0, 1, 0, 0, 0};
	m.num_values = 1025;
	errno = 0;
	CHECK(ioctl(fd, HIDDEV_GET_USAGES, &m) == -1 && errno == EINVAL);
	/* Index 0xffffffff plus one value wraps to 0 in 32 bits, so a bound check on the sum alone
	   would let it through. */
	m.uref.usage_index = 0xffffffffu;
	m.num_values = 1;
	errno = 0;
	CHECK(ioctl(fd, HIDDEV_GET_USAGES, &m) == -1 && errno == EINVAL);
	/* The valid case: two values from index 1, so the last one read is index 2. */
	m.uref.usage_index = 1;
	m.num_values = 2;
	CHECK(ioctl(fd, HIDDEV_GET_USAGES, &m) == 0);
	char name[64] = "";
	/* This length counts the terminating null, 19 + 1 = 20; the string call below returns 14 for
	   14 characters, without it. */
	CHECK(ioctl(fd, HIDDEV_GET_NAME(sizeof(name)), name) == 20 && strcmp(name, "QEMU QEMU USB Mouse") == 0);
	int found = 0;
	/* The index of the product string is not assumed; an index that fails just does not match. */
	for (int index = 1; index < 8 && !found; index++) {
		struct hiddev_string_record s = {index, ""};
		int len = ioctl(fd, HIDDEV_GET_STRING, &s);
		found = len == 14 && strcmp(s.value, "QEMU USB Mouse") == 0;
	}
	CHECK(found);
}

/* The 32-bit entry: int 0x80 from this program, records in its low memory. */
static long hiddev_ioctl32(int fd, unsigned int cmd, void *arg)
{
	/* Call 54 is ioctl in the i386 table. No C library wrapper is involved, so a failure comes
	   back as a negative error number and errno is untouched. */
	long r;
	__asm__ volatile("int $0x80"
			 : "=a"(r)
			 : "a"(54L), "b"((long)fd), "c"((long)cmd), "d"((long)(unsigned long)arg)
			 : "memory", "r8", "r9", "r10", "r11");
	return r;
}

static void check_hiddev_ia32(int fd)
{
	/* Static because the 32-bit entry takes 32-bit pointers: records on a 64-bit stack would lie
	   out of its reach. */
	static int version;
	static struct hiddev_devinfo_record native, info;
	static struct hiddev_report_record r;
	CHECK(hiddev_ioctl32(fd, HIDDEV_GET_VERSION, &version) == 0 && version == 0x010004);
	CHECK(ioctl(fd, HIDDEV_GET_DEVINFO, &native) == 0);
	/* The record must have the same bytes through both entries. */
	CHECK(hiddev_ioctl32(fd, HIDDEV_GET_DEVINFO, &info) == 0 && memcmp(&info, &native, sizeof(info)) == 0);
	r = (struct hiddev_report_record){HIDDEV_REPORT_TYPE_INPUT, HIDDEV_REPORT_ID_FIRST, 0};
	CHECK(hiddev_ioctl32(fd, HIDDEV_GET_REPORT_INFO, &r) == 0 && r.num_fields == 2);
	/* Here the null pointer is application index 0, not an address. */
	CHECK(hiddev_ioctl32(fd, HIDDEV_GET_APPLICATION, (void *)0) == 0x00010002);
	CHECK(hiddev_ioctl32(fd, 0x4813, &r) == -EINVAL);
}

static void case_hiddev_mouse(void)
{
	CHECK(make_node_of("/sys/class/usb/hiddev0/dev", "/tmp/hiddev0") == 0);
	int fd = open("/tmp/hiddev0", O_RDWR);
	CHECK(fd >= 0);
	check_hiddev_structure(fd);
	check_hiddev_ia32(fd);
	run_ia32_checker("ia32_hiddev");
	/* Value 2 alone is refused, while 3 is accepted below: the second flag needs the first. */
	int flags = 2;
	errno = 0;
	CHECK(ioctl(fd, HIDDEV_SET_FLAGS, &flags) == -1 && errno == EINVAL);
	char buf[512];
	/* Seven bytes cannot hold one eight-byte record, so the read returns 0 at once instead of
	   waiting for an event. */
	CHECK(read(fd, buf, 7) == 0);
	errno = 0;
	CHECK(write(fd, buf, 8) == -1 && errno == EINVAL);
	say("utest: hid: move the mouse\n");
	/* Must run while the flags are still 0, because saw_event expects eight-byte records; with
	   flags 3 they are 24 bytes long. */
	CHECK(saw_event(fd, 0x00010030, 10));
	flags = 3;
	CHECK(ioctl(fd, HIDDEV_SET_FLAGS, &flags) == 0);
	flags = 0;
	CHECK(ioctl(fd, HIDDEV_GET_FLAGS, &flags) == 0 && flags == 3);
	say("utest: hid: move it again\n");
	struct hiddev_usage_record recs[16];
	ssize_t got = read(fd, recs, sizeof(recs));
	CHECK(got > 0 && got % 24 == 0);
	int reports = 0, x = 0;
	for (ssize_t i = 0; i < got / 24; i++) {
		/* An all-ones field index marks a record for a whole report rather than for one usage. */
		reports += recs[i].field_index == 0xffffffffu;
		x += recs[i].usage_code == 0x00010030 && recs[i].value == 10;
	}
	CHECK(reports >= 1 && x >= 1);
	say("utest: hid: unplug\n");
	/* Drains the records still queued, then blocks until the unplug ends the read with EIO. */
	while ((got = read(fd, recs, sizeof(recs))) > 0) {
	}
	CHECK(got == -1 && errno == EIO);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLERR | POLLHUP));
	int version;
	errno = 0;
	CHECK(ioctl(fd, HIDDEV_GET_VERSION, &version) == -1 && errno == EIO);
	close(fd);
	unlink("/tmp/hiddev0");
}

/* /dev/input/mice on QEMU's usb-mouse, with a hidraw reader of the same
   reports beside it. One packet from the blocking reader: its length,
   bytes printed. */
static int mice_packet(int fd, unsigned char *got)
{
	int r = (int)read(fd, got, 8);
	say("utest: hid: packet");
	for (int i = 0; i < r; i++)
		say(" %02x", got[i]);
	say("\n");
	return r;
}

static int packet_is(int fd, const unsigned char *want, int n)
{
	unsigned char got[8];
	/* The length is compared first, so a failed or short read never reaches memcmp with unset
	   bytes. */
	return mice_packet(fd, got) == n && !memcmp(got, want, (size_t)n);
}

static void case_usb_mice(void)
{
	CHECK(make_node("/tmp/hidraw0") == 0); /* the mouse is there */
	int raw = open("/tmp/hidraw0", O_RDONLY);
	CHECK(raw >= 0);
	unlink("/mice_node");
	/* The fixed device number of /dev/input/mice, so no sysfs lookup is needed. */
	CHECK(mknod("/mice_node", S_IFCHR | 0600, makedev(13, 63)) == 0);
	int fd = open("/mice_node", O_RDWR);
	CHECK(fd >= 0);
	static const unsigned char move[] = {0x08, 0x0a, 0x05}, left[] = {0x09, 0, 0}, none[] = {0x08, 0, 0};
	say("utest: hid: mouse_move 10 -5\n");
	CHECK(packet_is(fd, move, 3));
	unsigned char report[16];
	/* The raw report keeps the device's sign, 0xfb for -5, while the mice packet above has 5: its
	   vertical axis points the other way. */
	CHECK(read(raw, report, sizeof(report)) == 4 && report[1] == 0x0a && report[2] == 0xfb);
	close(raw);
	unlink("/tmp/hidraw0");
	say("utest: hid: mouse_button 1\n");
	CHECK(packet_is(fd, left, 3));
	say("utest: hid: mouse_button 0\n");
	CHECK(packet_is(fd, none, 3));
	say("utest: hid: mouse_move 300 0\n");
	int dx = 0;
	unsigned char got[8];
	/* One packet carries at most 127, so 300 arrives in parts, for example 127 + 127 + 46. The
	   loop stops at 300, as a further read would block. */
	for (int n = 0; n < 8 && dx < 300; n++) {
		CHECK(mice_packet(fd, got) == 3 && got[0] == 0x08 && got[1] <= 127 && got[2] == 0);
		dx += got[1];
	}
	CHECK(dx == 300);
	static const unsigned char imps[] = {0xf3, 0xc8, 0xf3, 0x64, 0xf3, 0x50}, getid = 0xf2;
	CHECK(write(fd, imps, sizeof(imps)) == (ssize_t)sizeof(imps));
	static const unsigned char ack = 0xfa, id3[] = {0xfa, 0x03};
	/* Six bytes in one write leave a single acknowledgement to read, not six. */
	CHECK(packet_is(fd, &ack, 1));
	CHECK(write(fd, &getid, 1) == 1);
	CHECK(packet_is(fd, id3, 2));
	say("utest: hid: mouse_move 0 0 1\n"); /* QEMU's wheel step up reads as -1 */
	/* After the sequence above, packets have a fourth byte for the wheel; 0xff is -1. */
	CHECK(mice_packet(fd, got) == 4 && got[0] == 0x08 && got[3] == 0xff);
	close(fd);
	unlink("/mice_node");
}

UTEST_CASES(hid) = {
	/* Needs a usb-kbd as the only HID device, and a monitor that types and unplugs. */
	{"hidraw_keyboard", case_hidraw_keyboard, 1},
	/* Needs a usb-mouse as the only HID device, forced onto hiddev, and a
	   monitor that moves it and unplugs it. */
	{"hiddev_mouse", case_hiddev_mouse, 1},
	/* Needs a usb-mouse and a monitor that moves it and presses its button. */
	{"usb_mice", case_usb_mice, 1},
};

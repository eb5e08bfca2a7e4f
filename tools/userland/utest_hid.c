/* hidraw on QEMU's usb-kbd (its only HID device): the descriptor and ids,
   raw reports to two readers, output reports, and the node after unplug. */
#include "utest_util.h"
#include <quarn/hidraw.h>

static const unsigned char kbd_descriptor_start[] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01};

/* The node of /sys/class/hidraw/hidraw0, made at path once the device is
   there (within 10 seconds): 0 or -1. */
static int make_node(const char *path)
{
	char text[32] = "";
	struct stat st;
	if (stat("/sys/class", &st) != 0 && mount("sysfs", "/sys", "sysfs", 0, NULL) != 0)
		return -1;
	int fd = -1;
	for (int i = 0; i < 100 && fd < 0; i++) {
		fd = open("/sys/class/hidraw/hidraw0/dev", O_RDONLY);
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
	unlink(path);
	return mknod(path, S_IFCHR | 0600, makedev(major, minor));
}

static void check_ioctls(int fd)
{
	int size = 0;
	CHECK(ioctl(fd, HIDRAW_GET_DESC_SIZE, &size) == 0 && size == 63);
	static struct hidraw_descriptor_record desc;
	memset(&desc, 0xee, sizeof(desc));
	desc.size = 10;
	CHECK(ioctl(fd, HIDRAW_GET_DESC, &desc) == 0);
	CHECK(memcmp(desc.value, kbd_descriptor_start, sizeof(kbd_descriptor_start)) == 0);
	CHECK(desc.value[9] == 0x08 && desc.value[10] == 0xee);
	desc.size = 63;
	CHECK(ioctl(fd, HIDRAW_GET_DESC, &desc) == 0 && desc.value[62] == 0xc0);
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
	static unsigned char big[4097];
	errno = 0;
	CHECK(write(fd, big, 1) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(write(fd, big, sizeof(big)) == -1 && errno == EINVAL);
	/* Report 0, the LED byte: caps lock on, then off. */
	static const unsigned char caps[] = {0x00, 0x02}, none[] = {0x00, 0x00};
	CHECK(write(fd, caps, sizeof(caps)) == 2);
	CHECK(write(fd, none, sizeof(none)) == 2);
}

static void case_hidraw_keyboard(void)
{
	CHECK(make_node("/tmp/hidraw0") == 0);
	int a = open("/tmp/hidraw0", O_RDWR), b = open("/tmp/hidraw0", O_RDONLY | O_NONBLOCK);
	CHECK(a >= 0 && b >= 0);
	check_ioctls(a);
	check_writes(a);
	unsigned char buf[16];
	errno = 0;
	CHECK(read(b, buf, sizeof(buf)) == -1 && errno == EAGAIN);
	say("utest: hid: send a key\n");
	static const unsigned char press[8] = {0, 0, 4, 0, 0, 0, 0, 0}, release[8] = {0};
	CHECK(read(a, buf, sizeof(buf)) == 8 && memcmp(buf, press, 8) == 0);
	CHECK(read(a, buf, sizeof(buf)) == 8 && memcmp(buf, release, 8) == 0);
	/* The second reader got both too; a short read takes one report's start. */
	struct pollfd p = {b, POLLIN, 0};
	CHECK(poll(&p, 1, 1000) == 1 && p.revents == POLLIN);
	CHECK(read(b, buf, 3) == 3 && memcmp(buf, press, 3) == 0);
	CHECK(read(b, buf, sizeof(buf)) == 8 && memcmp(buf, release, 8) == 0);
	close(b);
	say("utest: hid: unplug\n");
	errno = 0;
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
	CHECK(open("/tmp/hidraw0", O_RDONLY) == -1 && errno == ENODEV);
	unlink("/tmp/hidraw0");
}

UTEST_CASES(hid) = {
	/* Needs a usb-kbd as the only HID device, and a monitor that types and unplugs. */
	{"hidraw_keyboard", case_hidraw_keyboard, 1},
};

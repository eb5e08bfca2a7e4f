/* The mass-storage driver's activity callback seen through the test
 * module "qusbled" on a usb-storage disk at root port 1, or behind a hub
 * at root port 2 (device 2.4): the registration rules hold, each command
 * read from the disk gives one start and one end with the root port and
 * the bus, and the disk still reads after the module went. */
#include "utest_util.h"

#define QUSBLED "/sys/module/qusbled/parameters/"

static int qusbled_param(const char *name)
{
	char path[128], text[32] = "";
	snprintf(path, sizeof(path), QUSBLED "%s", name);
	CHECK(read_small(path, text, sizeof(text)) > 0);
	return atoi(text);
}

static int qusbled_load(void)
{
	struct utsname u;
	char path[128];
	static char image[1 << 20];
	CHECK(uname(&u) == 0);
	snprintf(path, sizeof(path), "/lib/modules/%s/qusbled.ko", u.release);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > 0);
	return (int)syscall(SYS_init_module, image, (unsigned long)len, "");
}

/* Reads 4 KiB at a fresh offset, so that the page cache cannot answer. */
static void read_disk(int fd, int round)
{
	static char buf[4096];
	CHECK(pread(fd, buf, sizeof(buf), (off_t)round * (1 << 20)) == (ssize_t)sizeof(buf));
}

static void activity_callback_at(int root_port)
{
	CHECK(mount_sys() >= 0);
	/* The disk comes once the driver's scan found it. */
	(void)mknod("/dev/sda", S_IFBLK | 0600, makedev(8, 0));
	int fd = -1;
	for (int i = 0; i < 150 && fd < 0; i++) {
		fd = open("/dev/sda", O_RDONLY);
		if (fd < 0)
			usleep(100000);
	}
	CHECK(fd >= 0);
	read_disk(fd, 1);
	CHECK(qusbled_load() == 0);
	CHECK(qusbled_param("rules") == 1);
	int starts = qusbled_param("starts"), ends = qusbled_param("ends");
	read_disk(fd, 2);
	read_disk(fd, 3);
	int more = qusbled_param("starts") - starts;
	CHECK(more >= 2);
	CHECK(qusbled_param("ends") - ends == more);
	CHECK(qusbled_param("port") == root_port);
	CHECK(qusbled_param("bus") == 1);
	CHECK(syscall(SYS_delete_module, "qusbled", O_NONBLOCK) == 0);
	read_disk(fd, 4);
	close(fd);
}

static void case_usb_activity_callback(void) { activity_callback_at(1); }
static void case_usb_activity_callback_behind_hub(void) { activity_callback_at(2); }

UTEST_CASES(usb_storage) = {
	{"usb_activity_callback", case_usb_activity_callback, 1},
	{"usb_activity_callback_behind_hub", case_usb_activity_callback_behind_hub, 1},
};

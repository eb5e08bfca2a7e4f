/* The driver model: sysfs, the PnP bus, docking, device classes, firmware loading. */
#include "utest_util.h"

/* sysfs as a program sees it: the slab cache files through their alias
 * link, and a parameter file that refuses what its type cannot take. */
static void case_sysfs_files(void)
{
	CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	char buf[64] = {0};
	int fd = open("/sys/kernel/slab/kmalloc-64/object_size", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) == 3 && !memcmp(buf, "64\n", 3));
	close(fd);
	fd = open("/sys/module/printk/parameters/time", O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, "2", 1) == -1 && errno == EINVAL);
	close(fd);
	DIR *d = opendir("/sys/kernel");
	CHECK(d != NULL);
	int seen = 0;
	for (struct dirent *e; (e = readdir(d));)
		if (!strcmp(e->d_name, "slab"))
			seen |= 1;
		else if (!strcmp(e->d_name, "uevent_helper"))
			seen |= 2;
	closedir(d);
	CHECK(seen == 3);
	CHECK(umount("/sys") == 0);
}

/* Devices and drivers (PnP bus, firmware loading). */

/* The PnP bus is there with its board driver, and no protocol adds a device. */
static void case_pnp_bus(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	struct stat st;
	CHECK(stat("/sys/bus/pnp/drivers/system", &st) == 0 && S_ISDIR(st.st_mode));
	DIR *d = opendir("/sys/bus/pnp/devices");
	CHECK(d != NULL);
	int entries = 0;
	for (struct dirent *e; (e = readdir(d));)
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			entries++;
	closedir(d);
	CHECK(entries == 0);
	CHECK(!mounted || umount("/sys") == 0);
}

/* The dock station of the test SSDT: an empty write to "undock" is
 * refused; a real one undocks it. */
static int read_dock_file(const char *path, char *buf, size_t n)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t got = read(fd, buf, n - 1);
	close(fd);
	buf[got > 0 ? got : 0] = 0;
	return got > 0 ? 0 : -1;
}

static void case_dock_undock(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	char buf[16];
	CHECK(read_dock_file("/sys/devices/platform/dock.0/docked", buf, sizeof(buf)) == 0 && !strcmp(buf, "1\n"));
	int fd = open("/sys/devices/platform/dock.0/undock", O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, "", 0) == -1 && errno == EINVAL);
	CHECK(read_dock_file("/sys/devices/platform/dock.0/flags", buf, sizeof(buf)) == 0 && !strcmp(buf, "0\n"));
	CHECK(write(fd, "1", 1) == 1);
	close(fd);
	CHECK(read_dock_file("/sys/devices/platform/dock.0/docked", buf, sizeof(buf)) == 0 && !strcmp(buf, "0\n"));
	CHECK(read_dock_file("/sys/devices/platform/dock.0/flags", buf, sizeof(buf)) == 0 && !strcmp(buf, "0\n"));
	CHECK(!mounted || umount("/sys") == 0);
}

/* The classes that start-up registers for drivers to fill. */
static void case_driver_classes(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	static const char *const dirs[] = {"/sys/class/firmware", "/sys/class/power_supply", "/sys/class/thermal",
					   "/sys/class/dma"};
	struct stat st;
	for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++)
		CHECK(stat(dirs[i], &st) == 0 && S_ISDIR(st.st_mode));
	char buf[16] = "";
	int fd = open("/sys/class/firmware/timeout", O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, sizeof(buf) - 1) == 3 && !strcmp(buf, "60\n"));
	close(fd);
	CHECK(!mounted || umount("/sys") == 0);
}

static unsigned int fw_crc32(const unsigned char *p, size_t n)
{
	unsigned int crc = ~0u;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320u & -(crc & 1));
	}
	return ~crc;
}

static int fw_put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int fw_get(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = 0;
	return (int)n;
}

/* Asks the fixture for "qtest.bin" and waits for the loading device. */
static void fw_request(void)
{
	CHECK(fw_put("/sys/kernel/qtest_firmware/request", "1") == 0);
	struct stat st;
	int tries = 0;
	while (stat("/sys/class/firmware/qtest.0/loading", &st) != 0 && tries++ < 200)
		usleep(10000);
	CHECK(tries < 200);
}

/* The fixture's answer once the request has ended. */
static void fw_result(char *buf, size_t size)
{
	for (int tries = 0; tries < 500; tries++) {
		CHECK(fw_get("/sys/kernel/qtest_firmware/result", buf, size) > 0);
		if (strcmp(buf, "pending\n"))
			return;
		usleep(10000);
	}
	CHECK(!"the request never ended");
}

/* A loader in user space answers the fixture's request for "qtest.bin". */
static void case_firmware_loading(void)
{
	static const char loading[] = "/sys/class/firmware/qtest.0/loading";
	static const char data_file[] = "/sys/class/firmware/qtest.0/data";
	static const char timeout[] = "/sys/class/firmware/timeout";
	char buf[256];
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	CHECK(fw_get(timeout, buf, sizeof(buf)) > 0 && !strcmp(buf, "60\n"));

	/* The event's variables, a gap that reads as zeros, then a whole image
	 * in pieces after a restart. */
	fw_request();
	CHECK(fw_get("/sys/class/firmware/qtest.0/uevent", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "FIRMWARE=qtest.bin\n") && strstr(buf, "TIMEOUT=60\n"));
	CHECK(fw_put(loading, "1") == 0);
	CHECK(fw_get(loading, buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	int fd = open(data_file, O_RDWR);
	CHECK(fd >= 0);
	CHECK(pwrite(fd, "0123456789", 10, 0) == 10);
	CHECK(pwrite(fd, "tail", 4, 8192) == 4);
	static unsigned char gap[8182], image[5000];
	char want[64];
	memset(gap, 0xa5, sizeof(gap));
	for (size_t got = 0; got < sizeof(gap);) { /* a page per read */
		ssize_t n = pread(fd, gap + got, sizeof(gap) - got, (off_t)(10 + got));
		CHECK(n > 0);
		got += (size_t)n;
	}
	for (size_t i = 0; i < sizeof(gap); i++)
		CHECK(gap[i] == 0);
	CHECK(fw_put(loading, "1") == 0); /* starts again from nothing */
	for (size_t i = 0; i < sizeof(image); i++)
		image[i] = (unsigned char)(i * 7 + i / 256);
	for (size_t off = 0; off < sizeof(image); off += 1200) {
		size_t n = sizeof(image) - off < 1200 ? sizeof(image) - off : 1200;
		CHECK(pwrite(fd, image + off, n, (off_t)off) == (ssize_t)n);
	}
	CHECK(fw_put(loading, "0") == 0);
	fw_result(buf, sizeof(buf));
	errno = 0;
	CHECK(pread(fd, want, 16, 0) == -1 && errno == ENODEV); /* the device is gone */
	close(fd);
	snprintf(want, sizeof(want), "5000 %08x\n", fw_crc32(image, sizeof(image)));
	CHECK(!strcmp(buf, want));

	/* A bad value fails the request. */
	fw_request();
	CHECK(fw_put(loading, "2") == 0);
	fw_result(buf, sizeof(buf));
	CHECK(!strcmp(buf, "-2\n"));

	/* Only a writer with the raw-I/O capability (17) may write the image. */
	fw_request();
	CHECK(fw_put(loading, "1") == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		unsigned int header[2] = {0x19980330, 0}, sets[3];
		CHECK(syscall(SYS_capget, header, sets) == 0);
		sets[0] &= ~(1u << 17);
		CHECK(syscall(SYS_capset, header, sets) == 0);
		int cfd = open(data_file, O_WRONLY);
		CHECK(cfd >= 0);
		errno = 0;
		CHECK(pwrite(cfd, "x", 1, 0) == -1 && errno == EPERM);
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(fw_put(loading, "-1") == 0);
	fw_result(buf, sizeof(buf));
	CHECK(!strcmp(buf, "-2\n"));

	/* An image past what the buffer size can hold ends the load. */
	fw_request();
	CHECK(fw_put(loading, "1") == 0);
	fd = open(data_file, O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(pwrite(fd, "x", 1, (off_t)1 << 31) == -1 && errno == ENOMEM);
	close(fd);
	fw_result(buf, sizeof(buf));
	CHECK(!strcmp(buf, "-2\n"));

	/* Nobody answers: the time limit ends the request. */
	CHECK(fw_put(timeout, "1") == 0);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	fw_request();
	fw_result(buf, sizeof(buf));
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	CHECK(!strcmp(buf, "-2\n"));
	CHECK(ms >= 900 && ms < 4000);
	CHECK(fw_put(timeout, "-5") == 0);
	CHECK(fw_get(timeout, buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
	CHECK(fw_put(timeout, "60") == 0);
	CHECK(!mounted || umount("/sys") == 0);
}

UTEST_CASES(driver) = {
	{"sysfs_files", case_sysfs_files, 0},
	/* Devices and drivers (PnP bus, firmware loading). */
	{"pnp_bus", case_pnp_bus, 0},
	{"dock_undock", case_dock_undock, 1},
	{"driver_classes", case_driver_classes, 0},
	/* Needs the test image's firmware fixture. */
	{"firmware_loading", case_firmware_loading, 0},
};

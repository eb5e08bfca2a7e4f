/* PCI: configuration space, BAR files, new device ids. */
#include "utest_util.h"

/* A function's BAR and ROM files: edu at 00:08.0 and the e1000 at 00:03.0
 * of the pc machine. */
/* A function's configuration bytes through its sysfs "config" file and
 * its /proc/bus/pci file, at every start and at lengths that take every
 * split into byte, word and dword accesses (an odd start, a 2-byte tail):
 * each read gives the bytes one-byte reads give, and those start with the
 * e1000's vendor and device. */
static void check_config_file(const char *path)
{
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	unsigned char ref[256], got[256];
	for (int i = 0; i < 256; i++)
		CHECK(pread(fd, &ref[i], 1, i) == 1);
	CHECK(ref[0] == 0x86 && ref[1] == 0x80 && ref[2] == 0x0e && ref[3] == 0x10);
	for (int off = 0; off < 256; off++)
		for (int len = 1; len <= 11 && off + len <= 256; len++) {
			memset(got, 0xa5, sizeof(got));
			if (pread(fd, got, len, off) != len || memcmp(got, ref + off, len)) {
				printf("utest: %s: read of %d at %d differs\n", path, len, off);
				CHECK(0);
			}
		}
	/* Whole and tail reads, and a read at the end. */
	CHECK(pread(fd, got, 256, 0) == 256 && memcmp(got, ref, 256) == 0);
	CHECK(pread(fd, got, 64, 250) == 6 && memcmp(got, ref + 250, 6) == 0);
	CHECK(pread(fd, got, 4, 256) == 0);
	CHECK(close(fd) == 0);
}

static void case_pci_config_reads_every_byte(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	mount_proc();
	check_config_file("/sys/bus/pci/devices/0000:00:03.0/config");
	check_config_file("/proc/bus/pci/00/03.0");
	if (mounted)
		CHECK(umount("/sys") == 0);
}

static void case_pci_bar_files(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int fd = open("/sys/bus/pci/devices/0000:00:08.0/resource0", O_RDWR);
	CHECK(fd >= 0);
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_size == 1 << 20);
	volatile unsigned int *regs = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(regs != MAP_FAILED);
	CHECK(regs[0] == 0x010000ed);
	/* The liveness register answers the inverse of what it was given. */
	regs[1] = 0x12345678;
	CHECK(regs[1] == ~0x12345678u);
	CHECK(munmap((void *)regs, 4096) == 0);
	/* Two pages from the last one run past the BAR. */
	CHECK(mmap(NULL, 2 * 4096, PROT_READ, MAP_SHARED, fd, 255 * 4096) == MAP_FAILED && errno == EINVAL);
	CHECK(close(fd) == 0);
	/* The /proc file maps by bus address, memory kind only, and only
	 * with the raw-I/O right. */
	unsigned long long bar0 = 0;
	FILE *res = fopen("/sys/bus/pci/devices/0000:00:08.0/resource", "r");
	CHECK(res && fscanf(res, "%llx", &bar0) == 1 && fclose(res) == 0 && bar0);
	mount_proc();
	int pfd = open("/proc/bus/pci/00/08.0", O_RDWR);
	CHECK(pfd >= 0);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, pfd, (off_t)bar0) == MAP_FAILED && errno == EINVAL);
	CHECK(ioctl(pfd, 0x50434900) == 0);
	CHECK(ioctl(pfd, 0x50434999) == -1 && errno == EINVAL);
	CHECK(ioctl(pfd, 0x50434902) == 0);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, pfd, (off_t)bar0 + (1 << 20)) == MAP_FAILED && errno == EINVAL);
	volatile unsigned int *pregs = mmap(NULL, 4096, PROT_READ, MAP_SHARED, pfd, (off_t)bar0);
	CHECK(pregs != MAP_FAILED && pregs[0] == 0x010000ed);
	CHECK(munmap((void *)pregs, 4096) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK(setuid(65534) == 0);
		int u = open("/proc/bus/pci/00/08.0", O_RDONLY);
		CHECK(u >= 0 && ioctl(u, 0x50434902) == 0);
		CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, u, (off_t)bar0) == MAP_FAILED && errno == EPERM);
		_exit(0);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(close(pfd) == 0);
	/* No file for a BAR the function does not have. */
	CHECK(access("/sys/bus/pci/devices/0000:00:08.0/resource1", F_OK) == -1 && errno == ENOENT);

	fd = open("/sys/bus/pci/devices/0000:00:03.0/rom", O_RDWR);
	CHECK(fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0);
	static unsigned char rom[1 << 20];
	CHECK(pread(fd, rom, 16, 0) == -1 && errno == EINVAL);
	CHECK(pwrite(fd, "1", 1, 0) == 1);
	ssize_t got = 0, n;
	while ((n = pread(fd, rom + got, 65536, got)) > 0)
		got += n;
	CHECK(n == 0 && got > 0 && got <= st.st_size && got % 512 == 0);
	CHECK(rom[0] == 0x55 && rom[1] == 0xaa);
	CHECK(pwrite(fd, "0\n", 2, 0) == 2);
	CHECK(pread(fd, rom, 16, 0) == -1 && errno == EINVAL);
	CHECK(close(fd) == 0);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* Benchmark: a 256-byte read of the host bridge's "config" file from a user
 * program (run under -icount shift=0). */
static void case_bench_pci_config(void)
{
	enum { RUNS = 1001 };
	static unsigned long long samples[RUNS];
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int fd = open("/sys/bus/pci/devices/0000:00:00.0/config", O_RDONLY);
	CHECK(fd >= 0);
	unsigned char buf[256];
	int n = 0;
	for (int i = 0; i < RUNS && fd >= 0; i++) {
		unsigned long long t0 = tsc();
		ssize_t got = pread(fd, buf, sizeof(buf), 0);
		samples[n] = tsc() - t0;
		if (got != (ssize_t)sizeof(buf))
			break;
		n++;
	}
	CHECK(n == RUNS);
	if (fd >= 0)
		CHECK(close(fd) == 0);
	if (n)
		bench_report("256-byte read of a function's config file", samples, n);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* "new_id" hands the test driver (drivers/pci/tests) edu's identifiers, and
 * the driver core binds it at once; only the administrator may write it. */
static void case_pci_new_id(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	const char *new_id = "/sys/bus/pci/drivers/pci-idtest/new_id";
	char link[256];
	CHECK(readlink("/sys/bus/pci/devices/0000:00:08.0/driver", link, sizeof(link)) == -1 && errno == ENOENT);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK(setuid(65534) == 0);
		CHECK(open(new_id, O_WRONLY) == -1 && errno == EACCES);
		_exit(0);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int fd = open(new_id, O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, "1234", 4) == -1 && errno == EINVAL);
	CHECK(readlink("/sys/bus/pci/devices/0000:00:08.0/driver", link, sizeof(link)) == -1);
	CHECK(write(fd, "1234 11e8", 9) == 9);
	CHECK(close(fd) == 0);
	ssize_t n = readlink("/sys/bus/pci/devices/0000:00:08.0/driver", link, sizeof(link) - 1);
	CHECK(n > 0);
	link[n > 0 ? n : 0] = 0;
	CHECK(strstr(link, "/pci-idtest") != NULL);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

UTEST_CASES(pci) = {
	/* Needs edu at 00:08.0. */
	{"pci_bar_files", case_pci_bar_files, 1},
	{"bench_pci_config", case_bench_pci_config, 1},
	{"pci_new_id", case_pci_new_id, 1},
	/* Needs the e1000 at 00:03.0 (the pc machine's network card). */
	{"pci_config_reads_every_byte", case_pci_config_reads_every_byte, 1},
};

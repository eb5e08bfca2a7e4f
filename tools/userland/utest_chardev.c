/* Character devices: the memory and random devices, the RTC, the HPET, the i8237, AGP, input. */
#include "utest_util.h"

/* The memory devices: a sink, a source of zeros and a full disk. */
static void case_mem_devices(void)
{
	char buf[300];
	int fd = open("/dev/null", O_RDWR);
	CHECK(fd >= 0);
	CHECK(write(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	CHECK(read(fd, buf, sizeof(buf)) == 0);
	CHECK(lseek(fd, 100, SEEK_SET) == 0);
	close(fd);
	fd = open("/dev/full", O_RDWR);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, buf, 100) == -1 && errno == ENOSPC);
	memset(buf, 'x', sizeof(buf));
	CHECK(read(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	for (size_t i = 0; i < sizeof(buf); i++)
		CHECK(buf[i] == 0);
	close(fd);
	fd = open("/dev/zero", O_RDONLY);
	CHECK(fd >= 0);
	memset(buf, 'x', sizeof(buf));
	CHECK(read(fd, buf, 7) == 7 && buf[0] == 0 && buf[6] == 0 && buf[7] == 'x');
	close(fd);
}

/* The other memory devices: ports, physical memory, the log writer. */
static void case_mem_devices_more(void)
{
	char buf[4096];
	int fd = open("/dev/port", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(lseek(fd, 0xfffc, SEEK_SET) == 0xfffc);
	CHECK(read(fd, buf, 10) == 4);
	CHECK(lseek(fd, 0, SEEK_CUR) == 0x10000);
	close(fd);
	fd = open("/dev/mem", O_RDONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL);
	/* A mapping shows the same frames a read does. */
	const off_t bios = 0xf0000;
	const unsigned char *map = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, bios);
	CHECK(map != MAP_FAILED);
	CHECK(pread(fd, buf, 4096, bios) == 4096);
	CHECK(memcmp(map, buf, 4096) == 0);
	CHECK(munmap((void *)map, 4096) == 0);
	errno = 0;
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, (off_t)1 << 50) == MAP_FAILED && errno == EINVAL);
	close(fd);
	fd = open("/dev/kmsg", O_WRONLY);
	CHECK(fd >= 0);
	static const char line[] = "<3>utest kmsg hi\n";
	CHECK(write(fd, line, sizeof(line) - 1) > 0);
	close(fd);
	/* The log keeps the level the line asked for. */
	int n = klogctl(3, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n] = 0;
	CHECK(strstr(buf, "<3>utest kmsg hi\n") != NULL);
}

/* /dev/rtc (misc 10, 135): the time QEMU's clock was started with (the
 * boot check passes -rtc base=2024-02-29T12:34:56), sets that the clock
 * holds and those it cannot, one opener, no reads, the alarm shown as
 * "any hour" in /proc/driver/rtc. */
static void case_rtc_device(void)
{
	unlink("/tmp/rtc");
	CHECK(mknod("/tmp/rtc", S_IFCHR | 0600, makedev(10, 135)) == 0);
	CHECK(chmod("/tmp/rtc", 0666) == 0);
	int fd = open("/tmp/rtc", O_RDONLY);
	CHECK(fd >= 0);
	struct rtc_time t;
	CHECK(ioctl(fd, RTC_RD_TIME, &t) == 0);
	const char *want = getenv("utest_rtc_date"); /* "2024-02-29" */
	if (want) {
		char got[40];
		snprintf(got, sizeof(got), "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
		CHECK(!strcmp(got, want));
	}
	errno = 0;
	CHECK(open("/tmp/rtc", O_RDONLY) == -1 && errno == EBUSY);
	char byte[8];
	errno = 0;
	CHECK(read(fd, byte, sizeof(byte)) == -1 && errno == EIO);
	errno = 0;
	CHECK(ioctl(fd, 0x7011, 0) == -1 && errno == ENOTTY);

	struct rtc_time saved = t;
	struct rtc_time leap = {.tm_sec = 1, .tm_min = 2, .tm_hour = 3, .tm_mday = 29, .tm_mon = 1, .tm_year = 104};
	CHECK(ioctl(fd, RTC_SET_TIME, &leap) == 0);
	CHECK(ioctl(fd, RTC_RD_TIME, &t) == 0);
	CHECK(t.tm_year == 104 && t.tm_mon == 1 && t.tm_mday == 29 && t.tm_hour == 3);
	struct rtc_time bad[] = {
		{.tm_mday = 29, .tm_mon = 1, .tm_year = 101},
		{.tm_mday = 1, .tm_mon = 0, .tm_year = 69},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(ioctl(fd, RTC_SET_TIME, &bad[i]) == -1 && errno == EINVAL);
	}
	CHECK(ioctl(fd, RTC_SET_TIME, &saved) == 0);

	struct rtc_time alarm = {.tm_sec = 5, .tm_min = 6, .tm_hour = 25};
	CHECK(ioctl(fd, RTC_ALM_SET, &alarm) == 0);
	char text[1024];
	mount_proc();
	CHECK(read_small("/proc/driver/rtc", text, sizeof(text)) > 0);
	CHECK(strstr(text, "alarm\t\t: **:06:05\n") != NULL);
	CHECK(strstr(text, "rtc_epoch\t: 1900\n") != NULL);

	/* Setting the clock takes the time capability. */
	close(fd);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int ufd = open("/tmp/rtc", O_RDONLY);
		errno = 0;
		_exit(ufd >= 0 && ioctl(ufd, RTC_SET_TIME, &leap) == -1 && errno == EACCES ? 0 : 3);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* /dev/hpet (misc 10, 228) on QEMU's block: timers 0 and 1 are the
 * platform's, so one open gets timer 2 and a second is refused; timer 2
 * has no interrupt route, so enabling interrupts fails. */
static void case_hpet_device(void)
{
	unlink("/tmp/hpet");
	CHECK(mknod("/tmp/hpet", S_IFCHR | 0644, makedev(10, 228)) == 0);
	errno = 0;
	CHECK(open("/tmp/hpet", O_WRONLY) == -1 && errno == EINVAL);
	int fd = open("/tmp/hpet", O_RDONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(open("/tmp/hpet", O_RDONLY) == -1 && errno == EBUSY);
	unsigned long count;
	errno = 0;
	CHECK(read(fd, &count, sizeof(count)) == -1 && errno == EIO);
	errno = 0;
	CHECK(ioctl(fd, HPET_IRQFREQ, 0ul) == -1 && errno == EINVAL);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		errno = 0;
		_exit(ioctl(fd, HPET_IRQFREQ, 100ul) == -1 && errno == EACCES ? 0 : 3);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(fd, HPET_IRQFREQ, 64ul) == 0);
	struct hpet_info info;
	memset(&info, 0xff, sizeof(info));
	CHECK(ioctl(fd, HPET_INFO, &info) == 0);
	CHECK(info.hi_ireqfreq == 64 && info.hi_flags == 0x10 && info.hi_hpet == 0 && info.hi_timer == 2);
	errno = 0;
	CHECK(ioctl(fd, HPET_IE_ON, 0) == -1 && errno == EIO);
	errno = 0;
	CHECK(ioctl(fd, 0x6877, 0) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, HPET_EPI, 0) == 0 && ioctl(fd, HPET_DPI, 0) == 0);

	/* The block's page: the main counter at 0xf0 moves. */
	volatile uint32_t *regs = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(regs != MAP_FAILED);
	uint32_t c0 = regs[0xf0 / 4];
	struct timespec ms = {0, 1000000};
	nanosleep(&ms, NULL);
	CHECK(regs[0xf0 / 4] != c0);
	CHECK(munmap((void *)regs, 4096) == 0);
	errno = 0;
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL);
	close(fd);
	/* Closed, the timer is free again. */
	fd = open("/tmp/hpet", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
}

/* The DMA controllers' system device and the PC speaker's platform device. */
static void case_i8237_pcspkr_devices(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	CHECK(path_exists("/sys/devices/system/i8237/i82370"));
	CHECK(path_exists("/sys/devices/platform/pcspkr"));
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* /dev/agpgart on the RAM-backed test chipset (pci-testdev): the numbers
 * and records are include/quarn/agpgart.h's native ones. */
#define AGPIOC_INFO 0x80084100u
#define AGPIOC_ACQUIRE 0x4101u
#define AGPIOC_RELEASE 0x4102u
#define AGPIOC_RESERVE 0x40084104u
#define AGPIOC_PROTECT 0x40084105u
#define AGPIOC_ALLOCATE 0xc0084106u
#define AGPIOC_DEALLOCATE 0x40044107u
#define AGPIOC_BIND 0x40084108u
#define AGPIOC_UNBIND 0x40084109u
struct agp_info_rec {
	unsigned short major, minor;
	unsigned int bridge_id, agp_mode;
	unsigned long aper_base;
	size_t aper_size, pg_total, pg_system, pg_used;
};
struct agp_allocate_rec {
	int key;
	size_t pg_count;
	unsigned int type, physical;
};
struct agp_bind_rec {
	int key;
	long pg_start;
};
struct agp_unbind_rec {
	int key;
	unsigned int priority;
};
struct agp_segment_rec {
	long pg_start;
	size_t pg_count;
	int prot;
};
struct agp_region_rec {
	int pid;
	size_t seg_count;
	struct agp_segment_rec *seg_list;
};

/* The AGP page limit for this much memory, as the system's table says. */
static long agp_limit_pages(long mem_mb)
{
	static const long rows[9][2] = {{0, 0},	    {32, 4},	 {64, 28},     {128, 96},   {256, 204},
					{512, 440}, {1024, 942}, {2048, 1920}, {4096, 3932}};
	int i = 1;
	while (i < 8 && mem_mb > rows[i][0])
		i++;
	return (rows[i - 1][1] + (mem_mb - rows[i - 1][0]) * (rows[i][1] - rows[i - 1][1]) / (rows[i][0] - rows[i - 1][0])) *
	       256;
}

/* The 32-bit layouts, through the 32-bit system call entry. */
struct agp_info32_rec {
	unsigned short major, minor;
	unsigned int bridge_id, agp_mode, aper_base, aper_size, pg_total, pg_system, pg_used;
};
struct agp_allocate32_rec {
	int key;
	unsigned int pg_count, type, physical;
};
struct agp_bind32_rec {
	int key, pg_start;
};
static struct agp_info32_rec agp_info32;
static struct agp_allocate32_rec agp_alloc32;
static struct agp_bind32_rec agp_bind32;

static long agp_ioctl32(int fd, unsigned int cmd, void *arg)
{
	long r;
	__asm__ volatile("int $0x80"
			 : "=a"(r)
			 : "a"(54L), "b"((long)fd), "c"((long)cmd), "d"((long)(unsigned long)arg)
			 : "memory", "r8", "r9", "r10", "r11");
	return r;
}

static void agp_check_ia32(int fd, size_t pg_total)
{
	CHECK(agp_ioctl32(fd, 0x80044100u, &agp_info32) == 0);
	CHECK(agp_info32.major == 0 && agp_info32.minor == 103 && agp_info32.bridge_id == 0x00051b36);
	CHECK(agp_info32.aper_size == 4 && agp_info32.pg_total == pg_total);
	/* A user type has no pages to bind: refused here as natively. */
	agp_alloc32 = (struct agp_allocate32_rec){0, 1, 0x10000, 0};
	CHECK(agp_ioctl32(fd, 0xc0044106u, &agp_alloc32) == -EINVAL);
	agp_alloc32 = (struct agp_allocate32_rec){0, 1, 0, 0};
	CHECK(agp_ioctl32(fd, 0xc0044106u, &agp_alloc32) == 0);
	agp_bind32 = (struct agp_bind32_rec){agp_alloc32.key, -1};
	CHECK(agp_ioctl32(fd, 0x40044108u, &agp_bind32) == -EINVAL);
	agp_bind32.pg_start = 1024;
	CHECK(agp_ioctl32(fd, 0x40044108u, &agp_bind32) == -EINVAL);
	agp_bind32.pg_start = 1023;
	CHECK(agp_ioctl32(fd, 0x40044108u, &agp_bind32) == 0);
	CHECK(agp_ioctl32(fd, 0x40044107u, (void *)(long)agp_alloc32.key) == 0);
}

static int agp_open_node(void)
{
	unlink("/tmp/agpgart");
	CHECK(mknod("/tmp/agpgart", S_IFCHR | 0666, makedev(10, 175)) == 0 && chmod("/tmp/agpgart", 0666) == 0);
	return open("/tmp/agpgart", O_RDWR);
}

static int agp_bind_at(int fd, int key, long pg)
{
	struct agp_bind_rec b = {key, pg};
	return ioctl(fd, AGPIOC_BIND, &b);
}

static void case_agpgart(void)
{
	int fd = agp_open_node();
	CHECK(fd >= 0);
	struct agp_info_rec info;
	/* Nothing but acquiring before there is a controller. */
	CHECK(ioctl(fd, AGPIOC_INFO, &info) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
	CHECK(ioctl(fd, AGPIOC_INFO, &info) == 0);
	CHECK(info.major == 0 && info.minor == 103 && info.bridge_id == 0x00051b36 && info.aper_size == 4);
	struct sysinfo si;
	CHECK(sysinfo(&si) == 0);
	/* The limit is taken when the bridge registers; the boot gives back
	 * less than a MiB after that (init text and data among it). */
	long mem_mb = (long)(si.totalram * si.mem_unit >> 20);
	int limit_ok = (long)info.pg_total == agp_limit_pages(mem_mb) || (long)info.pg_total == agp_limit_pages(mem_mb - 1);
	if (!limit_ok)
		say("utest: agpgart: %zu pages for %ld MiB, the table gives %ld\n", info.pg_total, mem_mb, agp_limit_pages(mem_mb));
	CHECK(limit_ok && info.pg_system == info.pg_total);
	/* The scratch page behind empty entries counts too. */
	size_t base_used = info.pg_used;
	CHECK(base_used <= 1);
	agp_check_ia32(fd, info.pg_total);

	/* Another process, and one without the raw-I/O right, cannot take it. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int c = open("/tmp/agpgart", O_RDWR);
		CHECK(c >= 0);
		CHECK(ioctl(c, AGPIOC_ACQUIRE) == -1 && errno == EBUSY);
		CHECK(setuid(65534) == 0);
		int u = open("/tmp/agpgart", O_RDWR);
		CHECK(u >= 0);
		CHECK(ioctl(u, AGPIOC_ACQUIRE) == -1 && errno == EPERM);
		_exit(0);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	struct agp_allocate_rec a = {0, 4, 0, 0};
	CHECK(ioctl(fd, AGPIOC_ALLOCATE, &a) == 0);
	struct agp_allocate_rec b = {0, 2, 0, 0};
	CHECK(ioctl(fd, AGPIOC_ALLOCATE, &b) == 0 && b.key != a.key);
	struct agp_allocate_rec bad = {0, 1, 0x10000, 0};
	CHECK(ioctl(fd, AGPIOC_ALLOCATE, &bad) == -1 && errno == EINVAL);
	bad.type = 0;
	bad.pg_count = (size_t)1 << 40;
	CHECK(ioctl(fd, AGPIOC_ALLOCATE, &bad) == -1 && errno == ENOMEM);
	CHECK(ioctl(fd, AGPIOC_INFO, &info) == 0 && info.pg_used == base_used + 6);

	/* The table's bounds, and entries already taken. */
	CHECK(agp_bind_at(fd, a.key, -1) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, a.key, 1021) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, a.key, 1L << 62) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, 12345, 0) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, a.key, 2) == 0);
	CHECK(agp_bind_at(fd, b.key, 5) == -1 && errno == EBUSY);
	CHECK(agp_bind_at(fd, a.key, 20) == -1 && errno == EINVAL);

	/* Through the aperture: a pattern written where the block is bound
	 * follows it to its new place; unbound pages read zero. */
	size_t aper = 4u << 20;
	unsigned char *ap = mmap(NULL, aper, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(ap != MAP_FAILED);
	CHECK(mmap(NULL, aper / 2, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL);
	for (size_t i = 0; i < 4 * 4096; i++)
		ap[2 * 4096 + i] = (unsigned char)(i * 7 + 1);
	for (size_t i = 0; i < 4 * 4096; i += 512)
		CHECK(ap[10 * 4096 + i] == 0);
	struct agp_unbind_rec u = {a.key, 0};
	CHECK(ioctl(fd, AGPIOC_UNBIND, &u) == 0);
	CHECK(ioctl(fd, AGPIOC_UNBIND, &u) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, a.key, 10) == 0);
	for (size_t i = 0; i < 4 * 4096; i++)
		CHECK(ap[10 * 4096 + i] == (unsigned char)(i * 7 + 1));
	for (size_t i = 0; i < 4 * 4096; i += 512)
		CHECK(ap[2 * 4096 + i] == 0);

	/* A client gets only the segment reserved for it. */
	int go[2];
	CHECK(pipe(go) == 0);
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char c;
		CHECK(read(go[0], &c, 1) == 1);
		int cfd = open("/tmp/agpgart", O_RDWR);
		CHECK(cfd >= 0);
		CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, cfd, 11 * 4096) == MAP_FAILED && errno == EINVAL);
		/* Not with another protection than the segment's either. */
		CHECK(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 10 * 4096) == MAP_FAILED && errno == EINVAL);
		unsigned char *seg = mmap(NULL, 4096, PROT_READ, MAP_SHARED, cfd, 10 * 4096);
		CHECK(seg != MAP_FAILED && seg[0] == 1 && seg[1] == 8);
		_exit(0);
	}
	struct agp_segment_rec segment = {10, 1, PROT_READ};
	struct agp_region_rec region = {pid, 1, &segment};
	CHECK(ioctl(fd, AGPIOC_RESERVE, &region) == 0);
	CHECK(write(go[1], "g", 1) == 1);
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(go[0]);
	close(go[1]);
	region.seg_count = 0;
	CHECK(ioctl(fd, AGPIOC_RESERVE, &region) == 0);

	CHECK(ioctl(fd, AGPIOC_PROTECT, &region) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, 0x41ff) == -1 && errno == ENOTTY);
	char byte;
	CHECK(read(fd, &byte, 1) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, AGPIOC_DEALLOCATE, b.key) == 0);
	CHECK(ioctl(fd, AGPIOC_DEALLOCATE, b.key) == -1 && errno == EINVAL);
	CHECK(munmap(ap, aper) == 0);
	CHECK(ioctl(fd, AGPIOC_RELEASE) == 0);
	CHECK(close(fd) == 0);
	/* Closing the controller frees its blocks. */
	fd = open("/tmp/agpgart", O_RDWR);
	CHECK(fd >= 0 && ioctl(fd, AGPIOC_ACQUIRE) == 0 && ioctl(fd, AGPIOC_INFO, &info) == 0 && info.pg_used == base_used);
	CHECK(close(fd) == 0);
}

/* The input core with no input device (the boot keeps the keyboard
 * controller's ports away): its devices file is empty and polls quiet,
 * the handlers file lists the mouse multiplexer's and the console
 * keyboard's; of major 13 only "mice" (minor 63) opens, other minors open
 * nothing, and past its 256 minors no device has the number. */
static void case_input_proc_and_major(void)
{
	char buf[256];
	static const char handlers[] = "Name=mousedev Minor=32\n";
	mount_proc();
	int fd = open("/proc/bus/input/devices", O_RDONLY);
	CHECK(fd >= 0);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK(poll(&p, 1, 0) == 0);
	CHECK(read(fd, buf, sizeof(buf)) == 0);
	close(fd);
	/* The console keyboard's handler is always there. */
	fd = open("/proc/bus/input/handlers", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK(strstr(buf, handlers) != NULL);
	CHECK(strstr(buf, "Name=kbd\n") != NULL);
	close(fd);
	static const struct {
		unsigned int minor;
		int err;
	} nodes[] = {{0, ENODEV}, {32, ENODEV}, {63, 0}, {255, ENODEV}, {256, ENXIO}, {300, ENXIO}};
	for (size_t i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		unlink("/input_node");
		CHECK(mknod("/input_node", S_IFCHR | 0600, makedev(13, nodes[i].minor)) == 0);
		errno = 0;
		fd = open("/input_node", O_RDONLY);
		if (nodes[i].err)
			CHECK(fd == -1 && errno == nodes[i].err);
		else
			CHECK(fd >= 0 && close(fd) == 0);
	}
	unlink("/input_node");
}

UTEST_CASES(chardev) = {
	{"mem_devices", case_mem_devices, 0},
	{"rtc_device", case_rtc_device, 0},
	{"hpet_device", case_hpet_device, 0},
	{"i8237_pcspkr_devices", case_i8237_pcspkr_devices, 0},
	{"mem_devices_more", case_mem_devices_more, 0},
	/* Needs the PCI test device behind the AGP test chipset. */
	{"agpgart", case_agpgart, 1},
	/* Needs a boot without the keyboard controller's ports. */
	{"input_proc_and_major", case_input_proc_and_major, 1},
};

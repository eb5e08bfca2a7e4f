/* The processor devices: MSR and CPUID nodes, cache files, MTRRs, machine checks. */
#include "utest_util.h"

/* Processor devices: /dev/cpu/N/msr and /dev/cpu/N/cpuid (majors 202 and
 * 203), and the cache directories under each CPU's system device. */

static void cpuid_here(uint32_t leaf, uint32_t sub, uint32_t r[4])
{
	__asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

static int set_cpu_online(int cpu, int on)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/online", cpu);
	return write_small(path, on ? "1" : "0");
}

static int msr_read_at(int fd, uint32_t reg, uint64_t *v, size_t n)
{
	if (lseek(fd, reg, SEEK_SET) != (off_t)reg)
		return -1;
	return (int)read(fd, v, n * 8);
}

static void case_msr_cpuid_devices(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
	char path[64];
	for (int cpu = 0; cpu < cpus && cpu < 2; cpu++) {
		snprintf(path, sizeof(path), "/tmp/msr%d", cpu);
		unlink(path);
		CHECK(mknod(path, S_IFCHR | 0666, makedev(202, cpu)) == 0);
		CHECK(chmod(path, 0666) == 0);
		snprintf(path, sizeof(path), "/tmp/cpuid%d", cpu);
		unlink(path);
		CHECK(mknod(path, S_IFCHR | 0666, makedev(203, cpu)) == 0);
		snprintf(path, sizeof(path), "/sys/class/msr/msr%d", cpu);
		CHECK(path_exists(path));
		snprintf(path, sizeof(path), "/sys/class/cpuid/cpu%d", cpu);
		CHECK(path_exists(path));
	}

	for (int cpu = 0; cpu < cpus && cpu < 2; cpu++) {
		snprintf(path, sizeof(path), "/tmp/msr%d", cpu);
		int fd = open(path, O_RDWR);
		CHECK(fd >= 0);
		/* The time-stamp counter's register reads (QEMU's TCG gives 0). */
		uint64_t v[2] = {0, 0}, w = 0;
		CHECK(msr_read_at(fd, 0x10, &v[0], 1) == 8);
		/* The position stays: 16 bytes are the same register twice. */
		CHECK(msr_read_at(fd, 0xfe, v, 2) == 16);
		CHECK(v[0] == 0x508 && v[1] == 0x508);
		CHECK(lseek(fd, 0, SEEK_CUR) == 0xfe);
		/* Only the boot processor has the APIC base's BSP bit. */
		CHECK(msr_read_at(fd, 0x1b, v, 1) == 8);
		CHECK(!!(v[0] & 0x100) == (cpu == 0));
		/* A bank's MISC register keeps what was written. */
		w = 0x1234 + (uint64_t)cpu;
		CHECK(lseek(fd, 0x403, SEEK_SET) == 0x403 && write(fd, &w, 8) == 8);
		CHECK(msr_read_at(fd, 0x403, v, 1) == 8 && v[0] == w);
		/* Framing and origin errors; a write that faults is the device's EIO. */
		errno = 0;
		CHECK(read(fd, v, 12) == -1 && errno == EINVAL);
		errno = 0;
		CHECK(lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL);
		w = 1ull << 32;
		errno = 0;
		CHECK(lseek(fd, 0x6e1, SEEK_SET) == 0x6e1 && write(fd, &w, 8) == -1 && errno == EIO);
		close(fd);

		/* CPUID as the CPU itself answers it: leaves 0 and 1, position 2. */
		run_on_cpu(cpu);
		snprintf(path, sizeof(path), "/tmp/cpuid%d", cpu);
		fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		uint32_t got[8], want[8];
		CHECK(read(fd, got, sizeof(got)) == 32);
		cpuid_here(0, 0, want);
		cpuid_here(1, 0, want + 4);
		CHECK(!memcmp(got, want, sizeof(got)));
		CHECK(lseek(fd, 0, SEEK_CUR) == 2);
		char vendor[13];
		memcpy(vendor, &got[1], 4);
		memcpy(vendor + 4, &got[3], 4);
		memcpy(vendor + 8, &got[2], 4);
		vendor[12] = 0;
		CHECK(!strcmp(vendor, "AuthenticAMD") || !strcmp(vendor, "GenuineIntel"));
		errno = 0;
		CHECK(read(fd, got, 12) == -1 && errno == EINVAL);
		close(fd);
	}

	/* Only the raw I/O capability opens an MSR node, whatever its mode;
	 * CPUID stays open to everyone. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		errno = 0;
		if (open("/tmp/msr0", O_RDONLY) != -1 || errno != EPERM)
			_exit(3);
		int fd = open("/tmp/cpuid0", O_RDONLY);
		_exit(fd >= 0 ? 0 : 4);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A CPU taken offline: its open files and new opens give ENXIO, its
	 * class devices go, and come back with it. */
	if (cpus >= 2) {
		run_on_cpu(0);
		int fd = open("/tmp/msr1", O_RDONLY);
		CHECK(fd >= 0);
		CHECK(set_cpu_online(1, 0) == 0);
		uint64_t v;
		errno = 0;
		CHECK(msr_read_at(fd, 0x10, &v, 1) == -1 && errno == ENXIO);
		errno = 0;
		CHECK(open("/tmp/cpuid1", O_RDONLY) == -1 && errno == ENXIO);
		CHECK(!path_exists("/sys/class/msr/msr1") && !path_exists("/sys/class/cpuid/cpu1"));
		CHECK(set_cpu_online(1, 1) == 0);
		CHECK(path_exists("/sys/class/msr/msr1") && path_exists("/sys/class/cpuid/cpu1"));
		CHECK(msr_read_at(fd, 0x10, &v, 1) == 8);
		close(fd);
	}
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* The cache directories: the rows are those of the model named by
 * utest_cache (QEMU's "max" unless "Nehalem"); utest_l3_shared is the list
 * each CPU's last level is shared with ("0-1"), else the CPU alone. */
struct cache_row {
	const char *type, *level, *size, *ways, *line, *sets;
};

static void check_cache_dir(int cpu, const struct cache_row *rows, int nrows, const char *l3_shared)
{
	char path[96], buf[64], want[32];
	for (int i = 0; i < nrows; i++) {
		const char *files[] = {"type", "level", "size", "ways_of_associativity", "coherency_line_size",
				       "number_of_sets"};
		const char *values[] = {rows[i].type, rows[i].level, rows[i].size,
					rows[i].ways, rows[i].line, rows[i].sets};
		for (int f = 0; f < 6; f++) {
			snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cache/index%d/%s", cpu, i,
				 files[f]);
			snprintf(want, sizeof(want), "%s\n", values[f]);
			if (read_small(path, buf, sizeof(buf)) < 0 || strcmp(buf, want)) {
				say("utest: cache: %s is \"%s\", not %s", path, buf, want);
				fail_at(__LINE__, "cache file");
			}
		}
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cache/index%d/shared_cpu_list", cpu, i);
		if (i == nrows - 1 && l3_shared)
			snprintf(want, sizeof(want), "%s\n", l3_shared);
		else
			snprintf(want, sizeof(want), "%d\n", cpu);
		CHECK(read_small(path, buf, sizeof(buf)) > 0 && !strcmp(buf, want));
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cache/index%d/physical_line_partition",
			 cpu, i);
		CHECK(read_small(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	}
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cache/index%d", cpu, nrows);
	CHECK(!path_exists(path));
}

static void case_cache_sysfs_files(void)
{
	static const struct cache_row max_rows[] = {
		{"Data", "1", "64K", "2", "64", "512"},
		{"Instruction", "1", "64K", "2", "64", "512"},
		{"Unified", "2", "512K", "16", "64", "512"},
		{"Unified", "3", "16384K", "16", "64", "16384"},
	};
	static const struct cache_row nehalem_rows[] = {
		{"Data", "1", "32K", "8", "64", "64"},
		{"Instruction", "1", "32K", "8", "64", "64"},
		{"Unified", "2", "4096K", "16", "64", "4096"},
		{"Unified", "3", "16384K", "16", "64", "16384"},
	};
	const char *model = getenv("utest_cache");
	const struct cache_row *rows = model && !strcmp(model, "Nehalem") ? nehalem_rows : max_rows;
	const char *l3_shared = getenv("utest_l3_shared");
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
	for (int cpu = 0; cpu < cpus && cpu < 2; cpu++)
		check_cache_dir(cpu, rows, 4, l3_shared);
	/* A CPU taken down loses its directories and gets them back. */
	if (cpus >= 2) {
		run_on_cpu(0);
		CHECK(set_cpu_online(1, 0) == 0);
		CHECK(!path_exists("/sys/devices/system/cpu/cpu1/cache"));
		CHECK(set_cpu_online(1, 1) == 0);
		check_cache_dir(1, rows, 4, l3_shared);
		check_cache_dir(0, rows, 4, l3_shared);
	}
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* /proc/mtrr as root: the firmware's range, a write-combining range added
 * and counted, removed by number, the refused forms, the ioctls, and a
 * range added while CPU 1 is down reaching its registers when it is back. */
static int mtrr_listing(char *buf, size_t size)
{
	return read_small("/proc/mtrr", buf, size);
}

static int mtrr_command(const char *text)
{
	int fd = open("/proc/mtrr", O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static uint64_t msr_of(int cpu, uint32_t reg)
{
	char path[32];
	snprintf(path, sizeof(path), "/tmp/mtrr_msr%d", cpu);
	unlink(path);
	if (mknod(path, S_IFCHR | 0600, makedev(202, cpu)) != 0)
		return ~0ull;
	int fd = open(path, O_RDONLY);
	uint64_t v = ~0ull;
	if (fd >= 0 && msr_read_at(fd, reg, &v, 1) != 8)
		v = ~0ull;
	if (fd >= 0)
		close(fd);
	return v;
}

static void case_proc_mtrr(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	mount_proc();
	char buf[1024];
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0);
	const char *pc = "reg00: base=0x80000000 (2048MB), size=2048MB: uncachable, count=1\n";
	const char *q35 = "reg00: base=0xc0000000 (3072MB), size=1024MB: uncachable, count=1\n";
	CHECK(!strncmp(buf, pc, strlen(pc)) || !strncmp(buf, q35, strlen(q35)));

	const char *add = "base=0xd0000000 size=0x100000 type=write-combining\n";
	const char *line1 = "reg01: base=0xd0000000 (3328MB), size=   1MB: write-combining, count=1\n";
	const char *line2 = "reg01: base=0xd0000000 (3328MB), size=   1MB: write-combining, count=2\n";
	CHECK(mtrr_command(add) == 0);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && strstr(buf, line1));
	int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
	for (int cpu = 0; cpu < cpus && cpu < 2; cpu++) {
		CHECK(msr_of(cpu, 0x202) == 0xd0000001);
		CHECK(msr_of(cpu, 0x203) == msr_of(0, 0x203) && (msr_of(cpu, 0x203) & 0x800));
	}
	CHECK(mtrr_command(add) == 0);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && strstr(buf, line2));
	CHECK(mtrr_command("disable=1\n") == 0);
	CHECK(mtrr_command("disable=1\n") == 0);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && !strstr(buf, "reg01"));
	CHECK(msr_of(0, 0x203) == 0);

	const char *bad[] = {"base=0xd0000000 size=0x1001 type=write-combining\n",
			     "base=0xd0000000 size=0x100000 type=foo\n", "disable=9\n", "size=0x1000\n"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(mtrr_command(bad[i]) == -1 && errno == EINVAL);
	}

	/* The get requests: register 0 as listed, 8 is past the count. */
	int fd = open("/proc/mtrr", O_RDONLY);
	CHECK(fd >= 0);
	struct mtrr_gentry g = {0};
	CHECK(ioctl(fd, MTRRIOC_GET_ENTRY, &g) == 0);
	CHECK((g.base == 0x80000000 && g.size == 0x80000000) || (g.base == 0xc0000000 && g.size == 0x40000000));
	CHECK(g.type == 0);
	struct mtrr_gentry gp = {0};
	CHECK(ioctl(fd, MTRRIOC_GET_PAGE_ENTRY, &gp) == 0);
	CHECK(gp.base == g.base >> 12 && gp.size == g.size >> 12 && gp.type == 0);
	g.regnum = 8;
	errno = 0;
	CHECK(ioctl(fd, MTRRIOC_GET_ENTRY, &g) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(fd, 0x4d77, &g) == -1 && errno == ENOTTY);
	/* Added through this file: gone when it closes. */
	struct mtrr_sentry se = {0xd0000000, 0x100000, 1};
	int reg = ioctl(fd, MTRRIOC_ADD_ENTRY, &se);
	CHECK(reg == 1);
	close(fd);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && !strstr(buf, "reg01"));

	/* Only the administrator changes them. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int ufd = open("/proc/mtrr", O_RDONLY);
		errno = 0;
		_exit(ufd >= 0 && ioctl(ufd, MTRRIOC_ADD_ENTRY, &se) == -1 && errno == EPERM ? 0 : 3);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A CPU that was down when the range came gets it when it is back. */
	if (cpus >= 2) {
		run_on_cpu(0);
		CHECK(set_cpu_online(1, 0) == 0);
		CHECK(mtrr_command(add) == 0);
		CHECK(set_cpu_online(1, 1) == 0);
		CHECK(msr_of(1, 0x202) == 0xd0000001 && msr_of(1, 0x203) == msr_of(0, 0x203));
		CHECK(mtrr_command("disable=1\n") == 0);
		CHECK(msr_of(1, 0x203) == 0);
	}
	/* The 32-bit records agree (see ia32_mtrr.c). */
	char out[128];
	pid_t pid;
	status = run_captured("/utest/ia32_mtrr", out, sizeof(out), &pid);
	if (strcmp(out, "mtrr32: ok\n") != 0)
		say("utest: proc_mtrr: 32-bit: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "mtrr32: ok\n") == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && !strstr(buf, "reg01"));
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* Benchmark: an 8-byte read of CPU 1's MSR device from CPU 0, a cross
 * call each (two processors; run under -icount shift=0). */
static void case_bench_msr(void)
{
	enum { RUNS = 201 };
	static unsigned long long samples[RUNS];
	CHECK(sysconf(_SC_NPROCESSORS_ONLN) >= 2);
	run_on_cpu(0);
	unlink("/tmp/bench_msr1");
	CHECK(mknod("/tmp/bench_msr1", S_IFCHR | 0600, makedev(202, 1)) == 0);
	int fd = open("/tmp/bench_msr1", O_RDONLY);
	CHECK(fd >= 0);
	for (int i = 0; i < RUNS; i++) {
		uint64_t v;
		unsigned long long t0 = tsc();
		CHECK(pread(fd, &v, 8, 0xfe) == 8);
		samples[i] = tsc() - t0;
	}
	close(fd);
	bench_report("msr read on another cpu", samples, RUNS);
}

/* Machine checks: /dev/mcelog and the machinecheck settings, with the errors
 * that the boot checks inject into bank 1 through QEMU's monitor once a case
 * says it is ready. */
#define MCE_SETTINGS "/sys/devices/system/machinecheck/machinecheck0/"

static int mcelog_open_node(int flags)
{
	if (mknod("/tmp/mcelog", S_IFCHR | 0600, makedev(10, 227)) != 0 && errno != EEXIST)
		return -1;
	return open("/tmp/mcelog", flags);
}

/* The first record of the next read, once the log has one; the bytes read. */
static int mcelog_next_record(int fd, struct machine_check_record *rec)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 60000) != 1)
		return -1;
	static char buf[MCE_LOG_LEN * sizeof(struct machine_check_record)];
	ssize_t n = read(fd, buf, sizeof(buf));
	if (n < (ssize_t)sizeof(*rec))
		return -1;
	memcpy(rec, buf, sizeof(*rec));
	return (int)n;
}

static void case_mcelog_device(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	char text[32];
	CHECK(read_small(MCE_SETTINGS "check_interval", text, sizeof(text)) > 0);
	CHECK(strcmp(text, "12c\n") == 0);
	int fd = open(MCE_SETTINGS "check_interval", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, "abc", 3) == -1 && errno == EINVAL);
	close(fd);
	CHECK(write_small(MCE_SETTINGS "check_interval", "1") == 0);
	CHECK(read_small(MCE_SETTINGS "check_interval", text, sizeof(text)) > 0 && strcmp(text, "1\n") == 0);

	int log = mcelog_open_node(O_RDONLY);
	CHECK(log >= 0);
	unsigned int v = 0;
	CHECK(ioctl(log, MCE_GET_RECORD_LEN, &v) == 0 && v == 72);
	CHECK(ioctl(log, MCE_GET_LOG_LEN, &v) == 0 && v == 32);
	CHECK(ioctl(log, MCE_GETCLEAR_FLAGS, &v) == 0 && v == 0);
	CHECK(open("/tmp/mcelog", O_RDONLY | O_EXCL) == -1 && errno == EBUSY);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(ioctl(log, MCE_GET_LOG_LEN, &v) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	static char buf[MCE_LOG_LEN * sizeof(struct machine_check_record)];
	CHECK(read(log, buf, sizeof(buf) - 1) == -1 && errno == EINVAL);
	CHECK(read(log, buf, sizeof(buf)) == 0);

	/* The trigger runs with its path as its only argument, no environment. */
	unlink("/tmp/umh.log");
	CHECK(write_small(MCE_SETTINGS "trigger", "/utest/umh_log\nrest") == 0);
	CHECK(read_small(MCE_SETTINGS "trigger", text, sizeof(text)) > 0 && strcmp(text, "/utest/umh_log\n") == 0);

	say("utest: mcelog: inject a corrected error\n");
	struct machine_check_record rec;
	CHECK(mcelog_next_record(log, &rec) == 72);
	CHECK(rec.bank == 1 && rec.cpu == 0 && rec.finished == 1);
	CHECK(rec.status == 0x9000000000000000ull);
	close(log);
	char ran[64] = "";
	/* The trigger runs on its own time: a limit for a hang only. */
	for (int i = 0; i < 600 && read_small("/tmp/umh.log", ran, sizeof(ran)) <= 0; i++)
		usleep(100000);
	CHECK(strcmp(ran, "/utest/umh_log|;\n") == 0);
	CHECK(write_small(MCE_SETTINGS "trigger", "\n") == 0);
	CHECK(read_small(MCE_SETTINGS "trigger", text, sizeof(text)) > 0 && strcmp(text, "\n") == 0);
	/* Exclusive while nobody else has it open; then nobody else may. */
	log = open("/tmp/mcelog", O_RDONLY | O_EXCL);
	CHECK(log >= 0);
	CHECK(open("/tmp/mcelog", O_RDONLY) == -1 && errno == EBUSY);
	close(log);
	CHECK(write_small(MCE_SETTINGS "check_interval", "300") == 0);
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* An uncorrected error pinned on user code ends only that task. The task
 * spins alone on CPU 1, where the error is injected: CPU 0 is still in the
 * kernel printing the line that asks for it. Its boot check keeps CPU 1's
 * own timer off, whose interrupt QEMU tends to deliver just before an
 * injected error; one that still lands in the kernel (another interrupt)
 * is logged without a panic at tolerance 2 with oopses not panicking, the
 * spinner left alive, and the line asks for the next error. The user
 * landing takes the same path at every tolerance below 3. */
static void case_mce_kills_user_spinner(void)
{
	char was_tolerant[32], was_panic[32];
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	CHECK(read_small(MCE_SETTINGS "tolerant", was_tolerant, sizeof(was_tolerant)) > 0);
	CHECK(read_small("/proc/sys/kernel/panic_on_oops", was_panic, sizeof(was_panic)) > 0);
	CHECK(write_small(MCE_SETTINGS "tolerant", "2") == 0);
	CHECK(write_small("/proc/sys/kernel/panic_on_oops", "0") == 0);
	int log = mcelog_open_node(O_RDONLY);
	CHECK(log >= 0);
	run_on_cpu(0);
	/* Set from user code: a pipe's write would still be in the kernel
	 * waking the reader when the error came. */
	volatile int *spinning = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(spinning != MAP_FAILED);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		run_on_cpu(1);
		*spinning = 1;
		for (;;)
			__asm__ __volatile__("" ::: "memory");
	}
	for (int i = 0; !*spinning && i < 600000; i++)
		usleep(1000);
	CHECK(*spinning);
	struct machine_check_record rec;
	for (int in_kernel = 0;; in_kernel++) {
		CHECK(in_kernel < 50);
		say("utest: mce: a user task spins\n");
		CHECK(mcelog_next_record(log, &rec) == 72);
		CHECK(rec.bank == 1 && rec.cpu == 1 && rec.status == 0xb000000000000000ull && rec.mcgstatus == 7);
		if ((rec.cs & 3) == 3)
			break;
		int status;
		CHECK(waitpid(pid, &status, WNOHANG) == 0);
		say("utest: mce: landed in the kernel at %llx, the spinner lives\n", (unsigned long long)rec.ip);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	int shell_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
	say("utest: mce: the spinner's status %d\n", shell_status);
	CHECK(shell_status == 135);
	char text[32];
	CHECK(read_small("/proc/sys/kernel/tainted", text, sizeof(text)) > 0 && (atoi(text) & 16));
	CHECK(rec.ip != 0);
	close(log);
	munmap((void *)spinning, 4096);
	CHECK(write_small(MCE_SETTINGS "tolerant", was_tolerant) == 0);
	CHECK(write_small("/proc/sys/kernel/panic_on_oops", was_panic) == 0);
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* CPU 1 taken down and back: its device follows, and its banks are set up
 * again; with machine checks off there, QEMU would reset the machine at the
 * uncorrected error its boot check then injects (logged only, at mce=3). */
static void case_mce_cpu_back_is_set_up(void)
{
	int log = mcelog_open_node(O_RDONLY);
	CHECK(log >= 0);
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	CHECK(path_exists("/sys/devices/system/machinecheck/machinecheck1/tolerant"));
	CHECK(set_cpu_online(1, 0) == 0);
	CHECK(!path_exists("/sys/devices/system/machinecheck/machinecheck1"));
	CHECK(set_cpu_online(1, 1) == 0);
	CHECK(path_exists("/sys/devices/system/machinecheck/machinecheck1/tolerant"));
	say("utest: mce: cpu 1 is back\n");
	struct machine_check_record rec;
	CHECK(mcelog_next_record(log, &rec) == 72);
	CHECK(rec.bank == 1 && rec.cpu == 1 && rec.status == 0xb000000000000000ull);
	close(log);
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* An uncorrected error without a restart IP while the CPU idles: logged,
 * unless the tolerance lets nothing panic, never reached. */
static void case_mce_uncorrected_logged(void)
{
	int log = mcelog_open_node(O_RDONLY);
	CHECK(log >= 0);
	say("utest: mce: waiting for an uncorrected error\n");
	struct machine_check_record rec;
	CHECK(mcelog_next_record(log, &rec) == 72);
	CHECK(rec.bank == 1 && rec.status == 0xb000000000000000ull && rec.mcgstatus == 0);
	close(log);
}

UTEST_CASES(cpu) = {
	/* They take a CPU down and up: their own boot checks run them. */
	{"msr_cpuid_devices", case_msr_cpuid_devices, 1},
	{"cache_sysfs_files", case_cache_sysfs_files, 1},
	{"proc_mtrr", case_proc_mtrr, 1},
	{"bench_msr", case_bench_msr, 1},
	/* Their boot checks inject the errors. */
	{"mcelog_device", case_mcelog_device, 1},
	{"mce_kills_user_spinner", case_mce_kills_user_spinner, 1},
	{"mce_uncorrected_logged", case_mce_uncorrected_logged, 1},
	{"mce_cpu_back_is_set_up", case_mce_cpu_back_is_set_up, 1},
};

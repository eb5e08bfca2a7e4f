/* Frequency scaling seen from programs, over the test image's driver
 * module "qfreq" with CPUs in pairs: the policy files and links, the two
 * governors, the limits, policies following CPUs off and on line, "cpu
 * MHz" and the module's removal. Runs with four CPUs. */
#include "utest_util.h"

#define CPU_DIR "/sys/devices/system/cpu/cpu"
#define QFREQ_LOG "/sys/module/qfreq/parameters/log"

static int qfreq_load(const char *params)
{
	struct utsname u;
	char path[128];
	static char image[1 << 20];
	CHECK(uname(&u) == 0);
	snprintf(path, sizeof(path), "/lib/modules/%s/qfreq.ko", u.release);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > 0);
	/* Left loaded by a case that failed half-way. */
	(void)syscall(SYS_delete_module, "qfreq", O_NONBLOCK);
	return (int)syscall(SYS_init_module, image, (unsigned long)len, params);
}

static void qfreq_unload(void) { CHECK(syscall(SYS_delete_module, "qfreq", O_NONBLOCK) == 0); }

static void policy_file_is(int cpu, const char *file, const char *want)
{
	char path[128], text[256] = "";
	snprintf(path, sizeof(path), CPU_DIR "%d/cpufreq/%s", cpu, file);
	int n = read_small(path, text, sizeof(text));
	if (n < 0 || strcmp(text, want) != 0)
		say("utest: %s reads \"%s\" (%d), not \"%s\"\n", path, text, n, want);
	CHECK(n >= 0 && strcmp(text, want) == 0);
}

static int policy_write(int cpu, const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), CPU_DIR "%d/cpufreq/%s", cpu, file);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = errno;
	close(fd);
	return n < 0 ? -err : 0;
}

/* The last target call the driver logged, "frequency/relation". */
static void last_target_is(const char *want)
{
	char text[1024] = "";
	CHECK(read_small(QFREQ_LOG, text, sizeof(text)) >= 0);
	size_t len = strlen(text);
	while (len && text[len - 1] == '\n') /* the parameter's file adds one */
		text[--len] = 0;
	char *last = strrchr(text, '\n');
	last = last ? last + 1 : text;
	if (strcmp(last, want) != 0)
		say("utest: last target \"%s\", not \"%s\"\n", last, want);
	CHECK(strcmp(last, want) == 0);
}

static void set_cpu_online(int cpu, int on)
{
	char path[64];
	snprintf(path, sizeof(path), CPU_DIR "%d/online", cpu);
	CHECK(write_small(path, on ? "1" : "0") == 0);
}

static void case_cpufreq_policy_files(void)
{
	CHECK(mount_sys() >= 0);
	CHECK(qfreq_load("per_policy=2") == 0);
	policy_file_is(0, "affected_cpus", "0 1\n");
	char link[128] = "";
	struct stat st;
	CHECK(lstat(CPU_DIR "1/cpufreq", &st) == 0 && S_ISLNK(st.st_mode));
	CHECK(readlink(CPU_DIR "1/cpufreq", link, sizeof(link) - 1) > 0);
	CHECK(strstr(link, "cpu0/cpufreq") != NULL);
	policy_file_is(1, "affected_cpus", "0 1\n");
	policy_file_is(2, "affected_cpus", "2 3\n");
	policy_file_is(0, "scaling_governor", "userspace\n");
	policy_file_is(0, "scaling_available_governors", "userspace performance \n");
	policy_file_is(0, "scaling_driver", "qfreq\n");
	policy_file_is(0, "cpuinfo_min_freq", "800000\n");
	policy_file_is(0, "cpuinfo_max_freq", "2000000\n");
	/* The userspace governor: a speed beyond the limits targets the maximum. */
	CHECK(policy_write(0, "scaling_setspeed", "3000000") == 0);
	last_target_is("2000000/0");
	/* The performance governor, named in capitals. */
	CHECK(policy_write(0, "scaling_governor", "PERFORMANCE") == 0);
	last_target_is("2000000/1");
	policy_file_is(0, "scaling_governor", "performance\n");
	policy_file_is(0, "scaling_setspeed", "<unsupported>\n");
	CHECK(policy_write(0, "scaling_setspeed", "1000000") == -EINVAL);
	/* Limits are checked against those in force. */
	CHECK(policy_write(0, "scaling_max_freq", "500000") == -EINVAL);
	policy_file_is(0, "scaling_max_freq", "2000000\n");
	CHECK(policy_write(0, "scaling_min_freq", "500000") == 0);
	policy_file_is(0, "scaling_min_freq", "800000\n");
	/* An unknown governor: its module is asked for, and nothing changes. */
	CHECK(policy_write(0, "scaling_governor", "nope") == -EINVAL);
	policy_file_is(0, "scaling_governor", "performance\n");
	/* The hardware's reading: the owner's only, unknown while get gives 0. */
	CHECK(stat(CPU_DIR "0/cpufreq/cpuinfo_cur_freq", &st) == 0);
	CHECK((st.st_mode & 0777) == 0400);
	policy_file_is(0, "cpuinfo_cur_freq", "<unknown>");
	CHECK(write_small("/sys/module/qfreq/parameters/get_khz", "1600000") == 0);
	policy_file_is(0, "cpuinfo_cur_freq", "1600000\n");
	policy_file_is(0, "scaling_cur_freq", "1600000\n");
	CHECK(write_small("/sys/module/qfreq/parameters/get_khz", "0") == 0);
	/* Other users may read but not write. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		_exit(policy_write(0, "scaling_governor", "userspace") == -EACCES ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	qfreq_unload();
	CHECK(!path_exists(CPU_DIR "0/cpufreq"));
	CHECK(!path_exists(CPU_DIR "1/cpufreq"));
	CHECK(!path_exists(CPU_DIR "3/cpufreq"));
}

static void case_cpufreq_policies_follow_cpus(void)
{
	CHECK(mount_sys() >= 0);
	CHECK(qfreq_load("per_policy=2") == 0);
	CHECK(policy_write(2, "scaling_governor", "performance") == 0);
	set_cpu_online(3, 0);
	policy_file_is(2, "affected_cpus", "2\n");
	CHECK(!path_exists(CPU_DIR "3/cpufreq"));
	set_cpu_online(3, 1);
	policy_file_is(2, "affected_cpus", "2 3\n");
	/* The owner takes the policy with it, and brings its governor back. */
	set_cpu_online(2, 0);
	CHECK(!path_exists(CPU_DIR "2/cpufreq"));
	CHECK(!path_exists(CPU_DIR "3/cpufreq"));
	set_cpu_online(2, 1);
	policy_file_is(2, "scaling_governor", "performance\n");
	qfreq_unload();
}

static void case_cpufreq_cpuinfo_mhz(void)
{
	CHECK(mount_sys() >= 0);
	mount_proc();
	CHECK(qfreq_load("per_policy=2") == 0);
	/* A CPU keeps its governor across the driver's going and coming. */
	CHECK(policy_write(0, "scaling_governor", "userspace") == 0);
	CHECK(policy_write(0, "scaling_setspeed", "1000000") == 0);
	static char text[16384];
	CHECK(read_small("/proc/cpuinfo", text, sizeof(text)) > 0);
	if (!strstr(text, "cpu MHz\t\t: 1000.000\n"))
		say("utest: /proc/cpuinfo without 1000 MHz:\n%s\n", text);
	CHECK(strstr(text, "cpu MHz\t\t: 1000.000\n") != NULL);
	qfreq_unload();
	CHECK(read_small("/proc/cpuinfo", text, sizeof(text)) > 0);
	CHECK(strstr(text, "cpu MHz\t\t: 1000.000\n") == NULL);
}

/* On a processor whose counter follows the clock, a driver that disturbs
 * the loop calibration moving 2000000 -> 1000000 retires the counter; the
 * boot check waits for the message. */
static void case_cpufreq_tsc_follows_the_clock(void)
{
	CHECK(mount_sys() >= 0);
	CHECK(qfreq_load("") == 0);
	CHECK(policy_write(0, "scaling_governor", "userspace") == 0);
	CHECK(policy_write(0, "scaling_setspeed", "2000000") == 0);
	CHECK(policy_write(0, "scaling_setspeed", "1000000") == 0);
	policy_file_is(0, "scaling_cur_freq", "1000000\n");
	qfreq_unload();
}

/* A minimum equal to the maximum in force is taken and pins the policy
 * there: the value read from scaling_max_freq, written to
 * scaling_min_freq, reads back from both and from scaling_cur_freq. */
static void case_cpufreq_min_meets_max(void)
{
	CHECK(mount_sys() >= 0);
	CHECK(qfreq_load("per_policy=2") == 0);
	CHECK(policy_write(0, "scaling_governor", "userspace") == 0);
	CHECK(policy_write(0, "scaling_setspeed", "1000000") == 0);
	policy_file_is(0, "scaling_cur_freq", "1000000\n");
	for (int round = 0; round < 2; round++) {
		/* First the hardware's maximum, then a lowered one. */
		if (round)
			CHECK(policy_write(0, "scaling_max_freq", "1600000") == 0);
		char max[32] = "";
		CHECK(read_small(CPU_DIR "0/cpufreq/scaling_max_freq", max, sizeof(max)) > 0);
		CHECK(policy_write(0, "scaling_min_freq", max) == 0);
		policy_file_is(0, "scaling_min_freq", max);
		policy_file_is(0, "scaling_max_freq", max);
		policy_file_is(0, "scaling_cur_freq", max);
		/* Held there: a speed below is raised to it. */
		CHECK(policy_write(0, "scaling_setspeed", "800000") == 0);
		policy_file_is(0, "scaling_cur_freq", max);
		CHECK(policy_write(0, "scaling_min_freq", "800000") == 0);
	}
	qfreq_unload();
}

UTEST_CASES(cpufreq) = {
	{"cpufreq_policy_files", case_cpufreq_policy_files, 1},
	{"cpufreq_policies_follow_cpus", case_cpufreq_policies_follow_cpus, 1},
	{"cpufreq_cpuinfo_mhz", case_cpufreq_cpuinfo_mhz, 1},
	{"cpufreq_tsc_follows_the_clock", case_cpufreq_tsc_follows_the_clock, 1},
	{"cpufreq_min_meets_max", case_cpufreq_min_meets_max, 1},
};

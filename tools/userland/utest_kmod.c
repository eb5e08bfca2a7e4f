/* The user-mode helper and module parameters. */
#include "utest_util.h"

/* Module requests run kernel.modprobe with "-q -- name" and a fixed
 * environment, here a program that logs its calls and exits with 1: a
 * missing filesystem type, an unknown executable format (asked twice), an
 * unknown personality, a character device without a driver (the long name
 * first, then the major alone), a netlink protocol nothing registered (the
 * socket is still made). An empty kernel.modprobe runs nothing. */
static void case_umh_requests(void)
{
	static const char env[] = ";HOME=/|TERM=quarn|PATH=/sbin:/usr/sbin:/bin:/usr/bin|\n";
	static const char *const names[] = {"nosuchfs", "binfmt-0403", "binfmt-0403", "personality-66",
					    "char-major-240-0", "char-major-240", "net-pf-16-proto-20"};
	char want[1024] = "", got[1024];
	mount_proc();
	unlink("/tmp/umh.log");
	sysctl_set("/proc/sys/kernel/modprobe", "/utest/umh_log");
	CHECK(mount("none", "/tmp", "nosuchfs", 0, NULL) == -1 && errno == ENODEV);
	int fd = open("/tmp/umh_strange", O_CREAT | O_WRONLY | O_TRUNC, 0755);
	CHECK(fd >= 0 && write(fd, "\x01\x02\x03\x04", 4) == 4);
	close(fd);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char *const argv[] = {"umh_strange", NULL};
		execve("/tmp/umh_strange", argv, argv + 1);
		_exit(errno == ENOEXEC ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	long old = syscall(SYS_personality, 0xffffffffUL);
	CHECK(syscall(SYS_personality, 0x42UL) == old);
	CHECK(syscall(SYS_personality, (unsigned long)old) == 0x42);
	CHECK(mknod("/tmp/umh_c", S_IFCHR | 0600, makedev(240, 0)) == 0);
	CHECK(open("/tmp/umh_c", O_RDONLY) == -1 && errno == ENXIO);
	fd = socket(AF_NETLINK, SOCK_RAW, 20);
	CHECK(fd >= 0 && close(fd) == 0);
	sysctl_set("/proc/sys/kernel/modprobe", "\n");
	CHECK(mount("none", "/tmp", "nosuchfs", 0, NULL) == -1 && errno == ENODEV);
	sysctl_set("/proc/sys/kernel/modprobe", "/sbin/modprobe");
	CHECK(unlink("/tmp/umh_c") == 0 && unlink("/tmp/umh_strange") == 0);
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		snprintf(want + strlen(want), sizeof(want) - strlen(want), "/utest/umh_log|-q|--|%s|%s", names[i], env);
	fd = open("/tmp/umh.log", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, got, sizeof(got) - 1);
	close(fd);
	got[n > 0 ? n : 0] = 0;
	if (strcmp(got, want) != 0)
		say("utest: umh_requests: logged \"%s\", wanted \"%s\"\n", got, want);
	CHECK(strcmp(got, want) == 0);
	CHECK(unlink("/tmp/umh.log") == 0);
}

/* The uevent helper runs for every event with the subsystem as its
 * argument and the event's keys as its environment: a module's load and
 * unload are two events with consecutive numbers. */
static void case_umh_uevent_helper(void)
{
	struct utsname u;
	char path[128], line[256], got[4096];
	CHECK(uname(&u) == 0);
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	snprintf(path, sizeof(path), "/lib/modules/%s/qtest_a.ko", u.release);
	static char image[1 << 20];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > 0);
	unlink("/tmp/umh.log");
	sysctl_set("/sys/kernel/uevent_helper", "/utest/umh_log\n");
	CHECK(syscall(SYS_init_module, image, (unsigned long)len, "") == 0);
	CHECK(syscall(SYS_delete_module, "qtest_a", O_NONBLOCK) == 0);
	sysctl_set("/sys/kernel/uevent_helper", "\n");
	/* Each helper logs on its own time: wait for both lines, as long as
	 * only a hang needs on a loaded host. */
	char *add = NULL, *remove = NULL;
	for (int i = 0; i < 3000 && !(add && remove); i++) {
		usleep(20000);
		fd = open("/tmp/umh.log", O_RDONLY);
		if (fd < 0)
			continue;
		ssize_t n = read(fd, got, sizeof(got) - 1);
		close(fd);
		got[n > 0 ? n : 0] = 0;
		add = strstr(got, "/utest/umh_log|module|;ACTION=add|DEVPATH=/module/qtest_a|SUBSYSTEM=module|SEQNUM=");
		remove = strstr(got, "/utest/umh_log|module|;ACTION=remove|DEVPATH=/module/qtest_a|SUBSYSTEM=module|SEQNUM=");
	}
	if (!add || !remove)
		say("utest: umh_uevent_helper: logged \"%s\"\n", got);
	CHECK(add && remove);
	unsigned long seq_add = strtoul(strstr(add, "SEQNUM=") + 7, NULL, 10);
	unsigned long seq_remove = strtoul(strstr(remove, "SEQNUM=") + 7, NULL, 10);
	CHECK(seq_remove == seq_add + 1);
	snprintf(line, sizeof(line), "SEQNUM=%lu|HOME=/|PATH=/sbin:/bin:/usr/sbin:/usr/bin|\n", seq_add);
	CHECK(strstr(add, line) == strstr(add, "SEQNUM="));
	CHECK(unlink("/tmp/umh.log") == 0);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* A module whose relocated parameter table points outside it (a name, a
 * set function or an argument moved by 2^56) is refused before anything
 * reads through it; the good module loads afterwards. */
static void case_module_param_outside_module(void)
{
	static const char *const bad[] = {"bad_param_name", "bad_param_set", "bad_param_arg"};
	static char image[1 << 20];
	char path[128];
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		snprintf(path, sizeof(path), "/lib/modules/bad/%s.ko", bad[i]);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		ssize_t len = read(fd, image, sizeof(image));
		close(fd);
		CHECK(len > 0);
		errno = 0;
		if (syscall(SYS_init_module, image, (unsigned long)len, "count=5") != -1 || errno != ENOEXEC) {
			say("utest: module_param_outside_module: %s: errno %d\n", bad[i], errno);
			CHECK(0);
		}
	}
	struct utsname u;
	CHECK(uname(&u) == 0);
	snprintf(path, sizeof(path), "/lib/modules/%s/qtest_a.ko", u.release);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > 0);
	CHECK(syscall(SYS_init_module, image, (unsigned long)len, "count=5") == 0);
	CHECK(syscall(SYS_delete_module, "qtest_a", O_NONBLOCK) == 0);
}

UTEST_CASES(kmod) = {
	{"umh_requests", case_umh_requests, 0},
	{"umh_uevent_helper", case_umh_uevent_helper, 0},
	{"module_param_outside_module", case_module_param_outside_module, 0},
};

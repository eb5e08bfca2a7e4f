/* The kernel's own files and knobs: sysctl, sysrq, the system page, /proc/self, profiling. */
#include "utest_util.h"

static void case_stuck(void)
{
	for (;;)
		pause();
}

/* The process's own /proc files: maps and mounts read at every buffer size
 * from 1 to the length + 1 give the bytes of one large read; the formats
 * and links say what the process is. */
static void case_proc_self_files(void)
{
	static char whole[16384], piece[16384];
	mount_proc();
	static const char *const paths[] = {"/proc/self/maps", "/proc/self/mounts"};
	for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
		long len = read_in_pieces(paths[i], whole, sizeof(whole), sizeof(whole));
		CHECK(len > 0 && len < (long)sizeof(whole));
		for (size_t size = 1; size <= (size_t)len + 1; size++) {
			long n = read_in_pieces(paths[i], piece, sizeof(piece), size);
			CHECK(n == len && memcmp(piece, whole, (size_t)len) == 0);
		}
	}
	whole[read_in_pieces("/proc/self/maps", whole, sizeof(whole) - 1, sizeof(whole))] = 0;
	CHECK(strstr(whole, "[stack]\n") != NULL);
	long n = read_in_pieces("/proc/self/status", whole, sizeof(whole) - 1, sizeof(whole));
	CHECK(n > 0);
	whole[n] = 0;
	CHECK(strstr(whole, "Name:\tinit\n") != NULL && strstr(whole, "State:\tR (running)\n") != NULL);
	/* The environment as the process started with it. */
	n = read_in_pieces("/proc/self/environ", whole, sizeof(whole) - 1, sizeof(whole));
	CHECK(n > 0);
	whole[n] = 0;
	int home = 0;
	for (long i = 0; i < n; i += (long)strlen(whole + i) + 1)
		home |= !strcmp(whole + i, "HOME=/");
	CHECK(home);
	/* The links name the program, the working directory and the console. */
	char link[64];
	CHECK(readlink("/proc/self/exe", link, sizeof(link)) == 5 && !memcmp(link, "/init", 5));
	CHECK(readlink("/proc/self/cwd", link, sizeof(link)) == 1 && link[0] == '/');
	CHECK(readlink("/proc/self/fd/0", link, sizeof(link)) == 12 && !memcmp(link, "/dev/console", 12));
}

/* The memory-map files over the process's own pages: page 0 is never
 * mapped, a touched page is present, and clearing the referenced bits
 * shows in smaps. */
static void case_proc_memory_maps(void)
{
	static char whole[65536];
	static volatile char touched[4096] __attribute__((aligned(4096)));
	touched[0] = 1;
	mount_proc();
	int fd = open("/proc/self/pagemap", O_RDONLY);
	CHECK(fd >= 0);
	unsigned long long entry = 0;
	CHECK(pread(fd, &entry, 8, 0) == 8 && entry == 0x0600000000000000ull);
	errno = 0;
	CHECK(pread(fd, &entry, 8, 4) == -1 && errno == EINVAL);
	CHECK(pread(fd, &entry, 8, ((unsigned long)touched >> 12) * 8) == 8);
	CHECK((entry >> 61) == 4 && ((entry >> 55) & 0x3f) == 12 && (entry & ((1ull << 55) - 1)) != 0);
	/* Past the address space there is nothing, however far. */
	CHECK(pread(fd, &entry, 8, 1ll << 60) == 0);
	/* The buffer is taken whole or not at all: a hole in its second page
	 * fails the read, and nothing lands in its first. */
	char *two = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(two != MAP_FAILED && munmap(two + 4096, 4096) == 0);
	memset(two, 0x5a, 4096);
	errno = 0;
	CHECK(pread(fd, two, 8192, 0) == -1 && errno == EFAULT);
	CHECK(two[0] == 0x5a && two[4095] == 0x5a);
	CHECK(pread(fd, two, 4096, 0) == 4096 && *(unsigned long long *)two == 0x0600000000000000ull);
	munmap(two, 4096);
	close(fd);
	fd = open("/proc/self/clear_refs", O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, "0", 1) == -1 && errno == EINVAL);
	CHECK(write(fd, "1", 1) == 1);
	close(fd);
	long n = read_in_pieces("/proc/self/smaps", whole, sizeof(whole) - 1, sizeof(whole));
	CHECK(n > 0);
	whole[n] = 0;
	CHECK(strstr(whole, "Size:           ") != NULL && strstr(whole, "Referenced:     ") != NULL);
	CHECK(strstr(whole, "[stack]\n") != NULL);
}

static void *open_own_thread_fds(void *ok)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/task/%ld/fd", (long)syscall(SYS_gettid));
	DIR *d = opendir(path);
	*(int *)ok = d != NULL;
	if (d)
		closedir(d);
	return NULL;
}

/* What another user may not see of a process: its stack, registers and
 * wait channel in stat, its environment, its links. */
static void case_proc_other_user(void)
{
	static char buf[1024];
	mount_proc();
	CHECK(setuid(1000) == 0);
	long n = read_in_pieces("/proc/1/stat", buf, sizeof(buf) - 1, sizeof(buf));
	CHECK(n > 0);
	buf[n] = 0;
	char *p = strrchr(buf, ')');
	CHECK(p != NULL);
	/* Fields from the state on: the state is field 3. */
	char *field[64];
	int nf = 2;
	for (char *tok = strtok(p + 1, " \n"); tok && nf < 63; tok = strtok(NULL, " \n"))
		field[++nf] = tok;
	CHECK(nf == 44);
	CHECK(!strcmp(field[28], "0") && !strcmp(field[29], "0") && !strcmp(field[30], "0"));
	CHECK(!strcmp(field[35], "18446744073709551615"));
	errno = 0; /* its owner alone may open it */
	CHECK(read_in_pieces("/proc/1/environ", buf, sizeof(buf), sizeof(buf)) == -1 && errno == EACCES);
	char link[64];
	errno = 0;
	CHECK(readlink("/proc/1/exe", link, sizeof(link)) == -1 && errno == EACCES);
	/* Another user's map reads as empty. */
	CHECK(read_in_pieces("/proc/1/maps", buf, sizeof(buf), sizeof(buf)) == 0);
	/* Its own files stay open to it, and its descriptors, though root owns
	 * them once it is not dumpable: by its process's directory and by a
	 * thread's own. */
	CHECK(readlink("/proc/self/exe", link, sizeof(link)) == 5);
	CHECK(prctl(PR_SET_DUMPABLE, 0) == 0);
	struct stat st;
	CHECK(stat("/proc/self/fd", &st) == 0 && st.st_uid == 0);
	errno = 0;
	CHECK(opendir("/proc/1/fd") == NULL && errno == EACCES);
	DIR *d = opendir("/proc/self/fd");
	CHECK(d != NULL);
	closedir(d);
	pthread_t t;
	int thread_ok = 0;
	CHECK(pthread_create(&t, NULL, open_own_thread_fds, &thread_ok) == 0 && pthread_join(t, NULL) == 0);
	CHECK(thread_ok);
}

/* A kernel thread has no memory map: its maps and smaps end at once,
 * empty, however they are read. Kernel threads are the processes with
 * an empty command line. */
static void case_proc_kernel_thread_maps(void)
{
	static char buf[4096];
	mount_proc();
	DIR *d = opendir("/proc");
	CHECK(d != NULL);
	int threads = 0;
	for (struct dirent *e; (e = readdir(d)) != NULL;) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		char path[300];
		snprintf(path, sizeof(path), "/proc/%s/cmdline", e->d_name);
		if (read_in_pieces(path, buf, sizeof(buf), sizeof(buf)) != 0)
			continue;
		threads++;
		static const char *const files[] = {"maps", "smaps"};
		static const size_t sizes[] = {1, 64, sizeof(buf)};
		for (size_t f = 0; f < 2; f++)
			for (size_t s = 0; s < 3; s++) {
				snprintf(path, sizeof(path), "/proc/%s/%s", e->d_name, files[f]);
				long n = read_in_pieces(path, buf, sizeof(buf), sizes[s]);
				if (n != 0) {
					say("%s: %ld bytes in pieces of %zu\n", path, n, sizes[s]);
					CHECK(n == 0);
				}
			}
	}
	closedir(d);
	CHECK(threads > 0);
}

/* A process directory lists its rows in their fixed order, and a thread
 * directory the same order without the rows only a process has: read at
 * once, or a row a call so each call resumes where the last stopped.
 * Their link counts are 2 and their directory rows. */
static void list_rows(const char *path, size_t chunk, char *out, size_t size)
{
	static char buf[4096];
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	out[0] = 0;
	for (long n; (n = syscall(SYS_getdents64, fd, buf, chunk)) > 0;)
		for (long at = 0; at < n; at += ((struct dirent *)(buf + at))->d_reclen) {
			const char *name = ((struct dirent *)(buf + at))->d_name;
			if (name[0] != '.')
				snprintf(out + strlen(out), size - strlen(out), "%s ", name);
		}
	close(fd);
}

static void case_proc_pid_rows_in_order(void)
{
	static const char process[] =
		"task fd fdinfo net environ auxv status limits sched syscall cmdline stat statm maps mem cwd root "
		"exe mounts mountinfo mountstats clear_refs smaps pagemap fault_notify times attr wchan schedstat "
		"oom_score oom_adj coredump_filter ";
	static const char thread[] =
		"fd fdinfo environ auxv status limits sched syscall cmdline stat statm maps mem cwd root exe mounts "
		"mountinfo clear_refs smaps pagemap attr wchan schedstat oom_score oom_adj ";
	static char got[2048];
	char thread_dir[64];
	mount_proc();
	snprintf(thread_dir, sizeof(thread_dir), "/proc/self/task/%d", (int)getpid());
	const struct {
		const char *path, *rows;
		nlink_t links;
	} dirs[] = {{"/proc/self", process, 7}, {thread_dir, thread, 5}};
	/* The longest row's record fits 40 bytes, two rows do not. */
	const size_t chunks[] = {sizeof(got), 40};
	for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++) {
		struct stat st;
		CHECK(stat(dirs[i].path, &st) == 0 && st.st_nlink == dirs[i].links);
		for (size_t c = 0; c < sizeof(chunks) / sizeof(chunks[0]); c++) {
			list_rows(dirs[i].path, chunks[c], got, sizeof(got));
			if (strcmp(got, dirs[i].rows) != 0)
				say("utest: proc_pid_rows_in_order: %s by %zu bytes: \"%s\"\n", dirs[i].path,
				    chunks[c], got);
			CHECK(strcmp(got, dirs[i].rows) == 0);
		}
	}
}

/* A thread that is not its process's leader is no entry of the /proc
 * listing, yet /proc/<tid> finds it; its process's task directory lists
 * both threads, leader first, and counts them in its links. */
static volatile int thread_may_end;
static volatile long thread_id;

static void *wait_to_end(void *unused)
{
	thread_id = syscall(SYS_gettid);
	while (!thread_may_end)
		sched_yield();
	return NULL;
}

static void case_proc_thread_ids(void)
{
	char path[64], want[64];
	static char got[2048];
	mount_proc();
	pthread_t t;
	CHECK(pthread_create(&t, NULL, wait_to_end, NULL) == 0);
	while (!thread_id)
		sched_yield();
	snprintf(path, sizeof(path), "%ld", thread_id);
	int listed = 0;
	DIR *d = opendir("/proc");
	CHECK(d != NULL);
	for (struct dirent *e; (e = readdir(d)) != NULL;)
		listed += !strcmp(e->d_name, path);
	closedir(d);
	struct stat st;
	snprintf(path, sizeof(path), "/proc/%ld", thread_id);
	CHECK(!listed && stat(path, &st) == 0 && S_ISDIR(st.st_mode));
	list_rows("/proc/self/task", sizeof(got), got, sizeof(got));
	snprintf(want, sizeof(want), "%d %ld ", (int)getpid(), thread_id);
	if (strcmp(got, want) != 0)
		say("utest: proc_thread_ids: task rows \"%s\"\n", got);
	CHECK(strcmp(got, want) == 0);
	CHECK(stat("/proc/self/task", &st) == 0 && st.st_nlink == 4);
	thread_may_end = 1;
	CHECK(pthread_join(t, NULL) == 0);
}

/* The tunables' errors as a program sees them: refused values, and who
 * may write through /proc/sys and the sysctl call. */

static void case_sysctl_errors(void)
{
	if (mkdir("/proc", 0555) != 0)
		CHECK(errno == EEXIST);
	mount_proc();
	static const struct {
		const char *path, *text;
	} refused[] = {
		{"/proc/sys/vm/swappiness", "200"},	 {"/proc/sys/kernel/pid_max", "300"},
		{"/proc/sys/kernel/panic", "abc"},	 {"/proc/sys/vm/min_free_kbytes", "-1"},
		{"/proc/sys/kernel/sched_rt_period_us", "0"},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		write_fails(refused[i].path, refused[i].text, EINVAL);
	int swappiness[] = {CTL_VM, VM_SWAPPINESS}, value = 200;
	errno = 0;
	CHECK(sysctl_write(swappiness, 2, &value, sizeof(value)) == -1 && errno == EINVAL);
	char text[16] = "";
	int fd = open("/proc/sys/vm/swappiness", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) == 3 && strcmp(text, "60\n") == 0);
	close(fd);

	/* uid 0 without the capability to administer the system (21). */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		unsigned int header[2] = {0x19980330, 0}, sets[3];
		CHECK(syscall(SYS_capget, header, sets) == 0);
		sets[0] &= ~(1u << 21);
		CHECK(syscall(SYS_capset, header, sets) == 0);
		write_fails("/proc/sys/kernel/tainted", "1", EPERM);
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* uid 1000, with descriptors opened before the change: the change
	 * also makes its own /proc directory root's. */
	int early = open("/proc/sys/vm/swappiness", O_WRONLY);
	CHECK(early >= 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		int times = open("/proc/self/times", O_WRONLY);
		CHECK(times >= 0);
		CHECK(setuid(1000) == 0);
		errno = 0;
		CHECK(open("/proc/sys/vm/swappiness", O_WRONLY) == -1 && errno == EACCES);
		errno = 0;
		CHECK(write(early, "50", 2) == -1 && errno == EPERM);
		value = 50;
		errno = 0;
		CHECK(sysctl_write(swappiness, 2, &value, sizeof(value)) == -1 && errno == EPERM);
		errno = 0;
		CHECK(write(times, "5 9", 3) == -1 && errno == EPERM);
		_exit(0);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(early);
}

/* sysrq u: the emergency read-only remount runs and says it is done. */
static void case_sysrq_emergency_remount(void) { sysrq_log('u', "Emergency Remount complete"); }

/* The shared system page through its vm rows and prctl 17: each write
 * reaches the page this process sees, read-only, at 0x7fffffffd000. */
#define SYSPAGE_AT ((const volatile unsigned char *)0x7fffffffd000ul)

static void case_syspage_rows(void)
{
	mount_proc();
	const char *tz = "CET-1CEST,M3.5.0,M10.5.0/3";
	sysctl_set("/proc/sys/vm/syspage_tz_string", tz);
	CHECK(!strcmp((const char *)SYSPAGE_AT + 1560, tz));
	sysctl_set("/proc/sys/vm/syspage_log_level", "5");
	CHECK(SYSPAGE_AT[5] == 5);
	sysctl_text_is("/proc/sys/vm/syspage_log_level", "5\n");
	/* The variable keeps what was written, the page its low byte. */
	sysctl_set("/proc/sys/vm/syspage_chassis_type", "300");
	CHECK(SYSPAGE_AT[6] == 300 % 256);
	sysctl_text_is("/proc/sys/vm/syspage_chassis_type", "300\n");
	/* The address in its big-endian bytes, read as two integers. */
	char text[64] = "";
	int fd = open("/proc/sys/vm/syspage_uaddr", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	CHECK(!strcmp(text, "-8454144\t13697023\n"));

	int uaddr[] = {CTL_VM, 36}, tzrow[] = {CTL_VM, 37}, level[] = {CTL_VM, 38};
	unsigned char be[8];
	size_t len = sizeof(be);
	CHECK(sysctl_read(uaddr, 2, be, &len) == 0 && len == 8);
	static const unsigned char want[8] = {0, 0, 0x7f, 0xff, 0xff, 0xff, 0xd0, 0};
	CHECK(!memcmp(be, want, 8));
	len = 4;
	errno = 0;
	CHECK(sysctl_read(uaddr, 2, be, &len) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(sysctl_write(uaddr, 2, be, 8) == -1 && errno == EPERM);
	CHECK(sysctl_write(tzrow, 2, "UTC0", 4) == 0);
	CHECK(!strcmp((const char *)SYSPAGE_AT + 1560, "UTC0"));
	int seven = 7;
	CHECK(sysctl_write(level, 2, &seven, sizeof(seven)) == 0 && SYSPAGE_AT[5] == 7);
	errno = 0;
	CHECK(sysctl_write(level, 2, &seven, 2) == -1 && errno == EINVAL && SYSPAGE_AT[5] == 7);

	/* A time slot: the same index twice; a child gets another. */
	int slot = prctl(17, 0, 0, 0, 0);
	CHECK(slot >= 1 && slot <= 127);
	CHECK(prctl(17, 0, 0, 0, 0) == slot);
	const volatile unsigned char *entry = SYSPAGE_AT + 24 + 12 * slot;
	unsigned pid = (unsigned)getpid();
	CHECK(entry[0] == (pid >> 24 & 255) && entry[1] == (pid >> 16 & 255) && entry[2] == (pid >> 8 & 255) &&
	      entry[3] == (pid & 255));
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		int other = prctl(17, 0, 0, 0, 0);
		_exit(other >= 1 && other <= 127 && other != slot ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The address of a kernel symbol from /proc/kallsyms, 0 when missing. */
static unsigned long kernel_symbol(const char *name)
{
	FILE *f = fopen("/proc/kallsyms", "r");
	if (!f)
		return 0;
	char line[256], sym[128], type;
	unsigned long addr, found = 0;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "%lx %c %127s", &addr, &type, sym) == 3 && strcmp(sym, name) == 0) {
			found = addr;
			break;
		}
	fclose(f);
	return found;
}

/* /proc/profile as "profile=" on the command line asks: with a shift of 0
 * to 31 the step word, one counter per step of the main text, a 4-byte
 * write refused and any other resetting; otherwise no file at all. */
static void case_profile_file(void)
{
	mount_proc();
	char cmdline[1024] = "";
	int fd = open("/proc/cmdline", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, cmdline, sizeof(cmdline) - 1) > 0);
	close(fd);
	const char *opt = strstr(cmdline, "profile=");
	long shift = opt ? strtol(opt + 8, NULL, 10) : -1;
	struct stat st;
	if (shift < 0 || shift > 31) {
		CHECK(stat("/proc/profile", &st) == -1 && errno == ENOENT);
		return;
	}
	unsigned long stext = kernel_symbol("_stext"), etext = kernel_symbol("_etext");
	CHECK(stext && etext > stext);
	CHECK(stat("/proc/profile", &st) == 0);
	CHECK((unsigned long)st.st_size == (((etext - stext) >> shift) + 1) * 4);
	fd = open("/proc/profile", O_RDWR);
	CHECK(fd >= 0);
	unsigned int word = 0;
	CHECK(read(fd, &word, 4) == 4 && word == 1u << shift);
	unsigned char two[6];
	CHECK(pread(fd, two, 6, 2) == 6 && two[0] == (unsigned char)((1u << shift) >> 16));
	CHECK(write(fd, &word, 4) == -1 && errno == EINVAL);
	CHECK(write(fd, "x", 1) == 1);
	close(fd);
}

/* /sys/power/state: nothing to read, and no sleep state to enter. */
static void case_power_state_refused(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	char text[16] = "x";
	CHECK(read_small("/sys/power/state", text, sizeof(text)) == 0 && text[0] == 0);
	static const struct {
		const char *text;
		int err;
	} rows[] = {
		{"disk", -ENOSYS}, {"disk\n", -ENOSYS}, {"mem", -EINVAL},
		{"disk2", -EINVAL}, {"disk\n\n", -EINVAL}, {"standby\n", -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int err = sys_write("/sys/power/state", rows[i].text);
		if (err != rows[i].err)
			say("utest: /sys/power/state \"%s\": %d\n", rows[i].text, err);
		CHECK(err == rows[i].err);
	}
	if (mounted == 1)
		umount("/sys");
}

UTEST_CASES(kernel) = {
	{"proc_self_files", case_proc_self_files, 0},
	{"proc_memory_maps", case_proc_memory_maps, 0},
	{"proc_other_user", case_proc_other_user, 0},
	{"proc_kernel_thread_maps", case_proc_kernel_thread_maps, 0},
	{"proc_pid_rows_in_order", case_proc_pid_rows_in_order, 0},
	{"proc_thread_ids", case_proc_thread_ids, 0},
	/* Never ends: its boot check sees the runner name it and its stack. */
	{"stuck", case_stuck, 1},
	{"sysctl_errors", case_sysctl_errors, 0},
	{"syspage_rows", case_syspage_rows, 0},
	/* Once disks exist it would leave them read-only. */
	{"sysrq_emergency_remount", case_sysrq_emergency_remount, 1},
	/* Follows "profile=" on the command line. */
	{"profile_file", case_profile_file, 0},
	{"power_state_refused", case_power_state_refused, 0},
};

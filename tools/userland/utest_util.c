/* The helpers that the cases of more than one subsystem share. */
#include "utest_util.h"

/* The values are compared, not subtracted, because a 64-bit difference does not fit the int that
   qsort reads: 0x100000005 minus 5 would be cut to 0 and pass for equal. */
int cmp_ull(const void *a, const void *b)
{
	unsigned long long x = *(const unsigned long long *)a, y = *(const unsigned long long *)b;
	return x < y ? -1 : x > y;
}

void bench_report(const char *what, unsigned long long *samples, int n)
{
	/* Sorts the caller's array in place, so the order of the runs is lost. With n = 10 the value
	   reported is samples[5], the upper of the two middle ones; n must be at least 1. */
	qsort(samples, n, sizeof(*samples), cmp_ull);
	say("bench: %s: median %llu cycles (%d runs)\n", what, samples[n / 2], n);
}

long long stat_field(pid_t pid, int n)
{
	char path[64], buf[1024];
	mount_proc();
	if (pid)
		snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	else
		snprintf(path, sizeof(path), "/proc/self/stat");
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(len > 0);
	buf[len] = 0;
	/* The last ')' is sought since the command name may hold one itself. */
	char *p = strrchr(buf, ')');
	CHECK(p != NULL && n >= 3);
	/* Skips ") " to land on field 3, so the loop below takes n - 3 steps: 36 for field 39. */
	p += 2;
	for (int field = 3; field < n; field++) {
		p = strchr(p, ' ');
		CHECK(p != NULL);
		p++;
	}
	return strtoll(p, NULL, 10);
}

unsigned pin_here(void)
{
	long long cpu = stat_field(0, 39);
	/* The mask is a single 64-bit word, so a larger number could not be shifted into it. */
	CHECK(cpu >= 0 && cpu < 64);
	unsigned long one = 1ul << cpu;
	CHECK(syscall(SYS_sched_setaffinity, 0, sizeof one, &one) == 0);
	/* The caller may have moved between the first read and the affinity call; the second read
	   shows that it now runs on the processor it was bound to. */
	CHECK(stat_field(0, 39) == cpu);
	return (unsigned)cpu;
}

void *vdso_symbol(const unsigned char *base, const char *name, const char *version)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)base;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	const Elf64_Dyn *dyn = NULL;
	/* The dynamic section is found by file offset, which works because the image lies in memory as
	   it does in the file. */
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const Elf64_Dyn *)(base + ph[i].p_offset);
	if (!dyn)
		return NULL;
	const char *strtab = NULL;
	const Elf64_Sym *symtab = NULL;
	const Elf64_Word *hash = NULL;
	const Elf64_Half *versym = NULL;
	const Elf64_Verdef *verdef = NULL;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		/* Table addresses count as offsets from base, as st_value does below, so the image must be
		   linked at address 0. */
		const unsigned char *at = base + dyn->d_un.d_ptr;
		if (dyn->d_tag == DT_STRTAB) strtab = (const char *)at;
		if (dyn->d_tag == DT_SYMTAB) symtab = (const Elf64_Sym *)at;
		if (dyn->d_tag == DT_HASH) hash = (const Elf64_Word *)at;
		if (dyn->d_tag == DT_VERSYM) versym = (const Elf64_Half *)at;
		if (dyn->d_tag == DT_VERDEF) verdef = (const Elf64_Verdef *)at;
	}
	if (!strtab || !symtab || !hash || !versym || !verdef)
		return NULL;
	/* The second word of a DT_HASH table is its chain count, which equals the number of symbols;
	   the dynamic section gives no such count itself. */
	for (Elf64_Word i = 0; i < hash[1]; i++) {
		if (strcmp(strtab + symtab[i].st_name, name))
			continue;
		/* A name can exist in several versions, so each match is tied to its version definition
		   through the index in versym. If no definition fits, the symbol search goes on. */
		for (const Elf64_Verdef *d = verdef;; d = (const Elf64_Verdef *)((const char *)d + d->vd_next)) {
			const Elf64_Verdaux *aux = (const Elf64_Verdaux *)((const char *)d + d->vd_aux);
			/* The top bit of a versym entry only marks the symbol hidden, so it is masked off
			   before the indexes are compared. */
			if (d->vd_ndx == (versym[i] & 0x7fff) && !strcmp(strtab + aux->vda_name, version))
				return (void *)(base + symtab[i].st_value);
			if (!d->vd_next)
				break;
		}
	}
	return NULL;
}

/* A negative length means no limit. */
void print_base64(const char *path) { print_base64_head(path, -1); }

void print_base64_head(const char *path, off_t len)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	/* 57 bytes are 19 groups of three and give 76 characters, which with the newline fit in line.
	   A size that is not a multiple of 3 would put padding in the middle of the output. */
	unsigned char in[57];
	char line[80];
	ssize_t n;
	say("utest: core base64 begin\n");
	/* With len = 100 the reads ask for 57, then 43, then 0 bytes, and the last ends the loop. */
	while ((n = read(fd, in, len >= 0 && len < (off_t)sizeof(in) ? (size_t)len : sizeof(in))) > 0) {
		if (len >= 0)
			len -= n;
		int o = 0;
		for (ssize_t i = 0; i < n; i += 3) {
			/* Missing bytes count as zero and their digits become '='. A lone 'M' (77) gives v =
			   0x4d0000, digits 19 and 16, and so "TQ==". */
			unsigned v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
			line[o++] = digits[v >> 18];
			line[o++] = digits[(v >> 12) & 63];
			line[o++] = i + 1 < n ? digits[(v >> 6) & 63] : '=';
			line[o++] = i + 2 < n ? digits[v & 63] : '=';
		}
		line[o++] = '\n';
		if (write(1, line, o) < 0)
			break;
	}
	say("utest: core base64 end\n");
	close(fd);
}

long read_in_pieces(const char *path, char *buf, size_t cap, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t got = 0;
	for (;;) {
		/* The last piece shrinks to the room left: cap 10 and size 4 read 4, 4 and 2. A longer
		   file ends at cap without an error, and no terminator is added. */
		size_t want = size < cap - got ? size : cap - got;
		if (!want)
			break;
		ssize_t n = read(fd, buf + got, want);
		if (n < 0) {
			close(fd);
			return -1;
		}
		if (!n)
			break;
		got += (size_t)n;
	}
	close(fd);
	return (long)got;
}

void mount_proc(void)
{
	struct stat st;
	/* /proc/self exists only while the filesystem is mounted, so repeated calls do nothing. */
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
}

int sysctl_write(int *name, int nlen, void *newval, size_t newlen)
{
	/* With no old-value pointers the call only sets; sysctl_read fills in the other half. */
	struct __sysctl_args args = {name, nlen, NULL, NULL, newval, newlen, {0}};
	return syscall(SYS__sysctl, &args);
}

void write_fails(const char *path, const char *text, int want)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	/* Cleared so that the errno compared below can only come from this write. */
	errno = 0;
	CHECK(write(fd, text, strlen(text)) == -1 && errno == want);
	close(fd);
}

int run_captured_with(const char *path, char *const argv[], char *const envp[], char *out, size_t size,
			     pid_t *pid)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		/* Only standard output is captured; standard error stays where the caller's goes. */
		dup2(p[1], 1);
		execve(path, argv, envp);
		/* A failed exec shows up as an exit code equal to its errno. */
		_exit(errno);
	}
	/* While the parent held a write end, the read below would never see the end of the output. */
	close(p[1]);
	size_t got = 0;
	ssize_t n;
	while (got < size - 1 && (n = read(p[0], out + got, size - 1 - got)) > 0)
		got += n;
	out[got] = 0;
	/* Closed before the wait: a child with more output than fits gets a broken pipe instead of
	   blocking for ever on a full one. */
	close(p[0]);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	*pid = child;
	/* This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. */
	return status;
}

int run_captured_argv(const char *path, char *const argv[], char *out, size_t size, pid_t *pid)
{
	/* The child sees exactly this one variable, not the runner's environment. */
	char *const envp[] = {"K=v", NULL};
	return run_captured_with(path, argv, envp, out, size, pid);
}

int run_captured(const char *path, char *out, size_t size, pid_t *pid)
{
	char *const argv[] = {"ia32_hello", "one", "two", NULL};
	return run_captured_argv(path, argv, out, size, pid);
}

int run_relayed(const char *path, const char *prefix)
{
	static char out[1024];
	pid_t pid;
	int status = run_captured(path, out, sizeof(out), &pid);
	/* strtok runs newlines together, so blank lines are not passed on; output past 1023 bytes is
	   cut by the capture. */
	for (char *line = strtok(out, "\n"); line; line = strtok(NULL, "\n"))
		say("%s%s\n", prefix, line);
	return status;
}

void run_ia32_checker(const char *name)
{
	char path[64], want[64], out[512];
	snprintf(path, sizeof(path), "/utest/%s", name);
	snprintf(want, sizeof(want), "%s: ok\n", name);
	pid_t pid;
	char *const argv[] = {(char *)name, NULL};
	int status = run_captured_argv(path, argv, out, sizeof(out), &pid);
	/* The log line comes before the checks so that the text and status actually received are on
	   record. */
	if (strcmp(out, want) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: %s: status %#x, got \"%s\"\n", name, status, out);
	CHECK(strcmp(out, want) == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void sysctl_text_is(const char *path, const char *want)
{
	/* Zero-filled and read one byte short, so the text is terminated even if the read fails. At
	   most 15 characters are compared, and want must include the file's trailing newline. */
	char text[16] = "";
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n < 0 || strcmp(text, want) != 0)
		say("utest: %s reads \"%s\", not \"%s\"\n", path, text, want);
	CHECK(n >= 0 && strcmp(text, want) == 0);
}

void sysctl_set(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, text, strlen(text)) == (ssize_t)strlen(text));
	close(fd);
}
/* Indexed by signal number; 65 entries leave room for 1 to 64. */
volatile int cpu_signals[65];

void count_cpu_signal(int sig) { cpu_signals[sig]++; }

long long ns_of_ts(const struct timespec *ts) { return ts->tv_sec * 1000000000ll + ts->tv_nsec; }

long long clock_ns(clockid_t clock)
{
	struct timespec ts = {0, 0};
	CHECK(clock_gettime(clock, &ts) == 0);
	return ns_of_ts(&ts);
}
/* The processors online, set by a case before it starts its threads, which spread themselves by
   taking their number modulo this. */
long race_cpus;

void pin_to(int cpu)
{
	/* The result is dropped: if the processor cannot be used, the caller keeps its old affinity.
	   run_on_cpu is the variant that checks. */
	unsigned long one = 1ul << cpu;
	(void)syscall(SYS_sched_setaffinity, 0, sizeof one, &one);
}

void copy_file(const char *from, const char *to, uid_t uid, gid_t gid, mode_t mode)
{
	static char buf[65536];
	int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	CHECK(in >= 0 && out >= 0);
	ssize_t n;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		CHECK(write(out, buf, n) == n);
	/* Tells the end of the file from a read error, which also ends the loop. */
	CHECK(n == 0);
	close(in);
	close(out);
	/* The owner is set before the mode because a chown can clear the set-user-ID and set-group-ID
	   bits. */
	CHECK(chown(to, uid, gid) == 0);
	CHECK(chmod(to, mode) == 0);
}

const char *sysrq_log(char key, const char *mark)
{
	static char log[1 << 18];
	mount_proc();
	/* Action 3 reads the log without clearing it, so the same text is there again on the next
	   read. */
	int before = klogctl(3, log, sizeof(log) - 1);
	CHECK(before >= 0);
	log[before] = 0;
	/* Only what follows the last earlier report counts. */
	const char *old = log, *p;
	while ((p = strstr(old, mark)))
		old = p + 1;
	/* An earlier mark at offset 100 gives skip = 101, so the searches below cannot find it again.
	   This relies on the old text keeping its place in the buffer between reads. */
	size_t skip = (size_t)(old - log);
	int t = open("/proc/sysrq-trigger", O_WRONLY);
	CHECK(t >= 0 && write(t, &key, 1) == 1);
	close(t);
	/* An action may run later, from a worker. */
	for (int tries = 0; tries < 500; tries++) {
		int n = klogctl(3, log, sizeof(log) - 1);
		CHECK(n > 0);
		log[n] = 0;
		/* The result points into the static buffer and lasts until the next call. */
		const char *found = (size_t)n > skip ? strstr(log + skip, mark) : NULL;
		if (found)
			return found;
		usleep(10 * 1000);
	}
	fail_at(__LINE__, mark);
}

int sysctl_read(int *name, int nlen, void *oldval, size_t *oldlenp)
{
	struct __sysctl_args args = {name, nlen, oldval, oldlenp, NULL, 0, {0}};
	return syscall(SYS__sysctl, &args);
}

int blk_node(const char *path, unsigned major, unsigned minor)
{
	/* Removes a node left by an earlier run, which would make mknod fail with EEXIST. */
	unlink(path);
	return mknod(path, S_IFBLK | 0600, makedev(major, minor));
}

unsigned char *blk_buffer(size_t size, int fill)
{
	void *p = NULL;
	/* The buffer is page-aligned and belongs to the caller, who releases it with free. */
	if (posix_memalign(&p, 4096, size))
		return NULL;
	memset(p, fill, size);
	return p;
}

int all_bytes(const unsigned char *p, size_t n, unsigned char v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return 0;
	return 1;
}

long block_read(const char *path, char *buf, size_t cap)
{
	/* One byte of cap is kept for the terminator, so cap must be at least 1. */
	long n = read_in_pieces(path, buf, cap - 1, cap);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

void mount_options_of(const char *dir, char *out, size_t size)
{
	static char text[8192];
	out[0] = 0;
	int fd = open("/proc/mounts", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
		char dev[64], at[128], type[32], opts[256];
		/* Each width is one below its array's size. A later match overwrites an earlier one, so of
		   several mounts on dir the last listed wins, as "type options". */
		if (sscanf(line, "%63s %127s %31s %255s", dev, at, type, opts) == 4 && !strcmp(at, dir))
			snprintf(out, size, "%s %s", type, opts);
	}
}

int scsi_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	int n = write(fd, text, strlen(text));
	/* close may change errno, and callers look at the write's. */
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

int scsi_path_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

int ifreq_call(int fd, unsigned long cmd, struct ifreq *ifr, const char *name)
{
	/* Only the name is replaced, so a value the caller put in the rest of the structure reaches
	   the ioctl. Clearing it first and copying one byte less keeps the name terminated. */
	memset(ifr->ifr_name, 0, sizeof(ifr->ifr_name));
	strncpy(ifr->ifr_name, name, sizeof(ifr->ifr_name) - 1);
	return ioctl(fd, cmd, ifr) == 0 ? 0 : -errno;
}

void iface_wait_running(int fd, const char *name)
{
	struct ifreq ifr;
	int running = 0;
	/* 600 tries of 100 ms allow about a minute. */
	for (int i = 0; i < 600 && !running; i++) {
		CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, name) == 0);
		running = (ifr.ifr_flags & IFF_RUNNING) != 0;
		if (!running)
			usleep(100000);
	}
	CHECK(running);
}

int sys_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	/* Taken before close can change errno. buf is terminated even when the read fails, but stays
	   untouched when the open does. */
	int err = n < 0 ? -errno : 0;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return err;
}

int sys_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	/* A short write counts as success here; write_small reports it as -1. */
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

int read_small(const char *path, char *buf, size_t size)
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

int write_small(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

int mount_sys(void)
{
	struct stat st;
	if (stat("/sys/devices", &st) == 0)
		return 0;
	/* 1 says that this call did the mount, 0 that sysfs was already there, so a caller can tell
	   whether there is something to undo. */
	return mount("sysfs", "/sys", "sysfs", 0, NULL) == 0 ? 1 : -1;
}

void run_on_cpu(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	CHECK(sched_setaffinity(0, sizeof(set), &set) == 0);
}

int path_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

long pt(long request, pid_t pid, unsigned long addr, unsigned long data)
{
	/* The raw call differs from the C library's wrapper for the peek requests: the word is stored
	   at the address in data, not returned. */
	return syscall(SYS_ptrace, request, pid, addr, data);
}

int pt_wait(pid_t pid)
{
	int status;
	CHECK(waitpid(pid, &status, __WALL) == pid);
	return status;
}

int pt_stopped_by(int status, int sig) { return WIFSTOPPED(status) && WSTOPSIG(status) == sig; }

pid_t pt_child(int (*fn)(void))
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
			_exit(100);
		/* Stops the child before fn runs, so the parent can set up its tracing first. */
		raise(SIGSTOP);
		_exit(fn());
	}
	/* The child is surely stopped once this returns, and stays so until the caller resumes it. */
	CHECK(pt_stopped_by(pt_wait(pid), SIGSTOP));
	return pid;
}

void pt_end(pid_t pid, int code)
{
	/* Data 0 resumes the child without delivering the signal it stopped for. Its next report must
	   be its exit, as another stop fails the check below. */
	CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
	int status = pt_wait(pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == code);
}

void nl_need_proc(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		(void)mount("proc", "/proc", "proc", 0, NULL);
}

int inet_klog_count(const char *text)
{
	static char log[1 << 17];
	int n = klogctl(3, log, sizeof(log) - 1);
	if (n < 0)
		return -1;
	log[n] = 0;
	int count = 0;
	/* Counts without overlap: "aa" occurs twice in "aaaa". text must not be empty, or p would
	   never advance. */
	for (char *p = log; (p = strstr(p, text)) != NULL; p += strlen(text))
		count++;
	return count;
}

void sysv_need_proc(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		(void)mount("proc", "/proc", "proc", 0, NULL);
}

int sysv_read_file(const char *path, char *buf, size_t size)
{
	sysv_need_proc();
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t n = 0;
	ssize_t r;
	/* Reads on until the end, since a /proc file may come in several pieces; text past size - 1
	   bytes is dropped. */
	while (n < size - 1 && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	buf[n] = 0;
	close(fd);
	return (int)n;
}

int sysv_write_file(const char *path, const char *text)
{
	sysv_need_proc();
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

struct sockaddr_in udp_loop_addr(unsigned short port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	return a;
}

short lo_flags(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	close(fd);
	return ifr.ifr_flags;
}

void lo_restore(short flags)
{
	/* If lo was up when lo_flags was called there is nothing to undo. */
	if (flags & IFF_UP)
		return;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	/* The current flags are read afresh so that only the up bit changes. */
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags &= ~IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	close(fd);
}

int udp_loopback_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	/* Flags and MTU share a union in ifreq, so the MTU is asked for only after the flags are
	   written back. */
	CHECK(ifreq_call(fd, SIOCGIFMTU, &ifr, "lo") == 0);
	close(fd);
	return ifr.ifr_mtu;
}

/* A counter of /proc/net/netstat or /proc/net/snmp: the row "group: names"
 * is followed by "group: values". */
long long net_counter(const char *file, const char *group, const char *name)
{
	static char text[16384];
	mount_proc();
	CHECK(sys_text(file, text, sizeof(text)) == 0);
	size_t glen = strlen(group);
	for (char *line = text; line && *line;) {
		char *next = strchr(line, '\n');
		/* The colon test keeps group "Tcp" from matching a "TcpExt:" row. */
		if (!strncmp(line, group, glen) && line[glen] == ':' && next) {
			/* The values row repeats the group prefix, so the same length is skipped in both rows. */
			char *names = line + glen + 1, *values = next + 1 + glen + 1;
			char *vend = strchr(values, '\n');
			if (vend)
				*vend = 0;
			*next = 0;
			/* Names and values advance in step: for "Tcp: A B" over "Tcp: 1 2", B is met when
			   values stands before 2. strtok keeps one position only, so the numbers are walked
			   with strtoll. */
			for (char *n = strtok(names, " "); n; n = strtok(NULL, " ")) {
				char *end;
				long long v = strtoll(values, &end, 10);
				if (!strcmp(n, name))
					return v;
				values = end;
			}
			return -1;
		}
		line = next ? next + 1 : NULL;
	}
	return -1;
}

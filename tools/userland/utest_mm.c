/* Memory: the memory calls, faults, TLB flushes, writeback, reclaim, swap, huge pages. */
#include "utest_util.h"

/* The processes' and memory calls as programs meet them. */
static volatile char *accerr_page;
static volatile int accerr_code;

static void on_accerr(int sig, siginfo_t *si, void *ctx)
{
	accerr_code = si->si_code;
	/* Let the faulting write through, so it completes on return. */
	mprotect((void *)accerr_page, 4096, PROT_READ | PROT_WRITE);
}

/* mincore of a file mapping nobody touched reads the file's cache: the
 * written pages are resident, the hole between them is not, and a private
 * mapping at an offset reads the page at its own offset. */
static void case_mincore_file_cache(void)
{
	static char page[4096];
	int fd = open("/tmp/mincore_f", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0);
	memset(page, 7, sizeof(page));
	CHECK(pwrite(fd, page, 4096, 0) == 4096 && pwrite(fd, page, 4096, 3 * 4096) == 4096);
	unsigned char vec[4] = {9, 9, 9, 9};
	char *shared = mmap(NULL, 4 * 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(shared != MAP_FAILED);
	CHECK(mincore(shared, 4 * 4096, vec) == 0);
	CHECK(vec[0] == 1 && vec[1] == 0 && vec[2] == 0 && vec[3] == 1);
	/* From an offset: the region's first page is the file's fourth. */
	char *tail = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 3 * 4096);
	CHECK(tail != MAP_FAILED && mincore(tail, 4096, vec) == 0 && vec[0] == 1);
	CHECK(munmap(shared, 4 * 4096) == 0 && munmap(tail, 4096) == 0);
	CHECK(close(fd) == 0 && unlink("/tmp/mincore_f") == 0);
}

static void case_memory_calls(void)
{
	/* Clone flag rules: threads share the handlers, handlers the memory. */
	CHECK(syscall(SYS_clone, 0x10000 /* THREAD */ | SIGCHLD, 0, 0, 0, 0) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_clone, 0x800 /* SIGHAND */ | SIGCHLD, 0, 0, 0, 0) == -1 && errno == EINVAL);
	int status;
	CHECK(wait4(-1, &status, WNOHANG, NULL) == -1 && errno == ECHILD);

	CHECK(mmap(NULL, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED && errno == EINVAL);
	char *p = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	p[0] = 1;
	p[2 * 4096] = 3;
	/* Unmapping the middle page leaves both halves in place. */
	CHECK(munmap(p + 4096, 4096) == 0);
	CHECK(p[0] == 1 && p[2 * 4096] == 3);
	CHECK(mincore(p + 4096, 4096, (unsigned char[1]){0}) == -1 && errno == ENOMEM);

	/* A write to a read-only page reaches the handler as an access
	 * error; once it changed the protection the write completes. */
	struct sigaction sa = {0}, old;
	sa.sa_sigaction = on_accerr;
	sa.sa_flags = SA_SIGINFO;
	CHECK(sigaction(SIGSEGV, &sa, &old) == 0);
	accerr_page = p;
	CHECK(mprotect(p, 4096, PROT_READ) == 0);
	((volatile char *)p)[1] = 7;
	CHECK(accerr_code == SEGV_ACCERR);
	CHECK(p[1] == 7);
	CHECK(sigaction(SIGSEGV, &old, NULL) == 0);
	CHECK(munmap(p, 3 * 4096) == 0);

	/* The break grows into usable memory and shrinks back (the call
	 * itself: this C library's brk refuses to move it). */
	char *brk0 = (char *)syscall(SYS_brk, 0);
	CHECK(brk0 != NULL);
	CHECK((char *)syscall(SYS_brk, brk0 + 3 * 4096) == brk0 + 3 * 4096);
	((volatile char *)brk0)[3 * 4096 - 1] = 9;
	CHECK((char *)syscall(SYS_brk, brk0) == brk0);

	/* poll: a negative descriptor is skipped, a closed one invalid, a
	 * pipe whose writer went hung up. */
	int fds[2];
	CHECK(pipe(fds) == 0);
	struct pollfd pf[3] = {{-1, POLLIN, 0}, {fds[1], POLLOUT, 0}, {fds[0], POLLIN, 0}};
	CHECK(close(fds[1]) == 0);
	CHECK(poll(pf, 3, 0) == 2);
	CHECK(pf[0].revents == 0 && pf[1].revents == POLLNVAL && (pf[2].revents & POLLHUP));
	close(fds[0]);
}

/* Readahead, file advice and the file-server control each reach their
 * body through their own slot: an answer of the call, never -ENOSYS. */
static void case_advice_calls_reach_their_bodies(void)
{
	int fd = open("/tmp/advice_calls", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK(write(fd, "data", 4) == 4);
	int p[2];
	CHECK(pipe(p) == 0);
	static const struct {
		long nr;
		int on_pipe;
		long a1, a2, a3;
		int err;
	} cases[] = {
		{SYS_readahead, 0, 0, 4096, 0, 0},
		{SYS_readahead, 1, 0, 4096, 0, EINVAL},
		{SYS_fadvise64, 0, 0, 4096, POSIX_FADV_WILLNEED, 0},
		{SYS_fadvise64, 0, 0, 4096, 99, EINVAL},
		{SYS_fadvise64, 1, 0, 0, POSIX_FADV_WILLNEED, ESPIPE},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = syscall(cases[i].nr, cases[i].on_pipe ? p[0] : fd, cases[i].a1, cases[i].a2, cases[i].a3);
		if (cases[i].err)
			CHECK(r == -1 && errno == cases[i].err);
		else
			CHECK(r == 0);
	}
	/* No "nfsd" filesystem: the right version gets as far as its mount. */
	static int arg[2048];
	arg[0] = 0x0201;
	CHECK(syscall(SYS_nfsservctl, 0, arg, NULL) == -1 && errno == ENODEV);
	arg[0] = 0x0200;
	CHECK(syscall(SYS_nfsservctl, 0, arg, NULL) == -1 && errno == EINVAL);
	close(p[0]);
	close(p[1]);
	close(fd);
	CHECK(unlink("/tmp/advice_calls") == 0);
}

/* Field n of /proc/self/stat as a number (the state is field 3). */
static unsigned long self_stat_field(int n)
{
	static char buf[1024];
	long len = read_in_pieces("/proc/self/stat", buf, sizeof(buf) - 1, sizeof(buf));
	CHECK(len > 0);
	buf[len] = 0;
	char *p = strrchr(buf, ')');
	CHECK(p != NULL);
	int at = 2;
	for (char *tok = strtok(p + 1, " \n"); tok; tok = strtok(NULL, " \n"))
		if (++at == n)
			return strtoul(tok, NULL, 10);
	CHECK(!"a field that stat has");
	return 0;
}

/* Every page a process touches first counts a minor fault, in getrusage
 * and /proc/self/stat alike; a reaped child's count reaches its parent. */
static void case_fault_counters(void)
{
	enum { pages = 100 };
	mount_proc();
	struct rusage before, after;
	unsigned long stat_before = self_stat_field(10);
	CHECK(getrusage(RUSAGE_SELF, &before) == 0);
	char *p = mmap(NULL, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	for (int i = 0; i < pages; i++)
		((volatile char *)p)[i * 4096] = 1;
	CHECK(getrusage(RUSAGE_SELF, &after) == 0);
	CHECK(after.ru_minflt - before.ru_minflt >= pages);
	CHECK(after.ru_majflt == before.ru_majflt); /* nothing was read from a device */
	CHECK(self_stat_field(10) - stat_before >= pages);
	CHECK(munmap(p, pages * 4096) == 0);

	struct rusage children;
	CHECK(getrusage(RUSAGE_CHILDREN, &children) == 0 && children.ru_minflt == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char *q = mmap(NULL, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (q == MAP_FAILED)
			_exit(1);
		for (int i = 0; i < pages; i++)
			((volatile char *)q)[i * 4096] = 1;
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(getrusage(RUSAGE_CHILDREN, &children) == 0 && children.ru_minflt >= pages);
	CHECK(self_stat_field(11) >= pages);
}

/* Waits for n children until the deadline; how many ended with status 0,
 * or -1 when one is still running then. */
static int reap_within(pid_t *kids, int n, int ms)
{
	int ok = 0, left = n;
	for (int waited = 0; left && waited <= ms; waited += POLL_MS) {
		for (int i = 0; i < n; i++) {
			int st;
			if (kids[i] > 0 && waitpid(kids[i], &st, WNOHANG) == kids[i]) {
				ok += WIFEXITED(st) && WEXITSTATUS(st) == 0;
				kids[i] = 0;
				left--;
			}
		}
		struct timespec t = {0, POLL_MS * 1000 * 1000};
		nanosleep(&t, NULL);
	}
	return left ? -1 : ok;
}

/* Processes faulting the same pages of one file wait for each other's
 * page lock; a release that wakes nobody leaves one asleep for good. */
static void case_file_fault_shared_pages(void)
{
	enum { PAGES = 16, PROCS = 8, ROUNDS = 150 };
	const char *path = "/tmp/shared_fault_file";
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	static char page[4096];
	for (int i = 0; i < PAGES; i++) {
		memset(page, 'a' + i, sizeof(page));
		CHECK(write(fd, page, sizeof(page)) == (ssize_t)sizeof(page));
	}
	pid_t kids[PROCS];
	for (int k = 0; k < PROCS; k++) {
		kids[k] = fork();
		CHECK(kids[k] >= 0);
		if (kids[k] == 0) {
			for (int r = 0; r < ROUNDS; r++) {
				/* Private write faults copy the page under its lock too. */
				int prot = PROT_READ | ((r + k) % 3 == 0 ? PROT_WRITE : 0);
				char *m = mmap(NULL, PAGES * 4096, prot, (r & 1) ? MAP_SHARED : MAP_PRIVATE, fd, 0);
				if (m == MAP_FAILED)
					_exit(2);
				for (int i = 0; i < PAGES; i++) {
					int at = (i + k) % PAGES;
					if (m[at * 4096 + k] != 'a' + at)
						_exit(3);
					if ((prot & PROT_WRITE) && !(r & 1))
						m[at * 4096 + k] = 'a' + at;
				}
				munmap(m, PAGES * 4096);
			}
			_exit(0);
		}
	}
	CHECK(reap_within(kids, PROCS, 15000) == PROCS);
	close(fd);
	unlink(path);
}

/* A change to an address space that needs a whole flush reaches another
 * processor running it: a thread there keeps its translations of a region
 * loaded and spins in user mode while the other unmaps or protects the
 * whole region, then touches one page of it, which must fault. */
#define SHOOT_PAGES 64
enum { SHOOT_IDLE, SHOOT_WARM, SHOOT_WARMED, SHOOT_TOUCH, SHOOT_DONE, SHOOT_QUIT };
static volatile int shoot_phase, shoot_write, shoot_faulted;
static char *volatile shoot_region;
static sigjmp_buf shoot_jump;

static void shoot_fault(int sig)
{
	siglongjmp(shoot_jump, 1);
}

static void *shoot_toucher(void *arg)
{
	pin_to(race_cpus > 1);
	for (;;) {
		int phase = shoot_phase;
		if (phase == SHOOT_QUIT)
			return NULL;
		if (phase == SHOOT_WARM) {
			for (int i = 0; i < SHOOT_PAGES; i++) {
				/* Volatile, so the stores come before the phase says so. */
				if (shoot_write)
					*(volatile char *)&shoot_region[i * 4096] = 1;
				else
					(void)*(volatile char *)&shoot_region[i * 4096];
			}
			shoot_phase = SHOOT_WARMED;
			/* In user mode, holding the translations, until told. */
			while (shoot_phase == SHOOT_WARMED)
				;
		} else if (phase == SHOOT_TOUCH) {
			volatile char *p = &shoot_region[37 * 4096];
			shoot_faulted = 0;
			if (sigsetjmp(shoot_jump, 1) == 0) {
				if (shoot_write)
					*p = 2;
				else
					(void)*p;
			} else {
				shoot_faulted = 1;
			}
			shoot_phase = SHOOT_DONE;
		} else {
			sched_yield();
		}
	}
}

static void case_remote_flush_all(void)
{
	race_cpus = sysconf(_SC_NPROCESSORS_ONLN);
	pin_to(0);
	signal(SIGSEGV, shoot_fault);
	pthread_t toucher;
	CHECK(pthread_create(&toucher, NULL, shoot_toucher, NULL) == 0);
	static const char *const ways[] = {"munmap", "mprotect to none", "mprotect to read-only"};
	for (int round = 0; round < 30; round++) {
		int way = round % 3;
		char *r = mmap(NULL, SHOOT_PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(r != MAP_FAILED);
		memset(r, 7, SHOOT_PAGES * 4096);
		shoot_region = r;
		shoot_write = way == 2;
		shoot_phase = SHOOT_WARM;
		while (shoot_phase != SHOOT_WARMED)
			sched_yield();
		if (way == 0)
			CHECK(munmap(r, SHOOT_PAGES * 4096) == 0);
		else
			CHECK(mprotect(r, SHOOT_PAGES * 4096, way == 1 ? PROT_NONE : PROT_READ) == 0);
		shoot_phase = SHOOT_TOUCH;
		while (shoot_phase != SHOOT_DONE)
			sched_yield();
		if (!shoot_faulted)
			say("utest: remote_flush_all: no fault after %s (round %d)\n", ways[way], round);
		CHECK(shoot_faulted);
		if (way)
			CHECK(munmap(r, SHOOT_PAGES * 4096) == 0);
		shoot_phase = SHOOT_IDLE;
	}
	shoot_phase = SHOOT_QUIT;
	CHECK(pthread_join(toucher, NULL) == 0);
}

/* After fork, private pages touched before it stay each process's own in
 * both directions: anonymous ones, file pages written (already private
 * copies) and file pages only read (still the cache's). A thread of the
 * parent that keeps writing on another processor, its translation loaded
 * through the fork, must not reach the child's copy either. */
enum { FORK_PAGES = 3 };
/* The writer's count and stop flag live in a shared page, which fork
 * leaves writable, so that a stale translation cannot hide either. */
struct fork_control {
	volatile unsigned count;
	volatile int stop;
};
static struct fork_control *fork_ctl;
static char *volatile fork_region;

static void *fork_writer(void *arg)
{
	pin_to(race_cpus > 1);
	volatile unsigned *w = (volatile unsigned *)fork_region;
	for (unsigned n = 1; !fork_ctl->stop; n++)
		*w = fork_ctl->count = n;
	return NULL;
}

/* Each page's byte: the anonymous page, the written file page, the read
 * file page. */
static int fork_pages_hold(const char *r, const char *want)
{
	for (int i = 0; i < FORK_PAGES; i++)
		if (r[i * 4096 + 8] != want[i])
			return 0;
	return 1;
}

static void fork_pages_set(char *r, const char *v)
{
	for (int i = 0; i < FORK_PAGES; i++)
		r[i * 4096 + 8] = v[i];
}

/* A child that waits for each byte of its parent on down and answers on
 * up; the parent keeps down's writing and up's reading end. */
struct fork_link {
	int down, up;
};

static pid_t fork_linked(struct fork_link *l)
{
	int down[2], up[2];
	CHECK(pipe(down) == 0 && pipe(up) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	int keep_down = child ? down[1] : down[0], keep_up = child ? up[0] : up[1];
	close(child ? down[0] : down[1]);
	close(child ? up[1] : up[0]);
	*l = (struct fork_link){keep_down, keep_up};
	return child;
}

static void fork_send(int fd, char c)
{
	CHECK(write(fd, &c, 1) == 1);
}

/* The byte read, 0 once the other side is gone. */
static char fork_recv(int fd)
{
	char c = 0;
	return read(fd, &c, 1) == 1 ? c : 0;
}

static void fork_reap(pid_t child, struct fork_link *l, const char *what)
{
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	close(l->down);
	close(l->up);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		say("utest: forked child, %s: status %#x\n", what, status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_fork_private_pages_stay_private(void)
{
	race_cpus = sysconf(_SC_NPROCESSORS_ONLN);
	const char *path = "/tmp/fork_private_file";
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	static char page[2 * 4096];
	memset(page, 'f', sizeof(page));
	CHECK(write(fd, page, sizeof(page)) == (ssize_t)sizeof(page));
	/* One anonymous page, then two private file pages right after it. */
	char *r = mmap(NULL, FORK_PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(r != MAP_FAILED);
	CHECK(mmap(r + 4096, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == r + 4096);
	r[8] = 'a';
	r[4096 + 8] = 'w';
	CHECK(r[2 * 4096 + 8] == 'f');
	const char *at_fork = "awf", *by_parent = "PQR", *by_child = "XYZ";

	/* The parent writes first, then the child. */
	struct fork_link l;
	pid_t child = fork_linked(&l);
	if (child == 0) {
		if (fork_recv(l.down) != 'p' || !fork_pages_hold(r, at_fork))
			_exit(2);
		fork_pages_set(r, by_child);
		fork_send(l.up, 'c');
		_exit(fork_pages_hold(r, by_child) ? 0 : 3);
	}
	fork_pages_set(r, by_parent);
	fork_send(l.down, 'p');
	CHECK(fork_recv(l.up) == 'c');
	CHECK(fork_pages_hold(r, by_parent));
	fork_reap(child, &l, "both write");

	fork_ctl = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(fork_ctl != MAP_FAILED);
	fork_region = r;
	pthread_t writer;
	CHECK(pthread_create(&writer, NULL, fork_writer, NULL) == 0);
	while (fork_ctl->count < 1000)
		sched_yield();
	child = fork_linked(&l);
	if (child == 0) {
		volatile unsigned *w = (volatile unsigned *)r;
		unsigned seen = *w;
		if (fork_recv(l.down) != 'n')
			_exit(2);
		_exit(*w == seen ? 0 : 4);
	}
	/* Tell the child once the writer has gone on well past the fork. */
	unsigned after = fork_ctl->count;
	while (fork_ctl->count - after < 100000)
		sched_yield();
	fork_send(l.down, 'n');
	fork_ctl->stop = 1;
	CHECK(pthread_join(writer, NULL) == 0);
	fork_reap(child, &l, "a thread writes");
	CHECK(munmap(fork_ctl, 4096) == 0 && munmap(r, FORK_PAGES * 4096) == 0);
	CHECK(close(fd) == 0 && unlink(path) == 0);
}

/* A write that breaks a copy-on-write page after fork reaches every
 * processor holding the space: a thread on another one that kept reading
 * the page reads the new copy from then on, not the page the child still
 * holds; so does the process itself back on a processor that only
 * borrowed its space while it was away. */
struct cow_reader {
	volatile char *page;
	volatile int ready, go, done;
	volatile char seen;
};
static struct cow_reader *cow_rd;

static void *cow_reader_thread(void *arg)
{
	pin_to(1);
	volatile char *p = cow_rd->page;
	(void)*p;
	cow_rd->ready = 1;
	while (!cow_rd->go)
		(void)*p;
	cow_rd->seen = *p;
	cow_rd->done = 1;
	return NULL;
}

static void case_cow_break_reaches_every_processor(void)
{
	if (sysconf(_SC_NPROCESSORS_ONLN) < 2) {
		say("utest: cow_break_reaches_every_processor: one processor, nothing to reach\n");
		return;
	}
	cow_rd = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(cow_rd != MAP_FAILED);
	char *r = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(r != MAP_FAILED);
	r[0] = r[4096] = 'a';
	pin_to(0);
	/* The child keeps the old pages mapped until told. */
	struct fork_link l;
	pid_t child = fork_linked(&l);
	if (child == 0) {
		if (fork_recv(l.down) != 'q')
			_exit(2);
		_exit(r[0] == 'a' && r[4096] == 'a' ? 0 : 3);
	}

	cow_rd->page = r;
	pthread_t reader;
	CHECK(pthread_create(&reader, NULL, cow_reader_thread, NULL) == 0);
	while (!cow_rd->ready)
		sched_yield();
	r[0] = 'b';
	cow_rd->go = 1;
	while (!cow_rd->done)
		sched_yield();
	CHECK(pthread_join(reader, NULL) == 0);
	if (cow_rd->seen != 'b')
		say("utest: cow_break_reaches_every_processor: the other thread read '%c'\n", cow_rd->seen);
	CHECK(cow_rd->seen == 'b');

	/* Read on 1, written on 0 while 1 idles with the space, read on 1. */
	pin_to(1);
	CHECK(*(volatile char *)&r[4096] == 'a');
	pin_to(0);
	r[4096] = 'c';
	pin_to(1);
	char back = *(volatile char *)&r[4096];
	pin_to(0);
	if (back != 'c')
		say("utest: cow_break_reaches_every_processor: back on processor 1 read '%c'\n", back);
	CHECK(back == 'c');

	fork_send(l.down, 'q');
	fork_reap(child, &l, "the old pages' holder");
	CHECK(munmap(r, 2 * 4096) == 0 && munmap(cow_rd, 4096) == 0);
}

/* The memory report of sysrq m: the census adds up against sysinfo. */
static void case_sysrq_show_mem(void)
{
	const char *report = sysrq_log('m', "Mem-Info:");
	unsigned long ram = 0, reserved = 0, shared = 0, nonshared = 0;
	const char *p = strstr(report, "pages RAM");
	CHECK(p != NULL);
	while (p > report && p[-1] != '>' && p[-1] != '\n')
		p--;
	CHECK(sscanf(p, "%lu pages RAM", &ram) == 1);
	p = strstr(p, "\n");
	CHECK(p && sscanf(strchr(p, '>') + 1, "%lu pages reserved", &reserved) == 1);
	p = strstr(p + 1, "\n");
	CHECK(p && sscanf(strchr(p, '>') + 1, "%lu pages shared", &shared) == 1);
	p = strstr(p + 1, "\n");
	CHECK(p && sscanf(strchr(p, '>') + 1, "%lu pages non-shared", &nonshared) == 1);
	CHECK(strstr(report, "total pagecache pages") != NULL);
	struct sysinfo si;
	CHECK(sysinfo(&si) == 0);
	unsigned long total = si.totalram * si.mem_unit / 4096;
	/* Every page the allocator manages is a page record; the kernel's
	 * own are reserved. */
	CHECK(ram >= total && reserved > 0 && reserved < ram);
	CHECK(nonshared + reserved <= ram);
}

/* Memory: the write-back tunables. Intervals are jiffies read in
 * centiseconds; refused values stay as they were; the thread count is
 * read-only; the pool starts with two threads. */
static int tasks_named(const char *name)
{
	char want[40];
	snprintf(want, sizeof(want), "(%s)", name);
	DIR *d = opendir("/proc");
	CHECK(d != NULL);
	int n = 0;
	for (struct dirent *e; (e = readdir(d));) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		char path[300], text[128] = "";
		snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			continue;
		if (read(fd, text, sizeof(text) - 1) > 0 && strstr(text, want))
			n++;
		close(fd);
	}
	closedir(d);
	return n;
}

static void case_vm_writeback_tunables(void)
{
	mount_proc();
	CHECK(tasks_named("pdflush") >= 2);
	const char *writeback = "/proc/sys/vm/dirty_writeback_centisecs";
	sysctl_text_is(writeback, "500\n");
	sysctl_text_is("/proc/sys/vm/dirty_expire_centisecs", "3000\n");
	static const struct {
		const char *name, *bad, *kept;
	} refused[] = {
		{"dirty_ratio", "101", "10\n"},
		{"dirty_background_ratio", "-1", "5\n"},
		{"dirty_expire_centisecs", "abc", "3000\n"},
		{"dirty_writeback_centisecs", "x", "500\n"},
		{"laptop_mode", "x", "0\n"},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/sys/vm/%s", refused[i].name);
		write_fails(path, refused[i].bad, EINVAL);
		sysctl_text_is(path, refused[i].kept);
	}
	errno = 0;
	CHECK(open("/proc/sys/vm/nr_pdflush_threads", O_WRONLY) == -1 && errno == EACCES);
	/* 0 stops the periodic pass; a value starts it again. */
	sysctl_set(writeback, "0");
	sysctl_text_is(writeback, "0\n");
	sysctl_set(writeback, "499");
	sysctl_text_is(writeback, "499\n");
	sysctl_set(writeback, "500");
	sysctl_text_is(writeback, "500\n");
}

/* Memory: the class "bdi" and its statistics in debugfs. */
static void case_bdi_class(void)
{
	CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	const char *ra = "/sys/class/bdi/default/read_ahead_kb";
	sysctl_text_is(ra, "128\n");
	write_fails(ra, "abc", EINVAL);
	write_fails(ra, "64 \n", EINVAL);
	sysctl_set(ra, "64\n");
	sysctl_text_is(ra, "64\n");
	sysctl_set(ra, "128");
	static const struct {
		const char *file, *bad, *kept;
	} refused[] = {
		{"min_ratio", "101", "0\n"},
		{"max_ratio", "120", "100\n"},
		{"min_ratio", "5 \n", "0\n"},
		{"max_ratio", "", "100\n"},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		char path[64];
		snprintf(path, sizeof(path), "/sys/class/bdi/default/%s", refused[i].file);
		write_fails(path, refused[i].bad, EINVAL);
		sysctl_text_is(path, refused[i].kept);
	}
	/* A minimum above the maximum. */
	sysctl_set("/sys/class/bdi/default/max_ratio", "30\n");
	write_fails("/sys/class/bdi/default/min_ratio", "40", EINVAL);
	sysctl_set("/sys/class/bdi/default/min_ratio", "20");
	sysctl_text_is("/sys/class/bdi/default/min_ratio", "20\n");
	sysctl_set("/sys/class/bdi/default/min_ratio", "0");
	sysctl_set("/sys/class/bdi/default/max_ratio", "100");
	CHECK(umount("/sys") == 0);

	if (mkdir("/dbg", 0755) != 0)
		CHECK(errno == EEXIST);
	CHECK(mount("debugfs", "/dbg", "debugfs", 0, NULL) == 0);
	char text[512] = "";
	int fd = open("/dbg/bdi/default/stats", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	static const char *const lines[] = {"BdiWriteback:     ", "BdiReclaimable:   ", "BdiDirtyThresh:   ",
					    "DirtyThresh:      ", "BackgroundThresh: "};
	const char *at = text;
	for (size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
		CHECK(strncmp(at, lines[i], strlen(lines[i])) == 0);
		const char *end = strchr(at, '\n');
		CHECK(end && end - at == (long)strlen(lines[i]) + 11 && !strncmp(end - 3, " kB", 3));
		at = end + 1;
	}
	CHECK(*at == 0);
	CHECK(umount("/dbg") == 0);
}

/* Memory: reclaim. A figure of /proc/vmstat or /proc/meminfo, -1 when
 * absent. */
static long proc_figure(const char *path, const char *name)
{
	static char text[8192];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	CHECK(n > 0);
	text[n] = 0;
	size_t len = strlen(name);
	for (char *line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (!strncmp(line, name, len) && (line[len] == ' ' || line[len] == ':'))
			return strtol(line + len + 1, NULL, 10);
	return -1;
}

/* /proc/meminfo's "Slab:" line carries the slab's pages: the sum of its
 * two parts, and it grows with the dentries and inodes of new files. */
static void case_meminfo_slab_counts_slab_pages(void)
{
	mount_proc();
	long slab = proc_figure("/proc/meminfo", "Slab");
	CHECK(slab > 0);
	CHECK(slab == proc_figure("/proc/meminfo", "SReclaimable") + proc_figure("/proc/meminfo", "SUnreclaim"));
	CHECK(mkdir("/tmp/slab_files", 0755) == 0);
	char name[64];
	for (int i = 0; i < 3000; i++) {
		snprintf(name, sizeof(name), "/tmp/slab_files/%d", i);
		int fd = open(name, O_CREAT | O_WRONLY, 0644);
		CHECK(fd >= 0 && close(fd) == 0);
	}
	long grown = proc_figure("/proc/meminfo", "Slab");
	if (grown < slab + 500)
		say("utest: Slab: %ld kB before, %ld kB with 3000 more files\n", slab, grown);
	CHECK(grown >= slab + 500); /* a dentry and an inode each, at least */
	for (int i = 0; i < 3000; i++) {
		snprintf(name, sizeof(name), "/tmp/slab_files/%d", i);
		CHECK(unlink(name) == 0);
	}
	CHECK(rmdir("/tmp/slab_files") == 0);
}

/* The reclaim thread runs; a hog past all memory, with no swap, has to be
 * killed once direct reclaim found nothing more to free. */
static void case_reclaim_oom_hog(void)
{
	mount_proc();
	CHECK(tasks_named("kswapd0") == 1);
	long stalls = proc_figure("/proc/vmstat", "allocstall");
	long total_kb = proc_figure("/proc/meminfo", "MemTotal");
	CHECK(stalls >= 0 && total_kb > 0);
	/* Past the heuristic's refusal, to where only reclaim decides. */
	sysctl_set("/proc/sys/vm/overcommit_memory", "1");
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		const size_t chunk = 8u << 20;
		for (size_t done = 0; done < (size_t)total_kb * 1024 + (32u << 20); done += chunk) {
			char *p = mmap(NULL, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (p == MAP_FAILED)
				_exit(2);
			for (size_t i = 0; i < chunk; i += 4096)
				p[i] = 1;
		}
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	sysctl_set("/proc/sys/vm/overcommit_memory", "0");
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK(proc_figure("/proc/vmstat", "allocstall") > stalls);
}

/* Memory: swap on the test store (boot with memmap= and tstore=). Runs a
 * busybox applet with its output in out; the exit status, -1 when it did
 * not exit. */
static int swap_bb(char *out, size_t size, char *const argv[])
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		dup2(p[1], 1);
		dup2(p[1], 2);
		char *const envp[] = {NULL};
		execve("/bb/busybox", argv, envp);
		_exit(127);
	}
	close(p[1]);
	size_t seen = 0;
	ssize_t n;
	while (seen < size - 1 && (n = read(p[0], out + seen, size - 1 - seen)) > 0)
		seen += n;
	out[seen] = 0;
	close(p[0]);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static long swap_call(long nr, const char *path)
{
	return syscall(nr, path, 0) == 0 ? 0 : -errno;
}

#define SWAP_HOG_KEEP (8u << 20)

/* The hog: fills its memory with a word per page and checks it; then, a
 * step each time the parent says, keeps only the first part and checks
 * that part again. */
static void swap_hog(size_t size, int tell, int wait_for)
{
	unsigned long *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		_exit(2);
	const size_t words = 4096 / sizeof(*p);
	for (size_t i = 0; i < size / 4096; i++)
		p[i * words] = i ^ 0x5a5a5a5aul;
	for (size_t i = 0; i < size / 4096; i++)
		if (p[i * words] != (i ^ 0x5a5a5a5aul))
			_exit(3);
	/* More than memory holds: mincore finds pages out, and pagemap names
	 * their swap slots. */
	static unsigned char vec[1 << 16];
	if (size / 4096 > sizeof(vec) || mincore(p, size, vec) != 0)
		_exit(6);
	size_t out = 0;
	while (out < size / 4096 && (vec[out] & 1))
		out++;
	if (out == size / 4096)
		_exit(7);
	int pm = open("/proc/self/pagemap", O_RDONLY);
	uint64_t e = 0;
	if (pm < 0 || pread(pm, &e, 8, (off_t)(((unsigned long)p >> 12) + out) * 8) != 8 || e >> 61 != 2 ||
	    !(e & ((1ull << 55) - 1)))
		_exit(8);
	close(pm);
	char c = 1;
	if (write(tell, &c, 1) != 1 || read(wait_for, &c, 1) != 1)
		_exit(4);
	munmap((char *)p + SWAP_HOG_KEEP, size - SWAP_HOG_KEEP);
	if (write(tell, &c, 1) != 1 || read(wait_for, &c, 1) != 1)
		_exit(4);
	for (size_t i = 0; i < SWAP_HOG_KEEP / 4096; i++)
		if (p[i * words] != (i ^ 0x5a5a5a5aul))
			_exit(5);
	_exit(0);
}

static void case_swap_tstore(void)
{
	char out[2048];
	mount_proc();
	if (mkdir("/t", 0755) != 0)
		CHECK(errno == EEXIST);
	CHECK(mount("tstore", "/t", "tstore", 0, NULL) == 0);
	CHECK(swap_bb(out, sizeof(out), (char *[]){"mkswap", "/t/swap", NULL}) == 0);
	int on = swap_bb(out, sizeof(out), (char *[]){"swapon", "/t/swap", NULL});
	if (on)
		printf("swapon: %s\n", out);
	CHECK(on == 0);
	int fd = open("/proc/swaps", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, out, sizeof(out) - 1);
	close(fd);
	CHECK(n > 0);
	out[n] = 0;
	CHECK(!strcmp(out, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"
			   "/t/swap                                 file\t\t32760\t0\t-1\n"));
	CHECK(swap_bb(out, sizeof(out), (char *[]){"free", NULL}) == 0);
	char *swap_line = strstr(out, "Swap:");
	CHECK(swap_line && strtol(swap_line + 5, NULL, 10) == 32760);
	struct sysinfo si;
	CHECK(sysinfo(&si) == 0 && si.totalswap * si.mem_unit == 32760ul * 1024);

	/* A hog of free memory and three quarters of the swap. */
	long free_kb = proc_figure("/proc/meminfo", "MemFree");
	long swap_free_kb = proc_figure("/proc/meminfo", "SwapFree");
	long out0 = proc_figure("/proc/vmstat", "pswpout"), in0 = proc_figure("/proc/vmstat", "pswpin");
	CHECK(swap_free_kb == 32760 && out0 >= 0 && in0 >= 0);
	sysctl_set("/proc/sys/vm/overcommit_memory", "1");
	int up[2], down[2];
	CHECK(pipe(up) == 0 && pipe(down) == 0);
	pid_t hog = fork();
	CHECK(hog >= 0);
	if (hog == 0)
		swap_hog((size_t)(free_kb + swap_free_kb * 3 / 4) * 1024, up[1], down[0]);
	char c;
	CHECK(read(up[0], &c, 1) == 1);
	CHECK(proc_figure("/proc/vmstat", "pswpout") > out0);
	CHECK(proc_figure("/proc/vmstat", "pswpin") > in0);
	CHECK(proc_figure("/proc/meminfo", "SwapFree") < swap_free_kb);
	CHECK(proc_figure("/proc/meminfo", "SwapCached") > 0);
	/* The hog's own map counts what went out. */
	char smaps[64];
	snprintf(smaps, sizeof(smaps), "/proc/%d/smaps", (int)hog);
	FILE *f = fopen(smaps, "r");
	CHECK(f != NULL);
	long swapped_kb = 0, kb;
	char line[256];
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "Swap: %ld kB", &kb) == 1)
			swapped_kb += kb;
	fclose(f);
	CHECK(swapped_kb > 0);
	CHECK(write(down[1], &c, 1) == 1 && read(up[0], &c, 1) == 1);
	/* Swapoff brings the hog's kept pages back while it lives. */
	CHECK(swap_bb(out, sizeof(out), (char *[]){"swapoff", "/t/swap", NULL}) == 0);
	CHECK(proc_figure("/proc/meminfo", "SwapTotal") == 0);
	CHECK(write(down[1], &c, 1) == 1);
	int status;
	CHECK(waitpid(hog, &status, 0) == hog);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	sysctl_set("/proc/sys/vm/overcommit_memory", "0");
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
	CHECK(swap_call(SYS_swapon, "/t/swap") == 0);
	CHECK(proc_figure("/proc/meminfo", "SwapFree") == 32760);

	/* Refusals. */
	CHECK(swap_call(SYS_swapon, "/t/swap") == -EBUSY);
	CHECK(swap_call(SYS_swapoff, "/t/data") == -EINVAL);
	unlink("/swap_null");
	CHECK(mknod("/swap_null", S_IFCHR | 0666, makedev(1, 3)) == 0);
	CHECK(swap_call(SYS_swapon, "/swap_null") == -EINVAL);
	CHECK(swap_call(SYS_swapon, "/t/data") == -EINVAL); /* no header */
	fd = open("/swap_ramfs", O_CREAT | O_RDWR | O_TRUNC, 0600);
	CHECK(fd >= 0 && ftruncate(fd, 1 << 20) == 0);
	close(fd);
	CHECK(swap_bb(out, sizeof(out), (char *[]){"mkswap", "/swap_ramfs", NULL}) == 0);
	CHECK(swap_call(SYS_swapon, "/swap_ramfs") == -EINVAL); /* holes */
	pid_t user = fork();
	CHECK(user >= 0);
	if (user == 0)
		_exit(setuid(1000) == 0 && swap_call(SYS_swapoff, "/t/swap") == -EPERM &&
		      swap_call(SYS_swapon, "/t/data") == -EPERM ? 0 : 1);
	CHECK(waitpid(user, &status, 0) == user && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(swap_call(SYS_swapoff, "/t/swap") == 0);
	CHECK(swap_call(SYS_swapoff, "/t/swap") == -EINVAL);
	/* A hole in the file. */
	sync();
	CHECK(umount("/t") == 0);
	CHECK(mount("tstore", "/t", "tstore", 0, "hole=5") == 0);
	CHECK(swap_call(SYS_swapon, "/t/swap") == -EINVAL);
	CHECK(umount("/t") == 0);
	unlink("/swap_null");
	unlink("/swap_ramfs");
}

/* Memory: swap on a whole SATA disk (a blank image the host made, on q35's
 * own controller): mkswap, swapon, a hog of free memory and three quarters
 * of the swap out and back, swapoff. */
static void case_swap_disk(void)
{
	char out[2048];
	mount_proc();
	unlink("/swap_sda");
	CHECK(mknod("/swap_sda", S_IFBLK | 0600, makedev(8, 0)) == 0);
	CHECK(swap_bb(out, sizeof(out), (char *[]){"mkswap", "/swap_sda", NULL}) == 0);
	int on = swap_bb(out, sizeof(out), (char *[]){"swapon", "/swap_sda", NULL});
	if (on)
		printf("swapon: %s\n", out);
	CHECK(on == 0);
	long swap_kb = proc_figure("/proc/meminfo", "SwapTotal");
	CHECK(swap_kb > 60000);
	int fd = open("/proc/swaps", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, out, sizeof(out) - 1);
	close(fd);
	CHECK(n > 0);
	out[n] = 0;
	char line[128];
	snprintf(line, sizeof(line), "\n/swap_sda%*s%s\t%ld\t0\t-1\n", 40 - 9, " ", "partition", swap_kb);
	CHECK(strstr(out, line) != NULL);

	long free_kb = proc_figure("/proc/meminfo", "MemFree");
	long out0 = proc_figure("/proc/vmstat", "pswpout"), in0 = proc_figure("/proc/vmstat", "pswpin");
	sysctl_set("/proc/sys/vm/overcommit_memory", "1");
	int up[2], down[2];
	CHECK(pipe(up) == 0 && pipe(down) == 0);
	pid_t hog = fork();
	CHECK(hog >= 0);
	if (hog == 0)
		swap_hog((size_t)(free_kb + swap_kb * 3 / 4) * 1024, up[1], down[0]);
	char c;
	CHECK(read(up[0], &c, 1) == 1);
	CHECK(proc_figure("/proc/vmstat", "pswpout") > out0);
	CHECK(proc_figure("/proc/vmstat", "pswpin") > in0);
	CHECK(proc_figure("/proc/meminfo", "SwapFree") < swap_kb);
	CHECK(write(down[1], &c, 1) == 1 && read(up[0], &c, 1) == 1);
	/* Swapoff reads the hog's kept pages back from the disk. */
	CHECK(swap_bb(out, sizeof(out), (char *[]){"swapoff", "/swap_sda", NULL}) == 0);
	CHECK(proc_figure("/proc/meminfo", "SwapTotal") == 0);
	CHECK(write(down[1], &c, 1) == 1);
	int status;
	CHECK(waitpid(hog, &status, 0) == hog);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	sysctl_set("/proc/sys/vm/overcommit_memory", "0");
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
	/* The area is the disk's: once off, swapon finds its header again. */
	CHECK(swap_call(SYS_swapon, "/swap_sda") == 0);
	CHECK(swap_call(SYS_swapon, "/swap_sda") == -EBUSY);
	CHECK(swap_call(SYS_swapoff, "/swap_sda") == 0);
	unlink("/swap_sda");
}
/* Huge pages: hugetlbfs at /h, the pool's files and sysctls, reservations,
 * copy-on-write after fork, and System V segments with SHM_HUGETLB. */
#define HUGETLBFS_MAGIC_NUMBER 0x958458f6
#define HUGE_SIZE (2ul << 20)
#define HUGE_SYSFS "/sys/kernel/mm/hugepages/hugepages-2048kB/"

/* A /proc/meminfo figure by its label, or -1. */
static long huge_meminfo(const char *label)
{
	static char text[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	char *at = strstr(text, label);
	return at ? strtol(at + strlen(label), NULL, 10) : -1;
}

/* 0, or the errno of the write. */
static int huge_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

static int huge_counts(long total, long free_pages, long rsvd, long surp)
{
	return huge_meminfo("HugePages_Total:") == total && huge_meminfo("HugePages_Free:") == free_pages &&
	       huge_meminfo("HugePages_Rsvd:") == rsvd && huge_meminfo("HugePages_Surp:") == surp;
}

static void case_hugetlbfs_files(void)
{
	mount_proc();
	CHECK(mount_sys() >= 0);
	mkdir("/h", 0755);
	CHECK(mount("none", "/h", "hugetlbfs", 0, NULL) == 0);
	CHECK(huge_write("/proc/sys/vm/nr_overcommit_hugepages", "0") == 0);
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "8") == 0);
	CHECK(huge_counts(8, 8, 0, 0) && huge_meminfo("Hugepagesize:") == 2048);
	char text[64];
	CHECK(sysv_read_file(HUGE_SYSFS "nr_hugepages", text, sizeof(text)) > 0 && strcmp(text, "8\n") == 0);
	CHECK(huge_write(HUGE_SYSFS "nr_hugepages", "abc") == EINVAL);
	CHECK(huge_write(HUGE_SYSFS "nr_hugepages", "8 x") == EINVAL);
	CHECK(huge_meminfo("HugePages_Total:") == 8);
	struct statfs sf;
	CHECK(statfs("/h", &sf) == 0 && sf.f_type == HUGETLBFS_MAGIC_NUMBER && sf.f_bsize == (long)HUGE_SIZE);
	CHECK(sf.f_blocks == 0);

	/* A shared map reserves its pages; a touch takes one; another
	 * process sees it. */
	int fd = open("/h/f", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	char *p = mmap(NULL, 2 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED && (uintptr_t)p % HUGE_SIZE == 0);
	CHECK(huge_counts(8, 8, 2, 0));
	p[0] = 'x';
	CHECK(huge_counts(8, 7, 1, 0));
	pid_t child = fork();
	if (child == 0) {
		int cfd = open("/h/f", O_RDWR);
		char *q = cfd < 0 ? MAP_FAILED : mmap(NULL, 2 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
		if (q == MAP_FAILED || q[0] != 'x')
			_exit(1);
		q[4096] = 'y';
		_exit(0);
	}
	int status;
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(p[4096] == 'y' && huge_counts(8, 7, 1, 0));

	/* read() sees the pages and zeros in holes; write() and odd sizes
	 * and offsets are refused. */
	static char buf[8192];
	CHECK(pread(fd, buf, sizeof(buf), 0) == (ssize_t)sizeof(buf) && buf[0] == 'x' && buf[4096] == 'y');
	memset(buf, 1, sizeof(buf));
	CHECK(pread(fd, buf, sizeof(buf), HUGE_SIZE) == (ssize_t)sizeof(buf));
	CHECK(buf[0] == 0 && buf[8191] == 0 && huge_counts(8, 7, 1, 0));
	CHECK(write(fd, "a", 1) == -1 && errno == EINVAL);
	CHECK(mmap(NULL, HUGE_SIZE, PROT_READ, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL);
	CHECK(mmap((void *)0x600000001000ul, HUGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED &&
	      errno == EINVAL);
	CHECK(ftruncate(fd, 3ul << 20) == -1 && errno == EINVAL);

	/* Residency, locking (which faults in through get_user_pages) and
	 * protection changes work on the huge entries; a split must keep to
	 * whole pages. */
	static unsigned char vec[1024];
	CHECK(mincore(p, 2 * HUGE_SIZE, vec) == 0 && vec[0] == 1 && vec[511] == 1 && vec[512] == 0);
	CHECK(mlock(p, 2 * HUGE_SIZE) == 0 && huge_counts(8, 6, 0, 0) && munlock(p, 2 * HUGE_SIZE) == 0);
	CHECK(mincore(p, 2 * HUGE_SIZE, vec) == 0 && vec[512] == 1);
	CHECK(mprotect(p + 4096, HUGE_SIZE, PROT_READ) == -1 && errno == EINVAL);
	child = fork();
	if (child == 0) {
		if (mprotect(p, HUGE_SIZE, PROT_READ) != 0 || p[0] != 'x')
			_exit(1);
		p[0] = 'w';
		_exit(2);
	}
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(p[0] == 'x');
	CHECK(munmap(p, 2 * HUGE_SIZE) == 0 && close(fd) == 0 && unlink("/h/f") == 0);
	CHECK(huge_counts(8, 8, 0, 0));

	/* Beyond the free pool (no overcommit) and beyond a mount's quota. */
	fd = open("/h/big", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK(mmap(NULL, 9 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENOMEM);
	CHECK(close(fd) == 0 && unlink("/h/big") == 0 && huge_counts(8, 8, 0, 0));
	mkdir("/h2", 0755);
	CHECK(mount("none", "/h2", "hugetlbfs", 0, "size=4M,mode=7777") == 0);
	struct stat st;
	CHECK(stat("/h2", &st) == 0 && (st.st_mode & 07777) == 01777);
	CHECK(statfs("/h2", &sf) == 0 && sf.f_blocks == 2 && sf.f_bfree == 2);
	fd = open("/h2/q", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK(mmap(NULL, 3 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENOMEM);
	p = mmap(NULL, 2 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED && statfs("/h2", &sf) == 0 && sf.f_bfree == 0);
	CHECK(munmap(p, 2 * HUGE_SIZE) == 0 && close(fd) == 0 && unlink("/h2/q") == 0);
	CHECK(statfs("/h2", &sf) == 0 && sf.f_bfree == 2 && umount("/h2") == 0);
	/* An inode limit of 2: the root and one file. */
	CHECK(mount("none", "/h2", "hugetlbfs", 0, "nr_inodes=2") == 0);
	fd = open("/h2/a", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0 && close(fd) == 0);
	CHECK(open("/h2/b", O_CREAT | O_RDWR, 0600) == -1 && errno == ENOSPC);
	CHECK(unlink("/h2/a") == 0 && (fd = open("/h2/b", O_CREAT | O_RDWR, 0600)) >= 0 && close(fd) == 0);
	CHECK(unlink("/h2/b") == 0 && umount("/h2") == 0);

	/* A pool shrunk below its pages in use keeps them as surplus until
	 * they are freed. */
	fd = open("/h/s", O_CREAT | O_RDWR, 0600);
	p = mmap(NULL, 2 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(fd >= 0 && p != MAP_FAILED);
	p[0] = p[HUGE_SIZE] = 1;
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "0") == 0);
	CHECK(huge_counts(2, 0, 0, 2));
	CHECK(munmap(p, 2 * HUGE_SIZE) == 0 && close(fd) == 0 && unlink("/h/s") == 0);
	CHECK(huge_counts(0, 0, 0, 0));

	/* Bad mounts. */
	static const char *const bad[] = {"foo", "size=abc", "pagesize=3M"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(mount("none", "/h2", "hugetlbfs", 0, bad[i]) == -1 && errno == EINVAL);
	CHECK(umount("/h") == 0);
}

/* With one pool page, the owner of a private map keeps its page when its
 * copy-on-write after fork finds no other: the child loses the page and
 * its next touch is a bus error. */
static void case_hugetlb_private_cow(void)
{
	mount_proc();
	mkdir("/h", 0755);
	CHECK(mount("none", "/h", "hugetlbfs", 0, NULL) == 0);
	CHECK(huge_write("/proc/sys/vm/nr_overcommit_hugepages", "0") == 0);
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "1") == 0 && huge_counts(1, 1, 0, 0));
	int fd = open("/h/c", O_CREAT | O_RDWR, 0600);
	char *p = mmap(NULL, HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(fd >= 0 && p != MAP_FAILED && huge_counts(1, 1, 1, 0));
	p[0] = 1;
	CHECK(huge_counts(1, 0, 0, 0));
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t child = fork();
	if (child == 0) {
		char c;
		if (read(go[0], &c, 1) != 1)
			_exit(1);
		_exit(p[0] == 1 ? 2 : 3); /* a bus error comes first */
	}
	CHECK(child > 0);
	p[0] = 2;
	CHECK(p[0] == 2 && write(go[1], "g", 1) == 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	say("utest: hugetlb_private_cow: child %d\n", (int)child);
	CHECK(munmap(p, HUGE_SIZE) == 0 && close(fd) == 0 && unlink("/h/c") == 0);
	CHECK(huge_counts(1, 1, 0, 0) && umount("/h") == 0);
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "0") == 0 && huge_counts(0, 0, 0, 0));
}

/* Spaces mapping one shared file range at the same 1 GiB-aligned place use
 * one middle table: a page one faulted in is the other's without a fault.
 * Unmapping, a protection change or an exit in one leaves the other's
 * entries whole, whichever space made the table. */
#define SHARED_BLOCK (1ul << 30)
#define SHARED_AT ((char *)0x100000000000ul)

enum { SH_MAP, SH_WRITE, SH_SEE, SH_READ, SH_UNMAP, SH_READONLY, SH_FORK, SH_EXIT, SH_CHURN };

struct sharer {
	pid_t pid;
	int cmd, reply;
};

static long own_minor_faults(void)
{
	struct rusage ru;
	return getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_minflt : -1;
}

/* Runs the parent's orders on the mapping; replies 1 for done, 0 for not. */
static void sharer_serve(int cmd, int reply, int fd)
{
	volatile char *p = SHARED_AT;
	/* The stack pages a count is written to are copies after fork: the
	 * first write faults. */
	(void)own_minor_faults();
	for (unsigned char order[3]; read(cmd, order, 3) == 3;) {
		volatile char *at = p + order[1] * HUGE_SIZE;
		char ok = 1;
		long before;
		switch (order[0]) {
		case SH_MAP:
			ok = mmap((void *)p, SHARED_BLOCK, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE | MAP_FIXED,
				  fd, 0) == p;
			ok = ok && p[0] == 0;
			break;
		case SH_WRITE:
			*at = (char)order[2];
			break;
		case SH_SEE:
			before = own_minor_faults();
			ok = *at == (char)order[2] && own_minor_faults() == before;
			break;
		case SH_READ: {
			/* The file's own page holds it: no private copy was made. */
			char c = 0;
			ok = *at == (char)order[2] && pread(fd, &c, 1, (off_t)(order[1] * HUGE_SIZE)) == 1 &&
			     c == (char)order[2];
			break;
		}
		case SH_UNMAP:
			ok = munmap((void *)p, SHARED_BLOCK) == 0;
			break;
		case SH_READONLY:
			ok = mprotect((void *)p, SHARED_BLOCK, PROT_READ) == 0;
			break;
		case SH_FORK: {
			/* The copy of the space sees the page without a fault. */
			pid_t child = fork();
			if (child == 0) {
				(void)own_minor_faults();
				before = own_minor_faults();
				_exit(*at == (char)order[2] && own_minor_faults() == before ? 0 : 1);
			}
			int status;
			ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
			     WEXITSTATUS(status) == 0;
			break;
		}
		case SH_EXIT:
			_exit(0);
		}
		if (write(reply, &ok, 1) != 1)
			_exit(1);
	}
	_exit(1);
}

static struct sharer sharer_start(int fd)
{
	int cmd[2], reply[2];
	struct sharer s = {-1, -1, -1};
	if (pipe(cmd) != 0 || pipe(reply) != 0)
		return s;
	s.pid = fork();
	if (s.pid == 0) {
		close(cmd[1]);
		close(reply[0]);
		sharer_serve(cmd[0], reply[1], fd);
	}
	close(cmd[0]);
	close(reply[1]);
	s.cmd = cmd[1];
	s.reply = reply[0];
	return s;
}

static int sharer_order(struct sharer *s, int what, int page, int value)
{
	unsigned char order[3] = {(unsigned char)what, (unsigned char)page, (unsigned char)value};
	char ok = 0;
	if (write(s->cmd, order, 3) != 3)
		return 0;
	if (what == SH_EXIT) {
		int status;
		close(s->cmd);
		close(s->reply);
		return waitpid(s->pid, &status, 0) == s->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}
	return read(s->reply, &ok, 1) == 1 && ok == 1;
}

/* Fills and gives back some memory, so a freed table that is still in use
 * would be overwritten. */
static void churn_pages(void)
{
	size_t len = 16ul << 20;
	char *q = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (q == MAP_FAILED)
		return;
	memset(q, 0x5a, len);
	munmap(q, len);
}

static void case_hugetlb_shared_tables(void)
{
	mount_proc();
	mkdir("/h", 0755);
	CHECK(mount("none", "/h", "hugetlbfs", 0, NULL) == 0);
	CHECK(huge_write("/proc/sys/vm/nr_overcommit_hugepages", "0") == 0);
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "4") == 0 && huge_counts(4, 4, 0, 0));
	int fd = open("/h/shared", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	struct sharer s[3] = {sharer_start(fd), sharer_start(fd), sharer_start(fd)};
	CHECK(s[0].pid > 0 && s[1].pid > 0 && s[2].pid > 0);
	static const struct {
		int who, what, page, value;
	} steps[] = {
		{0, SH_MAP, 0, 0},       {0, SH_WRITE, 1, 'a'},  {1, SH_MAP, 0, 0},
		{1, SH_SEE, 1, 'a'},     {1, SH_WRITE, 2, 'b'},  {0, SH_SEE, 2, 'b'},
		/* One unmaps: the other keeps every entry; mapping again joins. */
		{0, SH_UNMAP, 0, 0},     {1, SH_SEE, 1, 'a'},    {1, SH_SEE, 2, 'b'},
		{0, SH_MAP, 0, 0},       {0, SH_SEE, 2, 'b'},    {0, SH_FORK, 1, 'a'},
		/* Read-only in one: the other's entries stay writable and shared
		 * with the file, not copied. */
		{0, SH_READONLY, 0, 0},  {1, SH_WRITE, 1, 'c'},  {0, SH_READ, 1, 'c'},
		{1, SH_SEE, 1, 'c'},     {0, SH_UNMAP, 0, 0},    {0, SH_MAP, 0, 0},
		{0, SH_SEE, 1, 'c'},
		/* Exits in both orders: the newer holder first, then the older. */
		{0, SH_EXIT, 0, 0},      {-1, SH_CHURN, 0, 0},   {1, SH_SEE, 1, 'c'},
		{1, SH_SEE, 2, 'b'},     {2, SH_MAP, 0, 0},      {2, SH_SEE, 2, 'b'},
		{1, SH_EXIT, 0, 0},      {-1, SH_CHURN, 0, 0},   {2, SH_SEE, 1, 'c'},
		{2, SH_SEE, 2, 'b'},     {2, SH_WRITE, 3, 'd'},  {2, SH_SEE, 3, 'd'},
		{2, SH_EXIT, 0, 0},
	};
	int gone[3] = {0, 0, 0};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		if (steps[i].who < 0) {
			churn_pages();
			continue;
		}
		if (!sharer_order(&s[steps[i].who], steps[i].what, steps[i].page, steps[i].value)) {
			say("utest: hugetlb_shared_tables: step %d failed\n", (int)i);
			CHECK(0);
			break;
		}
		gone[steps[i].who] |= steps[i].what == SH_EXIT;
	}
	for (int i = 0; i < 3; i++) {
		if (!gone[i] && s[i].pid > 0) {
			kill(s[i].pid, SIGKILL);
			waitpid(s[i].pid, NULL, 0);
		}
	}
	/* The file holds the four pages; once it goes, all are free: no table
	 * kept a reference. */
	CHECK(huge_counts(4, 0, 0, 0));
	CHECK(close(fd) == 0 && unlink("/h/shared") == 0 && huge_counts(4, 4, 0, 0));
	CHECK(umount("/h") == 0);
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "0") == 0 && huge_counts(0, 0, 0, 0));
}

/* A System V segment of huge pages reserves at creation and gives back at
 * removal; its attach address is huge-aligned. */
static void case_shm_hugetlb(void)
{
	mount_proc();
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "4") == 0 && huge_counts(4, 4, 0, 0));
	int id = shmget(IPC_PRIVATE, 2 * HUGE_SIZE, IPC_CREAT | SHM_HUGETLB | 0600);
	CHECK(id >= 0 && huge_counts(4, 4, 2, 0));
	char *p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1 && (uintptr_t)p % HUGE_SIZE == 0);
	p[0] = 5;
	p[HUGE_SIZE + 1] = 6;
	CHECK(huge_counts(4, 2, 0, 0));
	/* Resident pages are counted in base pages. */
	struct shm_info si;
	CHECK(shmctl(0, SHM_INFO, (struct shmid_ds *)&si) >= 0 && si.shm_rss == 2 * HUGE_SIZE / 4096);
	pid_t child = fork();
	if (child == 0)
		_exit(p[0] == 5 && p[HUGE_SIZE + 1] == 6 ? 0 : 1);
	int status;
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Beyond the pool: refused at creation. */
	CHECK(shmget(IPC_PRIVATE, 4 * HUGE_SIZE, IPC_CREAT | SHM_HUGETLB | 0600) == -1 && errno == ENOMEM);
	CHECK(shmdt(p) == 0 && shmctl(id, IPC_RMID, NULL) == 0);
	CHECK(huge_counts(4, 4, 0, 0));
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "0") == 0 && huge_counts(0, 0, 0, 0));
}

/* Under hugepagesz=1G hugepages=1: a 1 GiB page maps at the upper level. */
static void case_hugetlb_gigantic_map(void)
{
	mount_proc();
	mkdir("/hg", 0755);
	CHECK(mount("none", "/hg", "hugetlbfs", 0, "pagesize=1G") == 0);
	struct statfs sf;
	CHECK(statfs("/hg", &sf) == 0 && sf.f_bsize == 1l << 30);
	int fd = open("/hg/g", O_CREAT | O_RDWR, 0600);
	char *p = mmap(NULL, 1ul << 30, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(fd >= 0 && p != MAP_FAILED && (uintptr_t)p % (1ul << 30) == 0);
	CHECK(mmap(NULL, HUGE_SIZE, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL);
	CHECK(p[12345] == 0);
	p[0] = 'a';
	p[(1ul << 30) - 1] = 'z';
	pid_t child = fork();
	if (child == 0)
		_exit(p[0] == 'a' && p[(1ul << 30) - 1] == 'z' ? 0 : 1);
	int status;
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(munmap(p, 1ul << 30) == 0 && close(fd) == 0 && unlink("/hg/g") == 0 && umount("/hg") == 0);
}

/* Memory: private writable regions count in Committed_AS, and strict
 * overcommit refuses one beyond its limit. */
static void case_overcommit_counts_commitments(void)
{
	mount_proc();
	const size_t len = 64 << 20;
	long before = proc_figure("/proc/meminfo", "Committed_AS");
	void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	long during = proc_figure("/proc/meminfo", "Committed_AS");
	CHECK(munmap(p, len) == 0);
	long after = proc_figure("/proc/meminfo", "Committed_AS");
	/* Every processor holds up to 128 pages back from the count. */
	CHECK(labs(during - before - 65536) < 4096 && labs(after - before) < 4096);
	long total = proc_figure("/proc/meminfo", "MemTotal");
	sysctl_set("/proc/sys/vm/overcommit_memory", "2");
	void *big = mmap(NULL, (size_t)total * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int err = errno;
	void *small = mmap(NULL, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	sysctl_set("/proc/sys/vm/overcommit_memory", "0");
	CHECK(big == MAP_FAILED && err == ENOMEM);
	CHECK(small != MAP_FAILED && munmap(small, 1 << 20) == 0);
}

UTEST_CASES(mm) = {
	{"memory_calls", case_memory_calls, 0},
	{"mincore_file_cache", case_mincore_file_cache, 0},
	{"advice_calls_reach_their_bodies", case_advice_calls_reach_their_bodies, 0},
	{"fault_counters", case_fault_counters, 0},
	{"sysrq_show_mem", case_sysrq_show_mem, 0},
	{"file_fault_shared_pages", case_file_fault_shared_pages, 0},
	{"remote_flush_all", case_remote_flush_all, 0},
	{"fork_private_pages_stay_private", case_fork_private_pages_stay_private, 0},
	{"cow_break_reaches_every_processor", case_cow_break_reaches_every_processor, 0},
	/* Memory. */
	{"vm_writeback_tunables", case_vm_writeback_tunables, 0},
	{"meminfo_slab_counts_slab_pages", case_meminfo_slab_counts_slab_pages, 0},
	{"bdi_class", case_bdi_class, 0},
	/* Kills a hog: run on its own. */
	{"reclaim_oom_hog", case_reclaim_oom_hog, 1},
	/* Needs the test store: run on its own. */
	{"swap_tstore", case_swap_tstore, 1},
	/* Needs a blank SATA disk: run on its own. */
	{"swap_disk", case_swap_disk, 1},
	/* Huge pages */
	{"hugetlbfs_files", case_hugetlbfs_files, 0},
	{"hugetlb_private_cow", case_hugetlb_private_cow, 0},
	{"hugetlb_shared_tables", case_hugetlb_shared_tables, 0},
	{"shm_hugetlb", case_shm_hugetlb, 0},
	/* Needs hugepagesz=1G hugepages=1. */
	{"hugetlb_gigantic_map", case_hugetlb_gigantic_map, 1},
	{"overcommit_counts_commitments", case_overcommit_counts_commitments, 0},
};

/* The profiler seen from its daemon's side: oprofilefs's value files,
 * the event log read after a dump, and the refusals. Runs with
 * oprofile.timer=1, so samples come from the tick. */
#include "utest_util.h"

/* Mounts oprofilefs, writes and reads its value files, and checks what the kernel takes and what
   it refuses. The log cases set known sizes, open the log, switch profiling on, burn time in
   nested functions with some system calls, switch it off, then dump and read the log into memory.
   A scanner walks those words and counts records, which the cases compare with what the work must
   have produced. Opening has to come before enabling, and the log has to stay open while its
   cookies are looked up. */
#define PROF "/dev/oprofile"
#define ESCAPE 0xffffffffffffffffull

/* Codes found in the word after ESCAPE, counted up from 1, so a name inserted in the middle would
   shift all the later ones. */
enum { EV_TASK = 1, EV_PROCESSOR, EV_IMAGE, EV_KERNEL_MODE, EV_USER_MODE, EV_MODULE_LOAD,
       EV_THREAD_GROUP, EV_CALL_CHAIN };

static void prof_mount(void)
{
	mount_proc();
	mkdir(PROF, 0755);
	/* EBUSY is accepted because the filesystem may still be mounted from an earlier case. */
	if (mount("none", PROF, "oprofilefs", 0, NULL) != 0)
		CHECK(errno == EBUSY);
}

/* Returns the bytes taken or -errno. The length is separate from the text so that a case can make
   an empty write. */
static int prof_write(const char *file, const char *text, size_t len)
{
	char path[128];
	snprintf(path, sizeof(path), PROF "/%s", file);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, len);
	/* Saved before close, which may overwrite errno. */
	int err = errno;
	close(fd);
	return n < 0 ? -err : (int)n;
}

static int prof_set(const char *file, const char *text) { return prof_write(file, text, strlen(text)); }

static void prof_is(const char *file, const char *want)
{
	char path[128], text[256] = "";
	snprintf(path, sizeof(path), PROF "/%s", file);
	int n = read_small(path, text, sizeof(text));
	if (n < 0 || strcmp(text, want) != 0)
		say("utest: %s reads \"%s\" (%d), not \"%s\"\n", path, text, n, want);
	CHECK(n >= 0 && strcmp(text, want) == 0);
}

static unsigned long prof_value(const char *file)
{
	char path[128], text[64] = "";
	snprintf(path, sizeof(path), PROF "/%s", file);
	CHECK(read_small(path, text, sizeof(text)) > 0);
	/* Base 0 accepts decimal, octal and hex, and parsing stops at the newline that ends the value. */
	return strtoul(text, NULL, 0);
}

/* Values left by an earlier case would still be in force, so a case that depends on the sizes
   starts here. The watershed has to stay below buffer_size, or the log will not open. */
static void prof_defaults(void)
{
	CHECK(prof_set("buffer_size", "131072") > 0);
	CHECK(prof_set("buffer_watershed", "32768") > 0);
	CHECK(prof_set("cpu_buffer_size", "8192") > 0);
	CHECK(prof_set("backtrace_depth", "0") > 0);
}

/* Volatile, so the compiler cannot drop the loops that exist only to use time. */
static volatile unsigned long spin_sink;

/* Frame pointers kept, so that a chain walked from the sampled frame names
 * the callers. */
__attribute__((noinline, optimize("no-omit-frame-pointer"))) static void user_spin(long rounds)
{
	for (long i = 0; i < rounds; i++)
		spin_sink += (unsigned long)i * 7;
}

__attribute__((noinline, optimize("no-omit-frame-pointer"))) static void user_spin_caller(long rounds)
{
	user_spin(rounds);
	/* Work after the call keeps it from becoming a tail call, which would take this function's
	   frame out of the chain. */
	spin_sink++;
}

/* The leaf keeps no frame of its own, so the first caller named is
 * work_for, the one after it user_spin_caller's caller. */
__attribute__((noinline)) static void work_for(int ms)
{
	long long end = clock_ns(CLOCK_MONOTONIC) + ms * 1000000ll;
	while (clock_ns(CLOCK_MONOTONIC) < end) {
		user_spin_caller(200000);
		/* The system calls give the tick a chance to land in the kernel; the spin above supplies
		   the user samples. */
		for (int i = 0; i < 200; i++)
			(void)getppid();
	}
}

/* What one read of the log found. */
struct log_scan {
	int first_is_processor;
	int own_task, calls, kernel_samples, user_samples_in_spin, images_named_self;
	int callers_in_work_for;
};

/* The offset that the log gives for addr of this program's image. */
static unsigned long image_offset(unsigned long addr)
{
	FILE *f = fopen("/proc/self/maps", "r");
	CHECK(f != NULL);
	char line[512];
	unsigned long off = ~0ul;
	while (fgets(line, sizeof(line), f)) {
		unsigned long start, end, pgoff;
		/* The skipped permissions field is not counted, hence 3. With a mapping at 0x401000 of
		   file offset 0x1000, address 0x401136 gives 0x1136. */
		if (sscanf(line, "%lx-%lx %*s %lx", &start, &end, &pgoff) == 3 && addr >= start && addr < end)
			off = pgoff + addr - start;
	}
	fclose(f);
	CHECK(off != ~0ul);
	return off;
}

static int cookie_is_self(unsigned long long cookie)
{
	char path[512] = "", self[512] = "";
	long n = syscall(SYS_lookup_dcookie, cookie, path, sizeof(path) - 1);
	if (n <= 0)
		return 0;
	/* At most 511 bytes were asked for, so the terminator stays inside path. */
	path[n] = 0;
	ssize_t m = readlink("/proc/self/exe", self, sizeof(self) - 1);
	return m > 0 && strcmp(path, self) == 0;
}

static void scan_log(const unsigned long long *w, size_t n, struct log_scan *s)
{
	unsigned long spin = image_offset((unsigned long)user_spin);
	unsigned long caller = image_offset((unsigned long)work_for);
	int user = 0, self_image = 0, chain = 0;
	memset(s, 0, sizeof(*s));
	/* A processor record is three words: escape, code, processor number. */
	s->first_is_processor = n >= 3 && w[0] == ESCAPE && w[1] == EV_PROCESSOR;
	/* Entries are pairs of words, and a longer record moves i on by its extra words. A processor
	   record at 0 adds 1, and the loop's 2 then lead to word 3. */
	for (size_t i = 0; i + 1 < n; i += 2) {
		if (w[i] != ESCAPE) {
			/* Kernel samples of any process count here; user samples are offsets into the current
			   image, so they also need self_image. */
			if (!user && w[i] >= 0xffffffff80000000ull)
				s->kernel_samples++;
			if (user && self_image && w[i] >= spin && w[i] < spin + 0x100)
				s->user_samples_in_spin++;
			/* The first pair after the chain code is the sampled place itself, seen with chain at
			   1. Callers follow from 2 on, and only they may count. */
			if (chain > 1 && user && self_image && w[i] >= caller && w[i] < caller + 0x400)
				s->callers_in_work_for++;
			if (chain)
				chain++;
			continue;
		}
		switch (w[i + 1]) {
		case EV_PROCESSOR:
			i++;
			chain = 0;
			break;
		case EV_TASK:
			/* The record spans seven words, with the thread group's own escape and code inside it.
			   The bound on i + 6 comes first so that a cut-off record is not read past the end. */
			if (i + 6 < n && (pid_t)w[i + 2] == getpid() && w[i + 4] == ESCAPE &&
			    w[i + 5] == EV_THREAD_GROUP && (pid_t)w[i + 6] == getpid())
				s->own_task++;
			i += 5;
			break;
		case EV_IMAGE:
			self_image = i + 2 < n && cookie_is_self(w[i + 2]);
			s->images_named_self += self_image;
			i++;
			break;
		case EV_KERNEL_MODE:
			user = 0;
			break;
		case EV_USER_MODE:
			user = 1;
			break;
		case EV_CALL_CHAIN:
			s->calls++;
			chain = 1;
			break;
		default:
			break;
		}
	}
}

/* Profiles ms of work and scans what the log holds after a dump. */
static void profile_work(int ms, struct log_scan *s)
{
	/* buffer_size counts 8-byte words: 131072 of them make a read of 1048576 bytes. A shorter read
	   is refused, as case_profiler_refusals checks. */
	size_t words = prof_value("buffer_size");
	unsigned long long *log = malloc(words * 8);
	CHECK(log != NULL);
	int fd = open(PROF "/buffer", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(prof_set("enable", "1") == 1);
	work_for(ms);
	CHECK(prof_set("enable", "0") == 1);
	/* A stop wakes the reader; drains that follow are read after a dump.
	 * The rounds are many for a loaded host, whose drain comes late. */
	ssize_t got = 0, r;
	/* An empty read means nothing has been drained yet. The pauses add up to at most 15 seconds;
	   if every round is empty, got stays 0 and the scan reports zeroes. */
	for (int round = 0; round < 100; round++) {
		CHECK(prof_set("dump", "1") == 1);
		r = read(fd, (char *)log + got, words * 8);
		CHECK(r >= 0);
		if (r > 0) {
			got = r;
			break;
		}
		usleep(150000);
	}
	/* Cookies stay valid only while the log is open. */
	scan_log(log, (size_t)got / 8, s);
	close(fd);
	free(log);
}

static void case_profiler_event_log(void)
{
	prof_mount();
	prof_defaults();
	prof_is("cpu_type", "timer");
	prof_is("pointer_size", "8\n");
	struct log_scan s;
	profile_work(1500, &s);
	if (!s.first_is_processor || !s.own_task || !s.images_named_self || !s.user_samples_in_spin ||
	    !s.kernel_samples || s.calls)
		say("utest: log: processor first %d, own task %d, self images %d, spin samples %d, kernel %d, "
		    "chains %d\n",
		    s.first_is_processor, s.own_task, s.images_named_self, s.user_samples_in_spin, s.kernel_samples,
		    s.calls);
	CHECK(s.first_is_processor);
	CHECK(s.own_task > 0);
	CHECK(s.images_named_self > 0);
	CHECK(s.user_samples_in_spin > 0);
	CHECK(s.kernel_samples > 0);
	CHECK(s.calls == 0);
	CHECK(prof_value("stats/cpu0/sample_received") > 0);
}

static void case_profiler_call_chains(void)
{
	prof_mount();
	prof_defaults();
	/* Set before profile_work starts profiling, since the depth cannot be changed while it runs. */
	CHECK(prof_set("backtrace_depth", "4") > 0);
	struct log_scan s;
	profile_work(1500, &s);
	CHECK(prof_set("backtrace_depth", "0") > 0);
	if (!s.calls || !s.callers_in_work_for)
		say("utest: chains %d, callers in work_for %d\n", s.calls, s.callers_in_work_for);
	CHECK(s.calls > 0);
	CHECK(s.callers_in_work_for > 0);
}

/* One table of value-file writes: what is written and what reads back. */
static void case_profiler_value_files(void)
{
	/* The rows run in order on one file: "017" is octal 15, "abc" is taken but parses as 0, and
	   the empty and overlong writes leave the 32 set before them. */
	static const struct {
		const char *text;
		size_t len;
		int result; /* bytes taken, or -errno */
		const char *reads;
	} rows[] = {
		{"017", 3, 3, "15\n"},
		{"abc", 3, 3, "0\n"},
		{"0x20", 4, 4, "32\n"},
		{"", 0, 0, "32\n"},
		{"11111111111111111111111111111111111111111111111111", 50, -EINVAL, "32\n"},
	};
	prof_mount();
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int r = prof_write("buffer_watershed", rows[i].text, rows[i].len);
		if (r != rows[i].result)
			say("utest: writing \"%s\" gave %d, not %d\n", rows[i].text, r, rows[i].result);
		CHECK(r == rows[i].result);
		prof_is("buffer_watershed", rows[i].reads);
	}
	int fd = open(PROF "/buffer_watershed", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(pwrite(fd, "5", 1, 1) < 0 && errno == EINVAL);
	close(fd);
	CHECK(prof_set("buffer_watershed", "32768") == 5);
	char piece[8];
	fd = open(PROF "/buffer_size", O_RDONLY);
	CHECK(fd >= 0);
	/* Reading "131072\n" three bytes at a time shows that the file position advances and ends in
	   an empty read. This relies on buffer_size holding 131072, which this case does not set. */
	const char *want[] = {"131", "072", "\n", ""};
	for (int i = 0; i < 4; i++) {
		ssize_t n = read(fd, piece, 3);
		CHECK(n == (ssize_t)strlen(want[i]) && memcmp(piece, want[i], (size_t)n) == 0);
	}
	close(fd);
	CHECK(prof_write("enable", "", 0) == 0);
	prof_is("enable", "0\n");
	CHECK(prof_set("cpu_type", "x") < 0);
	CHECK(prof_set("pointer_size", "4") < 0);
}

static int open_buffer(void)
{
	int fd = open(PROF "/buffer", O_RDONLY);
	return fd < 0 ? -errno : fd;
}

static void case_profiler_refusals(void)
{
	prof_mount();
	prof_defaults();
	/* Profiling cannot start while nobody has the log open. */
	CHECK(prof_set("enable", "1") == -EINVAL);
	int fd = open_buffer();
	CHECK(fd >= 0);
	CHECK(open_buffer() == -EBUSY);
	char small[64];
	CHECK(read(fd, small, sizeof(small)) < 0 && errno == EINVAL);
	size_t bytes = prof_value("buffer_size") * 8;
	char *log = malloc(bytes);
	CHECK(log != NULL);
	/* The size is right here, so only the nonzero offset can be the reason for the refusal. */
	CHECK(pread(fd, log, bytes, 8) < 0 && errno == EINVAL);
	CHECK(prof_set("enable", "0x1") == 3);
	prof_is("enable", "1\n");
	CHECK(prof_set("backtrace_depth", "2") == -EBUSY);
	CHECK(prof_set("enable", "0") == 1);
	close(fd);
	free(log);
	/* Sizes are checked when the log is opened. */
	static const struct {
		const char *file, *value;
	} bad[] = {
		{"buffer_watershed", "131072"},
		{"cpu_buffer_size", "1"},
		{"cpu_buffer_size", "1152921504606846976"},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		CHECK(prof_set(bad[i].file, bad[i].value) > 0);
		int r = open_buffer();
		if (r != -EINVAL)
			say("utest: %s %s: open gave %d\n", bad[i].file, bad[i].value, r);
		CHECK(r == -EINVAL);
		/* Restored for each row, so that the next open meets just one bad size. */
		prof_defaults();
	}
	/* The ids are dropped in a child because the parent still needs its privilege to open the log
	   below. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setuid(65534) != 0)
			_exit(2);
		_exit(open_buffer() == -EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Success shows that the refused opens did not leave the log marked busy. */
	CHECK((fd = open_buffer()) >= 0);
	close(fd);
}

/* Counter mode: a directory per counter the watchdog leaves free, each
 * with its six settings, which read back what was written; the log opens
 * and profiling starts over them. */
static void case_profiler_counter_files(void)
{
	static const struct {
		const char *cpu_type;
		int counters;
	} models[] = {{"i386/core_2", 2}, {"x86-64/hammer", 4}, {"x86-64/family10", 4}};
	static const char *const files[] = {"enabled", "event", "count", "unit_mask", "kernel", "user"};
	prof_mount();
	prof_defaults();
	char type[64] = "";
	CHECK(read_small(PROF "/cpu_type", type, sizeof(type)) > 0);
	say("utest: cpu_type %s\n", type);
	/* Stays -1 for a type not in the table, such as "timer", and the check below then fails. */
	int counters = -1;
	for (size_t i = 0; i < sizeof(models) / sizeof(models[0]); i++)
		if (!strcmp(type, models[i].cpu_type))
			counters = models[i].counters;
	CHECK(counters > 0);
	int dirs = 0;
	for (int c = 0; c < counters; c++) {
		char dir[64];
		struct stat st;
		snprintf(dir, sizeof(dir), PROF "/%d", c);
		if (stat(dir, &st) != 0)
			continue; /* held by the watchdog */
		dirs++;
		for (size_t f = 0; f < sizeof(files) / sizeof(files[0]); f++) {
			char file[96], value[32];
			snprintf(file, sizeof(file), "%d/%s", c, files[f]);
			/* Different for every file, so a write that landed in the wrong one would show:
			   counter 1's unit_mask gets 100 + 10 + 3 = 113. */
			snprintf(value, sizeof(value), "%d", 100 + c * 10 + (int)f);
			CHECK(prof_set(file, value) > 0);
			strcat(value, "\n");
			prof_is(file, value);
		}
		/* The loop left a nonzero number in "enabled"; it is cleared so that profiling starts
		   below with these counters off. */
		snprintf(dir, sizeof(dir), "%d/enabled", c);
		CHECK(prof_set(dir, "0") > 0);
	}
	CHECK(dirs > 0);
	int fd = open(PROF "/buffer", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(prof_set("enable", "1") == 1);
	CHECK(prof_set("enable", "0") == 1);
	close(fd);
}

UTEST_CASES(profiler) = {
	{"profiler_event_log", case_profiler_event_log, 1},
	{"profiler_call_chains", case_profiler_call_chains, 1},
	{"profiler_value_files", case_profiler_value_files, 1},
	{"profiler_refusals", case_profiler_refusals, 1},
	{"profiler_counter_files", case_profiler_counter_files, 1},
};

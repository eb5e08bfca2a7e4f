/* The file layer: ramfs, mounts, extended attributes, notification, leases, AIO, the fd table. */
#include "utest_util.h"

static void case_ramfs_file(void)
{
	int fd = open("/tmp/f", O_RDWR | O_CREAT | O_EXCL, 0640);
	CHECK(fd >= 0);
	CHECK(write(fd, "abc", 3) == 3);
	CHECK(lseek(fd, 0, 3) == -1 && errno == EINVAL);
	/* A write past the end leaves a hole that reads as zeros. */
	CHECK(lseek(fd, 8192, SEEK_SET) == 8192);
	CHECK(write(fd, "z", 1) == 1);
	char buf[16];
	CHECK(lseek(fd, 0, SEEK_SET) == 0);
	CHECK(read(fd, buf, 3) == 3 && memcmp(buf, "abc", 3) == 0);
	CHECK(lseek(fd, 4000, SEEK_SET) == 4000);
	CHECK(read(fd, buf, 16) == 16);
	for (int i = 0; i < 16; i++)
		CHECK(buf[i] == 0);
	CHECK(lseek(fd, -1, SEEK_END) == 8192);
	CHECK(read(fd, buf, 16) == 1 && buf[0] == 'z');
	CHECK(read(fd, buf, 16) == 0);
	struct stat st;
	CHECK(fstat(fd, &st) == 0);
	CHECK(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0640 && st.st_size == 8193 && st.st_nlink == 1);
	/* An empty name with the empty-path flag is the descriptor itself
	 * (the C library of Debian's busybox makes its fstat so); without
	 * the flag it names nothing. */
	struct stat by_fd;
	CHECK(fstatat(fd, "", &by_fd, AT_EMPTY_PATH) == 0 && by_fd.st_ino == st.st_ino && by_fd.st_size == 8193);
	CHECK(fstatat(fd, "", &by_fd, 0) == -1 && errno == ENOENT);
	CHECK(fstatat(fd, "", &by_fd, 0x8000) == -1 && errno == EINVAL);
	CHECK(close(fd) == 0);
	CHECK(open("/tmp/f", O_RDWR | O_CREAT | O_EXCL, 0640) == -1 && errno == EEXIST);
	CHECK(unlink("/tmp/f") == 0);
	CHECK(stat("/tmp/f", &st) == -1 && errno == ENOENT);
}

/* The names getdents64 gives for one directory, joined by blanks in order. */
static int list_dir(const char *path, char *out, size_t size)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return -1;
	char buf[1024];
	out[0] = 0;
	long n;
	while ((n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct dirent *d = (struct dirent *)(buf + off);
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..")) {
				if (out[0])
					strncat(out, " ", size - strlen(out) - 1);
				strncat(out, d->d_name, size - strlen(out) - 1);
			}
			off += d->d_reclen;
		}
	}
	close(fd);
	return n < 0 ? -1 : 0;
}

static void case_ramfs_dir(void)
{
	char names[256];
	struct stat st;
	CHECK(mkdir("/tmp/d", 0755) == 0);
	CHECK(mkdir("/tmp/d/sub", 0700) == 0);
	int fd = open("/tmp/d/a", O_WRONLY | O_CREAT, 0600);
	CHECK(fd >= 0 && close(fd) == 0);
	CHECK(list_dir("/tmp/d", names, sizeof(names)) == 0);
	CHECK(strcmp(names, "sub a") == 0 || strcmp(names, "a sub") == 0);
	CHECK(rename("/tmp/d", "/tmp/d/sub/in") == -1 && errno == EINVAL);
	CHECK(rename("/tmp/d/a", "/tmp/d/sub/b") == 0);
	CHECK(stat("/tmp/d/a", &st) == -1 && errno == ENOENT);
	CHECK(stat("/tmp/d/sub/b", &st) == 0 && S_ISREG(st.st_mode));
	CHECK(list_dir("/tmp/d", names, sizeof(names)) == 0 && strcmp(names, "sub") == 0);
	CHECK(unlink("/tmp/d/sub") == -1 && errno == EISDIR);
	CHECK(rmdir("/tmp/d/sub") == -1 && errno == ENOTEMPTY);
	CHECK(unlink("/tmp/d/sub/b") == 0);
	CHECK(rmdir("/tmp/d/sub") == 0 && rmdir("/tmp/d") == 0);
	CHECK(stat("/tmp/d", &st) == -1 && errno == ENOENT);
}

/* Asynchronous I/O through the raw calls: a context on a /tmp file,
 * reads and writes in both forms, an eventfd told of a completion,
 * waits with time-outs or a signal, the refusals, another process's view of the
 * context and the teardown at exit and exec. */
#define KERNEL_ADDR ((void *)0xffffffff80000000ul)

static long aio_sys(long nr, long a, long b, long c, long d, long e)
{
	long r = syscall(nr, a, b, c, d, e);
	return r < 0 ? -errno : r;
}

static long io_setup_call(unsigned nr, aio_context_t *ctx) { return aio_sys(SYS_io_setup, nr, (long)ctx, 0, 0, 0); }
static long io_submit_call(aio_context_t ctx, long n, struct iocb **list)
{
	return aio_sys(SYS_io_submit, (long)ctx, n, (long)list, 0, 0);
}
static long io_getevents_call(aio_context_t ctx, long min, long max, struct io_event *ev, struct timespec *ts)
{
	return aio_sys(SYS_io_getevents, (long)ctx, min, max, (long)ev, (long)ts);
}
static long io_destroy_call(aio_context_t ctx) { return aio_sys(SYS_io_destroy, (long)ctx, 0, 0, 0, 0); }

static struct iocb aio_request(int fd, unsigned short op, void *buf, unsigned long n, long long off, unsigned long data)
{
	struct iocb cb = {.aio_data = data, .aio_lio_opcode = op, .aio_fildes = (unsigned)fd,
			  .aio_buf = (unsigned long)buf, .aio_nbytes = n, .aio_offset = off};
	return cb;
}

static long aio_submit_one_call(aio_context_t ctx, struct iocb *cb)
{
	struct iocb *list[1] = {cb};
	return io_submit_call(ctx, 1, list);
}

static unsigned long aio_nr_now(void)
{
	char text[32] = "";
	mount_proc();
	int fd = open("/proc/sys/fs/aio-nr", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	return strtoul(text, NULL, 10);
}

static void aio_note_signal(int sig) { (void)sig; }

/* A reaper waiting with no time-out is woken by a signal: -EINTR. */
static void aio_reap_interrupted(void)
{
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sigaction sa = {.sa_handler = aio_note_signal};
		if (sigaction(SIGUSR1, &sa, NULL) != 0)
			_exit(1);
		aio_context_t mine = 0;
		struct io_event ev;
		if (io_setup_call(1, &mine) != 0 || write(ready[1], "r", 1) != 1)
			_exit(2);
		_exit(io_getevents_call(mine, 1, 1, &ev, NULL) == -EINTR ? 0 : 3);
	}
	char byte;
	CHECK(read(ready[0], &byte, 1) == 1);
	struct timespec settle = {0, 50 * 1000 * 1000};
	nanosleep(&settle, NULL);
	CHECK(kill(child, SIGUSR1) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(ready[0]);
	close(ready[1]);
}

static void case_aio_calls(void)
{
	int fd = open("/tmp/aio_calls", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	unsigned long before = aio_nr_now();
	aio_context_t ctx = 0;
	CHECK(io_setup_call(16, &ctx) == 0 && ctx);
	CHECK(aio_nr_now() == before + 16);

	static char page[4096], two[2][100], back[4096 + 200];
	memset(page, 'p', sizeof(page));
	memset(two[0], 'x', 100);
	memset(two[1], 'y', 100);
	struct iovec wv[2] = {{two[0], 100}, {two[1], 100}};
	struct iovec rv[2] = {{back, 4000}, {back + 4000, 296}};
	int efd = eventfd(0, 0);
	CHECK(efd >= 0);
	struct iocb w = aio_request(fd, IOCB_CMD_PWRITE, page, 4096, 0, 1);
	struct iocb wvec = aio_request(fd, IOCB_CMD_PWRITEV, wv, 2, 4096, 2);
	wvec.aio_flags = IOCB_FLAG_RESFD;
	wvec.aio_resfd = (unsigned)efd;
	struct iocb r = aio_request(fd, IOCB_CMD_PREAD, back, 150, 4050, 3);
	struct iocb rvec = aio_request(fd, IOCB_CMD_PREADV, rv, 2, 0, 4);
	struct iocb *list[4] = {&w, &wvec, &r, &rvec};
	CHECK(io_submit_call(ctx, 2, list) == 2);
	CHECK(io_submit_call(ctx, 1, list + 2) == 1);
	struct io_event ev[4];
	struct timespec second = {1, 0};
	/* Events that cannot be copied out stay for the next reap. */
	CHECK(io_getevents_call(ctx, 3, 4, (struct io_event *)0x10, &second) == -EFAULT);
	CHECK(io_getevents_call(ctx, 3, 4, ev, &second) == 3);
	CHECK(ev[0].data == 1 && ev[0].obj == (unsigned long)&w && ev[0].res == 4096 && ev[0].res2 == 0);
	CHECK(ev[1].data == 2 && ev[1].res == 200);
	CHECK(ev[2].data == 3 && ev[2].res == 150);
	CHECK(back[0] == 'p' && back[45] == 'p' && back[46] == 'x' && back[146] == 'y' && back[149] == 'y');
	uint64_t told = 0;
	CHECK(read(efd, &told, 8) == 8 && told == 1);
	CHECK(io_submit_call(ctx, 1, list + 3) == 1);
	CHECK(io_getevents_call(ctx, 1, 4, ev, NULL) == 1);
	CHECK(ev[0].data == 4 && ev[0].res == 4296 && back[4095] == 'p' && back[4096] == 'x' && back[4295] == 'y');

	/* Nothing pending: a zero time-out answers at once, a short one after it
	 * and never before it by the wall clock, wherever in a tick it starts. */
	struct timespec zero = {0, 0};
	CHECK(io_getevents_call(ctx, 1, 4, ev, &zero) == 0);
	static const long waits_us[] = {50000, 15000, 15000, 15000, 15000, 15000, 15000, 15000, 15000, 1500, 1500, 25000};
	for (size_t k = 0; k < sizeof(waits_us) / sizeof(waits_us[0]); k++) {
		struct timespec wait = {0, waits_us[k] * 1000};
		struct timeval t0, t1;
		CHECK(gettimeofday(&t0, NULL) == 0);
		CHECK(io_getevents_call(ctx, 1, 4, ev, &wait) == 0);
		CHECK(gettimeofday(&t1, NULL) == 0);
		CHECK((t1.tv_sec - t0.tv_sec) * 1000000l + (t1.tv_usec - t0.tv_usec) >= waits_us[k]);
	}
	/* The same right after ticks were held off: the tick count then lags
	 * the wall clock until it catches up. */
	CHECK(iopl(3) == 0);
	for (int k = 0; k < 4; k++) {
		struct timespec wait = {0, 15 * 1000 * 1000};
		struct timeval t0, t1;
		CHECK(gettimeofday(&t0, NULL) == 0);
		__asm__ __volatile__("cli" ::: "memory");
		do
			CHECK(gettimeofday(&t1, NULL) == 0);
		while ((t1.tv_sec - t0.tv_sec) * 1000000l + (t1.tv_usec - t0.tv_usec) < 35000);
		__asm__ __volatile__("sti" ::: "memory");
		CHECK(gettimeofday(&t0, NULL) == 0);
		CHECK(io_getevents_call(ctx, 1, 4, ev, &wait) == 0);
		CHECK(gettimeofday(&t1, NULL) == 0);
		long took = (t1.tv_sec - t0.tv_sec) * 1000000l + (t1.tv_usec - t0.tv_usec);
		if (took < 15000)
			say("utest: aio_calls: a 15 ms time-out after held-off ticks took %ld us\n", took);
		CHECK(took >= 15000);
	}
	CHECK(iopl(0) == 0);

	/* Requests on a socket keep their message in a record of their own
	 * until they end; a socket has no position. */
	int sp[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sp) == 0);
	static char hello[] = "hello";
	struct iocb sock_rq[] = {
		aio_request(sp[0], IOCB_CMD_PWRITE, hello, 5, 0, 7),
		aio_request(sp[1], IOCB_CMD_PREAD, back, 5, 0, 8),
		aio_request(sp[1], IOCB_CMD_PREAD, back, 5, 1, 9),
	};
	struct iocb *sock_list[] = {&sock_rq[0], &sock_rq[1], &sock_rq[2]};
	memset(back, 0, 5);
	CHECK(io_submit_call(ctx, 3, sock_list) == 3);
	CHECK(io_getevents_call(ctx, 3, 4, ev, &second) == 3);
	for (int k = 0; k < 3; k++) {
		long want = ev[k].data == 9 ? -ESPIPE : 5;
		if (ev[k].res != want)
			say("utest: aio_calls: socket request %llu gave %lld\n", (unsigned long long)ev[k].data,
			    (long long)ev[k].res);
		CHECK(ev[k].res == want);
	}
	CHECK(!memcmp(back, "hello", 5));
	close(sp[0]);
	close(sp[1]);

	struct io_event got;
	CHECK(aio_sys(SYS_io_cancel, (long)ctx, (long)&w, (long)&got, 0, 0) == -EINVAL); /* done long ago */

	int ro = open("/tmp/aio_calls", O_RDONLY);
	CHECK(ro >= 0);
	struct iocb reserved = aio_request(fd, IOCB_CMD_PREAD, back, 1, 0, 0);
	reserved.aio_reserved1 = 1;
	static struct {
		const char *what;
		struct iocb cb;
		long err;
	} refused[] = {
		{"opcode 4", {.aio_lio_opcode = 4}, -EINVAL},
		{"opcode 5", {.aio_lio_opcode = 5}, -EINVAL},
		{"opcode 9", {.aio_lio_opcode = 9}, -EINVAL},
		{"fsync with no method", {.aio_lio_opcode = IOCB_CMD_FSYNC}, -EINVAL},
		{"a kernel buffer", {.aio_lio_opcode = IOCB_CMD_PREAD, .aio_nbytes = 16}, -EFAULT},
		{"a negative count", {.aio_lio_opcode = IOCB_CMD_PREAD, .aio_nbytes = -1ull}, -EINVAL},
		{"a write on a read-only descriptor", {.aio_lio_opcode = IOCB_CMD_PWRITE, .aio_nbytes = 1}, -EBADF},
		{"no such descriptor", {.aio_lio_opcode = IOCB_CMD_PREAD, .aio_nbytes = 1}, -EBADF},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		refused[i].cb.aio_fildes = (unsigned)fd;
		refused[i].cb.aio_buf = (unsigned long)back;
	}
	refused[4].cb.aio_buf = (unsigned long)KERNEL_ADDR;
	refused[6].cb.aio_fildes = (unsigned)ro;
	refused[7].cb.aio_fildes = 999;
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		long e = aio_submit_one_call(ctx, &refused[i].cb);
		if (e != refused[i].err)
			say("utest: aio_calls: %s gave %ld\n", refused[i].what, e);
		CHECK(e == refused[i].err);
	}
	struct iocb *kernel_ptr[1] = {KERNEL_ADDR};
	aio_context_t other = 0, nonzero = 5;
	const struct {
		const char *what;
		long got, err;
	} calls[] = {
		{"setup of 0 events", io_setup_call(0, &other), -EINVAL},
		{"setup of 1118482 events", io_setup_call(1118482, &other), -EINVAL},
		{"setup past aio-max-nr", io_setup_call(65537, &other), -EAGAIN},
		{"setup with a kernel id pointer", io_setup_call(1, KERNEL_ADDR), -EFAULT},
		{"setup over an id that is not 0", io_setup_call(1, &nonzero), -EINVAL},
		{"reserved1 set", aio_submit_one_call(ctx, &reserved), -EINVAL},
		{"submit to no context", io_submit_call(ctx + 4096, 1, list), -EINVAL},
		{"a negative submit count", io_submit_call(ctx, -1, list), -EINVAL},
		{"a kernel pointer array", io_submit_call(ctx, 1, KERNEL_ADDR), -EFAULT},
		{"a kernel iocb pointer", io_submit_call(ctx, 1, kernel_ptr), -EFAULT},
		{"reap from no context", io_getevents_call(ctx + 4096, 0, 1, ev, &zero), -EINVAL},
		{"reap minimum above maximum", io_getevents_call(ctx, 2, 1, ev, &zero), -EINVAL},
		{"reap into kernel memory", io_getevents_call(ctx, 0, 1, KERNEL_ADDR, &zero), -EFAULT},
		{"reap with a kernel time-out", io_getevents_call(ctx, 1, 1, ev, KERNEL_ADDR), -EFAULT},
		{"cancel in no context", aio_sys(SYS_io_cancel, (long)ctx + 4096, (long)&w, (long)&got, 0, 0), -EINVAL},
		{"destroy no context", io_destroy_call(ctx + 4096), -EINVAL},
	};
	for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
		if (calls[i].got != calls[i].err)
			say("utest: aio_calls: %s gave %ld\n", calls[i].what, calls[i].got);
		CHECK(calls[i].got == calls[i].err);
	}
	CHECK(other == 0);
	CHECK(aio_nr_now() == before + 16);

	/* A child's space has none of its parent's contexts; one it sets up
	 * and leaves ends with it. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct iocb cb = aio_request(fd, IOCB_CMD_PREAD, back, 1, 0, 0);
		if (aio_submit_one_call(ctx, &cb) != -EINVAL || io_getevents_call(ctx, 0, 1, ev, &zero) != -EINVAL ||
		    io_destroy_call(ctx) != -EINVAL)
			_exit(1);
		aio_context_t mine = 0;
		if (io_setup_call(100, &mine) != 0 || aio_submit_one_call(mine, &cb) != 1)
			_exit(2);
		_exit(0);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(aio_nr_now() == before + 16);
	aio_reap_interrupted();

	/* An exec ends the contexts of the space it leaves: the new program
	 * already reads the count without the child's. */
	int p[2];
	CHECK(pipe(p) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		aio_context_t mine = 0;
		if (io_setup_call(100, &mine) != 0 || aio_nr_now() != before + 116)
			_exit(1);
		close(p[0]);
		dup2(p[1], 1);
		char *const argv[] = {"cat", "/proc/sys/fs/aio-nr", NULL};
		char *const envp[] = {NULL};
		execve("/bb/busybox", argv, envp);
		_exit(2);
	}
	close(p[1]);
	char shown[32] = "";
	size_t seen = 0;
	ssize_t n;
	while (seen < sizeof(shown) - 1 && (n = read(p[0], shown + seen, sizeof(shown) - 1 - seen)) > 0)
		seen += n;
	close(p[0]);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(strtoul(shown, NULL, 10) == before + 16);
	CHECK(aio_submit_one_call(ctx, &r) == 1); /* still the parent's */
	CHECK(io_getevents_call(ctx, 1, 1, ev, NULL) == 1 && ev[0].data == 3);

	CHECK(io_destroy_call(ctx) == 0);
	CHECK(io_destroy_call(ctx) == -EINVAL);
	CHECK(io_getevents_call(ctx, 0, 1, ev, &zero) == -EINVAL);
	CHECK(aio_nr_now() == before);
	close(ro);
	close(efd);
	close(fd);
	unlink("/tmp/aio_calls");
}

#define IA32_AIO_PROGRAM "/utest/ia32_aio"

static void case_ia32_aio(void)
{
	char out[256];
	pid_t pid;
	char *const argv[] = {"ia32_aio", NULL};
	int status = run_captured_argv(IA32_AIO_PROGRAM, argv, out, sizeof(out), &pid);
	if (strcmp(out, "ia32_aio: ok\n") != 0)
		say("utest: ia32_aio: got \"%s\"\n", out);
	CHECK(strcmp(out, "ia32_aio: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Descriptor tables under concurrent use: threads sharing one table open,
 * dup and close their own files at once, and a process with a table of
 * its own does the same while its parent reads its /proc/PID/fd. Every
 * descriptor must name the file it was opened on. */
#define FD_RACE_THREADS 4
#define FD_RACE_ROUNDS 3000

static ino_t fd_race_ino[FD_RACE_THREADS];

static void fd_race_path(int who, char *path, size_t n)
{
	snprintf(path, n, "/tmp/fd_race.%d", who);
}

static int fd_race_rounds(int who)
{
	char path[32];
	fd_race_path(who, path, sizeof(path));
	for (int i = 0; i < FD_RACE_ROUNDS; i++) {
		int fd = open(path, O_RDONLY | (i & 1 ? O_CLOEXEC : 0));
		int copy = fd >= 0 ? dup(fd) : -1;
		struct stat a, b;
		if (copy < 0 || fstat(fd, &a) || fstat(copy, &b))
			return 1;
		if (a.st_ino != fd_race_ino[who] || b.st_ino != fd_race_ino[who])
			return 2;
		if (close(copy) || close(fd))
			return 3;
	}
	return 0;
}

static void *fd_race_thread(void *arg)
{
	int who = (int)(long)arg;
	pin_to(who % race_cpus);
	return (void *)(long)fd_race_rounds(who);
}

static void case_fd_table_races(void)
{
	race_cpus = sysconf(_SC_NPROCESSORS_ONLN);
	for (int i = 0; i < FD_RACE_THREADS; i++) {
		char path[32];
		struct stat st;
		fd_race_path(i, path, sizeof(path));
		int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
		CHECK(fd >= 0 && fstat(fd, &st) == 0 && close(fd) == 0);
		fd_race_ino[i] = st.st_ino;
	}
	pthread_t threads[FD_RACE_THREADS];
	for (long i = 0; i < FD_RACE_THREADS; i++)
		CHECK(pthread_create(&threads[i], NULL, fd_race_thread, (void *)i) == 0);
	for (int i = 0; i < FD_RACE_THREADS; i++) {
		void *bad;
		CHECK(pthread_join(threads[i], &bad) == 0);
		if (bad)
			say("utest: fd_table_races: thread %d: check %ld\n", i, (long)bad);
		CHECK(!bad);
	}

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		pin_to(1 % race_cpus);
		_exit(fd_race_rounds(0));
	}
	pin_to(0);
	char dir[32];
	snprintf(dir, sizeof(dir), "/proc/%d/fd", child);
	int status, looks = 0;
	while (waitpid(child, &status, WNOHANG) == 0) {
		DIR *d = opendir(dir);
		if (!d)
			continue;
		for (struct dirent *e; (e = readdir(d));) {
			char link[320], target[64];
			snprintf(link, sizeof(link), "%s/%s", dir, e->d_name);
			(void)readlink(link, target, sizeof(target));
		}
		closedir(d);
		looks++;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		say("utest: fd_table_races: process: status %#x after %d looks\n", status, looks);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	for (int i = 0; i < FD_RACE_THREADS; i++) {
		char path[32];
		fd_race_path(i, path, sizeof(path));
		CHECK(unlink(path) == 0);
	}
}

/* A directory of the root file system binds like any other: it shows in
 * /proc/mounts, its files appear at the target, and it unmounts. A new
 * mount of the root file system's type stays refused. */
static void case_bind_mount_root_directory(void)
{
	mount_proc();
	char opts[300];
	mkdir("/tmp/bind_src", 0755);
	mkdir("/tmp/bind_at", 0755);
	int fd = open("/tmp/bind_src/f", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, "bound", 5) == 5 && close(fd) == 0);
	CHECK(mount("/tmp/bind_src", "/tmp/bind_at", NULL, MS_BIND, NULL) == 0);
	mount_options_of("/tmp/bind_at", opts, sizeof(opts));
	CHECK(strncmp(opts, "rootfs ", 7) == 0);
	struct stat a, b;
	CHECK(stat("/tmp/bind_src/f", &a) == 0 && stat("/tmp/bind_at/f", &b) == 0);
	CHECK(a.st_ino == b.st_ino && a.st_dev == b.st_dev);
	CHECK(umount("/tmp/bind_at") == 0);
	mount_options_of("/tmp/bind_at", opts, sizeof(opts));
	CHECK(opts[0] == 0 && stat("/tmp/bind_at/f", &b) == -1 && errno == ENOENT);
	/* The root itself binds too. */
	CHECK(mount("/", "/tmp/bind_at", NULL, MS_BIND, NULL) == 0);
	CHECK(stat("/tmp/bind_at/tmp/bind_src/f", &b) == 0 && b.st_ino == a.st_ino);
	CHECK(umount("/tmp/bind_at") == 0);
	CHECK(mount("none", "/tmp/bind_at", "rootfs", 0, NULL) == -1 && errno == EINVAL);
	CHECK(unlink("/tmp/bind_src/f") == 0 && rmdir("/tmp/bind_src") == 0 && rmdir("/tmp/bind_at") == 0);
}

/* Directory notification: F_NOTIFY signals with the descriptor and band. */
static int dnotify_count(int sig, int fd)
{
	int n = 0;
	siginfo_t si;
	struct timespec none = {0, 0};
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	while (sigtimedwait(&set, &si, &none) == sig) {
		if (si.si_fd != fd || si.si_band != 0x441)
			return -1;
		n++;
	}
	return n;
}

static void case_dnotify_signals(void)
{
	const int sig = SIGRTMIN;
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	CHECK(mkdir("/tmp/dn", 0755) == 0 || errno == EEXIST);
	int dir = open("/tmp/dn", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	CHECK(fcntl(dir, F_SETSIG, sig) == 0);
	CHECK(fcntl(dir, F_NOTIFY, DN_CREATE | DN_DELETE | DN_RENAME | DN_MULTISHOT) == 0);
	int f = open("/tmp/dn/a", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	close(f);
	CHECK(rename("/tmp/dn/a", "/tmp/dn/b") == 0);
	CHECK(unlink("/tmp/dn/b") == 0);
	CHECK(dnotify_count(sig, dir) == 3);
	/* Without DN_MULTISHOT only one. */
	CHECK(fcntl(dir, F_NOTIFY, 0) == 0);
	CHECK(fcntl(dir, F_NOTIFY, DN_CREATE) == 0);
	for (int i = 0; i < 2; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/tmp/dn/c%d", i);
		f = open(name, O_CREAT | O_WRONLY, 0644);
		CHECK(f >= 0);
		close(f);
		unlink(name);
	}
	CHECK(dnotify_count(sig, dir) == 1);
	/* Closing a duplicate ends the request. */
	CHECK(fcntl(dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT) == 0);
	int dup_fd = dup(dir);
	CHECK(dup_fd >= 0);
	close(dup_fd);
	f = open("/tmp/dn/d", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	close(f);
	unlink("/tmp/dn/d");
	CHECK(dnotify_count(sig, dir) == 0);
	/* A write reaches the directory through the file's parent only while
	 * a request is there: none with every request gone, one when made again. */
	f = open("/tmp/dn/w", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	CHECK(write(f, "x", 1) == 1);
	CHECK(dnotify_count(sig, dir) == 0);
	CHECK(fcntl(dir, F_NOTIFY, DN_MODIFY) == 0);
	CHECK(write(f, "x", 1) == 1 && write(f, "x", 1) == 1);
	CHECK(dnotify_count(sig, dir) == 1);
	close(f);
	unlink("/tmp/dn/w");
	/* A regular file, and the setting off. */
	f = open("/tmp/dn_file", O_CREAT | O_RDONLY, 0644);
	CHECK(f >= 0);
	CHECK(fcntl(f, F_NOTIFY, DN_CREATE) == -1 && errno == ENOTDIR);
	close(f);
	unlink("/tmp/dn_file");
	CHECK(sysv_write_file("/proc/sys/fs/dir-notify-enable", "0") == 0);
	int rc = fcntl(dir, F_NOTIFY, DN_CREATE);
	int err = errno;
	CHECK(sysv_write_file("/proc/sys/fs/dir-notify-enable", "1") == 0);
	CHECK(rc == -1 && err == EINVAL);
	close(dir);
	rmdir("/tmp/dn");
}

/* inotify: records as the watched directory and file change, folding,
 * overflow, removal and the refusals. */

struct in_rec {
	int wd;
	unsigned mask, cookie, len;
	char name[64];
};

/* Reads every queued record (the descriptor is non-blocking). */
static int in_drain(int fd, struct in_rec *out, int max)
{
	char buf[4096] __attribute__((aligned(8)));
	int n = 0;
	for (;;) {
		ssize_t got = read(fd, buf, sizeof(buf));
		if (got < 0)
			return errno == EAGAIN ? n : -1;
		for (ssize_t off = 0; off < got && n < max;) {
			struct inotify_event *ev = (struct inotify_event *)(buf + off);
			out[n].wd = ev->wd;
			out[n].mask = ev->mask;
			out[n].cookie = ev->cookie;
			out[n].len = ev->len;
			snprintf(out[n].name, sizeof(out[n].name), "%s", ev->len ? ev->name : "");
			off += sizeof(*ev) + ev->len;
			n++;
		}
	}
}

static void in_touch(const char *path)
{
	int f = open(path, O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	close(f);
}

static void case_inotify_events(void)
{
	struct in_rec r[64];
	CHECK(mkdir("/tmp/in", 0755) == 0 || errno == EEXIST);
	int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	CHECK(fd >= 0);
	CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC);
	char c;
	CHECK(read(fd, &c, 1) == -1 && errno == EAGAIN);
	int wd = inotify_add_watch(fd, "/tmp/in", IN_CREATE);
	CHECK(wd == 1);
	/* The same inode again: the same descriptor, the mask replaced or added to. */
	CHECK(inotify_add_watch(fd, "/tmp/in", IN_DELETE) == wd);
	CHECK(inotify_add_watch(fd, "/tmp/in", IN_ALL_EVENTS | IN_MASK_ADD) == wd);

	/* 15 bytes of name pad to 16, 16 to 32; two writes fold into one record. */
	int f = open("/tmp/in/abcdefghijklmno", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	CHECK(write(f, "x", 1) == 1 && write(f, "y", 1) == 1);
	close(f);
	in_touch("/tmp/in/abcdefghijklmnop");
	int queued = -1;
	CHECK(ioctl(fd, FIONREAD, &queued) == 0);
	CHECK(queued == 4 * (16 + 16) + 3 * (16 + 32));
	/* A buffer too small for the first record takes nothing. */
	char small[31];
	CHECK(read(fd, small, sizeof(small)) == -1 && errno == EINVAL);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLIN));
	int n = in_drain(fd, r, 64);
	CHECK(n == 7);
	const unsigned want[7] = {IN_CREATE, IN_OPEN, IN_MODIFY, IN_CLOSE_WRITE, IN_CREATE, IN_OPEN, IN_CLOSE_WRITE};
	for (int i = 0; i < 7 && i < n; i++) {
		CHECK(r[i].wd == wd && r[i].mask == want[i] && r[i].cookie == 0);
		CHECK(r[i].len == (i < 4 ? 16u : 32u));
		CHECK(strcmp(r[i].name, i < 4 ? "abcdefghijklmno" : "abcdefghijklmnop") == 0);
	}
	CHECK(poll(&p, 1, 0) == 0);

	/* A write, a read and a write are three records; a rename's halves share a cookie. */
	f = open("/tmp/in/abcdefghijklmno", O_RDWR);
	CHECK(f >= 0);
	(void)in_drain(fd, r, 64);
	CHECK(write(f, "a", 1) == 1 && pread(f, &c, 1, 0) == 1 && write(f, "b", 1) == 1);
	close(f);
	CHECK(in_drain(fd, r, 64) == 4 && r[0].mask == IN_MODIFY && r[1].mask == IN_ACCESS && r[2].mask == IN_MODIFY);
	CHECK(rename("/tmp/in/abcdefghijklmno", "/tmp/in/m") == 0);
	CHECK(mkdir("/tmp/in/sub", 0755) == 0 && rmdir("/tmp/in/sub") == 0);
	CHECK(unlink("/tmp/in/m") == 0);
	n = in_drain(fd, r, 64);
	CHECK(n == 5);
	CHECK(r[0].mask == IN_MOVED_FROM && r[1].mask == IN_MOVED_TO && r[0].cookie && r[0].cookie == r[1].cookie);
	CHECK(strcmp(r[1].name, "m") == 0);
	CHECK(r[2].mask == (IN_CREATE | IN_ISDIR) && r[3].mask == (IN_DELETE | IN_ISDIR) && r[4].mask == IN_DELETE);

	/* A one-shot watch on the file: its event, then it is gone. */
	int fw = inotify_add_watch(fd, "/tmp/in/abcdefghijklmnop", IN_MODIFY | IN_ONESHOT);
	CHECK(fw == wd + 1);
	f = open("/tmp/in/abcdefghijklmnop", O_WRONLY);
	CHECK(f >= 0);
	CHECK(write(f, "x", 1) == 1 && write(f, "x", 1) == 1);
	close(f);
	n = in_drain(fd, r, 64);
	int oneshot = 0;
	for (int i = 0; i < n; i++)
		oneshot += r[i].wd == fw;
	CHECK(oneshot == 1);
	CHECK(inotify_rm_watch(fd, fw) == -1 && errno == EINVAL);
	/* Removal delivers IN_IGNORED; the next descriptor is not the freed one. */
	CHECK(inotify_rm_watch(fd, wd) == 0);
	CHECK(in_drain(fd, r, 64) == 1 && r[0].wd == wd && r[0].mask == IN_IGNORED);
	CHECK(inotify_add_watch(fd, "/tmp/in", IN_CREATE) == fw + 1);
	CHECK(unlink("/tmp/in/abcdefghijklmnop") == 0);

	/* Refusals. */
	CHECK(inotify_add_watch(fd, "/tmp/in", 0) == -1 && errno == EINVAL);
	CHECK(inotify_add_watch(fd, "/tmp/in", IN_ISDIR | IN_UNMOUNT) == -1 && errno == EINVAL);
	in_touch("/tmp/in_file");
	CHECK(inotify_add_watch(fd, "/tmp/in_file", IN_ONLYDIR | IN_OPEN) == -1 && errno == ENOTDIR);
	CHECK(inotify_add_watch(fd, "/tmp/no/such", IN_OPEN) == -1 && errno == ENOENT);
	CHECK(inotify_add_watch(999, "/tmp/in", IN_OPEN) == -1 && errno == EBADF);
	CHECK(inotify_add_watch(0, "/tmp/in", IN_OPEN) == -1 && errno == EINVAL);
	CHECK(inotify_rm_watch(fd, 12345) == -1 && errno == EINVAL);
	CHECK(inotify_init1(0x1) == -1 && errno == EINVAL);
	CHECK(lseek(fd, 0, SEEK_SET) == -1 && errno == ESPIPE);
	CHECK(write(fd, "x", 1) == -1 && errno == EBADF);
	CHECK(ioctl(fd, TCGETS, &queued) == -1 && errno == ENOTTY);
	close(fd);

	/* The queue limit: the extra event becomes one overflow record. */
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_queued_events", "3") == 0);
	fd = inotify_init1(IN_NONBLOCK);
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_queued_events", "16384") == 0);
	CHECK(fd >= 0);
	wd = inotify_add_watch(fd, "/tmp/in", IN_CREATE | IN_DELETE);
	for (int i = 0; i < 6; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/tmp/in/q%d", i);
		in_touch(name);
	}
	n = in_drain(fd, r, 64);
	CHECK(n == 4 && r[2].mask == IN_CREATE && r[3].wd == -1 && r[3].mask == IN_Q_OVERFLOW);
	for (int i = 0; i < 6; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/tmp/in/q%d", i);
		unlink(name);
	}
	close(fd);

	/* An unmount ends the watches on it: IN_UNMOUNT, then IN_IGNORED. */
	CHECK(mkdir("/tmp/inm", 0755) == 0 || errno == EEXIST);
	CHECK(mount("none", "/tmp/inm", "tmpfs", 0, NULL) == 0);
	fd = inotify_init1(IN_NONBLOCK);
	wd = inotify_add_watch(fd, "/tmp/inm", IN_CREATE);
	CHECK(wd == 1);
	CHECK(umount("/tmp/inm") == 0);
	n = in_drain(fd, r, 64);
	CHECK(n == 2 && r[0].wd == wd && r[0].mask == IN_UNMOUNT && r[1].mask == IN_IGNORED);
	close(fd);
	rmdir("/tmp/inm");
	unlink("/tmp/in_file");
	rmdir("/tmp/in");
}

/* The per-user limits. */
/* An inotify descriptor's root passes for a directory (mode 040600, as
 * the pseudo file systems' roots are) but holds no names: a walk that
 * starts at it, as a dirfd or as the working directory, gives ENOTDIR as a
 * later component would. An anonymous inode has no type at all. */
static void case_inotify_fd_as_start_directory(void)
{
	int in = inotify_init();
	CHECK(in >= 0);
	struct stat st;
	CHECK(fstat(in, &st) == 0 && st.st_mode == (S_IFDIR | 0600));
	CHECK(mkdirat(in, "x", 0755) == -1 && errno == ENOTDIR);
	CHECK(openat(in, "x", O_RDONLY) == -1 && errno == ENOTDIR);
	CHECK(openat(in, "x", O_CREAT | O_WRONLY, 0644) == -1 && errno == ENOTDIR);
	CHECK(fstatat(in, ".", &st, 0) == -1 && errno == ENOTDIR);
	CHECK(fchdir(in) == 0);
	char list[64];
	CHECK(mkdir("x", 0755) == -1 && errno == ENOTDIR);
	CHECK(listxattr("x", list, sizeof(list)) == -1 && errno == ENOTDIR);
	CHECK(listxattr(".", list, sizeof(list)) == -1 && errno == ENOTDIR);
	CHECK(chdir("/") == 0 && close(in) == 0);
	int ev = eventfd(0, 0);
	CHECK(ev >= 0 && fstat(ev, &st) == 0 && st.st_mode == 0600);
	CHECK(mkdirat(ev, "x", 0755) == -1 && errno == ENOTDIR && fchdir(ev) == -1 && errno == ENOTDIR);
	CHECK(close(ev) == 0);
}

static void case_inotify_limits(void)
{
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_user_instances", "3") == 0);
	int fds[4], made = 0;
	for (; made < 4; made++) {
		fds[made] = inotify_init();
		if (fds[made] < 0)
			break;
	}
	int err = errno;
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_user_instances", "128") == 0);
	CHECK(made == 3 && err == EMFILE);
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_user_watches", "2") == 0);
	CHECK(inotify_add_watch(fds[0], "/", IN_OPEN) == 1);
	CHECK(inotify_add_watch(fds[1], "/tmp", IN_OPEN) == 1);
	int rc = inotify_add_watch(fds[2], "/proc", IN_OPEN);
	err = errno;
	/* Watching an inode again costs nothing. */
	int again = inotify_add_watch(fds[0], "/", IN_CREATE);
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_user_watches", "8192") == 0);
	CHECK(rc == -1 && err == ENOSPC && again == 1);
	for (int i = 0; i < made; i++)
		close(fds[i]);
	/* Closed instances give their counts back. */
	int fd = inotify_init();
	CHECK(fd >= 0);
	CHECK(inotify_add_watch(fd, "/", IN_OPEN) == 1);
	close(fd);
}

/* Leases: a writer's open breaks a read lease within lease-break-time. */
static double lease_now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static int lease_sigio(double seconds)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	struct timespec t = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
	return sigtimedwait(&set, NULL, &t) == SIGIO;
}

/* A child that opens the file for writing: exits 0 when the open took
 * between lo and hi seconds, after a non-blocking try saw EWOULDBLOCK. */
static pid_t lease_breaker(const char *path, double lo, double hi)
{
	pid_t child = fork();
	if (child != 0)
		return child;
	double t0 = lease_now();
	int fd = open(path, O_WRONLY | O_NONBLOCK);
	if (fd >= 0 || errno != EWOULDBLOCK)
		_exit(1);
	fd = open(path, O_WRONLY);
	double took = lease_now() - t0;
	if (fd < 0)
		_exit(2);
	_exit(took >= lo && took <= hi ? 0 : 3);
}

static void case_lease_break(void)
{
	const char *path = "/tmp/lease_file";
	char text[4096];
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	CHECK(sysv_write_file("/proc/sys/fs/lease-break-time", "1") == 0);
	int fd = open(path, O_CREAT | O_RDONLY, 0644);
	CHECK(fd >= 0);
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == 0 && fcntl(fd, F_GETLEASE) == F_RDLCK);
	CHECK(sysv_read_file("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "LEASE  ACTIVE    READ") != NULL);
	/* The holder is told; the writer's open waits out the break time. */
	pid_t child = lease_breaker(path, 0.9, 1.6);
	CHECK(child > 0);
	CHECK(lease_sigio(2.0));
	CHECK(fcntl(fd, F_GETLEASE) == F_UNLCK);
	CHECK(sysv_read_file("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "LEASE  BREAKING  UNLCK") != NULL);
	/* Its own lease on the way out counts as a pending writer. */
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == -1 && errno == EAGAIN);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(fcntl(fd, F_GETLEASE) == F_UNLCK && fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
	/* Given up by the holder: the open returns at once. */
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == 0);
	child = lease_breaker(path, 0.0, 0.8);
	CHECK(child > 0);
	CHECK(lease_sigio(2.0));
	CHECK(fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int wfd = open(path, O_RDONLY);
	CHECK(wfd >= 0);
	close(fd);
	CHECK(fcntl(wfd, F_SETLEASE, F_RDLCK) == 0);
	/* truncate breaks read leases. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(truncate(path, 0) == 0 ? 0 : 1);
	CHECK(lease_sigio(2.0));
	CHECK(fcntl(wfd, F_SETLEASE, F_UNLCK) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Refusals. */
	int writer = open(path, O_WRONLY);
	CHECK(writer >= 0);
	CHECK(fcntl(wfd, F_SETLEASE, F_RDLCK) == -1 && errno == EAGAIN);
	close(writer);
	CHECK(fcntl(wfd, F_SETLEASE, 3) == -1 && errno == EINVAL);
	int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0 && fcntl(dir, F_SETLEASE, F_RDLCK) == -1 && errno == EINVAL);
	close(dir);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setresuid(1000, 1000, 1000) != 0)
			_exit(1);
		_exit(fcntl(wfd, F_SETLEASE, F_RDLCK) == -1 && errno == EACCES ? 0 : 2);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(fcntl(wfd, F_SETLEASE, F_RDLCK) == 0);
	CHECK(sysv_write_file("/proc/sys/fs/leases-enable", "0") == 0);
	int other = open(path, O_RDONLY);
	CHECK(other >= 0);
	int rc = fcntl(other, F_SETLEASE, F_RDLCK), err = errno;
	int unlock_rc = fcntl(wfd, F_SETLEASE, F_UNLCK);
	CHECK(sysv_write_file("/proc/sys/fs/leases-enable", "1") == 0);
	CHECK(rc == -1 && err == EINVAL && unlock_rc == 0);
	close(other);
	close(wfd);
	unlink(path);
}

/* A write lease needs a file nobody else holds, which ramfs's pinned
 * entries never are: on ext2 on a RAM disk, a reader's open turns the
 * holder's write lease into a read lease. */
static void case_lease_write_break(void)
{
	mount_proc();
	CHECK(blk_node("/blk_lease", 1, 1) == 0);
	char out[1024];
	pid_t pid;
	char *const mkfs[] = {"mke2fs", "-q", "/blk_lease", NULL};
	int status = run_captured_argv("/bb/busybox", mkfs, out, sizeof(out), &pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	mkdir("/lease_mnt", 0755);
	CHECK(mount("/blk_lease", "/lease_mnt", "ext2", 0, NULL) == 0);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	CHECK(sysv_write_file("/proc/sys/fs/lease-break-time", "1") == 0);
	const char *path = "/lease_mnt/f";
	/* Read-only: the holder's own write access would refuse the read
	 * lease it is broken to. */
	int fd = open(path, O_CREAT | O_RDONLY, 0644);
	CHECK(fd >= 0);
	CHECK(fcntl(fd, F_SETLEASE, F_WRLCK) == 0 && fcntl(fd, F_GETLEASE) == F_WRLCK);
	char text[4096];
	CHECK(sysv_read_file("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "LEASE  ACTIVE    WRITE") != NULL);
	/* Another open of the file refuses a second write lease. */
	int other = open(path, O_RDONLY | O_NONBLOCK);
	CHECK(other == -1 && errno == EWOULDBLOCK);
	pid_t reader = fork();
	CHECK(reader >= 0);
	if (reader == 0) {
		int r = open(path, O_RDONLY);
		_exit(r >= 0 ? 0 : 1);
	}
	CHECK(lease_sigio(2.0));
	/* Being broken to a read lease; the holder gives up writing. */
	CHECK(fcntl(fd, F_GETLEASE) == F_RDLCK);
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == 0);
	CHECK(waitpid(reader, &status, 0) == reader && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(fcntl(fd, F_GETLEASE) == F_RDLCK);
	CHECK(sysv_read_file("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "LEASE  ACTIVE    READ") != NULL);
	CHECK(fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
	close(fd);
	CHECK(sigprocmask(SIG_UNBLOCK, &set, NULL) == 0);
	CHECK(umount("/lease_mnt") == 0);
}

/* Extended attributes: the calls check their arguments before the
 * filesystem, which here (ramfs) keeps none. */
static void case_xattr_argument_checks(void)
{
	char name[300];
	static char value[65537];
	memset(name, 'n', sizeof(name));
	memcpy(name, "user.", 5);
	name[255] = 0; /* 255 bytes: reaches the filesystem */
	errno = 0;
	CHECK(setxattr("/", name, "v", 1, 0) == -1 && errno == EOPNOTSUPP);
	name[255] = 'n';
	name[256] = 0;
	const struct {
		const char *name;
		size_t size;
		int flags, want;
	} rows[] = {
		{name, 1, 0, ERANGE},         /* 256 bytes */
		{"", 1, 0, ERANGE},
		{"user.a", 1, 4, EINVAL},
		{"user.a", 1, XATTR_CREATE | XATTR_REPLACE, EOPNOTSUPP},
		{"user.a", sizeof(value), 0, E2BIG},
		{"user.a", 0, 0, EOPNOTSUPP},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		CHECK(setxattr("/", rows[i].name, value, rows[i].size, rows[i].flags) == -1 && errno == rows[i].want);
		errno = 0;
		CHECK(lsetxattr("/", rows[i].name, value, rows[i].size, rows[i].flags) == -1 && errno == rows[i].want);
	}
	errno = 0;
	CHECK(getxattr("/", name, value, 10) == -1 && errno == ERANGE);
	errno = 0;
	CHECK(getxattr("/", "user.a", NULL, 0) == -1 && errno == EOPNOTSUPP);
	errno = 0;
	CHECK(removexattr("/", "user.a") == -1 && errno == EOPNOTSUPP);
	errno = 0;
	CHECK(removexattr("/", "") == -1 && errno == ERANGE);
	/* No attributes and no security names: an empty list. */
	CHECK(listxattr("/", NULL, 0) == 0);
	CHECK(llistxattr("/", value, 10) == 0);
	errno = 0;
	CHECK(getxattr("/nonexistent", "user.a", NULL, 0) == -1 && errno == ENOENT);
	errno = 0;
	CHECK(getxattr("/", (const char *)8, NULL, 0) == -1 && errno == EFAULT);
	int fd = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(fsetxattr(fd, "user.a", "v", 1, 0) == -1 && errno == EOPNOTSUPP);
	CHECK(flistxattr(fd, NULL, 0) == 0);
	CHECK(close(fd) == 0);
	errno = 0;
	CHECK(fgetxattr(fd, "user.a", NULL, 0) == -1 && errno == EBADF);
	errno = 0;
	CHECK(fremovexattr(-1, "user.a") == -1 && errno == EBADF);
}

UTEST_CASES(vfs) = {
	{"ramfs_file", case_ramfs_file, 0},
	{"ramfs_dir", case_ramfs_dir, 0},
	{"bind_mount_root_directory", case_bind_mount_root_directory, 0},
	{"xattr_argument_checks", case_xattr_argument_checks, 0},
	{"aio_calls", case_aio_calls, 0},
	{"ia32_aio", case_ia32_aio, 0},
	{"fd_table_races", case_fd_table_races, 0},
	{"dnotify_signals", case_dnotify_signals, 0},
	{"lease_break", case_lease_break, 0},
	{"lease_write_break", case_lease_write_break, 0},
	{"inotify_events", case_inotify_events, 0},
	{"inotify_limits", case_inotify_limits, 0},
	{"inotify_fd_as_start_directory", case_inotify_fd_as_start_directory, 0},
};

/* Pipes. */
#include "utest_util.h"

static void case_pipe(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		_exit(write(p[1], "through", 7) == 7 ? 0 : 1);
	}
	close(p[1]);
	char buf[16];
	ssize_t got = 0, n;
	while ((n = read(p[0], buf + got, sizeof(buf) - got)) > 0)
		got += n;
	CHECK(n == 0 && got == 7 && memcmp(buf, "through", 7) == 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(p[0]);
}

/* A pipe holds 16 pages; without a reader a write gets SIGPIPE, or EPIPE
 * when the signal is ignored. */
static void case_pipe_limits(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK(fcntl(p[1], F_SETFL, O_NONBLOCK) == 0);
	static char page[4096];
	long total = 0;
	ssize_t n;
	while ((n = write(p[1], page, sizeof(page))) > 0)
		total += n;
	CHECK(n == -1 && errno == EAGAIN);
	CHECK(total == 16 * 4096);
	close(p[0]);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		write(p[1], "x", 1);
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
	signal(SIGPIPE, SIG_IGN);
	CHECK(write(p[1], "x", 1) == -1 && errno == EPIPE);
	close(p[1]);
}

/* A write whose source pages are not mapped in yet: the copy that may not
 * fault misses, and the data must still arrive whole, from a file mapping
 * and from fresh anonymous memory, across a page boundary. */
static void case_pipe_unfaulted_source(void)
{
	enum { LEN = 6000 };
	static char pattern[LEN], back[LEN];
	for (int i = 0; i < LEN; i++)
		pattern[i] = (char)(i * 7 + 1);
	int fd = open("/tmp/pipe_src", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0 && write(fd, pattern, LEN) == LEN);
	char *file = mmap(NULL, 2 * 4096, PROT_READ, MAP_PRIVATE, fd, 0);
	char *anon = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(file != MAP_FAILED && anon != MAP_FAILED);
	static char zero[LEN];
	struct {
		const char *src, *want;
	} rows[] = {{file, pattern}, {anon + 100, zero}};
	for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		int p[2];
		CHECK(pipe(p) == 0);
		CHECK(write(p[1], "h", 1) == 1); /* the rest merges behind it */
		CHECK(write(p[1], rows[r].src, LEN) == LEN);
		char h;
		ssize_t got = 0, n = 0;
		CHECK(read(p[0], &h, 1) == 1 && h == 'h');
		while (got < LEN && (n = read(p[0], back + got, LEN - got)) > 0)
			got += n;
		CHECK(got == LEN && memcmp(back, rows[r].want, LEN) == 0);
		close(p[0]);
		close(p[1]);
	}
	munmap(file, 2 * 4096);
	munmap(anon, 2 * 4096);
	close(fd);
	CHECK(unlink("/tmp/pipe_src") == 0);
}

/* Bytes keep their order whatever the shapes of the transfers: vectors with
 * empty segments and segments that cross pages on the writing side, odd
 * reads into two segments on the other, well past the ring's 16 pages. */
static void case_pipe_transfer_shapes(void)
{
	enum { LEN = 300000 };
	static unsigned char src[LEN], back[LEN];
	for (int i = 0; i < LEN; i++)
		src[i] = (unsigned char)(i * 31 + (i >> 9));
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		static const size_t seg[] = {0, 1, 4095, 4097, 8192, 0, 12288, 5000, 65536, 3, 70000};
		enum { NSEG = sizeof(seg) / sizeof(seg[0]) };
		close(p[0]);
		size_t put = 0;
		for (int k = 0; put < LEN;) {
			struct iovec iov[4];
			ssize_t want = 0;
			int n;
			for (n = 0; n < 4 && put < LEN; n++, k++) {
				size_t l = seg[k % NSEG] < LEN - put ? seg[k % NSEG] : LEN - put;
				iov[n] = (struct iovec){src + put, l};
				put += l;
				want += (ssize_t)l;
			}
			if (writev(p[1], iov, n) != want)
				_exit(1);
		}
		_exit(0);
	}
	close(p[1]);
	static const size_t reads[] = {7, 4096, 70000, 1, 8191, 12289, 65536};
	size_t got = 0;
	ssize_t n = 1;
	for (int k = 0; got < LEN && n > 0; k++) {
		size_t want = reads[k % (sizeof(reads) / sizeof(reads[0]))];
		if (want > LEN - got)
			want = LEN - got;
		struct iovec iov[2] = {{back + got, want / 3}, {back + got + want / 3, want - want / 3}};
		n = readv(p[0], iov, 2);
		if (n > 0)
			got += (size_t)n;
	}
	CHECK(got == LEN && memcmp(back, src, LEN) == 0);
	char c;
	CHECK(read(p[0], &c, 1) == 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(p[0]);
}

/* A write whose source turns unreadable part way queues the pages before
 * the hole and reports them; one that starts in it fails whole, and so does
 * one whose first page the hole cuts into: a page moved in part is not
 * queued. */
static void case_pipe_source_hole(void)
{
	static const struct {
		size_t off; /* of the source in its first page */
		int queued;
	} rows[] = {{0, 4096}, {100, 0}, {4088, 0}};
	char *m = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(m != MAP_FAILED);
	memset(m, 'a', 3 * 4096);
	CHECK(mprotect(m + 4096, 4096, PROT_NONE) == 0);
	for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		int p[2];
		CHECK(pipe(p) == 0);
		ssize_t n = write(p[1], m + rows[r].off, 3 * 4096 - rows[r].off);
		if (rows[r].queued)
			CHECK(n == rows[r].queued);
		else
			CHECK(n == -1 && errno == EFAULT);
		CHECK(write(p[1], m + 4096, 10) == -1 && errno == EFAULT);
		int queued = -1;
		CHECK(ioctl(p[0], FIONREAD, &queued) == 0 && queued == rows[r].queued);
		static char back[4096], want[4096];
		memset(want, 'a', sizeof(want));
		if (rows[r].queued)
			CHECK(read(p[0], back, sizeof(back)) == 4096 && memcmp(back, want, sizeof(want)) == 0);
		close(p[0]);
		close(p[1]);
	}
	munmap(m, 3 * 4096);
}

/* A read whose destination turns unwritable part way takes the pages
 * before the hole and leaves the rest queued intact; one that starts in
 * it fails and takes nothing, and so does one whose first page the hole
 * cuts into. */
static void case_pipe_destination_hole(void)
{
	static const struct {
		size_t off; /* of the destination in its first page */
		int taken;
	} rows[] = {{0, 4096}, {100, 0}, {4088, 0}};
	char *m = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(m != MAP_FAILED);
	CHECK(mprotect(m + 4096, 4096, PROT_NONE) == 0);
	static char data[3 * 4096], back[3 * 4096];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7 + i / 4096);
	for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		const int taken = rows[r].taken;
		int p[2];
		CHECK(pipe(p) == 0);
		CHECK(write(p[1], data, sizeof(data)) == (ssize_t)sizeof(data));
		ssize_t n = read(p[0], m + rows[r].off, 3 * 4096 - rows[r].off);
		if (taken)
			CHECK(n == taken && memcmp(m, data, 4096) == 0);
		else
			CHECK(n == -1 && errno == EFAULT);
		CHECK(read(p[0], m + 4096, 10) == -1 && errno == EFAULT);
		int queued = -1;
		CHECK(ioctl(p[0], FIONREAD, &queued) == 0 && queued == 3 * 4096 - taken);
		CHECK(read(p[0], back, sizeof(back)) == 3 * 4096 - taken &&
		      memcmp(back, data + taken, 3 * 4096 - taken) == 0);
		close(p[0]);
		close(p[1]);
	}
	munmap(m, 3 * 4096);
}

UTEST_CASES(pipe) = {
	{"pipe", case_pipe, 0},
	{"pipe_limits", case_pipe_limits, 0},
	{"pipe_unfaulted_source", case_pipe_unfaulted_source, 0},
	{"pipe_transfer_shapes", case_pipe_transfer_shapes, 0},
	{"pipe_source_hole", case_pipe_source_hole, 0},
	{"pipe_destination_hole", case_pipe_destination_hole, 0},
};

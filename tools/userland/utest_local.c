/* Local sockets: streams, datagrams, sequenced packets, passed rights, collection. */
#include "utest_util.h"

/* Local sockets. */
static int sigpipe_seen;
static void count_sigpipe(int sig) { sigpipe_seen++; }

/* Socket creation's refusals, then a pair: flags, file identity, data in
 * order, and a write after the peer's close. */
static void case_local_stream_pair(void)
{
	mount_proc();
	static const struct {
		int family, type, protocol, err;
	} bad[] = {
		{35, SOCK_STREAM, 0, EAFNOSUPPORT},
		{AF_UNIX, 0x1001, 0, EINVAL},
		{AF_UNIX, 4, 0, ESOCKTNOSUPPORT},
		{AF_UNIX, SOCK_STREAM, 2, EPROTONOSUPPORT},
		{AF_UNIX, 11, 0, EINVAL},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		if (socket(bad[i].family, bad[i].type, bad[i].protocol) != -1 || errno != bad[i].err)
			say("utest: socket(%d, %#x, %d): errno %d\n", bad[i].family, bad[i].type, bad[i].protocol, errno);
		CHECK(errno == bad[i].err);
	}
	int sv[2];
	CHECK(socketpair(AF_UNIX, 0x80801, 0, sv) == 0);
	CHECK(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
	CHECK(fcntl(sv[1], F_GETFD) & FD_CLOEXEC);
	char c;
	CHECK(read(sv[0], &c, 1) == -1 && errno == EAGAIN);

	struct stat st;
	CHECK(fstat(sv[0], &st) == 0 && S_ISSOCK(st.st_mode));
	char path[64], link[64], want[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", sv[0]);
	ssize_t n = readlink(path, link, sizeof(link) - 1);
	CHECK(n > 0);
	link[n] = 0;
	snprintf(want, sizeof(want), "socket:[%lu]", (unsigned long)st.st_ino);
	CHECK(strcmp(link, want) == 0);
	CHECK(open(path, O_RDWR) == -1 && errno == ENXIO);
	CHECK(pread(sv[0], &c, 1, 0) == -1 && errno == ESPIPE);

	struct sockaddr_un sun;
	socklen_t len = 4;
	CHECK(getsockname(sv[0], (struct sockaddr *)&sun, &len) == 0 && len == 2 && sun.sun_family == AF_UNIX);
	len = (socklen_t)-1;
	CHECK(getsockname(sv[0], (struct sockaddr *)&sun, &len) == -1 && errno == EINVAL);
	struct ucred cred;
	len = sizeof(cred);
	CHECK(getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred));
	CHECK(cred.pid == (pid_t)getpid() && cred.uid == getuid() && cred.gid == getgid());
	close(sv[0]);
	close(sv[1]);

	/* 100000 bytes from another process arrive whole and in order. */
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		static unsigned char out[100000];
		for (size_t i = 0; i < sizeof(out); i++)
			out[i] = (unsigned char)(i * 7 + i / 251);
		close(sv[0]);
		_exit(write(sv[1], out, sizeof(out)) == (ssize_t)sizeof(out) ? 0 : 1);
	}
	close(sv[1]);
	static unsigned char in[100001];
	size_t got = 0;
	while ((n = read(sv[0], in + got, sizeof(in) - got)) > 0)
		got += (size_t)n;
	CHECK(n == 0 && got == 100000);
	for (size_t i = 0; i < got; i++)
		if (in[i] != (unsigned char)(i * 7 + i / 251))
			fail_at(__LINE__, "byte out of order");
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* The peer is gone: -EPIPE and SIGPIPE, or -EPIPE alone with MSG_NOSIGNAL. */
	signal(SIGPIPE, count_sigpipe);
	CHECK(write(sv[0], "x", 1) == -1 && errno == EPIPE && sigpipe_seen == 1);
	CHECK(send(sv[0], "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE && sigpipe_seen == 1);
	signal(SIGPIPE, SIG_DFL);
	close(sv[0]);
}

static socklen_t sun_at(struct sockaddr_un *sun, const char *path, int abstract)
{
	memset(sun, 0, sizeof(*sun));
	sun->sun_family = AF_UNIX;
	size_t n = strlen(path);
	memcpy(sun->sun_path + abstract, path, n);
	return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + abstract + n + !abstract);
}

/* Bind, listen, connect and accept on a path; names, the backlog and the
 * refusals. */
static void case_local_stream_path(void)
{
	struct sockaddr_un sun, got;
	unlink("/lsock");
	unlink("/ldgram");
	socklen_t slen = sun_at(&sun, "/lsock", 0);
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(l >= 0);
	CHECK(bind(l, (struct sockaddr *)&sun, slen) == 0);
	struct stat st;
	CHECK(stat("/lsock", &st) == 0 && S_ISSOCK(st.st_mode));
	int again = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(again, (struct sockaddr *)&sun, slen) == -1 && errno == EADDRINUSE);
	CHECK(bind(l, (struct sockaddr *)&sun, slen) == -1 && errno == EINVAL);
	close(again);
	int c0 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(c0, (struct sockaddr *)&sun, slen) == -1 && errno == ECONNREFUSED);
	CHECK(listen(l, 1) == 0);

	/* Backlog 1: two connects are queued, a third non-blocking one waits. */
	CHECK(connect(c0, (struct sockaddr *)&sun, slen) == 0);
	CHECK(connect(c0, (struct sockaddr *)&sun, slen) == -1 && errno == EISCONN);
	int c1 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(c1, (struct sockaddr *)&sun, slen) == 0);
	int c2 = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(connect(c2, (struct sockaddr *)&sun, slen) == -1 && errno == EAGAIN);

	socklen_t glen = sizeof(got);
	int a0 = accept(l, (struct sockaddr *)&got, &glen);
	CHECK(a0 >= 0 && glen == 2);
	glen = sizeof(got);
	CHECK(getsockname(a0, (struct sockaddr *)&got, &glen) == 0 && glen == slen && strcmp(got.sun_path, "/lsock") == 0);
	glen = sizeof(got);
	CHECK(getpeername(c0, (struct sockaddr *)&got, &glen) == 0 && strcmp(got.sun_path, "/lsock") == 0);
	CHECK(write(c0, "ping", 4) == 4);
	char buf[8];
	CHECK(read(a0, buf, sizeof(buf)) == 4 && memcmp(buf, "ping", 4) == 0);
	CHECK(shutdown(a0, 3) == 0);
	CHECK(shutdown(a0, SHUT_WR) == 0);
	CHECK(read(c0, buf, sizeof(buf)) == 0);
	int a1 = accept4(l, NULL, NULL, SOCK_CLOEXEC);
	CHECK(a1 >= 0 && (fcntl(a1, F_GETFD) & FD_CLOEXEC));
	CHECK(fcntl(l, F_SETFL, O_NONBLOCK) == 0);
	CHECK(accept(l, NULL, NULL) == -1 && errno == EAGAIN);

	/* Releasing a listener resets the connections still queued. */
	CHECK(connect(c2, (struct sockaddr *)&sun, slen) == 0);
	close(l);
	int err = 0;
	socklen_t elen = sizeof(err);
	CHECK(getsockopt(c2, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == ECONNRESET);

	/* A stream connect to a datagram socket's path. */
	int d = socket(AF_UNIX, SOCK_DGRAM, 0);
	socklen_t dlen = sun_at(&sun, "/ldgram", 0);
	CHECK(bind(d, (struct sockaddr *)&sun, dlen) == 0);
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(s, (struct sockaddr *)&sun, dlen) == -1 && errno == EPROTOTYPE);

	/* Automatic names: NUL and five hex digits; abstract names are unique. */
	struct sockaddr_un fam = {.sun_family = AF_UNIX};
	CHECK(bind(s, (struct sockaddr *)&fam, sizeof(short)) == 0);
	glen = sizeof(got);
	CHECK(getsockname(s, (struct sockaddr *)&got, &glen) == 0 && glen == 8 && got.sun_path[0] == 0);
	for (int i = 1; i < 6; i++)
		CHECK(strchr("0123456789abcdef", got.sun_path[i]) != NULL);
	int t = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(t, (struct sockaddr *)&got, glen) == -1 && errno == EADDRINUSE);
	slen = sun_at(&sun, "qtest-abstract", 1);
	CHECK(bind(t, (struct sockaddr *)&sun, slen) == 0);
	int t2 = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(t2, (struct sockaddr *)&sun, slen) == 0);
	int t3 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(t3, (struct sockaddr *)&sun, slen) == -1 && errno == EADDRINUSE);
	CHECK(bind(t3, (struct sockaddr *)&sun, 1) == -1 && errno == EINVAL);
	CHECK(bind(t3, (struct sockaddr *)&sun, 111) == -1 && errno == EINVAL);
	int fds[] = {c0, c1, c2, a0, a1, d, s, t, t2, t3};
	for (size_t i = 0; i < sizeof(fds) / sizeof(fds[0]); i++)
		close(fds[i]);
	CHECK(unlink("/lsock") == 0 && unlink("/ldgram") == 0);
}

/* Datagrams: the queue limit, the size limit, addresses, truncation and
 * connecting to a socket that has a peer elsewhere. */
static void case_local_dgram(void)
{
	struct sockaddr_un rs, from;
	socklen_t rlen = sun_at(&rs, "qtest-dgram-r", 1);
	int r = socket(AF_UNIX, SOCK_DGRAM, 0), s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(r, (struct sockaddr *)&rs, rlen) == 0);
	for (int i = 0; i < 11; i++)
		CHECK(sendto(s, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&rs, rlen) == 1);
	CHECK(sendto(s, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&rs, rlen) == -1 && errno == EAGAIN);
	int q = -1;
	CHECK(ioctl(r, FIONREAD, &q) == 0 && q == 1);
	char buf[4];
	for (int i = 0; i < 11; i++)
		CHECK(recv(r, buf, sizeof(buf), MSG_DONTWAIT) == 1);
	CHECK(recv(r, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);

	int sndbuf;
	socklen_t olen = sizeof(sndbuf);
	CHECK(getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &olen) == 0);
	static char big[262144];
	CHECK(sendto(s, big, (size_t)sndbuf - 31, 0, (struct sockaddr *)&rs, rlen) == -1 && errno == EMSGSIZE);
	CHECK(sendto(s, big, 8192, 0, (struct sockaddr *)&rs, rlen) == 8192);
	CHECK(recv(r, buf, sizeof(buf), 0) == 4);

	struct sockaddr_un ss;
	socklen_t slen = sun_at(&ss, "qtest-dgram-s", 1);
	CHECK(bind(s, (struct sockaddr *)&ss, slen) == 0);
	CHECK(sendto(s, "hello", 5, 0, (struct sockaddr *)&rs, rlen) == 5);
	socklen_t flen = sizeof(from);
	struct iovec iov = {buf, 3};
	struct msghdr mh = {.msg_name = &from, .msg_namelen = flen, .msg_iov = &iov, .msg_iovlen = 1};
	CHECK(recvmsg(r, &mh, 0) == 3 && (mh.msg_flags & MSG_TRUNC) && mh.msg_namelen == slen);
	CHECK(memcmp(from.sun_path, ss.sun_path, slen - 2) == 0);

	/* r connected to s: a third socket may not connect to r. */
	CHECK(connect(r, (struct sockaddr *)&ss, slen) == 0);
	int o = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(connect(o, (struct sockaddr *)&rs, rlen) == -1 && errno == EPERM);
	CHECK(sendto(o, "x", 1, 0, (struct sockaddr *)&rs, rlen) == -1 && errno == EPERM);
	CHECK(send(o, "x", 1, 0) == -1 && errno == ENOTCONN);
	close(o);
	close(r);
	close(s);
}

/* A sender blocked on a full datagram queue wakes when the receiver takes
 * one: its send completes without any other event. */
static void case_local_dgram_read_wakes_blocked_sender(void)
{
	struct sockaddr_un rs;
	socklen_t rlen = sun_at(&rs, "qtest-dgram-wake", 1);
	int r = socket(AF_UNIX, SOCK_DGRAM, 0), s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(r, (struct sockaddr *)&rs, rlen) == 0);
	/* Connected one way only: the full-queue wait is not skipped for a
	 * receiver's own peer. */
	CHECK(connect(s, (struct sockaddr *)&rs, rlen) == 0);
	int queued = 0;
	while (queued < 64 && send(s, "d", 1, MSG_DONTWAIT) == 1)
		queued++;
	CHECK(queued > 0 && errno == EAGAIN);
	pid_t child = fork();
	if (child == 0)
		_exit(send(s, "w", 1, 0) == 1 ? 0 : 1);
	/* The child is asleep on the queue before the read. */
	usleep(200000);
	int status = 0;
	CHECK(waitpid(child, &status, WNOHANG) == 0);
	char c;
	CHECK(recv(r, &c, 1, MSG_DONTWAIT) == 1);
	pid_t done = 0;
	for (int i = 0; i < 300 && done == 0; i++) {
		done = waitpid(child, &status, WNOHANG);
		if (done == 0)
			usleep(10000);
	}
	if (done == 0) {
		kill(child, SIGKILL);
		(void)waitpid(child, &status, 0);
	}
	CHECK(done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(r);
	close(s);
}

/* Reads /proc/PID/wchan until it names a wait that contains want; 0 once
 * it does, -1 when the child ended or the hang limit passed. */
static int wait_in(pid_t pid, const char *want)
{
	char path[64], text[128];
	snprintf(path, sizeof(path), "/proc/%d/wchan", (int)pid);
	long long until = clock_ns(CLOCK_MONOTONIC) + 20000000000LL;
	while (clock_ns(CLOCK_MONOTONIC) < until) {
		if (read_small(path, text, sizeof(text)) < 0)
			return -1;
		if (strstr(text, want))
			return 0;
		usleep(POLL_MS * 1000);
	}
	say("utest: pid %d waits in \"%s\", not in %s\n", (int)pid, text, want);
	return -1;
}

/* The child's status once it ended, or -1 after the hang limit. */
static int reaped(pid_t pid)
{
	int status;
	long long until = clock_ns(CLOCK_MONOTONIC) + 20000000000LL;
	while (clock_ns(CLOCK_MONOTONIC) < until) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return status;
		usleep(POLL_MS * 1000);
	}
	return -1;
}

static void note_signal(int sig) { (void)sig; }

/* A reader blocked in a datagram receive holds the socket's read lock;
 * a second reader waits for it, and a signal ends that wait: SIGKILL
 * ends the process, a handled signal gives EINTR. */
static void case_local_dgram_second_reader_takes_signals(void)
{
	mount_proc();
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
	char c;
	pid_t first = fork();
	if (first == 0)
		_exit(recv(sv[1], &c, 1, 0) == 1 ? 0 : 1);
	CHECK(first > 0 && wait_in(first, "recv_datagram") == 0);

	pid_t killed = fork();
	if (killed == 0)
		_exit(recv(sv[1], &c, 1, 0) == 1 ? 0 : 1);
	CHECK(killed > 0 && wait_in(killed, "mutex") == 0);
	CHECK(kill(killed, SIGKILL) == 0);
	int status = reaped(killed);
	if (status == -1)
		say("utest: the killed second reader is still there\n");
	CHECK(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

	pid_t handled = fork();
	if (handled == 0) {
		struct sigaction sa = {.sa_handler = note_signal};
		sigaction(SIGUSR1, &sa, NULL);
		ssize_t n = recv(sv[1], &c, 1, 0);
		_exit(n == -1 && errno == EINTR ? 0 : 1);
	}
	CHECK(handled > 0 && wait_in(handled, "mutex") == 0);
	CHECK(kill(handled, SIGUSR1) == 0);
	status = reaped(handled);
	CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* The first reader still gets its datagram. */
	CHECK(send(sv[0], "x", 1, 0) == 1);
	status = reaped(first);
	CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(sv[0]);
	close(sv[1]);
}

static int send_fds(int sock, const int *fds, int n, const void *extra, size_t extra_len)
{
	char ctl[CMSG_SPACE(sizeof(int) * 256) + CMSG_SPACE(sizeof(struct ucred))];
	memset(ctl, 0, sizeof(ctl));
	struct iovec iov = {"f", 1};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl};
	struct cmsghdr *cm = (struct cmsghdr *)ctl;
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)n);
	memcpy(CMSG_DATA(cm), fds, sizeof(int) * (size_t)n);
	mh.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)n);
	if (extra) {
		memcpy(ctl + mh.msg_controllen, extra, extra_len);
		mh.msg_controllen += extra_len;
	}
	/* The C library refuses control data over 1024 bytes itself. */
	return (int)syscall(SYS_sendmsg, sock, &mh, 0);
}

/* Descriptors and credentials travel as control messages. */
static void case_local_rights(void)
{
	int sv[2], p[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	CHECK(pipe(p) == 0);
	int three[3] = {0, 1, p[1]};
	CHECK(send_fds(sv[0], three, 3, NULL, 0) == 1);
	close(p[1]);
	char ctl[CMSG_SPACE(sizeof(int) * 2)], c;
	struct iovec iov = {&c, 1};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl)};
	CHECK(recvmsg(sv[1], &mh, 0) == 1);
	CHECK(mh.msg_flags & MSG_CTRUNC);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	CHECK(cm && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len == CMSG_LEN(2 * sizeof(int)));
	int got[2];
	memcpy(got, CMSG_DATA(cm), sizeof(got));
	struct stat a, b;
	CHECK(fstat(got[0], &a) == 0 && fstat(0, &b) == 0 && a.st_ino == b.st_ino);
	close(got[0]);
	close(got[1]);
	/* The dropped write end was the last: the pipe reads end of file. */
	CHECK(read(p[0], &c, 1) == 0);
	close(p[0]);

	/* 256 descriptors, and a closed one: refused, nothing passed. */
	int many[256];
	for (int i = 0; i < 256; i++)
		many[i] = 0;
	CHECK(send_fds(sv[0], many, 256, NULL, 0) == -1 && errno == EINVAL);
	int closed[2] = {0, 999};
	CHECK(send_fds(sv[0], closed, 2, NULL, 0) == -1 && errno == EBADF);
	CHECK(recv(sv[1], &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN);

	/* Credentials: the sender's own by default, forged ones only with privilege. */
	int on = 1;
	CHECK(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0);
	CHECK(write(sv[0], "c", 1) == 1);
	char cctl[CMSG_SPACE(sizeof(struct ucred))];
	mh = (struct msghdr){.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cctl, .msg_controllen = sizeof(cctl)};
	CHECK(recvmsg(sv[1], &mh, 0) == 1);
	cm = CMSG_FIRSTHDR(&mh);
	CHECK(cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS);
	struct ucred uc;
	memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
	CHECK(uc.pid == getpid() && uc.uid == getuid() && uc.gid == getgid());
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		char fctl[CMSG_SPACE(sizeof(struct ucred))];
		memset(fctl, 0, sizeof(fctl));
		struct cmsghdr *f = (struct cmsghdr *)fctl;
		f->cmsg_level = SOL_SOCKET;
		f->cmsg_type = SCM_CREDENTIALS;
		f->cmsg_len = CMSG_LEN(sizeof(struct ucred));
		struct ucred forged = {1, 65534, 65534};
		memcpy(CMSG_DATA(f), &forged, sizeof(forged));
		struct iovec fi = {"f", 1};
		struct msghdr fm = {.msg_iov = &fi, .msg_iovlen = 1, .msg_control = fctl, .msg_controllen = sizeof(fctl)};
		_exit(sendmsg(sv[0], &fm, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(sv[0]);
	close(sv[1]);

	/* A datagram read with peek, then for real, delivers its file twice. */
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
	int one = 0;
	CHECK(send_fds(sv[0], &one, 1, NULL, 0) == 1);
	for (int pass = 0; pass < 2; pass++) {
		char pctl[CMSG_SPACE(sizeof(int))];
		mh = (struct msghdr){.msg_iov = &iov, .msg_iovlen = 1, .msg_control = pctl, .msg_controllen = sizeof(pctl)};
		CHECK(recvmsg(sv[1], &mh, pass ? 0 : MSG_PEEK) == 1 && !(mh.msg_flags & MSG_CTRUNC));
		cm = CMSG_FIRSTHDR(&mh);
		CHECK(cm && cm->cmsg_type == SCM_RIGHTS);
		int fd;
		memcpy(&fd, CMSG_DATA(cm), sizeof(fd));
		CHECK(fstat(fd, &a) == 0 && a.st_ino == b.st_ino);
		close(fd);
	}
	close(sv[0]);
	close(sv[1]);
}

/* Sockets kept alive only by their own queued passings are collected at
 * the next release of a local socket; one still open elsewhere stays. A
 * pipe's write end sent along shows when the message is freed. */
static void case_local_gc(void)
{
	for (int keep = 0; keep < 2; keep++) {
		int sv[2], p[2];
		CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
		CHECK(pipe2(p, O_NONBLOCK) == 0);
		int pass[2] = {sv[1], p[1]};
		CHECK(send_fds(sv[0], pass, 2, NULL, 0) == 1);
		int held = keep ? dup(sv[1]) : -1;
		close(sv[1]);
		close(p[1]);
		close(sv[0]);
		char c;
		if (keep) {
			CHECK(read(p[0], &c, 1) == -1 && errno == EAGAIN);
			close(held);
			close(socket(AF_UNIX, SOCK_DGRAM, 0));
		}
		CHECK(read(p[0], &c, 1) == 0);
		close(p[0]);
	}

	/* A pair, each end sent over the other, then both closed. */
	int sv[2], p[2];
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
	CHECK(pipe2(p, O_NONBLOCK) == 0);
	int a[2] = {sv[0], p[1]}, b = sv[1];
	CHECK(send_fds(sv[1], a, 2, NULL, 0) == 1);
	CHECK(send_fds(sv[0], &b, 1, NULL, 0) == 1);
	close(p[1]);
	close(sv[0]);
	close(sv[1]);
	close(socket(AF_UNIX, SOCK_DGRAM, 0));
	char c;
	CHECK(read(p[0], &c, 1) == 0);
	close(p[0]);
}

/* A chain of pairs, each holding the previous pair's ends in its queue,
 * freed by one close: each level's release frees the next level's files,
 * which on an 8 KiB kernel stack must not nest. The pipe's write end sits
 * at the bottom. */
static void case_local_nested_passings_freed_flat(void)
{
	int x[2], p[2];
	CHECK(pipe2(p, O_NONBLOCK) == 0);
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, x) == 0);
	CHECK(send_fds(x[0], &p[1], 1, NULL, 0) == 1);
	close(p[1]);
	for (int level = 0; level < 200; level++) {
		int y[2];
		CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, y) == 0);
		CHECK(send_fds(y[0], x, 2, NULL, 0) == 1);
		close(x[0]);
		close(x[1]);
		x[0] = y[0];
		x[1] = y[1];
	}
	char c;
	CHECK(read(p[0], &c, 1) == -1 && errno == EAGAIN);
	close(x[0]);
	close(x[1]);
	CHECK(read(p[0], &c, 1) == 0);
	close(p[0]);
}

/* A process that ends holding cycles of passed local sockets leaves none
 * of them: its own last closes collect them, with no later release of any
 * other local socket (this case closes none until it has looked). The
 * child's last descriptor is a datagram socket that holds itself. */
static int unix_inode_listed(unsigned long want)
{
	FILE *f = fopen("/proc/net/unix", "r");
	if (!f)
		return -1;
	char line[256];
	int found = 0;
	while (fgets(line, sizeof(line), f)) {
		unsigned long ino;
		if (sscanf(line, "%*s %*x %*x %*x %*x %*x %lu", &ino) == 1 && ino == want)
			found = 1;
	}
	fclose(f);
	return found;
}

static void case_local_cycle_outlives_its_process(void)
{
	enum { PAIRS = 64 };
	mount_proc();
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		static int sv[PAIRS][2];
		static unsigned long ino[2 * PAIRS];
		for (int i = 0; i < PAIRS; i++) {
			/* Every third a stream pair whose ends each travel over the other. */
			int stream = i % 3 == 1;
			if (socketpair(AF_UNIX, stream ? SOCK_STREAM : SOCK_DGRAM, 0, sv[i]) != 0)
				_exit(2);
			for (int k = 0; k < 2; k++) {
				struct stat st;
				if (fstat(sv[i][k], &st) != 0)
					_exit(3);
				ino[2 * i + k] = st.st_ino;
			}
			if (stream) {
				if (send_fds(sv[i][0], &sv[i][0], 1, NULL, 0) != 1 ||
				    send_fds(sv[i][1], &sv[i][1], 1, NULL, 0) != 1)
					_exit(4);
			} else if (i % 3 == 0 && send_fds(sv[i][0], &sv[i][1], 1, NULL, 0) != 1) {
				/* The receiving end, queued on itself. */
				_exit(5);
			}
		}
		if (write(p[1], ino, sizeof(ino)) != sizeof(ino))
			_exit(6);
		_exit(0);
	}
	close(p[1]);
	static unsigned long ino[2 * PAIRS];
	size_t got = 0;
	ssize_t n;
	while (got < sizeof(ino) && (n = read(p[0], (char *)ino + got, sizeof(ino) - got)) > 0)
		got += n;
	close(p[0]);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(got == sizeof(ino));
	int left = 0;
	for (int i = 0; i < 2 * PAIRS && got == sizeof(ino); i++)
		if (unix_inode_listed(ino[i]) != 0) {
			say("utest: local_cycle_outlives_its_process: socket %d (inode %lu) still listed\n", i, ino[i]);
			left++;
		}
	CHECK(left == 0);
}

/* Level-1 options and the message calls' bad input. */
static void case_socket_options(void)
{
	int s = socket(AF_UNIX, SOCK_STREAM, 0), v;
	socklen_t len = sizeof(v);
	CHECK(setsockopt(999, SOL_SOCKET, SO_SNDBUF, &v, -1) == -1 && errno == EINVAL);
	CHECK(setsockopt(999, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) == -1 && errno == EBADF);
	CHECK(setsockopt(0, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) == -1 && errno == ENOTSOCK);
	CHECK(setsockopt(s, SOL_SOCKET, 0, &v, sizeof(v)) == -1 && errno == ENOPROTOOPT);
	CHECK(getsockopt(s, SOL_SOCKET, 40, &v, &len) == -1 && errno == ENOPROTOOPT);
	/* The ceilings are sized from the memory at start-up. */
	int wmem_max = 0, rmem_max = 0;
	FILE *f = fopen("/proc/sys/net/core/wmem_max", "r");
	CHECK(f && fscanf(f, "%d", &wmem_max) == 1);
	if (f)
		fclose(f);
	f = fopen("/proc/sys/net/core/rmem_max", "r");
	CHECK(f && fscanf(f, "%d", &rmem_max) == 1);
	if (f)
		fclose(f);
	const struct {
		int name, set, want;
	} bufs[] = {
		{SO_SNDBUF, 1000, 2048},
		{SO_RCVBUF, 100, 256},
		{SO_SNDBUF, 100000, 200000},
		{SO_SNDBUF, 1 << 30, 2 * wmem_max},
		{SO_RCVBUF, -1, 2 * rmem_max},
	};
	for (size_t i = 0; i < sizeof(bufs) / sizeof(bufs[0]); i++) {
		v = bufs[i].set;
		CHECK(setsockopt(s, SOL_SOCKET, bufs[i].name, &v, sizeof(v)) == 0);
		len = sizeof(v);
		CHECK(getsockopt(s, SOL_SOCKET, bufs[i].name, &v, &len) == 0 && len == sizeof(v));
		if (v != bufs[i].want)
			say("utest: option %d set %d reads %d\n", bufs[i].name, bufs[i].set, v);
		CHECK(v == bufs[i].want);
	}
	len = sizeof(v);
	CHECK(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len) == 0 && v == SOCK_STREAM);
	struct timeval tv = {1, 1000000};
	CHECK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1 && errno == EDOM);
	tv = (struct timeval){5, 0};
	CHECK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	len = sizeof(tv);
	CHECK(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && tv.tv_sec == 5 && tv.tv_usec == 0);
	CHECK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, 4) == -1 && errno == EINVAL);

	/* A short receive time-out ends a wait with EAGAIN; a negative one does not wait. */
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	tv = (struct timeval){0, 20000};
	CHECK(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	char c;
	CHECK(read(sv[0], &c, 1) == -1 && errno == EAGAIN);
	tv = (struct timeval){-1, 0};
	CHECK(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	CHECK(read(sv[0], &c, 1) == -1 && errno == EAGAIN);

	static struct iovec iov[1025];
	for (int i = 0; i < 1025; i++)
		iov[i] = (struct iovec){&c, 1};
	struct msghdr mh = {.msg_iov = iov, .msg_iovlen = 1025};
	CHECK(sendmsg(sv[1], &mh, 0) == -1 && errno == EMSGSIZE);
	mh.msg_iovlen = 9;
	CHECK(sendmsg(sv[1], &mh, 0) == 9);
	char nine[16];
	CHECK(read(sv[0], nine, sizeof(nine)) == 9);
	CHECK(syscall(SYS_sendmsg, sv[1], (struct msghdr *)8, 0) == -1 && errno == EFAULT);
	close(sv[0]);
	close(sv[1]);

	/* Socket ioctls no family answers: bridge commands without their module, device commands without devices. */
	static const struct {
		unsigned long cmd;
		int err;
	} ioctls[] = {{0x8940, ENOPKG}, {0x8982, ENOPKG}, {0x8910, ENODEV}, {0x89F0, ENODEV}, {0x1234, EINVAL}};
	char arg[64] = {0};
	for (size_t i = 0; i < sizeof(ioctls) / sizeof(ioctls[0]); i++) {
		errno = 0;
		if (ioctl(s, ioctls[i].cmd, arg) != -1 || errno != ioctls[i].err)
			say("utest: socket ioctl %#lx: errno %d\n", ioctls[i].cmd, errno);
		CHECK(errno == ioctls[i].err);
	}
	int owner = getpid();
	CHECK(ioctl(s, 0x8902, &owner) == 0);
	owner = 0;
	CHECK(ioctl(s, 0x8904, &owner) == 0 && owner == getpid());

	/* Privileged options: root binds to no device, uid 65534 is refused. */
	CHECK(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "nosuch", 7) == -1 && errno == ENODEV);
	v = 1;
	CHECK(setsockopt(s, SOL_SOCKET, SO_BSDCOMPAT, &v, sizeof(v)) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		static const struct {
			int name, value, err;
		} refused[] = {
			{SO_DEBUG, 1, EACCES}, {SO_PRIORITY, 7, EPERM},	 {SO_BINDTODEVICE, 0, EPERM},
			{32, 4096, EPERM},     {33, 4096, EPERM},	 {39, 1, EPERM},
		};
		for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
			v = refused[i].value;
			errno = 0;
			if (setsockopt(s, SOL_SOCKET, refused[i].name, &v, sizeof(v)) != -1 || errno != refused[i].err) {
				say("utest: option %d as uid 65534: errno %d\n", refused[i].name, errno);
				_exit(1);
			}
		}
		v = 6;
		_exit(setsockopt(s, SOL_SOCKET, SO_PRIORITY, &v, sizeof(v)) == 0 ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(s);
}

/* Sequenced packets keep record boundaries; a closed peer reads as end of file. */
static void case_local_seqpacket(void)
{
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
	CHECK(write(sv[0], "abc", 3) == 3 && write(sv[0], "de", 2) == 2);
	char buf[8];
	CHECK(read(sv[1], buf, sizeof(buf)) == 3 && memcmp(buf, "abc", 3) == 0);
	CHECK(recv(sv[1], buf, 1, 0) == 1 && buf[0] == 'd');
	CHECK(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	struct sockaddr_un sun;
	socklen_t slen = sun_at(&sun, "qtest-seq", 1);
	CHECK(bind(l, (struct sockaddr *)&sun, slen) == 0 && listen(l, 4) == 0);
	int c = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK(send(c, "x", 1, 0) == -1 && errno == ENOTCONN);
	CHECK(connect(c, (struct sockaddr *)&sun, slen) == 0);
	int a = accept(l, NULL, NULL);
	CHECK(a >= 0);
	CHECK(send(c, "rec", 3, 0) == 3 && recv(a, buf, sizeof(buf), 0) == 3);
	close(c);
	CHECK(recv(a, buf, sizeof(buf), MSG_DONTWAIT) == 0);
	close(sv[0]);
	CHECK(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT) == 0);
	close(sv[1]);
	close(a);
	close(l);
}

/* The socket calls' own limits: a listen backlog capped by the namespace's
 * somaxconn (a negative one too), vectors above 1024 entries, and control
 * data beyond the socket's option memory. */
static void case_socket_call_limits(void)
{
	char old[32] = {0};
	int f = open("/proc/sys/net/core/somaxconn", O_RDWR);
	CHECK(f >= 0);
	CHECK(read(f, old, sizeof(old) - 1) > 0);
	CHECK(lseek(f, 0, SEEK_SET) == 0 && write(f, "1\n", 2) == 2);

	/* Ceiling 1: two are queued, the third finds the queue full. The
	 * results are checked once the ceiling is put back. */
	static const int backlogs[] = {100, -1};
	int got[2][5];
	for (unsigned i = 0; i < 2; i++) {
		struct sockaddr_un sun;
		unlink("/lcap");
		socklen_t slen = sun_at(&sun, "/lcap", 0);
		int l = socket(AF_UNIX, SOCK_STREAM, 0);
		got[i][0] = bind(l, (struct sockaddr *)&sun, slen);
		got[i][1] = listen(l, backlogs[i]);
		int c[3];
		for (int k = 0; k < 3; k++) {
			c[k] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
			got[i][2 + k] = connect(c[k], (struct sockaddr *)&sun, slen) == 0 ? 0 : errno;
		}
		for (int k = 0; k < 3; k++)
			close(c[k]);
		close(l);
	}
	unlink("/lcap");
	int put_back = lseek(f, 0, SEEK_SET) == 0 && write(f, old, strlen(old)) == (ssize_t)strlen(old);
	close(f);
	CHECK(put_back);
	for (unsigned i = 0; i < 2; i++) {
		CHECK(got[i][0] == 0 && got[i][1] == 0);
		CHECK(got[i][2] == 0 && got[i][3] == 0 && got[i][4] == EAGAIN);
	}

	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
	char byte = 'x';
	static struct iovec many[1025];
	for (int k = 0; k < 1025; k++)
		many[k] = (struct iovec){&byte, 1};
	struct msghdr m = {.msg_iov = many, .msg_iovlen = 1025};
	CHECK(sendmsg(sv[0], &m, 0) == -1 && errno == EMSGSIZE);
	m.msg_iovlen = 1024;
	CHECK(sendmsg(sv[0], &m, 0) == 1024);
	static char ctl[64 * 1024];
	m.msg_iovlen = 1;
	m.msg_control = ctl;
	m.msg_controllen = sizeof(ctl);
	/* Straight to the kernel: the C library refuses large control data itself. */
	CHECK(syscall(SYS_sendmsg, sv[0], &m, 0) == -1 && errno == ENOBUFS);
	close(sv[0]);
	close(sv[1]);
}

UTEST_CASES(local) = {
	/* local sockets */
	{"local_stream_pair", case_local_stream_pair, 0},
	{"local_stream_path", case_local_stream_path, 0},
	{"local_dgram", case_local_dgram, 0},
	{"local_dgram_read_wakes_blocked_sender", case_local_dgram_read_wakes_blocked_sender, 0},
	{"local_dgram_second_reader_takes_signals", case_local_dgram_second_reader_takes_signals, 0},
	{"local_rights", case_local_rights, 0},
	{"socket_options", case_socket_options, 0},
	{"socket_call_limits", case_socket_call_limits, 0},
	{"local_seqpacket", case_local_seqpacket, 0},
	{"local_gc", case_local_gc, 0},
	{"local_nested_passings_freed_flat", case_local_nested_passings_freed_flat, 0},
	{"local_cycle_outlives_its_process", case_local_cycle_outlives_its_process, 0},
};

/* System V IPC: message queues, semaphores, shared memory. */
#include "utest_util.h"

static long sysv_read_long(const char *path)
{
	char buf[64];
	if (sysv_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

struct sysv_msg {
	long mtype;
	char mtext[10000];
};

static void case_sysv_msg_queue(void)
{
	static struct sysv_msg m, r;
	int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(q >= 0);
	/* Selection by type: -5 over 7, 3, 5, 3 takes the first 3. */
	static const long types[] = {7, 3, 5, 3};
	for (int i = 0; i < 4; i++) {
		m.mtype = types[i];
		m.mtext[0] = (char)('a' + i);
		CHECK(msgsnd(q, &m, 1, 0) == 0);
	}
	CHECK(msgrcv(q, &r, sizeof(r.mtext), -5, 0) == 1 && r.mtype == 3 && r.mtext[0] == 'b');
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 3, MSG_EXCEPT) == 1 && r.mtype == 7);
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 3, 0) == 1 && r.mtext[0] == 'd');
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 0, 0) == 1 && r.mtype == 5);
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 0, IPC_NOWAIT) == -1 && errno == ENOMSG);
	/* Sizes: 8192 passes, 8193 and type 0 do not. */
	m.mtype = 1;
	CHECK(msgsnd(q, &m, 8193, 0) == -1 && errno == EINVAL);
	m.mtype = 0;
	CHECK(msgsnd(q, &m, 1, 0) == -1 && errno == EINVAL);
	m.mtype = 1;
	memset(m.mtext, 'x', 8192);
	CHECK(msgsnd(q, &m, 8192, 0) == 0);
	CHECK(msgsnd(q, &m, 8192, 0) == 0);
	CHECK(msgsnd(q, &m, 1, IPC_NOWAIT) == -1 && errno == EAGAIN);
	/* A small buffer: E2BIG and the message stays; MSG_NOERROR cuts it. */
	CHECK(msgrcv(q, &r, 100, 0, IPC_NOWAIT) == -1 && errno == E2BIG);
	struct msqid_ds ds;
	CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == 2 && ds.msg_cbytes == 16384);
	CHECK(msgrcv(q, &r, 100, 0, MSG_NOERROR) == 100);
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 0, 0) == 8192 && r.mtext[8191] == 'x');
	/* Empty messages are bounded by the byte limit too. */
	for (int i = 0; i < 16384; i++)
		CHECK(msgsnd(q, &m, 0, IPC_NOWAIT) == 0);
	CHECK(msgsnd(q, &m, 0, IPC_NOWAIT) == -1 && errno == EAGAIN);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
	CHECK(msgctl(q, IPC_STAT, &ds) == -1 && errno == EINVAL);
	/* A command with the 0x100 bit is unknown. */
	q = msgget(0x5151, IPC_CREAT | 0600);
	CHECK(q >= 0);
	CHECK(msgctl(q, IPC_STAT | 0x100, &ds) == -1 && errno == EINVAL);
	CHECK(msgget(0x5151, IPC_CREAT | IPC_EXCL | 0600) == -1 && errno == EEXIST);
	CHECK(msgget(0x5152, 0600) == -1 && errno == ENOENT);
	CHECK(msgget(0x5151, 0) == q);
	/* Raising the byte limit above msgmnb needs CAP_SYS_RESOURCE, even for the owner. */
	CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qbytes == 16384);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
	pid_t owner = fork();
	if (owner == 0) {
		struct msqid_ds mine;
		int ok = setresgid(1000, 1000, 1000) == 0 && setresuid(1000, 1000, 1000) == 0;
		int own = ok ? msgget(IPC_PRIVATE, 0600) : -1;
		ok = own >= 0 && msgctl(own, IPC_STAT, &mine) == 0 && mine.msg_qbytes == 16384;
		mine.msg_qbytes = 16385;
		errno = 0;
		ok = ok && msgctl(own, IPC_SET, &mine) == -1 && errno == EPERM;
		mine.msg_qbytes = 100;
		ok = ok && msgctl(own, IPC_SET, &mine) == 0 && msgctl(own, IPC_STAT, &mine) == 0 && mine.msg_qbytes == 100;
		mine.msg_qbytes = 16384;
		ok = ok && msgctl(own, IPC_SET, &mine) == 0;
		ok = ok && msgctl(own, IPC_RMID, NULL) == 0;
		_exit(ok ? 0 : 1);
	}
	int owner_status = -1;
	CHECK(waitpid(owner, &owner_status, 0) == owner && WIFEXITED(owner_status) && WEXITSTATUS(owner_status) == 0);
	/* A message of 10000 bytes in one block and two segments. */
	CHECK(sysv_write_file("/proc/sys/kernel/msgmax", "65536") == 0);
	CHECK(sysv_write_file("/proc/sys/kernel/msgmnb", "65536") == 0);
	q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	for (int i = 0; i < 10000; i++)
		m.mtext[i] = (char)(i * 7);
	m.mtype = 9;
	CHECK(msgsnd(q, &m, 10000, 0) == 0);
	memset(&r, 0, sizeof(r));
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 9, 0) == 10000 && memcmp(r.mtext, m.mtext, 10000) == 0);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
	CHECK(sysv_write_file("/proc/sys/kernel/msgmax", "8192") == 0);
	CHECK(sysv_write_file("/proc/sys/kernel/msgmnb", "16384") == 0);
}

/* Sleepers: a receiver with a small buffer wakes with E2BIG and the
 * message stays queued; a sleeping sender whose queue goes gets EIDRM. */
static void case_sysv_msg_sleepers(void)
{
	static struct sysv_msg m;
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		static struct sysv_msg r;
		_exit(msgrcv(q, &r, 4, 0, 0) == -1 && errno == E2BIG ? 0 : 1);
	}
	struct timespec t = {0, 100 * 1000 * 1000};
	nanosleep(&t, NULL);
	m.mtype = 2;
	CHECK(msgsnd(q, &m, 64, 0) == 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	struct msqid_ds ds;
	CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == 1);
	/* Fill the queue and sleep as a sender until it is removed. */
	memset(m.mtext, 0, 8192);
	CHECK(msgsnd(q, &m, 8192, 0) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(msgsnd(q, &m, 8192, 0) == -1 && errno == EIDRM ? 0 : 1);
	nanosleep(&t, NULL);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Whether pid sleeps within 5 s, as /proc/PID/stat's state says. */
static int sleeps_within_5s(pid_t pid)
{
	char path[64], buf[512];
	mount_proc();
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	for (int tries = 0; tries < 500; tries++) {
		int fd = open(path, O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
		if (fd >= 0)
			close(fd);
		buf[n > 0 ? n : 0] = 0;
		const char *p = strrchr(buf, ')');
		if (p && p[1] == ' ' && p[2] == 'S')
			return 1;
		struct timespec t = {0, 10 * 1000 * 1000};
		nanosleep(&t, NULL);
	}
	return 0;
}

/* A buffer exactly the message's size takes it, whether the receiver
 * finds it queued or sleeps until it is sent; one byte less is E2BIG. */
static void case_sysv_msg_exact_size_buffer(void)
{
	static struct sysv_msg m, r;
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	m.mtype = 4;
	memset(m.mtext, 'e', 64);
	CHECK(msgsnd(q, &m, 64, 0) == 0);
	CHECK(msgrcv(q, &r, 63, 0, IPC_NOWAIT) == -1 && errno == E2BIG);
	memset(r.mtext, 0, 64);
	CHECK(msgrcv(q, &r, 64, 0, IPC_NOWAIT) == 64 && r.mtype == 4 && memcmp(r.mtext, m.mtext, 64) == 0);
	for (int size = 63; size <= 64; size++) {
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			memset(r.mtext, 0, 64);
			long n = msgrcv(q, &r, (size_t)size, 0, 0);
			if (size == 64)
				_exit(n == 64 && r.mtype == 4 && memcmp(r.mtext, m.mtext, 64) == 0 ? 0 : 1);
			_exit(n == -1 && errno == E2BIG ? 0 : 1);
		}
		CHECK(sleeps_within_5s(child));
		CHECK(msgsnd(q, &m, 64, 0) == 0);
		int status;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		/* The refused receiver left the message queued; the other took it. */
		struct msqid_ds ds;
		CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == (size == 63 ? 1u : 0u));
		if (size == 63)
			CHECK(msgrcv(q, &r, 64, 0, IPC_NOWAIT) == 64);
	}
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
}

union sysv_semun {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
};

static void case_sysv_sem_undo(void)
{
	int s = semget(IPC_PRIVATE, 2, 0600);
	CHECK(s >= 0);
	/* {+1, -2} on a semaphore of 1 leaves 0. */
	CHECK(semctl(s, 0, SETVAL, 1) == 0);
	struct sembuf two[2] = {{0, 1, 0}, {0, -2, 0}};
	CHECK(semop(s, two, 2) == 0 && semctl(s, 0, GETVAL) == 0);
	CHECK(semctl(s, 0, SETVAL, 32768) == -1 && errno == ERANGE);
	struct sembuf big = {5, 1, 0};
	CHECK(semop(s, &big, 1) == -1 && errno == EFBIG);
	static struct sembuf many[33];
	CHECK(semop(s, many, 33) == -1 && errno == E2BIG);
	/* A child's SEM_UNDO +3 is undone at its exit; GETPID names it. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sembuf up = {1, 3, SEM_UNDO};
		_exit(semop(s, &up, 1) == 0 && semctl(s, 1, GETVAL) == 3 ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(semctl(s, 1, GETVAL) == 0 && semctl(s, 1, GETPID) == child);
	/* An exit adjustment below 0 leaves 0. */
	CHECK(semctl(s, 1, SETVAL, 5) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sembuf up = {1, 2, SEM_UNDO};
		if (semop(s, &up, 1) != 0 || semctl(s, 1, SETVAL, 0) != 0)
			_exit(1);
		/* SETVAL zeroed the adjustment: this one stays alone. */
		struct sembuf up1 = {1, 1, SEM_UNDO};
		_exit(semop(s, &up1, 1) == 0 ? 0 : 1);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(semctl(s, 1, GETVAL) == 0);
	/* A list shared through CLONE_SYSVSEM is applied when the last sharer exits,
	 * and unshare(CLONE_SYSVSEM) applies it at once. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sembuf up = {0, 4, SEM_UNDO};
		if (semop(s, &up, 1) != 0)
			_exit(1);
		if (unshare(CLONE_SYSVSEM) != 0 || semctl(s, 0, GETVAL) != 0)
			_exit(2);
		_exit(0);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Zero timeout that would block; a bad timeout. */
	struct sembuf down = {0, -1, 0};
	struct timespec zero = {0, 0}, bad = {0, 1000000000};
	CHECK(semtimedop(s, &down, 1, &zero) == -1 && errno == EAGAIN);
	CHECK(semtimedop(s, &down, 1, &bad) == -1 && errno == EINVAL);
	/* A sleeper whose set is removed gets EIDRM. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(semop(s, &down, 1) == -1 && errno == EIDRM ? 0 : 1);
	struct timespec t = {0, 100 * 1000 * 1000};
	nanosleep(&t, NULL);
	CHECK(semctl(s, 0, GETNCNT) == 1);
	CHECK(semctl(s, 0, IPC_RMID) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A zero-waiter wakes when a sleeping decrementer's completion reaches 0. */
static void case_sysv_sem_wakeups(void)
{
	int s = semget(IPC_PRIVATE, 1, 0600);
	CHECK(s >= 0);
	pid_t zw = fork();
	CHECK(zw >= 0);
	if (zw == 0) {
		CHECK(semctl(s, 0, SETVAL, 1) == 0);
		struct sembuf zero = {0, 0, 0};
		_exit(semop(s, &zero, 1) == 0 ? 0 : 1);
	}
	struct timespec t = {0, 100 * 1000 * 1000};
	nanosleep(&t, NULL);
	pid_t dec = fork();
	CHECK(dec >= 0);
	if (dec == 0) {
		struct sembuf down = {0, -2, 0};
		_exit(semop(s, &down, 1) == 0 ? 0 : 1);
	}
	nanosleep(&t, NULL);
	CHECK(semctl(s, 0, GETZCNT) == 1 && semctl(s, 0, GETNCNT) == 1);
	struct sembuf up = {0, 1, 0};
	CHECK(semop(s, &up, 1) == 0);
	int status;
	CHECK(waitpid(dec, &status, 0) == dec && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(waitpid(zw, &status, 0) == zw && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(semctl(s, 0, IPC_RMID) == 0);
}

void __attribute__((noreturn)) sysv_peer(const char *idtext)
{
	int id = atoi(idtext);
	unsigned char *p = shmat(id, NULL, 0);
	if (p == (void *)-1)
		_exit(10);
	for (int i = 0; i < (1 << 20); i++)
		if (p[i] != (unsigned char)(i * 13))
			_exit(11);
	struct shmid_ds ds;
	if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch != 2)
		_exit(12);
	char maps[8192], want[64];
	if (sysv_read_file("/proc/self/maps", maps, sizeof(maps)) <= 0)
		_exit(13);
	snprintf(want, sizeof(want), " %d ", id);
	char *line = strstr(maps, "/SYSV00001234 (deleted)");
	if (!line)
		_exit(14);
	while (line > maps && line[-1] != '\n')
		line--;
	if (!strstr(line, want))
		_exit(15);
	p[0] = 0xee; /* the answer */
	_exit(shmdt(p) == 0 ? 0 : 16);
}

static void case_sysv_shm_segment(void)
{
	int id = shmget(0x1234, 1 << 20, IPC_CREAT | 0600);
	CHECK(id >= 0);
	unsigned char *p = shmat(id, NULL, 0);
	CHECK(p != (void *)-1);
	for (int i = 0; i < (1 << 20); i++)
		p[i] = (unsigned char)(i * 13);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char idtext[16];
		snprintf(idtext, sizeof(idtext), "%d", id);
		/* exec drops the inherited attach. */
		char *const argv[] = {start.argv0, SYSV_PEER_ARG, idtext, NULL};
		execv("/init", argv);
		_exit(20);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	CHECK(WEXITSTATUS(status) == 0);
	CHECK(p[0] == 0xee);
	struct shmid_ds ds;
	CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1 && ds.shm_segsz == 1 << 20);
	/* The shm file lists the segment. */
	char text[4096], want[64];
	CHECK(sysv_read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
	static const char shm_header[] = "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid "
					 "     atime      dtime      ctime\n";
	CHECK(strncmp(text, shm_header, sizeof(shm_header) - 1) == 0);
	snprintf(want, sizeof(want), "      4660 %10d   600               1048576", id);
	CHECK(strstr(text, want) != NULL);
	/* Removed while attached: key 0, dest; the key makes a new id; the old one still attaches. */
	CHECK(shmctl(id, IPC_RMID, NULL) == 0);
	CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.__ipc_perm_key == 0 && (ds.shm_perm.mode & 01000));
	int id2 = shmget(0x1234, 4096, IPC_CREAT | 0600);
	CHECK(id2 >= 0 && id2 != id);
	void *again = shmat(id, NULL, SHM_RDONLY);
	CHECK(again != (void *)-1);
	CHECK(shmdt(again) == 0);
	/* shmdt inside a segment is refused; the last detach destroys it. */
	CHECK(shmdt(p + 4096) == -1 && errno == EINVAL);
	CHECK(shmdt(p) == 0);
	CHECK(shmctl(id, IPC_STAT, &ds) == -1 && errno == EINVAL);
	/* SHM_RND one byte past a page maps at the page; without it EINVAL. */
	unsigned char *area = mmap(NULL, 8 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	CHECK(munmap(area, 8 * 4096) == 0);
	CHECK(shmat(id2, area + 1, 0) == (void *)-1 && errno == EINVAL);
	CHECK(shmat(id2, area + 1, SHM_RND) == area);
	CHECK(shmdt(area) == 0);
	/* Bad sizes and limits. */
	CHECK(shmget(IPC_PRIVATE, 0, 0600) == -1 && errno == EINVAL);
	CHECK(shmget(IPC_PRIVATE, 0x2000001, 0600) == -1 && errno == EINVAL);
	CHECK(shmget(0x1234, 8192, 0600) == -1 && errno == EINVAL);
	CHECK(shmget(0x1234, 4096, IPC_CREAT | IPC_EXCL | 0600) == -1 && errno == EEXIST);
	/* A size of 2^64 - 1 is too many pages, not none. */
	CHECK(sysv_write_file("/proc/sys/kernel/shmmax", "18446744073709551615") == 0);
	CHECK(shmget(IPC_PRIVATE, (size_t)-1, 0600) == -1 && errno == ENOSPC);
	CHECK(sysv_write_file("/proc/sys/kernel/shmmax", "33554432") == 0);
	CHECK(sysv_write_file("/proc/sys/kernel/shmall", "256") == 0);
	CHECK(shmget(IPC_PRIVATE, 2 << 20, 0600) == -1 && errno == ENOSPC);
	CHECK(sysv_write_file("/proc/sys/kernel/shmall", "2097152") == 0);
	/* The lock flag shows in the mode column. */
	CHECK(shmctl(id2, SHM_LOCK, NULL) == 0);
	CHECK(sysv_read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
	snprintf(want, sizeof(want), " %10d  2600 ", id2);
	CHECK(strstr(text, want) != NULL);
	CHECK(shmctl(id2, SHM_UNLOCK, NULL) == 0);
	/* A write after SHM_RDONLY faults. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		volatile char *ro = shmat(id2, NULL, SHM_RDONLY);
		if (ro == (void *)-1)
			_exit(1);
		(void)ro[0];
		ro[0] = 1;
		_exit(2);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(shmctl(id2, IPC_RMID, NULL) == 0);
}

/* Another uid on uid 1000's 0600 objects: EACCES for use, EPERM for control. */
static void case_sysv_permissions(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t owner = fork();
	CHECK(owner >= 0);
	if (owner == 0) {
		if (setresuid(1000, 1000, 1000) != 0)
			_exit(1);
		int ids[3] = {shmget(0x7001, 4096, IPC_CREAT | 0600), msgget(0x7002, IPC_CREAT | 0600),
			      semget(0x7003, 1, IPC_CREAT | 0600)};
		_exit(write(p[1], ids, sizeof(ids)) == sizeof(ids) ? 0 : 2);
	}
	int status, ids[3];
	CHECK(waitpid(owner, &status, 0) == owner && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(read(p[0], ids, sizeof(ids)) == sizeof(ids));
	CHECK(ids[0] >= 0 && ids[1] >= 0 && ids[2] >= 0);
	pid_t other = fork();
	CHECK(other >= 0);
	if (other == 0) {
		CHECK(setresuid(1001, 1001, 1001) == 0);
		CHECK(shmget(0x7001, 0, 0600) == -1 && errno == EACCES);
		CHECK(shmat(ids[0], NULL, 0) == (void *)-1 && errno == EACCES);
		struct { long t; char c; } m = {1, 0};
		CHECK(msgsnd(ids[1], &m, 1, 0) == -1 && errno == EACCES);
		struct sembuf op = {0, 1, 0};
		CHECK(semop(ids[2], &op, 1) == -1 && errno == EACCES);
		struct shmid_ds sds;
		CHECK(shmctl(ids[0], IPC_STAT, &sds) == -1 && errno == EACCES);
		CHECK(shmctl(ids[0], IPC_RMID, NULL) == -1 && errno == EPERM);
		struct msqid_ds mds = {0};
		CHECK(msgctl(ids[1], IPC_SET, &mds) == -1 && errno == EPERM);
		/* Checked before permission. */
		CHECK(shmget(0x7001, 0, IPC_CREAT | IPC_EXCL | 0600) == -1 && errno == EEXIST);
		_exit(0);
	}
	CHECK(waitpid(other, &status, 0) == other && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(shmctl(ids[0], IPC_RMID, NULL) == 0);
	CHECK(msgctl(ids[1], IPC_RMID, NULL) == 0);
	CHECK(semctl(ids[2], 0, IPC_RMID) == 0);
	/* A removed id: EINVAL, then EIDRM once its index is reused. */
	struct shmid_ds sds;
	CHECK(shmctl(ids[0], IPC_STAT, &sds) == -1 && errno == EINVAL);
	int again = shmget(IPC_PRIVATE, 4096, 0600);
	CHECK(again >= 0 && again % 32768 == ids[0] % 32768 && again != ids[0]);
	CHECK(shmctl(ids[0], IPC_STAT, &sds) == -1 && errno == EIDRM);
	CHECK(shmctl(again, IPC_RMID, NULL) == 0);
}

/* The automatic msgmni with n namespaces: 1/32 of the memory in queues of
 * 16384 bytes, shared out. */
static long sysv_msgmni_for(int n)
{
	char text[4096];
	if (sysv_read_file("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	char *p = strstr(text, "MemTotal:");
	if (!p)
		return -1;
	long pages = strtol(p + 9, NULL, 10) / 4;
	long allowed = pages / 32 * 4096 / 16384 / n;
	return allowed < 16 ? 16 : allowed;
}

/* A new IPC namespace: its own objects, tunables and msgmni. */
static void case_sysv_namespace(void)
{
	int outside = shmget(0x4321, 4096, IPC_CREAT | 0600);
	CHECK(outside >= 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		CHECK(unshare(CLONE_NEWIPC) == 0);
		char text[4096];
		CHECK(sysv_read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
		CHECK(strchr(text, '\n') == text + strlen(text) - 1);
		CHECK(sysv_read_file("/proc/sysvipc/msg", text, sizeof(text)) > 0);
		CHECK(strchr(text, '\n') == text + strlen(text) - 1);
		int inside = shmget(0x4321, 4096, IPC_CREAT | 0600);
		CHECK(inside == 0);
		CHECK(sysv_write_file("/proc/sys/kernel/shmmni", "10") == 0);
		CHECK(sysv_read_long("/proc/sys/kernel/shmmni") == 10);
		/* Two namespaces share the memory's allowance. */
		CHECK(sysv_read_long("/proc/sys/kernel/msgmni") == sysv_msgmni_for(2));
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(sysv_read_long("/proc/sys/kernel/shmmni") == 4096);
	/* Its removal recomputed the boot namespace's share. */
	CHECK(sysv_read_long("/proc/sys/kernel/msgmni") == sysv_msgmni_for(1));
	struct shmid_ds ds;
	CHECK(shmctl(outside, IPC_STAT, &ds) == 0 && ds.shm_segsz == 4096);
	CHECK(shmctl(outside, IPC_RMID, NULL) == 0);
}

/* The 32-bit ipc call on a 64-bit program's segment and queue. */
/* Runs one of the host's IPC tools; its output in out. */
static int ipc_tool(char *out, size_t size, const char *tool, const char *a1, const char *a2)
{
	char path[32];
	snprintf(path, sizeof(path), "/usr/bin/%s", tool);
	char *const argv[] = {(char *)tool, (char *)a1, (char *)a2, NULL};
	pid_t pid;
	memset(out, 0, size);
	int status = run_captured_argv(path, argv, out, size, &pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The host's dynamically linked ipcs and ipcrm read and change what the
 * calls made: limits, a segment's row and pages, a removed segment still
 * attached, removal by key. The image has no user database, so owners
 * show as numbers. */
static void case_sysv_ipc_tools(void)
{
	mount_proc();
	static char out[8192];
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-l", NULL) == 0);
	CHECK(strstr(out, "max seg size (kbytes) = 32768\n") && strstr(out, "max number of arrays = 128\n") &&
	      strstr(out, "max ops per semop call = 32\n"));

	int id = shmget(0x1234, 1 << 20, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(id >= 0);
	char *p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1);
	memset(p, 0x5a, 1 << 20);
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-m", NULL) == 0);
	char row[128];
	snprintf(row, sizeof(row), "0x00001234 %-10d 0          600        1048576    1", id);
	if (!strstr(out, row))
		say("utest: sysv_ipc_tools: ipcs -m gave \"%s\"\n", out);
	CHECK(strstr(out, row) != NULL);
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-u", NULL) == 0);
	CHECK(strstr(out, "segments allocated 1\n") && strstr(out, "pages allocated 256\n") &&
	      strstr(out, "pages resident  256\n"));

	/* Removed while attached: key 0 and "dest" until the last detach. */
	CHECK(shmctl(id, IPC_RMID, NULL) == 0);
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-m", NULL) == 0);
	snprintf(row, sizeof(row), "0x00000000 %-10d 0          600        1048576    1          dest", id);
	if (!strstr(out, row))
		say("utest: sysv_ipc_tools: ipcs -m gave \"%s\"\n", out);
	CHECK(strstr(out, row) != NULL);
	CHECK(shmdt(p) == 0);
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-m", NULL) == 0);
	snprintf(row, sizeof(row), " %-10d ", id);
	CHECK(strstr(out, row) == NULL);

	/* ipcrm by key; a key nobody holds is an error. */
	id = shmget(0x1234, 4096, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK(ipc_tool(out, sizeof(out), "ipcrm", "-M", "0x1234") == 0);
	errno = 0;
	CHECK(shmget(0x1234, 0, 0) == -1 && errno == ENOENT);
	CHECK(ipc_tool(out, sizeof(out), "ipcrm", "-M", "0x1234") != 0);
	int sem = semget(0x4321, 3, IPC_CREAT | 0600);
	CHECK(sem >= 0);
	CHECK(ipc_tool(out, sizeof(out), "ipcrm", "-S", "0x4321") == 0);
	errno = 0;
	CHECK(semget(0x4321, 0, 0) == -1 && errno == ENOENT);
}

static void case_sysv_ia32(void)
{
	int shmid = shmget(IPC_PRIVATE, 4096, 0600);
	CHECK(shmid >= 0);
	char *seg = shmat(shmid, NULL, 0);
	CHECK(seg != (void *)-1);
	strcpy(seg, "from64");
	struct shmid_ds ds;
	CHECK(shmctl(shmid, IPC_STAT, &ds) == 0);
	ds.shm_perm.uid = 70000;
	CHECK(shmctl(shmid, IPC_SET, &ds) == 0);
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	struct {
		long mtype;
		char mtext[32];
	} m = {5, "from64"};
	CHECK(msgsnd(q, &m, 7, 0) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char a1[16], a2[16];
		snprintf(a1, sizeof(a1), "%d", shmid);
		snprintf(a2, sizeof(a2), "%d", q);
		char *const argv[] = {"ia32_sysv_ipc", a1, a2, NULL};
		execv("/utest/ia32_sysv_ipc", argv);
		_exit(99);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	CHECK(WEXITSTATUS(status) == 0);
	CHECK(strcmp(seg + 64, "from32") == 0);
	CHECK(msgrcv(q, &m, sizeof(m.mtext), 6, IPC_NOWAIT) == 7 && strcmp(m.mtext, "from32") == 0);
	CHECK(shmdt(seg) == 0);
	CHECK(shmctl(shmid, IPC_RMID, NULL) == 0);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
}

/* System V IPC figures: one semop with and without undo, a 64-byte message
 * sent and received. */
static void case_bench_sysv(void)
{
	enum { RUNS = 1001 };
	static unsigned long long samples[RUNS];
	int s = semget(IPC_PRIVATE, 1, 0600);
	CHECK(s >= 0);
	for (int pass = 0; pass < 2; pass++) {
		const char *what[] = {"semop", "semop SEM_UNDO"};
		struct sembuf op = {0, 1, (short)(pass ? SEM_UNDO : 0)};
		for (int i = 0; i < RUNS; i++) {
			op.sem_op = (i & 1) ? -1 : 1;
			unsigned long long t0 = tsc();
			int rc = semop(s, &op, 1);
			samples[i] = tsc() - t0;
			CHECK(rc == 0);
		}
		bench_report(what[pass], samples, RUNS);
	}
	CHECK(semctl(s, 0, IPC_RMID) == 0);
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	struct {
		long mtype;
		char mtext[64];
	} m = {1, {0}};
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		int sent = msgsnd(q, &m, sizeof(m.mtext), 0);
		ssize_t got = msgrcv(q, &m, sizeof(m.mtext), 0, 0);
		samples[i] = tsc() - t0;
		CHECK(sent == 0 && got == (ssize_t)sizeof(m.mtext));
	}
	bench_report("msgsnd+msgrcv 64 bytes", samples, RUNS);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);

	/* A one-byte write to a file nobody watches, then watched with the
	 * event read back. */
	int fd = open("/tmp/bench_watched", O_CREAT | O_TRUNC | O_WRONLY, 0644);
	CHECK(fd >= 0);
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		ssize_t n = write(fd, "x", 1);
		samples[i] = tsc() - t0;
		CHECK(n == 1);
	}
	bench_report("1-byte write, unwatched", samples, RUNS);
	int in = inotify_init();
	CHECK(in >= 0);
	CHECK(inotify_add_watch(in, "/tmp/bench_watched", IN_MODIFY) >= 0);
	char ev[sizeof(struct inotify_event) + 16];
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		ssize_t n = write(fd, "x", 1);
		ssize_t got = read(in, ev, sizeof(ev));
		samples[i] = tsc() - t0;
		CHECK(n == 1 && got == (ssize_t)sizeof(struct inotify_event));
	}
	bench_report("1-byte write, watched, event read", samples, RUNS);
	close(in);
	close(fd);
	unlink("/tmp/bench_watched");
}

UTEST_CASES(sysv) = {
	{"bench_sysv", case_bench_sysv, 1},
	{"sysv_msg_queue", case_sysv_msg_queue, 0},
	{"sysv_msg_sleepers", case_sysv_msg_sleepers, 0},
	{"sysv_msg_exact_size_buffer", case_sysv_msg_exact_size_buffer, 0},
	{"sysv_sem_undo", case_sysv_sem_undo, 0},
	{"sysv_sem_wakeups", case_sysv_sem_wakeups, 0},
	{"sysv_shm_segment", case_sysv_shm_segment, 0},
	{"sysv_ipc_tools", case_sysv_ipc_tools, 0},
	{"sysv_permissions", case_sysv_permissions, 0},
	{"sysv_namespace", case_sysv_namespace, 0},
	{"sysv_ia32", case_sysv_ia32, 0},
};

/*
 * The file-system calls of 32-bit programs, from an i386 program without a
 * C library: directory reading in the three entry layouts, the stat
 * records and their size limits, locks in both record widths against
 * locks its parent holds, vectored transfers, select, pselect6 and ppoll
 * with 32-bit time-outs, filesystem statistics, the time calls, and the
 * signalfd, timerfd, vmsplice, mount and file-server control calls.
 * Run as "ia32_files LOCKFILE PARENTPID" it prints "ia32_files: ok" and
 * exits 0; as "ia32_files args one 'two words'" with the environment
 * K=v EMPTY= it only checks what it was given and exits 42. A failed
 * check prints "ia32_files: fail N" and exits N.
 */
#define static_assert _Static_assert
#include "ia32_rt.h"
#include <asm/compat.h>

/* Sets up a small directory tree, runs groups of file calls on it through the i386 entry, and
   removes it again. test_main creates the directory with three empty files, and directories() must
   run first because it expects exactly those names plus "." and "..". stats() then adds a file and
   gives "/a" five bytes, and vectors() adds another; the final clean-up removes them all by name.
   Kernel records are mostly read at fixed byte offsets through rd16 and rd32, so a wrongly laid
   out record shows as a wrong value. */
const char ia32_program_name[] = "ia32_files";

/* The kernel's values of the flags and commands used here. */
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define O_LARGEFILE 0x8000
#define O_DIRECTORY 0x10000
#define AT_FDCWD (-100)
#define F_GETFD 1
#define F_SETFD 2
#define F_GETLK 5
#define F_SETLK 6
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define DT_DIR 4
#define DT_REG 8
#define POLLIN 1
#define SIGWINCH 28
#define UTIME_NOW ((1 << 30) - 1)
#define UTIME_OMIT ((1 << 30) - 2)
#define EINTR 4
#define EBADF 9
#define EAGAIN 11
#define EFAULT 14
#define ENODEV 19
#define EINVAL 22
#define EOVERFLOW 75

#define DIR "/tmp/ia32_files.d"

/* Builds the value from single bytes, lowest first, so any offset works whatever its alignment.
   The cast keeps a top byte of 0x80 or more from being shifted into the sign of an int. */
static unsigned int rd32(const void *p, int off)
{
	const unsigned char *b = (const unsigned char *)p + off;
	return b[0] | b[1] << 8 | b[2] << 16 | (unsigned int)b[3] << 24;
}
static unsigned int rd16(const void *p, int off)
{
	const unsigned char *b = (const unsigned char *)p + off;
	return b[0] | b[1] << 8;
}
static int len_of(const char *s)
{
	int n = 0;
	while (s[n])
		n++;
	return n;
}
static int same_bytes(const char *a, const char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}
static long open3(const char *path, long flags, long mode) { return sys3(IA32_NR_open, (long)path, flags, mode); }

/* Which of the directory's five names a record names: a bit, or 0. */
static const char *const dir_names[] = {".", "..", "a", "bb", "ccc"};
/* The bits run 1, 2, 4, 8, 16 in table order, so a walk that met every name has 31 in its mask. An
   unknown name gives 0, which the callers' checks treat as a failure. */
static int name_bit(const char *name)
{
	for (int i = 0; i < 5; i++)
		if (same(name, dir_names[i]))
			return 1 << i;
	return 0;
}
/* Bits 1 and 2 are "." and ".."; the rest are regular files. */
static int want_type(int bit) { return bit <= 2 ? DT_DIR : DT_REG; }

static void directories(void)
{
	static char buf[512];
	long fd = open3(DIR, O_RDONLY | O_DIRECTORY, 0);
	check(fd >= 0, 100);
	/* Eight bytes cannot hold even one record. The refusal must not move the position, because the
	   next call expects all five entries. */
	check(sys3(IA32_NR_getdents, fd, (long)buf, 8) == -EINVAL, 101);
	long n = sys3(IA32_NR_getdents, fd, (long)buf, sizeof(buf));
	check(n > 0, 102);
	int seen = 0;
	for (long off = 0; off < n;) {
		/* In this layout the record length is at byte 8, the name starts at 10 and the type sits
		   in the record's last byte. */
		unsigned int reclen = rd16(buf, off + 8);
		const char *name = buf + off + 10;
		int bit = name_bit(name);
		check(bit && !(seen & bit), 103);
		/* Ten bytes of header, the name, its zero and the type byte make len + 12, rounded up to a
		   multiple of 4. For "ccc" that is (3 + 15) & ~3 = 16, and the other four names come to 16
		   as well. */
		check(reclen == (unsigned int)((len_of(name) + 15) & ~3), 104);
		check(buf[off + reclen - 1] == want_type(bit), 105);
		seen |= bit;
		off += reclen;
	}
	check(seen == 31, 106);
	check(sys3(IA32_NR_getdents, fd, (long)buf, sizeof(buf)) == 0, 107);
	/* A record's d_off is where the entry after it starts: seeking there
	   reads on from the next one. */
	unsigned int first_len = rd16(buf, 8);
	unsigned int resume = rd32(buf, 4);
	static char again[512];
	/* Starts with all bits set, so a store of just the low 32 bits would leave a wrong value. */
	long long pos = -1;
	check(sys6(IA32_NR__llseek, fd, 0, resume, (long)&pos, 0, 0) == 0 && pos == resume, 108);
	/* Reading on from the first record's d_off must give everything but that record, hence the
	   total less its length. */
	check(sys3(IA32_NR_getdents, fd, (long)again, sizeof(again)) == n - (long)first_len, 109);
	check(same(again + 10, buf + first_len + 10), 113);
	sys1(IA32_NR_close, fd);

	/* A buffer for about one entry at a time still walks them all. */
	fd = open3(DIR, O_RDONLY | O_DIRECTORY, 0);
	seen = 0;
	int calls = 0;
	/* With 16-byte records a 20-byte buffer has room for one and not for two, so five calls return
	   one entry each and the sixth returns 0. */
	while ((n = sys3(IA32_NR_getdents, fd, (long)buf, 20)) > 0) {
		check(n <= 20 && rd16(buf, 8) == n, 114);
		seen |= name_bit(buf + 10);
		calls++;
	}
	check(n == 0 && seen == 31 && calls == 5, 115);
	sys1(IA32_NR_close, fd);

	fd = open3(DIR, O_RDONLY | O_DIRECTORY, 0);
	n = sys3(IA32_NR_getdents64, fd, (long)buf, sizeof(buf));
	check(n > 0, 110);
	seen = 0;
	for (long off = 0; off < n;) {
		/* The 64-bit layout has 8-byte inode and offset fields, which puts the length at 16, the
		   type at 18 and the name at 19. */
		unsigned int reclen = rd16(buf, off + 16);
		int bit = name_bit(buf + off + 19);
		check(bit && buf[off + 18] == want_type(bit), 111);
		seen |= bit;
		off += reclen;
	}
	check(seen == 31, 112);
	sys1(IA32_NR_close, fd);

	/* The old readdir: one entry a call, then 0 at the end. */
	fd = open3(DIR, O_RDONLY | O_DIRECTORY, 0);
	seen = 0;
	long r;
	while ((r = sys3(IA32_NR_readdir, fd, (long)buf, 1)) == 1) {
		int bit = name_bit(buf + 10);
		/* Here the word at byte 8 holds the length of the name, not of the record. */
		check(bit && rd16(buf, 8) == (unsigned int)len_of(buf + 10), 120);
		seen |= bit;
	}
	check(r == 0 && seen == 31, 121);
	sys1(IA32_NR_close, fd);
}

static void stats(void)
{
	static unsigned char rec[128];
	long fd = open3(DIR "/big", O_CREAT | O_RDWR | O_LARGEFILE, 0644);
	check(fd >= 0, 200);
	/* 0xc0000000 is 3 GiB: it fits an unsigned 32-bit word but not a signed one, and the stat
	   calls must report that instead of a cut size. */
	check(sys2(IA32_NR_ftruncate, fd, 0xc0000000) == 0, 201);
	/* Past 2 GiB none of the 32-bit records can tell the size. */
	check(sys2(IA32_NR_oldstat, (long)DIR "/big", (long)rec) == -EOVERFLOW, 202);
	check(sys2(IA32_NR_oldlstat, (long)DIR "/big", (long)rec) == -EOVERFLOW, 203);
	check(sys2(IA32_NR_oldfstat, fd, (long)rec) == -EOVERFLOW, 204);
	check(sys2(IA32_NR_stat, (long)DIR "/big", (long)rec) == -EOVERFLOW, 205);
	check(sys2(IA32_NR_fstat, fd, (long)rec) == -EOVERFLOW, 206);
	/* O_LARGEFILE lets a file of this size be opened; the old record must still refuse to describe
	   it. */
	long big = sys6(IA32_NR_openat, AT_FDCWD, (long)DIR "/big", O_RDONLY | O_LARGEFILE, 0, 0, 0);
	check(big >= 0, 207);
	check(sys2(IA32_NR_oldfstat, big, (long)rec) == -EOVERFLOW, 208);
	sys1(IA32_NR_close, big);
	/* Just under the signed limit of 0x7fffffff, so both records can hold it: at byte 20 in the
	   newer one and at byte 16 in the oldest. */
	check(sys2(IA32_NR_ftruncate, fd, 0x7ffffffe) == 0, 210);
	check(sys2(IA32_NR_stat, (long)DIR "/big", (long)rec) == 0 && rd32(rec, 20) == 0x7ffffffe, 211);
	check(sys2(IA32_NR_oldstat, (long)DIR "/big", (long)rec) == 0 && rd32(rec, 16) == 0x7ffffffe, 212);
	sys1(IA32_NR_close, fd);

	fd = open3(DIR "/a", O_WRONLY, 0);
	check(sys3(IA32_NR_write, fd, (long)"12345", 5) == 5, 220);
	sys1(IA32_NR_close, fd);
	check(sys2(IA32_NR_stat, (long)DIR "/a", (long)rec) == 0, 221);
	/* Byte 8 is the mode, which must say regular file, and byte 10 the link count. */
	check(rd32(rec, 20) == 5 && (rd16(rec, 8) & 0170000) == 0100000 && rd16(rec, 10) == 1, 222);
	check(sys2(IA32_NR_lstat, (long)DIR "/a", (long)rec) == 0 && rd32(rec, 20) == 5, 223);
	check(sys2(IA32_NR_oldstat, (long)DIR "/a", (long)rec) == 0 && rd32(rec, 16) == 5, 224);
	/* Relies on nothing being mapped at 0xc0000000, used first as the path and then as the record. */
	check(sys2(IA32_NR_stat, 0xc0000000, (long)rec) == -EFAULT, 225);
	check(sys2(IA32_NR_stat, (long)DIR "/a", 0xc0000000) == -EFAULT, 226);

	/* Filesystem statistics: the 64-byte and the 84-byte records. */
	static unsigned char fs[100];
	check(sys2(IA32_NR_statfs, (long)DIR, (long)fs) == 0 && rd32(fs, 4) != 0, 230);
	unsigned int bsize = rd32(fs, 4);
	/* The size argument has to match the record exactly. 88 is 84 rounded up to a multiple of
	   eight, and it is refused. */
	check(sys3(IA32_NR_statfs64, (long)DIR, 88, (long)fs) == -EINVAL, 231);
	check(sys3(IA32_NR_statfs64, (long)DIR, 84, (long)fs) == 0 && rd32(fs, 4) == bsize, 232);
	fd = open3(DIR, O_RDONLY | O_DIRECTORY, 0);
	check(sys2(IA32_NR_fstatfs, fd, (long)fs) == 0 && rd32(fs, 4) == bsize, 233);
	check(sys3(IA32_NR_fstatfs64, fd, 84, (long)fs) == 0 && rd32(fs, 4) == bsize, 234);
	sys1(IA32_NR_close, fd);
}

/* Needs the process named by parent to hold its two write locks already, and to keep them until
   this returns. Each question is put through the 32-bit or the 64-bit record, and the answer must
   describe the parent's whole lock, not the part asked about. */
static void locks(const char *lockfile, long parent)
{
	long fd = open3(lockfile, O_RDWR, 0);
	check(fd >= 0, 300);
	/* The parent holds write locks on [100, 200) and [2^32, 2^32 + 10). */
	struct compat_flock fl = {F_RDLCK, 0, 150, 1, 0};
	check(sys3(IA32_NR_fcntl64, fd, F_GETLK, (long)&fl) == 0, 301);
	check(fl.l_type == F_WRLCK && fl.l_start == 100 && fl.l_len == 100 && fl.l_pid == parent, 302);
	/* Length 0 means up to the end of any file, so the range reaches the parent's lock at 2^32.
	   That start does not fit the 32-bit record, and the call must fail rather than cut it. */
	struct compat_flock high = {F_RDLCK, 0, 0x70000000, 0, 0};
	check(sys3(IA32_NR_fcntl64, fd, F_GETLK, (long)&high) == -EOVERFLOW, 303);
	/* Byte 2^32 + 5 lies inside the second lock; the answer is its real start, 2^32, and its
	   length, 10. */
	struct compat_flock64 fl64 = {F_RDLCK, 0, (1ll << 32) + 5, 1, 0};
	check(sys3(IA32_NR_fcntl64, fd, F_GETLK64, (long)&fl64) == 0, 304);
	check(fl64.l_type == F_WRLCK && fl64.l_start == 1ll << 32 && fl64.l_len == 10 && fl64.l_pid == parent, 305);
	struct compat_flock take = {F_WRLCK, 0, 150, 1, 0};
	check(sys3(IA32_NR_fcntl64, fd, F_SETLK, (long)&take) == -EAGAIN, 306);
	struct compat_flock64 take64 = {F_WRLCK, 0, (1ll << 32) + 5, 1, 0};
	/* Goes through the older fcntl call, which must understand the 64-bit record too: the answer
	   is the lock conflict. */
	check(sys3(IA32_NR_fcntl, fd, F_SETLK64, (long)&take64) == -EAGAIN, 307);
	struct compat_flock mine = {F_WRLCK, 0, 0, 10, 0};
	check(sys3(IA32_NR_fcntl, fd, F_SETLK, (long)&mine) == 0, 308);
	/* A process's own lock never stands in its way, so asking about the range just locked reports
	   it as free. */
	struct compat_flock ask = {F_WRLCK, 0, 0, 10, 0};
	check(sys3(IA32_NR_fcntl64, fd, F_GETLK, (long)&ask) == 0 && ask.l_type == F_UNLCK, 309);
	check(sys3(IA32_NR_fcntl64, fd, F_GETLK, 0x10) == -EFAULT, 310);
	check(sys3(IA32_NR_fcntl64, fd, F_SETFD, 1) == 0 && sys3(IA32_NR_fcntl, fd, F_GETFD, 0) == 1, 311);
	sys1(IA32_NR_close, fd);
}

static void vectors(void)
{
	long fd = open3(DIR "/vec", O_CREAT | O_RDWR | O_TRUNC, 0644);
	check(fd >= 0, 400);
	struct compat_iovec out[3] = {
		{(compat_uptr_t)"hel", 3}, {(compat_uptr_t)"lo ", 3}, {(compat_uptr_t)"world", 5}};
	check(sys3(IA32_NR_writev, fd, (long)out, 3) == 11, 401);
	/* A count of zero writes nothing, so the file stays at 11 bytes for the reads below. */
	check(sys3(IA32_NR_writev, fd, (long)out, 0) == 0, 402);
	/* In the 32-bit record -1 is 0xffffffff, which must be taken as a negative length and not as
	   nearly 4 GiB. */
	struct compat_iovec negative[1] = {{(compat_uptr_t)"x", -1}};
	check(sys3(IA32_NR_writev, fd, (long)negative, 1) == -EINVAL, 403);
	/* Each length is valid alone, but the sum, 0xfffffffe, is more than a signed 32-bit result can
	   report. */
	struct compat_iovec huge[2] = {{(compat_uptr_t)"x", 0x7fffffff}, {(compat_uptr_t)"y", 0x7fffffff}};
	check(sys3(IA32_NR_writev, fd, (long)huge, 2) == -EINVAL, 404);
	check(sys3(IA32_NR_writev, fd, 0x10, 1) == -EFAULT, 405);
	/* The position is at the end, so nothing is stored; out points at string literals, which must
	   not be written. */
	check(sys3(IA32_NR_readv, fd, (long)out, 1) == 0, 406); /* at the end */
	sys1(IA32_NR_close, fd);

	fd = open3(DIR "/vec", O_RDONLY, 0);
	static char b1[4], b2[20];
	/* The 11 bytes fill b1 with 4 and leave 7 for b2, which has room for 20. */
	struct compat_iovec in[2] = {{(compat_uptr_t)b1, 4}, {(compat_uptr_t)b2, 20}};
	check(sys3(IA32_NR_readv, fd, (long)in, 2) == 11, 410);
	check(same_bytes(b1, "hell", 4) && same_bytes(b2, "o world", 7), 411);
	check(sys3(IA32_NR_writev, fd, (long)out, 1) == -EBADF, 412);
	sys1(IA32_NR_close, fd);
}

/* Uses one pipe throughout. It is empty for the first time-out; the byte written afterwards is
   never read, so the read end stays ready for all later checks. The sticky time-out flag is set
   for the middle part and must be cleared before the group ends. */
static void waits(void)
{
	int p[2];
	check(sys1(IA32_NR_pipe, (long)p) == 0, 500);
	/* One word of set for a count up to 32: the word after it is not the
	   call's to touch. */
	struct {
		unsigned int set, guard;
	} in = {1u << p[0], 0xdeadbeef};
	/* The pipe is empty, so the whole 0.2 seconds pass, the set comes back empty and the time left
	   is written back as zero. */
	struct compat_timeval tv = {0, 200000};
	check(sys6(IA32_NR__newselect, p[0] + 1, (long)&in, 0, 0, (long)&tv, 0) == 0, 501);
	check(in.set == 0 && in.guard == 0xdeadbeef, 502);
	check(tv.tv_sec == 0 && tv.tv_usec == 0, 503);
	check(sys3(IA32_NR_write, p[1], (long)"x", 1) == 1, 504);
	in.set = 1u << p[0];
	tv = (struct compat_timeval){5, 0};
	check(sys6(IA32_NR__newselect, p[0] + 1, (long)&in, 0, 0, (long)&tv, 0) == 1, 505);
	check(in.set == 1u << p[0] && in.guard == 0xdeadbeef, 506);
	check(tv.tv_sec == 5 && tv.tv_usec == 0, 507); /* ready at once: all of it left */
	/* With sticky time-outs the caller's value is left as it gave it. */
	long persona = sys1(IA32_NR_personality, 0xffffffff);
	/* The call with all ones asks for the current value and changes nothing. Setting a new value
	   returns the old one, which is kept to be restored below. */
	check(persona >= 0 && sys1(IA32_NR_personality, persona | 0x4000000) == persona, 513);
	/* An empty set gives the call nothing to wait for, so the time-out must run its course. */
	in.set = 0;
	tv = (struct compat_timeval){0, 100000};
	check(sys6(IA32_NR__newselect, p[0] + 1, 0, (long)&in, 0, (long)&tv, 0) == 0, 514);
	check(tv.tv_sec == 0 && tv.tv_usec == 100000, 515);
	/* Interrupted with sticky time-outs: -EINTR, even by a signal whose
	   action is to be ignored (SIGWINCH, pending while blocked, let in
	   by pselect6's mask), and the time-out still as given. */
	unsigned int open_mask[2] = {0, 0};
	struct compat_sigset_arg let_in = {(compat_uptr_t)open_mask, 8};
	/* Blocks SIGWINCH, bit 27, before it is sent, so that it is still pending when pselect6 swaps
	   in the empty mask. */
	sys1(IA32_NR_ssetmask, 1 << (SIGWINCH - 1));
	check(sys2(IA32_NR_kill, sys0(IA32_NR_getpid), SIGWINCH) == 0, 517);
	struct compat_timespec wait5 = {5, 0};
	in.set = 1u << p[0];
	/* The read end is put in the write set, where it never becomes ready, so the signal is what
	   ends the wait before its five seconds are up. */
	check(sys6(IA32_NR_pselect6, p[0] + 1, 0, (long)&in, 0, (long)&wait5, (long)&let_in) == -EINTR, 518);
	check(wait5.tv_sec == 5 && wait5.tv_nsec == 0, 519);
	/* The first signal was used up by pselect6, so ppoll needs one of its own. */
	check(sys2(IA32_NR_kill, sys0(IA32_NR_getpid), SIGWINCH) == 0, 523);
	struct {
		int fd;
		short events, revents;
	} never = {p[0], 4 /* POLLOUT: a read end never is */, 0};
	wait5 = (struct compat_timespec){5, 0};
	check(sys6(IA32_NR_ppoll, (long)&never, 1, (long)&wait5, (long)open_mask, 8, 0) == -EINTR, 524);
	check(wait5.tv_sec == 5 && wait5.tv_nsec == 0, 525);
	/* The mask from before the call is back, not the call's. */
	check(sys1(IA32_NR_ssetmask, 0) == 1 << (SIGWINCH - 1), 522);
	/* Setting the saved value back returns the one being replaced, which shows that the flag was
	   in force until here. */
	check(sys1(IA32_NR_personality, persona) == (persona | 0x4000000), 516);
	tv = (struct compat_timeval){-1, 0};
	check(sys6(IA32_NR__newselect, p[0] + 1, (long)&in, 0, 0, (long)&tv, 0) == -EINVAL, 508);
	check(sys6(IA32_NR__newselect, -1, 0, 0, 0, 0, 0) == -EINVAL, 509);

	unsigned int mask[2] = {0, 0};
	/* The record carries a pointer to the mask and the mask's size. Size 7 is refused; with 8 the
	   same call goes through. */
	struct compat_sigset_arg sig = {(compat_uptr_t)mask, 7};
	struct compat_timespec ts = {1, 0};
	in.set = 1u << p[0];
	check(sys6(IA32_NR_pselect6, p[0] + 1, (long)&in, 0, 0, (long)&ts, (long)&sig) == -EINVAL, 510);
	sig.size = 8;
	check(sys6(IA32_NR_pselect6, p[0] + 1, (long)&in, 0, 0, (long)&ts, (long)&sig) == 1, 511);
	check(in.set == 1u << p[0] && ts.tv_sec == 1 && ts.tv_nsec == 0, 512);

	struct {
		int fd;
		short events, revents;
	} pfd = {p[0], POLLIN, 0};
	ts = (struct compat_timespec){1, 0};
	check(sys6(IA32_NR_ppoll, (long)&pfd, 1, (long)&ts, (long)mask, 8, 0) == 1 && (pfd.revents & POLLIN), 520);
	/* Size 4 would cover half of the two-word mask and is refused, although the pipe is ready. */
	check(sys6(IA32_NR_ppoll, (long)&pfd, 1, (long)&ts, (long)mask, 4, 0) == -EINVAL, 521);
	sys1(IA32_NR_close, p[0]);
	sys1(IA32_NR_close, p[1]);
}

static void times(void)
{
	static unsigned char rec[64];
	const char *a = DIR "/a";
	/* The first entry is the access time, the second the modification time. 1000000 microseconds
	   is one past the largest valid value, and the bad second entry alone must fail the call. */
	struct compat_timeval bad[2] = {{1000, 0}, {2000, 1000000}};
	check(sys2(IA32_NR_utimes, (long)a, (long)bad) == -EINVAL, 600);
	struct compat_timeval good[2] = {{1000, 0}, {2000, 5}};
	check(sys2(IA32_NR_utimes, (long)a, (long)good) == 0, 601);
	/* Bytes 40 and 44 hold the modification time in seconds and nanoseconds, so 5 microseconds
	   read back as 5000. */
	check(sys2(IA32_NR_stat, (long)a, (long)rec) == 0 && rd32(rec, 40) == 2000 && rd32(rec, 44) == 5000, 602);
	struct compat_timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
	check(sys6(IA32_NR_utimensat, AT_FDCWD, (long)a, (long)omit, 0, 0, 0) == 0, 603);
	/* When both times are to be left alone there is nothing to do, and the call succeeds even for
	   a name that does not exist. */
	check(sys6(IA32_NR_utimensat, AT_FDCWD, (long)DIR "/none", (long)omit, 0, 0, 0) == 0, 604);
	/* Seconds other than 0 beside UTIME_NOW are refused; the check after it shows that the file's
	   time is still 2000. */
	struct compat_timespec now_with_secs[2] = {{5, UTIME_NOW}, {0, UTIME_OMIT}};
	check(sys6(IA32_NR_utimensat, AT_FDCWD, (long)a, (long)now_with_secs, 0, 0, 0) == -EINVAL, 605);
	check(sys2(IA32_NR_stat, (long)a, (long)rec) == 0 && rd32(rec, 40) == 2000, 606);
	/* Access time first: 3000 appears at byte 32 of the stat record and 4000 at byte 40. */
	struct compat_utimbuf ub = {3000, 4000};
	check(sys2(IA32_NR_utime, (long)a, (long)&ub) == 0, 607);
	check(sys2(IA32_NR_stat, (long)a, (long)rec) == 0 && rd32(rec, 32) == 3000 && rd32(rec, 40) == 4000, 608);
	struct compat_timeval at[2] = {{1, 0}, {7, 0}};
	check(sys3(IA32_NR_futimesat, AT_FDCWD, (long)a, (long)at) == 0, 609);
	check(sys2(IA32_NR_stat, (long)a, (long)rec) == 0 && rd32(rec, 40) == 7, 610);
	check(sys2(IA32_NR_utime, (long)a, 0x10) == -EFAULT, 611);
}

/* The descriptor-making calls whose records the 32-bit layer widens, and
   a mount through the 32-bit call. */
static void descriptors(void)
{
	unsigned int mask[2] = {1u << 9, 0}; /* SIGUSR1 */
	/* The mask is 8 bytes, and sizes 4 and 7 are both refused. The -1 asks for a new descriptor. */
	check(sys3(IA32_NR_signalfd, -1, (long)mask, 4) == -EINVAL, 700);
	long sfd = sys3(IA32_NR_signalfd, -1, (long)mask, 8);
	check(sfd >= 0, 701);
	check(sys6(IA32_NR_signalfd4, -1, (long)mask, 7, 0, 0, 0) == -EINVAL, 702);
	sys1(IA32_NR_close, sfd);

	long tfd = sys2(IA32_NR_timerfd_create, 1 /* monotonic */, 0);
	check(tfd >= 0, 710);
	/* Each record is the interval, then the first expiry: one shot after 100 seconds. old is
	   filled with sevens so that the zeros of a timer not yet set must come from the kernel. */
	struct compat_itimerspec set = {{0, 0}, {100, 500}}, old = {{7, 7}, {7, 7}}, now;
	check(sys6(IA32_NR_timerfd_settime, tfd, 0, (long)&set, (long)&old, 0, 0) == 0, 711);
	check(old.it_value.tv_sec == 0 && old.it_value.tv_nsec == 0 && old.it_interval.tv_sec == 0, 712);
	check(sys2(IA32_NR_timerfd_gettime, tfd, (long)&now) == 0, 713);
	/* A moment has passed since the timer was set, so what remains is a little under 100 seconds. */
	check(now.it_value.tv_sec >= 99 && now.it_value.tv_sec <= 100 && now.it_interval.tv_sec == 0, 714);
	struct compat_itimerspec again = {{1, 0}, {50, 0}};
	/* Setting the timer again hands back what was left of the first setting, not the new 50
	   seconds. */
	check(sys6(IA32_NR_timerfd_settime, tfd, 0, (long)&again, (long)&old, 0, 0) == 0, 715);
	check(old.it_value.tv_sec >= 99 && old.it_value.tv_sec <= 100, 716);
	check(sys6(IA32_NR_timerfd_settime, tfd, 0, 0x10, 0, 0, 0) == -EFAULT, 717);
	sys1(IA32_NR_close, tfd);

	int p[2];
	check(sys1(IA32_NR_pipe, (long)p) == 0, 720);
	struct compat_iovec seg[2] = {{(compat_uptr_t) "spl", 3}, {(compat_uptr_t) "ice", 3}};
	check(sys6(IA32_NR_vmsplice, p[1], (long)seg, 2, 0, 0, 0) == 6, 721);
	char got[8];
	check(sys3(IA32_NR_read, p[0], (long)got, sizeof(got)) == 6 && same_bytes(got, "splice", 6), 722);
	/* 1025 is one more than the 1024 segments such calls allow. seg has just two entries, so the
	   count has to be refused before the array is walked. */
	check(sys6(IA32_NR_vmsplice, p[1], (long)seg, 1025, 0, 0, 0) == -EINVAL, 723);
	sys1(IA32_NR_close, p[0]);
	sys1(IA32_NR_close, p[1]);

	check(sys2(IA32_NR_mkdir, (long)DIR "/m", 0755) == 0, 730);
	/* Needs the right to mount. The first word of the statfs record is the filesystem's type,
	   which shows that the path now leads to the new mount. */
	check(sys6(IA32_NR_mount, (long)"none", (long)DIR "/m", (long)"ramfs", 0, 0, 0) == 0, 731);
	static unsigned char fs[64];
	check(sys2(IA32_NR_statfs, (long)DIR "/m", (long)fs) == 0 && rd32(fs, 0) == 0x858458f6, 732);
	/* Has to come before the rmdir, since a mount point in use cannot be removed, and test_main's
	   clean-up does not cover "/m". */
	check(sys2(IA32_NR_umount2, (long)DIR "/m", 0) == 0, 733);
	check(sys1(IA32_NR_rmdir, (long)DIR "/m") == 0, 734);
}

/* File-server control: the record read by command, its version checked,
   and then no file-server filesystem to take it. */
static void server_control(void)
{
	static struct compat_nfsctl_arg arg;
	arg.ca_version = 0x0201;
	arg.u.u_svc.svc_port = 2049;
	arg.u.u_svc.svc_nthreads = 4;
	check(sys3(IA32_NR_nfsservctl, 5, (long)&arg, 0) == -EINVAL, 800);
	/* Commands 5 and 9 are refused even with a good version. */
	check(sys3(IA32_NR_nfsservctl, 9, (long)&arg, 0) == -EINVAL, 801);
	check(sys3(IA32_NR_nfsservctl, 0, 0x10, 0) == -EFAULT, 802);
	/* Command 0 with version 0x0201 gets as far as looking for the filesystem; the same record
	   with 0x0200 below stops at the version check. */
	check(sys3(IA32_NR_nfsservctl, 0, (long)&arg, 0) == -ENODEV, 803);
	arg.ca_version = 0x0200;
	check(sys3(IA32_NR_nfsservctl, 0, (long)&arg, 0) == -EINVAL, 804);
}

/* Checks the exact strings and the null pointer ending each list, so an extra, missing or split
   argument is caught. The 42 cannot be mistaken for a failure here, whose numbers are 1 and 2. */
static int only_arguments(int argc, char **argv, char **envp)
{
	check(argc == 4 && same(argv[2], "one") && same(argv[3], "two words") && !argv[4], 1);
	check(envp[0] && same(envp[0], "K=v") && envp[1] && same(envp[1], "EMPTY=") && !envp[2], 2);
	return 42;
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	(void)aux;
	if (argc > 1 && same(argv[1], "args"))
		return only_arguments(argc, argv, envp);
	check(argc == 3, 3);
	/* Reads the process number digit by digit, "123" giving 1, 12, 123; the argument must be all
	   digits. */
	long parent = 0;
	for (const char *s = argv[2]; *s; s++)
		parent = parent * 10 + (*s - '0');

	/* The directory must not exist yet: one left in place by an earlier run makes this check fail. */
	check(sys2(IA32_NR_mkdir, (long)DIR, 0755) == 0, 4);
	static const char *const files[] = {DIR "/a", DIR "/bb", DIR "/ccc"};
	for (int i = 0; i < 3; i++) {
		long fd = open3(files[i], O_CREAT | O_WRONLY, 0644);
		check(fd >= 0, 5);
		sys1(IA32_NR_close, fd);
	}
	directories();
	stats();
	locks(argv[1], parent);
	vectors();
	waits();
	times();
	descriptors();
	server_control();

	/* Lists every file the groups leave behind. A group that creates another must add it here and
	   raise the loop's bound, or the rmdir below finds the directory not empty. */
	static const char *const made[] = {DIR "/a", DIR "/bb", DIR "/ccc", DIR "/big", DIR "/vec"};
	for (int i = 0; i < 5; i++)
		check(sys1(IA32_NR_unlink, (long)made[i]) == 0, 6);
	check(sys1(IA32_NR_rmdir, (long)DIR) == 0, 7);
	put("ia32_files: ok\n");
	return 0;
}

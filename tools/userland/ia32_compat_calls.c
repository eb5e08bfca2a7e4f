/*
 * The 32-bit wrappers seen from an i386 program: 64-bit offsets in two
 * registers, stat64 and mmap2 past 4 GiB, the limit and usage records,
 * the 16-bit id calls against the 32-bit ones, readahead and advice with
 * split offsets and lengths, sysctl's 32-bit length, and the old
 * signal-mask calls with sigtimedwait on 32-bit records, the loading
 * call's 32-bit form. Prints
 * "ia32_compat_calls: ok" and exits 0; a failed check exits with its number.
 */
#include "ia32_rt.h"
#include <asm/compat.h>
#include <quarn/kexec_abi.h>

/* Runs groups of i386 system calls and compares each result with a fixed expected value. test_main
   opens one scratch file and passes its descriptor to far_file, ids_16_bit and
   advice_and_readahead, the first two of which also reach it by path; the other groups work on the
   process itself. Groups that change process state put it back before they return: ids_16_bit ends
   with user and group id 0, old_masks_and_timed_wait with the mask it found. Check numbers are not
   reused, so the exit status names the failing check. */
const char ia32_program_name[] = "ia32_compat_calls";

#define O_RDWR 02
#define O_CREAT 0100
#define O_TRUNC 01000
#define O_LARGEFILE 0100000
#define PROT_READ 1
#define MAP_SHARED 1
#define MAP_FIXED 0x10
/* Fixed, so the check does not depend on where a 32-bit task's free
   addresses start. */
#define AT_LOW 0x50000000
#define WNOHANG 1
#define RLIMIT_CPU 0
#define RUSAGE_SELF 0
#define EINVAL 22
#define EADDRNOTAVAIL 99
#define EAGAIN 11
#define ECHILD 10
#define EBADF 9
#define EFAULT 14
#define ESPIPE 29
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define CTL_KERN 1
#define KERN_OSTYPE 1
#define KERN_NODENAME 7
/* Above the top of a 32-bit task: never one of its pages. */
#define ABOVE_TOP 0xfffff000u

#define sys4(nr, a, b, c, d) sys6(nr, a, b, c, d, 0, 0)

static const char path[] = "/tmp/ia32_far";

/* Compares exactly n bytes and does not stop at a zero byte, so it suits file data that has no
   terminator. */
static int same_bytes(const char *a, const char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

/* Offsets travel as low word, then high word: (0, 1) is 4 GiB and (1, 0) is byte 1. Writes and
   reads that both swapped the halves would still agree with each other; the size check catches
   that, since "near" at 4 GiB would end at 4 GiB + 4, not + 3. */
static void far_file(long fd)
{
	char buf[8];
	check(sys6(IA32_NR_pwrite64, fd, (long)"far", 3, 0, 1, 0) == 3, 10);
	check(sys6(IA32_NR_pwrite64, fd, (long)"near", 4, 1, 0, 0) == 4, 11);
	check(sys6(IA32_NR_pread64, fd, (long)buf, 3, 0, 1, 0) == 3 && same_bytes(buf, "far", 3), 12);
	check(sys6(IA32_NR_pread64, fd, (long)buf, 4, 1, 0, 0) == 4 && same_bytes(buf, "near", 4), 13);

	struct stat64_32 st;
	check(sys2(IA32_NR_stat64, (long)path, (long)&st) == 0, 14);
	check(st.st_size == (4ll << 30) + 3 && (st.st_mode & 0170000) == 0100000, 15);
	check(sys2(IA32_NR_fstat64, fd, (long)&st) == 0 && st.st_size == (4ll << 30) + 3, 16);

	/* Page 0x100000 is the first one at 4 GiB. */
	long p = sys6(IA32_NR_mmap2, AT_LOW, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0x100000);
	check(p == AT_LOW, 20);
	check(same_bytes((const char *)p, "far", 3), 21);
	check(sys2(IA32_NR_munmap, p, 4096) == 0, 22);
	/* The old mmap takes a pointer to one record, and its offset counts bytes where mmap2 counts
	   pages. Offset 1 is therefore not page aligned and must be refused, while offset 0 maps the
	   start of the file. */
	struct mmap_arg_struct32 arg = {AT_LOW, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, (u32)fd, 1};
	check(sys1(IA32_NR_mmap, (long)&arg) == -EINVAL, 23);
	arg.offset = 0;
	p = sys1(IA32_NR_mmap, (long)&arg);
	/* "near" was written at byte 1, so the comparison starts one byte into the page. */
	check(p == AT_LOW && same_bytes((const char *)p + 1, "near", 4), 24);
	check(sys2(IA32_NR_munmap, p, 4096) == 0, 25);

	/* Low word 1 and high word 1 make 4 GiB + 1, which cuts "far" to its first letter. The call by
	   path below then grows the file back to 4 GiB + 3. */
	check(sys3(IA32_NR_ftruncate64, fd, 1, 1) == 0, 26);
	check(sys2(IA32_NR_stat64, (long)path, (long)&st) == 0 && st.st_size == (4ll << 30) + 1, 27);
	check(sys3(IA32_NR_truncate64, (long)path, 3, 1) == 0, 28);
	check(sys2(IA32_NR_fstat64, fd, (long)&st) == 0 && st.st_size == (4ll << 30) + 3, 29);
}

static void limits_and_usage(void)
{
	struct compat_rlimit r;
	/* Expects to be started without a CPU limit. The newer call reports that as all ones, the
	   older one as the largest signed value, 0x7fffffff. */
	check(sys2(IA32_NR_ugetrlimit, RLIMIT_CPU, (long)&r) == 0 && r.rlim_cur == 0xffffffffu, 30);
	check(sys2(IA32_NR_getrlimit, RLIMIT_CPU, (long)&r) == 0 && r.rlim_cur == 0x7fffffffu, 31);
	struct compat_rusage ru;
	check(sys2(IA32_NR_getrusage, RUSAGE_SELF, (long)&ru) == 0, 32);
	check(ru.ru_utime.tv_usec >= 0 && ru.ru_utime.tv_usec < 1000000, 33);
	struct compat_sysinfo si;
	check(sys1(IA32_NR_sysinfo, (long)&si) == 0 && si.totalram > 0 && si.procs > 0, 34);
	struct compat_tms tms;
	check(sys1(IA32_NR_times, (long)&tms) > 0, 35);
	compat_time_t now;
	struct compat_timeval tv;
	check(sys1(IA32_NR_time, (long)&now) == now && now > 0, 36);
	check(sys2(IA32_NR_gettimeofday, (long)&tv, 0) == 0 && tv.tv_sec >= now, 37);
	int status;
	/* This process has made no children, so both wait calls must fail at once and not report
	   "nothing yet" with 0. */
	check(sys3(IA32_NR_waitpid, -1, (long)&status, WNOHANG) == -ECHILD, 38);
	check(sys6(IA32_NR_wait4, -1, (long)&status, WNOHANG, (long)&ru, 0, 0) == -ECHILD, 39);
}

/* Run as root: the ids may be changed and changed back. */
static void ids_16_bit(long fd)
{
	check(sys0(IA32_NR_getuid) == sys0(IA32_NR_getuid32), 40);
	/* In the 16-bit calls 0xffff means "leave this id alone", so this sets the effective group to
	   1234 and nothing else. */
	check(sys3(IA32_NR_setresgid, 0xffff, 1234, 0xffff) == 0, 41);
	/* Preset to 1 so that the zeros expected below must have been stored by the call. */
	u16 g[3] = {1, 1, 1};
	check(sys3(IA32_NR_getresgid, (long)&g[0], (long)&g[1], (long)&g[2]) == 0, 42);
	check(g[0] == 0 && g[1] == 1234 && g[2] == 0, 43);
	check(sys3(IA32_NR_setresgid, 0xffff, 0, 0xffff) == 0, 44);

	u16 groups[2] = {5, 70};
	check(sys2(IA32_NR_setgroups, 2, (long)groups) == 0, 45);
	u16 got16[4] = {0};
	u32 got32[4] = {0};
	/* The entries must be packed as 16-bit words. Stored as 32-bit words, 5 would fill got16[0]
	   and leave 0 in got16[1], where 70 is expected. */
	check(sys2(IA32_NR_getgroups, 4, (long)got16) == 2 && got16[0] == 5 && got16[1] == 70, 46);
	check(sys2(IA32_NR_getgroups32, 4, (long)got32) == 2 && got32[0] == 5 && got32[1] == 70, 47);
	check(sys2(IA32_NR_setgroups, 0, 0) == 0, 48);

	struct stat64_32 st;
	check(sys3(IA32_NR_chown, (long)path, 1000, 2000) == 0, 50);
	check(sys2(IA32_NR_stat64, (long)path, (long)&st) == 0 && st.st_uid == 1000 && st.st_gid == 2000, 51);
	/* 0xffff has to be widened to "no change": the owner stays 1000 and the group alone becomes
	   3000. */
	check(sys3(IA32_NR_fchown, fd, 0xffff, 3000) == 0, 52);
	check(sys2(IA32_NR_stat64, (long)path, (long)&st) == 0 && st.st_uid == 1000 && st.st_gid == 3000, 53);
	check(sys3(IA32_NR_lchown, (long)path, 0, 0xffff) == 0, 59);
	check(sys2(IA32_NR_lstat64, (long)path, (long)&st) == 0 && st.st_uid == 0 && st.st_gid == 3000, 60);

	/* An id past 16 bits shows as the overflow id. */
	check(sys3(IA32_NR_setresuid32, -1, 70000, -1) == 0, 54);
	/* 70000 cut to 16 bits would read as 4464, so 65534 shows that the value was replaced and not
	   truncated. */
	check(sys0(IA32_NR_geteuid) == 65534, 55);
	u16 u[3];
	check(sys3(IA32_NR_getresuid, (long)&u[0], (long)&u[1], (long)&u[2]) == 0, 56);
	check(u[0] == 0 && u[1] == 65534 && u[2] == 0, 57);
	/* Going back to 0 works because the real and saved ids were left at 0 above. */
	check(sys3(IA32_NR_setresuid32, -1, 0, -1) == 0 && sys0(IA32_NR_geteuid) == 0, 58);
}

/* The offset comes in halves; fadvise64's length is one unsigned word,
   fadvise64_64's two halves, a set top bit making it negative. */
static void advice_and_readahead(long fd)
{
	int p[2];
	check(sys1(IA32_NR_pipe, (long)p) == 0, 70);
	enum { on_file, on_pipe, on_closed };
	/* Each row gives the arguments after the descriptor, and words left out are zero. The nine
	   rows use check numbers 71 to 79; a tenth would collide with the 80 below. */
	static const struct {
		int nr, on;
		u32 a[5];
		long want;
	} cases[] = {
		{IA32_NR_readahead, on_file, {0, 1, 4096}, 0},
		{IA32_NR_readahead, on_pipe, {0, 0, 4096}, -EINVAL},
		{IA32_NR_readahead, on_closed, {0, 0, 4096}, -EBADF},
		{IA32_NR_fadvise64, on_file, {0, 1, 0xffffffffu, POSIX_FADV_WILLNEED}, 0},
		{IA32_NR_fadvise64, on_file, {4096, 0, 4096, 6}, -EINVAL},
		{IA32_NR_fadvise64, on_pipe, {0, 0, 0, POSIX_FADV_WILLNEED}, -ESPIPE},
		{IA32_NR_fadvise64_64, on_file, {0, 1, 0xffffffffu, 0x7fffffffu, POSIX_FADV_DONTNEED}, 0},
		{IA32_NR_fadvise64_64, on_file, {0, 0, 0, 0x80000000u, POSIX_FADV_DONTNEED}, -EINVAL},
		{IA32_NR_fadvise64_64, on_closed, {0, 0, 0, 0, POSIX_FADV_DONTNEED}, -EBADF},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const u32 *a = cases[i].a;
		/* 999 stands for a descriptor that is not open. */
		long d = cases[i].on == on_file ? fd : cases[i].on == on_pipe ? p[0] : 999;
		check(sys6(cases[i].nr, d, a[0], a[1], a[2], a[3], a[4]) == cases[i].want, 71 + i);
	}
	check(sys1(IA32_NR_close, p[0]) == 0 && sys1(IA32_NR_close, p[1]) == 0, 80);
}

/* The old length is a 32-bit word: narrowed back, its neighbour untouched. */
static void sysctl_in_32_bits(void)
{
	int name[2] = {CTL_KERN, KERN_OSTYPE};
	int node[2] = {CTL_KERN, KERN_NODENAME};
	/* The returned length leaves out the final zero byte, though the buffer must have room for it:
	   16 bytes give "Quarn" and 5, 3 bytes give "Qu" and 2. The comparison covers len + 1 bytes to
	   include that zero. */
	static const struct {
		u32 size, len;
		const char *got;
	} reads[] = {
		{16, 5, "Quarn"},
		{3, 2, "Qu"},
	};
	for (unsigned int i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
		char buf[16];
		/* The second word is a guard: a 64-bit store of the length would overwrite it. */
		u32 len[2] = {reads[i].size, 0x5a5a5a5a};
		struct compat_sysctl_args a = {(u32)name, 2, (u32)buf, (u32)len, 0, 0, {0}};
		check(sys1(IA32_NR_sysctl, (long)&a) == 0, 81 + 2 * i);
		check(len[0] == reads[i].len && len[1] == 0x5a5a5a5a && same_bytes(buf, reads[i].got, (int)reads[i].len + 1),
		      82 + 2 * i);
	}

	/* A pointer the caller does not own, wherever it sits, is refused. */
	char buf[16];
	u32 len = sizeof(buf);
	struct compat_sysctl_args good = {(u32)name, 2, (u32)buf, (u32)&len, 0, 0, {0}};
	/* Each of the first three copies has one bad pointer in an otherwise good request; the fourth
	   reads nothing and passes a bad new value. */
	struct compat_sysctl_args bad[4] = {good, good, good, good};
	bad[0].name = ABOVE_TOP;
	bad[1].oldval = ABOVE_TOP;
	bad[2].oldlenp = ABOVE_TOP;
	bad[3] = (struct compat_sysctl_args){(u32)node, 2, 0, 0, ABOVE_TOP, 4, {0}};
	for (int i = 0; i < 4; i++) {
		/* Set again each time so that every call starts from the same length, whatever the one
		   before stored. */
		len = sizeof(buf);
		check(sys1(IA32_NR_sysctl, (long)&bad[i]) == -EFAULT, 85 + i);
	}
	check(sys1(IA32_NR_sysctl, ABOVE_TOP) == -EFAULT, 89);
}

/* The old masks are signals 1 to 32; SIGKILL and SIGSTOP never stick. */
static void old_masks_and_timed_wait(void)
{
	enum { SIG_BLOCK = 0, SIG_SETMASK = 2, SIGUSR1 = 10 };
	/* Signal n is bit n - 1, so SIGUSR1 (10) is 0x200, and signals 9 and 19 are bits 8 and 18. */
	const u32 usr1 = 1u << (SIGUSR1 - 1), kill_stop = 1u << 8 | 1u << 18;
	u32 old, now, pending;
	check(sys3(IA32_NR_sigprocmask, SIG_BLOCK, (long)&usr1, (long)&old) == 0, 90);
	/* With no new set the call changes nothing and just reports the current mask. */
	check(sys3(IA32_NR_sigprocmask, SIG_BLOCK, 0, (long)&now) == 0 && (now & usr1), 91);
	const u32 all = ~0u;
	check(sys3(IA32_NR_sigprocmask, SIG_BLOCK, (long)&all, 0) == 0, 92);
	check(sys3(IA32_NR_sigprocmask, SIG_BLOCK, 0, (long)&now) == 0 && !(now & kill_stop), 93);

	/* SIGUSR1 must be blocked by now: its default action would end the process, while blocked it
	   stays pending for the wait below. */
	check(sys2(IA32_NR_kill, sys0(IA32_NR_getpid), SIGUSR1) == 0, 94);
	check(sys1(IA32_NR_sigpending, (long)&pending) == 0 && (pending & usr1), 95);

	compat_sigset_t set = {{usr1, 0}};
	struct compat_timespec zero = {0, 0}, bad = {0, 1000000000};
	struct compat_siginfo info;
	/* The set is 8 bytes, so size 4 is refused, and so is a nanosecond field of 1000000000. Both
	   failures must leave the signal pending, because the third call has to take it and the fourth
	   has to find none. */
	check(sys4(IA32_NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&zero, 4) == -EINVAL, 96);
	check(sys4(IA32_NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&bad, 8) == -EINVAL, 97);
	check(sys4(IA32_NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&zero, 8) == SIGUSR1, 98);
	check(info.si_signo == SIGUSR1, 99);
	check(sys4(IA32_NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&zero, 8) == -EAGAIN, 100);
	check(sys1(IA32_NR_sigpending, (long)&pending) == 0 && !(pending & usr1), 101);
	check(sys1(IA32_NR_sigpending, ABOVE_TOP) == -EFAULT, 102);
	/* Restoring the mask comes after the signal has been taken; unblocked while still pending, it
	   would kill the test. */
	check(sys3(IA32_NR_sigprocmask, SIG_SETMASK, (long)&old, 0) == 0, 103);
}

/* The 32-bit loading call names its architecture, widens its records and
 * then meets the 64-bit checks. */
static void kexec_in_32_bits(void)
{
	static char buf[4096];
	struct compat_kexec_segment seg = {(unsigned int)(long)buf, 16, 0x4000800, 0x1000};
	/* All 17 records are readable memory, so the refusal cannot come from a bad pointer. */
	struct compat_kexec_segment many[17] = {{0}};
	const long x86_64 = (long)KEXEC_ARCH_X86_64;
	check(sys4(IA32_NR_kexec_load, 0x4000000, 1, (long)&seg, 0) == -EINVAL, 110);
	check(sys4(IA32_NR_kexec_load, 0x4000000, 17, (long)many, x86_64) == -EINVAL, 111);
	check(sys4(IA32_NR_kexec_load, 0x4000000, 1, ABOVE_TOP, x86_64) == -EFAULT, 112);
	/* The same record failed above with flags 0; with the architecture named it gets as far as the
	   address check, where 0x4000800 is not a multiple of 4096. */
	check(sys4(IA32_NR_kexec_load, 0x4000000, 1, (long)&seg, x86_64) == -EADDRNOTAVAIL, 113);
	check(sys4(IA32_NR_kexec_load, 0x4000000, 1, (long)&seg, (long)KEXEC_ARCH_386) == -EINVAL, 114);
	/* With no segments there is no record to read, so the null pointer is accepted. */
	check(sys4(IA32_NR_kexec_load, 0, 0, 0, x86_64) == 0, 115);
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	long fd = sys3(IA32_NR_open, (long)path, O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
	check(fd >= 0, 1);
	far_file(fd);
	limits_and_usage();
	ids_16_bit(fd);
	advice_and_readahead(fd);
	sysctl_in_32_bits();
	old_masks_and_timed_wait();
	kexec_in_32_bits();
	check(sys1(IA32_NR_close, fd) == 0, 2);
	check(sys1(IA32_NR_unlink, (long)path) == 0, 3);
	put("ia32_compat_calls: ok\n");
	return 0;
}

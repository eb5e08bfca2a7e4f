/*
 * The 32-bit wrappers seen from an i386 program: 64-bit offsets in two
 * registers, stat64 and mmap2 past 4 GiB, the limit and usage records,
 * and the 16-bit id calls against the 32-bit ones. Prints
 * "ia32_compat_calls: ok" and exits 0; a failed check exits with its number.
 */
#include "ia32_rt.h"
#include <asm/compat.h>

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
#define ECHILD 10

static const char path[] = "/tmp/ia32_far";

static int same_bytes(const char *a, const char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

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
	struct mmap_arg_struct32 arg = {AT_LOW, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, (u32)fd, 1};
	check(sys1(IA32_NR_mmap, (long)&arg) == -EINVAL, 23);
	arg.offset = 0;
	p = sys1(IA32_NR_mmap, (long)&arg);
	check(p == AT_LOW && same_bytes((const char *)p + 1, "near", 4), 24);
	check(sys2(IA32_NR_munmap, p, 4096) == 0, 25);

	check(sys3(IA32_NR_ftruncate64, fd, 1, 1) == 0, 26);
	check(sys2(IA32_NR_stat64, (long)path, (long)&st) == 0 && st.st_size == (4ll << 30) + 1, 27);
	check(sys3(IA32_NR_truncate64, (long)path, 3, 1) == 0, 28);
	check(sys2(IA32_NR_fstat64, fd, (long)&st) == 0 && st.st_size == (4ll << 30) + 3, 29);
}

static void limits_and_usage(void)
{
	struct compat_rlimit r;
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
	check(sys3(IA32_NR_waitpid, -1, (long)&status, WNOHANG) == -ECHILD, 38);
	check(sys6(IA32_NR_wait4, -1, (long)&status, WNOHANG, (long)&ru, 0, 0) == -ECHILD, 39);
}

/* Run as root: the ids may be changed and changed back. */
static void ids_16_bit(long fd)
{
	check(sys0(IA32_NR_getuid) == sys0(IA32_NR_getuid32), 40);
	check(sys3(IA32_NR_setresgid, 0xffff, 1234, 0xffff) == 0, 41);
	u16 g[3] = {1, 1, 1};
	check(sys3(IA32_NR_getresgid, (long)&g[0], (long)&g[1], (long)&g[2]) == 0, 42);
	check(g[0] == 0 && g[1] == 1234 && g[2] == 0, 43);
	check(sys3(IA32_NR_setresgid, 0xffff, 0, 0xffff) == 0, 44);

	u16 groups[2] = {5, 70};
	check(sys2(IA32_NR_setgroups, 2, (long)groups) == 0, 45);
	u16 got16[4] = {0};
	u32 got32[4] = {0};
	check(sys2(IA32_NR_getgroups, 4, (long)got16) == 2 && got16[0] == 5 && got16[1] == 70, 46);
	check(sys2(IA32_NR_getgroups32, 4, (long)got32) == 2 && got32[0] == 5 && got32[1] == 70, 47);
	check(sys2(IA32_NR_setgroups, 0, 0) == 0, 48);

	struct stat64_32 st;
	check(sys3(IA32_NR_chown, (long)path, 1000, 2000) == 0, 50);
	check(sys2(IA32_NR_stat64, (long)path, (long)&st) == 0 && st.st_uid == 1000 && st.st_gid == 2000, 51);
	check(sys3(IA32_NR_fchown, fd, 0xffff, 3000) == 0, 52);
	check(sys2(IA32_NR_stat64, (long)path, (long)&st) == 0 && st.st_uid == 1000 && st.st_gid == 3000, 53);
	check(sys3(IA32_NR_lchown, (long)path, 0, 0xffff) == 0, 59);
	check(sys2(IA32_NR_lstat64, (long)path, (long)&st) == 0 && st.st_uid == 0 && st.st_gid == 3000, 60);

	/* An id past 16 bits shows as the overflow id. */
	check(sys3(IA32_NR_setresuid32, -1, 70000, -1) == 0, 54);
	check(sys0(IA32_NR_geteuid) == 65534, 55);
	u16 u[3];
	check(sys3(IA32_NR_getresuid, (long)&u[0], (long)&u[1], (long)&u[2]) == 0, 56);
	check(u[0] == 0 && u[1] == 65534 && u[2] == 0, 57);
	check(sys3(IA32_NR_setresuid32, -1, 0, -1) == 0 && sys0(IA32_NR_geteuid) == 0, 58);
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	long fd = sys3(IA32_NR_open, (long)path, O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
	check(fd >= 0, 1);
	far_file(fd);
	limits_and_usage();
	ids_16_bit(fd);
	check(sys1(IA32_NR_close, fd) == 0, 2);
	check(sys1(IA32_NR_unlink, (long)path) == 0, 3);
	put("ia32_compat_calls: ok\n");
	return 0;
}

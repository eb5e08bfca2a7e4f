// The 32-bit wrappers and the 32-bit process, limit and time calls, called
// as the 32-bit table calls them, on a ramfs of the case's own. Buffers are
// kernel memory: the cases run with the kernel's address limit, except
// where a case lowers it to show that a kernel address is refused.
#include <asm/compat_convert.h>
#include <asm/sys_ia32.h>
#include <asm/thread_info.h>
#include <quarn/compat_fs.h>
#include <quarn/compat_process.h>
#include <quarn/errno.h>
#include <quarn/ktime.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/namei.h>
#include <quarn/personality.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/printk.h>
#include <quarn/signal.h>
#include "../../../../fs/tests/ktest_case_tree.h"

namespace {

// 64 bits wide, so that products such as 12 * gib do not wrap.
constexpr u64 gib = 1ull << 30;

// Uses one sparse file to show that both halves of an offset or length count, through the read,
// write, seek, stat and truncate wrappers. The steps build on each other: later ones rely on the
// size and position left by earlier ones.
void split_offsets_and_stat64_reach_past_4_gib(struct ktest *t)
{
	ktest_case_tree tree(t, "compat32_files");
	if (!tree.ok)
		return;
	long fd = sys_open(as_user{"f"}, O_CREAT | O_RDWR, 0644);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	// Low half 0 and high half 1 are the byte at 4 GiB; 1 and 0 are the byte at 1. Swapped halves
	// in both wrappers would agree with each other here, which the exact size of 4 GiB + 3 checked
	// below would expose.
	KEXPECT_EQ(t, sys32_pwrite((unsigned int)fd, as_user{"far"}, 3, 0, 1), 3);
	KEXPECT_EQ(t, sys32_pwrite((unsigned int)fd, as_user{"near"}, 4, 1, 0), 4);
	char buf[8] = {};
	KEXPECT_EQ(t, sys32_pread((unsigned int)fd, as_user{buf}, 3, 0, 1), 3);
	KEXPECT(t, !memcmp(buf, "far", 3));
	KEXPECT_EQ(t, sys32_pread((unsigned int)fd, as_user{buf}, 4, 1, 0), 4);
	KEXPECT(t, !memcmp(buf, "near", 4));
	// A signed 32-bit offset; a position past 2 GiB cannot be shown.
	KEXPECT_EQ(t, sys32_lseek((unsigned int)fd, 5, SEEK_SET), 5);
	// From 5, two back is 3. Had the offset been widened without its sign, the target would lie
	// almost 4 GiB ahead.
	KEXPECT_EQ(t, sys32_lseek((unsigned int)fd, (u32)-2, SEEK_CUR), 3);
	// The file ends at 4 GiB + 3, so three bytes before the end is exactly 4 GiB, too large for
	// the result. The native seek after it shows that position 3 was restored.
	KEXPECT_EQ(t, sys32_lseek((unsigned int)fd, (u32)-3, SEEK_END), -EOVERFLOW);
	KEXPECT_EQ(t, sys_lseek((unsigned int)fd, 0, SEEK_CUR), 3);
	// The largest position that can be returned, one below the first that is refused.
	KEXPECT_EQ(t, sys32_lseek((unsigned int)fd, 0x7fffffff, SEEK_SET), 0x7fffffff);

	struct stat64_32 st;
	KEXPECT_EQ(t, sys32_fstat64((unsigned int)fd, as_user{&st}), 0);
	KEXPECT_EQ(t, st.st_size, (long long)(4 * gib + 3));
	KEXPECT_EQ(t, st.st_mode, S_IFREG | 0644);
	// The 32-bit inode field holds the low half of the full number.
	KEXPECT_EQ(t, st.st_ino32, (u32)st.st_ino);

	// The sizes test a low half with its top bit set, which must not turn negative, a high half
	// alone, and a small value that also fits the older record.
	const struct {
		u32 lo, hi;
		long long size;
	} lengths[] = {
		{0x80000001, 0, (long long)(2 * gib + 1)},
		{0, 3, (long long)(12 * gib)},
		{7, 0, 7},
	};
	for (const auto &l : lengths) {
		KEXPECT_EQ(t, sys32_truncate64(as_user{"f"}, l.lo, l.hi), 0);
		KEXPECT_EQ(t, sys32_stat64(as_user{"f"}, as_user{&st}), 0);
		KEXPECT_EQ(t, st.st_size, l.size);
		// The older record shows only sizes below 2 GiB - 1.
		struct kstat k;
		// Zeroed so that a refused conversion can be told from a partial one: after -EOVERFLOW
		// st_size must still be 0.
		struct compat_stat old = {};
		KEXPECT_EQ(t, vfs_stat(user_in<char>("f"), &k), 0);
		KEXPECT_EQ(t, compat_stat_copy(&k, user_out<struct compat_stat>(&old)), l.size < 0x7fffffff ? 0 : -EOVERFLOW);
		KEXPECT_EQ(t, old.st_size, l.size < 0x7fffffff ? (u32)l.size : 0u);
		// One more in the high half adds 4 GiB: 7 becomes 4 GiB + 7. Setting the length by
		// descriptor and reading it by path shows that both reach the same file.
		KEXPECT_EQ(t, sys32_ftruncate64((unsigned int)fd, l.lo, l.hi + 1), 0);
		KEXPECT_EQ(t, sys32_fstatat((unsigned int)AT_FDCWD, as_user{"f"}, as_user{&st}, 0), 0);
		KEXPECT_EQ(t, st.st_size, l.size + (long long)(4 * gib));
	}

	// The link tells following from not following: lstat64 and AT_SYMLINK_NOFOLLOW must see the
	// link itself, and flag 0 the regular file behind it. A flag outside the two accepted ones
	// gives -EINVAL.
	KEXPECT_EQ(t, sys_symlink(as_user{"f"}, as_user{"link"}), 0);
	KEXPECT_EQ(t, sys32_lstat64(as_user{"link"}, as_user{&st}), 0);
	KEXPECT_EQ(t, st.st_mode & S_IFMT, S_IFLNK);
	KEXPECT_EQ(t, sys32_fstatat((unsigned int)AT_FDCWD, as_user{"link"}, as_user{&st}, AT_SYMLINK_NOFOLLOW), 0);
	KEXPECT_EQ(t, st.st_mode & S_IFMT, S_IFLNK);
	KEXPECT_EQ(t, sys32_fstatat((unsigned int)AT_FDCWD, as_user{"link"}, as_user{&st}, 0), 0);
	KEXPECT_EQ(t, st.st_mode & S_IFMT, S_IFREG);
	KEXPECT_EQ(t, sys32_fstatat((unsigned int)AT_FDCWD, as_user{"link"}, as_user{&st}, 0x200), -EINVAL);

	// Only the high half makes these offsets negative.
	const struct {
		const char *what;
		long got, want;
	} split[] = {
		{"fallocate at -4 GiB", sys32_fallocate((int)fd, 0, 0, 0xffffffff, 1, 0), -EINVAL},
		{"sync_file_range from a negative offset", sys32_sync_file_range((int)fd, 0, 0x80000000, 1, 0, 0), -EINVAL},
		{"sync_file_range of 4 GiB at 4 GiB", sys32_sync_file_range((int)fd, 0, 1, 0, 1, 0), 0},
		{"ftruncate64 to a negative length", sys32_ftruncate64((unsigned int)fd, 0, 0x80000000), -EINVAL},
	};
	for (const auto &c : split)
		if (c.got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", c.what, c.got, c.want);
	KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	// The number was closed just above, so the error must come from the descriptor lookup.
	KEXPECT_EQ(t, sys32_fstat64((unsigned int)fd, as_user{&st}), -EBADF);

	// Refused before any descriptor or address space is looked at.
	struct mmap_arg_struct32 arg = {0, 4096, 1, 2, 0, 1};
	KEXPECT_EQ(t, sys32_mmap(as_user{&arg}), -EINVAL);
}

// Runs as a process of its own because it changes its own limits. It returns the number of failed
// checks, having printed each, so one run shows them all.
int limits_in_32_bits(void *)
{
	struct compat_rlimit r;
	unsigned long cur, max;
	int fails = 0;
	auto expect = [&](bool ok, const char *what) {
		if (!ok) {
			printk("compat32 limits: %s\n", what);
			fails++;
		}
	};
	// An infinite native limit is 0xffffffff in the newer record, but the older one shows at most
	// 0x7fffffff.
	expect(compat_sys_getrlimit(RLIMIT_CPU, as_user{&r}) == 0 && r.rlim_cur == 0xffffffff && r.rlim_max == 0xffffffff,
	       "getrlimit of an unlimited limit");
	expect(compat_sys_old_getrlimit(RLIMIT_CPU, as_user{&r}) == 0 && r.rlim_cur == 0x7fffffff && r.rlim_max == 0x7fffffff,
	       "old getrlimit of an unlimited limit");
	// 3 GiB fits in an unsigned 32-bit word but not in a signed one, so the newer call must return
	// it exactly and the older one must cap it.
	r = {3u << 30, 0xffffffff};
	expect(compat_sys_setrlimit(RLIMIT_DATA, as_user{&r}) == 0, "setrlimit");
	// Reads the stored native limits directly. Only the all-ones maximum may turn into infinity;
	// the current limit must remain a plain 3 GiB.
	expect(task_rlimit(current, RLIMIT_DATA, &cur, &max) == 0 && cur == 3 * gib && max == RLIM_INFINITY,
	       "0xffffffff stored as unlimited");
	expect(compat_sys_old_getrlimit(RLIMIT_DATA, as_user{&r}) == 0 && r.rlim_cur == 0x7fffffff, "old getrlimit of 3 GiB");
	expect(compat_sys_getrlimit(RLIMIT_DATA, as_user{&r}) == 0 && r.rlim_cur == 3u << 30 && r.rlim_max == 0xffffffff,
	       "getrlimit of 3 GiB");
	r = {5, 4};
	expect(compat_sys_setrlimit(RLIMIT_DATA, as_user{&r}) == -EINVAL, "current above maximum");
	// RLIM_NLIMITS is the first number past the last resource, so all three calls must refuse it.
	expect(compat_sys_setrlimit(RLIM_NLIMITS, as_user{&r}) == -EINVAL, "setrlimit resource 16");
	expect(compat_sys_old_getrlimit(RLIM_NLIMITS, as_user{&r}) == -EINVAL, "old getrlimit resource 16");
	expect(compat_sys_getrlimit(RLIM_NLIMITS, as_user{&r}) == -EINVAL, "getrlimit resource 16");
	return fails;
}

void limits_narrow_and_widen(struct ktest *t) { KTEST_RUN_PROCESS(t, limits_in_32_bits, nullptr, 0); }

// A status of exit code 3, as exit(3) leaves it.
int exit_with_3(void *) { return 3 << 8; }

// The record is narrowed after the wait, within its 72 bytes.
int wait4_in_32_bits(void *)
{
	long pid = kernel_thread(exit_with_3, nullptr, SIGCHLD);
	if (pid <= 0)
		return 1;
	// Eight bytes longer than the record. The 0xee fill behind byte 71 shows whether a call wrote
	// the wider native record over it.
	char buf[80];
	memset(buf, 0xee, sizeof(buf));
	compat_int_t status = 0;
	if (compat_sys_wait4((compat_pid_t)pid, as_user{&status}, 0, as_user{(struct compat_rusage *)buf}) != pid)
		return 2;
	if (status != 3 << 8)
		return 3;
	if ((u8)buf[72] != 0xee || (u8)buf[79] != 0xee)
		return 4;
	struct compat_rusage ru;
	memcpy(&ru, buf, sizeof(ru));
	if (ru.ru_utime.tv_usec < 0 || ru.ru_utime.tv_usec >= 1000000 || ru.ru_maxrss != 0)
		return 5;
	// The only child has been reaped, so even a wait that does not block has nothing to wait for.
	if (compat_sys_wait4(-1, as_user{&status}, WNOHANG, as_user{&ru}) != -ECHILD)
		return 6;

	pid = kernel_thread(exit_with_3, nullptr, SIGCHLD);
	if (pid <= 0)
		return 7;
	s32 info[32];
	memset(info, 0xee, sizeof(info));
	memset(buf, 0xee, sizeof(buf));
	if (compat_sys_waitid(P_PID, (compat_pid_t)pid, as_user{info}, WEXITED, as_user{(struct compat_rusage *)buf}) != 0)
		return 8;
	// Six words are expected: signal, error, code, pid, user id and status. Here the status is the
	// plain exit code 3, not the 3 << 8 that wait4 gives. Word 6 must still hold its fill.
	const s32 want[6] = {SIGCHLD, 0, (short)CLD_EXITED, (s32)pid, 0, 3};
	if (memcmp(info, want, sizeof(want)) || info[6] != (s32)0xeeeeeeee)
		return 9;
	// Byte 72 lies past the usage record and must be untouched, while byte 0 must have changed,
	// which shows that usage was written at all.
	if ((u8)buf[72] != 0xee || (u8)buf[0] == 0xee)
		return 10;
	// The record is filled again, and no child is left after the successful waitid, so the wait
	// for any child must fail.
	memset(buf, 0xee, sizeof(buf));
	if (compat_sys_waitid(P_ALL, 0, as_user{info}, WEXITED | WNOHANG, as_user{(struct compat_rusage *)buf}) != -ECHILD)
		return 11;
	return 0;
}

void wait4_gives_status_and_narrowed_usage(struct ktest *t) { KTEST_RUN_PROCESS(t, wait4_in_32_bits, nullptr, 0); }

// Every record here is a kernel address: with the user limit in force each
// call must refuse it and leave it as it was.
int kernel_records_refused(void *)
{
	// Two children, because wait4 and waitid may each use one up even though the copy of their
	// result fails.
	long pid = kernel_thread(exit_with_3, nullptr, SIGCHLD);
	long other = kernel_thread(exit_with_3, nullptr, SIGCHLD);
	if (pid <= 0 || other <= 0)
		return 100;
	static char record[128];
	memset(record, 0x5a, sizeof(record));
	struct thread_info *ti = current_thread_info();
	// The limit is lowered only around the calls and put back before anything else runs, so the
	// checks and the printing work under the normal limit.
	unsigned long saved = ti->addr_limit;
	ti->addr_limit = USER_ADDR_LIMIT;
	void *k = record;
	// The elements are evaluated in the order written, and that order gives the number reported
	// below. Unneeded pointers are null, so the record is the address that has to be refused.
	const long got[] = {
		compat_sys_getrusage(RUSAGE_SELF, as_user{(struct compat_rusage *)k}),
		compat_sys_times(as_user{(struct compat_tms *)k}),
		compat_sys_getrlimit(RLIMIT_NOFILE, as_user{(struct compat_rlimit *)k}),
		compat_sys_old_getrlimit(RLIMIT_NOFILE, as_user{(struct compat_rlimit *)k}),
		compat_sys_setrlimit(RLIMIT_NOFILE, as_user{(struct compat_rlimit *)k}),
		compat_sys_sysinfo(as_user{(struct compat_sysinfo *)k}),
		compat_sys_time(as_user{(compat_time_t *)k}),
		compat_sys_stime(as_user{(compat_time_t *)k}),
		compat_sys_nanosleep(as_user{(struct compat_timespec *)k}, as_user{nullptr}),
		compat_sys_wait4((compat_pid_t)pid, as_user{nullptr}, 0, as_user{(struct compat_rusage *)k}),
		compat_sys_waitid(P_PID, (compat_pid_t)other, as_user{k}, WEXITED, as_user{nullptr}),
		sys32_gettimeofday(as_user{(struct compat_timeval *)k}, as_user{nullptr}),
		sys32_settimeofday(as_user{(struct compat_timeval *)k}, as_user{nullptr}),
		sys32_sched_rr_get_interval(0, as_user{(struct compat_timespec *)k}),
		sys32_olduname(as_user{(struct old_utsname *)k}),
		sys32_oldolduname(as_user{(struct oldold_utsname *)k}),
		sys32_mmap(as_user{(struct mmap_arg_struct32 *)k}),
		sys32_sendfile(0, 0, as_user{(compat_off_t *)k}, 1),
		sys32_old_select(as_user{(struct sel_arg_struct *)k}),
		sys32_sysctl(as_user{(struct compat_sysctl_args *)k}),
	};
	ti->addr_limit = saved;
	// Returns the position plus one, so a failure of the first call is 1 and not success. 99 is
	// kept for a changed record and 100 for children that could not be started.
	for (size_t i = 0; i < ARRAY_SIZE(got); i++)
		if (got[i] != -EFAULT) {
			printk("compat32: kernel record, call %zu: %ld\n", i, got[i]);
			return (int)i + 1;
		}
	// Calls that write must have stopped before the first byte, so the complete fill is compared.
	for (char c : record)
		if (c != 0x5a)
			return 99;
	return 0;
}

void kernel_addresses_are_refused_under_the_user_limit(struct ktest *t)
{
	KTEST_RUN_PROCESS(t, kernel_records_refused, nullptr, 0);
}

void sysinfo_times_and_sleep_in_32_bits(struct ktest *t)
{
	// Filled with 0xee so that bytes 56 to 63 can show a write past the part the call is meant to
	// fill.
	unsigned char buf[64];
	memset(buf, 0xee, sizeof(buf));
	KEXPECT_EQ(t, compat_sys_sysinfo(as_user{(struct compat_sysinfo *)buf}), 0);
	struct compat_sysinfo si;
	memcpy(&si, buf, sizeof(si));
	KEXPECT(t, si.totalram > 0 && si.freeram <= si.totalram);
	KEXPECT(t, si.mem_unit == 1 || si.mem_unit == 4096);
	KEXPECT(t, si.procs > 0);
	KEXPECT_EQ(t, buf[56], 0xee);
	KEXPECT_EQ(t, buf[63], 0xee);

	struct compat_tms tms;
	KEXPECT(t, compat_sys_times(as_user{&tms}) > 0);
	KEXPECT(t, tms.tms_utime >= 0 && tms.tms_stime >= 0);
	compat_time_t now = 0;
	KEXPECT_EQ(t, compat_sys_time(as_user{&now}), now);
	struct compat_timeval tv;
	KEXPECT_EQ(t, sys32_gettimeofday(as_user{&tv}, as_user{nullptr}), 0);
	// The two clocks are read one after the other, so the later one may be up to two seconds ahead
	// but never behind.
	KEXPECT(t, tv.tv_sec - now >= 0 && tv.tv_sec - now <= 2 && tv.tv_usec >= 0 && tv.tv_usec < 1000000);

	// A nanosecond count of 1000000000 is one above the largest allowed and is refused, as are
	// negative parts. The last entry is a real sleep of 2 ms.
	const struct {
		compat_timespec ts;
		long want;
	} sleeps[] = {
		{{0, 1000000000}, -EINVAL},
		{{-1, 0}, -EINVAL},
		{{0, -1}, -EINVAL},
		{{0, 2000000}, 0},
	};
	for (const auto &s : sleeps) {
		// The remaining time is written only when a sleep is interrupted, so -7 must survive both
		// the refused sleeps and the completed one.
		struct compat_timespec req = s.ts, left = {-7, -7};
		KEXPECT_EQ(t, compat_sys_nanosleep(as_user{&req}, as_user{&left}), s.want);
		KEXPECT_EQ(t, left.tv_sec, -7);
	}
	struct compat_timespec rr;
	// Pid 0 means the caller; a negative pid is refused.
	KEXPECT_EQ(t, sys32_sched_rr_get_interval(0, as_user{&rr}), 0);
	KEXPECT(t, rr.tv_sec >= 0 && rr.tv_nsec >= 0 && rr.tv_nsec < 1000000000);
	KEXPECT_EQ(t, sys32_sched_rr_get_interval(-1, as_user{&rr}), -EINVAL);
}

// Interrupted at once, the sleep leaves its whole time in the 32-bit
// record and a restart that sleeps to the first sleep's end; a record
// that cannot be written turns the restart request into -EFAULT.
void interrupted_nanosleep_restarts_in_32_bits(struct ktest *t)
{
	struct restart_block *restart = &current_thread_info()->restart_block;
	// The case uses the restart block of the thread it runs in, so the old contents are kept and
	// put back at the end.
	struct restart_block saved = *restart;
	struct compat_timespec req = {0, 20 * 1000 * 1000}, left = {-1, -1};
	// The sleep's end and what is left are judged by clock reads around
	// the call, which a busy host may hold apart.
	const s64 want = 20 * 1000 * 1000;
	ktime_t start = ktime_get();
	// A pending signal, pretended through the flag alone, makes the sleep give up at once. The
	// flag is cleared directly after the call so that nothing later is interrupted.
	set_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	long ret = compat_sys_nanosleep(as_user{&req}, as_user{&left});
	clear_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	ktime_t back = ktime_get();
	KEXPECT_EQ(t, ret, -ERESTART_RESTARTBLOCK);
	KEXPECT_EQ(t, left.tv_sec, 0);
	// If the clock reads are 1 ms apart, between 19 and 20 ms may be left. The bounds follow the
	// measured time, so a slow host does not cause a failure.
	if (left.tv_nsec < want - (back - start) || left.tv_nsec > want)
		ktest_fail(t, __FILE__, __LINE__, "%d ns left of %lld after %lld ns", left.tv_nsec, (long long)want,
			   (long long)(back - start));
	KEXPECT(t, restart->fn == compat_nanosleep_restart);
	KEXPECT_EQ(t, restart->arg2, (unsigned long)&left);
	// arg3 is an absolute end time. With a start at 100 ms and a return at 101 ms it must lie
	// between 120 and 121 ms.
	ktime_t end = (ktime_t)restart->arg3;
	KEXPECT(t, end >= start + want && end <= back + want);
	// Called only if the block was really set up, as fn could otherwise be an older function.
	// Sleeping to the fixed end, and not for 20 ms again, keeps the total time unchanged.
	if (ret == -ERESTART_RESTARTBLOCK && restart->fn == compat_nanosleep_restart)
		KEXPECT_EQ(t, restart->fn(restart), 0);
	KEXPECT(t, ktime_get() >= end);

	// Nothing is mapped at the first page.
	set_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	ret = compat_sys_nanosleep(as_user{&req}, as_user{(struct compat_timespec *)16});
	clear_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	KEXPECT_EQ(t, ret, -EFAULT);
	*restart = saved;
}

// Counts matches by searching again one character after each one found, until strstr returns null.
int count_of(const char *hay, const char *needle)
{
	int n = 0;
	for (const char *p = hay; (p = strstr(p, needle)); p++)
		n++;
	return n;
}

// Said again only when another command name comes between.
void vm86_is_refused_and_said_once_per_name(struct ktest *t)
{
	char saved[TASK_COMM_LEN];
	memcpy(saved, current->comm, sizeof(saved));
	// The first name is logged, its repeat is silent, the second name is logged and the return to
	// the first is logged again: two lines for vm86_one and one for vm86_two.
	const char *names[] = {"vm86_one", "vm86_one", "vm86_two", "vm86_one"};
	ktest_capture_start();
	long got[ARRAY_SIZE(names)];
	for (size_t i = 0; i < ARRAY_SIZE(names); i++) {
		strncpy(current->comm, names[i], sizeof(current->comm));
		got[i] = sys32_vm86_warning();
	}
	const char *log = ktest_capture_stop();
	// The task's own name is put back before the checks, so that a failure is not reported under a
	// borrowed one.
	memcpy(current->comm, saved, sizeof(saved));
	for (long g : got)
		KEXPECT_EQ(t, g, -ENOSYS);
	KEXPECT_EQ(t, count_of(log, "vm86_one: vm86 mode not supported on 64 bit kernel\n"), 2);
	KEXPECT_EQ(t, count_of(log, "vm86_two: vm86 mode not supported on 64 bit kernel\n"), 1);
}

// A non-null argument selects the 32-bit personality. The change is made to the running process,
// which is why each variant gets its own.
int unames_as_32_bit(void *data)
{
	bool as_32 = data != nullptr;
	if (as_32 && __set_personality(PER_QUARN32))
		return 1;
	struct old_utsname old;
	struct oldold_utsname oldold;
	// Filled with non-zero bytes, so that a terminator found later must have come from the call.
	memset(&oldold, 0x5a, sizeof(oldold));
	if (sys32_olduname(as_user{&old}) || sys32_oldolduname(as_user{&oldold}))
		return 2;
	if (as_32 && strcmp(old.machine, "i686"))
		return 3;
	if (strcmp(oldold.machine, as_32 ? "i686" : "x86_64"))
		return 4;
	// Only eight characters are compared, because the oldest form cuts its fields there.
	if (strncmp(old.sysname, oldold.sysname, 8) || strncmp(old.release, oldold.release, 8))
		return 5;
	const char *fields[] = {oldold.sysname, oldold.nodename, oldold.release, oldold.version, oldold.machine};
	// Index 8 is the ninth byte, which must be zero even when the name filled the eight before it.
	for (const char *f : fields)
		if (f[8] != 0)
			return 6;
	return 0;
}

void uname_forms_for_32_bit_programs(struct ktest *t)
{
	KTEST_RUN_PROCESS(t, unames_as_32_bit, nullptr, 0);
	KTEST_RUN_PROCESS(t, unames_as_32_bit, (void *)1, 0);
}

} // namespace

KTEST_SUITE(compat32, "compat32", KTEST_LATE,
	    {"split_offsets_and_stat64_reach_past_4_gib", split_offsets_and_stat64_reach_past_4_gib},
	    {"limits_narrow_and_widen", limits_narrow_and_widen},
	    {"wait4_gives_status_and_narrowed_usage", wait4_gives_status_and_narrowed_usage},
	    {"kernel_addresses_are_refused_under_the_user_limit", kernel_addresses_are_refused_under_the_user_limit},
	    {"sysinfo_times_and_sleep_in_32_bits", sysinfo_times_and_sleep_in_32_bits},
	    {"interrupted_nanosleep_restarts_in_32_bits", interrupted_nanosleep_restarts_in_32_bits},
	    {"uname_forms_for_32_bit_programs", uname_forms_for_32_bit_programs},
	    {"vm86_is_refused_and_said_once_per_name", vm86_is_refused_and_said_once_per_name}, );

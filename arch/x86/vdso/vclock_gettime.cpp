// The 64-bit vDSO: a small shared object mapped into every 64-bit program.
// It reads the vsyscall page's time data through the addresses start-up
// writes into its slots, and makes the real calls when the fast path is
// off or the clock cannot be read from user mode.
#include <asm/vsyscall.h>
#include <quarn/time.h>

#define VDSO_SLOT __attribute__((section(".vdso_vars"), visibility("hidden"), used))

// Filled at start-up: the jiffies counter, vgetcpu_mode, the time data.
extern "C" {
VDSO_SLOT volatile unsigned long vdso_jiffies_slot = VDSO_MARKER;
VDSO_SLOT volatile unsigned long vdso_vgetcpu_mode_slot = VDSO_MARKER;
VDSO_SLOT volatile unsigned long vdso_gtod_slot = VDSO_MARKER;
}

namespace {

inline const volatile struct vsyscall_gtod_data *gtod(void)
{
	return (const volatile struct vsyscall_gtod_data *)vdso_gtod_slot;
}

inline long vdso_syscall2(long nr, long a, long b)
{
	long ret;
	__asm__ __volatile__("syscall" : "=a"(ret) : "0"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
	return ret;
}

inline bool fast_path(const volatile struct vsyscall_gtod_data *g) { return g->sysctl_enabled && g->vread; }

inline unsigned read_seq(const volatile struct vsyscall_gtod_data *g)
{
	unsigned seq;
	while ((seq = g->seq) & 1)
		__asm__ __volatile__("pause");
	__asm__ __volatile__("" ::: "memory");
	return seq;
}

// The wall time now, and the wall-to-monotonic offset it was read with.
inline void read_wall(const volatile struct vsyscall_gtod_data *g, struct timespec *ts, struct timespec *wtm)
{
	unsigned seq;
	long sec, nsec;
	do {
		seq = read_seq(g);
		u64 cycles = ((u64(*)(void))g->vread)();
		sec = (long)g->wall_sec;
		nsec = (long)g->wall_nsec + (long)((s64)(((cycles - g->cycle_last) & g->mask) * g->mult) >> g->shift);
		wtm->tv_sec = g->wtm_sec;
		wtm->tv_nsec = g->wtm_nsec;
		__asm__ __volatile__("" ::: "memory");
	} while (g->seq != seq);
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		sec++;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}

} // namespace

extern "C" int __vdso_clock_gettime(int clock, struct timespec *ts)
{
	const volatile struct vsyscall_gtod_data *g = gtod();
	if (!fast_path(g) || (clock != 0 && clock != 1))
		return (int)vdso_syscall2(228, clock, (long)ts);
	struct timespec wtm;
	read_wall(g, ts, &wtm);
	if (clock == 1) {
		long sec = ts->tv_sec + wtm.tv_sec, nsec = ts->tv_nsec + wtm.tv_nsec;
		while (nsec >= NSEC_PER_SEC) {
			nsec -= NSEC_PER_SEC;
			sec++;
		}
		while (nsec < 0) {
			nsec += NSEC_PER_SEC;
			sec--;
		}
		ts->tv_sec = sec;
		ts->tv_nsec = nsec;
	}
	return 0;
}
extern "C" int clock_gettime(int, struct timespec *) __attribute__((weak, alias("__vdso_clock_gettime")));

extern "C" int __vdso_gettimeofday(struct timeval *tv, struct timezone *tz)
{
	const volatile struct vsyscall_gtod_data *g = gtod();
	if (!fast_path(g))
		return (int)vdso_syscall2(96, (long)tv, (long)tz);
	if (tv) {
		struct timespec ts, wtm;
		read_wall(g, &ts, &wtm);
		tv->tv_sec = ts.tv_sec;
		tv->tv_usec = ts.tv_nsec / 1000;
	}
	if (tz) {
		tz->tz_minuteswest = g->tz_minuteswest;
		tz->tz_dsttime = g->tz_dsttime;
	}
	return 0;
}
extern "C" int gettimeofday(struct timeval *, struct timezone *) __attribute__((weak, alias("__vdso_gettimeofday")));

extern "C" long __vdso_getcpu(unsigned *cpu, unsigned *node, void *unused)
{
	unsigned p;
	if (*(const volatile int *)vdso_vgetcpu_mode_slot == VGETCPU_RDTSCP)
		__asm__ __volatile__("rdtscp" : "=c"(p) : : "rax", "rdx");
	else
		__asm__("lsl %1, %0" : "=r"(p) : "r"(__PER_CPU_SEG));
	if (cpu)
		*cpu = p & 0xfff;
	if (node)
		*node = p >> 12;
	return 0;
}
extern "C" long getcpu(unsigned *, unsigned *, void *) __attribute__((weak, alias("__vdso_getcpu")));

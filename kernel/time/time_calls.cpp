// The time system calls: the wall clock read and set in seconds and
// microseconds, the time zone, and the system summary.
#include <quarn/swap.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <quarn/sysinfo.h>
#include <quarn/tick.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include <quarn/clocksource.h>
#include <quarn/string.h>

// Moves time values between user memory and the timekeeping core, answering -EFAULT when a copy
// fails. sys_settimeofday copies in both arguments before do_sys_settimeofday checks and applies
// either, so a bad pointer changes nothing. sys_sysinfo has do_sysinfo fill a local struct and
// copies out the result.
extern "C" long sys_time(user_out<long> tloc)
{
	long t = (long)get_seconds();
	if (!tloc.is_null() && copy_to(tloc, &t))
		return -EFAULT;
	return t;
}

extern "C" long sys_gettimeofday(user_out<struct timeval> tv, user_out<struct timezone> tz)
{
	if (!tv.is_null()) {
		struct timeval now;
		do_gettimeofday(&now);
		if (copy_to(tv, &now))
			return -EFAULT;
	}
	if (!tz.is_null() && copy_to(tz, &sys_tz))
		return -EFAULT;
	return 0;
}

// Only the first time zone ever set moves the clock.
static bool first_time_zone = true;

int do_sys_settimeofday(struct timespec *tv, struct timezone *tz)
{
	// The unsigned comparison also rejects a negative tv_nsec.
	if (tv && (tv->tv_sec < 0 || (unsigned long)tv->tv_nsec >= (unsigned long)NSEC_PER_SEC))
		return -EINVAL;
	if (int err = security_settime(tv, tz); err)
		return err;
	if (tz) {
		sys_tz = *tz;
		update_vsyscall_tz();
		if (first_time_zone) {
			first_time_zone = false;
			// With a time given, the caller sets the clock itself and the zone is only stored. The
			// flag is spent either way, so a later call with only a zone no longer warps.
			if (!tv)
				timekeeping_warp_clock(tz->tz_minuteswest);
		}
	}
	return tv ? do_settimeofday(tv) : 0;
}

extern "C" long sys_settimeofday(user_in<struct timeval> tv, user_in<struct timezone> tz)
{
	struct timeval user_tv;
	struct timespec new_ts;
	struct timezone new_tz;
	if (!tv.is_null()) {
		if (copy_from(&user_tv, tv))
			return -EFAULT;
		new_ts.tv_sec = user_tv.tv_sec;
		new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
	}
	if (!tz.is_null() && copy_from(&new_tz, tz))
		return -EFAULT;
	return do_sys_settimeofday(tv.is_null() ? nullptr : &new_ts, tz.is_null() ? nullptr : &new_tz);
}

extern "C" long sys_sysinfo(user_out<struct sysinfo> info)
{
	struct sysinfo val;
	do_sysinfo(&val);
	if (copy_to(info, &val))
		return -EFAULT;
	return 0;
}

extern "C" void do_sysinfo(struct sysinfo *info)
{
	struct sysinfo &val = *info;
	memset(&val, 0, sizeof(val));
	struct timespec up;
	ktime_get_ts(&up);
	monotonic_to_bootbased(&up);
	// A started second counts as a whole one: 5 s and 1 ns is reported as 6.
	val.uptime = up.tv_sec + (up.tv_nsec ? 1 : 0);
	for (int i = 0; i < 3; i++)
		val.loads[i] = avenrun[i] << 5;
	val.procs = (u16)nr_threads;
	si_meminfo(&val);
	swap_info_totals(&val);

	// Whole bytes when they fit, so old programs need not know mem_unit.
	u64 total;
	if (!__builtin_add_overflow(val.totalram, val.totalswap, &total)) {
		int bits = 0;
		u32 unit = val.mem_unit;
		while (unit > 1) {
			// Doubling goes on only while the top bit of total is clear. A unit of 4096 needs
			// twelve doublings and ends with bits = 12; if one of them would overflow, the jump
			// leaves the fields and mem_unit as they were.
			if (total >> 63)
				goto out;
			total <<= 1;
			unit >>= 1;
			bits++;
		}
		val.mem_unit = 1;
		val.totalram <<= bits;
		val.freeram <<= bits;
		val.sharedram <<= bits;
		val.bufferram <<= bits;
		val.totalswap <<= bits;
		val.freeswap <<= bits;
		val.totalhigh <<= bits;
		val.freehigh <<= bits;
	}
out:;
}

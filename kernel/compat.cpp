// The 32-bit forms of the process, limit and time calls. The native
// bodies run on records in kernel memory, never on the caller's pointers
// with a lifted address limit: a user pointer that reaches a native body
// is checked there as any other.
#include <quarn/compat_process.h>
#include <asm/compat_convert.h>
#include <asm/thread_info.h>
#include <quarn/errno.h>
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/posix-timers.h>
#include <quarn/ktime.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal_types.h>
#include <quarn/string.h>
#include <quarn/sysinfo.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>

namespace {

template <class T, user_dir d> int put_record(user_ptr<T, d> uaddr, const T &value) { return copy_to(uaddr, &value); }

long put_limit(user_out<struct compat_rlimit> rlim, u32 cur, u32 max)
{
	return put_record(rlim, compat_rlimit{cur, max});
}

// The time a sleep on the clock (real-time or monotonic) ending at
// expires still has, into a 32-bit record: 0 when none is left, 1 when
// stored, -EFAULT.
int put_time_left(ktime_t expires, int clock, user_out<struct compat_timespec> rmtp)
{
	ktime_t left = expires - (clock == CLOCK_REALTIME ? ktime_get_real() : ktime_get());
	if (left <= 0)
		return 0;
	struct timespec ts = {(long)(left / NSEC_PER_SEC), (long)(left % NSEC_PER_SEC)};
	struct compat_timespec out;
	compat_timespec_narrow(&ts, &out);
	return put_record(rmtp, out) ? -EFAULT : 1;
}

// An interrupted native sleep, set up to restart through the 32-bit
// restart, with the time left narrowed into rmtp when given.
long compat_sleep_restart(long ret, user_out<struct compat_timespec> rmtp)
{
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = compat_nanosleep_restart;
	restart->arg2 = rmtp.addr();
	if (rmtp.is_null())
		return ret;
	int put = put_time_left((ktime_t)restart->arg3, (int)restart->arg0, rmtp);
	return put == 1 ? ret : put;
}

} // namespace

extern "C" {

long compat_sys_time(user_out<compat_time_t> tloc)
{
	compat_time_t t = (compat_time_t)get_seconds();
	if (!tloc.is_null() && put_record(tloc, t))
		return -EFAULT;
	return t;
}

long compat_sys_stime(user_in<compat_time_t> tptr)
{
	compat_time_t t;
	if (copy_from(&t, tptr))
		return -EFAULT;
	struct timespec ts = {t, 0};
	return do_sys_settimeofday(&ts, nullptr);
}

long compat_sys_times(user_out<struct compat_tms> tbuf)
{
	if (!tbuf.is_null()) {
		struct tms t;
		fill_tms(&t);
		struct compat_tms out;
		compat_tms_narrow(&t, &out);
		if (put_record(tbuf, out))
			return -EFAULT;
	}
	return (compat_clock_t)jiffies_64_to_clock_t(jiffies_64);
}

long compat_sys_setrlimit(unsigned int resource, user_in<struct compat_rlimit> rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct compat_rlimit in;
	if (copy_from(&in, rlim))
		return -EFAULT;
	return do_setrlimit(resource, {compat_rlim_widen(in.rlim_cur), compat_rlim_widen(in.rlim_max)});
}

long compat_sys_old_getrlimit(unsigned int resource, user_out<struct compat_rlimit> rlim)
{
	unsigned long cur, max;
	if (int err = task_rlimit(current, resource, &cur, &max); err)
		return err;
	return put_limit(rlim, compat_rlim_narrow_old(cur), compat_rlim_narrow_old(max));
}

long compat_sys_getrlimit(unsigned int resource, user_out<struct compat_rlimit> rlim)
{
	unsigned long cur, max;
	if (int err = task_rlimit(current, resource, &cur, &max); err)
		return err;
	return put_limit(rlim, compat_rlim_narrow(cur), compat_rlim_narrow(max));
}

long compat_sys_getrusage(int who, user_out<struct compat_rusage> ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	struct rusage r;
	fill_rusage(current, who, &r);
	struct compat_rusage out;
	compat_rusage_narrow(&r, &out);
	return put_record(ru, out);
}

// The status word has the same layout in both modes and goes straight to
// the caller; only the usage record needs narrowing.
long compat_sys_wait4(compat_pid_t pid, user_out<compat_int_t> stat_addr, int options, user_out<struct compat_rusage> ru)
{
	if (ru.is_null())
		return sys_wait4(pid, stat_addr, options, user_out<struct rusage>(nullptr));
	struct rusage r;
	long ret = wait4_kernel_usage(pid, stat_addr, options, &r);
	if (ret > 0) {
		struct compat_rusage out;
		compat_rusage_narrow(&r, &out);
		if (put_record(ru, out))
			return -EFAULT;
	}
	return ret;
}

long compat_sys_waitid(int which, compat_pid_t pid, user_out<void> uinfo, int options, user_out<struct compat_rusage> ru)
{
	struct siginfo info;
	struct rusage r;
	memset(&info, 0, sizeof(info));
	long ret = waitid_kernel_records(which, pid, &info, options, !ru.is_null() ? &r : nullptr);
	if (ret < 0)
		return ret;
	// Nothing reported leaves the usage record alone, as the native call does.
	if (!ru.is_null() && info.si_signo) {
		struct compat_rusage out;
		compat_rusage_narrow(&r, &out);
		if (put_record(ru, out))
			return -EFAULT;
	}
	if (!uinfo.is_null()) {
		const s32 words[6] = {info.si_signo, info.si_errno, info.si_code, info.si_pid, (s32)info.si_uid,
				      info.si_status};
		if (copy_to(uinfo.as<s32>(), words, 6))
			return -EFAULT;
	}
	return ret;
}

// The reserved tail is left as the caller had it.
long compat_sys_sysinfo(user_out<struct compat_sysinfo> info)
{
	struct sysinfo s;
	do_sysinfo(&s);
	struct compat_sysinfo out;
	compat_sysinfo_narrow(&s, &out);
	return copy_to(info.as<char>(), (const char *)&out, __builtin_offsetof(struct compat_sysinfo, reserved));
}

long compat_nanosleep_restart(struct restart_block *restart)
{
	long ret = hrtimer_nanosleep_restart(restart);
	if (ret != -ERESTART_RESTARTBLOCK || !restart->arg2)
		return ret;
	// The restart block keeps the user address as a number.
	const user_out<struct compat_timespec> rmtp((struct compat_timespec *)restart->arg2);
	int put = put_time_left((ktime_t)restart->arg3, (int)restart->arg0, rmtp);
	return put == 1 ? ret : put;
}

// The native sleep keeps no user address; the time left is narrowed here,
// and an interrupted sleep restarts through the 32-bit restart.
long compat_sys_nanosleep(user_in<struct compat_timespec> rqtp, user_out<struct compat_timespec> rmtp)
{
	struct compat_timespec in;
	if (copy_from(&in, rqtp))
		return -EFAULT;
	if (in.tv_sec < 0 || in.tv_nsec < 0 || in.tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	struct timespec ts;
	compat_timespec_widen(&in, &ts);
	return compat_sleep_restart(hrtimer_nanosleep(&ts, user_out<struct timespec>(nullptr), HRTIMER_MODE_REL, CLOCK_MONOTONIC), rmtp);
}

// The interval timers and the POSIX clocks and timers: the native bodies'
// kernel-record forms, the records converted here.
long compat_sys_setitimer(int which, user_in<struct compat_itimerval> in, user_out<struct compat_itimerval> out)
{
	struct itimerval value = {}, old;
	if (!in.is_null()) {
		struct compat_itimerval in32;
		if (copy_from(&in32, in))
			return -EFAULT;
		compat_itimerval_widen(&in32, &value);
	}
	if (int err = do_setitimer(which, &value, !out.is_null() ? &old : nullptr); err || out.is_null())
		return err;
	struct compat_itimerval out32;
	compat_itimerval_narrow(&old, &out32);
	return put_record(out, out32);
}

long compat_sys_getitimer(int which, user_out<struct compat_itimerval> it)
{
	struct itimerval value;
	if (int err = do_getitimer(which, &value); err)
		return err;
	struct compat_itimerval out32;
	compat_itimerval_narrow(&value, &out32);
	return put_record(it, out32);
}

long compat_sys_timer_create(compat_clockid_t which_clock, user_in<struct compat_sigevent> timer_event_spec,
			     user_out<compat_timer_t> created_timer_id)
{
	if (timer_event_spec.is_null())
		return do_timer_create(which_clock, nullptr, created_timer_id);
	struct compat_sigevent in32;
	if (copy_from(&in32, timer_event_spec))
		return -EFAULT;
	struct sigevent event = {};
	event.sigev_value = (u32)in32.sigev_value; // a 32-bit pointer or number, zero-extended
	event.sigev_signo = in32.sigev_signo;
	event.sigev_notify = in32.sigev_notify;
	event.sigev_notify_thread_id = in32.sigev_notify_thread_id;
	return do_timer_create(which_clock, &event, created_timer_id);
}

long compat_sys_timer_settime(compat_timer_t timer_id, int flags, user_in<struct compat_itimerspec> nw,
			      user_out<struct compat_itimerspec> old)
{
	if (nw.is_null())
		return -EINVAL;
	struct compat_itimerspec in32;
	if (copy_from(&in32, nw))
		return -EFAULT;
	struct itimerspec value, old_value;
	compat_itimerspec_widen(&in32, &value);
	if (long err = do_timer_settime(timer_id, flags, &value, !old.is_null() ? &old_value : nullptr); err || old.is_null())
		return err;
	struct compat_itimerspec out32;
	compat_itimerspec_narrow(&old_value, &out32);
	return put_record(old, out32);
}

long compat_sys_timer_gettime(compat_timer_t timer_id, user_out<struct compat_itimerspec> setting)
{
	struct itimerspec cur;
	if (long err = do_timer_gettime(timer_id, &cur); err)
		return err;
	struct compat_itimerspec out32;
	compat_itimerspec_narrow(&cur, &out32);
	return put_record(setting, out32);
}

long compat_sys_clock_settime(compat_clockid_t which_clock, user_in<struct compat_timespec> tp)
{
	struct compat_timespec in32;
	if (copy_from(&in32, tp))
		return -EFAULT;
	struct timespec ts;
	compat_timespec_widen(&in32, &ts);
	return do_clock_settime(which_clock, &ts);
}

long compat_sys_clock_gettime(compat_clockid_t which_clock, user_out<struct compat_timespec> tp)
{
	struct timespec ts;
	if (long err = do_clock_gettime(which_clock, &ts); err)
		return err;
	struct compat_timespec out32;
	compat_timespec_narrow(&ts, &out32);
	return put_record(tp, out32);
}

long compat_sys_clock_getres(compat_clockid_t which_clock, user_out<struct compat_timespec> tp)
{
	struct timespec ts;
	if (long err = do_clock_getres(which_clock, &ts); err || tp.is_null())
		return err;
	struct compat_timespec out32;
	compat_timespec_narrow(&ts, &out32);
	return put_record(tp, out32);
}

// As nanosleep: the time left is narrowed here and an interrupted relative
// sleep restarts through the 32-bit restart. A CPU-time clock's sleep
// keeps its own restart.
long compat_sys_clock_nanosleep(compat_clockid_t which_clock, int flags, user_in<struct compat_timespec> rqtp,
				user_out<struct compat_timespec> rmtp)
{
	struct compat_timespec in32;
	if (copy_from(&in32, rqtp))
		return -EFAULT;
	struct timespec ts;
	compat_timespec_widen(&in32, &ts);
	long ret = do_clock_nanosleep(which_clock, flags, &ts, user_out<struct timespec>(nullptr));
	return which_clock < 0 ? ret : compat_sleep_restart(ret, rmtp);
}

// The record is widened into kernel memory for the native body and
// narrowed back; the result is the native one unless the copy-out fails.
long compat_sys_adjtimex(user_inout<struct compat_timex> utp)
{
	struct compat_timex rec;
	if (copy_from(&rec, utp))
		return -EFAULT;
	struct timex txc;
	compat_timex_widen(&rec, &txc);
	int ret = do_adjtimex(&txc);
	compat_timex_narrow(&txc, &rec);
	return put_record(utp, rec) ? -EFAULT : ret;
}

} // extern "C"

// The interval timers of a process: the real one is an hrtimer in its
// signal_struct that sends SIGALRM (re-armed when the signal is taken);
// the virtual and profiling ones count CPU-time jiffies and are armed by
// the CPU-time timer code.
#include <quarn/posix-timers.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>

namespace {

// An armed timer never reads as 0 left: past its expiry it shows 1 us.
ktime_t itimer_get_remtime(const struct hrtimer *timer)
{
	ktime_t rem = hrtimer_get_remaining(timer);
	if (!hrtimer_active(timer))
		return 0;
	return rem > 0 ? rem : (ktime_t)NSEC_PER_USEC;
}

bool timeval_ok(const struct timeval *tv)
{
	return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < (unsigned long)USEC_PER_SEC;
}

// The CPU time a process has used, in jiffies: that of its exited threads
// and of every live one. Under tasklist_lock and the siglock.
u64 process_cpu_jiffies(struct task_struct *tsk, bool with_system)
{
	struct signal_struct *sig = tsk->signal;
	u64 t = sig->utime + (with_system ? sig->stime : 0);
	struct task_struct *thread = tsk;
	do {
		t += thread->utime + (with_system ? thread->stime : 0);
		thread = next_thread(thread);
	} while (thread != tsk);
	return t;
}

} // namespace

extern "C" {

hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
	(void)kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
	return HRTIMER_NORESTART;
}

int do_getitimer(int which, struct itimerval *value)
{
	struct task_struct *tsk = current;
	struct signal_struct *sig = tsk->signal;
	switch (which) {
	case ITIMER_REAL: {
		spin_irq_guard guard(tsk->sighand->siglock);
		value->it_value = ns_to_timeval(itimer_get_remtime(&sig->real_timer));
		value->it_interval = ns_to_timeval(sig->it_real_incr);
		return 0;
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF: {
		const bool prof = which == ITIMER_PROF;
		u64 cval, cinterval;
		read_lock(&tasklist_lock);
		{
			spin_irq_guard guard(tsk->sighand->siglock);
			cval = prof ? sig->it_prof_expires : sig->it_virt_expires;
			cinterval = prof ? sig->it_prof_incr : sig->it_virt_incr;
			if (cval) {
				u64 used = process_cpu_jiffies(tsk, prof);
				// Due now: one jiffy, about to fire.
				cval = cval > used ? cval - used : 1;
			}
		}
		read_unlock(&tasklist_lock);
		jiffies_to_timeval(cval, &value->it_value);
		jiffies_to_timeval(cinterval, &value->it_interval);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
	struct task_struct *tsk = current;
	struct signal_struct *sig = tsk->signal;
	if (!timeval_ok(&value->it_value) || !timeval_ok(&value->it_interval))
		return -EINVAL;
	switch (which) {
	case ITIMER_REAL:
		for (;;) {
			spin_lock_irq(&tsk->sighand->siglock);
			struct hrtimer *timer = &sig->real_timer;
			if (ovalue) {
				ovalue->it_value = ns_to_timeval(itimer_get_remtime(timer));
				ovalue->it_interval = ns_to_timeval(sig->it_real_incr);
			}
			// The handler runs without the siglock: wait it out unlocked.
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			spin_unlock_irq(&tsk->sighand->siglock);
			cpu_relax();
		}
		if (ktime_t expires = ktime_from_timeval(&value->it_value); expires) {
			sig->it_real_incr = ktime_from_timeval(&value->it_interval);
			hrtimer_start(&sig->real_timer, expires, HRTIMER_MODE_REL);
		} else {
			sig->it_real_incr = 0;
		}
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	case ITIMER_VIRTUAL:
	case ITIMER_PROF: {
		const bool prof = which == ITIMER_PROF;
		u64 nval = timeval_to_jiffies(&value->it_value);
		u64 ninterval = timeval_to_jiffies(&value->it_interval);
		u64 cval, cinterval;
		read_lock(&tasklist_lock);
		{
			spin_irq_guard guard(tsk->sighand->siglock);
			u64 *expires = prof ? &sig->it_prof_expires : &sig->it_virt_expires;
			u64 *incr = prof ? &sig->it_prof_incr : &sig->it_virt_incr;
			cval = *expires;
			cinterval = *incr;
			if (cval || nval) {
				// The jiffy under way does not count towards the new value.
				if (nval)
					nval++;
				set_process_cpu_timer(tsk, prof ? CPUCLOCK_PROF : CPUCLOCK_VIRT, &nval, &cval);
			}
			*expires = nval;
			*incr = ninterval;
		}
		read_unlock(&tasklist_lock);
		if (ovalue) {
			jiffies_to_timeval(cval, &ovalue->it_value);
			jiffies_to_timeval(cinterval, &ovalue->it_interval);
		}
		return 0;
	}
	default:
		return -EINVAL;
	}
}

long sys_getitimer(int which, user_out<struct itimerval> value)
{
	if (value.is_null())
		return -EFAULT;
	struct itimerval get_buffer;
	if (int error = do_getitimer(which, &get_buffer); error)
		return error;
	return copy_to(value, &get_buffer);
}

long sys_setitimer(int which, user_in<struct itimerval> value, user_out<struct itimerval> ovalue)
{
	struct itimerval set_buffer, get_buffer;
	if (!value.is_null()) {
		if (copy_from(&set_buffer, value))
			return -EFAULT;
	} else {
		memset(&set_buffer, 0, sizeof(set_buffer));
	}
	int error = do_setitimer(which, &set_buffer, ovalue.is_null() ? nullptr : &get_buffer);
	if (error || ovalue.is_null())
		return error;
	return copy_to(ovalue, &get_buffer);
}

long sys_alarm(unsigned int seconds)
{
	struct itimerval it_new, it_old;
	memset(&it_new, 0, sizeof(it_new));
	it_new.it_value.tv_sec = seconds;
	(void)do_setitimer(ITIMER_REAL, &it_new, &it_old); // a whole number of seconds is always valid
	return itimer_alarm_seconds(&it_old.it_value);
}

} // extern "C"

// The 32-bit forms of the old signal-mask calls and of sigtimedwait: the
// 32-bit records are widened into kernel records, the native bodies run
// on those, and the results are narrowed back.
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/user_ptr.h>
#include <asm/compat.h>
#include <asm/compat_convert.h>
#include <asm/ia32_signal.h>

extern "C" {

long compat_sys_sigpending(user_out<compat_sigset_word> set)
{
	sigset_t pending;
	do_sigpending(&pending);
	compat_sigset_word low = (compat_sigset_word)pending;
	return copy_to(set, &low);
}

// The old mask covers signals 1 to 32 only; widened, the others are clear.
long compat_sys_sigprocmask(int how, user_in<compat_sigset_word> set, user_out<compat_sigset_word> oset)
{
	sigset_t new_set, old_set;
	if (!set.is_null()) {
		compat_sigset_word s;
		if (int err = copy_from(&s, set); err < 0)
			return err;
		new_set = s;
	}
	if (long err = do_sigprocmask(how, set.is_null() ? nullptr : &new_set, &old_set); err < 0)
		return err;
	if (!oset.is_null()) {
		compat_sigset_word o = (compat_sigset_word)old_set;
		return copy_to(oset, &o);
	}
	return 0;
}

long compat_sys_rt_sigtimedwait(user_in<compat_sigset_t> uthese, user_out<struct compat_siginfo> uinfo,
				user_in<struct compat_timespec> uts, unsigned int sigsetsize)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	compat_sigset_t s;
	if (int err = copy_from(&s, uthese); err < 0)
		return err;
	sigset_t these = sigset_from_compat(&s);
	sigdelsetmask(&these, SIG_KERNEL_ONLY_MASK);
	struct timespec ts;
	if (!uts.is_null()) {
		struct compat_timespec cts;
		if (int err = copy_from(&cts, uts); err < 0)
			return err;
		compat_timespec_widen(&cts, &ts);
		if (ts.tv_nsec >= 1000000000l || ts.tv_nsec < 0 || ts.tv_sec < 0)
			return -EINVAL;
	}
	struct siginfo info;
	long sig = do_sigtimedwait(&these, &info, uts.is_null() ? nullptr : &ts);
	if (sig > 0 && !uinfo.is_null() && siginfo_to_user32(uinfo, &info))
		return -EFAULT;
	return sig;
}

} // extern "C"

// The signal records of 32-bit programs against the native ones: siginfo
// and both forms of sigaction. Pointers narrow to their low 32 bits and
// widen with zeros.
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <asm/ia32_signal.h>

// Siginfo and sigaction records are converted here between the 32-bit and native layouts, in
// kernel memory. Outgoing siginfo passes through siginfo_to_compat, which fills the fields that
// si_code selects and returns how many leading bytes are filled; siginfo_to_user32 then copies
// exactly that many to the program. Incoming siginfo is copied whole and then widened. The
// sigaction converters touch no user memory, so their callers do the copying before and after.
static inline compat_uptr_t low_ptr(const void *p) { return (compat_uptr_t)(unsigned long)p; }

// The result is the end of the last field written. The caller's record starts uninitialised, so a
// new case must return a length that covers filled fields alone.
extern "C" unsigned int siginfo_to_compat(struct compat_siginfo *to, const struct siginfo *from)
{
	to->si_signo = from->si_signo;
	to->si_errno = from->si_errno;
	// The cast keeps the low 16 bits with their sign, so -1 stays -1. The class bits tested by the
	// switch are taken from the native code, not from this one.
	to->si_code = (s16)from->si_code;
	// A negative code has its upper bits set by the sign, so it names no class and has to be
	// handled before the switch.
	if (from->si_code < 0) {
		to->_sifields._rt._pid = from->si_pid;
		to->_sifields._rt._uid = from->si_uid;
		to->_sifields._rt._sigval.sival_ptr = low_ptr(from->si_ptr);
		return CSI_OFFSET(_sifields._rt._sigval) + 4;
	}
	// The union's first word is pid, band, timer id or the fault address's low half.
	memcpy(&to->_sifields._pad[0], &from->_sifields, 4);
	// The cases add what follows the word just copied. A fault has nothing to add and ends after
	// it.
	switch ((u32)from->si_code & __SI_MASK) {
	case __SI_TIMER:
		to->_sifields._timer._overrun = from->si_overrun;
		to->_sifields._timer._sigval.sival_ptr = low_ptr(from->si_ptr);
		return CSI_OFFSET(_sifields._timer._sigval) + 4;
	case __SI_POLL:
		to->_sifields._sigpoll._fd = from->si_fd;
		return CSI_OFFSET(_sifields._sigpoll._fd) + 4;
	case __SI_FAULT:
		return CSI_OFFSET(_sifields) + 4;
	case __SI_CHLD:
		to->_sifields._sigchld._uid = from->si_uid;
		to->_sifields._sigchld._status = from->si_status;
		to->_sifields._sigchld._utime = (compat_clock_t)from->si_utime;
		to->_sifields._sigchld._stime = (compat_clock_t)from->si_stime;
		return CSI_OFFSET(_sifields._sigchld._stime) + 4;
	case __SI_RT:
	case __SI_MESGQ:
		to->_sifields._rt._uid = from->si_uid;
		to->_sifields._rt._sigval.sival_int = from->si_int;
		return CSI_OFFSET(_sifields._rt._sigval) + 4;
	default:
		to->_sifields._kill._uid = from->si_uid;
		return CSI_OFFSET(_sifields._kill._uid) + 4;
	}
}

// The queued-signal layout is assumed whatever si_code says, and the rest of the native record is
// zero. That suits sys32_rt_sigqueueinfo, which refuses codes of 0 and above after the conversion.
extern "C" void siginfo_from_compat(struct siginfo *to, const struct compat_siginfo *from)
{
	memset(to, 0, sizeof(*to));
	to->si_signo = from->si_signo;
	to->si_errno = from->si_errno;
	to->si_code = from->si_code;
	to->si_pid = from->_sifields._rt._pid;
	to->si_uid = from->_sifields._rt._uid;
	to->si_ptr = compat_ptr(from->_sifields._rt._sigval.sival_ptr);
}

// The copy goes by bytes because len can be shorter than the record; the program's bytes past it
// stay as they were.
extern "C" int siginfo_to_user32(user_out<struct compat_siginfo> to, const struct siginfo *from)
{
	struct compat_siginfo info;
	unsigned int len = siginfo_to_compat(&info, from);
	return copy_to(to.as<u8>(), (const u8 *)&info, len);
}

extern "C" int siginfo_from_user32(struct siginfo *to, user_in<struct compat_siginfo> from)
{
	struct compat_siginfo info;
	if (int err = copy_from(&info, from); err < 0)
		return err;
	siginfo_from_compat(to, &info);
	return 0;
}

extern "C" void sigaction_from_rt32(struct k_sigaction *to, const struct rt_sigaction32 *from)
{
	to->sa.sa_handler = (__sighandler_t)compat_ptr(from->sa_handler);
	to->sa.sa_flags = from->sa_flags;
	to->sa.sa_restorer = (void (*)(void))compat_ptr(from->sa_restorer);
	to->sa.sa_mask = sigset_from_compat(&from->sa_mask);
}

extern "C" void sigaction_to_rt32(struct rt_sigaction32 *to, const struct k_sigaction *from)
{
	to->sa_handler = low_ptr((const void *)from->sa.sa_handler);
	to->sa_flags = (u32)from->sa.sa_flags;
	to->sa_restorer = low_ptr((const void *)from->sa.sa_restorer);
	to->sa_mask = sigset_to_compat(from->sa.sa_mask);
}

// The classic mask is one word for signals 1 to 32; signals from 33 up come out clear.
extern "C" void sigaction_from_classic32(struct k_sigaction *to, const struct classic_sigaction32 *from)
{
	to->sa.sa_handler = (__sighandler_t)compat_ptr(from->sa_handler);
	to->sa.sa_flags = from->sa_flags;
	to->sa.sa_restorer = (void (*)(void))compat_ptr(from->sa_restorer);
	to->sa.sa_mask = from->sa_mask;
}

extern "C" void sigaction_to_classic32(struct classic_sigaction32 *to, const struct k_sigaction *from)
{
	to->sa_handler = low_ptr((const void *)from->sa.sa_handler);
	// Just signals 1 to 32 fit: a native mask of 0x100000001 (signals 1 and 33) reads back as 1.
	to->sa_mask = (u32)from->sa.sa_mask;
	to->sa_flags = (u32)from->sa.sa_flags;
	to->sa_restorer = low_ptr((const void *)from->sa.sa_restorer);
}

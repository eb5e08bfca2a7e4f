// Secure computing mode 1: a task that chose it may only read, write,
// exit and return from signal handlers; any other call ends it.
#include <quarn/seccomp.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

// Zero-terminated, searched from the first entry: the 64-bit table's first
// entry (read) is 0 itself.
static constexpr int mode1_syscalls[] = {0, 1, 60, 15, 0};
static constexpr int mode1_syscalls_32[] = {3, 4, 1, 119, 0};

extern "C" bool seccomp_mode1_allows(int nr, bool ia32)
{
	const int *p = ia32 ? mode1_syscalls_32 : mode1_syscalls;
	do {
		if (*p == nr)
			return true;
	} while (*++p);
	return false;
}

extern "C" void __secure_computing(int nr)
{
	// The door the call came through picks the table, not the program's
	// kind: a 64-bit program's int 0x80 is a 32-bit call (its 15 is chmod).
	bool compat = current_thread_info()->status & TST_COMPAT;
	if (current->seccomp == 1 && seccomp_mode1_allows(nr, compat))
		return;
	do_exit(SIGKILL);
}

extern "C" long prctl_get_seccomp(void) { return current->seccomp; }

extern "C" long prctl_set_seccomp(unsigned long mode)
{
	if (current->seccomp)
		return -EPERM;
	if (mode != 1)
		return -EINVAL;
	current->seccomp = 1;
	set_thread_flag(TI_SECCOMP);
	disable_user_tsc();
	return 0;
}

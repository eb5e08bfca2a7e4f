// The trace call of 32-bit tracers: 4-byte words, the 32-bit user area
// and register layouts, and signal records in the 32-bit form.
#include <quarn/ptrace.h>
#include <quarn/errno.h>
#include <quarn/memory.h>
#include <quarn/regset.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <asm/compat.h>
#include <asm/ia32_signal.h>
#include <asm/ptrace_user.h>

// The tracee's signal record of its stop, read or replaced under its
// signal lock.
static int stop_siginfo(struct task_struct *child, struct siginfo *info, bool set)
{
	// -ESRCH stands when the tracee no longer has a sighand. -EINVAL means it has one, but
	// last_siginfo is null, so there is no stop record to read or replace.
	int err = -ESRCH;
	// Taken before sighand is tested and held until siglock is dropped, so that the structure
	// tested is still the one being locked.
	read_lock(&tasklist_lock);
	if (child->sighand) {
		// The record is copied whole under this lock into or out of the caller's kernel buffer.
		// The user copies happen in the callers, outside both locks, because they may fault and
		// sleep.
		irqsave_guard g(child->sighand->siglock);
		err = -EINVAL;
		if (child->last_siginfo) {
			if (set)
				*child->last_siginfo = *info;
			else
				*info = *child->last_siginfo;
			err = 0;
		}
	}
	read_unlock(&tasklist_lock);
	return err;
}

// Handles the requests whose data is a 32-bit word or a signal record and hands the rest to
// ptrace_request. The peeks store the word at the tracer's data address, so the return value
// carries only success or an error.
extern "C" long compat_ptrace_request(struct task_struct *child, long request, u32 addr, u32 data)
{
	void *udata = (void *)(unsigned long)data;
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA: {
		u32 word;
		if (task_access_memory(child, addr, &word, sizeof(word), 0) != sizeof(word))
			return -EIO;
		return copy_to(user_out<u32>((u32 *)udata), &word);
	}
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		// Writes the four bytes of the argument itself. With an 8-byte word the tracee's next four
		// bytes would be overwritten too.
		if (task_access_memory(child, addr, &data, sizeof(data), 1) != sizeof(data))
			return -EIO;
		return 0;
	case PTRACE_GETEVENTMSG: {
		u32 msg = (u32)child->ptrace_message;
		return copy_to(user_out<u32>((u32 *)udata), &msg);
	}
	case PTRACE_GETSIGINFO: {
		struct siginfo info;
		if (int err = stop_siginfo(child, &info, false); err)
			return err;
		return siginfo_to_user32(user_out<struct compat_siginfo>((struct compat_siginfo *)udata), &info);
	}
	case PTRACE_SETSIGINFO: {
		struct siginfo info;
		// Cleared first, so that a native field the 32-bit record does not supply reaches the
		// tracee as zero and not as stack contents.
		memset(&info, 0, sizeof(info));
		if (siginfo_from_user32(&info, user_in<struct compat_siginfo>((const struct compat_siginfo *)udata)))
			return -EFAULT;
		return stop_siginfo(child, &info, true);
	}
	default:
		return ptrace_request(child, request, addr, data);
	}
}

extern "C" long arch_ptrace_request32(struct task_struct *child, long request, u32 addr, u32 data)
{
	// The calling task's own view: the i386 one.
	const struct user_regset *i386 = task_user_regset_view(current)->regsets;
	void *udata = (void *)(unsigned long)data;
	switch (request) {
	case PTRACE_PEEKUSR: {
		u32 val;
		if (int err = get_user_reg32(child, addr, &val); err)
			return err;
		return copy_to(user_out<u32>((u32 *)udata), &val);
	}
	case PTRACE_POKEUSR:
		return put_user_reg32(child, addr, data);
	case PTRACE_GETREGS:
	case PTRACE_SETREGS:
	case PTRACE_GETFPREGS:
	case PTRACE_SETFPREGS:
	case PTRACE_GETFPXREGS:
	case PTRACE_SETFPXREGS: {
		// The index into the view's regsets: a GETREGS or SETREGS request picks 0, the FPREGS pair
		// 1 and the FPXREGS pair 2. The order of the i386 view must match.
		int set = request == PTRACE_GETREGS || request == PTRACE_SETREGS	   ? 0
			  : request == PTRACE_GETFPREGS || request == PTRACE_SETFPREGS ? 1
										       : 2;
		const struct user_regset *rs = &i386[set];
		// The whole set is moved each time: the number of registers times the bytes of one.
		unsigned int size = rs->n * rs->size;
		if (request == PTRACE_GETREGS || request == PTRACE_GETFPREGS || request == PTRACE_GETFPXREGS)
			return regset_to_user(child, rs, size, udata);
		return regset_from_user(child, rs, size, udata);
	}
	case PTRACE_GET_THREAD_AREA:
	case PTRACE_SET_THREAD_AREA:
		return arch_ptrace_request(child, request, addr, data);
	default:
		return compat_ptrace_request(child, request, addr, data);
	}
}

static long arch_request32(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	// ptrace_call hands its callback unsigned longs. Cutting them loses nothing, since
	// compat_sys_ptrace received both as u32.
	return arch_ptrace_request32(child, request, (u32)addr, (u32)data);
}

extern "C" long compat_sys_ptrace(int request, int pid, u32 addr, u32 data)
{
	return ptrace_call(request, pid, arch_request32, addr, data);
}

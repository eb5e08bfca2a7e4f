// System calls and services that depend on the 64-bit machine: mmap's
// argument conventions, uname for 32-bit personalities and the reading of
// a stopped task's current system call.
#include <asm/syscalls.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/mman.h>
#include <quarn/personality.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <quarn/utsname.h>
#include <quarn/export.h>

// Converts user-level arguments into memory-manager calls, reports the system's identity, and
// reads a stopped task's saved registers. The mapping and identity calls each hold their semaphore
// only around the shared data. The register reader is reached through a wrapper that bounds the
// argument count and, for another task, checks that it stayed off the processor.
extern "C" long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			 unsigned long fd, unsigned long off)
{
	// The mapper takes whole pages: with 4 KiB pages, 0x2000 becomes page 2, while 0x2001 is
	// refused.
	if (off & ~PAGE_MASK)
		return -EINVAL;
	flags &= ~(MAP_DENYWRITE | MAP_EXECUTABLE);
	struct file *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = fget((unsigned int)fd);
		if (!file)
			return -EBADF;
	}
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	const long ret = (long)do_mmap_pgoff(file, addr, len, prot, flags, off >> PAGE_SHIFT);
	up_write(&mm->mmap_sem);
	if (file)
		fput(file);
	return ret;
}

extern "C" long sys_uname(user_out<struct new_utsname> name)
{
	struct new_utsname copy;
	// The snapshot is taken under the lock, so the copy to user memory, which may fault, runs
	// after its release.
	down_read(&uts_sem);
	copy = *utsname();
	up_read(&uts_sem);
	if ((current->personality & PER_MASK) == PER_QUARN32)
		memcpy(copy.machine, "i686", 5);
	return copy_to(name, &copy);
}

// 0, or -EAGAIN when the task has no frame.
static int read_syscall_frame(struct task_struct *target, long *callno, unsigned long args[6],
			      unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	const unsigned long top = (unsigned long)target->stack + THREAD_SIZE;
	if (!target->stack || top == sizeof(struct entry_regs))
		return -EAGAIN;
	const struct entry_regs *regs = (const struct entry_regs *)(top - sizeof(struct entry_regs));
	*sp = regs->sp;
	*pc = regs->ip;
	*callno = (long)regs->orig_ax;
	// With -1 there is no call to decode: sp and pc are filled, args stays untouched.
	if (*callno == -1 || !maxargs)
		return 0;
	const bool compat = task_thread_info(target)->status & TST_COMPAT;
	const unsigned long a32[6] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
	const unsigned long a64[6] = {regs->di, regs->si, regs->dx, regs->r10, regs->r8, regs->r9};
	// With maxargs 2, a compat task yields bx and cx, a 64-bit one di and si.
	memcpy(args, compat ? a32 : a64, maxargs * sizeof(unsigned long));
	return 0;
}

extern "C" int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
				    unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	if (maxargs > 6)
		return -EINVAL;
	if (target == current)
		return read_syscall_frame(target, callno, args, maxargs, sp, pc);
	const long state = target->state;
	if (state == TASK_RUNNING)
		return -EAGAIN;
	// An equal switch count afterwards proves the task never ran during the read; on -EAGAIN the
	// outputs may already be overwritten.
	const unsigned long ncsw = wait_task_inactive(target, state);
	if (!ncsw || read_syscall_frame(target, callno, args, maxargs, sp, pc) ||
	    wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
EXPORT_SYMBOL(task_current_syscall);

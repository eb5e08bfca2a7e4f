// The fast doors' processor set-up and the 32-bit calls that take the
// whole frame.
#include <quarn/binfmts.h>
#include <quarn/err.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <asm/desc.h>
#include <asm/ia32.h>
#include <asm/processor.h>
#include <asm/msr-index.h>
#include <asm/ptrace.h>

// Each processor as it comes up. SYSENTER finds no stack: the door takes
// the thread's own from the per-processor area.
extern "C" void ia32_cpu_setup(void)
{
	wrmsr(MSR_SYSENTER_CS, __KERNEL_CS);
	wrmsr(MSR_SYSENTER_ESP, 0);
	wrmsr(MSR_SYSENTER_EIP, (unsigned long)ia32_sysenter_target);
	wrmsr(MSR_CSTAR, (unsigned long)ia32_cstar_target);
}

extern "C" long sys32_clone(unsigned int clone_flags, unsigned int newsp, struct entry_regs *regs)
{
	auto *parent_tid = (int *)(unsigned long)(u32)regs->dx;
	auto *child_tid = (int *)(unsigned long)(u32)regs->di;
	// A 64-bit caller through int $0x80 keeps its whole stack pointer.
	unsigned long sp = newsp ? newsp : regs->sp;
	return do_fork(clone_flags, sp, regs, 0, user_out<int>(parent_tid), user_out<int>(child_tid));
}

extern "C" long sys32_execve(user_in<char> name, user_in<u32> argv, user_in<u32> envp, struct entry_regs *regs)
{
	char *filename = getname(name);
	if (IS_ERR(filename))
		return PTR_ERR(filename);
	long err = compat_exec(filename, argv, envp, regs);
	putname(filename);
	return err;
}

// The tracing rules that need no more than a task's frame and flags: the
// flags a tracer may change, the debug-control fields it may set, the
// selector writes that change nothing, the descriptors a program's data
// segment may name, and the instructions that set the trap flag
// themselves.
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <asm/ptrace.h>
#include <asm/ptrace_user.h>
#include <asm/thread_info.h>

static struct entry_regs *task_frame(struct task_struct *t)
{
	return (struct entry_regs *)((unsigned long)t->stack + THREAD_SIZE) - 1;
}

extern "C" unsigned long user_flags_merge(unsigned long old, unsigned long value)
{
	return (old & ~USER_FLAGS_MASK) | (value & USER_FLAGS_MASK);
}

extern "C" int dr7_check(unsigned long value, unsigned long *kept)
{
	value &= 0xffff03fful;
	for (int i = 0; i < 4; i++) {
		unsigned int field = (value >> (16 + 4 * i)) & 0xf;
		if ((0x5554u >> field) & 1)
			return -EIO;
	}
	*kept = value;
	return 0;
}

extern "C" bool bytes_set_trap_flag(const u8 *bytes, int n, bool long_mode)
{
	for (int i = 0; i < n; i++) {
		switch (bytes[i]) {
		case 0x9d: // popf
		case 0xcf: // iret
			return true;
		case 0x66: case 0x67: case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0xf0:
		case 0xf2: case 0xf3:
			continue;
		default:
			if (long_mode && (bytes[i] & 0xf0) == 0x40)
				continue; // REX
			return false;
		}
	}
	return false;
}

// The base already names the segment: a write of its TLS selector over a
// null one, or of a null one over the TLS selector with no base, keeps it.
extern "C" bool selector_write_kept(u16 value, u16 sel, unsigned long base, u16 tls_sel)
{
	return (value == tls_sel && !sel && base) || (!value && sel == tls_sel && !base);
}

extern "C" bool user_data_descriptor_loadable(u64 desc)
{
	bool present = (desc >> 47) & 1, code_or_data = (desc >> 44) & 1;
	bool code = (desc >> 43) & 1, conforming = (desc >> 42) & 1, readable = (desc >> 41) & 1;
	unsigned int dpl = (desc >> 45) & 3;
	if (!present || !code_or_data)
		return false;
	if (code)
		return readable && (conforming || dpl == 3);
	return dpl == 3;
}

extern "C" unsigned long get_user_flags(struct task_struct *t)
{
	unsigned long flags = task_frame(t)->flags;
	if (test_tsk_thread_flag(t, TI_FORCED_TF))
		flags &= ~X86_EFLAGS_TF;
	return flags;
}

extern "C" void set_user_flags(struct task_struct *t, unsigned long value)
{
	struct entry_regs *f = task_frame(t);
	if (value & X86_EFLAGS_TF)
		clear_tsk_ti_flag(t, TI_FORCED_TF);
	else if (test_tsk_thread_flag(t, TI_FORCED_TF))
		value |= X86_EFLAGS_TF;
	f->flags = user_flags_merge(f->flags, value);
}

// Direct port access for user programs: the per-task permission bitmap
// (ioperm) and the I/O privilege level in the saved flags (iopl).
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <asm/io_bitmap.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tss.h>

#define X86_EFLAGS_IOPL 0x3000ul

extern "C" long sys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	if (!io_range_valid(from, num))
		return -EINVAL;
	if (turn_on && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	struct thread_state *t = &current->thread;
	if (!t->io_bitmap) {
		auto *bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);
		if (!bitmap)
			return -ENOMEM;
		memset(bitmap, 0xff, IO_BITMAP_BYTES);
		t->io_bitmap = bitmap;
		set_thread_flag(TI_IO_BITMAP);
	}
	auto *bits = (u64 *)t->io_bitmap;
	io_bitmap_set_range(bits, from, num, turn_on);
	u32 bytes = io_bitmap_used_bytes(bits);
	// The copy and the new size belong to this processor's TSS: no switch
	// may come between them.
	unsigned long flags;
	local_irq_save(flags);
	u32 copy = bytes > t->io_bitmap_bytes ? bytes : t->io_bitmap_bytes;
	memcpy(init_tss[smp_processor_id()].io_bitmap, t->io_bitmap, copy);
	t->io_bitmap_bytes = bytes;
	local_irq_restore(flags);
	return 0;
}

extern "C" long sys_iopl(unsigned int level, struct entry_regs *regs)
{
	if (level > 3)
		return -EINVAL;
	unsigned int old = (regs->flags & X86_EFLAGS_IOPL) >> 12;
	if (level > old && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	regs->flags = (regs->flags & ~X86_EFLAGS_IOPL) | ((unsigned long)level << 12);
	return 0;
}

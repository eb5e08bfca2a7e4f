// Per-thread segments: the three TLS slots of the GDT and the FS and GS
// bases of 64-bit programs.
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/personality.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/ldt.h>
#include <asm/msr-index.h>
#include <asm/prctl.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/tss.h>

// Edits a thread's saved descriptors, selectors and bases, and brings the processor in line at
// once when that thread is the running one. Both the thread-area calls and arch_prctl work on the
// same tls_slots array, so a small FS or GS base set by arch_prctl overwrites slot 0 or 1. For
// another task only the saved state changes. Copying slots into a processor's GDT is done with
// interrupts off here, so that the processor number stays right throughout.
extern "C" void load_tls_slots(struct thread_state *t, unsigned int cpu)
{
	u64 *gdt = cpu_gdt_pages[cpu]->gdt;
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_slots[i];
}

// Does no range check of its own: idx through idx + n - 1 must lie within the TLS entries, as
// set_tls_slot ensures for its single record.
extern "C" void store_tls_records(struct task_struct *p, int idx, const struct segment_record *info, int n)
{
	struct thread_state *t = &p->thread;
	// An empty record is stored as 0, the value free_tls_slot takes for a free slot, so writing
	// one releases the entry.
	for (int i = 0; i < n; i++)
		t->tls_slots[idx - GDT_ENTRY_TLS_MIN + i] =
			segment_record_empty(&info[i]) ? 0 : record_to_descriptor(&info[i]);
	if (p == current) {
		unsigned long flags;
		local_irq_save(flags);
		load_tls_slots(t, smp_processor_id());
		local_irq_restore(flags);
	}
}

static int free_tls_slot(void)
{
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		if (!current->thread.tls_slots[i])
			return GDT_ENTRY_TLS_MIN + i;
	return -ESRCH;
}

extern "C" int set_tls_slot(struct task_struct *p, int idx, user_inout<struct segment_record> u_info, int can_allocate)
{
	struct segment_record r;
	if (int err = copy_from(&r, u_info); err)
		return err;
	// An idx of -1 defers to the record; an entry_number of 0xffffffff becomes -1 again and asks
	// for allocation.
	if (idx == -1)
		idx = (int)r.entry_number;
	if (idx == -1 && can_allocate) {
		idx = free_tls_slot();
		if (idx < 0)
			return idx;
		// The chosen number is reported before anything is stored, so a failed copy leaves the
		// slot free.
		const u32 entry = (u32)idx;
		if (int err = copy_to(user_field(u_info, &segment_record::entry_number), &entry); err)
			return err;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	store_tls_records(p, idx, &r, 1);
	return 0;
}

extern "C" int get_tls_slot(struct task_struct *p, int idx, user_inout<struct segment_record> u_info)
{
	if (idx == -1) {
		u32 entry;
		if (int err = copy_from(&entry, user_field(u_info, &segment_record::entry_number)); err)
			return err;
		idx = (int)entry;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	struct segment_record r =
		descriptor_to_record(p->thread.tls_slots[idx - GDT_ENTRY_TLS_MIN], (unsigned int)idx);
	return copy_to(u_info, &r);
}

extern "C" long sys_set_thread_area(user_inout<struct segment_record> u_info)
{
	return set_tls_slot(current, -1, u_info, 1);
}

extern "C" long sys_get_thread_area(user_inout<struct segment_record> u_info)
{
	return get_tls_slot(current, -1, u_info);
}

static unsigned long segment_base_limit(struct task_struct *task)
{
	if (!test_ti_thread_flag(task_thread_info(task), TI_IA32))
		return TASK_SIZE_64;
	return (current->personality & ADDR_LIMIT_3GB) ? TASK_SIZE_32_3GB : TASK_SIZE_32;
}

static u16 live_gs_selector(void)
{
	u16 v;
	__asm__ __volatile__("mov %%gs, %0" : "=r"(v));
	return v;
}

// A base below 4 GB lives in a TLS slot with its selector; a higher one
// in the base register with a null selector.
static long set_segment_base(struct task_struct *task, unsigned long addr, bool gs)
{
	struct thread_state *t = &task->thread;
	bool me = task == current;
	int slot = gs ? 1 : 0;
	u16 sel = gs ? GS_TLS_SEL : FS_TLS_SEL;
	unsigned long flags;
	local_irq_save(flags);
	// A descriptor holds a 32-bit base: 0xffffffff still goes into a slot, 0x100000000 needs the
	// base register.
	if (addr <= 0xfffffffful) {
		t->tls_slots[slot] = flat_data_descriptor((u32)addr);
		if (gs)
			t->gs_sel = sel, t->gs_base = 0;
		else
			t->fs_sel = sel, t->fs_base = 0;
		if (me) {
			// The GDT comes first, because loading a selector makes the processor read its
			// descriptor there.
			load_tls_slots(t, smp_processor_id());
			if (gs)
				native_load_gs_index(sel);
			else
				__asm__ __volatile__("movl %0, %%fs" : : "r"((unsigned int)sel));
		}
	} else {
		if (gs)
			t->gs_sel = 0, t->gs_base = addr;
		else
			t->fs_sel = 0, t->fs_base = addr;
		if (me) {
			if (gs) {
				// The selector is loaded before the base is written, since a segment load can
				// replace the base. In the kernel the user's GS base sits in MSR_KERNEL_GS_BASE;
				// MSR_GS_BASE holds the kernel's own.
				native_load_gs_index(0);
				wrmsr(MSR_KERNEL_GS_BASE, addr);
			} else {
				__asm__ __volatile__("movl %0, %%fs" : : "r"(0u));
				wrmsr(MSR_FS_BASE, addr);
			}
		}
	}
	local_irq_restore(flags);
	return 0;
}

extern "C" long arch_prctl_task(struct task_struct *task, int code, unsigned long addr)
{
	struct thread_state *t = &task->thread;
	bool me = task == current;
	unsigned long base;
	switch (code) {
	case ARCH_SET_GS:
	case ARCH_SET_FS:
		if (addr >= segment_base_limit(task))
			return -EPERM;
		return set_segment_base(task, addr, code == ARCH_SET_GS);
	case ARCH_GET_FS:
		// The saved selector tells where the base lives; without the TLS selector, the running
		// task's is read from the register and another's from its saved state.
		if (t->fs_sel == FS_TLS_SEL)
			base = descriptor_base(t->tls_slots[0]);
		else if (me)
			base = rdmsr(MSR_FS_BASE);
		else
			base = t->fs_base;
		// For the two get codes addr is the user address that receives the base.
		return __put_user_8((void *)addr, base);
	case ARCH_GET_GS:
		if (t->gs_sel == GS_TLS_SEL) {
			base = descriptor_base(t->tls_slots[1]);
		} else if (me && live_gs_selector()) {
			base = rdmsr(MSR_KERNEL_GS_BASE);
		} else {
			base = t->gs_base;
		}
		return __put_user_8((void *)addr, base);
	default:
		return -EINVAL;
	}
}

extern "C" long sys_arch_prctl(int code, unsigned long addr) { return arch_prctl_task(current, code, addr); }

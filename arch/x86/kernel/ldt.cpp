// Local descriptor tables: one per address space, edited by modify_ldt,
// copied at fork and loaded with the address space.
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <quarn/vmalloc.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <asm/pda.h>
#include <asm/tss.h>

#define LDT_READ_MAX 65536
#define LDT_DEFAULT_READ_MAX 128

static void *alloc_ldt_table(unsigned long bytes)
{
	if (bytes <= PAGE_SIZE)
		return (void *)__get_free_page(GFP_KERNEL);
	return vmalloc(bytes);
}

static void free_ldt_table(void *table, int entries)
{
	if ((unsigned long)entries * LDT_ENTRY_SIZE <= PAGE_SIZE)
		free_page((unsigned long)table);
	else
		vfree(table);
}

extern "C" void load_ldt_register(const mm_context_t *pc)
{
	if (!pc->ldt_size) {
		__asm__ __volatile__("lldt %w0" : : "r"(0));
		return;
	}
	u64 base = (u64)pc->ldt, limit = (u64)pc->ldt_size * LDT_ENTRY_SIZE - 1;
	u64 *gdt = cpu_gdt_pages[smp_processor_id()]->gdt;
	gdt[GDT_ENTRY_LDT] = (limit & 0xffff) | ((base & 0xffffff) << 16) | (0x82ull << 40) |
			     (((limit >> 16) & 0xf) << 48) | (((base >> 24) & 0xff) << 56);
	gdt[GDT_ENTRY_LDT + 1] = base >> 32;
	__asm__ __volatile__("lldt %w0" : : "r"(LDT_SELECTOR));
}

static void reload_ldt_here(void *arg)
{
	auto *mm = (struct mm_struct *)arg;
	if (current->active_mm == mm)
		load_ldt_register(&mm->context);
}

static int grow_ldt(struct mm_struct *mm, int count, bool reload)
{
	mm_context_t *pc = &mm->context;
	if (count <= pc->ldt_size)
		return 0;
	count = (count + LDT_ENTRIES_PER_PAGE - 1) & ~(LDT_ENTRIES_PER_PAGE - 1);
	unsigned long bytes = (unsigned long)count * LDT_ENTRY_SIZE;
	void *table = alloc_ldt_table(bytes);
	if (!table)
		return -ENOMEM;
	unsigned long old_bytes = (unsigned long)pc->ldt_size * LDT_ENTRY_SIZE;
	if (old_bytes)
		memcpy(table, pc->ldt, old_bytes);
	memset((char *)table + old_bytes, 0, bytes - old_bytes);
	void *old = pc->ldt;
	int old_count = pc->ldt_size;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	pc->ldt = table;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	pc->ldt_size = count;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	if (reload) {
		load_ldt_register(pc);
		if (!cpus_equal(mm->cpu_vm_mask, cpumask_of_cpu(smp_processor_id())))
			(void)smp_call_function(reload_ldt_here, mm, 1); // processors that went away need none
	}
	if (old_count)
		free_ldt_table(old, old_count);
	return 0;
}

extern "C" int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	mutex_init(&mm->context.lock);
	mm->context.ldt = nullptr;
	mm->context.ldt_size = 0;
	struct mm_struct *old = current->mm;
	if (!old || !old->context.ldt_size)
		return 0;
	mutex_guard guard(old->context.lock);
	if (int err = grow_ldt(mm, old->context.ldt_size, false); err)
		return err;
	memcpy(mm->context.ldt, old->context.ldt, (unsigned long)old->context.ldt_size * LDT_ENTRY_SIZE);
	return 0;
}

extern "C" void free_ldt_state(struct mm_struct *mm)
{
	mm_context_t *pc = &mm->context;
	if (!pc->ldt_size)
		return;
	free_ldt_table(pc->ldt, pc->ldt_size);
	pc->ldt = nullptr;
	pc->ldt_size = 0;
}

static long read_ldt(user_out<u8> ptr, unsigned long bytecount)
{
	struct mm_struct *mm = current->mm;
	if (!mm || !mm->context.ldt_size)
		return 0;
	if (bytecount > LDT_READ_MAX)
		bytecount = LDT_READ_MAX;
	mutex_guard guard(mm->context.lock);
	unsigned long size = (unsigned long)mm->context.ldt_size * LDT_ENTRY_SIZE;
	if (size > bytecount)
		size = bytecount;
	if (int err = copy_to(ptr, (const u8 *)mm->context.ldt, size); err)
		return err;
	if (size != bytecount)
		if (int err = clear_to(ptr.at(size), bytecount - size); err)
			return err;
	return (long)bytecount;
}

static long read_default_ldt(user_out<u8> ptr, unsigned long bytecount)
{
	if (bytecount > LDT_DEFAULT_READ_MAX)
		bytecount = LDT_DEFAULT_READ_MAX;
	if (int err = clear_to(ptr, bytecount); err)
		return err;
	return (long)bytecount;
}

static long write_ldt(user_in<struct segment_record> ptr, unsigned long bytecount, bool oldmode)
{
	struct mm_struct *mm = current->mm;
	struct segment_record r;
	if (bytecount != sizeof(r))
		return -EINVAL;
	if (int err = copy_from(&r, ptr); err)
		return err;
	if (r.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	// A conforming code segment only as a placeholder that is not present.
	if (seg_contents(&r) == 3 && (oldmode || !(r.flags & SEG_NOT_PRESENT)))
		return -EINVAL;
	if (!mm)
		return -EINVAL;
	mutex_guard guard(mm->context.lock);
	if ((int)r.entry_number >= mm->context.ldt_size) {
		if (int err = grow_ldt(mm, (int)r.entry_number + 1, current->mm == mm); err)
			return err;
	}
	u64 d = 0;
	bool cleared = oldmode ? (r.base_addr == 0 && r.limit == 0) : segment_record_empty(&r);
	if (!cleared) {
		if (oldmode)
			r.flags &= ~SEG_USEABLE;
		d = record_to_descriptor(&r);
	}
	((u64 *)mm->context.ldt)[r.entry_number] = d;
	return 0;
}

extern "C" long sys_modify_ldt(int func, user_inout<u8> ptr, unsigned long bytecount)
{
	switch (func) {
	case 0:
		return read_ldt(ptr, bytecount);
	case 1:
		return write_ldt(ptr.as<struct segment_record>(), bytecount, true);
	case 2:
		return read_default_ldt(ptr, bytecount);
	case 0x11:
		return write_ldt(ptr.as<struct segment_record>(), bytecount, false);
	default:
		return -ENOSYS;
	}
}

// The memory-type layer. Page-attribute-table programming and write
// combining are not enabled: no reservation is recorded, every request is
// granted the type it asks for (write-back for "any"), and the processor's
// attribute register keeps the firmware's value.
#include <quarn/bug.h>
#include <quarn/debugfs.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <asm/kdebugfs.h>
#include <asm/cacheflush.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/e820.h>
#include <asm/page.h>

namespace {
int pat_debug_enable;

int __init pat_debug_setup(char *)
{
	pat_debug_enable = 1;
	return 1;
}
__setup("debugpat", pat_debug_setup);

struct memtype {
	u64 start, end;
	unsigned long type;
	struct list_head nd;
};

// Reservations would be recorded here; none are, so the list stays empty.
LIST_HEAD(memtype_list);
DEFINE_SPINLOCK(memtype_lock);

// A private copy of the pos-th reservation (from 1): the list may change
// once the lock is dropped, and show prints outside it.
struct memtype *memtype_copy_nth(s64 pos)
{
	auto *copy = (struct memtype *)kmalloc(sizeof(struct memtype), GFP_KERNEL);
	if (!copy)
		return nullptr;
	spin_guard g(memtype_lock);
	s64 i = 1;
	struct memtype *entry;
	list_for_each_entry(entry, &memtype_list, nd) {
		if (i++ == pos) {
			*copy = *entry;
			return copy;
		}
	}
	kfree(copy);
	return nullptr;
}

// The heading is the record at position 0: output made in start itself is
// dropped when no record follows, and the listing is usually empty.
char memtype_heading;

void *memtype_seq_start(struct seq_file *seq, s64 *pos)
{
	if (*pos == 0)
		return &memtype_heading;
	return memtype_copy_nth(*pos);
}

void *memtype_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	++*pos;
	return memtype_copy_nth(*pos);
}

void memtype_seq_stop(struct seq_file *seq, void *v) {}

int memtype_seq_show(struct seq_file *seq, void *v)
{
	if (v == &memtype_heading) {
		seq_puts(seq, "PAT memtype list:\n");
		return 0;
	}
	auto *print = (struct memtype *)v;
	seq_printf(seq, "%s @ 0x%Lx-0x%Lx\n", memtype_name(print->type), (unsigned long long)print->start,
		   (unsigned long long)print->end);
	kfree(print);
	return 0;
}

const struct seq_operations memtype_seq_ops = {
	.start = memtype_seq_start,
	.stop = memtype_seq_stop,
	.next = memtype_seq_next,
	.show = memtype_seq_show,
};

int memtype_seq_open(struct inode *inode, struct file *file) { return seq_open(file, &memtype_seq_ops); }

const struct file_operations memtype_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = memtype_seq_open,
	.release = seq_release,
};

int __init pat_memtype_list_init(void)
{
	if (!debugfs_create_file("pat_memtype_list", S_IRUSR, arch_debugfs_dir, nullptr, &memtype_fops))
		printk(KERN_WARNING "pat_memtype_list: the debugfs file could not be made\n");
	return 0;
}
late_initcall(pat_memtype_list_init);
} // namespace

EXTERN_C_BEGIN

const char *memtype_name(unsigned long type)
{
	switch (type) {
	case 0:
		return "write-back";
	case _PAGE_PWT:
		return "write-combining";
	case _PAGE_PCD:
		return "uncached-minus";
	case _PAGE_PCD | _PAGE_PWT:
		return "uncached";
	default:
		return "broken";
	}
}

void pat_cpu_init(void) {}

int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type)
{
	BUG_ON(start >= end);
	if (new_type)
		*new_type = req_type == ~0ul ? 0 : req_type & _PAGE_CACHE_MASK;
	return 0;
}

int free_memtype(u64 start, u64 end) { return 0; }

int devmem_range_check(void *file, unsigned long pfn, unsigned long size, unsigned long *prot)
{
	const bool sync = file && (static_cast<struct file *>(file)->f_flags & O_SYNC);
	const u64 start = (u64)pfn << PAGE_SHIFT, end = start + size;
	unsigned long type;
	if (reserve_memtype(start, end, sync ? _PAGE_PCD : ~0ul, &type))
		return 0;
	// The direct mapping must not cache what this mapping does not.
	const bool direct = pfn < low_mapped_end_pfn || (pfn >= (1ul << (32 - PAGE_SHIFT)) && pfn < mapped_end_pfn);
	if (direct && ioremap_apply_cache_attr((unsigned long)__va(start), size, type)) {
		(void)free_memtype(start, end);
		printk(KERN_INFO "%s:%d /dev/mem ioremap_change_attr failed %s for %Lx-%Lx\n", current->comm,
		       current->pid, memtype_name(type), (unsigned long long)start, (unsigned long long)end);
		return 0;
	}
	*prot = (*prot & ~_PAGE_CACHE_MASK) | type;
	return 1;
}

unsigned long devmem_access_prot(void *file, unsigned long pfn, unsigned long size, unsigned long prot)
{
	return prot;
}

void devmem_memtype_check(unsigned long pfn, unsigned long size, unsigned long prot)
{
	u64 start = (u64)pfn << PAGE_SHIFT, end = start + size;
	unsigned long want = prot & _PAGE_CACHE_MASK, got;
	if (reserve_memtype(start, end, want, &got))
		return;
	if (got != want)
		printk(KERN_INFO "%s:%d /dev/mem expected mapping type %s for %Lx-%Lx, got %s\n", current->comm,
		       current->pid, memtype_name(want), (unsigned long long)start, (unsigned long long)end,
		       memtype_name(got));
}

void devmem_memtype_release(unsigned long pfn, unsigned long size)
{
	u64 start = (u64)pfn << PAGE_SHIFT;
	(void)free_memtype(start, start + size);
}

EXTERN_C_END

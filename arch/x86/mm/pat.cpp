// The memory-type layer. Page-attribute-table programming and write
// combining are not enabled: no reservation is recorded, every request is
// granted the type it asks for (write-back for "any"), and the processor's
// attribute register keeps the firmware's value.
#include <quarn/bug.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <asm/cacheflush.h>
#include <asm/pat.h>
#include <asm/pgtable.h>

namespace {
int pat_debug_enable;

int __init pat_debug_setup(char *)
{
	pat_debug_enable = 1;
	return 1;
}
__setup("debugpat", pat_debug_setup);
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

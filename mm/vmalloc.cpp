// The virtual-area allocator: a first-fit search over one address-sorted
// list of areas, and the kernel page-table walks that fill and clear them.
// The vmalloc space is mapped with 4 KiB pages only.
#include <quarn/compiler.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/mm_types.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/page.h>
#include <asm/pgtable.h>

// Set by the machine set-up (arch/x86/kernel/setup.cpp): frames of RAM.
EXTERN_C unsigned long num_physpages;

// The bits of a caller's mask that may steer the allocation of records.
#define GFP_RECLAIM_MASK 0x11ef0u
#define GFP_VMALLOC (GFP_KERNEL | __GFP_HIGHMEM)

EXTERN_C_BEGIN
struct vm_struct *vm_area_list;
// Guards the links of the list and the flags mark_user sets. vmalloc_area_copy holds it for
// reading during its copies, so vm_area_remove cannot unmap an area under it.
DEFINE_RWLOCK(vm_area_list_lock);
EXTERN_C_END

// Page-table pages of the kernel half: zeroed, installed under the lock;
// a table another processor installed meanwhile wins.
static bool table_install(u64 *entry)
{
	if (READ_ONCE(*entry))
		return true;
	// The page is allocated before the spinlock is taken, because GFP_KERNEL may sleep. The entry
	// therefore has to be tested again under the lock.
	unsigned long page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
	if (!page)
		return false;
	spin_lock(&kernel_pgt_lock);
	if (!*entry) {
		WRITE_ONCE(*entry, __pa((void *)page) | _PAGE_TABLE);
		// Zero marks the page as handed to the table, so that only an unused page is freed below.
		page = 0;
	}
	spin_unlock(&kernel_pgt_lock);
	if (page)
		free_pages(page, 0);
	return true;
}

// Walks from the top level down, installing each missing table before the next offset is computed
// from it. On failure the tables already installed stay and serve later calls.
extern "C" pte_t *kernel_pte_alloc(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!table_install(&pgd->pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!table_install(&pud->pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!table_install(&pmd->pmd))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

// A table entry that is not a plain kernel table is reported and dropped.
static bool table_entry_usable(u64 *entry, const char *level)
{
	// One read serves the test and the message, so both speak of the same value.
	u64 v = READ_ONCE(*entry);
	if (!v)
		return false;
	if (table_entry_bad(v)) {
		printk(KERN_ERR "%s:%d: bad %s %p(%016lx).\n", __FILE__, __LINE__, level, entry,
		       (unsigned long)v);
		WRITE_ONCE(*entry, 0);
		return false;
	}
	return true;
}

// The last-level entry of a kernel address, or null where a table is missing.
static pte_t *kernel_pte_lookup(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	// A large entry maps memory directly and has no last-level table beneath it to return.
	if (pmd_none(*pmd) || pmd_large(*pmd))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

// Clears the entries of a range level by level. Where a table is missing or bad the walk jumps
// over the whole span it would cover, so sparse ranges such as a partly mapped area cost little.
// The tables themselves are kept for later mappings.
extern "C" void unmap_vm_range(unsigned long addr, unsigned long size)
{
	unsigned long end = addr + size;
	// The loops end when the address equals the end, not when it passes it, so an empty or wrapped
	// range would run on through foreign entries.
	BUG_ON(addr >= end);
	for (unsigned long a = addr; a != end;) {
		pgd_t *pgd = pgd_offset_k(a);
		unsigned long pgd_end = span_end(a, end, PGDIR_SIZE);
		if (!table_entry_usable(&pgd->pgd, "pgd")) {
			a = pgd_end;
			continue;
		}
		while (a != pgd_end) {
			pud_t *pud = pud_offset(pgd, a);
			unsigned long pud_end = span_end(a, pgd_end, PUD_SIZE);
			if (!table_entry_usable(&pud->pud, "pud")) {
				a = pud_end;
				continue;
			}
			while (a != pud_end) {
				pmd_t *pmd = pmd_offset(pud, a);
				unsigned long pmd_end = span_end(a, pud_end, PMD_SIZE);
				if (!table_entry_usable(&pmd->pmd, "pmd")) {
					a = pmd_end;
					continue;
				}
				for (pte_t *pte = pte_offset_kernel(pmd, a); a != pmd_end; a += PAGE_SIZE, pte++) {
					pte_t old = pte_exchange_clear(pte);
					WARN_ON(!pte_none(old) && !pte_present(old));
				}
			}
		}
	}
	// One flush serves the whole range. Until it is done, processors may still use the old
	// translations, so neither the addresses nor the pages may be reused earlier.
	flush_tlb_all();
}

extern "C" int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***cursor)
{
	unsigned long addr = (unsigned long)area->addr;
	// The area's last page is a guard and stays unmapped, so that running off the end faults.
	unsigned long end = addr + area->size - PAGE_SIZE;
	BUG_ON(addr >= end);
	for (; addr < end; addr += PAGE_SIZE) {
		pte_t *pte = kernel_pte_alloc(addr);
		if (!pte)
			return -ENOMEM;
		WARN_ON(!pte_none(*pte));
		struct page *page = **cursor;
		if (!page)
			return -ENOMEM;
		// The cursor advances only after the entry is set, so after a failure it points at the
		// first page not mapped. Entries already set remain, and the caller has to remove them, as
		// vmap and vmalloc_populate_area do.
		set_pte(pte, pfn_pte(__pa(page_address(page)) >> PAGE_SHIFT, prot));
		(*cursor)++;
	}
	return 0;
}

extern "C" struct vm_struct *get_vm_area_core(unsigned long size, unsigned long flags,
					      unsigned long start, unsigned long end, int node,
					      gfp_t gfp, void *caller)
{
	BUG_ON(in_interrupt()); // the area record and tables are allocated sleeping
	// A device mapping is aligned to its size's power of two, 4 KiB to 512 KiB.
	unsigned long align = 1;
	if (flags & VM_AREA_IOREMAP) {
		u32 low = (u32)size;
		// One above the highest set bit, then held between PAGE_SHIFT and 19: 20 KiB gives bit 15
		// and 32 KiB alignment, while 1 MiB gives 21 and is cut to 512 KiB. __fls has no defined
		// result for zero, hence the test.
		int bit = low ? (int)__fls(low) + 1 : 0;
		if (bit <= PAGE_SHIFT - 1)
			bit = PAGE_SHIFT;
		else if (bit > 19)
			bit = 19;
		align = 1ul << bit;
	}
	size = PAGE_ALIGN(size);
	// Catches a zero request and also one so large that rounding up wrapped to zero.
	if (!size)
		return nullptr;

	// Allocated before the list lock is taken, since kmalloc may sleep; the failure path has to
	// free it.
	auto *area = (struct vm_struct *)kmalloc(sizeof(struct vm_struct), gfp & GFP_RECLAIM_MASK);
	if (!area)
		return nullptr;

	// The guard page is part of the recorded size from here until vm_area_remove takes it off
	// again.
	size += PAGE_SIZE;
	unsigned long addr = ALIGN(start, align);

	write_lock(&vm_area_list_lock);
	struct vm_struct **p = &vm_area_list, *tmp;
	for (; (tmp = *p); p = &tmp->next) {
		unsigned long t = (unsigned long)tmp->addr;
		// An area that begins below the candidate matters only if it reaches it; then the
		// candidate moves to that area's end.
		if (t < addr) {
			if (t + tmp->size >= addr)
				addr = ALIGN(t + tmp->size, align);
			continue;
		}
		if (addr + size < addr)
			goto fail;
		// The gap before this area is large enough. For size 0x3000 from 0x1000, with areas at
		// 0x1000 to 0x3000 and from 0x8000, the candidate moves to 0x3000 and fits, as 0x6000 is
		// not above 0x8000.
		if (addr + size <= t)
			goto found;
		addr = ALIGN(t + tmp->size, align);
		if (addr > end - size)
			goto fail;
	}
	// The list ran out, so the space after the last area is tried; p then refers to the final null
	// link.
	if (addr + size < addr || addr > end - size)
		goto fail;
found:
	// *p is the first area above the chosen range, or null, so linking in front of it keeps the
	// list sorted by address, which the search depends on.
	area->next = *p;
	area->flags = flags;
	area->addr = (void *)addr;
	area->size = size;
	area->pages = nullptr;
	area->nr_pages = 0;
	area->phys_addr = 0;
	area->caller = caller;
	*p = area;
	write_unlock(&vm_area_list_lock);
	return area;

fail:
	write_unlock(&vm_area_list_lock);
	kfree(area);
	if (printk_ratelimit())
		printk(KERN_WARNING
		       "allocation failed: out of vmalloc space - use vmalloc=<size> to increase size.\n");
	return nullptr;
}

extern "C" struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags,
					   unsigned long start, unsigned long end)
{
	// The return address is taken here and not in get_vm_area_core, so that the record names
	// whoever called this function.
	return get_vm_area_core(size, flags, start, end, -1, GFP_KERNEL, __builtin_return_address(0));
}

extern "C" struct vm_struct *get_vm_area_any(unsigned long size, unsigned long flags)
{
	return get_vm_area_core(size, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL,
				__builtin_return_address(0));
}

extern "C" struct vm_struct *get_vm_area_for_caller(unsigned long size, unsigned long flags,
						    void *caller)
{
	return get_vm_area_core(size, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL, caller);
}

extern "C" struct vm_struct *get_vm_area_on_node(unsigned long size, unsigned long flags, int node,
						 gfp_t gfp)
{
	return get_vm_area_core(size, flags, VMALLOC_START, VMALLOC_END, node, gfp,
				__builtin_return_address(0));
}

// Unlinks the area that begins exactly at addr and passes its record to the caller, who must free
// it. An address inside an area matches nothing and gives null.
extern "C" struct vm_struct *vm_area_remove(const void *addr)
{
	write_lock(&vm_area_list_lock);
	struct vm_struct **p = &vm_area_list, *tmp;
	for (; (tmp = *p); p = &tmp->next)
		if (tmp->addr == addr)
			break;
	if (tmp) {
		// Unmapping and the TLB flush happen while the area is still listed and the lock held, so
		// get_vm_area_core cannot give the addresses out again too early.
		unmap_vm_range((unsigned long)tmp->addr, tmp->size);
		*p = tmp->next;
		tmp->size -= PAGE_SIZE;
	}
	write_unlock(&vm_area_list_lock);
	return tmp;
}

extern "C" void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = vm_area_remove(area->addr);
	// The record passed in must be the listed one; freeing any other would leave the caller and
	// the list in disagreement.
	BUG_ON(ret != area);
	kfree(area);
}

static void vunmap_core(const void *addr, bool free_pages_too)
{
	if (!addr)
		return;
	if ((unsigned long)addr & (PAGE_SIZE - 1)) {
		WARN(1, KERN_ERR "Trying to vfree() bad address (%p)\n", addr);
		return;
	}
	struct vm_struct *area = vm_area_remove(addr);
	if (!area) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (free_pages_too) {
		// The mapping is already gone and flushed, so nothing reaches these pages through the old
		// address when they are freed. nr_pages counts only filled slots, even after a failed
		// vmalloc_populate_area.
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			BUG_ON(!area->pages[i]);
			free_pages((unsigned long)page_address(area->pages[i]), 0);
		}
		if (area->flags & VM_AREA_VPAGES)
			vfree(area->pages);
		else
			kfree(area->pages);
	}
	kfree(area);
}

// Unmapping flushes every processor's TLB, which interrupt context cannot wait for.
extern "C" void vfree(const void *addr)
{
	BUG_ON(in_interrupt());
	vunmap_core(addr, true);
}
EXPORT_SYMBOL(vfree);
extern "C" void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	// The pages stay allocated, because they belong to whoever passed them to vmap.
	vunmap_core(addr, false);
}

extern "C" void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	if (count > num_physpages)
		return nullptr;
	struct vm_struct *area =
		get_vm_area_for_caller((unsigned long)count << PAGE_SHIFT, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	struct page **cursor = pages;
	if (map_vm_area(area, prot, &cursor)) {
		// Clears the entries map_vm_area managed to set and frees the record; the pages remain the
		// caller's.
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

// Fills an area with fresh pages and maps them. It takes over the area: on failure the record and
// its addresses are gone, and the caller must not free them again.
extern "C" void *vmalloc_populate_area(struct vm_struct *area, gfp_t gfp, pgprot_t prot, int node,
				       void *caller)
{
	unsigned int nr_pages = (area->size - PAGE_SIZE) >> PAGE_SHIFT;
	unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
	area->nr_pages = nr_pages;

	struct page **pages;
	// With 8-byte pointers and 4 KiB pages, 513 pages need 4104 bytes, so the array gets an area
	// of its own. That nested call needs an array of just two pointers, so the recursion soon
	// ends.
	if (array_size > PAGE_SIZE) {
		pages = (struct page **)vmalloc_node_core(array_size, gfp | __GFP_ZERO, PAGE_KERNEL_DATA,
							  node, caller);
		// Tells vunmap_core to release the array with vfree instead of kfree.
		area->flags |= VM_AREA_VPAGES;
	} else {
		pages = (struct page **)kmalloc(array_size, (gfp & GFP_RECLAIM_MASK) | __GFP_ZERO);
	}
	area->caller = caller;
	area->pages = pages;
	if (!pages) {
		// vfree cannot be used here: nr_pages is already set, and it would read the page list
		// through a null pointer.
		vm_area_remove(area->addr);
		kfree(area);
		return nullptr;
	}

	for (unsigned int i = 0; i < nr_pages; i++) {
		// A killed caller (the OOM killer's choice, often) must give back
		// what it took rather than go on draining memory.
		unsigned long page = fatal_signal_pending(current) ? 0 : __get_free_pages(gfp, 0);
		if (!page) {
			// Slots from i on are empty, and vunmap_core stops with a BUG on a null page, so the
			// count is cut to what was allocated.
			area->nr_pages = i;
			goto fail;
		}
		pages[i] = virt_to_page((void *)page);
	}
	{
		struct page **cursor = pages;
		// If mapping fails, control falls into the failure path with nr_pages complete, and vfree
		// returns all the pages, mapped or not.
		if (!map_vm_area(area, prot, &cursor))
			return area->addr;
	}
fail:
	vfree(area->addr);
	return nullptr;
}

extern "C" void *vmalloc_populate(struct vm_struct *area, gfp_t gfp, pgprot_t prot)
{
	return vmalloc_populate_area(area, gfp, prot, -1, __builtin_return_address(0));
}

extern "C" void *vmalloc_node_core(unsigned long size, gfp_t gfp, pgprot_t prot, int node,
				   void *caller)
{
	size = PAGE_ALIGN(size);
	// A request for more pages than there is RAM could never be filled, so it is refused before
	// any area or page is taken.
	if (!size || (size >> PAGE_SHIFT) > num_physpages)
		return nullptr;
	struct vm_struct *area =
		get_vm_area_core(size, VM_AREA_VMALLOC, VMALLOC_START, VMALLOC_END, node, gfp, caller);
	if (!area)
		return nullptr;
	return vmalloc_populate_area(area, gfp, prot, node, caller);
}

extern "C" void *__vmalloc(unsigned long size, gfp_t gfp, pgprot_t prot)
{
	return vmalloc_node_core(size, gfp, prot, -1, __builtin_return_address(0));
}

extern "C" void *vmalloc(unsigned long size)
{
	return vmalloc_node_core(size, GFP_VMALLOC, PAGE_KERNEL_DATA, -1, __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc);

extern "C" void *vmalloc_node(unsigned long size, int node)
{
	return vmalloc_node_core(size, GFP_VMALLOC, PAGE_KERNEL_DATA, node, __builtin_return_address(0));
}

extern "C" void *vmalloc_32(unsigned long size)
{
	// __GFP_DMA32 limits the data pages to physical addresses below 4 GiB.
	return vmalloc_node_core(size, GFP_KERNEL | __GFP_DMA32, PAGE_KERNEL_DATA, -1,
				 __builtin_return_address(0));
}

extern "C" void *vmalloc_executable(unsigned long size)
{
	return vmalloc_node_core(size, GFP_VMALLOC, PAGE_KERNEL_CODE, -1, __builtin_return_address(0));
}

static void *mark_user(void *addr)
{
	if (!addr)
		return nullptr;
	write_lock(&vm_area_list_lock);
	// The allocators return only an address, so the record has to be found again in the list,
	// under the write lock because its flags change.
	for (struct vm_struct *a = vm_area_list; a; a = a->next)
		if (a->addr == addr)
			a->flags |= VM_AREA_USER;
	write_unlock(&vm_area_list_lock);
	return addr;
}

extern "C" void *vmalloc_user(unsigned long size)
{
	// __GFP_ZERO matters for memory meant to be shown to user space: old kernel data in the pages
	// must not be readable there.
	return mark_user(vmalloc_node_core(size, GFP_VMALLOC | __GFP_ZERO, PAGE_KERNEL_DATA, -1,
					   __builtin_return_address(0)));
}

extern "C" void *vmalloc_32_user(unsigned long size)
{
	return mark_user(vmalloc_node_core(size, GFP_KERNEL | __GFP_DMA32 | __GFP_ZERO,
					   PAGE_KERNEL_DATA, -1, __builtin_return_address(0)));
}

extern "C" struct page *vmalloc_to_page(const void *vaddr)
{
	// Works from the page tables and not from the area list, so a guard page or a hole gives null.
	// The offset within the page does not matter.
	pte_t *pte = kernel_pte_lookup((unsigned long)vaddr);
	if (!pte || !pte_present(*pte))
		return nullptr;
	return virt_to_page(__va(pte_pfn(*pte) << PAGE_SHIFT));
}

extern "C" unsigned long vmalloc_to_pfn(const void *vaddr)
{
	struct page *page = vmalloc_to_page(vaddr);
	return page ? __pa(page_address(page)) >> PAGE_SHIFT : 0;
}

extern "C" struct vm_struct *alloc_vm_area(unsigned long size)
{
	// VM_AREA_IOREMAP also selects the size-based alignment in get_vm_area_core.
	struct vm_struct *area =
		get_vm_area_for_caller(size, VM_AREA_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;
	// Every table of the range exists afterwards; nothing is mapped.
	unsigned long addr = (unsigned long)area->addr, end = addr + area->size - PAGE_SIZE;
	for (; addr < end; addr += PAGE_SIZE) {
		if (!kernel_pte_alloc(addr)) {
			free_vm_area(area);
			return nullptr;
		}
	}
	// Its caller may touch it with another address space loaded, where a
	// fault could not be taken.
	vmalloc_sync_directories();
	return area;
}

// The walk of the kernel-memory device: holes read as zeros (and swallow
// writes); bytes past the last area are not produced.
static long vmalloc_area_copy(char *buf, char *addr, unsigned long count, bool write)
{
	// Clips a count that would run past the top of the address space: for the last 0x1000 bytes
	// and a count of 0x3000 the sum wraps to 0x2000, and the count becomes 0x1000.
	if ((unsigned long)addr + count < count)
		count = -(unsigned long)addr;
	char *start = buf;
	read_lock(&vm_area_list_lock);
	for (struct vm_struct *a = vm_area_list; count && a; a = a->next) {
		// The end leaves out the guard page, which is unmapped and must not be touched; it counts
		// as part of the hole before the next area.
		char *vaddr = (char *)a->addr, *vend = vaddr + a->size - PAGE_SIZE;
		if (addr >= vend)
			continue;
		// Steps through the hole before this area. Starting 16 bytes below it with a count of 100
		// yields 16 zeros, then up to 84 bytes of the area.
		while (addr < vaddr && count) {
			if (!write)
				*buf = 0;
			buf++;
			addr++;
			count--;
		}
		// If the hole used up the count, n is 0 and the copy does nothing.
		unsigned long n = min((unsigned long)(vend - addr), count);
		if (write)
			memcpy(addr, buf, n);
		else
			memcpy(buf, addr, n);
		buf += n;
		addr += n;
		count -= n;
	}
	read_unlock(&vm_area_list_lock);
	// The distance moved in the buffer, holes included; 0 when addr lies past the last area.
	return buf - start;
}

extern "C" long vmalloc_area_read(char *buf, const char *addr, unsigned long count)
{
	return vmalloc_area_copy(buf, const_cast<char *>(addr), count, false);
}

extern "C" long vmalloc_area_write(const char *buf, char *addr, unsigned long count)
{
	return vmalloc_area_copy(const_cast<char *>(buf), addr, count, true);
}

static const struct {
	unsigned long flag;
	const char *word;
} vm_flag_words[] = {
	{VM_AREA_IOREMAP, " ioremap"}, {VM_AREA_VMALLOC, " vmalloc"}, {VM_AREA_VMAP, " vmap"},
	{VM_AREA_USER, " user"},       {VM_AREA_VPAGES, " vpages"},
};

extern "C" int vmallocinfo_show_line(const struct vm_struct *v, char *buf, int size)
{
	// The size of a listed area still includes its guard page, so the range and length printed are
	// one page more than was asked for.
	int n = scnprintf(buf, size, "0x%p-0x%p %7ld", v->addr, (char *)v->addr + v->size,
			  (long)v->size);
	if (v->caller) {
		char sym[256];
		sprint_symbol(sym, (unsigned long)v->caller);
		// scnprintf returns what it really stored, without the terminator, so for a positive size
		// n stays below it and each later piece is cut off instead of overrunning buf.
		n += scnprintf(buf + n, size - n, " %s", sym);
	}
	if (v->nr_pages)
		n += scnprintf(buf + n, size - n, " pages=%d", v->nr_pages);
	if (v->phys_addr)
		n += scnprintf(buf + n, size - n, " phys=%lx", v->phys_addr);
	for (const auto &f : vm_flag_words)
		if (v->flags & f.flag)
			n += scnprintf(buf + n, size - n, "%s", f.word);
	n += scnprintf(buf + n, size - n, "\n");
	return n;
}

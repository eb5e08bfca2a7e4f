// Page attributes on the running kernel's own tables: large direct-mapping
// pages split or kept, the counters that follow them, the refusals, and
// the type a /dev/mem range gives the direct mapping.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/pat.h>
#include <asm/page.h>
#include <asm/pgtable.h>

extern "C" char __start_rodata[], __end_rodata[];

namespace {

constexpr unsigned int large_order = 9; // one 2 MiB page

bool is_large(struct page *p)
{
	int level;
	pte_t *e = lookup_address((unsigned long)page_address(p), &level);
	return e && level == 2;
}

// A 2 MiB block whose direct mapping is still one large page. A block an
// earlier split left in small pages can come back from the allocator: it
// is held aside and another taken.
struct large_block {
	static constexpr int tries = 4;
	struct page *page = nullptr;
	struct page *held[tries] = {};
	large_block()
	{
		for (int i = 0; i < tries && !page; i++) {
			struct page *p = alloc_pages(GFP_KERNEL_NORMAL, large_order);
			if (!p)
				break;
			if (is_large(p))
				page = p;
			else
				held[i] = p;
		}
		if (!page)
			for (int i = 0; i < tries && !page; i++)
				if (held[i]) {
					page = held[i];
					held[i] = nullptr;
				}
	}
	unsigned long addr() const { return (unsigned long)page_address(page); }
	~large_block()
	{
		if (page)
			__free_pages(page, large_order);
		for (struct page *p : held)
			if (p)
				__free_pages(p, large_order);
	}
};

bool mapped_large(struct ktest *t, unsigned long addr)
{
	int level;
	pte_t *e = lookup_address(addr, &level);
	if (!e || level != 2) {
		ktest_fail(t, __FILE__, __LINE__, "%lx: level %d, not a 2 MiB page", addr, level);
		return false;
	}
	return true;
}

void uncached_page_splits_large_page(struct ktest *t)
{
	large_block b;
	KEXPECT(t, b.page);
	if (!b.page || !mapped_large(t, b.addr()))
		return;
	unsigned long addr = b.addr() + 5 * PAGE_SIZE;
	unsigned long kb4 = directmap_counts[1] << 2, kb2m = directmap_counts[2] << 11;
	KEXPECT_EQ(t, set_memory_uc(addr, 1), 0);
	KEXPECT_EQ(t, (long)(directmap_counts[1] << 2) - (long)kb4, 2048);
	KEXPECT_EQ(t, (long)(directmap_counts[2] << 11) - (long)kb2m, -2048);
	int level;
	pte_t *e = lookup_address(addr, &level);
	KEXPECT_EQ(t, level, 1);
	KEXPECT(t, e && (pte_val(*e) & _PAGE_PCD));
	pte_t *next = lookup_address(addr + PAGE_SIZE, &level);
	KEXPECT(t, next && !(pte_val(*next) & _PAGE_CACHE_MASK));
	// The memory stays usable through the uncached mapping.
	memset((void *)addr, 0x6b, PAGE_SIZE);
	KEXPECT_EQ(t, ((u8 *)addr)[100], 0x6b);
	KEXPECT_EQ(t, set_memory_wb(addr, 1), 0);
	KEXPECT(t, !(pte_val(*e) & _PAGE_CACHE_MASK));
	// A second change inside the split page splits nothing more.
	kb4 = directmap_counts[1];
	KEXPECT_EQ(t, set_memory_uc(addr + PAGE_SIZE, 2), 0);
	KEXPECT_EQ(t, set_memory_wb(addr + PAGE_SIZE, 2), 0);
	KEXPECT_EQ(t, directmap_counts[1], kb4);
}

void executable_whole_large_page_stays_large(struct ktest *t)
{
	large_block b;
	KEXPECT(t, b.page);
	if (!b.page || !mapped_large(t, b.addr()))
		return;
	unsigned long n4k = directmap_counts[1], n2m = directmap_counts[2];
	int level;
	pte_t *e = lookup_address(b.addr(), &level);
	bool had_nx = pte_val(*e) & _PAGE_NX;
	KEXPECT_EQ(t, set_memory_x(b.addr(), 512), 0);
	KEXPECT(t, mapped_large(t, b.addr()));
	KEXPECT(t, !(pte_val(*e) & _PAGE_NX));
	if (had_nx) {
		KEXPECT_EQ(t, set_memory_nx(b.addr(), 512), 0);
		KEXPECT(t, pte_val(*e) & _PAGE_NX);
	}
	KEXPECT(t, mapped_large(t, b.addr()));
	KEXPECT_EQ(t, directmap_counts[1], n4k);
	KEXPECT_EQ(t, directmap_counts[2], n2m);
}

void vmalloc_guard_page_refused(struct ktest *t)
{
	void *v = vmalloc(PAGE_SIZE);
	KEXPECT(t, v);
	if (!v)
		return;
	ktest_capture_start();
	int err = set_memory_ro((unsigned long)v + PAGE_SIZE, 1);
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, err, -EINVAL);
	KEXPECT_STR_CONTAINS(t, log, "CPA: called for zero pte. vaddr = ");
	vfree(v);
}

// A vmalloc page's change reaches its frame's direct-mapping alias.
void vmalloc_change_reaches_direct_alias(struct ktest *t)
{
	void *v = vmalloc(PAGE_SIZE);
	KEXPECT(t, v);
	if (!v)
		return;
	int level;
	pte_t *e = lookup_address((unsigned long)v, &level);
	unsigned long alias = (unsigned long)__va(pte_pfn(*e) << PAGE_SHIFT);
	KEXPECT_EQ(t, set_memory_ro((unsigned long)v, 1), 0);
	pte_t *a = lookup_address(alias, &level);
	KEXPECT(t, !(pte_val(*e) & _PAGE_RW));
	KEXPECT(t, a && level == 1 && !(pte_val(*a) & _PAGE_RW));
	KEXPECT_EQ(t, set_memory_rw((unsigned long)v, 1), 0);
	KEXPECT(t, pte_val(*e) & _PAGE_RW);
	KEXPECT(t, pte_val(*a) & _PAGE_RW);
	vfree(v);
}

// Read-only data is never made writable, whatever the request.
void rodata_stays_read_only(struct ktest *t)
{
	unsigned long page = ((unsigned long)__start_rodata + PAGE_SIZE - 1) & PAGE_MASK;
	if (page + PAGE_SIZE > (unsigned long)__end_rodata)
		return;
	KEXPECT_EQ(t, set_memory_rw(page, 1), 0);
	int level;
	pte_t *e = lookup_address(page, &level);
	KEXPECT(t, e && !(pte_val(*e) & _PAGE_RW));
}

// Start-up leaves the first 2 MiB of the direct mapping in 4 KiB pages,
// unless 1 GiB pages map it.
void first_two_mib_in_small_pages(struct ktest *t)
{
	if (directmap_gbpages)
		return;
	static const unsigned long pages[] = {0, 0x9f000, 0x100000, PMD_SIZE - PAGE_SIZE};
	for (unsigned long phys : pages) {
		int level;
		pte_t *e = lookup_address((unsigned long)__va(phys), &level);
		KEXPECT(t, e != nullptr);
		KEXPECT_EQ(t, level, 1);
	}
	KEXPECT(t, directmap_counts[1] >= PMD_SIZE / PAGE_SIZE);
}

// A /dev/mem mapping opened with O_SYNC is granted uncached-minus, and
// the direct mapping of its frames follows; without O_SYNC both go back
// to write-back.
void devmem_range_sets_direct_mapping_type(struct ktest *t)
{
	struct page *p = alloc_page(GFP_KERNEL_NORMAL);
	KEXPECT(t, p);
	if (!p)
		return;
	static struct file f;
	const unsigned long addr = (unsigned long)page_address(p), pfn = page_to_pfn(p);
	struct {
		unsigned int f_flags;
		unsigned long prot_before, cache_after;
	} cases[] = {
		{O_SYNC, _PAGE_PWT, _PAGE_PCD},
		{0, _PAGE_PCD | _PAGE_PWT, 0},
	};
	for (auto &c : cases) {
		f.f_flags = c.f_flags;
		unsigned long prot = _PAGE_PRESENT | c.prot_before;
		KEXPECT_EQ(t, devmem_range_check(&f, pfn, PAGE_SIZE, &prot), 1);
		KEXPECT_EQ(t, prot, _PAGE_PRESENT | c.cache_after);
		int level;
		pte_t *e = lookup_address(addr, &level);
		KEXPECT(t, e && (pte_val(*e) & _PAGE_CACHE_MASK) == c.cache_after);
	}
	__free_page(p);
}

} // namespace

KTEST_SUITE(cpa, "cpa", KTEST_LATE,
	    {"an uncached page splits its large page", uncached_page_splits_large_page},
	    {"an executable whole large page stays large", executable_whole_large_page_stays_large},
	    {"a vmalloc guard page is refused", vmalloc_guard_page_refused},
	    {"a vmalloc change reaches the direct alias", vmalloc_change_reaches_direct_alias},
	    {"read-only data stays read-only", rodata_stays_read_only},
	    {"the first 2 MiB are mapped in 4 KiB pages", first_two_mib_in_small_pages},
	    {"a /dev/mem range sets the direct mapping's type", devmem_range_sets_direct_mapping_type});

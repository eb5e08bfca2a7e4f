// The retained RAM disk goes back to the page allocator once, and only
// its own pages do.
#include <quarn/initrd.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>

extern "C" char _text[], _etext[];

namespace {

void only_the_ram_disk_is_freed_once(struct ktest *t)
{
	const unsigned long before = totalram_pages;
	free_pakel_mem((unsigned long)_text, (unsigned long)_etext);
	KEXPECT_EQ(t, totalram_pages, before);
	if (!pakel_start)
		return;
	const unsigned long first = pakel_start & PAGE_MASK, last = PAGE_ALIGN(pakel_end);
	// A range wider than the disk frees the disk's pages alone.
	free_pakel_mem(first - PAGE_SIZE, last + PAGE_SIZE);
	KEXPECT_EQ(t, totalram_pages - before, (last - PAGE_ALIGN(pakel_start)) / PAGE_SIZE);
	const unsigned long after = totalram_pages;
	free_pakel_mem(first, last);
	KEXPECT_EQ(t, totalram_pages, after);
}

} // namespace

KTEST_SUITE(pakel, "pakel", KTEST_LATE, {"only the RAM disk is freed, once", only_the_ram_disk_is_freed_once});

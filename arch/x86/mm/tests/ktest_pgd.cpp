// The list of address-space directories and the propagation of the
// reference directory's vmalloc-area entries into them.
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <asm/page.h>
#include <asm/pgtable.h>

namespace {

void vmalloc_entries_reach_listed_directories(struct ktest *t)
{
	const unsigned int slot = pgd_index(VMALLOC_START);
	const pgd_t ref = init_level4_pgt[slot];
	KEXPECT(t, !pgd_none(ref));
	pgd_t *pgd = page_directory_alloc(nullptr);
	KEXPECT(t, pgd);
	if (!pgd)
		return;
	KEXPECT_EQ(t, pgd_val(pgd[slot]), pgd_val(ref));
	// as if the slot's table had been made after this directory
	set_pgd(&pgd[slot], __pgd(0));
	vmalloc_sync_directories();
	KEXPECT_EQ(t, pgd_val(pgd[slot]), pgd_val(ref));
	// the user half and the slots outside the area are left alone
	KEXPECT_EQ(t, pgd_val(pgd[0]), 0ul);
	KEXPECT_EQ(t, pgd_val(pgd[pgd_index(PAGE_OFFSET)]), pgd_val(init_level4_pgt[pgd_index(PAGE_OFFSET)]));
	set_pgd(&pgd[slot], __pgd(0));
	// the older name, used when a die notifier is registered, does the same
	sync_kernel_mappings();
	KEXPECT_EQ(t, pgd_val(pgd[slot]), pgd_val(ref));
	page_directory_free(nullptr, pgd);
}

} // namespace

KTEST_SUITE(pgd, "pgd", KTEST_LATE,
	    {"vmalloc entries reach listed directories", vmalloc_entries_reach_listed_directories});

// Huge-page pools on the real page allocator: shrinking below the pages
// promised leaves surplus that goes once given back, and surplus pages
// within the overcommit limit, all or nothing. A middle table two spaces
// share outlives the region of the one that goes first.
#include "mm_harness.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/hugetlb.h>
#include <quarn/ktest.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <asm/pgtable.h>

namespace {

struct pool_counts {
	unsigned long total, free_pages, resv, surplus;
};

bool counts_are(struct hstate *h, pool_counts c)
{
	return h->nr_huge_pages == c.total && h->free_huge_pages == c.free_pages && h->resv_huge_pages == c.resv &&
	       h->surplus_huge_pages == c.surplus;
}

void shrink_below_promised_pages_leaves_surplus(struct ktest *t)
{
	struct hstate *h = hugetlb_default_hstate();
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 4), 4);
	KEXPECT_EQ(t, hugetlb_acct_pages(h, 2), 0);
	KEXPECT(t, counts_are(h, {4, 4, 2, 0}));
	// Two free pages go now; the two promised stay, marked surplus.
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 0), 0);
	KEXPECT(t, counts_are(h, {2, 2, 2, 2}));
	// Growing again turns surplus back into persistent pages first.
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 1), 1);
	KEXPECT(t, counts_are(h, {2, 2, 2, 1}));
	KEXPECT_EQ(t, hugetlb_acct_pages(h, -2), 0);
	KEXPECT(t, counts_are(h, {1, 1, 0, 0}));
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 0), 0);
	KEXPECT(t, counts_are(h, {0, 0, 0, 0}));
}

void surplus_within_the_overcommit_limit(struct ktest *t)
{
	struct hstate *h = hugetlb_default_hstate();
	unsigned long saved = h->nr_overcommit_huge_pages;
	h->nr_overcommit_huge_pages = 2;
	KEXPECT_EQ(t, hugetlb_acct_pages(h, 2), 0);
	KEXPECT(t, counts_are(h, {2, 2, 2, 2}));
	// One more than the limit allows: nothing is taken.
	KEXPECT_EQ(t, hugetlb_acct_pages(h, 1), -ENOMEM);
	KEXPECT(t, counts_are(h, {2, 2, 2, 2}));
	KEXPECT_EQ(t, hugetlb_acct_pages(h, -2), 0);
	KEXPECT(t, counts_are(h, {0, 0, 0, 0}));
	h->nr_overcommit_huge_pages = saved;
}

// A 1 GiB block of its own for the shared regions.
constexpr unsigned long share_at = 64ul << 30;

struct vm_area_struct *map_shared(struct mm_struct *mm, struct file *file)
{
	constexpr unsigned long flags =
		VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE | VM_HUGETLB;
	struct vm_area_struct *vma = test_vma_add(mm, share_at, share_at + PUD_SIZE, flags, &hugetlb_vm_ops);
	vma->vm_pgoff = 0;
	vma->vm_file = get_file(file);
	vma_file_mapping_lock(file);
	vma_file_mapping_link(vma);
	vma_file_mapping_unlock(file);
	return vma;
}

pmd_t *middle_table(struct mm_struct *mm)
{
	pgd_t *pgd = (pgd_t *)mm->pgd + pgd_index(share_at);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, share_at);
	return pud_present(*pud) && !pud_large(*pud) ? pud_table(*pud) : nullptr;
}

struct share_run {
	struct file *file;
	struct mm_struct *maker;
	struct vm_area_struct *maker_vma;
	pmd_t *table;
};

// The maker's region goes after it emptied its table and the joiner took
// the table: the joiner keeps it with its entry, the maker lets go.
void joiner_after_the_makers_unmap(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *run = (struct share_run *)arg;
	struct vm_area_struct *vma = map_shared(mm, run->file);
	KEXPECT_EQ(t, hugetlb_handle_fault(mm, vma, share_at + PMD_SIZE, 1), 0);
	KEXPECT(t, middle_table(mm) == run->table);
	KEXPECT_EQ(t, page_count(virt_to_page(run->table)), 2);
	struct mm_struct *maker = run->maker;
	{
		write_guard g(maker->mmap_sem);
		maker->vma_list = nullptr;
		maker->vma_tree = RB_ROOT;
		maker->vma_cache = nullptr;
		maker->map_count = 0;
		struct mmu_gather *tlb = tlb_gather_begin(maker, 0);
		free_region_tables(&tlb, run->maker_vma, 0, 0);
		tlb_gather_finish(tlb, share_at, share_at + PUD_SIZE);
		(void)vma_free_one(run->maker_vma);
	}
	KEXPECT(t, !middle_table(maker));
	KEXPECT(t, middle_table(mm) == run->table);
	KEXPECT_EQ(t, page_count(virt_to_page(run->table)), 1);
	KEXPECT(t, hugetlb_entry_present(vma, share_at + PMD_SIZE));
}

void maker_of_a_shared_table(struct ktest *t, struct mm_struct *mm, void *arg)
{
	struct share_run *run = (struct share_run *)arg;
	struct vm_area_struct *vma = map_shared(mm, run->file);
	KEXPECT_EQ(t, hugetlb_handle_fault(mm, vma, share_at, 1), 0);
	run->table = middle_table(mm);
	KEXPECT(t, run->table && page_count(virt_to_page(run->table)) == 1);
	// Alone in its table, the maker empties it and keeps it.
	(void)zap_page_range(vma, share_at, PUD_SIZE, nullptr);
	KEXPECT(t, middle_table(mm) == run->table && !pmd_val(run->table[0]));
	run->maker = mm;
	run->maker_vma = vma;
	mm_harness_run(t, joiner_after_the_makers_unmap, run);
}

void shared_table_outlives_the_first_region(struct ktest *t)
{
	struct hstate *h = hugetlb_default_hstate();
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 2), 2);
	struct share_run run = {};
	run.file = hugetlbfs_file_create("ktest_shared_table", 2 * PMD_SIZE);
	KEXPECT(t, !IS_ERR(run.file));
	if (!IS_ERR(run.file)) {
		mm_harness_run(t, maker_of_a_shared_table, &run);
		fput(run.file);
		shm_unlock_user_pages(2 * PMD_SIZE, current->user);
	}
	KEXPECT(t, counts_are(h, {2, 2, 0, 0}));
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 0), 0);
}

} // namespace

KTEST_SUITE(hugetlb, "hugetlb", KTEST_LATE,
	    {"shrink below promised pages leaves surplus", shrink_below_promised_pages_leaves_surplus},
	    {"surplus within the overcommit limit", surplus_within_the_overcommit_limit},
	    {"shared table outlives the first region", shared_table_outlives_the_first_region});

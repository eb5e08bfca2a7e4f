// The region index, the merge rule, the free-range searches and the
// commitment check, over a fake address space.
// The slab allocator over fake pages (fake_pages.cpp; its header clashes with mm.h).
void slab_test_boot(int cpus, const char *slub_debug_option = nullptr);
#include "host_shims.h"
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/rmap.h>
#include <quarn/mman.h>
#include <quarn/pagevec.h>
#include <quarn/errno.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/vmstat.h>

// The page allocator's totals, set by the commitment tests.
unsigned long totalram_pages;
unsigned long total_reserve_pages;
struct page *host_vmemmap;
atomic64_t vm_stat[NR_VM_ZONE_STAT_ITEMS];

// One thread: the address space's semaphore never waits.
extern "C" void down_write(struct rwsem *) {}
extern "C" void up_write(struct rwsem *) {}
extern "C" void __might_sleep(const char *, int) {}
// Zeros instead of random bytes, so whatever is derived from them comes out the same on each run.
extern "C" void get_random_bytes(void *buf, int n) { __builtin_memset(buf, 0, n); }
// The LRU code's per-processor batches, kept out of this test: committed
// pages are counted at once and nothing is deferred.
extern "C" void vm_commit_account(long pages) { atomic64_add(pages, &vm_committed_space); }
// Shared anonymous regions are not made here.
extern "C" int shmem_zero_mapping_setup(struct vm_area_struct *) { return -ENODEV; }
extern "C" void lru_drain_local(void) {}
// No huge-page pool in these tests.
extern "C" unsigned long hugetlb_total_page_count(void) { return 0; }

namespace {

constexpr unsigned long K = 4096;
constexpr unsigned long anon_rw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

// Puts a fresh address space and signal record in place of the current task's for the life of the
// object, so a test does not see the regions of another.
struct space {
	struct mm_struct mm {};
	struct mm_struct *saved;
	struct signal_struct sig {};
	struct signal_struct *saved_sig;
	space()
	{
		slab_test_boot(1);
		vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, 0, nullptr);
		mm.vma_tree = RB_ROOT;
		mm.cached_hole_size = ~0ul;
		mm.free_area_cache = TASK_UNMAPPED_BASE;
		mm.mmap_base = TASK_UNMAPPED_BASE;
		mm.get_unmapped_area_fn = arch_get_unmapped_area;
		mm.unmap_area_fn = unmap_area_bottomup;
		saved = current->mm;
		current->mm = &mm;
		saved_sig = current->signal;
		current->signal = &sig;
		for (auto &r : sig.rlim)
			r.rlim_cur = r.rlim_max = RLIM_INFINITY;
	}
	~space()
	{
		// Torn down while mm is still the current space; a test that gave a region a fake file
		// must have cleared vm_file by now.
		mm_release_mappings(&mm);
		current->mm = saved;
		current->signal = saved_sig;
	}
	// A region linked directly, as exec does.
	struct vm_area_struct *add(unsigned long start, unsigned long end, unsigned long flags = anon_rw,
				   const struct vm_operations *ops = nullptr)
	{
		auto *v = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
		v->vm_mm = &mm;
		v->vm_start = start;
		v->vm_end = end;
		v->vm_flags = flags;
		v->vm_ops = ops;
		// Zeroed memory is not an empty list: the head has to point at itself before list code may
		// touch it.
		INIT_LIST_HEAD(&v->anon_vma_node);
		EXPECT_EQ(insert_vma(&mm, v), 0);
		return v;
	}
	// Counts by walking the linked list and checks the result against map_count, so each use also
	// catches a list and a counter that have drifted apart.
	int regions()
	{
		int n = 0;
		for (struct vm_area_struct *v = mm.vma_list; v; v = v->vm_next)
			n++;
		EXPECT_EQ(n, mm.map_count);
		return n;
	}
};

void no_close(struct vm_area_struct *) {}
const struct vm_operations with_close = {.close = no_close};

TEST(vma_try_merge, filling_a_hole_leaves_one_region)
{
	space s;
	struct vm_area_struct *low = s.add(0x10000, 0x12000);
	s.add(0x13000, 0x15000);
	ASSERT_EQ(s.regions(), 2);
	// The hole is the one page 0x12000-0x13000, and its offset 0x12 is that address divided by
	// 4096. It touches both neighbours, so low grows to 0x15000 and the upper region's record goes
	// away.
	struct vm_area_struct *m = vma_try_merge(&s.mm, low, 0x12000, 0x13000, anon_rw, nullptr, nullptr, 0x12);
	EXPECT_EQ(m, low);
	EXPECT_EQ(s.regions(), 1);
	EXPECT_EQ(low->vm_start, 0x10000ul);
	EXPECT_EQ(low->vm_end, 0x15000ul);
	EXPECT_EQ(find_vma(&s.mm, 0x14fff), low);
}

TEST(vma_try_merge, close_operation_or_special_bit_never_merges)
{
	struct row {
		const char *name;
		unsigned long flags;
		const struct vm_operations *ops;
	} rows[] = {
		{"close operation", anon_rw, &with_close},
		{"VM_IO", anon_rw | VM_IO, nullptr},
		{"VM_PFNMAP", anon_rw | VM_PFNMAP, nullptr},
		{"VM_DONTEXPAND", anon_rw | VM_DONTEXPAND, nullptr},
		{"VM_RESERVED", anon_rw | VM_RESERVED, nullptr},
	};
	for (const row &r : rows) {
		space s;
		struct vm_area_struct *low = s.add(0x10000, 0x12000, r.flags, r.ops);
		// The new range has the same flags as low, so a refusal comes from the special bit or the
		// close operation and not from a mismatch.
		EXPECT_EQ(vma_try_merge(&s.mm, low, 0x12000, 0x13000, r.flags, nullptr, nullptr, 0x12), nullptr)
			<< r.name;
		EXPECT_EQ(s.regions(), 1) << r.name;
		EXPECT_EQ(low->vm_end, 0x12000ul) << r.name;
	}
}

TEST(vma_try_merge, different_file_offsets_do_not_merge)
{
	space s;
	static struct address_space mapping;
	prio_tree_init();
	INIT_RAW_PRIO_TREE_ROOT(&mapping.i_mmap);
	static struct file file;
	file.f_mapping = &mapping;
	struct file *f = &file;
	struct vm_area_struct *low = s.add(0x10000, 0x12000);
	low->vm_file = f;
	low->vm_pgoff = 0;
	// add() linked the region while it had no file, so it is put into the mapping's tree by hand.
	// The merge below changes its end, and the unlink must still leave the tree empty.
	vma_prio_tree_insert_region(low, &mapping.i_mmap);
	// low maps file pages 0 and 1, so the page at 0x12000 continues it at offset 2; offset 5 would
	// leave a gap in the file.
	EXPECT_EQ(vma_try_merge(&s.mm, low, 0x12000, 0x13000, anon_rw, nullptr, f, 5), nullptr);
	EXPECT_EQ(vma_try_merge(&s.mm, low, 0x12000, 0x13000, anon_rw, nullptr, f, 2), low);
	EXPECT_EQ(low->vm_end, 0x13000ul);
	vma_prio_tree_unlink(low, &mapping.i_mmap);
	EXPECT_TRUE(prio_tree_empty(&mapping.i_mmap));
	low->vm_file = nullptr; // the fake file holds no reference to drop
}

TEST(find_vma, hole_gives_next_region_and_top_gives_none)
{
	space s;
	s.add(0x10000, 0x12000);
	struct vm_area_struct *high = s.add(0x20000, 0x22000);
	EXPECT_EQ(find_vma(&s.mm, 0x15000), high);
	EXPECT_EQ(find_vma(&s.mm, 0x22000), nullptr);
	struct vm_area_struct *prev;
	EXPECT_EQ(find_vma_and_prev(&s.mm, 0x15000, &prev), high);
	EXPECT_EQ(prev, s.mm.vma_list);
}

TEST(vma_split, refused_at_max_map_count)
{
	space s;
	struct vm_area_struct *v = s.add(0x10000, 0x14000);
	int saved = max_map_count;
	max_map_count = 1;
	EXPECT_EQ(vma_split(&s.mm, v, 0x12000, 0), -ENOMEM);
	EXPECT_EQ(s.regions(), 1);
	max_map_count = saved;
	EXPECT_EQ(vma_split(&s.mm, v, 0x12000, 0), 0);
	EXPECT_EQ(s.regions(), 2);
	EXPECT_EQ(v->vm_end, 0x12000ul);
	EXPECT_EQ(v->vm_next->vm_pgoff, v->vm_pgoff + 2);
}

TEST(do_munmap, middle_of_a_region_leaves_two)
{
	space s;
	// Set by hand to the region's four pages, since linking it through add() does not count them;
	// unmapping one page must bring this to 3.
	s.mm.total_vm = 4;
	s.add(0x10000, 0x14000);
	EXPECT_EQ(do_munmap(&s.mm, 0x11000, K), 0);
	ASSERT_EQ(s.regions(), 2);
	EXPECT_EQ(s.mm.vma_list->vm_end, 0x11000ul);
	EXPECT_EQ(s.mm.vma_list->vm_next->vm_start, 0x12000ul);
	EXPECT_EQ(s.mm.total_vm, 3ul);
	EXPECT_EQ(do_munmap(&s.mm, 0x11001, K), -EINVAL);
	EXPECT_EQ(do_munmap(&s.mm, 0x40000, K), 0); // no region there
}

TEST(free_range_search, map_32bit_window_and_its_enomem)
{
	space s;
	unsigned long a = arch_get_unmapped_area(nullptr, 0, 16 * K, 0, MAP_32BIT);
	EXPECT_EQ(a, MAP_32BIT_WINDOW_START);
	// Fills the whole window. The rest of the address space is still empty, yet the request must
	// fail rather than land outside the window.
	s.add(MAP_32BIT_WINDOW_START, MAP_32BIT_WINDOW_END);
	EXPECT_EQ(arch_get_unmapped_area(nullptr, 0, 16 * K, 0, MAP_32BIT), (unsigned long)-ENOMEM);
	EXPECT_EQ(arch_get_unmapped_area(nullptr, 0, MAP_32BIT_WINDOW_END + K, 0, MAP_32BIT),
		  (unsigned long)-ENOMEM);
}

TEST(free_range_search, restarts_once_from_the_range_start)
{
	space s;
	// The cache points near the top; the only hole is at the bottom.
	s.mm.free_area_cache = TASK_SIZE - 4 * K;
	// Four pages remain above the cached address and sixteen are wanted, so the search has to wrap
	// to the range start. The cache then moves to just past the range it found.
	unsigned long a = arch_get_unmapped_area(nullptr, 0, 16 * K, 0, 0);
	EXPECT_EQ(a, TASK_UNMAPPED_BASE);
	EXPECT_EQ(s.mm.free_area_cache, TASK_UNMAPPED_BASE + 16 * K);
}

TEST(free_range_search, top_down_falls_back_to_bottom_up)
{
	space s;
	s.mm.mmap_base = 0x100000;
	s.mm.free_area_cache = s.mm.mmap_base;
	s.mm.get_unmapped_area_fn = arch_get_unmapped_area_topdown;
	s.mm.unmap_area_fn = unmap_area_topdown;
	s.add(0x10000, 0x100000); // nothing free below the base beyond 64 KiB
	// 0x20000 is 128 KiB, twice what is left under the region, so nothing fits below the base.
	unsigned long a = arch_get_unmapped_area_topdown(nullptr, 0, 0x20000, 0, 0);
	EXPECT_EQ(a, TASK_UNMAPPED_BASE);
	// The fallback must put the hints back to their top-down start; a cache left at the bottom-up
	// result would mislead the next top-down search.
	EXPECT_EQ(s.mm.free_area_cache, s.mm.mmap_base);
	EXPECT_EQ(s.mm.cached_hole_size, ~0ul);
	// With room, the top-down search takes the highest fit below the base.
	EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0, 0x4000, 0, 0), 0x10000ul - 0x4000);
}

TEST(vm_commit_check, strict_mode_stays_below_31_64ths_of_ram)
{
	space s;
	int saved_mode = overcommit_memory;
	unsigned long saved_ram = totalram_pages;
	overcommit_memory = OVERCOMMIT_NEVER;
	totalram_pages = 64 * 1024;
	atomic64_set(&vm_committed_space, 0);
	s.mm.total_vm = 32 * 64; // costs 64 pages of the allowance
	// 31/64 of 65536 pages is 31744; less 2048 / 32 = 64 for the process, that leaves 31680. The
	// total must stay below this, so 31679 passes and one page more, reaching 31680, is refused.
	long allowed = 31 * 1024 - 64;
	EXPECT_EQ(vm_commit_check(&s.mm, allowed - 1, 0), 0);
	EXPECT_EQ(vm_commit_check(&s.mm, 1, 0), -ENOMEM);
	EXPECT_EQ(atomic64_read(&vm_committed_space), allowed - 1); // the refusal left nothing
	EXPECT_EQ(vm_commit_check(&s.mm, 1, 1), 0); // the reserve admits more
	// These globals outlive the test, so the charge is cleared and the mode and memory size are
	// put back.
	atomic64_set(&vm_committed_space, 0);
	overcommit_memory = saved_mode;
	totalram_pages = saved_ram;
	s.mm.total_vm = 0;
}

TEST(vm_commit_check, always_mode_accepts_everything)
{
	int saved_mode = overcommit_memory;
	overcommit_memory = OVERCOMMIT_ALWAYS;
	// No address space is needed in this mode, and the huge charge is still added to the total,
	// which is why the next line takes it off again.
	EXPECT_EQ(vm_commit_check(nullptr, 1l << 40, 0), 0);
	vm_commit_account(-(1l << 40));
	overcommit_memory = saved_mode;
}

} // namespace

// Address spaces in the running kernel, on test spaces adopted by kernel
// threads.
#include "mm_harness.h"
#include <quarn/ktest.h>
#include <quarn/list.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/pagevec.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/resource.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pda.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>

// Gives the physical address of the top-level table the processor really uses, which the checks
// compare with __pa of the expected directory instead of trusting the software's own records.
static unsigned long read_page_directory(void)
{
	unsigned long cr3;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(cr3));
	return cr3;
}

// Wraps one field of the harness counts in a function without arguments, the form ktest_steady and
// ktest_settles_at need to sample it repeatedly.
static long directories_listed(void)
{
	struct mm_harness_counts c;
	mm_harness_count(&c);
	return c.directories;
}

// Runs in the thread that adopted mm. The long behind arg receives the number of directories while
// the space is still alive, and the caller compares it with its own baseline.
static void adopted_space_is_loaded(struct ktest *t, struct mm_struct *mm, void *arg)
{
	KEXPECT(t, current->mm == mm && current->active_mm == mm);
	KEXPECT(t, read_pda(active_mm) == mm);
	KEXPECT(t, read_page_directory() == __pa(mm->pgd));
	KEXPECT(t, cpu_isset(smp_processor_id(), mm->cpu_vm_mask));
	KEXPECT(t, current_thread_info()->addr_limit == USER_ADDR_LIMIT);
	KEXPECT(t, current->pid != 1);
	// The user half starts empty, the kernel half is the kernel's.
	bool user_empty = true, kernel_same = true;
	// KERNEL_PGD_INDEX divides the 512 top-level entries. Those below it must be empty in a new
	// space, and those from it upwards must equal the entries of init_level4_pgt, or kernel
	// addresses would stop resolving after a switch.
	for (unsigned int i = 0; i < KERNEL_PGD_INDEX; i++)
		user_empty &= pgd_none(mm->pgd[i]);
	for (unsigned int i = KERNEL_PGD_INDEX; i < 512; i++)
		kernel_same &= pgd_val(mm->pgd[i]) == pgd_val(init_level4_pgt[i]);
	KEXPECT(t, user_empty && kernel_same);
	*(long *)arg = directories_listed();

	// Lazy only from ok; the same space again is ok and back in the mask.
	irq_off_guard g;
	// With interrupts off the thread stays on this processor, so the number read here, the
	// mmu_state and the mask bit all describe the same processor until the end.
	int cpu = smp_processor_id();
	KEXPECT_EQ(t, read_pda(mmu_state), TLBSTATE_OK);
	enter_lazy_tlb(mm, current);
	KEXPECT_EQ(t, read_pda(mmu_state), TLBSTATE_LAZY);
	// The bit is cleared by hand, so that finding it set after switch_mm proves that the switch
	// put it back, even though the previous and next space are the same.
	cpu_clear(cpu, mm->cpu_vm_mask);
	switch_mm(mm, mm, current);
	KEXPECT_EQ(t, read_pda(mmu_state), TLBSTATE_OK);
	KEXPECT(t, cpu_isset(cpu, mm->cpu_vm_mask));
}

static void thread_adopts_and_drops_a_space(struct ktest *t)
{
	// Settling comes before the baseline, so a directory still on its way out isn't counted in it
	// and missed later.
	mm_harness_settle();
	long before = ktest_steady(directories_listed), during = 0;
	mm_harness_run(t, adopted_space_is_loaded, &during);
	KEXPECT_EQ(t, during, before + 1);
	// The directory may be given back a little after the run returns, so the count is awaited here
	// and not compared at once.
	KEXPECT_EQ(t, ktest_settles_at(directories_listed, before), before);
	// The processor must be back on the kernel's own table, not on the directory of the space that
	// was dropped.
	KEXPECT(t, read_page_directory() == __pa(init_level4_pgt));
}

// mmap, munmap and brk in one space, each row on the state the rows above
// left. A row's tunables and limits are put back after it.
namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long A = 0x10000000; // mappings at fixed addresses
constexpr unsigned long B = 0x20000000; // the heap
constexpr unsigned long anon_fixed = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
constexpr unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr unsigned long rw = PROT_READ | PROT_WRITE;
// The value 1 can be neither a page-aligned address nor a negative error, so it can't collide with
// a real expected result.
constexpr long any_address = 1; // a search's choice: page aligned, not an error

enum class op { mmap, munmap, brk };

// One call with what it must give. For brk, addr is the new break and len, prot and flags are
// ignored. Results are signed, so an address and a negative error share the one field. A row
// without a probe leaves the last four fields zero, and only its result and region count are
// checked.
struct mm_row {
	const char *what;
	void (*before)(struct mm_struct *mm);
	op kind;
	unsigned long addr, len, prot, flags;
	long result;
	int regions; // map_count after the call
	// when probe is set: the region find_vma gives for it
	unsigned long probe, start, end, vm_prot;
};

void min_addr_64k(struct mm_struct *) { mmap_min_addr = 65536; }
// Sets the limit to exactly the present count. With 4 regions a new mapping still succeeds and
// makes 5, but with 5 a munmap that would split a region is refused.
void map_count_at_limit(struct mm_struct *mm) { max_map_count = mm->map_count; }
void map_count_above_limit(struct mm_struct *mm) { max_map_count = mm->map_count - 1; }
// Unlike the tunables, these fields are not put back, so the brk rows that follow build on them.
// The data segment is empty, which leaves only the heap to count against RLIMIT_DATA, and end_code
// lies a page below the heap to give the row with a too low break something to hit.
void heap_at_b(struct mm_struct *mm)
{
	mm->end_code = B - P;
	mm->start_data = mm->end_data = 0;
	mm->start_brk = mm->brk = B;
}
// Four pages is less than the five the row asks for, so the break must stay where it was.
void data_limit_4_pages(struct mm_struct *) { current->signal->rlim[RLIMIT_DATA].rlim_cur = 4 * P; }
void without_raw_io(struct mm_struct *) { cap_lower(&current->cap_effective, CAP_SYS_RAWIO); }

// The order matters: a row added or removed shifts the region counts and breaks of those after it.
// The length ~0ul - 100 wraps to 0 when rounded up to a page, yet must give -ENOMEM, unlike a
// plain length of 0. With a region at B + 6 * P, a break of B + 5 * P + 1 rounds up to touch it
// and is refused, while B + 5 * P leaves one page free and is accepted.
const struct mm_row mm_rows[] = {
	{"length 0", nullptr, op::mmap, A, 0, rw, anon_fixed, -EINVAL, 0},
	{"length above TASK_SIZE", nullptr, op::mmap, 0, TASK_SIZE_64 + P, rw, anon, -ENOMEM, 0},
	{"length rounding up to 0", nullptr, op::mmap, 0, ~0ul - 100, rw, anon, -ENOMEM, 0},
	{"first region", nullptr, op::mmap, A, 4 * P, rw, anon_fixed, (long)A, 1, A, A, A + 4 * P, rw},
	{"adjacent equal region merges", nullptr, op::mmap, A + 4 * P, 2 * P, rw, anon_fixed, (long)(A + 4 * P), 1, A,
	 A, A + 6 * P, rw},
	{"munmap of a middle leaves two regions", nullptr, op::munmap, A + 2 * P, P, 0, 0, 0, 2, A + 2 * P, A + 3 * P,
	 A + 6 * P, rw},
	{"munmap of an unaligned start", nullptr, op::munmap, A + 1, P, 0, 0, -EINVAL, 2, A, A, A + 2 * P, rw},
	{"munmap of length 0", nullptr, op::munmap, A, 0, 0, 0, -EINVAL, 2},
	{"munmap past TASK_SIZE", nullptr, op::munmap, TASK_SIZE_64, P, 0, 0, -EINVAL, 2},
	{"munmap of a hole", nullptr, op::munmap, 0x30000000, P, 0, 0, 0, 2},
	{"MAP_FIXED over regions replaces them", nullptr, op::mmap, A, 6 * P, PROT_READ, anon_fixed, (long)A, 1, A, A,
	 A + 6 * P, PROT_READ},
	{"other protection does not merge", nullptr, op::mmap, A + 6 * P, P, rw, anon_fixed, (long)(A + 6 * P), 2,
	 A + 6 * P, A + 6 * P, A + 7 * P, rw},
	{"hint below a page is no hint", nullptr, op::mmap, 2048, P, rw, anon, any_address, 3},
	{"hint below mmap_min_addr is raised", min_addr_64k, op::mmap, 8192, P, rw, anon, 65536, 4, 65536, 65536,
	 65536 + P, rw},
	{"MAP_FIXED at page 0 needs raw I/O", without_raw_io, op::mmap, 0, P, rw, anon_fixed, -EACCES, 4},
	{"map_count at the limit still maps", map_count_at_limit, op::mmap, A + 10 * P, P, rw, anon_fixed,
	 (long)(A + 10 * P), 5},
	{"split at the limit is refused", map_count_at_limit, op::munmap, A + P, P, 0, 0, -ENOMEM, 5, A, A, A + 6 * P,
	 PROT_READ},
	{"map_count above the limit", map_count_above_limit, op::mmap, A + 12 * P, P, rw, anon_fixed, -ENOMEM, 5},
	{"brk grows the heap", heap_at_b, op::brk, B + 3 * P, 0, 0, 0, (long)(B + 3 * P), 6, B, B, B + 3 * P, rw},
	{"brk within the page only moves the break", nullptr, op::brk, B + 3 * P - 100, 0, 0, 0, (long)(B + 3 * P - 100),
	 6, B, B, B + 3 * P, rw},
	{"brk below end_code keeps the break", nullptr, op::brk, B - 2 * P, 0, 0, 0, (long)(B + 3 * P - 100), 6, B, B,
	 B + 3 * P, rw},
	{"brk beyond RLIMIT_DATA keeps the break", data_limit_4_pages, op::brk, B + 5 * P, 0, 0, 0,
	 (long)(B + 3 * P - 100), 6, B, B, B + 3 * P, rw},
	{"a region above the heap", nullptr, op::mmap, B + 6 * P, P, PROT_READ, anon_fixed, (long)(B + 6 * P), 7},
	{"brk to within a page of it keeps the break", nullptr, op::brk, B + 5 * P + 1, 0, 0, 0,
	 (long)(B + 3 * P - 100), 7, B, B, B + 3 * P, rw},
	{"brk leaving a page free grows", nullptr, op::brk, B + 5 * P, 0, 0, 0, (long)(B + 5 * P), 7, B, B, B + 5 * P,
	 rw},
	{"brk shrinks the heap", nullptr, op::brk, B + P, 0, 0, 0, (long)(B + P), 7, B, B, B + P, rw},
	{"munmap of everything", nullptr, op::munmap, 0, TASK_SIZE_64, 0, 0, 0, 0},
};

// The calls work on the current task's space, so this must run in the thread that adopted mm.
// Errors come back from the mapping calls as huge unsigned values, and the casts to long make them
// negative again.
long run_row(struct mm_struct *mm, const struct mm_row &r)
{
	switch (r.kind) {
	case op::mmap: {
		// do_mmap_pgoff expects its caller to hold mmap_sem for writing, whereas the two system
		// calls below are entered without it. The guard releases it on return, after the result
		// has been computed.
		write_guard g(mm->mmap_sem);
		return (long)do_mmap_pgoff(nullptr, r.addr, r.len, r.prot, r.flags, 0);
	}
	case op::munmap:
		return sys_munmap(r.addr, r.len);
	case op::brk:
		return (long)sys_brk(r.addr);
	}
	return 0;
}

void rows_in_one_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	for (const struct mm_row &r : mm_rows) {
		// The two tunables apply to the whole kernel, not just to this space, so they are saved
		// for each row and put back straight after the call, before anything is checked or
		// reported.
		unsigned long min_addr = mmap_min_addr;
		int max_count = max_map_count;
		unsigned long data_limit = current->signal->rlim[RLIMIT_DATA].rlim_cur;
		kernel_cap_t caps = current->cap_effective;
		if (r.before)
			r.before(mm);
		long got = run_row(mm, r);
		mmap_min_addr = min_addr;
		max_map_count = max_count;
		current->signal->rlim[RLIMIT_DATA].rlim_cur = data_limit;
		current->cap_effective = caps;

		// A searched address passes when it is positive and its low bits within a page are clear.
		// Any other result must match exactly.
		bool ok = r.result == any_address ? got > 0 && !(got & (P - 1)) : got == r.result;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lx %lx gave %ld, not %ld", r.what, r.addr, r.len, got,
				   r.result);
		if (mm->map_count != r.regions)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d regions, not %d", r.what, mm->map_count, r.regions);
		if (!r.probe)
			continue;
		// find_vma gives the first region that ends above the probe, even if it starts later.
		// After page A + 2 * P is unmapped, a probe at that address lies in the hole and must find
		// the region starting at A + 3 * P.
		struct vm_area_struct *vma = find_vma(mm, r.probe);
		// The mask keeps the read, write and execute bits, which have the same values as the PROT_
		// bits in the table. Other flags may differ without failing the row.
		if (!vma || vma->vm_start != r.start || vma->vm_end != r.end || (vma->vm_flags & 7) != r.vm_prot)
			ktest_fail(t, __FILE__, __LINE__, "%s: region at %lx is %lx-%lx %lx", r.what, r.probe,
				   vma ? vma->vm_start : 0, vma ? vma->vm_end : 0, vma ? vma->vm_flags : 0);
	}
	// The last row unmapped everything, so a remainder here means that some split, merge,
	// replacement or refused call changed the page total wrongly.
	KEXPECT_EQ(t, mm->total_vm, 0);
}

// Compares exactly with a snapshot taken before the run, so a single record or directory left
// behind fails. Callers settle the harness before taking that snapshot, or earlier leftovers would
// spoil the comparison.
void expect_counts(struct ktest *t, const struct mm_harness_counts &before)
{
	struct mm_harness_counts after;
	mm_harness_count(&after);
	KEXPECT_EQ(t, after.mm_structs, before.mm_structs);
	KEXPECT_EQ(t, after.regions, before.regions);
	KEXPECT_EQ(t, after.directories, before.directories);
}

void mmap_munmap_brk_edge_cases(struct ktest *t)
{
	struct mm_harness_counts before;
	mm_harness_settle();
	mm_harness_count(&before);
	mm_harness_run(t, rows_in_one_space, nullptr);
	expect_counts(t, before);
}

// Regions left mapped, split and merged are all freed with the space.
void regions_left_behind(struct ktest *t, struct mm_struct *mm, void *arg)
{
	// Held to the end of the function, because do_mmap_pgoff and do_munmap both need it and the
	// regions must not change before they are counted.
	write_guard g(mm->mmap_sem);
	// A step of two pages leaves a one-page hole after each region, so none of the 32 can merge
	// with the next. The protection alternates as well.
	for (unsigned long i = 0; i < 32; i++)
		KEXPECT_EQ(t, do_mmap_pgoff(nullptr, A + 2 * i * P, P, i & 1 ? rw : PROT_READ, anon_fixed, 0),
			   A + 2 * i * P);
	KEXPECT_EQ(t, do_mmap_pgoff(nullptr, B, 16 * P, rw, anon_fixed, 0), B);
	// Removing the fifth of 16 pages leaves pieces of 4 and 11 pages, so this mapping counts as
	// two regions and the total is 32 + 2 = 34.
	KEXPECT_EQ(t, do_munmap(mm, B + 4 * P, P), 0);
	KEXPECT_EQ(t, mm->map_count, 34);
	struct mm_harness_counts now;
	mm_harness_count(&now);
	*(long *)arg = now.regions;
}

void tear_down_frees_every_record(struct ktest *t)
{
	struct mm_harness_counts before;
	mm_harness_settle();
	mm_harness_count(&before);
	long during = 0;
	mm_harness_run(t, regions_left_behind, &during);
	// Each of the 34 regions must hold one record of its own while the space lives, and the check
	// below then wants all of them returned.
	KEXPECT_EQ(t, during, before.regions + 34);
	expect_counts(t, before);
}

// A special region hands out its array's pages; an empty entry ends it.
void special_pages_in_a_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	struct page *p0 = alloc_page(GFP_KERNEL), *p2 = alloc_page(GFP_KERNEL);
	KEXPECT(t, p0 && p2);
	if (!p0 || !p2)
		return;
	// The gap at index 1 ends the array even though p2 follows it. A fault on page 2 must
	// therefore give SIGBUS and not p2, which is what the last fault row checks.
	struct page *pages[] = {p0, nullptr, p2, nullptr};
	write_guard g(mm->mmap_sem);
	KEXPECT_EQ(t, map_special_pages(mm, A, 3 * P, VM_READ | VM_MAYREAD, pages), 0);
	KEXPECT_EQ(t, mm->total_vm, 3);
	struct vm_area_struct *vma = find_vma(mm, A);
	KEXPECT(t, vma && vma->vm_start == A && vma->vm_end == A + 3 * P);
	if (!vma)
		return;
	// The caller passed only the two read flags; VM_DONTEXPAND is added by map_special_pages
	// itself.
	KEXPECT_EQ(t, vma->vm_flags, VM_READ | VM_MAYREAD | VM_DONTEXPAND);
	struct fault_row {
		unsigned long page;
		int result;
		struct page *handed;
	} rows[] = {{0, 0, p0}, {1, VM_FAULT_SIGBUS, nullptr}, {2, VM_FAULT_SIGBUS, nullptr}};
	for (const fault_row &r : rows) {
		// The fault handler is called directly, without touching memory, so its return value and
		// the page it hands out can both be seen. The offset is counted from the region's own
		// vm_pgoff, as in a real fault.
		struct vm_fault vmf = {0, vma->vm_pgoff + r.page, (void *)(A + r.page * P), nullptr};
		int before = page_count(p0);
		KEXPECT_EQ(t, vma->vm_ops->fault(vma, &vmf), r.result);
		KEXPECT(t, vmf.page == r.handed);
		// Handing out p0 must take one reference for the receiver, while the two failing rows must
		// leave its count alone. The put below returns that reference.
		KEXPECT_EQ(t, page_count(p0), before + (r.handed == p0));
		if (vmf.page)
			put_page(vmf.page);
	}
	// Its close operation keeps an equal neighbour apart, and an overlap
	// is refused with nothing linked.
	KEXPECT_EQ(t, do_mmap_pgoff(nullptr, A + 3 * P, P, PROT_READ, anon_fixed, 0), A + 3 * P);
	KEXPECT_EQ(t, mm->map_count, 2);
	// The range A + 2 * P to A + 4 * P overlaps the last special page and the anonymous page after
	// it. The refusal must leave two regions and 3 + 1 = 4 pages accounted.
	KEXPECT_EQ(t, map_special_pages(mm, A + 2 * P, 2 * P, VM_READ, pages), -ENOMEM);
	KEXPECT_EQ(t, mm->map_count, 2);
	KEXPECT_EQ(t, mm->total_vm, 4);
	g.unlock();
	put_page(p0);
	put_page(p2);
}

void special_region_faults_from_its_array(struct ktest *t)
{
	struct mm_harness_counts before;
	mm_harness_settle();
	mm_harness_count(&before);
	mm_harness_run(t, special_pages_in_a_space, nullptr);
	expect_counts(t, before);
}

// Two files, one mapped twice: each mapping is locked once; a pending
// signal leaves nothing locked.
struct fake_file {
	struct file file;
	struct address_space mapping;
};

// Builds a region by hand and returns null if the allocation or the insertion fails, freeing the
// record in the second case because the space never took it over. The caller must hold mmap_sem
// for writing. No reference is taken on the file, so vm_file has to be cleared before the space is
// torn down.
struct vm_area_struct *file_region(struct mm_struct *mm, struct fake_file *f, unsigned long start)
{
	auto *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return nullptr;
	// Zeroed memory is not a valid empty list, so the node has to be initialised before anything
	// unlinks it or tests it.
	INIT_LIST_HEAD(&vma->anon_vma_node);
	vma->vm_mm = mm;
	vma->vm_start = start;
	vma->vm_end = start + P;
	vma->vm_flags = VM_READ | VM_MAYREAD;
	vma->vm_file = &f->file;
	if (insert_vma(mm, vma)) {
		kmem_cache_free(vm_area_cachep, vma);
		return nullptr;
	}
	return vma;
}

// Wants both the spinlock and the flag. This is not the opposite of mapping_free: a mapping with
// only one of the two set fails both tests, so a half-done lock or unlock is noticed.
bool mapping_locked(struct fake_file *f)
{
	return spin_is_locked(&f->mapping.i_mmap_lock) && test_bit(AS_MM_ALL_LOCKS, &f->mapping.flags);
}

bool mapping_free(struct fake_file *f)
{
	return !spin_is_locked(&f->mapping.i_mmap_lock) && !test_bit(AS_MM_ALL_LOCKS, &f->mapping.flags);
}

void all_locks_in_a_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	// Static storage keeps its contents between runs, so the loop below resets both files and
	// initialises their locks and trees each time.
	static struct fake_file files[2];
	struct vm_area_struct *regions[3];
	for (struct fake_file &f : files) {
		f = {};
		spin_lock_init(&f.mapping.i_mmap_lock);
		INIT_PRIO_TREE_ROOT(&f.mapping.i_mmap);
		INIT_LIST_HEAD(&f.mapping.nonlinear_maps);
		f.file.f_mapping = &f.mapping;
	}
	write_guard g(mm->mmap_sem);
	// The first and third regions share files[0]. Taking its spinlock a second time would hang, so
	// mm_lock_all has to recognise a mapping it already holds.
	regions[0] = file_region(mm, &files[0], A);
	regions[1] = file_region(mm, &files[1], A + 2 * P);
	regions[2] = file_region(mm, &files[0], A + 4 * P);
	KEXPECT(t, regions[0] && regions[1] && regions[2]);
	// An anonymous region without a file joins the walk, so mm_lock_all also has to cope with a
	// null vm_file.
	KEXPECT_EQ(t, do_mmap_pgoff(nullptr, A + 6 * P, P, rw, anon_fixed, 0), A + 6 * P);

	KEXPECT_EQ(t, mm_lock_all(mm), 0);
	KEXPECT(t, mapping_locked(&files[0]) && mapping_locked(&files[1]));
	mm_unlock_all(mm);
	KEXPECT(t, mapping_free(&files[0]) && mapping_free(&files[1]));

	// The pending signal is faked by setting the thread flag. It must be cleared again before the
	// last attempt, or that one would be interrupted as well.
	set_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	KEXPECT_EQ(t, mm_lock_all(mm), -EINTR);
	clear_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	KEXPECT(t, mapping_free(&files[0]) && mapping_free(&files[1]));
	// The lock is free again for the next caller.
	KEXPECT_EQ(t, mm_lock_all(mm), 0);
	mm_unlock_all(mm);

	// The fake files hold no references to give back at tear-down, and
	// their mappings go with this frame: nothing walks them after.
	for (struct vm_area_struct *r : regions)
		if (r)
			r->vm_file = nullptr;
}

void every_mapping_is_locked_once(struct ktest *t)
{
	mm_harness_run(t, all_locks_in_a_space, nullptr);
}

// A region without a special name gives null, which must not reach strcmp.
bool named(struct vm_area_struct *vma, const char *name)
{
	const char *got = arch_special_vma_name(vma);
	return got && !strcmp(got, name);
}

// The gate region belongs to no address space, as its null vm_mm shows, so it can be checked for
// the current task without adopting a space.
void vsyscall_gate_region(struct ktest *t)
{
	struct vm_area_struct *gate = gate_vma_of_task(current);
	KEXPECT(t, gate != nullptr);
	if (!gate)
		return;
	KEXPECT(t, gate->vm_start == 0xffffffffff600000ul && gate->vm_end == 0xffffffffff601000ul);
	KEXPECT(t, gate->vm_flags == (VM_READ | VM_EXEC) && gate->vm_page_prot == 0x25 && !gate->vm_mm);
	// The rows sit on both edges of the page: the last byte before it, its first byte, its last
	// byte and the first byte after it. The end address itself is outside.
	struct {
		unsigned long addr;
		int inside;
	} rows[] = {{0xffffffffff5ffffful, 0}, {0xffffffffff600000ul, 1}, {0xffffffffff600ffful, 1},
		    {0xffffffffff601000ul, 0}};
	for (const auto &r : rows)
		if (gate_area_contains(current, r.addr) != r.inside)
			ktest_fail(t, __FILE__, __LINE__, "%lx: inside %d", r.addr, !r.inside);
	KEXPECT(t, named(gate, "[vsyscall]"));
}

void vdso_region_is_named(struct ktest *t, struct mm_struct *mm, void *arg)
{
	write_guard g(mm->mmap_sem);
	KEXPECT_EQ(t, do_mmap_pgoff(nullptr, A, P, PROT_READ, anon_fixed, 0), A);
	KEXPECT_EQ(t, do_mmap_pgoff(nullptr, A + 2 * P, P, PROT_READ, anon_fixed, 0), A + 2 * P);
	// Both regions were mapped with the same protection and flags. Only this pointer to the start
	// of the second one sets them apart, so the name has to come from the comparison with it.
	mm->context.vdso = (void *)(A + 2 * P);
	struct vm_area_struct *plain = find_vma(mm, A), *vdso = find_vma(mm, A + 2 * P);
	KEXPECT(t, plain && vdso);
	if (plain && vdso) {
		KEXPECT(t, arch_special_vma_name(plain) == nullptr);
		KEXPECT(t, named(vdso, "[vdso]"));
	}
}

void vdso_and_plain_regions_named(struct ktest *t)
{
	mm_harness_run(t, vdso_region_is_named, nullptr);
}

} // namespace

KTEST_SUITE(mm, "mm", KTEST_LATE, {"thread_adopts_and_drops_a_space", thread_adopts_and_drops_a_space},
	    {"mmap_munmap_brk_edge_cases", mmap_munmap_brk_edge_cases},
	    {"tear_down_frees_every_record", tear_down_frees_every_record},
	    {"special_region_faults_from_its_array", special_region_faults_from_its_array},
	    {"every_mapping_is_locked_once", every_mapping_is_locked_once},
	    {"vsyscall_gate_region", vsyscall_gate_region},
	    {"vdso_and_plain_regions_named", vdso_and_plain_regions_named});

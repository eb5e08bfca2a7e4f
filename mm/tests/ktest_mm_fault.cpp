// Demand paging, the fork copy and the fault entry on test address spaces:
// anonymous and file faults, copy-on-write and its reuse, page_mkwrite,
// pinning, user frames that fault in regions, and the pages given back.
#include "mm_harness.h"
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/pagevec.h>
#include <quarn/pagemap.h>
#include <quarn/memory.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/uaccess.h>
#include <quarn/vmalloc.h>
#include <quarn/completion.h>
#include <quarn/signal.h>
#include <asm/fault.h>
#include <asm/ptrace.h>

namespace {

constexpr unsigned long base = 0x10000000;
constexpr unsigned long anon_rw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct mm_struct *new_mm(struct ktest *t)
{
	struct mm_struct *mm = mm_alloc();
	KEXPECT(t, mm);
	return mm;
}

// dup_mm copies the current task's space.
struct mm_struct *fork_of(struct mm_struct *parent)
{
	struct task_struct *tsk = current;
	struct mm_struct *saved = tsk->mm;
	tsk->mm = parent;
	struct mm_struct *child = dup_mm(tsk);
	tsk->mm = saved;
	return child;
}

// A file region's fake: one page per offset, counting its calls, with a
// chosen result.
struct fake_file {
	int faults, mkwrites;
	int fault_result, mkwrite_result;
	struct page *pages[4];
};
fake_file fake;
// The fake's pages belong to a mapping that is never written back: a
// write fault dirties the page and throttles against a device that
// accounts nothing.
struct backing_dev_info fake_bdi = {.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB};
const struct address_space_operations fake_aops = {.set_page_dirty = set_page_dirty_no_writeback};
struct address_space fake_mapping = {.ops = &fake_aops, .bdi = &fake_bdi};

int fake_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	fake.faults++;
	if (fake.fault_result)
		return fake.fault_result;
	struct page *page = fake.pages[vmf->pgoff & 3];
	get_page(page);
	vmf->page = page;
	return 0;
}

int fake_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	fake.mkwrites++;
	return fake.mkwrite_result;
}

const struct vm_operations fake_file_ops = {.fault = fake_fault};
const struct vm_operations fake_shared_ops = {.fault = fake_fault, .page_mkwrite = fake_page_mkwrite};

void fake_setup(void)
{
	memset(&fake, 0, sizeof(fake));
	for (auto &p : fake.pages) {
		p = alloc_page(GFP_KERNEL | __GFP_ZERO);
		p->mapping = &fake_mapping;
		p->index = (unsigned long)(&p - fake.pages);
		memset(page_address(p), 0x5a, PAGE_SIZE);
	}
}

void fake_teardown(struct ktest *t)
{
	for (auto p : fake.pages) {
		// Only the fake's own reference is left once every space is gone.
		KEXPECT_EQ(t, page_count(p), 1);
		KEXPECT_EQ(t, page_mapcount(p), 0);
		p->mapping = nullptr;
		ClearPageDirty(p);
		put_page(p);
	}
}

bool all_bytes(const void *p, u8 v, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		if (((const u8 *)p)[i] != v)
			return false;
	return true;
}

void anonymous_read_maps_zeroed_writable_page(struct ktest *t)
{
	// Page counts hold on one CPU: the others keep pages in caches of their own.
	ktest_pin pin(t, 0);
	// The record caches' first slabs stay once made.
	struct mm_struct *warm = new_mm(t);
	test_vma_add(warm, base, base + PAGE_SIZE, anon_rw, nullptr);
	// Its fault makes the anon_vma cache's first slab too.
	KEXPECT_EQ(t, mm_handle_fault(warm, find_vma(warm, base), base, 1), 0);
	mmput(warm);
	long free0 = ktest_steady(test_free_pages_read);
	struct mm_struct *mm = new_mm(t);
	test_vma_add(mm, base, base + 2 * PAGE_SIZE, anon_rw, nullptr);
	struct vm_area_struct *vma = find_vma(mm, base);
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, base + 8, 0), 0);
	u64 entry;
	struct page *page = test_page_at(mm, base, &entry);
	KEXPECT(t, page && all_bytes(page_address(page), 0, PAGE_SIZE));
	KEXPECT_EQ(t, entry & (_PAGE_RW | _PAGE_DIRTY | _PAGE_USER), _PAGE_RW | _PAGE_DIRTY | _PAGE_USER);
	KEXPECT_EQ(t, atomic64_read(&mm->anon_rss), 1);
	// The later write finds the entry writable: the same page, nothing copied.
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, base + 8, 1), 0);
	KEXPECT(t, test_page_at(mm, base, nullptr) == page);
	KEXPECT_EQ(t, atomic64_read(&mm->anon_rss), 1);
	KEXPECT_EQ(t, mm->nr_ptes, 1);
	mmput(mm);
	KEXPECT_PAGES_BACK(t, free0);
}

void fork_write_copies_and_parent_reuses(struct ktest *t)
{
	// Page counts hold on one CPU: the others keep pages in caches of their own.
	ktest_pin pin(t, 0);
	long free0 = ktest_steady(test_free_pages_read);
	struct mm_struct *parent = new_mm(t);
	struct vm_area_struct *vma = test_vma_add(parent, base, base + PAGE_SIZE, anon_rw, nullptr);
	test_vma_add(parent, base + 4 * PAGE_SIZE, base + 5 * PAGE_SIZE, anon_rw | VM_DONTCOPY, nullptr);
	test_vma_add(parent, base + 8 * PAGE_SIZE, base + 9 * PAGE_SIZE, anon_rw | VM_LOCKED, nullptr);
	parent->locked_vm = 1;
	KEXPECT_EQ(t, mm_handle_fault(parent, vma, base, 1), 0);
	struct page *orig = test_page_at(parent, base, nullptr);
	memset(page_address(orig), 0x11, PAGE_SIZE);

	struct mm_struct *child = fork_of(parent);
	KEXPECT(t, child);
	KEXPECT_EQ(t, child->map_count, 2);
	KEXPECT_EQ(t, child->total_vm, 2);
	KEXPECT_EQ(t, child->locked_vm, 0);
	struct vm_area_struct *cv = find_vma(child, base + 4 * PAGE_SIZE);
	KEXPECT(t, cv && cv->vm_start == base + 8 * PAGE_SIZE && !(cv->vm_flags & VM_LOCKED));
	u64 pe, ce;
	KEXPECT(t, test_page_at(child, base, &ce) == orig);
	test_page_at(parent, base, &pe);
	KEXPECT(t, !(pe & _PAGE_RW) && !(ce & _PAGE_RW) && !(ce & _PAGE_ACCESSED));
	KEXPECT_EQ(t, page_mapcount(orig), 2);

	// The child's write copies; the parent keeps its data.
	struct vm_area_struct *cvma = find_vma(child, base);
	KEXPECT_EQ(t, mm_handle_fault(child, cvma, base, 1), VM_FAULT_WRITE);
	struct page *copy = test_page_at(child, base, &ce);
	KEXPECT(t, copy && copy != orig && (ce & _PAGE_RW));
	KEXPECT(t, all_bytes(page_address(copy), 0x11, PAGE_SIZE));
	memset(page_address(copy), 0x22, PAGE_SIZE);
	KEXPECT(t, all_bytes(page_address(orig), 0x11, PAGE_SIZE));
	// Mapped once again, the parent's page is reused in place.
	KEXPECT_EQ(t, page_mapcount(orig), 1);
	KEXPECT_EQ(t, mm_handle_fault(parent, vma, base, 1), VM_FAULT_WRITE);
	KEXPECT(t, test_page_at(parent, base, &pe) == orig && (pe & _PAGE_RW));
	mmput(child);
	mmput(parent);
	KEXPECT_PAGES_BACK(t, free0);
}

void unmapping_frees_pages_and_tables_no_neighbour_uses(struct ktest *t)
{
	// Page counts hold on one CPU: the others keep pages in caches of their own.
	ktest_pin pin(t, 0);
	long free0 = ktest_steady(test_free_pages_read);
	struct mm_struct *mm = new_mm(t);
	struct vm_area_struct *vma = test_vma_add(mm, base, base + 3 * PAGE_SIZE, anon_rw, nullptr);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, mm_handle_fault(mm, vma, base + i * PAGE_SIZE, 1), 0);
	struct page *last = test_page_at(mm, base + 2 * PAGE_SIZE, nullptr);
	unsigned long free_mapped = test_free_pages();
	// The middle goes; its neighbours keep their pages and the shared table.
	KEXPECT_EQ(t, do_munmap(mm, base + PAGE_SIZE, PAGE_SIZE), 0);
	KEXPECT_EQ(t, mm->map_count, 2);
	KEXPECT(t, test_page_at(mm, base, nullptr) && !test_page_at(mm, base + PAGE_SIZE, nullptr));
	KEXPECT(t, test_page_at(mm, base + 2 * PAGE_SIZE, nullptr) == last);
	KEXPECT_EQ(t, mm->nr_ptes, 1);
	KEXPECT_EQ(t, atomic64_read(&mm->anon_rss), 2);
	KEXPECT_EQ(t, test_free_pages(), free_mapped + 1);
	// With nothing left around them, the tables go too.
	KEXPECT_EQ(t, do_munmap(mm, base, 3 * PAGE_SIZE), 0);
	KEXPECT_EQ(t, mm->map_count, 0);
	KEXPECT_EQ(t, mm->nr_ptes, 0);
	KEXPECT_EQ(t, atomic64_read(&mm->anon_rss), 0);
	mmput(mm);
	KEXPECT_PAGES_BACK(t, free0);
}

struct walk_counts {
	int present, empty, holes;
	unsigned long hole_start, hole_end;
};

int count_pte(pte_t *pte, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *c = (struct walk_counts *)walk->private_;
	if (pte_present(*pte))
		c->present++;
	else
		c->empty++;
	return 0;
}

int count_hole(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *c = (struct walk_counts *)walk->private_;
	c->holes++;
	c->hole_start = addr;
	c->hole_end = end;
	return 0;
}

void page_table_walk_visits_entries_and_holes(struct ktest *t)
{
	struct mm_struct *mm = new_mm(t);
	struct vm_area_struct *vma = test_vma_add(mm, base, base + 4 * PAGE_SIZE, anon_rw, nullptr);
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, base, 0), 0);
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, base + 3 * PAGE_SIZE, 0), 0);
	struct walk_counts c = {};
	struct mm_walk walk = {.pte_entry = count_pte, .pte_hole = count_hole, .mm = mm, .private_ = &c};
	// One middle unit with a table, the next without one.
	KEXPECT_EQ(t, page_table_walk(base, base + 2 * PMD_SIZE, &walk), 0);
	KEXPECT_EQ(t, c.present, 2);
	KEXPECT_EQ(t, c.empty, 510);
	KEXPECT_EQ(t, c.holes, 1);
	KEXPECT_EQ(t, c.hole_start, base + PMD_SIZE);
	KEXPECT_EQ(t, c.hole_end, base + 2 * PMD_SIZE);
	walk.mm = nullptr;
	KEXPECT_EQ(t, page_table_walk(base, base + PAGE_SIZE, &walk), -EINVAL);
	mmput(mm);
}

void file_region_faults_through_its_operation(struct ktest *t)
{
	// Page counts hold on one CPU: the others keep pages in caches of their own.
	ktest_pin pin(t, 0);
	fake_setup();
	long free0 = ktest_steady(test_free_pages_read);
	struct mm_struct *mm = new_mm(t);
	struct vm_area_struct *vma = test_vma_add(mm, base, base + 4 * PAGE_SIZE, anon_rw, &fake_file_ops);
	vma->vm_pgoff = 0;
	// A read maps the file page itself.
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, base, 0), 0);
	KEXPECT_EQ(t, fake.faults, 1);
	KEXPECT(t, test_page_at(mm, base, nullptr) == fake.pages[0]);
	KEXPECT_EQ(t, atomic64_read(&mm->file_rss), 1);
	// Only read, the region copies no entries at fork: the child faults.
	struct mm_struct *child = fork_of(mm);
	KEXPECT(t, child && !test_page_at(child, base, nullptr));
	mmput(child);
	// A private write maps an anonymous copy at once; the file page stays clean.
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, base + PAGE_SIZE, 1), 0);
	KEXPECT_EQ(t, fake.faults, 2);
	u64 entry;
	struct page *copy = test_page_at(mm, base + PAGE_SIZE, &entry);
	KEXPECT(t, copy && copy != fake.pages[1] && page_is_anon(copy) && (entry & _PAGE_RW));
	KEXPECT(t, all_bytes(page_address(copy), 0x5a, PAGE_SIZE));
	KEXPECT(t, !PageDirty(fake.pages[1]));
	KEXPECT_EQ(t, atomic64_read(&mm->anon_rss), 1);
	mmput(mm);
	KEXPECT_PAGES_BACK(t, free0);
	fake_teardown(t);
}

void shared_region_calls_page_mkwrite_once_per_first_write(struct ktest *t)
{
	fake_setup();
	struct mm_struct *mm = new_mm(t);
	struct vm_area_struct *vma = test_vma_add(mm, base, base + 4 * PAGE_SIZE,
						  anon_rw | VM_SHARED | VM_MAYSHARE, &fake_shared_ops);
	vma->vm_pgoff = 0;
	vma->vm_page_prot &= ~_PAGE_RW; // write notification: entries start read-only
	static const struct {
		const char *name;
		unsigned long addr;
		int write;
		int faults, mkwrites;
	} steps[] = {
		{"read maps read-only", base, 0, 1, 0},
		{"first write notifies", base, 1, 1, 1},
		{"second write does not", base, 1, 1, 1},
		{"write to an untouched page notifies", base + PAGE_SIZE, 1, 2, 2},
	};
	for (const auto &s : steps) {
		int ret = mm_handle_fault(mm, vma, s.addr, s.write);
		if (ret & VM_FAULT_ERROR || fake.faults != s.faults || fake.mkwrites != s.mkwrites)
			ktest_fail(t, __FILE__, __LINE__, "%s: result %#x faults %d mkwrites %d", s.name, ret,
				   fake.faults, fake.mkwrites);
	}
	u64 entry;
	KEXPECT(t, test_page_at(mm, base, &entry) == fake.pages[0] && (entry & _PAGE_RW));
	KEXPECT(t, PageDirty(fake.pages[0]));
	// A refusing page_mkwrite ends the fault with its result.
	fake.mkwrite_result = VM_FAULT_SIGBUS;
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, base + 2 * PAGE_SIZE, 1), VM_FAULT_SIGBUS);
	KEXPECT(t, !test_page_at(mm, base + 2 * PAGE_SIZE, nullptr));
	mmput(mm);
	fake_teardown(t);
}

struct copy_case {
	int result;
	unsigned long left;
	const char *log;
};

void copy_from_faulting_region(void *arg)
{
	auto *c = (struct copy_case *)arg;
	char buf[32];
	fake.fault_result = c->result;
	ktest_capture_start();
	c->left = copy_from_user(buf, (const void *)base, sizeof(buf));
	c->log = ktest_capture_stop();
	fake.fault_result = 0;
}

void failing_file_fault_makes_copy_from_user_fail(struct ktest *t)
{
	static const struct {
		int result;
		const char *log;
	} cases[] = {
		{VM_FAULT_SIGBUS, ""},
		{VM_FAULT_OOM, "VM: killing process mm_adopt\n"},
	};
	fake_setup();
	struct mm_struct *mm = new_mm(t);
	test_vma_add(mm, base, base + PAGE_SIZE, anon_rw, &fake_file_ops)->vm_pgoff = 0;
	for (const auto &k : cases) {
		struct copy_case c = {k.result, 0, nullptr};
		test_run_adopted(mm, copy_from_faulting_region, &c);
		KEXPECT_EQ(t, c.left, 32);
		KEXPECT_STR_CONTAINS(t, c.log, k.log);
		KEXPECT(t, !strstr(c.log, "BUG"));
	}
	mmput(mm);
	fake_teardown(t);
}

void get_user_pages_force_breaks_copy_on_write(struct ktest *t)
{
	// Page counts hold on one CPU: the others keep pages in caches of their own.
	ktest_pin pin(t, 0);
	long free0 = ktest_steady(test_free_pages_read);
	struct mm_struct *mm = new_mm(t);
	test_vma_add(mm, base, base + PAGE_SIZE, VM_READ | VM_MAYREAD | VM_MAYWRITE, nullptr);
	struct page *page = nullptr;
	KEXPECT_EQ(t, get_user_pages(current, mm, base, 1, 1, 0, &page, nullptr), -EFAULT);
	// A read of the untouched page finds the shared zero page and maps
	// nothing.
	KEXPECT_EQ(t, get_user_pages(current, mm, base, 1, 0, 0, &page, nullptr), 1);
	struct page *read_page = page;
	put_page(page);
	u64 entry;
	KEXPECT(t, read_page == virt_to_page(empty_zero_page) && !test_page_at(mm, base, &entry) && !entry);
	KEXPECT_EQ(t, get_user_pages(current, mm, base, 1, 1, 1, &page, nullptr), 1);
	// The region stays read-only: the entry does too, over the page written.
	KEXPECT(t, test_page_at(mm, base, &entry) == page && !(entry & _PAGE_RW));
	KEXPECT(t, page != read_page && page_is_anon(page));
	put_page(page);
	// Once mapped, reads find the page itself.
	KEXPECT_EQ(t, get_user_pages(current, mm, base, 1, 0, 0, &page, nullptr), 1);
	KEXPECT(t, page == test_page_at(mm, base, nullptr));
	put_page(page);
	mmput(mm);
	KEXPECT_PAGES_BACK(t, free0);
}

// The vsyscall page lies in no region yet can be read; a task the
// out-of-memory killer picked pins nothing more.
void get_user_pages_reads_the_gate_and_stops_an_oom_victim(struct ktest *t)
{
	struct mm_struct *mm = new_mm(t);
	const unsigned long gate = 0xffffffffff600000ul;
	struct page *page = nullptr;
	struct vm_area_struct *vma = nullptr;
	KEXPECT_EQ(t, get_user_pages(current, mm, gate, 1, 0, 0, &page, &vma), 1);
	KEXPECT(t, vma == gate_vma_of_task(current));
	if (page) {
		KEXPECT(t, !memcmp(page_address(page), (const void *)gate, PAGE_SIZE));
		put_page(page);
	}
	KEXPECT_EQ(t, get_user_pages(current, mm, gate, 1, 1, 1, &page, nullptr), -EFAULT);

	test_vma_add(mm, base, base + 2 * PAGE_SIZE, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, nullptr);
	set_thread_flag(THREAD_OOM_VICTIM);
	int got = get_user_pages(current, mm, base, 2, 1, 0, nullptr, nullptr);
	clear_thread_flag(THREAD_OOM_VICTIM);
	KEXPECT_EQ(t, got, -ENOMEM);
	KEXPECT(t, !test_page_at(mm, base, nullptr));
	KEXPECT_EQ(t, get_user_pages(current, mm, base, 2, 1, 0, nullptr, nullptr), 2);
	mmput(mm);
}

struct fast_case {
	struct ktest *t;
	struct mm_struct *mm;
};

void pin_mapped_then_unmapped(void *arg)
{
	auto *c = (struct fast_case *)arg;
	struct ktest *t = c->t;
	struct page *pages[3] = {};
	// The first page is mapped and writable; the others come by faults.
	*(volatile char *)base = 7;
	KEXPECT_EQ(t, get_user_pages_fast(base + 5, 3, 1, pages), 3);
	for (int i = 0; i < 3; i++) {
		KEXPECT(t, pages[i] && pages[i] == test_page_at(c->mm, base + i * PAGE_SIZE, nullptr));
		if (pages[i])
			put_page(pages[i]);
	}
	KEXPECT_EQ(t, *(volatile char *)page_address(pages[0]), 7);
	// Past the region's end nothing more is pinned.
	KEXPECT_EQ(t, get_user_pages_fast(base + 3 * PAGE_SIZE, 2, 0, pages), 1);
	put_page(pages[0]);
	KEXPECT_EQ(t, get_user_pages_fast(base + 4 * PAGE_SIZE, 1, 0, pages), -EFAULT);
}

void get_user_pages_fast_falls_back_for_missing_pages(struct ktest *t)
{
	// Page counts hold on one CPU: the others keep pages in caches of their own.
	ktest_pin pin(t, 0);
	long free0 = ktest_steady(test_free_pages_read);
	struct mm_struct *mm = new_mm(t);
	test_vma_add(mm, base, base + 4 * PAGE_SIZE, anon_rw, nullptr);
	struct fast_case c = {t, mm};
	test_run_adopted(mm, pin_mapped_then_unmapped, &c);
	mmput(mm);
	KEXPECT_PAGES_BACK(t, free0);
}

void remap_vmalloc_range_needs_a_user_buffer(struct ktest *t)
{
	struct mm_struct *mm = new_mm(t);
	struct vm_area_struct *vma = test_vma_add(mm, base, base + 2 * PAGE_SIZE, anon_rw | VM_SHARED, nullptr);
	void *plain = vmalloc(2 * PAGE_SIZE);
	void *user = vmalloc_user(2 * PAGE_SIZE);
	KEXPECT_EQ(t, remap_vmalloc_range(vma, plain, 0), -EINVAL);
	KEXPECT_EQ(t, remap_vmalloc_range(vma, user, 1), -EINVAL); // past its end
	KEXPECT_EQ(t, remap_vmalloc_range(vma, user, 0), 0);
	KEXPECT(t, test_page_at(mm, base + PAGE_SIZE, nullptr) == vmalloc_to_page((char *)user + PAGE_SIZE));
	mmput(mm);
	vfree(plain);
	vfree(user);
}

struct vmalloc_case {
	struct ktest *t;
	struct mm_struct *mm;
	volatile u32 *buf;
};

void read_vmalloc_with_its_slot_cleared(void *arg)
{
	auto *c = (struct vmalloc_case *)arg;
	pgd_t *slot = c->mm->pgd + pgd_index((unsigned long)c->buf);
	u64 kept = pgd_val(*slot);
	set_pgd(slot, __pgd(0));
	__flush_tlb_all();
	KEXPECT_EQ(c->t, *c->buf, 0xfeedf00d);
	KEXPECT_EQ(c->t, pgd_val(*slot), kept);
}

void vmalloc_read_resolves_a_cleared_directory_slot(struct ktest *t)
{
	struct mm_struct *mm = new_mm(t);
	struct vmalloc_case c = {t, mm, (volatile u32 *)vmalloc(PAGE_SIZE)};
	*c.buf = 0xfeedf00d;
	test_run_adopted(mm, read_vmalloc_with_its_slot_cleared, &c);
	vfree((void *)c.buf);
	mmput(mm);
}

struct release_case {
	struct ktest *t;
	struct mm_struct *mm;
};

void release_borrowed_space(void *arg)
{
	auto *c = (struct release_case *)arg;
	struct ktest *t = c->t;
	struct task_struct *tsk = current;
	// A kernel thread that borrows a space never lends it on.
	KEXPECT(t, !get_task_mm(tsk));
	*(volatile int *)base = 42;
	struct completion vfork;
	init_completion(&vfork);
	tsk->vfork_done = &vfork;
	tsk->clear_child_tid = (int *)base;
	// Another user of the space is what makes the word worth clearing.
	atomic_inc(&c->mm->mm_users);
	mm_release(tsk, c->mm);
	atomic_dec(&c->mm->mm_users);
	KEXPECT(t, !tsk->vfork_done && !tsk->clear_child_tid);
	KEXPECT(t, try_wait_for_completion(&vfork));
	KEXPECT_EQ(t, *(volatile int *)base, 0);
	// Alone in the space, or killed by a signal, the word stays.
	static const unsigned int flags[] = {0, TASK_KILLED_BY_SIGNAL};
	for (unsigned int flag : flags) {
		*(volatile int *)base = 42;
		tsk->clear_child_tid = (int *)base;
		if (flag)
			atomic_inc(&c->mm->mm_users);
		tsk->flags |= flag;
		mm_release(tsk, c->mm);
		tsk->flags &= ~flag;
		if (flag)
			atomic_dec(&c->mm->mm_users);
		KEXPECT_EQ(t, *(volatile int *)base, 42);
		KEXPECT(t, !tsk->clear_child_tid);
	}
}

void mm_release_completes_vfork_and_clears_the_child_tid(struct ktest *t)
{
	struct mm_struct *mm = new_mm(t);
	test_vma_add(mm, base, base + PAGE_SIZE, anon_rw, nullptr);
	struct release_case c = {t, mm};
	test_run_adopted(mm, release_borrowed_space, &c);
	mmput(mm);
}

// A user-mode frame in 64-bit code.
struct entry_regs user_frame(unsigned long sp)
{
	struct entry_regs regs = {};
	regs.ip = 0x400000;
	regs.sp = sp;
	regs.cs = 0x33;
	regs.ss = 0x2b;
	return regs;
}

struct frame_case {
	const char *name;
	unsigned long addr;
	long error_code; // without PF_USER, which the frame's mode adds
	unsigned long sp;
	int sig, code; // the signal forced on the process, 0 when resolved
};

constexpr unsigned long stack_top = base + 0x100000;
constexpr unsigned long sigbus_base = base + 0x200000;
const frame_case frame_cases[] = {
	{"read of a read-only region maps", base, 0, stack_top, 0, 0},
	{"write to a read-only region", base, PF_WRITE, stack_top, SIGSEGV, 0x30002},
	{"read below every region", 0x1000, 0, stack_top, SIGSEGV, 0x30001},
	{"65792 below the stack pointer grows the stack", stack_top - 0x10000 - 65792, PF_WRITE,
	 stack_top - 0x10000, 0, 0},
	{"65793 below the stack pointer", stack_top - 0x30000 - 65793, PF_WRITE, stack_top - 0x30000, SIGSEGV,
	 0x30001},
	{"the file fault's bus error", sigbus_base, 0, stack_top, SIGBUS, 0x30002},
};

int fault_sigbus(struct vm_area_struct *vma, struct vm_fault *vmf) { return VM_FAULT_SIGBUS; }
const struct vm_operations sigbus_ops = {.fault = fault_sigbus};

void user_frames_fault_in_regions(struct ktest *t, struct mm_struct *mm, void *arg)
{
	test_vma_add(mm, base, base + PAGE_SIZE, VM_READ | VM_MAYREAD, nullptr);
	struct vm_area_struct *stack = test_vma_add(mm, stack_top - 0x10000, stack_top,
						    anon_rw | VM_GROWSDOWN, nullptr);
	test_vma_add(mm, sigbus_base, sigbus_base + PAGE_SIZE, VM_READ | VM_MAYREAD, &sigbus_ops);
	for (const auto &c : frame_cases) {
		struct entry_regs regs = user_frame(c.sp);
		struct thread_state saved = current->thread;
		current->thread.fault_address = 0;
		ktest_capture_start();
		page_fault_at(&regs, c.error_code, c.addr);
		const char *log = ktest_capture_stop();
		bool segfault = strstr(log, "segfault at") != nullptr;
		struct siginfo info = {};
		int sig = mm_harness_take_signal(&info);
		if (segfault != (c.sig == SIGSEGV) || sig != c.sig || (sig && info.si_code != c.code) ||
		    (sig && ((unsigned long)info.si_addr != c.addr || current->thread.fault_address != c.addr)))
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: segfault %d signal %d code %#x at %lx, fault address %lx; log: %s", c.name,
				   segfault, sig, info.si_code, (unsigned long)info.si_addr,
				   current->thread.fault_address, log);
		current->thread = saved;
	}
	KEXPECT_EQ(t, stack->vm_start, (stack_top - 0x10000 - 65792) & PAGE_MASK);
	KEXPECT(t, test_page_at(mm, base, nullptr));
}

int user_frames_process(void *arg)
{
	auto *t = (struct ktest *)arg;
	mm_harness_in_place(t, user_frames_fault_in_regions, nullptr);
	return 0;
}

// Forced fault signals need a process of their own, never pid 1.
void user_frames_resolve_or_segfault(struct ktest *t) { KTEST_RUN_PROCESS(t, user_frames_process, t, 0); }

// A child sharing the space writes to it and exits.
int sharing_child_writes(void *arg)
{
	*(volatile int *)base = 2;
	return 0;
}

// Forked by the suite, this process adopts a space, faults pages in,
// lets a child that shares the space exit, and exits still holding the
// space: its exit alone must give everything back.
int exit_with_a_space_process(void *arg)
{
	auto *t = (struct ktest *)arg;
	struct mm_struct *mm = mm_harness_adopt();
	KEXPECT(t, mm != nullptr);
	if (!mm)
		return 1;
	test_vma_add(mm, base, base + 2 * PAGE_SIZE, anon_rw, nullptr);
	*(volatile int *)base = 1;
	long pid = kernel_thread(sharing_child_writes, nullptr, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid > 0) {
		// The status is copied out under the space's limit.
		int *status = (int *)(base + PAGE_SIZE);
		*status = -1;
		KEXPECT_EQ(t, sys_wait4((int)pid, as_user{status}, 0, as_user{nullptr}), pid);
		KEXPECT_EQ(t, *status, 0);
		KEXPECT_EQ(t, *(volatile int *)base, 2);
	}
	KEXPECT_EQ(t, atomic_read(&mm->mm_users), 1);
	return 0;
}

void forked_task_with_a_space_exits_to_the_baselines(struct ktest *t)
{
	// Page counts hold on one CPU: the others keep pages in caches of their own.
	ktest_pin pin(t, 0);
	// The first run makes the record caches' slabs, which stay.
	KTEST_RUN_PROCESS(t, exit_with_a_space_process, t, 0);
	struct mm_harness_counts before;
	mm_harness_count(&before);
	long free0 = ktest_steady(test_free_pages_read);
	KTEST_RUN_PROCESS(t, exit_with_a_space_process, t, 0);
	struct mm_harness_counts after;
	mm_harness_count(&after);
	KEXPECT_EQ(t, after.mm_structs, before.mm_structs);
	KEXPECT_EQ(t, after.regions, before.regions);
	KEXPECT_EQ(t, after.directories, before.directories);
	KEXPECT_PAGES_BACK(t, free0);
}

} // namespace

KTEST_SUITE(mm_fault, "mm_fault", KTEST_LATE,
	    {"anonymous read maps a zeroed writable page", anonymous_read_maps_zeroed_writable_page},
	    {"fork: the child's write copies, the parent reuses", fork_write_copies_and_parent_reuses},
	    {"unmapping frees pages, and tables no neighbour uses",
	     unmapping_frees_pages_and_tables_no_neighbour_uses},
	    {"page_table_walk visits entries and holes", page_table_walk_visits_entries_and_holes},
	    {"file region faults through its operation", file_region_faults_through_its_operation},
	    {"shared region: page_mkwrite once per first write",
	     shared_region_calls_page_mkwrite_once_per_first_write},
	    {"a failing file fault makes copy_from_user fail", failing_file_fault_makes_copy_from_user_fail},
	    {"get_user_pages: force breaks copy-on-write", get_user_pages_force_breaks_copy_on_write},
	    {"get_user_pages reads the gate and stops an OOM victim",
	     get_user_pages_reads_the_gate_and_stops_an_oom_victim},
	    {"get_user_pages_fast falls back for missing pages", get_user_pages_fast_falls_back_for_missing_pages},
	    {"remap_vmalloc_range needs a user buffer", remap_vmalloc_range_needs_a_user_buffer},
	    {"a vmalloc read resolves a cleared directory slot", vmalloc_read_resolves_a_cleared_directory_slot},
	    {"mm_release completes vfork and clears the child tid",
	     mm_release_completes_vfork_and_clears_the_child_tid},
	    {"user frames resolve or segfault", user_frames_resolve_or_segfault},
	    {"a forked task exits with its space to the baselines", forked_task_with_a_space_exits_to_the_baselines});

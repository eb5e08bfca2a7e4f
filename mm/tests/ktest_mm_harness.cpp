// Test address spaces: hand-made regions without the region code's
// checks, and the fault benchmarks.
#include "mm_harness.h"
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/rcupdate.h>
#include <quarn/pagevec.h>
#include <quarn/memory.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/vmstat.h>
#include <quarn/smp.h>
#include <quarn/bug.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/thread_info.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

// User entries: present, user, accessed; writable only where a write may
// land without copying; no-execute unless executable.
static unsigned long test_page_prot(unsigned long vm_flags)
{
	unsigned long prot = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
	if ((vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
		prot |= _PAGE_RW;
	if (!(vm_flags & VM_EXEC))
		prot |= _PAGE_NX;
	return prot;
}

extern "C" struct vm_area_struct *test_vma_add(struct mm_struct *mm, unsigned long start, unsigned long end,
					       unsigned long vm_flags, const struct vm_operations *ops)
{
	auto *vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	BUG_ON(!vma);
	memset(vma, 0, sizeof(*vma));
	vma->vm_mm = mm;
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = test_page_prot(vm_flags);
	vma->vm_ops = ops;
	vma->vm_pgoff = start >> PAGE_SHIFT;
	struct vm_area_struct **link = &mm->vma_list;
	while (*link && (*link)->vm_start < start)
		link = &(*link)->vm_next;
	vma->vm_next = *link;
	*link = vma;
	struct rb_node **p = &mm->vma_tree.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		auto *v = container_of(parent, struct vm_area_struct, vm_rb);
		p = end < v->vm_end ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&vma->vm_rb, parent, p);
	rb_insert_color(&vma->vm_rb, &mm->vma_tree);
	mm->map_count++;
	mm->total_vm += vma_pages(vma);
	return vma;
}

extern "C" struct page *test_page_at(struct mm_struct *mm, unsigned long addr, u64 *entry)
{
	pte_t *pte = mm_find_pte(mm, addr, nullptr);
	u64 v = pte ? pte_val(*pte) : 0;
	if (entry)
		*entry = v;
	return (v & _PAGE_PRESENT) ? pfn_to_page(pte_pfn(__pte(v))) : nullptr;
}

// Only a processor's owner may touch its lists and deltas: each gives its
// list pages back and folds its own deltas, wherever the counted pages
// were taken or freed.
static void drain_and_fold_here(void *unused)
{
	pcp_drain_local();
	cpu_zone_stats_fold(smp_processor_id());
}

extern "C" unsigned long test_free_pages(void)
{
	// Reaped tasks give their stacks back after a grace period.
	rcu_barrier();
	(void)on_each_cpu(drain_and_fold_here, nullptr, 1); // the online ones all answer
	return global_page_state(NR_FREE_PAGES);
}

extern "C" long test_free_pages_read(void) { return (long)test_free_pages(); }

extern "C" void test_expect_pages_back(struct ktest *t, const char *file, int line, long free0)
{
	long now = ktest_settles_at(test_free_pages_read, free0);
	if (now < free0 || (now != free0 && num_online_cpus() == 1))
		ktest_fail(t, file, line, "%ld free pages, %ld before", now, free0);
}

// Benchmarks: the anonymous fault is a kernel write to an untouched page;
// the copy-on-write fault is the child's first write after the fork copy.

static constexpr unsigned long bench_base = 0x100000000ul;

struct bench_run {
	u64 *samples;
	int runs;
	int n;
};

static void bench_anon_body(void *arg)
{
	auto *b = (struct bench_run *)arg;
	for (int i = 0; i < b->runs; i++) {
		volatile char *p = (volatile char *)(bench_base + (unsigned long)i * PAGE_SIZE);
		u64 t0 = rdtsc();
		*p = 1;
		b->samples[b->n++] = rdtsc() - t0;
	}
}

extern "C" int mm_bench_anon_fault(u64 *samples, int runs)
{
	struct mm_struct *mm = mm_alloc();
	BUG_ON(!mm);
	test_vma_add(mm, bench_base, bench_base + (unsigned long)runs * PAGE_SIZE,
		     VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, nullptr);
	struct bench_run b = {samples, runs, 0};
	test_run_adopted(mm, bench_anon_body, &b);
	mmput(mm);
	return b.n;
}

extern "C" int mm_bench_cow_fault(u64 *samples, int runs)
{
	struct mm_struct *parent = mm_alloc();
	BUG_ON(!parent);
	unsigned long end = bench_base + (unsigned long)runs * PAGE_SIZE;
	test_vma_add(parent, bench_base, end, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, nullptr);
	struct bench_run b = {samples, runs, 0};
	test_run_adopted(parent, bench_anon_body, &b);
	// dup_mm copies the current task's space.
	struct task_struct *tsk = current;
	struct mm_struct *saved = tsk->mm;
	tsk->mm = parent;
	struct mm_struct *child = dup_mm(tsk);
	tsk->mm = saved;
	BUG_ON(!child);
	b.n = 0;
	test_run_adopted(child, bench_anon_body, &b);
	mmput(child);
	mmput(parent);
	return b.n;
}

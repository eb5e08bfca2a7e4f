#pragma once
// Test address spaces for in-kernel suites: a kernel thread (never pid 1,
// whose space is the first program's and whose out-of-memory faults wait
// instead of failing) adopts a space with its own top-level table, maps
// and faults in it as a user task would, and drops it after.
#include <quarn/compiler.h>
#include <quarn/mm_types.h>

struct ktest;
struct kmem_cache;
struct siginfo;
struct dentry;

EXTERN_C_BEGIN
// The current kernel thread takes a new space as its mm and active mm,
// loads it and gets the user address limit; null (nothing changed) when
// memory is short or the task has a space already.
struct mm_struct *mm_harness_adopt(void);
// Back on the kernel's space with the kernel's limit; the adopted space's
// regions are torn down and its record freed.
void mm_harness_drop(struct mm_struct *mm);
// Runs body(t, mm, arg) in a new kernel thread that has adopted a space,
// and returns when the thread has dropped it.
void mm_harness_run(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm, void *arg), void *arg);
// The same in the current task (a kernel-side process, say).
void mm_harness_in_place(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm, void *arg),
			 void *arg);
// The first pending signal of the current task, taken off its queue; 0
// when none is pending.
int mm_harness_take_signal(struct siginfo *info);

// What a test space takes from the kernel, to compare with a baseline
// after it is dropped.
// Every processor lets go of an ended program's space it still borrows.
void mm_harness_settle(void);
struct mm_harness_counts {
	long mm_structs; // records in use in their cache
	long regions;
	long directories; // top-level tables on the list
};
void mm_harness_count(struct mm_harness_counts *c);
long slab_objects_in_use(struct kmem_cache *s);

// Hand-made regions and pages, for the fault suites.
// A region [start, end) with flags and operations, linked in address order.
struct vm_area_struct *test_vma_add(struct mm_struct *mm, unsigned long start, unsigned long end,
				    unsigned long vm_flags, const struct vm_operations *ops);
// The page mapped at addr and its entry, or null.
struct page *test_page_at(struct mm_struct *mm, unsigned long addr, u64 *entry);
// Runs fn in a new kernel thread that has adopted mm (its mm, active mm
// and loaded table root) and waits for it.
void test_run_adopted(struct mm_struct *mm, void (*fn)(void *arg), void *arg);
// Free pages with the per-processor lists drained, after a grace period.
unsigned long test_free_pages(void);
// test_free_pages as ktest_steady and ktest_settles_at read it.
long test_free_pages_read(void);
// Fails the case unless every page taken since free0 was read came back.
// With several processors online a space another one held lazily may be
// freed meanwhile, so there more pages may come back than were taken.
void test_expect_pages_back(struct ktest *t, const char *file, int line, long free0);
#define KEXPECT_PAGES_BACK(t, free0) test_expect_pages_back(t, __FILE__, __LINE__, free0)
// Medians of the two fault benchmarks: the samples taken, filled in.
int mm_bench_anon_fault(u64 *samples, int runs);
int mm_bench_cow_fault(u64 *samples, int runs);
// A new regular file name in the ramfs directory dir, created as a path
// lookup and create would; null (the failure recorded) when that fails.
struct dentry *test_ramfs_file(struct ktest *t, struct dentry *dir, const char *name);
EXTERN_C_END

#pragma once
// Test address spaces for in-kernel suites: a space with hand-made
// regions, adopted by a kernel thread (never the first process, whose
// out-of-memory faults wait instead of failing) and dropped after.
#include <quarn/compiler.h>
#include <quarn/mm_types.h>

struct ktest;

EXTERN_C_BEGIN
// A region [start, end) with flags and operations, linked in address order.
struct vm_area_struct *test_vma_add(struct mm_struct *mm, unsigned long start, unsigned long end,
				    unsigned long vm_flags, const struct vm_operations *ops);
// The page mapped at addr and its entry, or null.
struct page *test_page_at(struct mm_struct *mm, unsigned long addr, u64 *entry);
// Runs fn in a new kernel thread that has adopted mm (its mm, active mm
// and loaded table root) and waits for it.
void test_run_adopted(struct mm_struct *mm, void (*fn)(void *arg), void *arg);
// Free pages with the per-processor lists drained.
unsigned long test_free_pages(void);
// Medians of the two fault benchmarks: the samples taken, filled in.
int mm_bench_anon_fault(u64 *samples, int runs);
int mm_bench_cow_fault(u64 *samples, int runs);
EXTERN_C_END

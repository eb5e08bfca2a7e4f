// The region control calls on a test address space: one table of calls,
// their exact results and what they leave in the regions.
#include "mm_harness.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/capability.h>
#include <quarn/pagevec.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
// Two anonymous regions with a hole between them, and a stack above.
constexpr unsigned long low = 0x10000000, high = low + 6 * P, stack = low + 16 * P;
// Charged like a private writable mapping, so a protection change never
// charges (or splits off) anything on its own.
constexpr unsigned long anon_rw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_ACCOUNT;

// Walks the linked list and doesn't read map_count, so the checks see the regions that are really
// linked.
int regions(struct mm_struct *mm)
{
	int n = 0;
	for (struct vm_area_struct *v = mm->vma_list; v; v = v->vm_next)
		n++;
	return n;
}

// find_vma may return a region that starts above addr, so the start is checked too and an address
// in a hole gives 0. A check that a flag is absent would therefore also pass for an unmapped
// address.
unsigned long flags_at(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *v = find_vma(mm, addr);
	return v && v->vm_start <= addr ? v->vm_flags : 0;
}

// Runs with RLIMIT_MEMLOCK at pages and puts the old limit back.
template <typename F> long with_memlock(unsigned long pages, F call)
{
	// The limit is given in pages and stored in bytes. The value ~0ul stands for no limit and is
	// translated separately, since multiplying it would wrap. A limit too small for the request
	// gives -ENOMEM from mlock, but a limit of 0 gives -EPERM.
	struct rlimit *r = &current->signal->rlim[RLIMIT_MEMLOCK];
	struct rlimit saved = *r;
	r->rlim_cur = pages == ~0ul ? RLIM_INFINITY : pages * P;
	long ret = call();
	*r = saved;
	return ret;
}

// Kernel memory at file scope, because the lambdas in the table capture nothing: the last case
// fills it in its call and reads it in its check.
unsigned char vec[4];

// Both steps are plain function pointers, so the lambdas must stay without captures. Every case
// gets a new space, so unlike a chain of calls the order of the cases doesn't matter.
struct ctl_case {
	const char *name;
	long (*call)(struct mm_struct *mm);
	long result;
	// What the call must leave behind; none: nothing to check.
	bool (*after)(struct mm_struct *mm);
};

// Each space starts with three regions: four pages at low, a hole of two, two pages at high, and a
// four-page stack further up. A length of 8 * P from low thus crosses the hole and ends exactly
// where the high region ends. A call that changes one middle page of low turns three regions into
// five, and a count of three afterwards means that the pieces merged again.
const ctl_case cases[] = {
	{"mprotect GROWSDOWN|GROWSUP", [](struct mm_struct *) { return sys_mprotect(low, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP); }, -EINVAL, nullptr},
	{"mprotect unaligned start", [](struct mm_struct *) { return sys_mprotect(low + 1, P, PROT_READ); }, -EINVAL, nullptr},
	{"mprotect length 0", [](struct mm_struct *) { return sys_mprotect(low, 0, 0x40); }, 0, nullptr},
	{"mprotect unknown bit", [](struct mm_struct *) { return sys_mprotect(low, P, 0x10); }, -EINVAL, nullptr},
	{"mprotect wrapping end", [](struct mm_struct *) { return sys_mprotect(low, -low, PROT_READ); }, -ENOMEM, nullptr},
	{"mprotect of a middle page splits in three",
	 [](struct mm_struct *) { return sys_mprotect(low + P, P, PROT_READ); }, 0,
	 [](struct mm_struct *mm) {
		 // The first region became three pieces and the other two are untouched, which makes five.
		 // Only the middle piece may have lost its write permission.
		 return regions(mm) == 5 && (flags_at(mm, low + P) & (VM_READ | VM_WRITE)) == VM_READ &&
			(flags_at(mm, low) & VM_WRITE) && (flags_at(mm, low + 2 * P) & VM_WRITE);
	 }},
	{"mprotect back merges again",
	 [](struct mm_struct *) {
		 // The first failing call ends the chain and its error becomes the result, so a failed
		 // preparation can't pass for success.
		 long r = sys_mprotect(low + P, P, PROT_READ);
		 return r ? r : sys_mprotect(low + P, P, PROT_READ | PROT_WRITE);
	 }, 0, [](struct mm_struct *mm) { return regions(mm) == 3; }},
	{"mprotect over the hole: applied up to it",
	 [](struct mm_struct *) { return sys_mprotect(low, 8 * P, PROT_READ); }, -ENOMEM,
	 [](struct mm_struct *mm) { return !(flags_at(mm, low + 3 * P) & VM_WRITE) && (flags_at(mm, high) & VM_WRITE); }},
	{"mprotect read-only and back keeps the charge and merges",
	 [](struct mm_struct *) {
		 // Returns the change in committed pages, so the expected 0 means both that every call
		 // succeeded and that the charge is as before. The calls take write permission from all
		 // four pages, give it back to the second alone, then to all. The pieces merge only if
		 // their flags agree again, VM_ACCOUNT included.
		 long c0 = atomic64_read(&vm_committed_space);
		 long r = sys_mprotect(low, 4 * P, PROT_READ);
		 r = r ? r : sys_mprotect(low + P, P, PROT_READ | PROT_WRITE);
		 r = r ? r : sys_mprotect(low, 4 * P, PROT_READ | PROT_WRITE);
		 return r ? r : atomic64_read(&vm_committed_space) - c0;
	 }, 0, [](struct mm_struct *mm) { return regions(mm) == 3 && (flags_at(mm, low) & VM_ACCOUNT); }},
	{"mprotect in the hole", [](struct mm_struct *) { return sys_mprotect(low + 4 * P, P, PROT_READ); }, -ENOMEM, nullptr},
	{"mprotect without the may-bit", [](struct mm_struct *) { return sys_mprotect(low, P, PROT_EXEC); }, -EACCES,
	 [](struct mm_struct *mm) { return regions(mm) == 3; }},
	{"mprotect GROWSUP", [](struct mm_struct *) { return sys_mprotect(low, P, PROT_READ | PROT_GROWSUP); }, -EINVAL, nullptr},
	{"mprotect GROWSDOWN of a plain region", [](struct mm_struct *) { return sys_mprotect(low + P, P, PROT_READ | PROT_GROWSDOWN); }, -EINVAL, nullptr},
	{"mprotect GROWSDOWN runs from the stack's start",
	 [](struct mm_struct *) { return sys_mprotect(stack + 2 * P, P, PROT_READ | PROT_GROWSDOWN); }, 0,
	 [](struct mm_struct *mm) { return !(flags_at(mm, stack) & VM_WRITE) && (flags_at(mm, stack + 3 * P) & VM_WRITE); }},
	{"mlock over RLIMIT_MEMLOCK",
	 [](struct mm_struct *) { return with_memlock(1, [] { return sys_mlock(low, 2 * P); }); }, -ENOMEM,
	 [](struct mm_struct *mm) { return mm->locked_vm == 0 && !(flags_at(mm, low) & VM_LOCKED); }},
	{"mlock within the limit locks and faults in",
	 [](struct mm_struct *) { return with_memlock(2, [] { return sys_mlock(low + 1, P); }); }, 0,
	 [](struct mm_struct *mm) {
		 // A length of one page starting at low + 1 touches two pages, as the start is rounded
		 // down and the end up. The limit of two pages is therefore just enough, and the third
		 // page must stay unlocked.
		 return mm->locked_vm == 2 && (flags_at(mm, low + P) & VM_LOCKED) && !(flags_at(mm, low + 2 * P) & VM_LOCKED) &&
			test_page_at(mm, low, nullptr) && test_page_at(mm, low + P, nullptr);
	 }},
	{"munlock gives the pages back",
	 [](struct mm_struct *) {
		 // The limit is lifted for the preparation only, so that the result comes from the munlock
		 // under test and not from a refused mlock.
		 long r = with_memlock(~0ul, [] { return sys_mlock(low, 4 * P); });
		 return r ? r : sys_munlock(low, 4 * P);
	 }, 0, [](struct mm_struct *mm) { return mm->locked_vm == 0 && regions(mm) == 3; }},
	{"mlock across the hole", [](struct mm_struct *) { return with_memlock(~0ul, [] { return sys_mlock(low, 8 * P); }); }, -ENOMEM, nullptr},
	{"mlock without any limit", [](struct mm_struct *) { return with_memlock(0, [] { return sys_mlock(low, P); }); }, -EPERM, nullptr},
	{"mlockall without flags", [](struct mm_struct *) { return sys_mlockall(0); }, -EINVAL, nullptr},
	{"mlockall unknown flag", [](struct mm_struct *) { return sys_mlockall(MCL_CURRENT | 4); }, -EINVAL, nullptr},
	{"mlockall over RLIMIT_MEMLOCK", [](struct mm_struct *) { return with_memlock(3, [] { return sys_mlockall(MCL_CURRENT); }); }, -ENOMEM,
	 [](struct mm_struct *mm) { return mm->locked_vm == 0; }},
	{"mlockall MCL_FUTURE only sets the default",
	 [](struct mm_struct *) { return with_memlock(1, [] { return sys_mlockall(MCL_FUTURE); }); }, 0,
	 [](struct mm_struct *mm) { return mm->def_flags == VM_LOCKED && mm->locked_vm == 0; }},
	{"mlockall and munlockall",
	 [](struct mm_struct *) {
		 long r = with_memlock(~0ul, [] { return sys_mlockall(MCL_CURRENT); });
		 return r ? r : sys_munlockall();
	 }, 0, [](struct mm_struct *mm) { return mm->locked_vm == 0 && mm->def_flags == 0 && !(flags_at(mm, high) & VM_LOCKED); }},
	{"madvise over a hole: -ENOMEM yet applied",
	 [](struct mm_struct *) { return sys_madvise(low, 8 * P, MADV_DONTFORK); }, -ENOMEM,
	 [](struct mm_struct *mm) { return (flags_at(mm, low) & VM_DONTCOPY) && (flags_at(mm, high + P) & VM_DONTCOPY); }},
	{"madvise splits at the range",
	 [](struct mm_struct *) { return sys_madvise(low + P, P, MADV_SEQUENTIAL); }, 0,
	 [](struct mm_struct *mm) { return regions(mm) == 5 && (flags_at(mm, low + P) & VM_SEQ_READ) && !(flags_at(mm, low) & VM_SEQ_READ); }},
	{"madvise unaligned start", [](struct mm_struct *) { return sys_madvise(low + 1, P, MADV_NORMAL); }, -EINVAL, nullptr},
	{"madvise length rounding to 0", [](struct mm_struct *) { return sys_madvise(low, -1ul, MADV_NORMAL); }, -EINVAL, nullptr},
	{"madvise length 0", [](struct mm_struct *) { return sys_madvise(low, 0, 77); }, 0, nullptr},
	{"madvise unknown advice", [](struct mm_struct *) { return sys_madvise(low, P, 5); }, -EINVAL, nullptr},
	{"madvise past every region", [](struct mm_struct *) { return sys_madvise(stack + 8 * P, P, MADV_NORMAL); }, -ENOMEM, nullptr},
	{"madvise WILLNEED without a file", [](struct mm_struct *) { return sys_madvise(low, P, MADV_WILLNEED); }, -EBADF, nullptr},
	{"madvise DONTNEED drops the pages",
	 [](struct mm_struct *) {
		 // The write faults the page in, so the advice has something to drop. Without it the check
		 // for an absent page would pass even if the advice did nothing.
		 unsigned char v = 1;
		 if (copy_to_user((void *)low, &v, 1))
			 return -1l;
		 return sys_madvise(low, P, MADV_DONTNEED);
	 }, 0, [](struct mm_struct *mm) { return !test_page_at(mm, low, nullptr); }},
	{"madvise DONTNEED of a locked region",
	 [](struct mm_struct *) {
		 long r = with_memlock(~0ul, [] { return sys_mlock(low, P); });
		 return r ? r : sys_madvise(low, P, MADV_DONTNEED);
	 }, -EINVAL, nullptr},
	{"madvise REMOVE without a file", [](struct mm_struct *) { return sys_madvise(low, P, MADV_REMOVE); }, -EINVAL, nullptr},
	{"msync ASYNC with SYNC", [](struct mm_struct *) { return sys_msync(low, P, MS_ASYNC | MS_SYNC); }, -EINVAL, nullptr},
	{"msync unknown flag", [](struct mm_struct *) { return sys_msync(low, P, 8); }, -EINVAL, nullptr},
	{"msync over a hole", [](struct mm_struct *) { return sys_msync(low, 8 * P, MS_SYNC); }, -ENOMEM, nullptr},
	{"msync of mapped pages", [](struct mm_struct *) { return sys_msync(low, 4 * P, MS_SYNC); }, 0, nullptr},
	{"msync INVALIDATE of a locked region",
	 [](struct mm_struct *) {
		 // Only the region beyond the hole is locked. The call starts at low and has to carry on
		 // across the hole to reach it, and then -EBUSY takes precedence over the -ENOMEM a hole
		 // gives.
		 long r = with_memlock(~0ul, [] { return sys_mlock(high, P); });
		 return r ? r : sys_msync(low, 8 * P, MS_INVALIDATE);
	 }, -EBUSY, nullptr},
	{"mremap grows in place into the room above", [](struct mm_struct *) { return (long)sys_mremap(low, 4 * P, 5 * P, 0, 0); }, (long)low,
	 [](struct mm_struct *mm) { return find_vma(mm, low)->vm_end == low + 5 * P && regions(mm) == 3; }},
	{"mremap without room or MAYMOVE", [](struct mm_struct *) { return (long)sys_mremap(low, 4 * P, 8 * P, 0, 0); }, -ENOMEM,
	 [](struct mm_struct *mm) { return find_vma(mm, low)->vm_end == low + 4 * P; }},
	{"mremap with MAYMOVE moves the pages",
	 [](struct mm_struct *) {
		 // A marker byte in the second page must turn up at the same offset in the new place, and
		 // the byte read there is the case's result. The different negative values tell which step
		 // failed.
		 unsigned char v = 0x77;
		 if (copy_to_user((void *)(low + P), &v, 1))
			 return -1l;
		 unsigned long to = sys_mremap(low, 4 * P, 8 * P, MREMAP_MAYMOVE, 0);
		 // Eight pages from low would run into the region at high, so the same address coming back
		 // would mean that nothing moved.
		 if (IS_ERR_VALUE(to) || to == low)
			 return -2l;
		 // Cleared, so that the marker can only come from the copy at the new address and not from
		 // the value stored earlier.
		 v = 0;
		 return copy_from_user(&v, (void *)(to + P), 1) ? -3l : (long)v;
	 }, 0x77, [](struct mm_struct *mm) { return !find_vma(mm, low) || find_vma(mm, low)->vm_start != low; }},
	{"mremap shrinks in place", [](struct mm_struct *) { return (long)sys_mremap(low, 4 * P, 2 * P, 0, 0); }, (long)low,
	 [](struct mm_struct *mm) { return find_vma(mm, low)->vm_end == low + 2 * P; }},
	{"mremap unaligned", [](struct mm_struct *) { return (long)sys_mremap(low + 1, P, 2 * P, 0, 0); }, -EINVAL, nullptr},
	{"mremap unknown flag", [](struct mm_struct *) { return (long)sys_mremap(low, P, 2 * P, 4, 0); }, -EINVAL, nullptr},
	{"mremap to length 0", [](struct mm_struct *) { return (long)sys_mremap(low, P, 0, 0, 0); }, -EINVAL, nullptr},
	{"mremap FIXED without MAYMOVE", [](struct mm_struct *) { return (long)sys_mremap(low, P, P, MREMAP_FIXED, low + 32 * P); }, -EINVAL, nullptr},
	{"mremap FIXED onto itself", [](struct mm_struct *) { return (long)sys_mremap(low, 2 * P, 2 * P, MREMAP_FIXED | MREMAP_MAYMOVE, low + P); }, -EINVAL, nullptr},
	{"mremap in the hole", [](struct mm_struct *) { return (long)sys_mremap(low + 4 * P, P, 2 * P, 0, 0); }, -EFAULT, nullptr},
	{"mremap past the region's end", [](struct mm_struct *) { return (long)sys_mremap(low, 5 * P, 6 * P, 0, 0); }, -EFAULT, nullptr},
	{"mremap of a locked region over RLIMIT_MEMLOCK",
	 [](struct mm_struct *) {
		 // The four locked pages use up the limit exactly, and a fifth would exceed it. The hole
		 // has room for that page, so the refusal comes from the limit. Both calls run inside the
		 // same with_memlock, because the limit must still hold during the mremap.
		 return with_memlock(4, [] {
			 long r = sys_mlock(low, 4 * P);
			 return r ? r : (long)sys_mremap(low, 4 * P, 5 * P, 0, 0);
		 });
	 }, -EAGAIN, nullptr},
	{"mincore unaligned start", [](struct mm_struct *) { return sys_mincore(low + 1, P, as_user{vec}); }, -EINVAL, nullptr},
	{"mincore of the hole", [](struct mm_struct *) { return sys_mincore(low + 4 * P, P, as_user{(unsigned char *)stack}); }, -ENOMEM, nullptr},
	{"mincore into a kernel vector", [](struct mm_struct *) { return sys_mincore(low, P, as_user{(unsigned char *)-4096l}); }, -EFAULT, nullptr},
	{"mincore reports the touched page",
	 [](struct mm_struct *) {
		 // Only the third page is touched, and the other three were never faulted in, so the
		 // expected vector is 0, 0, 1, 0.
		 unsigned char v = 1;
		 if (copy_to_user((void *)(low + 2 * P), &v, 1))
			 return -1l;
		 // The vector lives in the space itself, at the stack's top page.
		 long r = sys_mincore(low, 4 * P, as_user{(unsigned char *)(stack + 3 * P)});
		 // One byte for each of the four pages is brought back into kernel memory, where the check
		 // can read it.
		 return r ? r : copy_from_user(vec, (void *)(stack + 3 * P), 4) ? -1l : 0l;
	 }, 0, [](struct mm_struct *) { return vec[0] == 0 && vec[1] == 0 && vec[2] == 1 && vec[3] == 0; }},
};

// Carries the case into the adopting thread and the outcome back, so that failures are reported by
// run_table and not from that thread.
struct ctl_run {
	const ctl_case *c;
	long result;
	bool after;
};

void run_adopted(void *arg)
{
	auto *run = (ctl_run *)arg;
	// Limits bind only a task without the right to ignore them.
	cap_lower(&current->cap_effective, CAP_IPC_LOCK);
	// The check runs after the call but still inside the adopted space, before the thread lets go
	// of it. A case without a check counts as passed.
	run->result = run->c->call(current->mm);
	run->after = !run->c->after || run->c->after(current->mm);
}

void run_table(struct ktest *t)
{
	for (const auto &c : cases) {
		struct mm_struct *mm = mm_alloc();
		KEXPECT(t, mm);
		// A moving mremap searches for room bottom-up.
		mm->mmap_base = mm->free_area_cache = TASK_UNMAPPED_BASE;
		// The search state and its functions are filled in by hand before any call, since no
		// program is loaded into this space to choose a layout.
		mm->cached_hole_size = ~0ul;
		mm->get_unmapped_area_fn = arch_get_unmapped_area;
		mm->unmap_area_fn = unmap_area_bottomup;
		test_vma_add(mm, low, low + 4 * P, anon_rw, nullptr);
		test_vma_add(mm, high, high + 2 * P, anon_rw, nullptr);
		test_vma_add(mm, stack, stack + 4 * P, anon_rw | VM_GROWSDOWN, nullptr);
		// The regions carry VM_ACCOUNT but were added without being charged. Their 4 + 2 + 4 = 10
		// pages are charged here, or tear-down would give back more than was ever taken and the
		// global total would drift with each case.
		vm_commit_account(10); // what unmapping the three returns
		ctl_run run = {&c, 0, false};
		test_run_adopted(mm, run_adopted, &run);
		if (run.result != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.name, run.result, c.result);
		if (!run.after)
			ktest_fail(t, __FILE__, __LINE__, "%s: the regions are not as expected", c.name);
		// Drops the reference from mm_alloc, so the space with its regions and their records can
		// go before the next case. The comparison of the record counts depends on this.
		mmput(mm);
	}
}

// The records in use of the three caches the calls allocate from, as the
// slab report gives them.
struct record_counts {
	unsigned long vmas, mms, anon_vmas;
};

// Looks for a line that begins with the name followed by a space, so a cache whose name merely
// starts the same way isn't taken for it. The text must end in a zero byte. A name that isn't
// found gives ~0ul, which can't be mistaken for a real count.
unsigned long active_objects(const char *text, const char *name)
{
	size_t n = strlen(name);
	for (const char *line = text; *line;) {
		if (!strncmp(line, name, n) && line[n] == ' ')
			return simple_strtoul(line + n, nullptr, 10);
		// A last line without a newline ends the search, as there is nothing after it to step to.
		const char *next = strchr(line, '\n');
		if (!next)
			break;
		line = next + 1;
	}
	return ~0ul;
}

// Static, so that reading the counts takes no pages.
char slab_text[64 * 1024];

record_counts records_in_use(void)
{
	// One byte less than the buffer is offered, so the terminating zero fits even when the report
	// fills all the space it was given.
	slab_text[slabinfo_read(slab_text, sizeof(slab_text) - 1)] = 0;
	return {active_objects(slab_text, "vm_area_struct"), active_objects(slab_text, "mm_struct"),
		active_objects(slab_text, "anon_vma")};
}

void control_calls_give_exact_results(struct ktest *t)
{
	// The first pass leaves the record caches' first slabs, which stay;
	// the second must give back every record it takes. (Free pages are
	// not compared: over this many adopting threads other work moves the
	// count by a few pages either way.)
	run_table(t);
	// Read between the passes, once the caches have what they keep, so the comparison shows only
	// what the second pass failed to return.
	record_counts records0 = records_in_use();
	run_table(t);
	record_counts records1 = records_in_use();
	// A cache missing from the report would give ~0ul both times and compare as equal, so the
	// first reading must have found all three names.
	KEXPECT(t, records0.vmas != ~0ul && records0.mms != ~0ul && records0.anon_vmas != ~0ul);
	KEXPECT_EQ(t, records1.vmas, records0.vmas);
	KEXPECT_EQ(t, records1.mms, records0.mms);
	KEXPECT_EQ(t, records1.anon_vmas, records0.anon_vmas);
}

} // namespace

KTEST_SUITE(mm_ctl, "mm_ctl", KTEST_LATE, {"the control calls give exact results", control_calls_give_exact_results});

// Mapping, unmapping and the heap break, the layout of a new program's
// address space and its two free-range searches.
#include <quarn/proc_fs.h>
#include <quarn/mm.h>
#include <quarn/pagevec.h>
#include <quarn/mman.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/profile.h>
#include <quarn/export.h>
#include <quarn/random.h>
#include <quarn/resource.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/personality.h>
#include <asm/thread_info.h>
#include <quarn/file.h>
#include "mmap_internal.h"

// Places, creates and removes the regions of an address space. do_mmap_pgoff checks a request,
// gets an address from get_unmapped_area and passes it to mmap_region_install, which empties the
// range, charges the pages and merges or links the region. pick_mmap_layout decides for an address
// space which search runs and which hook do_munmap calls afterwards. Searches and hooks share
// free_area_cache, where the next search begins, and cached_hole_size, the largest gap passed
// over. The two system calls take mmap_sem for writing; the do_ functions take no lock on the
// address space themselves.
EXTERN_C_BEGIN

unsigned long current_task_size(void)
{
	// The personality counts only for a 32-bit thread: ADDR_LIMIT_3GB changes nothing for a 64-bit
	// one.
	if (!test_thread_flag(TI_IA32))
		return TASK_SIZE_64;
	return (current->personality & ADDR_LIMIT_3GB) ? TASK_SIZE_32_3GB : TASK_SIZE_32;
}

// Limits are held in bytes and rounded down to pages: with 4 KiB pages, 10000 bytes give 2.
static unsigned long rlimit_pages(int which) { return current->signal->rlim[which].rlim_cur >> PAGE_SHIFT; }

// A hint is usable when the range fits below end and no region starts in it.
static bool hint_fits(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long end)
{
	// Written as a subtraction so that a high addr cannot wrap the sum. It needs len <= end, which
	// both searches check before they call.
	if (end - len < addr)
		return false;
	// find_vma gives the first region that ends above addr. If addr lies inside that region, its
	// start is not above addr and the test below fails.
	struct vm_area_struct *vma = find_vma(mm, addr);
	return !vma || addr + len <= vma->vm_start;
}

// First fit going up. The walk starts at free_area_cache, not at the bottom, so repeated calls
// need not pass the same regions again. Errors come back as negative numbers in the address.
unsigned long arch_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	// A fixed address is returned unchecked; get_unmapped_area tests its range and alignment
	// afterwards.
	if (flags & MAP_FIXED)
		return addr;
	unsigned long begin = TASK_UNMAPPED_BASE, end = TASK_SIZE;
	bool window = flags & MAP_32BIT;
	if (window) {
		begin = MAP_32BIT_WINDOW_START;
		end = MAP_32BIT_WINDOW_END;
		if (current->flags & TASK_RANDOMIZE) {
			unsigned long shift = random32() % 0x2000ul; // pages within 32 MiB
			if (shift)
				begin += shift << PAGE_SHIFT;
		}
	}
	// Keeps end - len from wrapping in the hint test and in the walk.
	if (len > end)
		return (unsigned long)-ENOMEM;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (hint_fits(mm, addr, len, end))
			return addr;
	}
	// A gap at least this large was passed over below the cache, so starting at the cache would
	// miss it. With a remembered gap of 5 pages, a 3-page request starts again from begin.
	if ((window || test_thread_flag(TI_IA32)) && len <= mm->cached_hole_size) {
		mm->cached_hole_size = 0;
		mm->free_area_cache = begin;
	}
	unsigned long start_addr = mm->free_area_cache;
	// The cache may lie below the 32-bit window, whose start can also move from call to call.
	if (start_addr < begin)
		start_addr = begin;
	addr = start_addr;
full_search:
	for (struct vm_area_struct *vma = find_vma(mm, addr);; vma = vma->vm_next) {
		// The space above is used up. If the walk began at the cache it runs once more from begin;
		// start_addr then equals begin, so a second failure ends in -ENOMEM.
		if (end - len < addr) {
			if (start_addr != begin) {
				start_addr = addr = begin;
				mm->cached_hole_size = 0;
				goto full_search;
			}
			return (unsigned long)-ENOMEM;
		}
		if (!vma || addr + len <= vma->vm_start) {
			// The next search starts right behind this range.
			mm->free_area_cache = addr + len;
			return addr;
		}
		// Remembers the largest gap that was too small. A value of ~0ul adds as minus one, so the
		// first gap passed replaces it.
		if (addr + mm->cached_hole_size < vma->vm_start)
			mm->cached_hole_size = vma->vm_start - addr;
		addr = vma->vm_end;
	}
}

// First fit going down from mmap_base, so new mappings stack below one another. The bottom-up
// search takes over when nothing fits or the 32-bit window is asked for.
unsigned long arch_get_unmapped_area_topdown(struct file *file, unsigned long addr0, unsigned long len,
					     unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = addr0;
	if (len > TASK_SIZE)
		return (unsigned long)-ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (flags & MAP_32BIT)
		goto bottomup;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (hint_fits(mm, addr, len, TASK_SIZE))
			return addr;
	}
	// Restarts at the top when a gap passed earlier may hold the request. The ~0ul left by the
	// fallback below satisfies this for any length, so the search after a fallback starts at
	// mmap_base.
	if (len <= mm->cached_hole_size) {
		mm->cached_hole_size = 0;
		mm->free_area_cache = mm->mmap_base;
	}
	addr = mm->free_area_cache;
	// The cache is the end of the candidate range here, not its start. With a cache of 0x9000 and
	// a length of 0x2000 the range is 0x7000 to 0x9000, and 0x7000 becomes the new cache.
	if (addr > len) {
		struct vm_area_struct *vma = find_vma(mm, addr - len);
		if (!vma || addr <= vma->vm_start)
			return mm->free_area_cache = addr - len;
	}
	// Without this the subtraction below would wrap to a huge address.
	if (mm->mmap_base < len)
		goto bottomup;
	addr = mm->mmap_base - len;
	for (;;) {
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (!vma || addr + len <= vma->vm_start)
			return mm->free_area_cache = addr;
		if (addr + mm->cached_hole_size < vma->vm_start)
			mm->cached_hole_size = vma->vm_start - addr;
		// The next candidate would start at vm_start - len, which would be zero or wrap.
		if (len >= vma->vm_start)
			break;
		addr = vma->vm_start - len;
	}
bottomup:
	// Prepares the shared fields for a bottom-up walk from its base. They are put back to the
	// top-down starting values afterwards; otherwise the next top-down search would start from
	// where the upward walk ended.
	mm->cached_hole_size = ~0ul;
	mm->free_area_cache = TASK_UNMAPPED_BASE;
	addr = arch_get_unmapped_area(file, addr0, len, pgoff, flags);
	mm->free_area_cache = mm->mmap_base;
	mm->cached_hole_size = ~0ul;
	return addr;
}

// Called by do_munmap with the start of the new gap. The cache moves down to it, and ~0ul says
// that the largest gap below is no longer known.
void unmap_area_bottomup(struct mm_struct *mm, unsigned long addr)
{
	if (addr >= TASK_UNMAPPED_BASE && addr < mm->free_area_cache) {
		mm->free_area_cache = addr;
		mm->cached_hole_size = ~0ul;
	}
}

// The mirror case: addr is the end of the new gap, so the cache moves up to it, but not beyond
// mmap_base.
void unmap_area_topdown(struct mm_struct *mm, unsigned long addr)
{
	if (addr > mm->free_area_cache)
		mm->free_area_cache = addr;
	if (mm->free_area_cache > mm->mmap_base)
		mm->free_area_cache = mm->mmap_base;
}

// The most the stack top is moved by at exec.
static unsigned long stack_random_max(void)
{
	// In bytes: one 4 KiB page short of 8 MiB for a 32-bit task, and one short of 4 GiB otherwise.
	if (!(current->flags & TASK_RANDOMIZE))
		return 0;
	return test_thread_flag(TI_IA32) ? 0x7ff000ul : 0xfffff000ul;
}

// Sets the search and the unmap hook as a pair. They must match, since do_munmap looks at the hook
// to decide which end of the gap to report.
void pick_mmap_layout(struct mm_struct *mm)
{
	// A 32-bit space has room for 1 MiB of it, not 1 TiB.
	bool ia32 = test_thread_flag(TI_IA32);
	unsigned long rnd = 0;
	if (current->flags & TASK_RANDOMIZE)
		rnd = (unsigned long)(random32() & ((1u << (ia32 ? 8 : 28)) - 1)) << PAGE_SHIFT;
	// With an unlimited stack no gap below it can be reserved, so mappings grow up from a low base
	// instead.
	if (current->signal->rlim[RLIMIT_STACK].rlim_cur == RLIM_INFINITY || legacy_va_layout) {
		mm->mmap_base = TASK_UNMAPPED_BASE + (ia32 ? 0 : rnd);
		mm->get_unmapped_area_fn = arch_get_unmapped_area;
		mm->unmap_area_fn = unmap_area_bottomup;
		return;
	}
	// The gap left for the stack is its limit, kept between two bounds. With an 8 MiB limit and no
	// randomization it becomes 128 MiB. The lower bound includes the stack's random shift, so that
	// shift does not use up the 128 MiB.
	unsigned long gap = current->signal->rlim[RLIMIT_STACK].rlim_cur;
	unsigned long min_gap = (128ul << 20) + stack_random_max();
	unsigned long max_gap = TASK_SIZE / 6 * 5;
	if (gap < min_gap)
		gap = min_gap;
	if (gap > max_gap)
		gap = max_gap;
	mm->mmap_base = PAGE_ALIGN(TASK_SIZE - gap - rnd);
	mm->get_unmapped_area_fn = arch_get_unmapped_area_topdown;
	mm->unmap_area_fn = unmap_area_topdown;
}

// Runs the file's own search if it has one, else that of the address space, and applies the same
// checks to either result.
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	auto search = current->mm->get_unmapped_area_fn;
	if (file) {
		if (auto own = vma_file_get_unmapped_area(file))
			search = own;
	}
	addr = search(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	// Catches fixed addresses that run past the end. The subtraction relies on len being at most
	// TASK_SIZE, which do_mmap_pgoff checks first.
	if (addr > TASK_SIZE - len)
		return (unsigned long)-ENOMEM;
	if (addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	return addr;
}
EXPORT_SYMBOL(get_unmapped_area);

// Empties [addr, end) before a new region goes there; 0 or -ENOMEM.
static int clear_range_for(struct mm_struct *mm, unsigned long addr, unsigned long end,
			   struct vm_area_struct **prev, struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	// do_munmap changes the tree, so the insertion place found before it is stale and is looked up
	// again. On return 0 the three outputs hold until the tree next changes.
	for (;;) {
		struct vm_area_struct *vma = find_vma_links(mm, addr, prev, rb_link, rb_parent);
		if (!vma || vma->vm_start >= end)
			return 0;
		if (do_munmap(mm, addr, end - addr))
			return -ENOMEM;
	}
}

// Locked regions are faulted in at once, as are MAP_POPULATE ones without MAP_NONBLOCK. The result
// is dropped: the mapping stands even if its pages could not be brought in.
static void account_new_region(struct mm_struct *mm, unsigned long addr, unsigned long len,
			       unsigned long vm_flags, struct file *file, unsigned long flags)
{
	unsigned long pages = len >> PAGE_SHIFT;
	mm->total_vm += pages;
	mm_vm_stat_account(mm, vm_flags, file, (long)pages);
	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += pages;
		(void)fault_in_range(addr, addr + len);
	} else if ((flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE) {
		(void)fault_in_range(addr, addr + len);
	}
}

// Returns the start address or a negative error. The old contents of the range go first, so a
// failure after that leaves the range unmapped.
unsigned long mmap_region_install(struct file *file, unsigned long addr, unsigned long len, unsigned long flags,
				  unsigned long vm_flags, unsigned long pgoff, int accountable)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long pages = len >> PAGE_SHIFT, charged = 0;
	if (clear_range_for(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return (unsigned long)-ENOMEM;
	// Checked after the clearing, so that replaced pages are not counted twice.
	if (!vm_limit_check(mm, pages))
		return (unsigned long)-ENOMEM;
	if (flags & MAP_NORESERVE)
		vm_flags |= VM_NORESERVE;
	// MAP_NORESERVE does not avoid the charge when overcommit is forbidden.
	if (accountable && (!(flags & MAP_NORESERVE) || overcommit_memory == OVERCOMMIT_NEVER)) {
		// A shared region is only marked here, not charged. The set-up call below sees the mark,
		// which is then cleared.
		if (vm_flags & VM_SHARED) {
			vm_flags |= VM_ACCOUNT;
		} else if (vm_flags & VM_WRITE) {
			// Success also takes the charge, so later failures have to give it back through
			// charged.
			if (security_vm_enough_memory((long)pages))
				return (unsigned long)-ENOMEM;
			charged = pages;
			vm_flags |= VM_ACCOUNT;
		}
	}
	// Private anonymous memory can simply stretch a neighbour, with no new region record. The
	// charge goes with it.
	if (!file && !(vm_flags & VM_SHARED) &&
	    vma_try_merge(mm, prev, addr, addr + len, vm_flags, nullptr, nullptr, pgoff)) {
		account_new_region(mm, addr, len, vm_flags, file, flags);
		return addr;
	}

	unsigned long err = (unsigned long)-ENOMEM;
	bool denied = false;
	auto *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		goto unacct;
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma->vm_pgoff = pgoff;
	RB_CLEAR_NODE(&vma->vm_rb);
	INIT_LIST_HEAD(&vma->anon_vma_node);
	if (file) {
		err = (unsigned long)-EINVAL;
		if (vm_flags & VM_GROWSDOWN)
			goto free_vma;
		// Holds writers off while the region is set up. denied records it, so that each way out
		// gives it back exactly once.
		if (vm_flags & VM_DENYWRITE) {
			if (int e = vma_file_deny_write(file); e) {
				err = (unsigned long)(long)e;
				goto free_vma;
			}
			denied = true;
		}
		// The region owns one reference to the file, dropped again if the region is merged away or
		// its set-up fails.
		vma->vm_file = file;
		get_file(file);
		if (int e = vma_file_mmap(file, vma); e) {
			err = (unsigned long)(long)e;
			goto unmap_and_free;
		}
		if (vm_flags & VM_EXECUTABLE)
			mm_exe_file_vma_added(mm);
	} else if (vm_flags & VM_SHARED) {
		if (int e = shmem_zero_mapping_setup(vma); e) {
			err = (unsigned long)(long)e;
			goto free_vma;
		}
	}
	if ((vma->vm_flags & (VM_SHARED | VM_ACCOUNT)) == (VM_SHARED | VM_ACCOUNT))
		vma->vm_flags &= ~VM_ACCOUNT;
	// The mmap operation may have changed these, so the merge, the linking and the accounting use
	// the region's values.
	addr = vma->vm_start;
	pgoff = vma->vm_pgoff;
	vm_flags = vma->vm_flags;
	// Protection without VM_SHARED leaves the pages write-protected, so the first write faults and
	// can be noticed.
	if (vma_needs_write_notify(vma))
		vma->vm_page_prot = vm_get_page_prot(vm_flags & ~VM_SHARED);

	// Tried only after the mmap operation, which may change the flags compared. On success the
	// neighbour covers the range, and the new record goes together with its file reference and
	// executable count.
	if (file && vma_try_merge(mm, prev, addr, vma->vm_end, vma->vm_flags, nullptr, file, pgoff)) {
		if (vm_flags & VM_EXECUTABLE)
			mm_exe_file_vma_removed(mm);
		fput(file);
		kmem_cache_free(vm_area_cachep, vma);
	} else {
		// The file's mmap operation may have moved the start: find the place again.
		find_vma_links(mm, addr, &prev, &rb_link, &rb_parent);
		link_vma(mm, vma, prev, rb_link, rb_parent);
	}
	if (denied)
		vma_file_allow_write(file);
	account_new_region(mm, addr, len, vm_flags, file, flags);
	return addr;

unmap_and_free:
	if (denied)
		vma_file_allow_write(file);
	vma->vm_file = nullptr;
	fput(file);
	// The operation may have mapped pages; unmapping returns the charge.
	unmap_region_range(mm, vma, prev, vma->vm_start, vma->vm_end);
	charged = 0;
	kmem_cache_free(vm_area_cachep, vma);
	return err;
// No page was mapped on this path, so the charge is returned by hand, not through unmapping.
free_vma:
	if (denied)
		vma_file_allow_write(file);
	kmem_cache_free(vm_area_cachep, vma);
unacct:
	if (charged)
		vm_commit_account(-(long)charged);
	return err;
}

unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	int accountable = 1;
	// Files on a no-exec mount are left out: with PROT_EXEC added, vma_file_mmap_checks would
	// refuse a plain read mapping.
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC) &&
	    (!file || !vma_file_noexec(file)))
		prot |= PROT_EXEC;
	if (!len)
		return (unsigned long)-EINVAL;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	// A zero here means the rounding wrapped, since a zero length was refused above.
	if (!len || len > TASK_SIZE)
		return (unsigned long)-ENOMEM;
	// The last page offset must not wrap: an offset of ~0ul plus one page gives 0.
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return (unsigned long)-EOVERFLOW;
	if (mm->map_count > max_map_count)
		return (unsigned long)-ENOMEM;
	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	// Small negative errors have low bits set, while a usable address is page aligned, so one test
	// tells them apart.
	if (addr & ~PAGE_MASK)
		return addr;

	// The bits are copied unchanged, so these PROT_ and MAP_ values must equal their VM_
	// counterparts.
	unsigned long vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) |
				 (flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_EXECUTABLE | MAP_LOCKED)) |
				 mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	if (flags & MAP_LOCKED) {
		if (!can_do_mlock())
			return (unsigned long)-EPERM;
		vm_flags |= VM_LOCKED;
	}
	// Tests vm_flags, not flags, because def_flags can ask for locking too.
	if ((vm_flags & VM_LOCKED) && mm->locked_vm + (len >> PAGE_SHIFT) > rlimit_pages(RLIMIT_MEMLOCK) &&
	    !capable(CAP_IPC_LOCK))
		return (unsigned long)-EAGAIN;

	if (file) {
		if (int err = vma_file_mmap_checks(file, flags, prot, &vm_flags, &accountable); err)
			return (unsigned long)(long)err;
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			pgoff = 0;
			break;
		case MAP_PRIVATE:
			// Taking the offset from the address gives adjoining private regions consecutive
			// offsets, which lets them merge: 0x7000 gives 7 with 4 KiB pages.
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return (unsigned long)-EINVAL;
		}
	}
	// The last refusal before mmap_region_install starts to remove what is mapped there.
	if (int err = security_file_mmap(file, prot, prot, flags, addr, 0); err)
		return (unsigned long)(long)err;
	return mmap_region_install(file, addr, len, flags, vm_flags, pgoff, accountable);
}
EXPORT_SYMBOL(do_mmap_pgoff);

// The regions from vma on must not be in the list any more: the next neighbour is read through
// prev.
void unmap_region_range(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
			unsigned long start, unsigned long end)
{
	struct vm_area_struct *next = prev ? prev->vm_next : mm->vma_list;
	unsigned long nr_accounted = 0;
	lru_drain_local();
	struct mmu_gather *tlb = tlb_gather_begin(mm, 0);
	unsigned long rss = (unsigned long)(atomic64_read(&mm->file_rss) + atomic64_read(&mm->anon_rss));
	// The peak is recorded before the unmapping lowers the count.
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
	unmap_vma_list(&tlb, vma, start, end, &nr_accounted, nullptr);
	vm_commit_account(-(long)nr_accounted);
	// Page tables may go only between the neighbours, which can share tables with the range; 0
	// stands for no neighbour.
	free_region_tables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_gather_finish(tlb, start, end);
}

// Unmaps whole pages. Taking 0x3000 to 0x5000 out of a region from 0x1000 to 0x9000 splits it
// twice and leaves 0x1000 to 0x3000 and 0x5000 to 0x9000.
int do_munmap(struct mm_struct *mm, unsigned long start, unsigned long len)
{
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	if (!len)
		return -EINVAL;
	unsigned long end = start + len;
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_and_prev(mm, start, &prev);
	// Nothing mapped there counts as success.
	if (!vma || vma->vm_start >= end)
		return 0;
	if (start > vma->vm_start) {
		if (int err = vma_split(mm, vma, start, 0); err)
			return err;
		// The old record keeps the lower part, which stays mapped and is now the neighbour before
		// the gap.
		prev = vma;
	}
	struct vm_area_struct *last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		if (int err = vma_split(mm, last, end, 1); err)
			return err;
	}
	vma = prev ? prev->vm_next : mm->vma_list;

	// Detach [vma, tail] from the list and the tree.
	struct vm_area_struct *tail = nullptr, *after = vma;
	// Runs at least once, since a region starting before end was found above; tail is therefore
	// set after it.
	while (after && after->vm_start < end) {
		rb_erase(&after->vm_rb, &mm->vma_tree);
		mm->map_count--;
		tail = after;
		after = after->vm_next;
	}
	if (prev)
		prev->vm_next = after;
	else
		mm->vma_list = after;
	tail->vm_next = nullptr;
	unsigned long hint;
	// The top-down hook wants the end of the gap, the bottom-up one its start.
	if (mm->unmap_area_fn == unmap_area_topdown)
		hint = after ? after->vm_start : mm->mmap_base;
	else
		hint = prev ? prev->vm_end : mm->mmap_base;
	if (mm->unmap_area_fn)
		mm->unmap_area_fn(mm, hint);
	// The lookup cache may point to one of the regions about to be freed.
	mm->vma_cache = nullptr;

	unmap_region_range(mm, vma, prev, start, end);

	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
	while (vma) {
		// The size and flags are read before vma_free_one releases the record and hands back the
		// next one.
		long pages = (long)vma_pages(vma);
		mm->total_vm -= pages;
		if (vma->vm_flags & VM_LOCKED)
			mm->locked_vm -= pages;
		mm_vm_stat_account(mm, vma->vm_flags, vma->vm_file, -pages);
		vma = vma_free_one(vma);
	}
	return 0;
}
EXPORT_SYMBOL(do_munmap);

long sys_munmap(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	profile_report_munmap(addr);
	down_write(&mm->mmap_sem);
	int ret = do_munmap(mm, addr, len);
	up_write(&mm->mmap_sem);
	return ret;
}

// Makes private, writable anonymous memory at a fixed place, without the search and file steps of
// do_mmap_pgoff. Returns addr on success, also for a zero length.
unsigned long do_brk(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	len = PAGE_ALIGN(len);
	if (!len)
		return addr;
	// The second test catches a sum that wrapped.
	if (addr + len > TASK_SIZE || addr + len < addr)
		return (unsigned long)-EINVAL;
	if (int err = security_file_mmap(nullptr, 0, 0, 0, addr, 1); err)
		return (unsigned long)(long)err;
	unsigned long pages = len >> PAGE_SHIFT;
	if ((mm->def_flags & VM_LOCKED) && mm->locked_vm + pages > rlimit_pages(RLIMIT_MEMLOCK) &&
	    !capable(CAP_IPC_LOCK))
		return (unsigned long)-EAGAIN;
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	if (clear_range_for(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return (unsigned long)-ENOMEM;
	if (!vm_limit_check(mm, pages) || mm->map_count > max_map_count)
		return (unsigned long)-ENOMEM;
	// Takes the charge, so a failed allocation below must return it.
	if (security_vm_enough_memory((long)pages))
		return (unsigned long)-ENOMEM;
	unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;
	if (current->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	unsigned long pgoff = addr >> PAGE_SHIFT;
	if (!vma_try_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, pgoff)) {
		auto *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
		if (!vma) {
			vm_commit_account(-(long)pages);
			return (unsigned long)-ENOMEM;
		}
		vma->vm_mm = mm;
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = pgoff;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		RB_CLEAR_NODE(&vma->vm_rb);
		INIT_LIST_HEAD(&vma->anon_vma_node);
		link_vma(mm, vma, prev, rb_link, rb_parent);
	}
	mm->total_vm += pages;
	if (flags & VM_LOCKED) {
		mm->locked_vm += pages;
		(void)fault_in_range(addr, addr + len);
	}
	return addr;
}
EXPORT_SYMBOL(do_brk);

// Returns the break in force, moved or not; a refusal shows only as an unchanged value.
unsigned long sys_brk(unsigned long brk)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long rlim = current->signal->rlim[RLIMIT_DATA].rlim_cur;
	unsigned long newbrk = PAGE_ALIGN(brk), oldbrk = PAGE_ALIGN(mm->brk);
	if (brk < mm->end_code)
		goto out;
	// The data limit covers the heap and the program's initialized data together.
	if (rlim != RLIM_INFINITY && brk - mm->start_brk + (mm->end_data - mm->start_data) > rlim)
		goto out;
	// Both breaks end in the same page, so only the number changes: 0x5010 and 0x5800 both round
	// up to 0x6000.
	if (oldbrk == newbrk)
		goto set_brk;
	if (brk <= mm->brk) {
		if (!do_munmap(mm, newbrk, oldbrk - newbrk))
			goto set_brk;
		goto out;
	}
	// Leaves at least one free page between the heap and the next region.
	if (struct vm_area_struct *next = find_vma(mm, oldbrk); next && newbrk + PAGE_SIZE > next->vm_start)
		goto out;
	if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
		goto out;
set_brk:
	mm->brk = brk;
out:
	unsigned long ret = mm->brk;
	up_write(&mm->mmap_sem);
	return ret;
}

EXTERN_C_END

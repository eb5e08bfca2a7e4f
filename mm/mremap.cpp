// mremap: a region grown in place, or its entries moved to a new place.
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/pagevec.h>
#include <quarn/resource.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <asm/tlbflush.h>
#include <quarn/file.h>

// Resizes or moves a mapping while sys_mremap holds mmap_sem for writing. mremap_core checks the
// request, cuts off a shrinking tail, charges for growth, and then either extends the region where
// it stands or calls move_region. That one sets up a region at the new address, has
// move_region_tables carry the entries over, and unmaps the old range. If the carrying stops
// early, the same function runs in the other direction and the new range is unmapped instead. A
// charge taken in mremap_core is given back at its end if the result is an error.
EXTERN_C_BEGIN
unsigned long move_region_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
				 unsigned long new_addr, unsigned long len)
{
	// Returns the bytes walked, holes included. Less than len means that no table could be had for
	// the destination, and the result is then the exact length to move back.
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	unsigned long done;
	for (done = 0; done < len; done += PAGE_SIZE) {
		// Yield between steps that end at 2 MiB of either side or after 64 pages.
		if (done && (!((old_addr + done) & (PMD_SIZE - 1)) || !((new_addr + done) & (PMD_SIZE - 1)) ||
			     !(done & (64 * PAGE_SIZE - 1))))
			_cond_resched();
		pmd_t *src_pmd;
		pte_t *src = mm_find_pte(mm, old_addr + done, &src_pmd);
		if (!src || pmd_large(*src_pmd) || pte_none(*src))
			continue;
		spinlock_t *dst_ptl;
		// Getting the destination table may allocate and sleep, so it happens before any spinlock
		// is held. Its lock is dropped at once and taken again below, after the source lock.
		pte_t *dst = get_locked_pte(mm, new_addr + done, &dst_ptl);
		if (!dst)
			break;
		spin_unlock(dst_ptl);
		if (file) {
			// Holding the mapping lock keeps a file truncation from clearing the new place first
			// and then having a stale page moved into it. Differing counts are reset to 0 so that
			// the new region does not pass for one already handled.
			vma_file_mapping_lock(file);
			if (new_vma->vm_truncate_count != vma->vm_truncate_count)
				new_vma->vm_truncate_count = 0;
		}
		spinlock_t *src_ptl = pte_lockptr(src_pmd);
		spin_lock(src_ptl);
		// Two addresses in the same 2 MiB, such as 0x400000 and 0x500000, can share a table and
		// its lock; taking it twice would hang.
		if (dst_ptl != src_ptl)
			spin_lock(dst_ptl);
		// The old translation is cleared and flushed before the entry appears at its new address,
		// so no write can slip in through the old one. Only empty entries were skipped, so
		// non-present ones move too.
		pte_t entry = pte_exchange_clear(src);
		flush_tlb_page(vma, old_addr + done);
		set_pte(dst, entry);
		if (dst_ptl != src_ptl)
			spin_unlock(dst_ptl);
		spin_unlock(src_ptl);
		if (file)
			vma_file_mapping_unlock(file);
	}
	return done;
}
EXTERN_C_END

static unsigned long move_region(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
				 unsigned long new_len, unsigned long new_addr)
{
	struct mm_struct *mm = vma->vm_mm;
	// Leaves headroom for the copy and for the splits that unmapping the middle of a region
	// causes.
	if (mm->map_count >= max_map_count - 3)
		return (unsigned long)-ENOMEM;
	unsigned long pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	struct vm_area_struct *new_vma = vma_copy_to(&vma, new_addr, new_len, pgoff);
	if (!new_vma)
		return (unsigned long)-ENOMEM;
	unsigned long moved = move_region_tables(vma, old_addr, new_vma, new_addr, old_len);
	unsigned long ret = new_addr;
	if (moved < old_len) {
		// Put back what moved; then the new place is what goes.
		(void)move_region_tables(new_vma, new_addr, vma, old_addr, moved);
		// From here on vma, old_addr and old_len name the range to be unmapped, which is now the
		// new one.
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		ret = (unsigned long)-ENOMEM;
	}
	unsigned long vm_flags = vma->vm_flags, excess = 0;
	bool before = false, after = false;
	if (vm_flags & VM_ACCOUNT) {
		// Hides the flag from do_munmap, because the charge for the moved pages goes with them.
		// Moving 4 pages out of a 10-page region leaves an excess of 6, still charged to what
		// remains.
		vma->vm_flags &= ~VM_ACCOUNT;
		excess = vma_pages(vma) - (old_len >> PAGE_SHIFT);
		before = old_addr > vma->vm_start;
		after = old_addr + old_len < vma->vm_end;
	}
	// total_vm counts both places for a moment, so the high-water mark is saved and put back.
	// Growing from 4 to 6 pages adds 6 here, and the unmapping takes off 4.
	unsigned long hiwater_vm = mm->hiwater_vm;
	mm->total_vm += new_len >> PAGE_SHIFT;
	mm_vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)(new_len >> PAGE_SHIFT));
	if (do_munmap(mm, old_addr, old_len) < 0) {
		// The old region stays with its flag cleared, so no later unmapping would return the
		// charge for the excess; it is returned now.
		vm_commit_account(-(long)excess);
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;
	// With no excess the whole region has been unmapped and vma must not be touched. With pieces
	// left on both sides, the upper one is vm_next and needs the flag as well.
	if (excess) {
		vma->vm_flags |= VM_ACCOUNT;
		if (before && after)
			vma->vm_next->vm_flags |= VM_ACCOUNT;
	}
	if (!IS_ERR_VALUE(ret) && (vm_flags & VM_LOCKED)) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		if (new_len > old_len)
			(void)fault_in_range(new_addr + old_len, new_addr + new_len);
	}
	return ret;
}

static unsigned long mremap_core(unsigned long addr, unsigned long old_len, unsigned long new_len,
				 unsigned long flags, unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
		return (unsigned long)-EINVAL;
	if (addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	// Tested after rounding, so a length that wraps to 0 is refused too.
	if (!new_len)
		return (unsigned long)-EINVAL;
	if (flags & MREMAP_FIXED) {
		if ((new_addr & ~PAGE_MASK) || !(flags & MREMAP_MAYMOVE))
			return (unsigned long)-EINVAL;
		// new_len is compared first so that the subtraction cannot wrap.
		if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
			return (unsigned long)-EINVAL;
		// Ranges that only touch are allowed: 0x4000 bytes at 0x10000 may move to 0x14000 but not
		// to 0x13000.
		if (addr + old_len > new_addr && new_addr + new_len > addr)
			return (unsigned long)-EINVAL;
		if (int err = security_file_mmap(nullptr, 0, 0, 0, new_addr, 1); err)
			return (unsigned long)(long)err;
		// Whatever was mapped at the destination is gone from here on, even if a later check
		// fails.
		if (int err = do_munmap(mm, new_addr, new_len); err)
			return (unsigned long)(long)err;
	}
	if (old_len >= new_len) {
		int err = do_munmap(mm, addr + new_len, old_len - new_len);
		// With equal lengths there is no tail, and the error from unmapping zero bytes is ignored.
		if (err && old_len != new_len)
			return (unsigned long)(long)err;
		if (!(flags & MREMAP_FIXED) || new_addr == addr)
			return addr;
		// The tail is already gone, so only the remaining new_len bytes are left to move.
		old_len = new_len;
	}
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		return (unsigned long)-EFAULT;
	if (vma->vm_flags & VM_HUGETLB)
		return (unsigned long)-EINVAL;
	// The old range has to lie within a single region.
	if (old_len > vma->vm_end - addr)
		return (unsigned long)-EFAULT;
	if ((vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) && new_len > old_len)
		return (unsigned long)-EFAULT;
	unsigned long grow = (new_len - old_len) >> PAGE_SHIFT;
	if (vma->vm_flags & VM_LOCKED) {
		// locked_vm is in pages and the limit in bytes. With 12 pages locked, growing from 4 to 8
		// gives 65536, which a 64 KiB limit still allows.
		unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
		unsigned long limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
		if (limit != RLIM_INFINITY && locked > limit && !capable(CAP_IPC_LOCK))
			return (unsigned long)-EAGAIN;
	}
	if (!vm_limit_check(mm, grow))
		return (unsigned long)-ENOMEM;
	long charged = 0;
	if (vma->vm_flags & VM_ACCOUNT) {
		if (security_vm_enough_memory((long)grow))
			return (unsigned long)-ENOMEM;
		charged = (long)grow;
	}
	unsigned long ret;
	bool relocating = (flags & MREMAP_FIXED) && new_addr != addr;
	bool same_size_move = (flags & MREMAP_MAYMOVE) && old_len == new_len;
	if (old_len == vma->vm_end - addr && !relocating && !same_size_move) {
		unsigned long max_addr = vma->vm_next ? vma->vm_next->vm_start : TASK_SIZE;
		// Growing in place needs a large enough gap: from 0x10000 with the next region at 0x14000,
		// a new length of 0x5000 does not fit.
		if (max_addr - addr >= new_len) {
			vma_resize(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr);
			mm->total_vm += grow;
			mm_vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)grow);
			if (vma->vm_flags & VM_LOCKED) {
				mm->locked_vm += grow;
				(void)fault_in_range(addr + old_len, addr + new_len);
			}
			return addr;
		}
	}
	ret = (unsigned long)-ENOMEM;
	if (!(flags & MREMAP_MAYMOVE))
		goto out;
	if (!(flags & MREMAP_FIXED)) {
		unsigned long map_flags = vma->vm_flags & VM_MAYSHARE ? MAP_SHARED : 0;
		new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
					     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
		ret = new_addr;
		// An error comes back as a small negative number, whose low bits are set, so it is never
		// page aligned.
		if (new_addr & ~PAGE_MASK)
			goto out;
		if (int err = security_file_mmap(nullptr, 0, 0, 0, new_addr, 1); err) {
			ret = (unsigned long)(long)err;
			goto out;
		}
	}
	ret = move_region(vma, addr, old_len, new_len, new_addr);
out:
	// Failures after the charge leave through here. move_region hid VM_ACCOUNT while unmapping, so
	// the growth is not given back twice.
	if (IS_ERR_VALUE(ret) && charged)
		vm_commit_account(-charged);
	return ret;
}

EXTERN_C_BEGIN
unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			 unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long ret = mremap_core(addr, old_len, new_len, flags, new_addr);
	up_write(&mm->mmap_sem);
	return ret;
}
EXTERN_C_END

// mprotect: new rights for the regions over a range, and the entries
// rewritten to match.
#include <quarn/errno.h>
#include <quarn/hugetlb.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/pagevec.h>
#include <quarn/personality.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>
#include <asm/tlbflush.h>
#include "mm_ctl.h"

// Bits of an entry that a protection change keeps: the frame, caching,
// accessed, dirty and special.
static constexpr u64 change_mask = 0x3ffffffff000ul | _PAGE_PWT | _PAGE_PCD | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_SPECIAL;
// The low 0x278 is the five flag bits added up (0x8, 0x10, 0x20, 0x40 and 0x200). Present,
// writable, user and no-execute lie outside the mask, so a protection change takes those from the
// new rights.
static_assert(change_mask == 0x3ffffffff278ul);

// Leaves *vmap as one region covering start to end, either by merging the range into a neighbour
// or by splitting off what lies outside it. *pprev ends up as that same region, from which
// sys_mprotect finds the next one. If the second split fails, the first one stays in place.
EXTERN_C_BEGIN
int vma_reshape(struct mm_struct *mm, struct vm_area_struct **vmap, struct vm_area_struct **pprev,
		unsigned long start, unsigned long end, unsigned long new_flags)
{
	struct vm_area_struct *vma = *vmap;
	// File offset of start in pages: with vm_pgoff 10 and start three pages into the region, this
	// is 13. A merge has to see offsets that run on from the neighbour's.
	unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	if (struct vm_area_struct *merged =
		    vma_try_merge(mm, *pprev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff)) {
		*pprev = *vmap = merged;
		return 0;
	}
	*pprev = vma;
	if (start != vma->vm_start)
		if (int err = vma_split(mm, vma, start, 1); err)
			return err;
	if (end != vma->vm_end)
		if (int err = vma_split(mm, vma, end, 0); err)
			return err;
	return 0;
}
EXTERN_C_END

static void change_entries(struct vm_area_struct *vma, unsigned long start, unsigned long end, u64 prot,
			   bool dirty_writable)
{
	struct mm_struct *mm = vma->vm_mm;
	if (vma->vm_flags & VM_HUGETLB)
		return hugetlb_change_prot(vma, start, end, prot);
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pmd_t *pmd;
		pte_t *pte = mm_find_pte(mm, addr, &pmd);
		if (!pte || pmd_large(*pmd))
			continue;
		spin_guard g(*pte_lockptr(pmd));
		// Entries that are not present keep their contents; mprotect_apply has already set
		// vm_page_prot, which a later fault uses.
		if (!pte_present(*pte))
			continue;
		// Taking the entry out in one exchange keeps accessed and dirty bits that the processor
		// may set at the same moment.
		u64 old = pte_val(pte_exchange_clear(pte));
		// For old 0x1234067 and prot 0x25, the mask keeps 0x1234060 and prot adds 0x05, giving
		// 0x1234065. A dirty page under dirty_writable then gets 0x2 back, as its first write has
		// already been noticed.
		u64 entry = (old & change_mask) | (prot & ~change_mask & __supported_pte_mask);
		if (dirty_writable && (old & _PAGE_DIRTY))
			entry |= _PAGE_RW;
		set_pte(pte, __pte(entry));
	}
	// One flush after the loop covers the whole range; until then a processor may still use the
	// old rights.
	flush_tlb_mm(mm);
}

EXTERN_C_BEGIN
int mprotect_apply(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long new_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_flags = vma->vm_flags;
	long pages = (long)((end - start) >> PAGE_SHIFT);
	// Nothing to change, but *pprev must still be set, since the caller steps on from
	// prev->vm_end.
	if (new_flags == old_flags) {
		*pprev = vma;
		return 0;
	}
	long charged = 0;
	// A private region that becomes writable may need its own copy of each page, so the range is
	// charged now. VM_ACCOUNT records this, so dropping write and asking for it again does not
	// charge twice.
	if ((new_flags & VM_WRITE) && !(old_flags & (VM_ACCOUNT | VM_WRITE | VM_SHARED | VM_NORESERVE))) {
		if (security_vm_enough_memory(pages))
			return -ENOMEM;
		charged = pages;
		new_flags |= VM_ACCOUNT;
	}
	if (int err = vma_reshape(mm, &vma, pprev, start, end, new_flags); err) {
		if (charged)
			vm_commit_account(-charged);
		return err;
	}
	vma->vm_flags = new_flags;
	bool notify = vma_needs_write_notify(vma);
	// Without VM_SHARED the page protection comes out read-only, so the first write to a clean
	// page faults and can be noticed.
	u64 prot = vm_get_page_prot(notify ? new_flags & ~VM_SHARED : new_flags);
	vma->vm_page_prot = (vma->vm_page_prot & change_mask) | (prot & ~change_mask);
	change_entries(vma, start, end, prot, notify);
	mm_vm_stat_account(mm, old_flags, vma->vm_file, -pages);
	mm_vm_stat_account(mm, new_flags, vma->vm_file, pages);
	return 0;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	prot &= ~(unsigned long)(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	// Also catches a length that rounds up past the top: ~0ul aligns to 0, so end equals start.
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(unsigned long)(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;
	unsigned long reqprot = prot;
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	unsigned long vm_rights = (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
				  (prot & PROT_EXEC ? VM_EXEC : 0);

	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	struct vm_area_struct *prev, *vma = find_vma_and_prev(mm, start, &prev);
	int err = -ENOMEM;
	if (!vma)
		goto out;
	if (grows == PROT_GROWSDOWN) {
		start = vma->vm_start;
		err = -EINVAL;
		if (start >= end || !(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		// No region of this machine grows up.
		err = -EINVAL;
		if (grows == PROT_GROWSUP)
			goto out;
	}
	// When the range starts inside vma, the part of vma below start is what precedes it.
	if (start > vma->vm_start)
		prev = vma;
	for (unsigned long at = start;;) {
		unsigned long new_flags = vm_rights | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
		// Each right needs its permission bit four places higher. Flags 0x13 leave 0x2 over and
		// are refused; 0x33 leaves nothing and passes.
		if ((new_flags & ~(new_flags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
			err = -EACCES;
			goto out;
		}
		if ((err = security_file_mprotect(vma, reqprot, prot)))
			goto out;
		unsigned long stop = vma->vm_end < end ? vma->vm_end : end;
		// An error here, or a hole found below, ends the walk, but regions already changed keep
		// their new rights.
		if ((err = mprotect_apply(vma, &prev, at, stop, new_flags)))
			goto out;
		// A merge may have swallowed the following region. If stop is 0x5000 and prev now ends at
		// 0x8000, the walk resumes at 0x8000.
		at = stop > prev->vm_end ? stop : prev->vm_end;
		if (at >= end)
			goto out;
		vma = prev->vm_next;
		err = -ENOMEM;
		if (!vma || vma->vm_start != at)
			goto out;
	}
out:
	up_write(&mm->mmap_sem);
	return err;
}
EXTERN_C_END

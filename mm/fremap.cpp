// remap_file_pages: pages of a shared file region placed at file offsets
// other than their linear ones. Each moved page's entry holds its offset
// (a file entry); the fault path reads it from there, and the region sits
// on its mapping's nonlinear list, where truncation and reverse mapping
// search it whole.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/pagevec.h>
#include <quarn/rmap.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <asm/tlbflush.h>
#include "fremap.h"

EXTERN_C_BEGIN
// Empties the entry at addr and leaves the file offset pgoff in it.
int install_file_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, unsigned long pgoff)
{
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	if (pte_present(*pte)) {
		pte_t old = pte_exchange_clear(pte);
		flush_tlb_page(vma, addr);
		if (struct page *page = vma_normal_page(vma, addr, old)) {
			if (pte_val(old) & _PAGE_DIRTY)
				SetPageDirty(page);
			atomic64_dec(page_is_anon(page) ? &mm->anon_rss : &mm->file_rss);
			page_remove_rmap(page, vma);
			put_page(page);
		}
	}
	// Any other entry is a file entry: swap entries name anonymous pages,
	// which a shared region never holds.
	set_pte(pte, __pte(pgoff << PAGE_SHIFT | _PAGE_FILE));
	spin_unlock(ptl);
	return 0;
}

// The region at start that may be remapped over [start, end), or null.
static struct vm_area_struct *remappable_region(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start || end > vma->vm_end)
		return nullptr;
	if ((vma->vm_flags & (VM_SHARED | VM_CAN_NONLINEAR)) != (VM_SHARED | VM_CAN_NONLINEAR))
		return nullptr;
	if (vma->vm_private_data && !(vma->vm_flags & VM_NONLINEAR))
		return nullptr;
	return vma;
}

static bool already_linear(struct vm_area_struct *vma, unsigned long start, unsigned long pgoff)
{
	return !(vma->vm_flags & VM_NONLINEAR) && ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff == pgoff;
}

// A device that accounts dirty pages must see every writable page through
// a linear mapping: ordinary regions stand in for the nonlinear one.
static long remap_as_new_region(struct vm_area_struct *vma, unsigned long start, unsigned long size,
				unsigned long pgoff, unsigned long flags)
{
	struct file *file = vma->vm_file;
	get_file(file);
	unsigned long addr =
		mmap_region_install(file, start, size, flags & MAP_NONBLOCK, vma->vm_flags, pgoff, 1);
	fput(file);
	return IS_ERR_VALUE(addr) ? (long)addr : 0;
}

static void make_nonlinear(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	vma_file_mapping_lock(file);
	vma_prio_tree_unlink(vma, &mapping->i_mmap);
	vma->vm_flags |= VM_NONLINEAR;
	list_add_tail(&vma->vm_shared_link.vm_set.list, &mapping->nonlinear_maps);
	vma_file_mapping_unlock(file);
}

long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			  unsigned long flags)
{
	if (prot || !remap_file_range_ok(start, size, pgoff))
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	const unsigned long end = start + size;
	struct mm_struct *mm = current->mm;
	bool writer = false;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = remappable_region(mm, start, end);
	long err = -EINVAL;
	if (!vma)
		goto out;
	err = 0;
	if (already_linear(vma, start, pgoff))
		goto out;
	// The region changes: retake the semaphore for writing, and whatever
	// it was may have gone in between.
	up_read(&mm->mmap_sem);
	down_write(&mm->mmap_sem);
	writer = true;
	vma = remappable_region(mm, start, end);
	err = -EINVAL;
	if (!vma)
		goto out;
	err = 0;
	if (already_linear(vma, start, pgoff))
		goto out;
	if (!(vma->vm_flags & VM_NONLINEAR)) {
		if (vma_file_accounts_dirty(vma->vm_file)) {
			err = remap_as_new_region(vma, start, size, pgoff, flags);
			goto out;
		}
		make_nonlinear(vma);
	}
	for (unsigned long addr = start, off = pgoff; addr != end; addr += PAGE_SIZE, off++) {
		err = install_file_pte(mm, vma, addr, off);
		if (err)
			goto out;
	}
	if (!(flags & MAP_NONBLOCK)) {
		downgrade_write(&mm->mmap_sem);
		writer = false;
		// Faulting in ahead is only a head start: a page that fails here
		// fails again at its own fault.
		(void)fault_in_range(start, end);
	}
out:
	if (writer)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return err;
}
EXTERN_C_END

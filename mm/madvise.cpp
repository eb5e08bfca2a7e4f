// madvise: access hints and page discards over the regions of a range.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/pagemap.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include "mm_ctl.h"

// These three leave vm_flags and the region list alone, so a shared hold on mmap_sem is enough.
// Other advice reaches advise_flags, which may reshape regions and needs the semaphore
// exclusively. MADV_REMOVE must stay here, since advise_vma releases and retakes the read side.
static bool advice_reads_only(int advice)
{
	return advice == MADV_WILLNEED || advice == MADV_DONTNEED || advice == MADV_REMOVE;
}

static int advise_flags(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
			unsigned long end, int advice)
{
	unsigned long new_flags = vma->vm_flags;
	switch (advice) {
	case MADV_NORMAL:
		new_flags &= ~(VM_SEQ_READ | VM_RAND_READ);
		break;
	case MADV_SEQUENTIAL:
		new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case MADV_RANDOM:
		new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case MADV_DONTFORK:
		new_flags |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		// VM_DONTCOPY cannot be lifted from an I/O mapping, whoever set it.
		if (vma->vm_flags & VM_IO)
			return -EINVAL;
		new_flags &= ~VM_DONTCOPY;
		break;
	}
	// Nothing to change, so no reshaping; the walk still needs *pprev to continue from this
	// region.
	if (new_flags == vma->vm_flags) {
		*pprev = vma;
		return 0;
	}
	int err = vma_reshape(vma->vm_mm, &vma, pprev, start, end, new_flags);
	// sys_madvise reports -ENOMEM for holes in the range, so a failed allocation becomes -EAGAIN
	// to keep the two apart.
	if (err)
		return err == -ENOMEM ? -EAGAIN : err;
	vma->vm_flags = new_flags;
	return 0;
}

// Reads the file pages under [start, end) ahead; a huge-page region or a
// mapping read in place has no page cache to fill.
static int advise_willneed(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	if ((vma->vm_flags & VM_HUGETLB) || !mapping || (mapping->ops && mapping->ops->get_xip_mem))
		return 0;
	// File page index: with vm_pgoff 16 and start three pages into the region, first is 19.
	unsigned long first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	unsigned long pages = (end - start) >> PAGE_SHIFT;
	(void)readahead_force_range(mapping, vma->vm_file, first, readahead_page_limit(pages));
	return 0;
}

// Whether the advice may drop the semaphore (MADV_REMOVE): then *pprev is
// cleared and the walk looks the next region up again.
static int advise_vma(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		      unsigned long end, int advice)
{
	switch (advice) {
	case MADV_WILLNEED:
		*pprev = vma;
		if (!vma->vm_file)
			return -EBADF;
		return advise_willneed(vma, start, end);
	case MADV_DONTNEED:
		*pprev = vma;
		if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
			return -EINVAL;
		if (vma->vm_flags & VM_NONLINEAR) {
			struct zap_details details = {};
			details.nonlinear_vma = vma;
			details.last_index = ~0ul;
			zap_page_range(vma, start, end - start, &details);
		} else {
			zap_page_range(vma, start, end - start, nullptr);
		}
		return 0;
	case MADV_REMOVE: {
		*pprev = nullptr;
		if (vma->vm_flags & (VM_LOCKED | VM_NONLINEAR | VM_HUGETLB))
			return -EINVAL;
		if (!vma->vm_file || !vma->vm_file->f_mapping || !vma->vm_file->f_mapping->host)
			return -EINVAL;
		// Both bits must be set, because the discard changes the file itself and not just this
		// mapping.
		if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
			return -EACCES;
		// Byte offsets in the file, last inclusive. With 4096-byte pages, vm_pgoff 2, start one
		// page in and end three pages in, first is 12288 and last is 20479.
		loff_t first = (loff_t)((start - vma->vm_start) + (vma->vm_pgoff << PAGE_SHIFT));
		loff_t last = (loff_t)((end - vma->vm_start) + (vma->vm_pgoff << PAGE_SHIFT)) - 1;
		struct mm_struct *mm = vma->vm_mm;
		struct inode *inode = vma->vm_file->f_mapping->host;
		up_read(&mm->mmap_sem);
		int err = vmtruncate_range(inode, first, last);
		down_read(&mm->mmap_sem);
		return err;
	}
	default:
		return advise_flags(vma, pprev, start, end, advice);
	}
}

EXTERN_C_BEGIN
long sys_madvise(unsigned long start, size_t len_in, int advice)
{
	struct mm_struct *mm = current->mm;
	bool reads = advice_reads_only(advice);
	if (reads)
		down_read(&mm->mmap_sem);
	else
		down_write(&mm->mmap_sem);
	int err = -EINVAL, unmapped = 0;
	unsigned long len = PAGE_ALIGN(len_in), end = start + len;
	struct vm_area_struct *prev, *vma;
	if (start & ~PAGE_MASK)
		goto out;
	// A length near the top of the range rounds up to 0, and a large one can wrap end below start;
	// both are refused.
	if ((len_in && !len) || end < start)
		goto out;
	err = 0;
	if (end == start)
		goto out;
	vma = find_vma_and_prev(mm, start, &prev);
	if (vma && start > vma->vm_start)
		prev = vma;
	for (;;) {
		err = -ENOMEM;
		if (!vma)
			goto out;
		if (start < vma->vm_start) {
			// A hole does not stop the walk: advice is still applied to later regions and the
			// error is returned at the end.
			unmapped = -ENOMEM;
			start = vma->vm_start;
			if (start >= end)
				goto out;
		}
		err = -EINVAL;
		// Checked per region, so an empty range succeeds with any advice. Without it, an unknown
		// value would pass through advise_flags unchanged and return 0.
		if (advice < 0 || advice > MADV_DOFORK || (advice > MADV_DONTNEED && advice < MADV_REMOVE))
			goto out;
		unsigned long stop = vma->vm_end < end ? vma->vm_end : end;
		if ((err = advise_vma(vma, &prev, start, stop, advice)))
			goto out;
		start = stop;
		// Reshaping may have merged the piece into a region reaching past stop; skip what it
		// covers.
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		if (start >= end)
			goto out;
		vma = prev ? prev->vm_next : find_vma(mm, start);
	}
out:
	if (reads)
		up_read(&mm->mmap_sem);
	else
		up_write(&mm->mmap_sem);
	// A failure that stopped the walk takes precedence over a hole noted earlier.
	return err ? err : unmapped;
}
EXTERN_C_END

// User mappings of a function's memory: the cache type reserved for the
// range and kept in step with the mapping, the direct mapping matched.
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pat.h>
#include <asm/pgtable.h>

namespace {

u64 vma_phys(const struct vm_area_struct *vma) { return (u64)vma->vm_pgoff << PAGE_SHIFT; }

// A copy of the mapping holds the range's type too; the last close frees it.
void pci_track_mmap_open(struct vm_area_struct *vma)
{
	u64 start = vma_phys(vma);
	(void)reserve_memtype(start, start + (vma->vm_end - vma->vm_start), vma->vm_page_prot & _PAGE_CACHE_MASK,
			      nullptr);
}

void pci_track_mmap_close(struct vm_area_struct *vma)
{
	u64 start = vma_phys(vma);
	(void)free_memtype(start, start + (vma->vm_end - vma->vm_start));
}

const struct vm_operations pci_mmap_ops = {
	.open = pci_track_mmap_open,
	.close = pci_track_mmap_close,
};

} // namespace

extern "C" int pci_mmap_page_range(struct pci_dev *, struct vm_area_struct *vma, int io, int write_combine)
{
	if (io)
		return -EINVAL;
	u64 start = vma_phys(vma);
	unsigned long len = vma->vm_end - vma->vm_start;
	// The page attribute table is never enabled here, so write-combining
	// is asked as uncached-minus too.
	(void)write_combine;
	unsigned long want = _PAGE_PCD, got = want;
	if (int err = reserve_memtype(start, start + len, want, &got); err)
		return err;
	if (got != want) {
		if (!got) {
			(void)free_memtype(start, start + len);
			return -EINVAL;
		}
		want = got;
	}
	unsigned long pfn = vma->vm_pgoff, pages = len >> PAGE_SHIFT;
	if (pfn < low_mapped_end_pfn || (pfn >= (1ul << (32 - PAGE_SHIFT)) && pfn < mapped_end_pfn)) {
		int err = want & _PAGE_PCD ? _set_memory_uc((unsigned long)__va(start), (int)pages)
					   : _set_memory_wc((unsigned long)__va(start), (int)pages);
		if (err) {
			(void)free_memtype(start, start + len);
			return -EINVAL;
		}
	}
	vma->vm_page_prot = (vma->vm_page_prot & ~_PAGE_CACHE_MASK) | want;
	if (remap_pfn_range(vma, vma->vm_start, pfn, len, __pgprot(vma->vm_page_prot))) {
		(void)free_memtype(start, start + len);
		return -EAGAIN;
	}
	vma->vm_ops = &pci_mmap_ops;
	return 0;
}

// mincore: which pages of a range are resident, one byte per page.
#include <quarn/user_copies.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/hugetlb.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/pagemap.h>
#include <quarn/swap.h>
#include <quarn/user_ptr.h>

// Whether the page cache holds an up-to-date page at index.
static unsigned char cached_and_uptodate(struct address_space *mapping, unsigned long index)
{
	struct page *page = find_get_page(mapping, index);
	if (!page)
		return 0;
	unsigned char present = PageUptodate(page) ? 1 : 0;
	put_page(page);
	return present;
}

// A page of a file region that no entry maps is resident when its file's
// cache holds it; a swapped-out page is resident while the swap cache
// still holds it.
static void resident_bytes(struct vm_area_struct *vma, unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	for (unsigned long i = 0; i < pages; i++, addr += PAGE_SIZE) {
		// Huge entries are no tables: the table walk would take them for bad ones.
		if (vma->vm_flags & VM_HUGETLB) {
			vec[i] = hugetlb_entry_present(vma, addr);
			continue;
		}
		const unsigned long linear = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		pmd_t *pmd;
		pte_t *pte = mm_find_pte(vma->vm_mm, addr, &pmd);
		if (!pte) {
			vec[i] = mapping ? cached_and_uptodate(mapping, linear) : 0;
			continue;
		}
		if (pmd_large(*pmd)) {
			vec[i] = 1;
			continue;
		}
		spin_guard g(*pte_lockptr(pmd));
		pte_t v = *pte;
		if (pte_present(v)) {
			vec[i] = 1;
		} else if (pte_none(v)) {
			vec[i] = mapping ? cached_and_uptodate(mapping, linear) : 0;
		} else if (pte_val(v) & _PAGE_FILE) {
			const unsigned long index = (pte_val(v) & PTE_FRAME_MASK) >> PAGE_SHIFT;
			vec[i] = mapping ? cached_and_uptodate(mapping, index) : 0;
		} else {
			vec[i] = cached_and_uptodate(&swap_cache, pte_to_swp_entry(v));
		}
	}
}

EXTERN_C_BEGIN
long sys_mincore(unsigned long start, size_t len, user_out<unsigned char> vec_user)
{
	const user_out<unsigned char> vec = vec_user;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!access_ok((void *)start, len))
		return -ENOMEM;
	unsigned long pages = PAGE_ALIGN(len) >> PAGE_SHIFT;
	if (!user_range_ok(vec, pages))
		return -EFAULT;
	auto *buf = (unsigned char *)__get_free_page(GFP_USER);
	if (!buf)
		return -EAGAIN;
	struct mm_struct *mm = current->mm;
	long err = 0;
	for (unsigned long done = 0; done < pages;) {
		unsigned long batch = pages - done < PAGE_SIZE ? pages - done : PAGE_SIZE;
		unsigned long addr = start + (done << PAGE_SHIFT);
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (!vma || addr < vma->vm_start) {
			up_read(&mm->mmap_sem);
			err = -ENOMEM;
			break;
		}
		unsigned long in_vma = (vma->vm_end - addr) >> PAGE_SHIFT;
		unsigned long in_table = 512 - pte_index(addr);
		batch = batch < in_vma ? batch : in_vma;
		batch = batch < in_table ? batch : in_table;
		resident_bytes(vma, addr, batch, buf);
		up_read(&mm->mmap_sem);
		if (copy_to(vec.at(done), buf, batch)) {
			err = -EFAULT;
			break;
		}
		done += batch;
	}
	free_page((unsigned long)buf);
	return err;
}
EXTERN_C_END

// A four-page ramfs file mapped shared, its pages moved around inside the
// region with remap_file_pages: faults follow the offsets the entries
// hold, truncation takes remapped pages past the new size, the calls a
// nonlinear region cannot serve are refused, and a device that accounts
// dirty pages gets ordinary regions instead; the tables such a region
// leaves file entries in are cleared before a new space reuses them; and
// reclaim unmaps such a region's pages a cluster at a time.
#include "mm_harness.h"
#include <quarn/backing-dev.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/list.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/uaccess.h>
#include <quarn/writeback.h>
#include "../fremap.h"
#include "../page_alloc_internal.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long file_pages = 4;

struct fixture {
	struct file *file;
	struct inode *inode;
};

unsigned long map_file(struct file *file, unsigned long flags)
{
	write_guard g(current->mm->mmap_sem);
	return do_mmap_pgoff(file, 0, file_pages * P, PROT_READ | PROT_WRITE, flags, 0);
}

// The whole file mapped shared, page i written with 'a' + i.
unsigned long map_lettered_file(struct ktest *t, struct file *file)
{
	const unsigned long at = map_file(file, MAP_SHARED);
	KEXPECT(t, !IS_ERR_VALUE(at));
	for (unsigned long i = 0; !IS_ERR_VALUE(at) && i < file_pages; i++) {
		const char c = (char)('a' + i);
		KEXPECT_EQ(t, copy_to_user((void *)(at + i * P), &c, 1), 0ul);
	}
	return at;
}

char byte_at(unsigned long addr)
{
	char c = 0;
	if (copy_from_user(&c, (const void *)addr, 1))
		return (char)-1;
	return c;
}

u64 file_entry(unsigned long pgoff) { return pgoff << PAGE_SHIFT | _PAGE_FILE; }

unsigned long nonlinear_regions(struct address_space *mapping)
{
	unsigned long n = 0;
	struct list_head *pos;
	list_for_each(pos, &mapping->nonlinear_maps)
		n++;
	return n;
}

unsigned long region_flags(struct mm_struct *mm, unsigned long addr)
{
	read_guard g(mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	return vma && vma->vm_start <= addr ? vma->vm_flags : 0;
}

void refusals(struct ktest *t, struct mm_struct *mm, struct file *file, unsigned long at)
{
	const unsigned long priv = map_file(file, MAP_PRIVATE);
	unsigned long anon;
	{
		write_guard g(mm->mmap_sem);
		anon = do_mmap_pgoff(nullptr, 0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	}
	KEXPECT(t, !IS_ERR_VALUE(priv) && !IS_ERR_VALUE(anon));
	const struct {
		const char *what;
		unsigned long start, size, prot, pgoff;
		long want;
	} cases[] = {
		{"a protection", at, P, PROT_READ, 1, -EINVAL},
		{"size 0", at, 0, 0, 1, -EINVAL},
		{"size below a page", at, P - 1, 0, 1, -EINVAL},
		{"a wrapping range", at, -at, 0, 1, -EINVAL},
		{"offsets past a file entry", at, 2 * P, 0, file_entry_pages - 2, -EINVAL},
		{"past the region's end", at + 3 * P, 2 * P, 0, 0, -EINVAL},
		{"a private file region", priv, P, 0, 1, -EINVAL},
		{"an anonymous region", anon, P, 0, 1, -EINVAL},
		{"no region", P, P, 0, 0, -EINVAL},
		// The linear offset already: nothing changes.
		{"the offset it has", at + P, P, 0, 1, 0},
		{"an unaligned start of the offset it has", at + P + 5, P, 0, 1, 0},
	};
	for (const auto &c : cases) {
		long got = sys_remap_file_pages(c.start, c.size, c.prot, c.pgoff, 0);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", c.what, got, c.want);
	}
	KEXPECT(t, !(region_flags(mm, at) & VM_NONLINEAR));
	KEXPECT(t, list_empty(&file->f_mapping->nonlinear_maps));
	KEXPECT_EQ(t, sys_munmap(priv, file_pages * P), 0l);
	KEXPECT_EQ(t, sys_munmap(anon, P), 0l);
}

// The tables a new space would be given next are empty, whatever the
// unmapping of a nonlinear region wrote into the ones it freed.
void next_tables_empty(struct ktest *t, const char *after)
{
	struct page *taken[ZEROED_TABLES_KEPT];
	for (auto &page : taken) {
		page = zeroed_table_take(GFP_KERNEL);
		if (!page)
			continue;
		const u64 *entry = (const u64 *)page_address(page);
		unsigned long used = 0;
		for (unsigned long i = 0; i < PAGE_SIZE / sizeof(*entry); i++)
			used += entry[i] != 0;
		if (used)
			ktest_fail(t, __FILE__, __LINE__, "after %s: a new table holds %lu entries", after, used);
	}
	for (struct page *page : taken)
		if (page)
			zeroed_table_keep(page);
}

void remapped_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *f = static_cast<fixture *>(arg);
	struct address_space *mapping = f->file->f_mapping;
	const unsigned long at = map_lettered_file(t, f->file);
	if (IS_ERR_VALUE(at))
		return;
	refusals(t, mm, f->file, at);

	// Page 0 shows offset 3, faulted in at once.
	KEXPECT_EQ(t, sys_remap_file_pages(at, P, 0, 3, 0), 0l);
	KEXPECT(t, region_flags(mm, at) & VM_NONLINEAR);
	KEXPECT(t, !list_empty(&mapping->nonlinear_maps));
	struct page *page = test_page_at(mm, at, nullptr);
	KEXPECT(t, page && page->mapping == mapping && page->index == 3);
	KEXPECT_EQ(t, byte_at(at), 'd');
	// Writes go to the file page at that offset.
	const char w = 'D';
	KEXPECT_EQ(t, copy_to_user((void *)at, &w, 1), 0ul);
	KEXPECT_EQ(t, byte_at(at + 3 * P), 'D');

	// Without prefaulting the entry keeps the offset until the access.
	KEXPECT_EQ(t, sys_remap_file_pages(at + 2 * P, P, 0, 1, MAP_NONBLOCK), 0l);
	u64 entry = 0;
	KEXPECT(t, !test_page_at(mm, at + 2 * P, &entry));
	KEXPECT_EQ(t, entry, file_entry(1));
	// A fork copies the region's entries, present or not: faults could
	// not tell where its pages were.
	struct mm_struct *child = dup_mm(current);
	KEXPECT(t, child);
	if (child) {
		KEXPECT_EQ(t, nonlinear_regions(mapping), 2ul);
		page = test_page_at(child, at, nullptr);
		KEXPECT(t, page && page->index == 3);
		KEXPECT(t, !test_page_at(child, at + 2 * P, &entry));
		KEXPECT_EQ(t, entry, file_entry(1));
		mmput(child);
		next_tables_empty(t, "the child's exit");
	}
	KEXPECT_EQ(t, nonlinear_regions(mapping), 1ul);
	KEXPECT_EQ(t, byte_at(at + 2 * P), 'b');
	page = test_page_at(mm, at + 2 * P, nullptr);
	KEXPECT(t, page && page->index == 1);
	// The largest offset a file entry holds survives as it is.
	KEXPECT_EQ(t, sys_remap_file_pages(at + P, P, 0, file_entry_pages - 2, MAP_NONBLOCK), 0l);
	KEXPECT(t, !test_page_at(mm, at + P, &entry));
	KEXPECT_EQ(t, entry, file_entry(file_entry_pages - 2));
	KEXPECT_EQ(t, byte_at(at + P), (char)-1);
	KEXPECT_EQ(t, sys_remap_file_pages(at + P, P, 0, 1, 0), 0l);
	KEXPECT_EQ(t, byte_at(at + P), 'b');

	// Cut to two pages: offset 3 goes from where it was remapped to and
	// from its linear place; offsets 0 and 1 stay.
	mutex_lock(&f->inode->i_mutex);
	KEXPECT_EQ(t, vmtruncate(f->inode, 2 * P), 0);
	mutex_unlock(&f->inode->i_mutex);
	KEXPECT_EQ(t, mapping->nr_pages, 2ul);
	KEXPECT(t, !test_page_at(mm, at, &entry));
	KEXPECT_EQ(t, entry, file_entry(3));
	KEXPECT(t, !test_page_at(mm, at + 3 * P, nullptr));
	page = test_page_at(mm, at + P, nullptr);
	KEXPECT(t, page && page->index == 1);
	page = test_page_at(mm, at + 2 * P, nullptr);
	KEXPECT(t, page && page->index == 1);
	char c;
	KEXPECT(t, copy_from_user(&c, (const void *)at, 1) != 0);
	KEXPECT_EQ(t, byte_at(at + 2 * P), 'b');

	KEXPECT_EQ(t, sys_munmap(at, file_pages * P), 0l);
	KEXPECT(t, list_empty(&mapping->nonlinear_maps));
	next_tables_empty(t, "munmap");
}

// A region over a ramfs device whose backing reports it accounts dirty
// pages: remapping then makes ordinary regions, never a nonlinear one.
void dirty_accounting_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *f = static_cast<fixture *>(arg);
	struct address_space *mapping = f->file->f_mapping;
	const unsigned long at = map_lettered_file(t, f->file);
	if (IS_ERR_VALUE(at))
		return;
	static struct backing_dev_info accounting = {};
	struct backing_dev_info *own = mapping->backing_dev_info;
	accounting.capabilities = own->capabilities & ~BDI_CAP_NO_ACCT_DIRTY;
	mapping->backing_dev_info = &accounting;
	KEXPECT_EQ(t, sys_remap_file_pages(at + P, P, 0, 3, 0), 0l);
	mapping->backing_dev_info = own;
	KEXPECT(t, list_empty(&mapping->nonlinear_maps));
	{
		read_guard g(mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, at + P);
		KEXPECT(t, vma && vma->vm_start == at + P && vma->vm_end == at + 2 * P);
		KEXPECT(t, vma && vma->vm_pgoff == 3 && !(vma->vm_flags & VM_NONLINEAR) && (vma->vm_flags & VM_SHARED));
		KEXPECT_EQ(t, mm->map_count, 3);
	}
	KEXPECT_EQ(t, byte_at(at), 'a');
	KEXPECT_EQ(t, byte_at(at + P), 'd');
	KEXPECT_EQ(t, byte_at(at + 2 * P), 'c');
	KEXPECT_EQ(t, sys_munmap(at, file_pages * P), 0l);
	KEXPECT_EQ(t, file_count(f->file), 1);
}

// Reclaim reaches a nonlinear region's pages cluster by cluster: a first
// pass only ages the used entries, the next unmaps them, leaving a file
// entry where a page is not at its linear place; a locked region is
// passed over unless the page migrates.
int unmap_locked(struct page *page, int migration)
{
	lock_page(page);
	int ret = try_to_unmap(page, migration);
	unlock_page(page);
	return ret;
}

void nonlinear_unmap_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *f = static_cast<fixture *>(arg);
	const unsigned long at = map_lettered_file(t, f->file);
	if (IS_ERR_VALUE(at))
		return;
	// Offset 3 at page 0 and at its own place: two mappings of one page.
	KEXPECT_EQ(t, sys_remap_file_pages(at, P, 0, 3, 0), 0l);
	KEXPECT_EQ(t, byte_at(at), 'd');
	struct page *page = test_page_at(mm, at, nullptr);
	KEXPECT(t, page && page == test_page_at(mm, at + 3 * P, nullptr));
	if (!page)
		return;
	get_page(page);
	KEXPECT_EQ(t, page_mapcount(page), 2);
	KEXPECT_EQ(t, unmap_locked(page, 0), SWAP_AGAIN);
	KEXPECT_EQ(t, page_mapcount(page), 2);
	KEXPECT_EQ(t, unmap_locked(page, 0), SWAP_SUCCESS);
	KEXPECT_EQ(t, page_mapcount(page), 0);
	u64 entry = 0;
	KEXPECT(t, !test_page_at(mm, at, &entry));
	KEXPECT_EQ(t, entry, file_entry(3));
	KEXPECT(t, !test_page_at(mm, at + 3 * P, &entry));
	KEXPECT_EQ(t, entry, 0ull);
	put_page(page);
	KEXPECT_EQ(t, byte_at(at), 'd');

	page = test_page_at(mm, at, nullptr);
	KEXPECT(t, page);
	KEXPECT_EQ(t, sys_mlock(at, file_pages * P), 0l);
	if (page) {
		get_page(page);
		KEXPECT_EQ(t, unmap_locked(page, 0), SWAP_FAIL);
		// The cursor stayed past the region's only cluster where the
		// unmapping above ended: one pass finds nothing left and starts
		// over, and migration too leaves a used entry for the next one.
		KEXPECT_EQ(t, unmap_locked(page, 1), SWAP_AGAIN);
		KEXPECT_EQ(t, unmap_locked(page, 1), SWAP_AGAIN);
		KEXPECT_EQ(t, unmap_locked(page, 1), SWAP_SUCCESS);
		put_page(page);
	}
	KEXPECT_EQ(t, sys_munlock(at, file_pages * P), 0l);
	KEXPECT_EQ(t, sys_munmap(at, file_pages * P), 0l);
}

// A fresh four-page ramfs file, open for reading and writing, for body
// to map in a test space.
void with_four_page_file(struct ktest *t, void (*body)(struct ktest *, struct mm_struct *, void *))
{
	struct vfsmount *mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	struct dentry *d = test_ramfs_file(t, mnt->mnt_root, "remapped");
	if (d) {
		fixture f = {nullptr, d->d_inode};
		KEXPECT_EQ(t, vmtruncate(f.inode, file_pages * P), 0);
		f.file = alloc_file(mnt, dget(d), FILE_MODE_READ | FILE_MODE_WRITE, f.inode->i_fop);
		KEXPECT(t, f.file);
		if (f.file) {
			atomic_inc(&f.inode->i_writecount); // as an open for writing takes it
			mm_harness_run(t, body, &f);
			KEXPECT_EQ(t, file_count(f.file), 1);
			fput(f.file);
		}
		dput(d);
	}
	mntput(mnt);
}

void remap_file_pages_faults_the_remapped_offsets(struct ktest *t) { with_four_page_file(t, remapped_space); }

void remap_file_pages_on_a_dirty_accounting_device_maps_ordinary_regions(struct ktest *t)
{
	with_four_page_file(t, dirty_accounting_space);
}

void reclaim_unmaps_nonlinear_pages_by_clusters(struct ktest *t) { with_four_page_file(t, nonlinear_unmap_space); }

} // namespace

KTEST_SUITE(mm_fremap, "mm_fremap", KTEST_LATE,
	    {"remap_file_pages faults the remapped offsets", remap_file_pages_faults_the_remapped_offsets},
	    {"remap_file_pages on a dirty-accounting device maps ordinary regions",
	     remap_file_pages_on_a_dirty_accounting_device_maps_ordinary_regions},
	    {"reclaim unmaps nonlinear pages by clusters", reclaim_unmaps_nonlinear_pages_by_clusters});

// The swapon and swapoff calls and /proc/swaps. Turning an area off
// brings every page it holds back into memory: each used slot is read into
// the swap cache and put back into every page table that names it.
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/rmap.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include "swap_internal.h"

// Turns swap areas on and off and lists them in /proc/swaps. swap_on claims a record and opens the
// file; swap_on_file then claims the device or locks the inode, reads the header, builds the map
// and extents and enables the area. swap_off_file unlinks the area so that no new slots come from
// it, has swap_unuse_all empty it, and waits for scans and unplug calls before it frees the map
// and extents. If emptying fails, the area goes back on the list.
EXTERN_C_BEGIN
DEFINE_SPINLOCK(mmlist_lock);
int swap_io_choose(struct swap_info *si, struct super_block *sb);
EXTERN_C_END

namespace {

// Held while an area is enabled, during the last part of swapoff, and from start to stop of a read
// of /proc/swaps.
DEFINE_MUTEX(swapon_mutex);
// Held for reading while the swap cache's unplug looks at an area's
// device; swapoff waits for those readers before letting the device go.
DECLARE_RWSEM(swap_unplug_sem);

struct inode *area_inode(struct file *file) { return file->f_mapping->host; }

unsigned long file_bmap(void *data, unsigned long block) { return bmap((struct inode *)data, block); }

// Another area already on this file or device.
bool mapping_in_use(struct address_space *mapping, struct swap_info *self)
{
	// Mappings are compared, as two opens of one file have different struct file. The caller
	// stores its own file before asking, so of two racing activations at least one sees the other.
	spin_guard g(swap_lock);
	for (unsigned int i = 0; i < nr_swapfiles; i++) {
		struct swap_info *si = &swap_info[i];
		if (si != self && si->file && si->file->f_mapping == mapping)
			return true;
	}
	return false;
}

// Puts the page back where the table holds its entry; true when found.
bool unuse_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned long entry,
		 struct page *page)
{
	const pte_t want = swp_entry_to_pte(entry);
	struct mm_struct *mm = vma->vm_mm;
	while (addr < end) {
		pmd_t *pmd;
		// The end of the page table that covers addr, clipped to end; it is 0 when the sum wraps
		// at the top of the address space.
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (next > end || !next)
			next = end;
		pte_t *pte = mm_find_pte(mm, addr, &pmd);
		if (!pte) {
			addr = next;
			continue;
		}
		for (; addr < next; addr += PAGE_SIZE, pte++) {
			if (pte_val(*pte) != pte_val(want))
				continue;
			spinlock_t *ptl = pte_lockptr(pmd);
			spin_lock(ptl);
			// The first test ran without the lock to pass quickly over other entries; the entry
			// may have changed since.
			if (pte_val(*pte) != pte_val(want)) {
				spin_unlock(ptl);
				continue;
			}
			atomic64_inc(&mm->anon_rss);
			get_page(page);
			set_pte(pte, pfn_pte(page_to_pfn(page), __pgprot(vma->vm_page_prot & ~_PAGE_ACCESSED)));
			page_add_anon_rmap(page, vma, addr);
			spin_unlock(ptl);
			swap_slot_free(entry);
			page_activate(page);
			return true;
		}
		cond_resched();
	}
	return false;
}

} // namespace

EXTERN_C_BEGIN

void swap_unplug(struct backing_dev_info *, struct page *page)
{
	down_read(&swap_unplug_sem);
	if (PageSwapCache(page)) {
		// The waiter holds the page: a count of 1 means it left the
		// swap cache under us (a racing swapoff), and the entry read
		// above may be stale.
		WARN_ON(page_count(page) <= 1);
		struct swap_info *si = swap_area_of(swp_type(page_private(page)));
		struct block_device *bdev = si ? si->device : nullptr;
		struct backing_dev_info *bdi = bdev ? bdev->inode->i_data.bdi : nullptr;
		if (bdi && bdi->unplug)
			bdi->unplug(bdi, page);
	}
	up_read(&swap_unplug_sem);
}

void swap_mm_listed(struct mm_struct *mm)
{
	// Tested without the lock first, as the space is usually listed already, and again under it so
	// that two callers cannot both add it.
	if (!list_empty(&mm->mmlist))
		return;
	spin_guard g(mmlist_lock);
	if (list_empty(&mm->mmlist))
		list_add(&mm->mmlist, &init_mm.mmlist);
}

int swap_unuse_mm(struct mm_struct *mm, unsigned long entry, struct page *page)
{
	// A fault holds mmap_sem while it waits for the page lock, so sleeping here with the page
	// locked could deadlock. The caller's reference keeps the page, but it may have left the swap
	// cache by the time it is locked again.
	if (!down_read_trylock(&mm->mmap_sem)) {
		// Reclaim must not take the page meanwhile.
		page_activate(page);
		unlock_page(page);
		down_read(&mm->mmap_sem);
		lock_page(page);
	}
	for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
		if (!vma->anon_vma)
			continue;
		unsigned long start = vma->vm_start, end = vma->vm_end;
		// A page that knows its anon mapping can sit at one address in each area, so one entry is
		// checked instead of the whole range.
		if (page_is_anon(page) && page->mapping) {
			unsigned long addr = page_address_in_vma(page, vma);
			if (IS_ERR_VALUE(addr))
				continue;
			start = addr;
			end = addr + PAGE_SIZE;
		}
		if (unuse_range(vma, start, end, entry, page))
			break;
	}
	up_read(&mm->mmap_sem);
	return 0;
}

// Brings every used slot of the area back; 0, -EINTR or -ENOMEM.
int swap_unuse_all(unsigned int type)
{
	struct swap_info *si = &swap_info[type];
	unsigned long prev = 0;
	bool overflow_cleared = false;
	unsigned long stuck = 0;
	for (;;) {
		unsigned long slot = 0;
		{
			// The search goes round from the slot after prev: with prev 5 and 8 slots it tries 6,
			// 7, then 1 to 5. Finding nothing ends the loop.
			spin_guard g(swap_lock);
			for (unsigned long i = prev + 1; i < si->max_slots && !slot; i++)
				if (si->slot_counts[i] && si->slot_counts[i] != SWAP_MAP_BAD)
					slot = i;
			for (unsigned long i = 1; i <= prev && i < si->max_slots && !slot; i++)
				if (si->slot_counts[i] && si->slot_counts[i] != SWAP_MAP_BAD)
					slot = i;
		}
		if (!slot)
			break;
		if (signal_pending(current))
			return -EINTR;
		unsigned long entry = swp_entry(type, slot);
		struct page *page = swap_cache_read_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		// Null has two causes: the slot was freed in the meantime, which is fine, or there was no
		// memory.
		if (!page) {
			if (!swap_slot_count(entry)) {
				prev = slot;
				continue;
			}
			return -ENOMEM;
		}
		// The read may still be running with the page locked. Write-back is waited for again under
		// the lock, as it can start in between.
		wait_on_page_locked(page);
		wait_on_page_writeback(page);
		lock_page(page);
		wait_on_page_writeback(page);
		int count = swap_slot_count(entry);
		if (count > 1 && count != SWAP_MAP_MAX) {
			// Every space that may hold the entry, the oldest last.
			spin_lock(&mmlist_lock);
			struct list_head *pos = init_mm.mmlist.next;
			while (pos != &init_mm.mmlist && swap_slot_count(entry) > 1) {
				struct mm_struct *mm = list_entry(pos, struct mm_struct, mmlist);
				// A space without users is already being torn down and is passed by. Otherwise the
				// reference keeps this mm while mmlist_lock is dropped, which is needed because
				// swap_unuse_mm can sleep.
				if (!atomic_inc_not_zero(&mm->mm_users)) {
					pos = pos->next;
					continue;
				}
				spin_unlock(&mmlist_lock);
				swap_unuse_mm(mm, entry, page);
				spin_lock(&mmlist_lock);
				pos = pos->next;
				spin_unlock(&mmlist_lock);
				mmput(mm);
				spin_lock(&mmlist_lock);
			}
			spin_unlock(&mmlist_lock);
		}
		if (swap_slot_count(entry) > 1 && swap_slot_count(entry) != SWAP_MAP_MAX) {
			// No page table names it: a tmpfs file may.
			int r = shmem_reclaim_swap_entry(entry, page);
			if (r < 0)
				return r;
			if (r > 0) {
				prev = slot;
				stuck = 0;
				cond_resched();
				continue;
			}
		}
		if (swap_slot_count(entry) == SWAP_MAP_MAX) {
			spin_guard g(swap_lock);
			si->slot_counts[slot] = 1;
			overflow_cleared = true;
		}
		int left = swap_slot_count(entry);
		// Someone still refers to the slot although the page is about to leave the cache, so its
		// data must reach the disk for a later read. The write gives up the page lock, hence the
		// new lock_page.
		if (left > 1 && PageDirty(page) && PageSwapCache(page)) {
			struct writeback_control wbc = {.sync_mode = WB_SYNC_NONE};
			swap_page_write(page, &wbc);
			lock_page(page);
			wait_on_page_writeback(page);
		}
		// The page was unlocked at times above, so it may have left the cache or belong to another
		// entry by now.
		if (PageSwapCache(page) && page_private(page) == entry)
			swap_cache_remove(page);
		SetPageDirty(page);
		unlock_page(page);
		put_page(page);
		// A count no space claims (a lost reference) would hold us here.
		if (swap_slot_count(entry) && slot == stuck)
			return -EBUSY;
		// A slot still in use is tried once more: for slot 9, prev becomes 8 and the search finds
		// 9 again. If it is still in use after that round, the test above gives up.
		stuck = swap_slot_count(entry) ? slot : 0;
		prev = stuck ? slot - 1 : slot;
		cond_resched();
	}
	if (overflow_cleared) {
		printk(KERN_WARNING "swapoff: cleared swap entry overflow\n");
		swap_overflow_count = 0;
	}
	return 0;
}

long swap_on(const char *name, int swap_flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int type = swap_record_alloc();
	if (type < 0)
		return type;
	struct file *file = filp_open(name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(file)) {
		swap_record_release(&swap_info[type]);
		return PTR_ERR(file);
	}
	return swap_on_file(type, file, name, swap_flags);
}

// Takes over the record and the open file: on success both stay with the area until swapoff, on
// failure both are given back here. A regular file's i_mutex is held from the INODE_SWAPFILE test
// to the end, so that two activations cannot both pass it.
long swap_on_file(int type, struct file *file, const char *name, int swap_flags)
{
	struct swap_info *si = &swap_info[type];
	struct inode *locked = nullptr;
	struct page *header = nullptr;
	bool claimed = false;
	u16 *map = nullptr;
	long err;
	{
		struct address_space *mapping = file->f_mapping;
		struct inode *inode = area_inode(file);
		si->file = file;
		if (mapping_in_use(mapping, si)) {
			err = -EBUSY;
			goto bad;
		}
		bool regular = S_ISREG(inode->i_mode);
		if (S_ISBLK(inode->i_mode)) {
			struct block_device *bdev = I_BDEV(inode);
			if (bd_claim(bdev, swap_info) < 0) {
				err = -EINVAL;
				goto bad;
			}
			claimed = true;
			si->device = bdev;
			// Kept so that swapoff, or a failure below, can restore it.
			si->saved_block_size = block_size(bdev);
			if ((err = set_blocksize(bdev, PAGE_SIZE)) < 0)
				goto bad;
		} else if (regular) {
			si->device = inode->i_sb->s_bdev;
			mutex_lock(&inode->i_mutex);
			locked = inode;
			if (inode->i_flags & INODE_SWAPFILE) {
				err = -EBUSY;
				goto bad;
			}
		} else {
			err = -EINVAL;
			goto bad;
		}
		if (!mapping->ops || !mapping->ops->readpage) {
			err = -EINVAL;
			goto bad;
		}
		header = read_cache_page(mapping, 0, (page_filler_t)mapping->ops->readpage, file);
		if (IS_ERR(header)) {
			err = PTR_ERR(header);
			header = nullptr;
			goto bad;
		}
		auto *hdr = (struct swap_header *)page_address(header);
		loff_t size = regular ? inode->i_size : (loff_t)si->device->inode->i_size;
		long slots = swap_header_check(hdr, regular, (unsigned long)(size >> PAGE_SHIFT), name);
		if (slots < 0) {
			err = slots;
			goto bad;
		}
		// Two bytes a slot: 1 GB in 4 kB pages has 262144 slots and needs 512 kB, hence vmalloc.
		map = (u16 *)vmalloc((unsigned long)slots * sizeof(u16));
		if (!map) {
			err = -ENOMEM;
			goto bad;
		}
		memset(map, 0, (unsigned long)slots * sizeof(u16));
		if ((err = swap_map_setup(si, hdr, map, (unsigned int)slots)) < 0)
			goto bad;
		u64 span;
		if (!regular) {
			// On a device, slot n is disk page n, so one extent covers the area.
			if ((err = swap_extent_add(si, 0, si->max_slots, 0)) < 0)
				goto bad;
			si->current_extent = list_entry(si->extents.prev, struct swap_extent, list);
			span = si->good_pages;
		} else {
			unsigned int per_page = PAGE_SIZE >> inode->i_blkbits;
			err = swap_extents_from_bmap(si, file_bmap, inode, per_page,
						     (unsigned long)(inode->i_size >> inode->i_blkbits), &span);
			if (err < 0)
				goto bad;
		}
		if (!si->good_pages) {
			printk(KERN_WARNING "Empty swap-file\n");
			err = -EINVAL;
			goto bad;
		}
		if ((err = swap_io_choose(si, regular ? inode->i_sb : nullptr)) < 0)
			goto bad;
		{
			mutex_guard g(swapon_mutex);
			swap_area_enable(si, swap_flags, name, span);
		}
		err = 0;
	}
	goto out;
bad:
	// The device is released before swap_record_release gives up the record that names it, and the
	// file pointer is copied first because that call clears it. The local map pointer covers
	// failures before and after the record received it.
	if (claimed) {
		(void)set_blocksize(si->device, (int)si->saved_block_size);
		bd_release(si->device);
	}
	{
		struct file *f = si->file;
		swap_record_release(si);
		vfree(map);
		if (f)
			filp_close(f, nullptr);
	}
out:
	if (header)
		put_page(header);
	if (locked) {
		if (!err)
			locked->i_flags |= INODE_SWAPFILE;
		mutex_unlock(&locked->i_mutex);
	}
	return err;
}

long sys_swapon(user_in<char> specialfile, int swap_flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	const char *name = getname(specialfile);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long err = swap_on(name, swap_flags);
	putname(name);
	return err;
}

long sys_swapoff(user_in<char> specialfile)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	const char *name = getname(specialfile);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long err = swap_off(name);
	putname(name);
	return err;
}

long swap_off(const char *name)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct file *victim = filp_open(name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(victim))
		return PTR_ERR(victim);
	// The file opened here just identifies the area; swap_off_file closes it in every case.
	return swap_off_file(victim);
}

long swap_off_file(struct file *victim)
{
	long err = 0;
	struct swap_info *si = nullptr;
	{
		spin_guard g(swap_lock);
		for (int i = swap_area_list.head; i >= 0; i = swap_info[i].next)
			if (swap_info[i].file->f_mapping == victim->f_mapping) {
				si = &swap_info[i];
				break;
			}
	}
	if (!si || (si->flags & SWP_ACTIVE) != SWP_ACTIVE) {
		err = -EINVAL;
		goto out;
	}
	// Asks whether memory could take in all the good pages at once. The amount charged by the
	// check is taken back right after, as only the answer matters.
	if (security_vm_enough_memory((long)si->good_pages)) {
		err = -ENOMEM;
		goto out;
	}
	vm_commit_account(-(long)si->good_pages);
	{
		spin_guard g(swap_lock);
		swap_area_unlink(si);
	}
	current->flags |= TASK_IN_SWAPOFF;
	err = swap_unuse_all((unsigned int)(si - swap_info));
	current->flags &= ~TASK_IN_SWAPOFF;
	// Slots already emptied stay empty; the area takes new pages again with the rest still in it.
	if (err) {
		spin_guard g(swap_lock);
		swap_area_relink(si);
		goto out;
	}
	lru_drain_local();
	{
		mutex_guard m(swapon_mutex);
		spin_lock(&swap_lock);
		// The list of address spaces serves other areas too, so it is emptied once no area has a
		// slot in use.
		bool any_used = false;
		for (unsigned int i = 0; i < nr_swapfiles; i++)
			if (swap_info[i].flags & SWP_USED && swap_info[i].used_slots)
				any_used = true;
		if (!any_used) {
			spin_lock(&mmlist_lock);
			while (!list_empty(&init_mm.mmlist))
				list_del_init(init_mm.mmlist.next);
			spin_unlock(&mmlist_lock);
		}
		// Ends searches under way, which run up to highest_free. Scanners read the map without
		// swap_lock, so the map must outlive them; the lock is dropped while waiting because they
		// need it to take their SWP_SCANNING count off.
		si->highest_free = 0;
		while (si->flags >= SWP_SCANNING) {
			spin_unlock(&swap_lock);
			schedule_timeout_uninterruptible(1);
			spin_lock(&swap_lock);
		}
		// Kept in locals, as the record gives them up under the spinlock, while freeing and
		// closing can sleep.
		struct file *file = si->file;
		u16 *map = si->slot_counts;
		si->file = nullptr;
		si->max_slots = 0;
		si->slot_counts = nullptr;
		si->flags = 0;
		spin_unlock(&swap_lock);
		down_write(&swap_unplug_sem);
		up_write(&swap_unplug_sem);
		swap_extents_free(si);
		vfree(map);
		struct inode *inode = area_inode(file);
		if (S_ISBLK(inode->i_mode)) {
			(void)set_blocksize(si->device, (int)si->saved_block_size);
			bd_release(si->device);
		} else {
			mutex_lock(&inode->i_mutex);
			inode->i_flags &= ~INODE_SWAPFILE;
			mutex_unlock(&inode->i_mutex);
		}
		filp_close(file, nullptr);
	}
out:
	filp_close(victim, nullptr);
	return err;
}

EXTERN_C_END

namespace {

// The header line at 0, then the areas with a slot map.
void *swaps_at(s64 pos)
{
	// Records without a map do not count: with records 0 and 2 active and 1 empty, position 2 is
	// record 2. The value 1 stands for the header line.
	if (!pos)
		return (void *)1;
	for (unsigned int i = 0, n = 0; i < nr_swapfiles; i++) {
		struct swap_info *si = &swap_info[i];
		if ((si->flags & SWP_USED) && si->slot_counts && ++n == pos)
			return si;
	}
	return nullptr;
}

void *swaps_seq_start(struct seq_file *, s64 *pos)
{
	// Held until swaps_seq_stop, so that swapoff cannot close an area's file while its line is
	// printed.
	mutex_lock(&swapon_mutex);
	return swaps_at(*pos);
}

void *swaps_seq_next(struct seq_file *, void *, s64 *pos) { return swaps_at(++*pos); }

void swaps_seq_stop(struct seq_file *, void *) { mutex_unlock(&swapon_mutex); }

int swaps_seq_show(struct seq_file *m, void *v)
{
	if (v == (void *)1) {
		seq_puts(m, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
		return 0;
	}
	auto *si = (struct swap_info *)v;
	// One page in two halves: d_path builds the path in the first, and the finished line goes into
	// the second.
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	char *path = d_path(&si->file->f_path, buf, PAGE_SIZE / 2);
	if (IS_ERR(path))
		path = (char *)"?";
	bool partition = S_ISBLK(area_inode(si->file)->i_mode);
	swap_format_line(buf + PAGE_SIZE / 2, PAGE_SIZE / 2, path, partition, si->good_pages, si->used_slots,
			 si->priority);
	seq_puts(m, buf + PAGE_SIZE / 2);
	kfree(buf);
	return 0;
}

const struct seq_operations swaps_op = {
	.start = swaps_seq_start, .stop = swaps_seq_stop, .next = swaps_seq_next, .show = swaps_seq_show};

int swaps_open(struct inode *, struct file *file) { return seq_open(file, &swaps_op); }

const struct file_operations proc_swaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = swaps_open,
	.release = seq_release,
};

int __init swaps_proc_init(void)
{
	proc_create("swaps", 0444, nullptr, &proc_swaps_operations);
	return 0;
}
device_initcall(swaps_proc_init);

} // namespace

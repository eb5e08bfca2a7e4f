// Swap I/O: one page at a time to the disk page the area's extents give.
// Block devices get a one-segment bio (swap_bio_ops); a filesystem that
// keeps its blocks elsewhere registers its own way of moving a page.
#include <quarn/bio.h>
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/vmstat.h>
#include <quarn/writeback.h>
#include "swap_internal.h"

namespace {

struct io_store {
	struct super_block *sb;
	const struct swap_io_ops *ops;
	void *data;
};
// Few filesystems move swap pages themselves: a short table will do.
constexpr int max_stores = 4;
io_store stores[max_stores];
constinit DEFINE_SPINLOCK(stores_lock);

struct swap_info *area_of_page(struct page *page) { return &swap_info[swp_type(page_private(page))]; }

// write: 0 for a read, else the block layer's write bits.
int submit(struct page *page, int write)
{
	struct swap_info *si = area_of_page(page);
	u64 disk_page = swap_extent_map(si, swp_offset(page_private(page)));
	return si->io->submit(si, si->io_data, disk_page, page, write);
}

} // namespace

EXTERN_C_BEGIN

void swap_io_register(struct super_block *sb, const struct swap_io_ops *ops, void *data)
{
	spin_guard g(stores_lock);
	for (auto &s : stores)
		if (s.sb == sb || (!s.sb && ops)) {
			s = ops ? io_store{sb, ops, data} : io_store{};
			return;
		}
	BUG_ON(ops);
}

// Chooses how an area's pages travel: the file's store, or its device.
int swap_io_choose(struct swap_info *si, struct super_block *sb)
{
	{
		spin_guard g(stores_lock);
		for (auto &s : stores)
			if (sb && s.sb == sb) {
				si->io = s.ops;
				si->io_data = s.data;
				si->dev = sb->s_dev;
				return 0;
			}
	}
	if (!si->device)
		return -EINVAL;
	si->io = &swap_bio_ops;
	si->io_data = nullptr;
	si->dev = si->device->dev_number;
	return 0;
}

void swap_io_done(struct page *page, int write, int error)
{
	struct swap_info *si = area_of_page(page);
	if (error) {
		SetPageError(page);
		unsigned long long sector = swap_extent_map(si, swp_offset(page_private(page))) * (PAGE_SIZE >> 9);
		if (write) {
			// Keep it dirty, so that reclaim does not free it.
			set_page_dirty(page);
			ClearPageReclaim(page);
		} else {
			ClearPageUptodate(page);
		}
		printk(KERN_ALERT "%s-error on swap-device (%u:%u:%Lu)\n", write ? "Write" : "Read", si->dev >> 20,
		       si->dev & 0xfffff, sector);
	} else if (!write) {
		SetPageUptodate(page);
	}
	if (write)
		end_page_writeback(page);
	else
		unlock_page(page);
}

int swap_page_read(struct file *, struct page *page)
{
	BUG_ON(!PageLocked(page) || PageUptodate(page));
	count_vm_event(PSWPIN);
	if (int err = submit(page, 0); err) {
		unlock_page(page);
		return err;
	}
	return 0;
}

int swap_page_write(struct page *page, struct writeback_control *wbc)
{
	if (swap_exclusive_remove(page)) {
		unlock_page(page);
		return 0;
	}
	// A writer that waits for the page asks the device to hurry.
	const int rw = wbc && wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;
	count_vm_event(PSWPOUT);
	test_set_page_writeback(page);
	unlock_page(page);
	if (int err = submit(page, rw); err) {
		// Nothing was started: back to dirty, as if never tried.
		set_page_dirty(page);
		end_page_writeback(page);
		return err;
	}
	return 0;
}

EXTERN_C_END

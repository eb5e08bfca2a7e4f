// RAM disks of major 1: each unit's contents are pages in a radix tree,
// allocated on first write; its queue copies every bio at once.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/radix-tree.h>
#include <quarn/rwsem.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

#include "brd.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "brd."
#include <quarn/moduleparam.h>

namespace {

constexpr int RAMDISK_MAJOR = 1;
// With 4096-byte pages this is 8, the value brd_first_page in brd.h has built in; the two must
// agree.
constexpr unsigned SECTORS_PER_PAGE = PAGE_SIZE / 512;

struct brd_unit {
	int brd_unit_no;
	struct request_queue *brd_q;
	struct gendisk *brd_gendisk;
	struct list_head brd_link;
	spinlock_t brd_lock; // "&brd->brd_lock": insertions into the page tree
	struct radix_tree_root brd_page_tree;
	// Copies hold it shared, the flush exclusive: no page is freed under a
	// copy in flight.
	struct rwsem brd_flush_sem;
};

// Zero means 16 units at start; a positive count is used as given.
int rd_nr;
int rd_size = 16384; // KiB
int max_part;
// Log2 of the minors per unit, worked out once by brd_init from max_part; minor numbers are split
// with it afterwards.
int part_shift;

LIST_HEAD(brd_units);
DEFINE_MUTEX(brd_units_mutex);

// Returns null for a page that was never written. The RCU section covers the tree walk alone; the
// page itself stays valid because callers copying data hold brd_flush_sem shared.
struct page *brd_lookup_page(struct brd_unit *brd, u64 sector)
{
	rcu_read_lock();
	auto *page = static_cast<struct page *>(radix_tree_lookup(&brd->brd_page_tree, sector / SECTORS_PER_PAGE));
	rcu_read_unlock();
	BUG_ON(page && page->index != sector / SECTORS_PER_PAGE);
	return page;
}

// Returns the page that backs sector, allocating it if absent, or null when memory runs out. Two
// writers may both miss in the first lookup; the insertion under brd_lock decides which page
// stays.
struct page *brd_insert_page(struct brd_unit *brd, u64 sector)
{
	struct page *page = brd_lookup_page(brd, sector);
	if (page)
		return page;
	// GFP_NOIO keeps an allocation made while serving a write from starting more I/O. Zeroing
	// matters because the write may fill just part of the page, and the rest must read as zeros
	// like an absent page.
	page = alloc_page(GFP_NOIO | __GFP_HIGHMEM | __GFP_ZERO);
	if (!page)
		return nullptr;
	if (radix_tree_preload(GFP_NOIO)) {
		__free_page(page);
		return nullptr;
	}
	unsigned long idx = sector / SECTORS_PER_PAGE;
	{
		spin_guard g(brd->brd_lock);
		// The index is set before the page becomes visible in the tree, since brd_lookup_page
		// checks it without taking brd_lock.
		page->index = idx;
		// A failed insertion means another writer got there first: this page is dropped and the
		// winner's is used, so data already copied into it is kept.
		if (radix_tree_insert(&brd->brd_page_tree, idx, page)) {
			__free_page(page);
			page = static_cast<struct page *>(radix_tree_lookup(&brd->brd_page_tree, idx));
			BUG_ON(!page);
			BUG_ON(page->index != idx);
		}
	}
	return page;
}

// Empties the tree in batches of up to 16, in ascending index order. With pages 0 to 19 the first
// round frees 0 to 15 and resumes at 16; the second finds four and ends the loop. The caller must
// keep copies out.
void brd_free_pages(struct brd_unit *brd)
{
	constexpr unsigned batch = 16;
	unsigned long pos = 0;
	struct page *pages[batch];
	unsigned found;
	do {
		found = radix_tree_gang_lookup(&brd->brd_page_tree, reinterpret_cast<void **>(pages), pos, batch);
		for (unsigned i = 0; i < found; i++) {
			BUG_ON(pages[i]->index < pos);
			pos = pages[i]->index;
			void *ret = radix_tree_delete(&brd->brd_page_tree, pos);
			BUG_ON(!ret || ret != pages[i]);
			__free_page(pages[i]);
		}
		pos++;
	} while (found == batch);
}

// The bytes of the segment that lie in the backing page of sector.
size_t brd_chunk(u64 sector, size_t n)
{
	// Sector 3 lies 1536 bytes into its 4096-byte page, so of a 4096-byte segment 2560 bytes fit
	// here and the remaining 1536 go to the next page.
	unsigned offset = (sector & (SECTORS_PER_PAGE - 1)) << 9;
	return n < PAGE_SIZE - offset ? n : PAGE_SIZE - offset;
}

// Makes sure the pages exist before copy_to_brd, which treats a missing one as a bug. A segment
// touches at most two pages: one of 4096 bytes at sector 3 needs pages 0 and 1.
int copy_to_brd_setup(struct brd_unit *brd, u64 sector, size_t n)
{
	bool second;
	unsigned long first = brd_first_page(sector, n, &second);
	if (!brd_insert_page(brd, first * SECTORS_PER_PAGE))
		return -ENOMEM;
	if (second && !brd_insert_page(brd, (first + 1) * SECTORS_PER_PAGE))
		return -ENOMEM;
	return 0;
}

void copy_to_brd(struct brd_unit *brd, const char *src, u64 sector, size_t n)
{
	while (n) {
		size_t copy = brd_chunk(sector, n);
		struct page *page = brd_lookup_page(brd, sector);
		BUG_ON(!page);
		memcpy(static_cast<char *>(page_address(page)) + ((sector & (SECTORS_PER_PAGE - 1)) << 9), src, copy);
		src += copy;
		sector += copy >> 9;
		n -= copy;
	}
}

// Reading allocates nothing: a page absent from the tree is delivered as zeros.
void copy_from_brd(char *dst, struct brd_unit *brd, u64 sector, size_t n)
{
	while (n) {
		size_t copy = brd_chunk(sector, n);
		struct page *page = brd_lookup_page(brd, sector);
		if (page)
			memcpy(dst, static_cast<char *>(page_address(page)) + ((sector & (SECTORS_PER_PAGE - 1)) << 9),
			       copy);
		else
			memset(dst, 0, copy);
		dst += copy;
		sector += copy >> 9;
		n -= copy;
	}
}

// Serves the bio in the caller's context and completes it before returning. The result travels
// through bio_endio, while the return value stays 0.
int brd_make_request(struct request_queue *q, struct bio *bio)
{
	struct brd_unit *brd = static_cast<struct brd_unit *>(q->driver_data);
	u64 sector = bio->sector;
	int err = -EIO;
	// The request must end within the disk: with 32768 sectors, 8 sectors at 32760 pass and at
	// 32761 fail with -EIO.
	if (sector + (bio->size >> 9) > get_capacity(brd->brd_gendisk))
		goto out;
	err = 0;
	{
		bool write = (bio->rw & 3) == WRITE;
		// Held over the whole bio, so a flush waits until every segment has been copied. Writers
		// can still run side by side, which is why brd_insert_page handles a lost race.
		down_read(&brd->brd_flush_sem);
		for (int i = bio->vec_index; i < bio->vec_count; i++) {
			struct bio_vec *bv = &bio->vecs[i];
			char *mem = static_cast<char *>(page_address(bv->page)) + bv->offset;
			if (write) {
				// When memory runs out the loop stops here; segments before this one are already
				// stored, and the bio ends with -ENOMEM.
				err = copy_to_brd_setup(brd, sector, bv->len);
				if (err)
					break;
				copy_to_brd(brd, mem, sector, bv->len);
			} else {
				copy_from_brd(mem, brd, sector, bv->len);
			}
			sector += bv->len >> 9;
		}
		up_read(&brd->brd_flush_sem);
	}
out:
	bio_endio(bio, err);
	return 0;
}

// Handles the buffer flush, which on a RAM disk discards its contents. It is refused with -EBUSY
// while more than one opener exists.
int brd_ioctl(struct inode *inode, struct file *file, unsigned cmd, unsigned long arg)
{
	if (cmd != BLKFLSBUF)
		return -ENOTTY;
	struct block_device *bdev = inode->i_bdev;
	struct brd_unit *brd = static_cast<struct brd_unit *>(bdev->disk->private_data);
	int err = -EBUSY;
	mutex_lock(&bdev->bd_mutex);
	if (bdev->openers <= 1) {
		// The block device's cached buffers and pages go first, then the backing pages, so that
		// later reads don't find old data in the cache.
		invalidate_bh_lrus();
		truncate_inode_pages(bdev->inode->i_mapping, 0);
		down_write(&brd->brd_flush_sem);
		brd_free_pages(brd);
		up_write(&brd->brd_flush_sem);
		err = 0;
	}
	mutex_unlock(&bdev->bd_mutex);
	return err;
}

const struct block_device_operations brd_fops = {
	.ioctl = brd_ioctl,
};

// Builds a unit without publishing it: the caller adds the disk and links the unit. On failure
// what was allocated is released in reverse order and null is returned.
struct brd_unit *brd_alloc(int i)
{
	auto *brd = static_cast<struct brd_unit *>(kmalloc(sizeof(struct brd_unit), GFP_KERNEL | __GFP_ZERO));
	if (!brd)
		return nullptr;
	brd->brd_unit_no = i;
	spin_lock_init(&brd->brd_lock);
	// Tree nodes are allocated under a spinlock, where sleeping is not allowed, hence GFP_ATOMIC.
	INIT_RADIX_TREE(&brd->brd_page_tree, GFP_ATOMIC);
	init_rwsem(&brd->brd_flush_sem);

	brd->brd_q = blk_alloc_queue(GFP_KERNEL);
	if (!brd->brd_q)
		goto out_free_dev;
	blk_queue_make_request(brd->brd_q, brd_make_request);
	blk_queue_max_sectors(brd->brd_q, 1024);
	blk_queue_bounce_limit(brd->brd_q, BLK_BOUNCE_ANY);
	brd->brd_q->driver_data = brd;

	{
		struct gendisk *disk = brd->brd_gendisk = alloc_disk(1 << part_shift);
		if (!disk)
			goto out_free_queue;
		disk->major = RAMDISK_MAJOR;
		// With a part_shift of 4, unit 2 starts at minor 32 and owns minors 32 to 47.
		disk->minor_base = i << part_shift;
		disk->ops = &brd_fops;
		disk->private_data = brd;
		disk->queue = brd->brd_q;
		disk->flags |= GENHD_FL_SUPPRESS_PARTITION_INFO;
		snprintf(disk->name, sizeof(disk->name), "ram%d", i);
		// KiB to 512-byte sectors: the default 16384 KiB gives 32768 sectors.
		set_capacity(disk, (u64)rd_size * 2);
	}
	return brd;

out_free_queue:
	blk_cleanup_queue(brd->brd_q);
out_free_dev:
	kfree(brd);
	return nullptr;
}

// Finds unit i or creates it. The caller holds brd_units_mutex, so two probes of one number can't
// create it twice.
struct brd_unit *brd_init_one(int i)
{
	struct brd_unit *brd;
	list_for_each_entry(brd, &brd_units, brd_link)
		if (brd->brd_unit_no == i)
			return brd;
	brd = brd_alloc(i);
	if (brd) {
		add_disk(brd->brd_gendisk);
		list_add_tail(&brd->brd_link, &brd_units);
	}
	return brd;
}

// Called for a minor of the registered range that has no disk yet; dropping the partition bits
// gives the unit number.
struct kobject *brd_probe(u32 dev, int *part, void *data)
{
	mutex_lock(&brd_units_mutex);
	struct brd_unit *brd = brd_init_one(MINOR(dev) >> part_shift);
	struct kobject *kobj = brd ? get_disk(brd->brd_gendisk) : static_cast<struct kobject *>(ERR_PTR(-ENOMEM));
	mutex_unlock(&brd_units_mutex);
	*part = 0;
	return kobj;
}

constinit unsigned long probe_range;

// The unit must be off the list, and its disk deleted if it was added. The queue is shut down
// before the pages and the unit go, because requests reach both through it.
void brd_free(struct brd_unit *brd)
{
	put_disk(brd->brd_gendisk);
	blk_cleanup_queue(brd->brd_q);
	brd_free_pages(brd);
	kfree(brd);
}

int brd_init(void)
{
	int err = brd_part_shift(max_part, &part_shift);
	if (err)
		return err;
	// Partitions use up minor bits, so a larger part_shift leaves fewer unit numbers.
	if (rd_nr > 1 << (MINORBITS - part_shift))
		return -EINVAL;
	int nr = rd_nr ? rd_nr : 16;
	unsigned long range = rd_nr ? rd_nr : 1UL << (MINORBITS - part_shift);
	// Kept for brd_exit, which has to unregister the same range.
	probe_range = range;

	if (register_blkdev(RAMDISK_MAJOR, "ramdisk"))
		return -EIO;
	for (int i = 0; i < nr; i++) {
		struct brd_unit *brd = brd_alloc(i);
		if (!brd) {
			struct brd_unit *next;
			// None of these units has been passed to add_disk yet, so brd_free alone is enough,
			// without del_gendisk.
			list_for_each_entry_safe(brd, next, &brd_units, brd_link) {
				list_del(&brd->brd_link);
				brd_free(brd);
			}
			unregister_blkdev(RAMDISK_MAJOR, "ramdisk");
			return -ENOMEM;
		}
		list_add_tail(&brd->brd_link, &brd_units);
	}
	struct brd_unit *brd;
	// Disks go live only after every allocation has succeeded; from here on they can receive
	// requests.
	list_for_each_entry(brd, &brd_units, brd_link)
		add_disk(brd->brd_gendisk);
	(void)blk_register_region(MKDEV(RAMDISK_MAJOR, 0), range, nullptr, brd_probe, nullptr, nullptr);
	printk(KERN_INFO "brd: module loaded\n");
	return 0;
}

// Unlinks a unit and takes its disk, queue and pages down with it.
void brd_del_one(struct brd_unit *brd)
{
	list_del(&brd->brd_link);
	del_gendisk(brd->brd_gendisk);
	brd_free(brd);
}

// Parses a size in KiB for both boot options below. Base 0 also accepts hexadecimal and octal;
// returning 1 marks the option as handled.
int ramdisk_size(char *str)
{
	rd_size = (int)simple_strtol(str, nullptr, 0);
	return 1;
}

} // namespace

module_param(rd_nr, int, 0);
module_param(rd_size, int, 0);
module_param(max_part, int, 0);
__setup_param("ramdisk=", ramdisk, ramdisk_size, 0);
__setup_param("ramdisk_size=", ramdisk_size, ramdisk_size, 0);
device_initcall(brd_init);

EXTERN_C_BEGIN
int brd_unit_size_kb(void) { return rd_size; }

// Built into the image the driver is never unloaded; this is what an
// unload would run: every unit, then the probe range and the major.
void brd_exit(void)
{
	struct brd_unit *brd, *next;
	// The safe iterator is needed because brd_del_one frees the entry the loop stands on.
	list_for_each_entry_safe(brd, next, &brd_units, brd_link)
		brd_del_one(brd);
	blk_unregister_region(MKDEV(RAMDISK_MAJOR, 0), probe_range);
	unregister_blkdev(RAMDISK_MAJOR, "ramdisk");
}
EXTERN_C_END

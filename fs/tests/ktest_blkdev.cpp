// Block devices in the kernel: buffers found and made in a device's page
// cache, their I/O through bios, the block-based page operations, claims
// and sizes of block_device records, and the RAM disk behind them. A small
// test disk of its own (memory behind a make-request hook, with a chosen
// sector size, refusing barriers) shows what the RAM disk cannot.
#include <quarn/backing-dev.h>
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/file.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/stat.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

// Each case that needs a disk builds a tdisk on its stack, acts on the device through the kernel's
// buffer, page-cache, mount or file calls, and compares the outcome with the disk's memory, its
// bio count or the captured log. Building the tdisk registers and opens the disk, and its
// destructor undoes both, so a case can return early once it sees a null bdev. The cases share one
// major number and mostly minor 0, and two of them also share cont_bdev, so they must run one
// after another. Cases that touch buffers end by emptying the buffer lookup caches or truncating
// the mapping, so that no cached reference outlives the disk.
EXTERN_C_BEGIN
int brd_unit_size_kb(void);
EXTERN_C_END

namespace {

constexpr int tdisk_major = 240; // for local use: no driver takes it
// 256 sectors make 131072 bytes, and the highest sector number, 255, still fits the single byte
// that the constructor's fill pattern stores.
constexpr u64 tdisk_sectors = 256;
// Opening takes a reference through the operations' owner: a disk needs a
// table even when it has nothing to add.
const struct block_device_operations tdisk_ops = {};

// Owns the memory, queue, gendisk and an open block_device for one case. A non-null bdev means
// that every step of the set-up worked; cases test that alone before they go on.
struct tdisk {
	struct ktest *t;
	struct request_queue *q = nullptr;
	struct gendisk *disk = nullptr;
	struct block_device *bdev = nullptr;
	char *mem = nullptr;
	int bios = 0;

	// Handles the bio completely before returning: it copies to or from mem and ends the bio
	// itself, so nothing is queued. The result travels through bio_endio, while the return value
	// of 0 only says that the bio was taken.
	static int make_request(struct request_queue *q, struct bio *bio)
	{
		auto *d = static_cast<tdisk *>(q->driver_data);
		// Counted ahead of the checks, so refused bios count too. Cases compare this number before
		// and after a call to see whether it caused I/O.
		d->bios++;
		if (bio->rw & (1UL << BIO_RW_BARRIER)) {
			bio_endio(bio, -EOPNOTSUPP);
			return 0;
		}
		// The end is exclusive: 4096 bytes at sector 248 give 248 + 8 = 256 and pass, while at
		// sector 249 they give 257 and fail with no byte copied.
		if (bio->sector + (bio->size >> 9) > tdisk_sectors) {
			bio_endio(bio, -EIO);
			return 0;
		}
		char *p = d->mem + (bio->sector << 9);
		// The segments lie one after another on the disk, so p moves on by each length while the
		// page and offset come afresh from each vector.
		for (int i = bio->vec_index; i < bio->vec_count; i++) {
			struct bio_vec *bv = &bio->vecs[i];
			char *buf = static_cast<char *>(page_address(bv->page)) + bv->offset;
			if (bio->rw & (1UL << BIO_RW))
				memcpy(p, buf, bv->len);
			else
				memcpy(buf, p, bv->len);
			p += bv->len;
		}
		bio_endio(bio, 0);
		return 0;
	}

	// Builds the disk in dependency order: memory, queue and gendisk first, then the contents,
	// then registration, then the open. On an allocation failure it returns with bdev null.
	tdisk(struct ktest *t, unsigned short sector_size, int minor = 0, int minors = 1,
	      void (*prepare)(char *mem) = nullptr)
		: t(t)
	{
		mem = static_cast<char *>(vmalloc(tdisk_sectors << 9));
		q = blk_alloc_queue(GFP_KERNEL);
		disk = alloc_disk(minors);
		KEXPECT(t, mem && q && disk);
		if (!mem || !q || !disk)
			return;
		// Every byte holds the number of its sector, so a single byte tells a case where the data
		// came from: bytes 6144 to 6655 all hold 12.
		for (u64 i = 0; i < tdisk_sectors << 9; i++)
			mem[i] = (char)(i / 512);
		// Must come before add_disk and the open, because the partition scan happens within them
		// and reads what prepare wrote.
		if (prepare)
			prepare(mem);
		blk_queue_make_request(q, make_request);
		blk_queue_hardsect_size(q, sector_size);
		q->driver_data = this;
		disk->major = tdisk_major;
		disk->minor_base = minor;
		disk->queue = q;
		disk->ops = &tdisk_ops;
		// Dividing by the minors per disk gives the disk's number: minor 1 with one minor each is
		// tdisk1, minor 0 with sixteen is tdisk0.
		snprintf(disk->name, sizeof(disk->name), "tdisk%d", minor / minors);
		set_capacity(disk, tdisk_sectors);
		add_disk(disk);
		bdev = open_by_devnum(MKDEV(tdisk_major, minor), FILE_MODE_READ | FILE_MODE_WRITE);
		KEXPECT(t, !IS_ERR(bdev));
		// The error pointer becomes null so that the cases and the destructor need only one test,
		// and the destructor never puts an error value.
		if (IS_ERR(bdev))
			bdev = nullptr;
	}
	// Takes things down in the reverse order of the set-up. The queue and the memory go last, so
	// I/O that the close or the removal still causes finds both in place.
	~tdisk()
	{
		if (bdev)
			(void)blkdev_put(bdev);
		if (disk) {
			del_gendisk(disk);
			put_disk(disk);
		}
		if (q)
			blk_cleanup_queue(q);
		vfree(mem);
	}
};

void getblk_makes_the_page_of_the_block_with_every_buffer_mapped(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	// The device starts with 4096-byte blocks, since its size is a multiple of that; with 1024 a
	// page carries four buffers.
	KEXPECT_EQ(t, set_blocksize(d.bdev, 1024), 0);
	struct buffer_head *bh = __getblk(d.bdev, 5, 1024);
	KEXPECT(t, bh);
	if (!bh)
		return;
	// Block 5 starts at byte 5120, which lies in page 1; that page holds blocks 4 to 7, hence the
	// count from 4 below.
	KEXPECT_EQ(t, bh->page->index, 1);
	KEXPECT_EQ(t, bh->blocknr, 5);
	struct buffer_head *head = page_buffers(bh->page), *b = head;
	u64 want = 4;
	int n = 0;
	// The buffers of a page form a ring through this_page, so the walk ends when it is back at the
	// head.
	do {
		KEXPECT_EQ(t, b->blocknr, want);
		KEXPECT(t, buffer_mapped(b));
		KEXPECT(t, b->bdev == d.bdev);
		want++;
		n++;
		b = b->this_page;
	} while (b != head);
	KEXPECT_EQ(t, n, 4);
	KEXPECT(t, !buffer_uptodate(bh));
	// Finding or making a buffer maps it but reads nothing; the one bio counted at the end of the
	// case belongs to __bread.
	KEXPECT_EQ(t, d.bios, 0);

	// a second lookup finds the same buffer without I/O
	struct buffer_head *again = __find_get_block(d.bdev, 5, 1024);
	KEXPECT(t, again == bh);
	brelse(again);
	brelse(bh);

	struct buffer_head *r = __bread(d.bdev, 6, 1024);
	KEXPECT(t, r && buffer_uptodate(r));
	if (r) {
		KEXPECT_EQ(t, r->data[0], 12); // sector 12 is filled with 12
		// A 1024-byte block spans two sectors: block 6 covers sectors 12 and 13, so its last byte
		// comes from the second.
		KEXPECT_EQ(t, r->data[1023], 13);
		brelse(r);
	}
	KEXPECT_EQ(t, d.bios, 1);
	// The lookup caches keep references of their own to recently used buffers; dropping them lets
	// the buffers go before the disk does.
	invalidate_bh_lrus();
}

void getblk_refuses_a_size_finer_than_the_sector(struct ktest *t)
{
	tdisk d(t, 2048);
	if (!d.bdev)
		return;
	struct row {
		unsigned size;
	} rows[] = {{1024}, {8192}};
	for (const row &r : rows) {
		ktest_capture_start();
		struct buffer_head *bh = __getblk(d.bdev, 0, r.size);
		const char *log = ktest_capture_stop();
		KEXPECT(t, !bh);
		char want[64];
		snprintf(want, sizeof(want), "getblk(): invalid block size %u requested", r.size);
		KEXPECT_STR_CONTAINS(t, log, want);
		KEXPECT_STR_CONTAINS(t, log, "hardsect size: 2048");
	}
}

void brelse_of_a_free_buffer_warns_and_stays_at_zero(struct ktest *t)
{
	struct buffer_head *bh = alloc_buffer_head(GFP_KERNEL);
	KEXPECT(t, bh);
	if (!bh)
		return;
	// A fresh buffer head has a count of 0, so the release has nothing to drop; it must warn and
	// not take the count to -1.
	ktest_capture_start();
	__brelse(bh);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "VFS: brelse: Trying to free free buffer");
	KEXPECT_EQ(t, atomic_read(&bh->count), 0);
	free_buffer_head(bh);
}

void a_dirty_buffer_keeps_its_pages_buffers(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	// 512-byte buffers on a device whose soft block size is 4096
	KEXPECT_EQ(t, d.bdev->block_size, 4096);
	struct buffer_head *bh = __bread(d.bdev, 3, 512);
	KEXPECT(t, bh);
	if (!bh)
		return;
	KEXPECT_EQ(t, bh->data[0], 3);
	// Dirtying a buffer also marks its page dirty, which is how page writeback learns of it.
	mark_buffer_dirty(bh);
	KEXPECT(t, PageDirty(bh->page));
	struct page *page = bh->page;
	brelse(bh);
	// With the case's reference and the cached ones gone, the dirty flag is the only thing left
	// that can keep the buffers on the page.
	invalidate_bh_lrus();
	// try_to_free_buffers must be called with the page locked.
	lock_page(page);
	KEXPECT_EQ(t, try_to_free_buffers(page), 0);
	KEXPECT(t, page_has_buffers(page));
	unlock_page(page);

	// written, it is clean and the page lets its buffers go
	bh = __find_get_block(d.bdev, 3, 512);
	KEXPECT(t, bh);
	if (!bh)
		return;
	// Writes the buffer and waits for the end of the I/O, so the dirty flag can be checked
	// straight after.
	KEXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	KEXPECT(t, !buffer_dirty(bh));
	brelse(bh);
	invalidate_bh_lrus();
	lock_page(page);
	KEXPECT_EQ(t, try_to_free_buffers(page), 1);
	KEXPECT(t, !page_has_buffers(page));
	unlock_page(page);
}

void an_ordered_write_the_device_refuses_gives_eopnotsupp_once(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	struct buffer_head *bh = __bread(d.bdev, 9, 512);
	KEXPECT(t, bh);
	if (!bh)
		return;
	mark_buffer_dirty(bh);
	// An ordered buffer is written as a barrier, which make_request ends with -EOPNOTSUPP.
	set_buffer_ordered(bh);
	KEXPECT_EQ(t, sync_dirty_buffer(bh), -EOPNOTSUPP);
	// The error is handed out through the return value and the flag is cleared with it, so a later
	// write of this buffer does not report it again.
	KEXPECT(t, !buffer_eopnotsupp(bh));
	KEXPECT(t, !buffer_locked(bh));
	// The ordered flag stays until it is cleared here; left set, a later write of the buffer would
	// be a barrier again.
	clear_buffer_ordered(bh);
	brelse(bh);
	invalidate_bh_lrus();
}

void ll_rw_block_skips_clean_writes_and_uptodate_reads(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	struct buffer_head *bh = __bread(d.bdev, 20, 512);
	KEXPECT(t, bh);
	if (!bh)
		return;
	// Taken after __bread has done its own bio. The buffer is now up to date and clean, so the
	// write has nothing to store and the read nothing to fetch.
	int before = d.bios;
	ll_rw_block(WRITE, 1, &bh);
	ll_rw_block(READ, 1, &bh);
	KEXPECT_EQ(t, d.bios, before);
	memset(bh->data, 0x5a, 512);
	mark_buffer_dirty(bh);
	ll_rw_block(WRITE, 1, &bh);
	// ll_rw_block only starts the I/O; the wait makes sure that the data has reached mem before it
	// is compared.
	wait_on_buffer(bh);
	KEXPECT_EQ(t, d.bios, before + 1);
	KEXPECT_EQ(t, d.mem[20 * 512 + 7], 0x5a);
	brelse(bh);
	invalidate_bh_lrus();
}

// A get-block that maps every block afresh, new, to the same number.
int new_blocks(struct inode *inode, u64 block, struct buffer_head *bh, int create)
{
	// The new flag tells the caller that the block's old contents on the disk mean nothing, so it
	// zeroes around the write where it would otherwise read.
	map_bh(bh, I_BDEV(inode), block);
	set_buffer_new(bh);
	return 0;
}

void a_partial_write_into_a_new_block_zeroes_the_rest_of_it(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	KEXPECT_EQ(t, set_blocksize(d.bdev, 1024), 0);
	struct address_space *mapping = d.bdev->inode->i_mapping;
	struct page *page = grab_cache_page_write_begin(mapping, 2, 0);
	KEXPECT(t, page);
	if (!page)
		return;
	char *p = static_cast<char *>(page_address(page));
	// A non-zero fill makes zeroed bytes stand out from those left alone.
	memset(p, 0xee, PAGE_SIZE);
	// The write covers bytes 100 to 199, all in block 0, so only bytes 0 to 1023 are prepared: the
	// rest of that block is zeroed, and the range about to be written is left as it is.
	KEXPECT_EQ(t, block_prepare_write(page, 100, 200, new_blocks), 0);
	bool zero = true;
	for (int i = 0; i < 1024; i++)
		if ((i < 100 || i >= 200) && p[i])
			zero = false;
	KEXPECT(t, zero);
	KEXPECT_EQ(t, (unsigned char)p[150], 0xee);
	KEXPECT_EQ(t, (unsigned char)p[1024], 0xee); // other blocks untouched
	KEXPECT_EQ(t, block_commit_write(page, 100, 200), 0);
	KEXPECT(t, !PageUptodate(page)); // blocks 1-3 are still unread
	// grab_cache_page_write_begin returned the page locked and with a reference, so both are given
	// back here, before the truncation takes the lock itself.
	unlock_page(page);
	page_cache_release(page);
	truncate_inode_pages(mapping, 0);
}

void claims_count_per_holder_and_refuse_others(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	// Only the addresses matter: they serve as two distinct holders, and the values are never
	// read.
	int a, b;
	KEXPECT_EQ(t, bd_claim(d.bdev, &a), 0);
	KEXPECT_EQ(t, bd_claim(d.bdev, &a), 0); // the same holder again
	KEXPECT_EQ(t, d.bdev->holders, 4);	// a whole disk counts each claim twice
	KEXPECT_EQ(t, bd_claim(d.bdev, &b), -EBUSY);
	bd_release(d.bdev);
	// One release takes the count from 4 to 2, so the first holder still has the device; only the
	// second release brings it to 0.
	KEXPECT_EQ(t, bd_claim(d.bdev, &b), -EBUSY);
	bd_release(d.bdev);
	KEXPECT_EQ(t, bd_claim(d.bdev, &b), 0);
	KEXPECT(t, d.bdev->holder == &b);
	bd_release(d.bdev);
	KEXPECT(t, !d.bdev->holder);
	KEXPECT_EQ(t, d.bdev->holders, 0);
}

void soft_block_sizes(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	struct row {
		loff_t size;
		unsigned block;
	} sizes[] = {{3 * 512, 512}, {8192, 4096}, {6144, 2048}};
	for (const row &r : sizes) {
		bd_set_size(d.bdev, r.size);
		KEXPECT_EQ(t, d.bdev->block_size, r.block);
		KEXPECT_EQ(t, 1U << d.bdev->inode->i_blkbits, r.block);
	}
	// Puts back the real size, which the rows above had changed, before the explicit block sizes
	// are tried.
	bd_set_size(d.bdev, tdisk_sectors << 9);
	// The three refusals are for a size below the sector, one that is not a power of two, and one
	// above the page.
	KEXPECT_EQ(t, set_blocksize(d.bdev, 256), -EINVAL);
	KEXPECT_EQ(t, set_blocksize(d.bdev, 3072), -EINVAL);
	KEXPECT_EQ(t, set_blocksize(d.bdev, 8192), -EINVAL);
	KEXPECT_EQ(t, set_blocksize(d.bdev, 2048), 0);
	KEXPECT_EQ(t, d.bdev->block_size, 2048);

	// Takes minor 1 because d still holds minor 0. Its 4096-byte sectors make 2048, which d
	// accepts, too small.
	tdisk big(t, 4096, 1);
	if (big.bdev)
		KEXPECT_EQ(t, set_blocksize(big.bdev, 2048), -EINVAL);
}

void lookup_bdev_of_what_is_not_a_block_device(struct ktest *t)
{
	KEXPECT_EQ(t, PTR_ERR(lookup_bdev("")), -EINVAL);
	KEXPECT_EQ(t, PTR_ERR(lookup_bdev(nullptr)), -EINVAL);
	KEXPECT_EQ(t, PTR_ERR(lookup_bdev("/")), -ENOTBLK);
	KEXPECT_EQ(t, PTR_ERR(lookup_bdev("/no-such-file")), -ENOENT);
}

void opening_a_missing_disk_gives_enxio(struct ktest *t)
{
	// Minor 9 is within the sixteen minors of the partition case's disk, so this also relies on
	// that disk being gone whenever this case runs.
	struct block_device *bdev = open_by_devnum(MKDEV(tdisk_major, 9), FILE_MODE_READ);
	KEXPECT_EQ(t, PTR_ERR(bdev), -ENXIO);
}

// The RAM disk: unit 0 as the start-up made it.
void ram_disk_bios_within_and_beyond_the_capacity(struct ktest *t)
{
	struct block_device *bdev = open_by_devnum(MKDEV(1, 0), FILE_MODE_READ | FILE_MODE_WRITE);
	KEXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return;
	u64 cap = get_capacity(bdev->disk);
	// The unit's size is in kilobytes and the capacity in 512-byte sectors, hence the factor of
	// two.
	KEXPECT_EQ(t, cap, (u64)brd_unit_size_kb() * 2);
	KEXPECT_EQ(t, bdev->inode->i_size, (loff_t)cap << 9);

	struct page *page = alloc_page(GFP_KERNEL);
	KEXPECT(t, page);
	struct row {
		u64 sector;
		int error;
	} rows[] = {{cap - 8, 0}, {cap - 7, -EIO}, {7, 0}};
	for (const row &r : rows) {
		// Static because the completion is a lambda converted to a plain function pointer, which
		// cannot capture a local variable.
		static int seen;
		memset(page_address(page), 0x3c, PAGE_SIZE);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bdev = bdev;
		bio->sector = r.sector;
		KEXPECT_EQ(t, bio_add_page(bio, page, PAGE_SIZE, 0), PAGE_SIZE);
		// Neither 0 nor -EIO, so a completion that never ran shows up as a mismatch. The check
		// right after submit_bio relies on the RAM disk ending its bios before it returns.
		seen = 1;
		bio->end_io = [](struct bio *, int error) { seen = error; };
		submit_bio(WRITE, bio);
		KEXPECT_EQ(t, seen, r.error);
		bio_put(bio);
	}
	// the write at sector 7 reads back across both backing pages
	struct buffer_head *bh = __bread(bdev, 14, 512);
	KEXPECT(t, bh);
	if (bh) {
		KEXPECT_EQ(t, (unsigned char)bh->data[0], 0x3c);
		brelse(bh);
	}
	bh = __bread(bdev, 6, 512);
	if (bh) {
		KEXPECT_EQ(t, bh->data[0], 0); // never written
		brelse(bh);
	}
	__free_page(page);
	invalidate_bh_lrus();
	(void)blkdev_put(bdev);
}

// The device inode's own blocks, as a file system whose file lies in one
// run: each block maps to the same number, the whole run at once.
int contiguous_blocks(struct inode *inode, u64 block, struct buffer_head *bh, int create)
{
	map_bh(bh, I_BDEV(inode), block);
	return 0;
}

void mpage_reads_a_contiguous_run_in_one_bio(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	struct address_space *mapping = d.bdev->inode->i_mapping;
	// Empties the cache first, as a page already cached at index 0 to 3 would keep the new one at
	// that index out.
	truncate_inode_pages(mapping, 0);
	LIST_HEAD(pages);
	const int n = 4;
	for (int i = 0; i < n; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		KEXPECT(t, page);
		if (!page)
			return;
		page->index = i;
		list_add(&page->lru, &pages); // as read-ahead lists them: the lowest at the tail
	}
	int before = d.bios;
	KEXPECT_EQ(t, mpage_readpages(mapping, &pages, n, contiguous_blocks), 0);
	KEXPECT_EQ(t, d.bios, before + 1);
	for (int i = 0; i < n; i++) {
		struct page *page = find_get_page(mapping, i);
		KEXPECT(t, page);
		if (!page)
			continue;
		// The read's completion unlocks the page, so this is the wait for the data.
		wait_on_page_locked(page);
		KEXPECT(t, PageUptodate(page));
		// A page whose blocks are all mapped in one run goes straight into the bio and needs no
		// buffers.
		KEXPECT(t, !page_has_buffers(page));
		// Byte 512 is in the page's second sector, so page 3 must show 3 * 8 + 1 = 25.
		KEXPECT_EQ(t, static_cast<char *>(page_address(page))[512], (char)(i * 8 + 1));
		page_cache_release(page);
	}
	truncate_inode_pages(mapping, 0);
}

// A file without holes whose blocks lie on the test disk from block 100
// on, 1024 bytes each; what it has zero-filled is the file's size.
struct block_device *cont_bdev;
// Shared by cont_begin, cont_end and the case that sets it. Bytes of the file below this offset
// are data or already zeroed; cont_write_begin fills from here up to the write.
loff_t cont_zeroed;

// File block 9 becomes disk block 109. The disk has 128 blocks of 1024 bytes, so only file blocks
// 0 to 27 lie on it. A block mapped for writing counts as new, which gets it zeroed around the
// data.
int cont_blocks(struct inode *inode, u64 block, struct buffer_head *bh, int create)
{
	map_bh(bh, cont_bdev, 100 + block);
	if (create)
		set_buffer_new(bh);
	return 0;
}

// No case calls this by name; it is reached through the inode's operations table, with the same
// block mapping and the same zeroed size as the direct call in the case.
int cont_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
	       struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	return cont_write_begin(file, mapping, pos, len, flags, pagep, fsdata, cont_blocks, &cont_zeroed);
}

int cont_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
	     struct page *page, void *fsdata)
{
	int ret = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
	// generic_write_end may have grown the file, and the zeroed size must not stay behind it; it
	// only ever moves up here.
	if (mapping->host->i_size > cont_zeroed)
		cont_zeroed = mapping->host->i_size;
	return ret;
}

const struct address_space_operations cont_aops = {
	.write_begin = cont_begin,
	.write_end = cont_end,
};

void a_write_past_the_zeroed_size_zero_fills_up_to_it(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	struct inode *inode = new_inode(d.bdev->inode->i_sb);
	KEXPECT(t, inode);
	if (!inode)
		return;
	inode->i_blkbits = 10;
	inode->i_size = 5000;
	inode->i_data.a_ops = &cont_aops;
	inode->i_data.bdi = &default_backing_dev_info;
	cont_bdev = d.bdev;
	cont_zeroed = 5000;
	// page 1 as the file had it: bytes 4096-4999 are data
	struct page *page = grab_cache_page_write_begin(inode->i_mapping, 1, 0);
	KEXPECT(t, page);
	if (!page)
		return;
	// The fill also covers the bytes past the file's end, 904 to 4095 of this page, so finding
	// zeroes there later proves that they were written.
	memset(page_address(page), 0xee, PAGE_SIZE);
	SetPageUptodate(page);
	// Filling the gap locks this page again, so it cannot stay locked; the reference is kept to
	// look at the page afterwards.
	unlock_page(page);

	struct page *wpage = nullptr;
	void *fsdata = nullptr;
	// The gap runs from byte 5000 to 9999: in page 1 from offset 5000 - 4096 = 904 to its end, and
	// in page 2 up to offset 10000 - 8192 = 1808. Both parts are checked below.
	KEXPECT_EQ(t, cont_write_begin(nullptr, inode->i_mapping, 10000, 10, 0, &wpage, &fsdata, cont_blocks,
				       &cont_zeroed),
		   0);
	KEXPECT(t, wpage);
	KEXPECT_EQ(t, cont_zeroed, 10240); // the write reaches past it: to its block's end
	char *p1 = static_cast<char *>(page_address(page));
	KEXPECT_EQ(t, (unsigned char)p1[903], 0xee);
	bool zero = true;
	for (int i = 904; i < 4096; i++)
		zero = zero && !p1[i];
	KEXPECT(t, zero);
	if (wpage) {
		char *p2 = static_cast<char *>(page_address(wpage));
		zero = true;
		for (int i = 0; i < 1808; i++)
			zero = zero && !p2[i];
		KEXPECT(t, zero);
		// Unlocks and releases wpage, which is why its bytes are compared before this call.
		KEXPECT_EQ(t, generic_write_end(nullptr, inode->i_mapping, 10000, 10, 10, wpage, fsdata), 10);
	}
	KEXPECT_EQ(t, inode->i_size, 10010);
	page_cache_release(page);
	truncate_inode_pages(inode->i_mapping, 0);
	iput(inode);
}

void a_nobh_write_leaves_no_buffers_on_the_page(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	struct inode *inode = new_inode(d.bdev->inode->i_sb);
	KEXPECT(t, inode);
	if (!inode)
		return;
	inode->i_blkbits = 10;
	inode->i_size = 0;
	inode->i_data.bdi = &default_backing_dev_info;
	cont_bdev = d.bdev;
	struct page *page = nullptr;
	void *fsdata = nullptr;
	// The buffers used for the mapping are not attached to the page; fsdata carries them over to
	// nobh_write_end, so the two calls must be paired with the same pointer.
	KEXPECT_EQ(t, nobh_write_begin(nullptr, inode->i_mapping, 100, 100, 0, &page, &fsdata, cont_blocks), 0);
	KEXPECT(t, page && fsdata);
	if (!page)
		return;
	char *p = static_cast<char *>(page_address(page));
	memset(p + 100, 0x42, 100);
	bool zero = true;
	for (int i = 0; i < 1024; i++)
		if ((i < 100 || i >= 200) && p[i])
			zero = false;
	KEXPECT(t, zero);
	KEXPECT(t, !page_has_buffers(page));
	// nobh_write_end drops the reference that came with the page, and the page is still inspected
	// after it.
	get_page(page);
	KEXPECT_EQ(t, nobh_write_end(nullptr, inode->i_mapping, 100, 100, 100, page, fsdata), 100);
	KEXPECT(t, PageUptodate(page) && PageDirty(page));
	KEXPECT(t, !page_has_buffers(page));
	KEXPECT_EQ(t, inode->i_size, 200);
	page_cache_release(page);
	truncate_inode_pages(inode->i_mapping, 0);
	iput(inode);
}

// A file system for the test only: an empty tree on any block device.
int tfs_fill(struct super_block *sb, void *data, int silent)
{
	static const struct simple_tree_entry none[] = {{""}};
	return simple_fill_super(sb, 0x7e57, none);
}

int tfs_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data, struct vfsmount *mnt)
{
	return get_sb_bdev(type, flags, dev_name, data, tfs_fill, mnt);
}

// kill_block_super is the counterpart of get_sb_bdev: it gives back the claim on the device, which
// the case below checks after the last mntput.
struct file_system_type tfs_type = {
	.name = "ktest_blockfs",
	.get_sb = tfs_get_sb,
	.kill_sb = kill_block_super,
};

void block_super_blocks_refuse_read_only_and_held_devices(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	KEXPECT_EQ(t, register_filesystem(&tfs_type), 0);
	// An earlier run may have left the node behind, so it is removed first; otherwise mknod would
	// fail because the name exists.
	const char *node = "/ktest_tdisk";
	(void)sys_unlink(as_user{node});
	KEXPECT_EQ(t, sys_mknod(as_user{node}, S_IFBLK | 0600, new_encode_dev(MKDEV(tdisk_major, 0))), 0);

	struct vfsmount *mnt = vfs_kern_mount(&tfs_type, 0, node, nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (!IS_ERR(mnt)) {
		KEXPECT(t, mnt->mnt_sb->s_bdev == d.bdev);
		KEXPECT(t, get_super(d.bdev) == mnt->mnt_sb);
		// Gives back what get_super took on the super block, so that the mntput below can shut the
		// file system down.
		drop_super(mnt->mnt_sb);
		KEXPECT_EQ(t, bd_claim(d.bdev, &t), -EBUSY); // the mount holds it
		mntput(mnt);
	}
	KEXPECT(t, !get_super(d.bdev));
	KEXPECT(t, !d.bdev->holder);

	set_device_ro(d.bdev, 1);
	// A mount with no flags asks for write access, which the device refuses; the same mount with
	// MS_RDONLY goes through.
	KEXPECT_EQ(t, PTR_ERR(vfs_kern_mount(&tfs_type, 0, node, nullptr)), -EACCES);
	mnt = vfs_kern_mount(&tfs_type, MS_RDONLY, node, nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (!IS_ERR(mnt))
		mntput(mnt);
	set_device_ro(d.bdev, 0);

	// a device held by an exclusive opener
	int other;
	KEXPECT_EQ(t, bd_claim(d.bdev, &other), 0);
	KEXPECT_EQ(t, PTR_ERR(vfs_kern_mount(&tfs_type, 0, node, nullptr)), -EBUSY);
	bd_release(d.bdev);
	// The node must still exist here: the error comes from walking through it as if it were a
	// directory.
	KEXPECT_EQ(t, PTR_ERR(lookup_bdev("/ktest_tdisk/x")), -ENOTDIR);
	(void)sys_unlink(as_user{node});
	KEXPECT_EQ(t, unregister_filesystem(&tfs_type), 0);
}

// Opening a read-only device for writing is allowed; every way of writing
// through that file is refused, and once the device is writable again the
// same file writes.
void a_read_only_device_refuses_writes_and_splices(struct ktest *t)
{
	tdisk d(t, 512);
	if (!d.bdev)
		return;
	const char *node = "/ktest_tdisk_ro";
	(void)sys_unlink(as_user{node});
	KEXPECT_EQ(t, sys_mknod(as_user{node}, S_IFBLK | 0600, new_encode_dev(MKDEV(tdisk_major, 0))), 0);
	set_device_ro(d.bdev, 1);
	long fd = sys_open(as_user{node}, O_RDWR, 0);
	int fds[2] = {-1, -1};
	KEXPECT(t, fd >= 0);
	KEXPECT_EQ(t, sys_pipe2(as_user{fds}, 0), 0);
	if (fd >= 0 && fds[0] >= 0) {
		KEXPECT_EQ(t, sys_write((unsigned int)fd, as_user{"w"}, 1), -EPERM);
		// The write checks refuse the device ahead of its size, after a
		// negative position.
		if (struct file *file = fget((unsigned int)fd)) {
			struct check {
				loff_t pos;
				size_t count;
				int result;
			} checks[] = {{-1, 1, -EINVAL}, {0, 0, -EPERM}, {512, 1, -EPERM}, {(loff_t)1 << 40, 1, -EPERM}};
			for (const check &c : checks) {
				// Copies, because the check takes pointers and may change both the position and
				// the count.
				loff_t pos = c.pos;
				size_t count = c.count;
				int ret = generic_write_checks(file, &pos, &count, 1);
				if (ret != c.result)
					ktest_fail(t, __FILE__, __LINE__, "at %lld, %lu bytes: %d", (long long)c.pos,
						   (unsigned long)c.count, ret);
			}
			fput(file);
		}
		KEXPECT_EQ(t, sys_write((unsigned int)fds[1], as_user{"s"}, 1), 1);
		KEXPECT_EQ(t, sys_splice(fds[0], as_user{nullptr}, (int)fd, as_user{nullptr}, 1, 0), -EPERM);
		set_device_ro(d.bdev, 0);
		// The pipe got a single byte, so moving 1 here also proves that the refused splice left it
		// there.
		KEXPECT_EQ(t, sys_splice(fds[0], as_user{nullptr}, (int)fd, as_user{nullptr}, 1, 0), 1);
		KEXPECT_EQ(t, sys_write((unsigned int)fd, as_user{"w"}, 1), 1);
		// The splice and the write end up in the page cache; fsync brings them to mem. The refused
		// attempts did not move the file position, so 's' lands at byte 0 and 'w' at byte 1.
		KEXPECT_EQ(t, sys_fsync((unsigned int)fd), 0);
		KEXPECT_EQ(t, d.mem[0], 's');
		KEXPECT_EQ(t, d.mem[1], 'w');
	}
	set_device_ro(d.bdev, 0);
	for (int p : fds)
		if (p >= 0)
			(void)sys_close((unsigned int)p);
	if (fd >= 0)
		(void)sys_close((unsigned int)fd);
	(void)sys_unlink(as_user{node});
}

// Writes entry i, 0 to 3, of a PC partition table. The entries begin at 0x1be = 446 and take 16
// bytes each, so the fourth ends at 510, right before the two signature bytes. Start and count are
// stored lowest byte first; other sectors and entries are untouched, so the caller clears the
// sector first.
void put_entry(char *sector, int i, u8 boot, u8 type, u32 start, u32 count)
{
	unsigned char *e = reinterpret_cast<unsigned char *>(sector) + 0x1be + 16 * i;
	memset(e, 0, 16);
	e[0] = boot;
	e[4] = type;
	for (int b = 0; b < 4; b++) {
		e[8 + b] = (unsigned char)(start >> (8 * b));
		e[12 + b] = (unsigned char)(count >> (8 * b));
	}
	sector[510] = 0x55;
	sector[511] = (char)0xaa;
}

// Two primaries around an extended partition with one logical; the second
// primary runs past the disk's end.
void write_table(char *mem)
{
	memset(mem, 0, 512);
	put_entry(mem, 0, 0x80, 0x83, 8, 32);
	put_entry(mem, 1, 0, 0x05, 40, 64);
	put_entry(mem, 2, 0, 0x83, 104, 200);
	// The extended partition starts at sector 40 and has a table of its own there. The logical
	// partition's start counts from that sector: 40 + 8 = 48, as the case expects of partition 5.
	char *ebr = mem + 40 * 512;
	memset(ebr, 0, 512);
	put_entry(ebr, 0, 0, 0x83, 8, 16);
}

void a_table_gives_partitions_that_open_on_their_own_sectors(struct ktest *t)
{
	// The capture surrounds the constructor because the partition scan, and so its messages,
	// belong to the set-up of the disk.
	ktest_capture_start();
	tdisk d(t, 512, 0, 16, write_table);
	const char *log = ktest_capture_stop();
	if (!d.bdev)
		return;
	KEXPECT_STR_CONTAINS(t, log, " tdisk0: p1 p2 < p5 > p3");
	KEXPECT_STR_CONTAINS(t, log, "tdisk0: p3 exceeds device capacity");
	struct row {
		int n;
		u64 start, length;
	} rows[] = {{1, 8, 32}, {2, 40, 2}, {3, 104, 200}, {5, 48, 16}};
	for (const row &r : rows) {
		struct disk_partition *p = d.disk->partitions[r.n - 1];
		KEXPECT(t, p);
		if (!p)
			continue;
		KEXPECT_EQ(t, p->start, r.start);
		KEXPECT_EQ(t, p->length, r.length);
		KEXPECT_EQ(t, p->number, r.n);
	}
	// The fourth entry of the table is empty and logical partitions are numbered from 5, so number
	// 4 stays unused.
	KEXPECT(t, !d.disk->partitions[3]);
	char name[BDEVNAME_SIZE];
	// The disk's name ends in a digit, so a p separates it from the partition number.
	KEXPECT_EQ(t, strcmp(disk_partition_name(d.disk, 5, name), "tdisk0p5"), 0);

	struct block_device *p1 = open_by_devnum(MKDEV(tdisk_major, 1), FILE_MODE_READ);
	KEXPECT(t, !IS_ERR(p1));
	if (IS_ERR(p1))
		return;
	KEXPECT(t, p1->contains == d.bdev);
	KEXPECT_EQ(t, p1->inode->i_size, 32 * 512);
	struct buffer_head *bh = __bread(p1, 0, 512);
	KEXPECT(t, bh);
	if (bh) {
		KEXPECT_EQ(t, bh->data[0], 8); // the disk's sector 8
		brelse(bh);
	}
	// An open partition blocks the re-read, which would otherwise replace the partitions while p1
	// is in use.
	KEXPECT_EQ(t, partition_rescan(d.disk, d.bdev), -EBUSY);
	invalidate_bh_lrus();
	(void)blkdev_put(p1);
	KEXPECT_EQ(t, d.bdev->part_count, 0);

	// a partition the table lacks does not open, and leaves the disk as it was
	int openers = d.bdev->openers;
	KEXPECT_EQ(t, PTR_ERR(open_by_devnum(MKDEV(tdisk_major, 4), FILE_MODE_READ)), -ENXIO);
	KEXPECT_EQ(t, d.bdev->openers, openers);

	// a re-read after the table is gone leaves no partitions
	memset(d.mem, 0, 512);
	// The memset went past the page cache, so the cached copy of sector 0 must be dropped, or the
	// re-read would find the old table.
	invalidate_bdev(d.bdev);
	KEXPECT_EQ(t, partition_rescan(d.disk, d.bdev), 0);
	for (int n = 1; n < 16; n++)
		KEXPECT(t, !d.disk->partitions[n - 1]);
}

} // namespace

// The cases with a tdisk register the same major and minor numbers, so two of them cannot be
// active at the same time.
KTEST_SUITE(blkdev, "blkdev", KTEST_LATE,
	    {"getblk_makes_the_page_of_the_block_with_every_buffer_mapped",
	     getblk_makes_the_page_of_the_block_with_every_buffer_mapped},
	    {"getblk_refuses_a_size_finer_than_the_sector", getblk_refuses_a_size_finer_than_the_sector},
	    {"brelse_of_a_free_buffer_warns_and_stays_at_zero", brelse_of_a_free_buffer_warns_and_stays_at_zero},
	    {"a_dirty_buffer_keeps_its_pages_buffers", a_dirty_buffer_keeps_its_pages_buffers},
	    {"an_ordered_write_the_device_refuses_gives_eopnotsupp_once",
	     an_ordered_write_the_device_refuses_gives_eopnotsupp_once},
	    {"ll_rw_block_skips_clean_writes_and_uptodate_reads", ll_rw_block_skips_clean_writes_and_uptodate_reads},
	    {"a_partial_write_into_a_new_block_zeroes_the_rest_of_it",
	     a_partial_write_into_a_new_block_zeroes_the_rest_of_it},
	    {"claims_count_per_holder_and_refuse_others", claims_count_per_holder_and_refuse_others},
	    {"soft_block_sizes", soft_block_sizes},
	    {"lookup_bdev_of_what_is_not_a_block_device", lookup_bdev_of_what_is_not_a_block_device},
	    {"opening_a_missing_disk_gives_enxio", opening_a_missing_disk_gives_enxio},
	    {"ram_disk_bios_within_and_beyond_the_capacity", ram_disk_bios_within_and_beyond_the_capacity},
	    {"a_table_gives_partitions_that_open_on_their_own_sectors",
	     a_table_gives_partitions_that_open_on_their_own_sectors},
	    {"mpage_reads_a_contiguous_run_in_one_bio", mpage_reads_a_contiguous_run_in_one_bio},
	    {"block_super_blocks_refuse_read_only_and_held_devices",
	     block_super_blocks_refuse_read_only_and_held_devices},
	    {"a_read_only_device_refuses_writes_and_splices", a_read_only_device_refuses_writes_and_splices},
	    {"a_write_past_the_zeroed_size_zero_fills_up_to_it", a_write_past_the_zeroed_size_zero_fills_up_to_it},
	    {"a_nobh_write_leaves_no_buffers_on_the_page", a_nobh_write_leaves_no_buffers_on_the_page});

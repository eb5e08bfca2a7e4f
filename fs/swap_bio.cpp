// Swap pages to and from a block device: one bio of one page each.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/swap.h>

namespace {

void swap_bio_done(struct bio *bio, int error)
{
	struct page *page = bio->vecs[0].page;
	bool write = bio_data_dir_write(bio);
	// A bio can end without an error code and still not be up to date; that counts as -EIO.
	if (!error && !test_bit(BIO_UPTODATE, &bio->flags))
		error = -EIO;
	// The page and direction were read first because this put may free the bio.
	bio_put(bio);
	swap_io_done(page, write, error);
}

int swap_bio_submit(struct swap_info *si, void *, u64 disk_page, struct page *page, int write)
{
	// Swap-out serves to free memory, so its allocation must not start further I/O.
	struct bio *bio = bio_alloc(write ? GFP_NOIO : GFP_KERNEL, 1);
	if (!bio)
		return -ENOMEM;
	// Sectors are 512 bytes: with 4096-byte pages, page 3 starts at sector 24.
	bio->sector = disk_page * (PAGE_SIZE >> 9);
	bio->bdev = si->device;
	bio->vecs[0] = {page, PAGE_SIZE, 0};
	bio->vec_count = 1;
	bio->size = PAGE_SIZE;
	bio->end_io = swap_bio_done;
	submit_bio(write, bio);
	return 0;
}

} // namespace

EXTERN_C const struct swap_io_ops swap_bio_ops = {.submit = swap_bio_submit};

// Writes of journal buffers: blocks that lie back to back (the log's,
// mostly, and neighbouring home blocks) go out as one bio a run, each
// buffer completing through its own end_io as with submit_bh.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/buffer_head.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
#include "jbd_internal.h"

namespace {

// A run of buffers written by one bio.
struct log_run {
	unsigned n;
	struct buffer_head *bh[];
};

void log_run_end_io(struct bio *bio, int err)
{
	auto *run = static_cast<struct log_run *>(bio->private_data);
	const int uptodate = bio_flagged(bio, BIO_UPTODATE);
	for (unsigned i = 0; i < run->n; i++) {
		if (err == -EOPNOTSUPP)
			set_buffer_eopnotsupp(run->bh[i]);
		run->bh[i]->end_io(run->bh[i], uptodate);
	}
	kfree(run);
	bio_put(bio);
}

bool follows(const struct buffer_head *prev, const struct buffer_head *bh)
{
	return bh->bdev == prev->bdev && bh->size == prev->size && bh->blocknr == prev->blocknr + 1 &&
	       !buffer_ordered(bh);
}

// wbuf[0, n), locked and ready, whose blocks follow one another: as many
// as one bio takes go out in it. 0 when no bio or record could be had.
int submit_run(struct buffer_head **wbuf, int n)
{
	auto *run = static_cast<struct log_run *>(
		__kmalloc(sizeof(struct log_run) + (size_t)n * sizeof(struct buffer_head *), GFP_NOFS | __GFP_NOWARN));
	struct bio *bio = run ? bio_alloc(GFP_NOFS | __GFP_NOWARN, n) : nullptr;
	if (!bio) {
		kfree(run);
		return 0;
	}
	bio->sector = wbuf[0]->blocknr * (wbuf[0]->size >> 9);
	bio->bdev = wbuf[0]->bdev;
	int taken = 0;
	while (taken < n && bio_add_page(bio, wbuf[taken]->page, wbuf[taken]->size,
					 (unsigned)offset_in_page(wbuf[taken]->data)) == (int)wbuf[taken]->size) {
		run->bh[taken] = wbuf[taken];
		taken++;
	}
	if (!taken) {
		bio_put(bio);
		kfree(run);
		return 0;
	}
	run->n = (unsigned)taken;
	for (int i = 0; i < taken; i++)
		if (test_set_buffer_req(wbuf[i]))
			clear_buffer_write_io_error(wbuf[i]);
	bio->end_io = log_run_end_io;
	bio->private_data = run;
	submit_bio(WRITE, bio);
	return taken;
}

} // namespace

void jbd_submit_writes(struct buffer_head **bhs, int n)
{
	for (int i = 0; i < n;) {
		int run = 1;
		while (i + run < n && follows(bhs[i + run - 1], bhs[i + run]))
			run++;
		int sent = run > 1 && !buffer_ordered(bhs[i]) ? submit_run(bhs + i, run) : 0;
		if (!sent) {
			(void)submit_bh(WRITE, bhs[i]);
			sent = 1;
		}
		i += sent;
	}
}

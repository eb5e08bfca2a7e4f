// The block core on the running kernel, over reqdisk units: submission and
// its checks, stacking, plugging, merging, barriers and flushes, prep
// hooks, completion, tags, limits, the request pool, majors and names.
// The cases add the units they need to unit 0.
#include "reqdisk.h"
#include "../blk.h"
#include "../blk_trace.h"
#include <quarn/relay.h>
#include <quarn/bio.h>
#include <quarn/blockdev.h>
#include <quarn/backing-dev.h>
#include <quarn/completion.h>
#include <quarn/elevator.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/iocontext.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/delay.h>
#include <quarn/kthread.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/uaccess.h>
#include <quarn/mman.h>
#include "../../mm/tests/mm_harness.h"

namespace {

// A whole-disk block device of a unit, as an open one would look.
struct test_bdev {
	struct inode inode;
	struct block_device bdev;
};

struct test_bdev *bdev_of(struct gendisk *disk, u64 size_bytes)
{
	auto *t = static_cast<struct test_bdev *>(kzalloc(sizeof(struct test_bdev), GFP_KERNEL));
	t->bdev.dev_number = MKDEV(disk->major, disk->minor_base);
	t->bdev.inode = &t->inode;
	t->inode.i_size = size_bytes;
	t->bdev.disk = disk;
	t->bdev.contains = &t->bdev;
	mutex_init(&t->bdev.bd_mutex);
	return t;
}

struct test_bdev *bdev_of(struct reqdisk *rd) { return bdev_of(rd->disk, get_capacity(rd->disk) * 512); }

// A bio over its own pages, ended into done.
struct test_bio {
	struct bio bio;
	struct bio_vec vecs[8];
	struct completion done;
	int error;
	int order; // pages came as one block of this order, or -1 one by one
};

void test_bio_end(struct bio *bio, int error)
{
	auto *tb = container_of(bio, struct test_bio, bio);
	tb->error = error;
	complete(&tb->done);
}

// bytes from sector, in pages (contiguous ones when contig).
struct test_bio *make_bio(struct block_device *bdev, u64 sector, unsigned bytes, unsigned long rw, bool contig = false)
{
	auto *tb = static_cast<struct test_bio *>(kzalloc(sizeof(struct test_bio), GFP_KERNEL));
	init_completion(&tb->done);
	unsigned n = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	struct page *block = nullptr;
	tb->order = -1;
	if (contig) {
		tb->order = n > 1 ? 1 : 0;
		block = alloc_pages(GFP_KERNEL | __GFP_ZERO, tb->order);
	}
	for (unsigned i = 0; i < n; i++) {
		tb->vecs[i].page = block ? block + i : alloc_page(GFP_KERNEL | __GFP_ZERO);
		tb->vecs[i].offset = 0;
		tb->vecs[i].len = bytes - i * PAGE_SIZE < PAGE_SIZE ? bytes - i * PAGE_SIZE : PAGE_SIZE;
	}
	struct bio *bio = &tb->bio;
	bio->sector = sector;
	bio->bdev = bdev;
	bio->flags = 1ul << BIO_UPTODATE;
	bio->rw = rw;
	bio->vec_count = n;
	bio->max_vecs = 8;
	bio->vecs = bytes ? tb->vecs : nullptr;
	bio->size = bytes;
	bio->end_io = test_bio_end;
	atomic_set(&bio->refcount, 1);
	return tb;
}

void free_bio(struct test_bio *tb)
{
	if (tb->order >= 0) {
		__free_pages(tb->vecs[0].page, tb->order);
	} else {
		for (unsigned i = 0; i < tb->bio.vec_count || (i < 8 && tb->vecs[i].page); i++)
			if (tb->vecs[i].page)
				__free_page(tb->vecs[i].page);
	}
	kfree(tb);
}

char *bio_data(struct test_bio *tb, int i) { return static_cast<char *>(page_address(tb->vecs[i].page)); }

// Submits and waits for the end; the error it ended with.
int run_bio(struct test_bio *tb)
{
	submit_bio(0, &tb->bio);
	if (!wait_for_completion_timeout(&tb->done, 5 * HZ))
		return -ETIMEDOUT;
	return tb->error;
}

struct reqdisk *unit_with(const struct reqdisk_config &cfg) { return reqdisk_add(&cfg); }

// Units shared by the cases, made on first use.
// Plugging and merging are the queue's own: this unit runs noop, whose
// dispatch adds nothing of its own to them.
struct reqdisk *plain_unit()
{
	static struct reqdisk *rd;
	if (!rd) {
		rd = unit_with({});
		if (rd)
			(void)elv_iosched_store(rd->queue, "noop", 4);
	}
	return rd;
}

void end_of_device_is_refused(struct ktest *t)
{
	// The boot option makes unit 0 this size; without it the case makes one.
	struct reqdisk *rd = reqdisk_unit(0);
	if (!rd || get_capacity(rd->disk) != 104) {
		struct reqdisk_config c;
		c.sectors = 104;
		rd = unit_with(c);
	}
	KEXPECT(t, rd);
	if (!rd)
		return;
	char want[64];
	snprintf(want, sizeof(want), "%s: rw=0, want=108, limit=104", rd->disk->name);
	struct test_bdev *tb = bdev_of(rd);
	struct test_bio *b = make_bio(&tb->bdev, 100, 4096, READ);
	ktest_capture_start();
	int err = run_bio(b);
	const char *out = ktest_capture_stop();
	KEXPECT_EQ(t, err, -EIO);
	KEXPECT(t, bio_flagged(&b->bio, BIO_EOF));
	KEXPECT_STR_CONTAINS(t, out, "attempt to access beyond end of device");
	KEXPECT_STR_CONTAINS(t, out, want);
	free_bio(b);
	// The last sectors themselves are reachable.
	b = make_bio(&tb->bdev, 96, 4096, READ);
	KEXPECT_EQ(t, run_bio(b), 0);
	free_bio(b);
	kfree(tb);
}

void written_data_reads_back(struct ktest *t)
{
	struct reqdisk *rd = plain_unit();
	struct test_bdev *tb = bdev_of(rd);
	struct test_bio *w = make_bio(&tb->bdev, 64, 8192, WRITE);
	for (int i = 0; i < 2; i++)
		memset(bio_data(w, i), 'a' + i, PAGE_SIZE);
	KEXPECT_EQ(t, run_bio(w), 0);
	struct test_bio *r = make_bio(&tb->bdev, 64, 8192, READ);
	KEXPECT_EQ(t, run_bio(r), 0);
	KEXPECT_EQ(t, bio_data(r, 0)[0], 'a');
	KEXPECT_EQ(t, bio_data(r, 1)[PAGE_SIZE - 1], 'b');
	KEXPECT(t, !memcmp(rd->data + 64 * 512, bio_data(w, 0), PAGE_SIZE));
	free_bio(w);
	free_bio(r);
	kfree(tb);
}

// Stacking: a hook that submits two bios sees them run only after it
// has returned, in the order it submitted them.
struct stack_log {
	int n;
	char what[8];
	struct block_device *lower;
	struct test_bio *a, *b;
} slog;

int lower_make_request(struct request_queue *q, struct bio *bio)
{
	slog.what[slog.n++] = bio == &slog.a->bio ? 'A' : 'B';
	bio_endio(bio, 0);
	return 0;
}

int upper_make_request(struct request_queue *q, struct bio *bio)
{
	slog.what[slog.n++] = '(';
	generic_make_request(&slog.a->bio);
	generic_make_request(&slog.b->bio);
	slog.what[slog.n++] = ')';
	bio_endio(bio, 0);
	return 0;
}

void stacked_bios_run_after_the_hook(struct ktest *t)
{
	struct request_queue *upper = blk_alloc_queue(GFP_KERNEL), *lower = blk_alloc_queue(GFP_KERNEL);
	blk_queue_make_request(upper, upper_make_request);
	blk_queue_make_request(lower, lower_make_request);
	struct gendisk *ud = alloc_disk(1), *ld = alloc_disk(1);
	ud->queue = upper;
	ld->queue = lower;
	strcpy(ud->name, "upper");
	strcpy(ld->name, "lower");
	struct test_bdev *ub = bdev_of(ud, 0), *lb = bdev_of(ld, 0);
	memset(&slog, 0, sizeof(slog));
	slog.a = make_bio(&lb->bdev, 0, 4096, READ);
	slog.b = make_bio(&lb->bdev, 8, 4096, READ);
	struct test_bio *top = make_bio(&ub->bdev, 0, 4096, READ);
	KEXPECT_EQ(t, run_bio(top), 0);
	slog.what[slog.n] = 0;
	KEXPECT(t, !strcmp(slog.what, "()AB"));
	KEXPECT(t, !current->bio_tail);
	free_bio(top);
	free_bio(slog.a);
	free_bio(slog.b);
	kfree(ub);
	kfree(lb);
	put_disk(ud);
	put_disk(ld);
	blk_cleanup_queue(upper);
	blk_cleanup_queue(lower);
}

// The plug: the first request plugs; the fourth waiting request, a
// synchronous bio or the timer unplugs.
void plugging_rules(struct ktest *t)
{
	struct reqdisk *rd = plain_unit();
	struct request_queue *q = rd->queue;
	struct test_bdev *tb = bdev_of(rd);
	const unsigned long saved_delay = q->plug_delay;

	// Timer: nothing reaches the driver before the delay.
	unsigned long calls = rd->hook_calls;
	struct test_bio *b = make_bio(&tb->bdev, 1000, 4096, READ);
	unsigned long start = jiffies;
	submit_bio(0, &b->bio);
	KEXPECT(t, blk_queue_plugged(q) || time_after_eq(jiffies, start + q->plug_delay));
	KEXPECT(t, wait_for_completion_timeout(&b->done, 5 * HZ));
	KEXPECT(t, time_after_eq(jiffies, start + saved_delay));
	KEXPECT(t, rd->hook_calls > calls);
	free_bio(b);

	// Threshold and synchronous bios, with a timer that never fires.
	q->plug_delay = 100 * HZ;
	struct test_bio *bs[4];
	calls = rd->hook_calls;
	for (int i = 0; i < 4; i++) {
		bs[i] = make_bio(&tb->bdev, 2000 + 100 * i, 4096, READ);
		submit_bio(0, &bs[i]->bio);
		if (i < 3) {
			KEXPECT(t, blk_queue_plugged(q));
			KEXPECT_EQ(t, rd->hook_calls, calls);
		}
	}
	KEXPECT(t, !blk_queue_plugged(q));
	KEXPECT(t, rd->hook_calls > calls);
	for (auto *x : bs) {
		KEXPECT(t, wait_for_completion_timeout(&x->done, 5 * HZ));
		free_bio(x);
	}
	calls = rd->hook_calls;
	b = make_bio(&tb->bdev, 3000, 4096, READ | (1 << BIO_RW_SYNC));
	submit_bio(0, &b->bio);
	KEXPECT(t, !blk_queue_plugged(q));
	KEXPECT(t, rd->hook_calls > calls);
	KEXPECT(t, wait_for_completion_timeout(&b->done, 5 * HZ));
	free_bio(b);
	q->plug_delay = saved_delay;
	kfree(tb);
}

// Sequential bios become one request before the driver sees them.
void sequential_bios_merge(struct ktest *t)
{
	struct reqdisk *rd = plain_unit();
	struct request_queue *q = rd->queue;
	struct test_bdev *tb = bdev_of(rd);
	const unsigned long saved_delay = q->plug_delay;
	q->plug_delay = 100 * HZ;
	rd->nlog = 0;
	struct test_bio *bs[3];
	for (int i = 0; i < 3; i++) {
		bs[i] = make_bio(&tb->bdev, 4000 + 8 * i, 4096, READ);
		submit_bio(0, &bs[i]->bio);
	}
	generic_unplug_device(q);
	for (auto *x : bs) {
		KEXPECT(t, wait_for_completion_timeout(&x->done, 5 * HZ));
		KEXPECT_EQ(t, x->error, 0);
		free_bio(x);
	}
	KEXPECT_EQ(t, rd->nlog, 1);
	KEXPECT_EQ(t, rd->log[0].sector, 4000);
	KEXPECT_EQ(t, rd->log[0].sectors, 24);
	q->plug_delay = saved_delay;
	kfree(tb);
}

// Three bios of 8 sectors in a row on a unit taking 16 at most: the
// second joins the first at its back, the third would pass the limit and
// starts a request of its own.
void back_merge_stays_within_max_sectors(struct ktest *t)
{
	struct reqdisk_config cfg;
	cfg.max_sectors = 16;
	struct reqdisk *rd = unit_with(cfg);
	KEXPECT(t, rd);
	if (!rd)
		return;
	(void)elv_iosched_store(rd->queue, "noop", 4);
	struct request_queue *q = rd->queue;
	struct test_bdev *tb = bdev_of(rd);
	q->plug_delay = 100 * HZ;
	rd->nlog = 0;
	struct test_bio *bs[3];
	for (int i = 0; i < 3; i++) {
		bs[i] = make_bio(&tb->bdev, 2000 + 8 * i, 4096, WRITE);
		submit_bio(WRITE, &bs[i]->bio);
	}
	generic_unplug_device(q);
	for (auto *x : bs) {
		KEXPECT(t, wait_for_completion_timeout(&x->done, 5 * HZ));
		KEXPECT_EQ(t, x->error, 0);
		free_bio(x);
	}
	KEXPECT_EQ(t, rd->nlog, 2);
	for (int i = 0; i < rd->nlog; i++)
		KEXPECT(t, rd->log[i].sectors <= 16);
	KEXPECT_EQ(t, rd->log[0].sector, 2000);
	KEXPECT_EQ(t, rd->log[0].sectors, 16);
	kfree(tb);
	reqdisk_remove(rd);
}

void barrier_sequences(struct ktest *t)
{
	struct reqdisk_config c31;
	c31.barrier = 0x31;
	c31.flush = true;
	struct reqdisk_config c52 = c31;
	c52.barrier = 0x52;
	static struct reqdisk *r31, *r52;
	if (!r31)
		r31 = unit_with(c31);
	if (!r52)
		r52 = unit_with(c52);
	if (!r31 || !r52) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	struct {
		struct reqdisk *rd;
		bool fail;
		int want_err;
		const char *ops; // 'F' flush, 'W' write
		bool fua;
	} cases[] = {
		{r31, false, 0, "FWF", false},
		{r52, false, 0, "FW", true},
		{r31, true, -EIO, "F", false}, // the first error ends the sequence's request
	};
	for (auto &c : cases) {
		struct test_bdev *tb = bdev_of(c.rd);
		c.rd->nlog = 0;
		c.rd->cfg.fail_flush = c.fail;
		struct test_bio *b = make_bio(&tb->bdev, 16, 4096, WRITE | (1 << BIO_RW_BARRIER));
		KEXPECT_EQ(t, run_bio(b), c.want_err);
		char seen[8] = {};
		for (int i = 0; i < c.rd->nlog && i < 7; i++)
			seen[i] = c.rd->log[i].op == 0x35 ? 'F' : c.rd->log[i].op == 0x2a ? 'W' : '?';
		if (c.fail)
			KEXPECT_EQ(t, seen[0], 'F');
		else
			KEXPECT(t, !strcmp(seen, c.ops));
		if (!c.fail)
			KEXPECT_EQ(t, !!(c.rd->log[1].flags & REQ_FUA), c.fua);
		c.rd->cfg.fail_flush = false;
		free_bio(b);
		kfree(tb);
	}
	// A flush on a queue that orders barriers.
	struct test_bdev *tb = bdev_of(r31);
	r31->nlog = 0;
	KEXPECT_EQ(t, blkdev_issue_flush(&tb->bdev, nullptr), 0);
	KEXPECT_EQ(t, r31->nlog, 1);
	KEXPECT_EQ(t, r31->log[0].op, 0x35);
	kfree(tb);
}

void barriers_without_ordering_are_unsupported(struct ktest *t)
{
	struct reqdisk *rd = plain_unit();
	struct test_bdev *tb = bdev_of(rd);
	struct test_bio *empty = make_bio(&tb->bdev, 0, 0, WRITE | (1 << BIO_RW_BARRIER));
	KEXPECT_EQ(t, run_bio(empty), -EOPNOTSUPP);
	struct test_bio *data = make_bio(&tb->bdev, 0, 4096, WRITE | (1 << BIO_RW_BARRIER));
	KEXPECT_EQ(t, run_bio(data), -EOPNOTSUPP);
	KEXPECT_EQ(t, blkdev_issue_flush(&tb->bdev, nullptr), -EOPNOTSUPP);
	free_bio(empty);
	free_bio(data);
	kfree(tb);
}

// The prep hook: a deferred request waits at the head and gets its drain
// entry once; a killed one ends with -EIO.
void prep_hook_defers_and_kills(struct ktest *t)
{
	struct reqdisk_config c;
	c.defer_sector = 8;
	c.defer_times = 2;
	c.kill_sector = 24;
	c.drain = 512;
	static struct reqdisk *rd;
	if (!rd)
		rd = unit_with(c);
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	rd->defers_left = 2;
	struct test_bdev *tb = bdev_of(rd);
	rd->nlog = 0;
	struct test_bio *b = make_bio(&tb->bdev, 8, 4096, READ | (1 << BIO_RW_SYNC));
	submit_bio(0, &b->bio);
	// Deferred twice: the driver runs again when the queue is run. Only
	// look at the completion here: the wait below takes it.
	for (int i = 0; i < 3 && !completion_done(&b->done); i++)
		blk_run_queue(rd->queue);
	KEXPECT(t, wait_for_completion_timeout(&b->done, 5 * HZ));
	KEXPECT_EQ(t, b->error, 0);
	KEXPECT_EQ(t, rd->defers_left, 0);
	KEXPECT_EQ(t, rd->nlog, 1);
	KEXPECT_EQ(t, rd->log[0].phys_segments, 2);
	free_bio(b);
	b = make_bio(&tb->bdev, 24, 4096, READ | (1 << BIO_RW_SYNC));
	KEXPECT_EQ(t, run_bio(b), -EIO);
	free_bio(b);
	kfree(tb);
}

// A packet command mapped twice, as a requeued one is, carries its drain
// once.
void drain_counted_once_per_mapping(struct ktest *t)
{
	struct reqdisk_config c;
	c.drain = 512;
	static struct reqdisk *rd;
	if (!rd)
		rd = unit_with(c);
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	struct request_queue *q = rd->queue;
	struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
	KEXPECT(t, rq != nullptr);
	if (!rq)
		return;
	rq->type = REQ_TYPE_BLOCK_PC;
	const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
	memcpy(rq->command, read10, sizeof(read10));
	rq->command_length = sizeof(read10);
	rq->timeout = 60 * HZ;
	void *buf = kzalloc(4096, GFP_KERNEL);
	KEXPECT(t, buf && blk_rq_map_kern(q, rq, buf, 4096, GFP_KERNEL) == 0);
	static struct scatterlist sgl[8];
	for (int round = 0; round < 2; round++) {
		sg_init_table(sgl, 8);
		KEXPECT_EQ(t, blk_rq_map_sg(q, rq, sgl), 2);
		KEXPECT_EQ(t, rq->extra_length, 512u);
	}
	KEXPECT_EQ(t, blk_execute_rq(q, nullptr, rq, 0), 0);
	blk_put_request(rq);
	kfree(buf);
}

void majors_and_names(struct ktest *t)
{
	KEXPECT_EQ(t, reqdisk_major, 254);
	int a = register_blkdev(0, "ktest_a");
	int b = register_blkdev(0, "ktest_b");
	KEXPECT_EQ(t, a, 253);
	KEXPECT_EQ(t, b, 252);
	// 60 is a major for local use: the SCSI disks hold 8.
	KEXPECT_EQ(t, register_blkdev(60, "ktest_60"), 0);
	ktest_capture_start();
	KEXPECT_EQ(t, register_blkdev(60, "ktest_60b"), -EBUSY);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "register_blkdev: cannot get major 60 for ktest_60b");
	unregister_blkdev(60, "ktest_60");
	unregister_blkdev(b, "ktest_b");
	unregister_blkdev(a, "ktest_a");
	KEXPECT_EQ(t, register_blkdev(0, "ktest_c"), 253);
	unregister_blkdev(253, "ktest_c");

	KEXPECT_EQ(t, blk_lookup_devt("reqdisk0", 3), MKDEV(254, 3));
	KEXPECT_EQ(t, blk_lookup_devt("reqdisk0", 16), 0);
	KEXPECT_EQ(t, blk_lookup_devt("nodisk", 0), 0);
	int part = -1;
	KEXPECT(t, disk_for_number(MKDEV(254, 2), &part) == reqdisk_unit(0)->disk);
	KEXPECT_EQ(t, part, 2);
	put_disk(reqdisk_unit(0)->disk);
}

void done_hook_keep(struct request *rq, int error) { rq->error_status = error ? error : 1; }

// Partial completion over a request of two 4096-byte vectors.
void partial_completion(struct ktest *t)
{
	struct request_queue *q = plain_unit()->queue;
	struct {
		unsigned first;
		int left_after_first;
		u64 sector_after; // done_sector after the first step
		unsigned vec_offset; // of the current vector after it
	} cases[] = {
		{4096, 1, 108, 0},
		{1024, 1, 102, 1024},
		{8192, 0, 0, 0},
	};
	for (auto &c : cases) {
		struct test_bio *b = make_bio(nullptr, 100, 8192, READ);
		auto *rq = static_cast<struct request *>(kzalloc(sizeof(struct request), GFP_KERNEL));
		blk_rq_init(q, rq);
		blk_request_init_from_bio(rq, &b->bio);
		rq->done_hook = done_hook_keep;
		KEXPECT_EQ(t, blk_end_request(rq, 0, c.first), c.left_after_first);
		if (c.left_after_first) {
			KEXPECT_EQ(t, rq->done_sector, c.sector_after);
			KEXPECT_EQ(t, b->bio.vecs[b->bio.vec_index].offset, c.vec_offset);
			KEXPECT_EQ(t, blk_end_request(rq, 0, blk_rq_bytes(rq)), 0);
		}
		KEXPECT_EQ(t, rq->error_status, 1);
		KEXPECT(t, try_wait_for_completion(&b->done));
		KEXPECT_EQ(t, b->error, 0);
		kfree(rq);
		free_bio(b);
	}
}

void idle_hook(struct request_queue *q) {}

void tag_maps(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_hook, nullptr);
	q->nr_requests = 16;
	ktest_capture_start();
	spin_lock_irq(q->lock);
	KEXPECT_EQ(t, blk_queue_init_tags(q, 64, nullptr), 0);
	spin_unlock_irq(q->lock);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "init_tag_map: adjusted depth to 32");
	KEXPECT_EQ(t, q->tag_map->depth_capacity, 32);

	struct request rq;
	blk_rq_init(q, &rq);
	spin_lock_irq(q->lock);
	list_add(&rq.list, &q->dispatch_list);
	KEXPECT_EQ(t, blk_queue_start_tag(q, &rq), 0);
	KEXPECT_EQ(t, rq.tag, 0);
	q->nr_requests = 128;
	KEXPECT_EQ(t, blk_queue_resize_tags(q, 128), 0);
	KEXPECT_EQ(t, q->tag_map->depth_capacity, 128);
	KEXPECT(t, blk_queue_find_tag(q, 0) == &rq);
	KEXPECT(t, test_bit(0, q->tag_map->busy_bits));
	blk_queue_end_tag(q, &rq);
	KEXPECT_EQ(t, rq.tag, -1);
	spin_unlock_irq(q->lock);

	struct request_queue *q2 = blk_init_queue(idle_hook, nullptr), *q3 = blk_init_queue(idle_hook, nullptr);
	struct queue_tag_map *shared = blk_init_tags(8);
	KEXPECT_EQ(t, blk_queue_init_tags(q2, 8, shared), 0);
	KEXPECT_EQ(t, blk_queue_init_tags(q3, 8, shared), 0);
	KEXPECT_EQ(t, blk_queue_resize_tags(q2, 16), -EBUSY);
	KEXPECT_EQ(t, blk_queue_resize_tags(q2, 4), 0);
	// Freeing keeps the map for a later restart; dropping gives up the share.
	blk_queue_free_tags(q2);
	KEXPECT(t, q2->tag_map == shared && !blk_queue_tagged(q2));
	blk_queue_drop_tags(q2);
	KEXPECT(t, !q2->tag_map && atomic_read(&shared->shares) == 2);
	blk_cleanup_queue(q3);
	blk_cleanup_queue(q2);
	blk_free_tags(shared);
	blk_cleanup_queue(q);
}

void limit_setters_and_segments(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_hook, nullptr);
	ktest_capture_start();
	blk_queue_max_sectors(q, 2);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "blk_queue_max_sectors: set to minimum 8");
	KEXPECT_EQ(t, q->max_hw_sectors, 8);
	KEXPECT_EQ(t, q->max_sectors, 8);
	blk_queue_max_sectors(q, 4096);
	KEXPECT_EQ(t, q->max_hw_sectors, 4096);
	KEXPECT_EQ(t, q->max_sectors, 1024);
	ktest_capture_start();
	blk_queue_segment_boundary(q, 0x7ff);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "blk_queue_segment_boundary: set to minimum fff");
	KEXPECT_EQ(t, q->segment_boundary, 0xfff);
	// The pad is set outright, or raised and never lowered by an update.
	static const struct {
		bool update;
		unsigned mask, want;
	} pads[] = {{false, 3, 3}, {true, 1, 3}, {true, 7, 7}, {false, 1, 1}, {true, 0, 1}};
	for (const auto &p : pads) {
		if (p.update)
			blk_queue_update_dma_pad(q, p.mask);
		else
			blk_queue_dma_pad(q, p.mask);
		KEXPECT_EQ(t, q->dma_pad, p.want);
	}

	struct request_queue *wide = blk_init_queue(idle_hook, nullptr);
	struct test_bio *b = make_bio(nullptr, 0, 8192, READ, true);
	blk_recount_segments(wide, &b->bio);
	KEXPECT_EQ(t, b->bio.phys_segments, 1);
	blk_recount_segments(q, &b->bio);
	KEXPECT_EQ(t, b->bio.phys_segments, 2);
	free_bio(b);
	blk_cleanup_queue(wide);
	blk_cleanup_queue(q);
}

bool write_congested(struct request_queue *q) { return test_bit(BDI_WRITE_CONGESTED, &q->backing_info.state); }

// The pool: congestion at 113 of 128, cleared below 103; once full, the
// task that filled it takes 32 more as a batcher, then nothing.
void request_pool_congestion_and_batching(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_hook, nullptr);
	KEXPECT_EQ(t, q->congestion_on_level, 113);
	KEXPECT_EQ(t, q->congestion_off_level, 103);
	static struct request *rqs[200];
	struct io_context *ioc = current_io_context(GFP_KERNEL, -1);
	if (ioc)
		ioc->batch_left = 0;
	int n = 0;
	for (; n < 200; n++) {
		// A batch also ends with its time: held far off, so that a starved
		// processor cannot end it between a call's two looks at it.
		if (ioc && ioc->batch_left > 0)
			ioc->batch_started = jiffies + 3600 * HZ;
		rqs[n] = blk_get_request(q, WRITE, GFP_ATOMIC);
		if (!rqs[n])
			break;
		if (n == 111)
			KEXPECT(t, !write_congested(q));
		if (n == 112)
			KEXPECT(t, write_congested(q));
	}
	KEXPECT_EQ(t, n, 128 + 31);
	// Once a batch's time is over the rest of its allowance is gone.
	if (ioc) {
		blk_put_request(rqs[--n]);
		blk_put_request(rqs[--n]);
		ioc->batch_left = 2;
		ioc->batch_started = jiffies - BLK_BATCH_TIME - 1;
		KEXPECT(t, !blk_get_request(q, WRITE, GFP_ATOMIC));
		ioc->batch_left = 2;
		ioc->batch_started = jiffies + 3600 * HZ;
		rqs[n] = blk_get_request(q, WRITE, GFP_ATOMIC);
		KEXPECT(t, rqs[n] != nullptr);
		if (rqs[n])
			n++;
	}
	KEXPECT(t, blk_queue_flag(q, QUEUE_FLAG_WRITEFULL));
	while (n > 103)
		blk_put_request(rqs[--n]);
	KEXPECT(t, write_congested(q));
	blk_put_request(rqs[--n]);
	KEXPECT(t, !write_congested(q));
	KEXPECT(t, !blk_queue_flag(q, QUEUE_FLAG_WRITEFULL));
	while (n > 0)
		blk_put_request(rqs[--n]);
	KEXPECT_EQ(t, q->pool.allocated[1], 0);
	blk_cleanup_queue(q);
}

// Writers of scattered blocks, more than the queue has requests for.
struct pool_writer {
	struct block_device *bdev;
	int index;
	int errors;
	struct completion done;
};

int pool_writer_fn(void *data)
{
	auto *w = static_cast<struct pool_writer *>(data);
	struct test_bio *bs[8];
	for (int i = 0; i < 8; i++) {
		bs[i] = make_bio(w->bdev, (u64)(w->index * 8 + i) * 32, 4096, WRITE);
		submit_bio(WRITE, &bs[i]->bio);
	}
	for (auto *b : bs) {
		if (!wait_for_completion_timeout(&b->done, 30 * HZ) || b->error)
			w->errors++;
		else
			free_bio(b);
	}
	complete(&w->done);
	return 0;
}

// A queue of 4 requests and 8 writers of 8 bios each that cannot merge:
// most writers sleep for a request, and each freed one wakes a sleeper,
// so every write ends.
void freed_request_wakes_a_waiting_writer(struct ktest *t)
{
	struct reqdisk *rd = unit_with({});
	KEXPECT(t, rd);
	if (!rd)
		return;
	struct request_queue *q = rd->queue;
	{
		irqsave_guard g(*q->lock);
		q->nr_requests = 4;
		blk_congestion_thresholds_update(q);
	}
	struct test_bdev *tb = bdev_of(rd);
	static struct pool_writer w[8];
	struct task_struct *k[8];
	for (int i = 0; i < 8; i++) {
		w[i] = {};
		w[i].bdev = &tb->bdev;
		w[i].index = i;
		init_completion(&w[i].done);
		k[i] = kthread_run(pool_writer_fn, &w[i], "blk_pool%d", i);
		KEXPECT(t, !IS_ERR(k[i]));
	}
	int stuck = 0, errors = 0;
	const unsigned long deadline = jiffies + 20 * HZ;
	for (int i = 0; i < 8; i++) {
		if (IS_ERR(k[i]))
			continue;
		long left = (long)(deadline - jiffies);
		if (!wait_for_completion_timeout(&w[i].done, left > 0 ? left : 1))
			stuck++;
		else
			errors += w[i].errors;
	}
	KEXPECT_EQ(t, stuck, 0);
	KEXPECT_EQ(t, errors, 0);
	if (!stuck) {
		kfree(tb);
		reqdisk_remove(rd);
	}
}

struct ioc_refs {
	int refs;
	int put;
};

int fresh_task_io_context(void *data)
{
	auto *r = static_cast<struct ioc_refs *>(data);
	if (current->io_context)
		return 1;
	struct io_context *ioc = get_io_context(GFP_KERNEL, -1);
	r->refs = ioc ? atomic_read(&ioc->refcount) : -1;
	r->put = put_io_context(ioc);
	return 0;
}

void io_context_of_a_fresh_task(struct ktest *t)
{
	struct ioc_refs r = {0, -1};
	KTEST_RUN_PROCESS(t, fresh_task_io_context, &r, 0);
	KEXPECT_EQ(t, r.refs, 2);
	// The task still holds its own reference: the context stays.
	KEXPECT_EQ(t, r.put, 0);
	KEXPECT_EQ(t, put_io_context(nullptr), 1);
}

void scheduler_switch(struct ktest *t)
{
	struct reqdisk *rd = plain_unit();
	struct request_queue *q = rd->queue;
	static char page[PAGE_SIZE];
	KEXPECT_EQ(t, elv_iosched_store(q, "deadline\n", 9), 9);
	elv_iosched_show(q, page);
	KEXPECT_STR_CONTAINS(t, page, "[deadline]");
	ktest_capture_start();
	KEXPECT_EQ(t, elv_iosched_store(q, "bogus", 5), -EINVAL);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "elevator: type bogus not found");
	// I/O goes on across the switch.
	struct test_bdev *tb = bdev_of(rd);
	struct test_bio *b = make_bio(&tb->bdev, 512, 4096, WRITE);
	KEXPECT_EQ(t, run_bio(b), 0);
	free_bio(b);
	KEXPECT_EQ(t, elv_iosched_store(q, "anticipatory", 12), 12);
	b = make_bio(&tb->bdev, 528, 4096, READ);
	KEXPECT_EQ(t, run_bio(b), 0);
	free_bio(b);
	KEXPECT_EQ(t, elv_iosched_store(q, "cfq", 3), 3);
	b = make_bio(&tb->bdev, 520, 4096, READ);
	KEXPECT_EQ(t, run_bio(b), 0);
	free_bio(b);
	KEXPECT_EQ(t, elv_iosched_store(q, "noop", 4), 4);
	elv_iosched_show(q, page);
	KEXPECT(t, !strcmp(page, "[noop] anticipatory deadline cfq \n"));
	kfree(tb);
}

// cfq: a real-time process's request goes before a best-effort one's that
// came first.
struct prio_submit {
	int ioprio;
	struct test_bio *bio;
};

int submit_with_priority(void *data)
{
	auto *p = static_cast<struct prio_submit *>(data);
	if (set_task_ioprio(current, p->ioprio))
		return 1;
	submit_bio(0, &p->bio->bio);
	return 0;
}

// A unit of the case's own, made once, on the start-up scheduler.
bool cfq_unit(struct ktest *t, struct reqdisk **rd)
{
	if (!*rd)
		*rd = unit_with({});
	if (!*rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return false;
	}
	KEXPECT(t, !strcmp((*rd)->queue->scheduler->type->name, "cfq"));
	return true;
}

void cfq_serves_real_time_first(struct ktest *t)
{
	static struct reqdisk *rd;
	if (!cfq_unit(t, &rd))
		return;
	struct test_bdev *tb = bdev_of(rd);
	struct prio_submit be = {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7), make_bio(&tb->bdev, 100, 4096, READ)};
	struct prio_submit rt = {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), make_bio(&tb->bdev, 200, 4096, READ)};
	rd->nlog = 0;
	rd->hold = true;
	KTEST_RUN_PROCESS(t, submit_with_priority, &be, 0);
	KTEST_RUN_PROCESS(t, submit_with_priority, &rt, 0);
	rd->hold = false;
	blk_run_queue(rd->queue);
	KEXPECT(t, wait_for_completion_timeout(&rt.bio->done, 5 * HZ));
	KEXPECT(t, wait_for_completion_timeout(&be.bio->done, 5 * HZ));
	KEXPECT_EQ(t, rt.bio->error, 0);
	KEXPECT_EQ(t, be.bio->error, 0);
	KEXPECT_EQ(t, rd->nlog, 2);
	KEXPECT_EQ(t, rd->log[0].sector, 200);
	KEXPECT_EQ(t, rd->log[1].sector, 100);
	free_bio(be.bio);
	free_bio(rt.bio);
	kfree(tb);
}

// cfq: an idle-class process inside a filesystem-exclusive section is
// served as best-effort level 4, before a best-effort level-7 request that
// would otherwise go first; outside the section it keeps its idle class.
struct super_block excl_sb;

struct excl_submit {
	struct reqdisk *rd;
	struct test_bdev *tb;
	bool in_section;
	struct test_bio *bio;
	int warm_err;
};

int submit_idle_in_section(void *data)
{
	auto *p = static_cast<struct excl_submit *>(data);
	if (set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)))
		return 1;
	// The lift is decided when a request is allocated against an existing
	// queue, so the queue is made first.
	struct test_bio *warm = make_bio(&p->tb->bdev, 300, 4096, READ);
	p->warm_err = run_bio(warm);
	free_bio(warm);
	p->rd->nlog = 0;
	p->rd->hold = true;
	if (p->in_section)
		lock_super(&excl_sb);
	submit_bio(0, &p->bio->bio);
	if (p->in_section)
		unlock_super(&excl_sb);
	return 0;
}

void cfq_lifts_an_exclusive_holder(struct ktest *t)
{
	static struct reqdisk *rd;
	if (!cfq_unit(t, &rd))
		return;
	mutex_init(&excl_sb.s_lock);
	static const struct {
		bool in_section;
		u64 first;
	} rows[] = {{true, 100}, {false, 200}};
	for (const auto &row : rows) {
		struct test_bdev *tb = bdev_of(rd);
		struct excl_submit idle = {rd, tb, row.in_section, make_bio(&tb->bdev, 100, 4096, READ), -1};
		struct prio_submit be = {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7), make_bio(&tb->bdev, 200, 4096, READ)};
		KTEST_RUN_PROCESS(t, submit_idle_in_section, &idle, 0);
		KTEST_RUN_PROCESS(t, submit_with_priority, &be, 0);
		rd->hold = false;
		blk_run_queue(rd->queue);
		KEXPECT(t, wait_for_completion_timeout(&idle.bio->done, 5 * HZ));
		KEXPECT(t, wait_for_completion_timeout(&be.bio->done, 5 * HZ));
		KEXPECT_EQ(t, idle.warm_err, 0);
		KEXPECT_EQ(t, rd->nlog, 2);
		if (rd->nlog != 2 || rd->log[0].sector != row.first)
			printk(KERN_ERR "cfq lift row in_section=%d: first sector %llu\n", row.in_section,
			       (unsigned long long)rd->log[0].sector);
		KEXPECT_EQ(t, rd->log[0].sector, row.first);
		free_bio(idle.bio);
		free_bio(be.bio);
		kfree(tb);
	}
}

// Switching the scheduler under a writer on other processors: every
// block written reads back, nothing is left behind in a scheduler.
struct switch_writer {
	struct reqdisk *rd;
	struct test_bdev *tb;
	volatile bool stop;
	int rounds, bad;
	struct completion done;
};

int switch_writer_fn(void *data)
{
	auto *w = static_cast<struct switch_writer *>(data);
	while (!w->stop) {
		const u64 sector = 1024 + 8 * (w->rounds % 64);
		struct test_bio *b = make_bio(&w->tb->bdev, sector, 4096, WRITE);
		memset(bio_data(b, 0), 'A' + w->rounds % 26, PAGE_SIZE);
		if (run_bio(b))
			w->bad++;
		free_bio(b);
		b = make_bio(&w->tb->bdev, sector, 4096, READ);
		if (run_bio(b) || bio_data(b, 0)[PAGE_SIZE - 1] != 'A' + w->rounds % 26)
			w->bad++;
		free_bio(b);
		w->rounds++;
	}
	complete(&w->done);
	ktest_wait_until_stopped();
	return 0;
}

void scheduler_switches_under_a_writer(struct ktest *t)
{
	static struct reqdisk *rd;
	if (!rd)
		rd = unit_with({});
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	static struct switch_writer w;
	w = {};
	w.rd = rd;
	w.tb = bdev_of(rd);
	init_completion(&w.done);
	struct task_struct *k = kthread_run(switch_writer_fn, &w, "blk_writer");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	static const char *const names[] = {"noop", "anticipatory", "deadline", "cfq"};
	// The writer is under way before the first switch, and gets the
	// processor between switches when there is only one.
	for (int i = 0; i < 1000 && !w.rounds; i++)
		msleep(1);
	ktest_capture_start();
	for (int i = 0; i < 100; i++) {
		const char *n = names[i % 4];
		mutex_lock(&rd->queue->sysfs_mutex);
		(void)elv_iosched_store(rd->queue, n, strlen(n));
		mutex_unlock(&rd->queue->sysfs_mutex);
		msleep(1);
	}
	const char *out = ktest_capture_stop();
	w.stop = true;
	wait_for_completion(&w.done);
	kthread_stop(k);
	KEXPECT(t, !strstr(out, "forced dispatching is broken"));
	KEXPECT(t, w.rounds > 0);
	KEXPECT_EQ(t, w.bad, 0);
	kfree(w.tb);
}

// A unit that reaches only the first 16 MiB: a high page is copied down
// before a write, and back up only after a read that succeeded.
void bouncing_below_16_mib(struct ktest *t)
{
	struct reqdisk_config c;
	c.bounce_limit = 16 << 20;
	c.kill_sector = 64;
	static struct reqdisk *rd;
	if (!rd)
		rd = unit_with(c);
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	const unsigned long limit = (16 << 20) >> PAGE_SHIFT;
	KEXPECT_EQ(t, rd->queue->bounce_limit_pfn, limit);
	struct test_bdev *tb = bdev_of(rd);
	struct test_bio *w = make_bio(&tb->bdev, 8, 4096, WRITE);
	if (page_to_pfn(w->vecs[0].page) <= limit) {
		ktest_fail(t, __FILE__, __LINE__, "no page above 16 MiB to bounce");
		free_bio(w);
		kfree(tb);
		return;
	}
	memset(bio_data(w, 0), 'Q', PAGE_SIZE);
	rd->max_pfn_seen = 0;
	KEXPECT_EQ(t, run_bio(w), 0);
	KEXPECT(t, rd->max_pfn_seen <= limit);
	KEXPECT_EQ(t, rd->data[8 * 512 + 100], 'Q');

	struct test_bio *r = make_bio(&tb->bdev, 8, 4096, READ);
	KEXPECT_EQ(t, run_bio(r), 0);
	KEXPECT_EQ(t, bio_data(r, 0)[PAGE_SIZE - 1], 'Q');
	struct test_bio *failed = make_bio(&tb->bdev, 64, 4096, READ | (1 << BIO_RW_SYNC));
	memset(bio_data(failed, 0), 'z', PAGE_SIZE);
	memset(rd->data + 64 * 512, 'Q', PAGE_SIZE);
	KEXPECT_EQ(t, run_bio(failed), -EIO);
	KEXPECT_EQ(t, bio_data(failed, 0)[0], 'z');
	free_bio(w);
	free_bio(r);
	free_bio(failed);
	kfree(tb);
}

// Block ioctls on a whole disk and on a partition, with the kernel's
// address limit so the values can live here.
long blk_ioctl(struct test_bdev *tb, unsigned cmd, void *arg)
{
	static struct file file;
	kernel_limit_guard g;
	return blkdev_ioctl(&tb->inode, &file, cmd, (unsigned long)arg);
}

void block_ioctls(struct ktest *t)
{
	struct reqdisk *rd = plain_unit();
	struct test_bdev *tb = bdev_of(rd);
	tb->inode.i_bdev = &tb->bdev;
	tb->bdev.block_size = 1024;
	unsigned long ul = 0;
	u64 u64v = 0;
	int iv = 0;
	unsigned short us = 0;
	KEXPECT_EQ(t, blk_ioctl(tb, 0x1260, &ul), 0);
	KEXPECT_EQ(t, ul, 8192);
	KEXPECT_EQ(t, blk_ioctl(tb, 0x80081272, &u64v), 0);
	KEXPECT_EQ(t, u64v, 8192 * 512);
	KEXPECT_EQ(t, blk_ioctl(tb, 0x1268, &iv), 0);
	KEXPECT_EQ(t, iv, 512);
	KEXPECT_EQ(t, blk_ioctl(tb, 0x1267, &us), 0);
	KEXPECT_EQ(t, us, rd->queue->max_sectors);
	KEXPECT_EQ(t, blk_ioctl(tb, 0x80081270, &iv), 0);
	KEXPECT_EQ(t, iv, 1024);
	KEXPECT_EQ(t, blk_ioctl(tb, 0x1262, (void *)256), 0);
	KEXPECT_EQ(t, blk_ioctl(tb, 0x1263, &ul), 0);
	KEXPECT_EQ(t, ul, 256);
	KEXPECT_EQ(t, rd->queue->backing_info.readahead_pages, 32);
	iv = 1536;
	KEXPECT_EQ(t, blk_ioctl(tb, 0x40081271, &iv), -EINVAL);
	KEXPECT_EQ(t, blk_ioctl(tb, 0x301, &ul), -ENOTTY);
	KEXPECT_EQ(t, blk_ioctl(tb, 0x125e, &iv), 0);
	KEXPECT_EQ(t, iv, 0);

	// Partition changes: numbers, ranges and overlaps.
	struct {
		int pno;
		s64 start, length;
		long want;
	} adds[] = {
		{0, 0, 4096, -EINVAL}, {16, 0, 4096, -EINVAL}, {2, -512, 4096, -EINVAL},
		{2, 512, -1, -EINVAL}, {2, 0x7fffffffffffff00, 0x1000, -EINVAL}, {2, 1024 * 512, 4096, -EBUSY},
		{1, 4000 * 512, 4096, -EBUSY},
	};
	static struct disk_partition existing;
	existing.start = 1000;
	existing.length = 100;
	existing.number = 1;
	rd->disk->partitions[0] = &existing;
	for (auto &a : adds) {
		struct {
			s64 start, length;
			int pno;
			char devname[64], volname[64];
		} part = {a.start, a.length, a.pno, {}, {}};
		struct {
			int op, flags, datalen;
			u64 data;
		} req = {1, 0, (int)sizeof(part), (u64)(unsigned long)&part};
		KEXPECT_EQ(t, blk_ioctl(tb, 0x1269, &req), a.want);
	}
	rd->disk->partitions[0] = nullptr;

	// On a partition's device: no re-read, no partition change.
	struct test_bdev *pb = bdev_of(rd);
	pb->inode.i_bdev = &pb->bdev;
	pb->bdev.contains = &tb->bdev;
	pb->bdev.part = &existing;
	KEXPECT_EQ(t, blk_ioctl(pb, 0x125f, nullptr), -EINVAL);
	// A record that was never opened has no page cache: the re-read
	// fails instead of reading through nothing.
	KEXPECT_EQ(t, blk_ioctl(tb, 0x125f, nullptr), -EIO);
	kfree(pb);
	kfree(tb);

	// The whole disk opened as a file system would: the re-read succeeds.
	struct block_device *bdev = open_by_devnum(MKDEV(rd->disk->major, rd->disk->minor_base), FILE_MODE_READ);
	KEXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return;
	static struct file file;
	{
		kernel_limit_guard g;
		KEXPECT_EQ(t, blkdev_ioctl(bdev->inode, &file, 0x125f, 0), 0);
	}
	KEXPECT_EQ(t, blkdev_put(bdev), 0);
}

// A partition change through the whole disk's device, as a program
// would send it: 0 or the error.
int blkpg(struct block_device *whole, int op, int pno, s64 start, s64 length)
{
	struct {
		s64 start, length;
		int pno;
		char devname[64], volname[64];
	} part = {start, length, pno, {}, {}};
	struct {
		int op, flags, datalen;
		u64 data;
	} req = {op, 0, (int)sizeof(part), (u64)(unsigned long)&part};
	static struct file file;
	kernel_limit_guard g;
	return blkdev_ioctl(whole->inode, &file, 0x1269, (unsigned long)&req);
}

// Deleting a partition someone holds open is refused, and refused again
// (nothing was left locked or held); once closed it goes, comes back,
// and a write through it lands where the partition starts.
void open_partition_delete_is_busy(struct ktest *t)
{
	struct reqdisk *rd = unit_with({});
	KEXPECT(t, rd);
	if (!rd)
		return;
	const u32 major = rd->disk->major, base = rd->disk->minor_base;
	struct block_device *whole = open_by_devnum(MKDEV(major, base), FILE_MODE_READ | FILE_MODE_WRITE);
	KEXPECT(t, !IS_ERR(whole));
	if (IS_ERR(whole))
		return;
	KEXPECT_EQ(t, blkpg(whole, 1, 1, 1024 * 512, 1024 * 512), 0);
	struct block_device *part = open_by_devnum(MKDEV(major, base + 1), FILE_MODE_READ | FILE_MODE_WRITE);
	KEXPECT(t, !IS_ERR(part));
	if (!IS_ERR(part)) {
		KEXPECT_EQ(t, blkpg(whole, 2, 1, 0, 0), -EBUSY);
		KEXPECT_EQ(t, blkpg(whole, 2, 1, 0, 0), -EBUSY);
		KEXPECT_EQ(t, blkdev_put(part), 0);
	}
	KEXPECT_EQ(t, blkpg(whole, 2, 1, 0, 0), 0);
	KEXPECT_EQ(t, blkpg(whole, 2, 1, 0, 0), -ENXIO);
	KEXPECT_EQ(t, blkpg(whole, 1, 1, 2048 * 512, 1024 * 512), 0);
	part = open_by_devnum(MKDEV(major, base + 1), FILE_MODE_READ | FILE_MODE_WRITE);
	KEXPECT(t, !IS_ERR(part));
	if (!IS_ERR(part)) {
		struct test_bio *b = make_bio(part, 8, 4096, WRITE);
		memset(bio_data(b, 0), 0x6b, 4096);
		KEXPECT_EQ(t, run_bio(b), 0);
		free_bio(b);
		KEXPECT_EQ(t, (unsigned char)rd->data[(2048 + 8) * 512], 0x6b);
		KEXPECT_EQ(t, (unsigned char)rd->data[(2048 + 8) * 512 + 4095], 0x6b);
		KEXPECT_EQ(t, blkdev_put(part), 0);
	}
	KEXPECT_EQ(t, blkpg(whole, 2, 1, 0, 0), 0);
	KEXPECT_EQ(t, blkdev_put(whole), 0);
	reqdisk_remove(rd);
}

// Packet commands through SG_IO and the legacy send-command, from
// kernel memory.
long sg_ioctl(struct reqdisk *rd, unsigned cmd, void *arg)
{
	static struct file file;
	file.f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
	kernel_limit_guard g;
	return scsi_cmd_ioctl(&file, rd->queue, rd->disk, cmd, (unsigned long)arg);
}

void packet_commands(struct ktest *t)
{
	struct reqdisk *rd = plain_unit();
	int version = 0;
	KEXPECT_EQ(t, sg_ioctl(rd, SG_GET_VERSION_NUM, &version), 0);
	KEXPECT_EQ(t, version, 30527);

	static unsigned char data[64], sense[32];
	static struct sg_iovec iov[2];
	unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	unsigned char mode_sense[10] = {0x5a};
	struct {
		const char *what;
		unsigned char *cmd;
		unsigned char cmd_len;
		int dir;
		unsigned len;
		int iov_count;
		long want;
	} cases[] = {
		{"inquiry", inquiry, 6, SG_DXFER_FROM_DEV, 36, 0, 0},
		{"command of 17 bytes", inquiry, 17, SG_DXFER_FROM_DEV, 36, 0, -EINVAL},
		{"no direction with data", inquiry, 6, SG_DXFER_NONE, 36, 0, -EINVAL},
		{"unknown command", mode_sense, 10, SG_DXFER_FROM_DEV, 16, 0, 0},
		{"empty vector element", inquiry, 6, SG_DXFER_FROM_DEV, 36, 2, -EINVAL},
	};
	for (auto &c : cases) {
		struct sg_io_hdr h = {};
		memset(data, 0, sizeof(data));
		h.interface_id = 'S';
		h.cmd_len = c.cmd_len;
		h.cmdp = (u64)(unsigned long)c.cmd;
		h.dxfer_direction = c.dir;
		h.dxfer_len = c.len;
		h.dxferp = (u64)(unsigned long)data;
		h.sbp = (u64)(unsigned long)sense;
		h.mx_sb_len = sizeof(sense);
		if (c.iov_count) {
			iov[0] = {(u64)(unsigned long)data, 36};
			iov[1] = {(u64)(unsigned long)(data + 36), 0};
			h.iovec_count = c.iov_count;
			h.dxferp = (u64)(unsigned long)iov;
		}
		long r = sg_ioctl(rd, SG_IO, &h);
		if (r != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, r, c.want);
		if (c.what == cases[0].what) {
			KEXPECT(t, !memcmp(data + 8, "QUARN   ", 8));
			KEXPECT_EQ(t, h.status, 0);
			KEXPECT_EQ(t, h.resid, 0);
		}
		if (c.what == cases[3].what) {
			KEXPECT_EQ(t, h.status, 2);
			KEXPECT_EQ(t, h.masked_status, 1);
			KEXPECT_EQ(t, h.info, 1);
			KEXPECT_EQ(t, h.sb_len_wr, 18);
			KEXPECT_EQ(t, sense[2], 5);
		}
	}

	// The legacy record: lengths above a page are refused, a failing
	// command gives its status byte.
	static unsigned char legacy[8 + 4200];
	u32 lens[2] = {4097, 0};
	memcpy(legacy, lens, 8);
	ktest_capture_start();
	KEXPECT_EQ(t, sg_ioctl(rd, SCSI_IOCTL_SEND_COMMAND, legacy), -EINVAL);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "is using a deprecated SCSI ioctl, please convert it to SG_IO");
	lens[0] = 0;
	lens[1] = 36;
	memcpy(legacy, lens, 8);
	memcpy(legacy + 8, inquiry, 6);
	KEXPECT_EQ(t, sg_ioctl(rd, SCSI_IOCTL_SEND_COMMAND, legacy), 0);
	KEXPECT(t, !memcmp(legacy + 8 + 16, "reqdisk", 7));
	lens[1] = 16;
	memcpy(legacy, lens, 8);
	memcpy(legacy + 8, mode_sense, 10);
	KEXPECT_EQ(t, sg_ioctl(rd, SCSI_IOCTL_SEND_COMMAND, legacy), 2);
	KEXPECT_EQ(t, legacy[8 + 2], 5);

	// The packet-command record: a failing command gives -EIO in its
	// status, the residual goes back in its length.
	struct {
		const unsigned char *cmd;
		unsigned char cmd_bytes;
		unsigned char dir;
		unsigned len;
		long want;
	} packets[] = {
		{inquiry, 6, CGC_DATA_READ, 36, 0},
		{mode_sense, 10, CGC_DATA_READ, 16, -EIO},
		{inquiry, 6, 7, 36, -EINVAL},
	};
	for (auto &c : packets) {
		static struct cdrom_generic_command cgc;
		memset(&cgc, 0, sizeof(cgc));
		memset(data, 0, sizeof(data));
		memcpy(cgc.cmd, c.cmd, c.cmd_bytes);
		cgc.buffer = (u64)(unsigned long)data;
		cgc.buflen = c.len;
		cgc.sense = (u64)(unsigned long)sense;
		cgc.data_direction = c.dir;
		KEXPECT_EQ(t, sg_ioctl(rd, CDROM_SEND_PACKET, &cgc), c.want);
		if (c.want != -EINVAL)
			KEXPECT_EQ(t, cgc.stat, c.want);
		if (!c.want) {
			KEXPECT(t, !memcmp(data + 8, "QUARN   ", 8));
			KEXPECT_EQ(t, cgc.buflen, 0u);
		}
	}

	int ticks = 600;
	KEXPECT_EQ(t, sg_ioctl(rd, SG_SET_TIMEOUT, &ticks), 0);
	KEXPECT_EQ(t, sg_ioctl(rd, SG_GET_TIMEOUT, nullptr), 600);
	int reserved = 1 << 30;
	KEXPECT_EQ(t, sg_ioctl(rd, SG_SET_RESERVED_SIZE, &reserved), 0);
	KEXPECT_EQ(t, sg_ioctl(rd, SG_GET_RESERVED_SIZE, &reserved), 0);
	KEXPECT_EQ(t, reserved, rd->queue->max_sectors * 512);
	ticks = 0;
	KEXPECT_EQ(t, sg_ioctl(rd, SG_SET_TIMEOUT, &ticks), 0);
}

// The dispatch order the framework and deadline choose, over requests
// made here on an idle queue.
struct request *sorted_request(struct request_queue *q, u64 sector, int rw)
{
	auto *rq = static_cast<struct request *>(kzalloc(sizeof(struct request), GFP_KERNEL));
	blk_rq_init(q, rq);
	rq->type = REQ_TYPE_FS;
	rq->flags = rw | REQ_ELVPRIV;
	rq->sector = rq->done_sector = sector;
	rq->sectors_left = rq->done_sectors_left = 8;
	rq->start_time = jiffies;
	return rq;
}

// The dispatch list's sectors, in order, as text.
void dispatch_order(struct request_queue *q, char *buf, size_t size)
{
	struct request *rq;
	size_t n = 0;
	buf[0] = 0;
	list_for_each_entry(rq, &q->dispatch_list, list)
		n += snprintf(buf + n, size - n, "%llu ", (unsigned long long)rq->sector);
}

void drain_dispatch_list(struct request_queue *q)
{
	while (!list_empty(&q->dispatch_list)) {
		struct request *rq = list_entry(q->dispatch_list.next, struct request, list);
		list_del_init(&rq->list);
		kfree(rq);
	}
}

void scheduler_orders(struct ktest *t)
{
	static char order[128];
	struct request_queue *q = blk_init_queue(idle_hook, nullptr);
	spin_lock_irq(q->lock);
	// One-way sweep from the boundary: what lies at or after it first,
	// ascending, then what lies below it.
	q->boundary_sector = 50;
	static const u64 sweep[] = {30, 80, 10, 60};
	for (u64 s : sweep) {
		q->sorted_count++;
		elv_dispatch_sort(q, sorted_request(q, s, READ));
	}
	dispatch_order(q, order, sizeof(order));
	KEXPECT(t, !strcmp(order, "60 80 10 30 "));
	drain_dispatch_list(q);
	spin_unlock_irq(q->lock);

	elevator_exit(q->scheduler);
	KEXPECT_EQ(t, elevator_init(q, "deadline"), 0);
	KEXPECT_EQ(t, elevator_init(q, "bogus"), -EINVAL);
	const struct iosched_attr *attrs = q->scheduler->type->attrs;
	auto store = [&](const char *name, const char *v) {
		for (const struct iosched_attr *a = attrs; a->attr.name; a++)
			if (!strcmp(a->attr.name, name))
				a->store(q->scheduler, v, strlen(v));
	};
	// Two read batches pass waiting writes, then the writes get theirs.
	store("fifo_batch", "1");
	spin_lock_irq(q->lock);
	static const u64 sectors1[] = {100, 200, 300};
	for (u64 s : sectors1)
		__elv_add_request(q, sorted_request(q, s, READ), ELEVATOR_INSERT_SORT, 0);
	static const u64 sectors2[] = {1000, 2000};
	for (u64 s : sectors2)
		__elv_add_request(q, sorted_request(q, s, WRITE), ELEVATOR_INSERT_SORT, 0);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, q->scheduler->ops->dispatch(q, 0), 1);
	dispatch_order(q, order, sizeof(order));
	KEXPECT(t, !strcmp(order, "100 200 1000 "));
	while (q->scheduler->ops->dispatch(q, 1))
		;
	drain_dispatch_list(q);
	spin_unlock_irq(q->lock);

	// An expired FIFO head wins over the next request in sector order.
	store("fifo_batch", "16");
	store("read_expire", "0");
	spin_lock_irq(q->lock);
	static const u64 sectors3[] = {100, 300, 200};
	for (u64 s : sectors3)
		__elv_add_request(q, sorted_request(q, s, READ), ELEVATOR_INSERT_SORT, 0);
	KEXPECT_EQ(t, q->scheduler->ops->dispatch(q, 0), 1);
	spin_unlock_irq(q->lock);
	msleep(3);
	spin_lock_irq(q->lock);
	KEXPECT_EQ(t, q->scheduler->ops->dispatch(q, 0), 1);
	dispatch_order(q, order, sizeof(order));
	KEXPECT(t, !strcmp(order, "100 300 "));
	while (q->scheduler->ops->dispatch(q, 1))
		;
	drain_dispatch_list(q);
	q->sorted_count = 0;
	spin_unlock_irq(q->lock);
	blk_cleanup_queue(q);
}

// Completes every request on the dispatch list, giving back what the
// scheduler holds for each.
void complete_dispatched(struct request_queue *q)
{
	while (!list_empty(&q->dispatch_list)) {
		struct request *rq = list_entry(q->dispatch_list.next, struct request, list);
		list_del_init(&rq->list);
		if (q->scheduler->ops->activate_req)
			q->scheduler->ops->activate_req(q, rq);
		if (q->scheduler->ops->completed_req)
			q->scheduler->ops->completed_req(q, rq);
		kfree(rq);
	}
	q->sorted_count = 0;
}

// One dispatch by the scheduler: the request it gave, taken off the
// dispatch list (which keeps sector order, not dispatch order) onto done.
struct request *dispatch_one(struct request_queue *q, struct list_head *done)
{
	if (q->scheduler->ops->dispatch(q, 0) != 1 || list_empty(&q->dispatch_list))
		return nullptr;
	struct request *rq = list_entry(q->dispatch_list.next, struct request, list);
	list_move_tail(&rq->list, done);
	return rq;
}

// The anticipatory scheduler: its tunables clamp and convert, its estimates
// start at nothing, and one process's reads go out in ascending sectors
// whatever their arrival; each completion gives back the request's process
// context, so the queue leaves no reference behind.
void anticipatory_tunables_and_order(struct ktest *t)
{
	static char order[128], page[512];
	struct request_queue *q = blk_init_queue(idle_hook, nullptr);
	elevator_exit(q->scheduler);
	KEXPECT_EQ(t, elevator_init(q, "anticipatory"), 0);
	const struct iosched_attr *attrs = q->scheduler->type->attrs;
	auto attr = [&](const char *name) -> const struct iosched_attr * {
		for (const struct iosched_attr *a = attrs; a->attr.name; a++)
			if (!strcmp(a->attr.name, name))
				return a;
		return nullptr;
	};
	auto show = [&](const char *name) {
		page[0] = 0;
		if (const struct iosched_attr *a = attr(name))
			a->show(q->scheduler, page);
		return page;
	};
	struct {
		const char *name, *written, *read;
	} const rows[] = {
		{"antic_expire", "4294967296", "2147483647\n"},
		{"read_expire", "40x", "40\n"},
		{"write_batch_expire", "", "0\n"},
	};
	for (const auto &r : rows) {
		const struct iosched_attr *a = attr(r.name);
		KEXPECT(t, a);
		if (!a)
			continue;
		KEXPECT_EQ(t, a->store(q->scheduler, r.written, strlen(r.written)), (long)strlen(r.written));
		if (strcmp(show(r.name), r.read))
			ktest_fail(t, __FILE__, __LINE__, "%s written \"%s\" reads \"%s\"", r.name, r.written, page);
	}
	KEXPECT(t, !strcmp(show("est_time"), "0 % exit probability\n"
					   "0 % probability of exiting without a cooperating process submitting IO\n"
					   "0 ms new thinktime\n"
					   "0 sectors new seek distance\n"));
	KEXPECT(t, !attr("est_time")->store);

	struct io_context *ioc = get_io_context(GFP_KERNEL, -1);
	KEXPECT(t, ioc);
	const int refs = ioc ? atomic_read(&ioc->refcount) : 0;
	spin_lock_irq(q->lock);
	static const u64 sectors[] = {100, 300, 200};
	for (u64 sector : sectors)
		__elv_add_request(q, sorted_request(q, sector, READ), ELEVATOR_INSERT_SORT, 0);
	LIST_HEAD(done);
	size_t n = 0;
	order[0] = 0;
	while (struct request *rq = dispatch_one(q, &done))
		n += snprintf(order + n, sizeof(order) - n, "%llu ", (unsigned long long)rq->sector);
	KEXPECT(t, !strcmp(order, "100 200 300 "));
	list_splice_init(&done, &q->dispatch_list);
	complete_dispatched(q);
	spin_unlock_irq(q->lock);
	// The scheduler still holds the last one's process as awaited.
	blk_cleanup_queue(q);
	if (ioc) {
		KEXPECT_EQ(t, atomic_read(&ioc->refcount), refs);
		put_io_context(ioc);
	}
}

// After a synchronous request the anticipatory scheduler goes on with the
// neighbour that is cheaper to reach from where it ended: a seek back
// costs double up to 1048576 sectors and beyond that counts as wrapped,
// and of two equally dear ones the higher wins.
void anticipatory_next_request_by_seek_cost(struct ktest *t)
{
	constexpr u64 first = 4000000, end = first + 8, back = 1048576;
	struct {
		const char *what;
		u64 behind, ahead;
		bool behind_wins;
	} const rows[] = {
		{"the longest doubled seek back beats a longer one ahead", end - back, end + 2 * back + 1, true},
		{"one sector further back counts as wrapped", end - back - 1, end + 2 * back + 1, false},
		{"of equal costs the higher sector wins", end - back, end + 2 * back, false},
	};
	for (const auto &r : rows) {
		struct request_queue *q = blk_init_queue(idle_hook, nullptr);
		elevator_exit(q->scheduler);
		KEXPECT_EQ(t, elevator_init(q, "anticipatory"), 0);
		spin_lock_irq(q->lock);
		const u64 sectors[] = {first, r.behind, r.ahead};
		for (u64 sector : sectors)
			__elv_add_request(q, sorted_request(q, sector, READ), ELEVATOR_INSERT_SORT, 0);
		LIST_HEAD(done);
		struct request *one = dispatch_one(q, &done), *two = dispatch_one(q, &done);
		const u64 want = r.behind_wins ? r.behind : r.ahead;
		KEXPECT(t, one && one->sector == first);
		if (!two || two->sector != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: went on at %llu, want %llu", r.what,
				   two ? (unsigned long long)two->sector : 0ull, (unsigned long long)want);
		while (q->scheduler->ops->dispatch(q, 1))
			;
		list_splice_init(&done, &q->dispatch_list);
		complete_dispatched(q);
		spin_unlock_irq(q->lock);
		blk_cleanup_queue(q);
	}
}

// What one short-lived process does on an anticipatory queue.
struct antic_step {
	struct request_queue *q;
	u64 sector;
	bool dispatch; // and take its own request to the driver
};

int antic_process_step(void *data)
{
	auto *st = static_cast<struct antic_step *>(data);
	struct request_queue *q = st->q;
	int ret = 0;
	spin_lock_irq(q->lock);
	__elv_add_request(q, sorted_request(q, st->sector, READ), ELEVATOR_INSERT_SORT, 0);
	if (st->dispatch) {
		if (q->scheduler->ops->dispatch(q, 0) == 1 && !list_empty(&q->dispatch_list))
			q->scheduler->ops->activate_req(q, list_entry(q->dispatch_list.next, struct request, list));
		else
			ret = 1;
	}
	spin_unlock_irq(q->lock);
	return ret;
}

// While the process last served synchronously has its request in the
// driver, a far request of another process waits for it, unless
// anticipation is switched off. Neither process has a history, so the
// decision does not hang on timing.
void anticipatory_waits_unless_switched_off(struct ktest *t)
{
	struct {
		const char *antic_expire;
		int dispatched;
	} const rows[] = {{"6", 0}, {"0", 1}};
	for (const auto &r : rows) {
		struct request_queue *q = blk_init_queue(idle_hook, nullptr);
		elevator_exit(q->scheduler);
		KEXPECT_EQ(t, elevator_init(q, "anticipatory"), 0);
		for (const struct iosched_attr *a = q->scheduler->type->attrs; a->attr.name; a++) {
			// No request may expire on a slow host while the processes run.
			if (!strcmp(a->attr.name, "read_expire"))
				a->store(q->scheduler, "100000", 6);
			if (!strcmp(a->attr.name, "antic_expire"))
				a->store(q->scheduler, r.antic_expire, strlen(r.antic_expire));
		}
		struct antic_step awaited = {q, 100, true}, other = {q, 50000000, false};
		KTEST_RUN_PROCESS(t, antic_process_step, &awaited, 0);
		KTEST_RUN_PROCESS(t, antic_process_step, &other, 0);
		spin_lock_irq(q->lock);
		if (q->scheduler->ops->dispatch(q, 0) != r.dispatched)
			ktest_fail(t, __FILE__, __LINE__, "antic_expire %s: the far request %s", r.antic_expire,
				   r.dispatched ? "waited" : "went out");
		// The awaited request completes, then the rest is forced out.
		struct request *rq;
		list_for_each_entry(rq, &q->dispatch_list, list)
			if (rq->sector == awaited.sector)
				break;
		list_del_init(&rq->list);
		q->scheduler->ops->completed_req(q, rq);
		kfree(rq);
		while (q->scheduler->ops->dispatch(q, 1))
			;
		complete_dispatched(q);
		spin_unlock_irq(q->lock);
		blk_cleanup_queue(q);
	}
}

// A request that starts where a queued one starts cannot share its place
// in the sector order: the older one goes to the dispatch list at once.
void an_alias_sends_the_older_request_out(struct ktest *t)
{
	static const char *const schedulers[] = {"deadline", "anticipatory"};
	for (const char *name : schedulers) {
		struct request_queue *q = blk_init_queue(idle_hook, nullptr);
		elevator_exit(q->scheduler);
		KEXPECT_EQ(t, elevator_init(q, name), 0);
		spin_lock_irq(q->lock);
		struct request *older = sorted_request(q, 100, READ), *newer = sorted_request(q, 100, READ);
		__elv_add_request(q, older, ELEVATOR_INSERT_SORT, 0);
		KEXPECT(t, list_empty(&q->dispatch_list));
		__elv_add_request(q, newer, ELEVATOR_INSERT_SORT, 0);
		const bool older_out = !list_empty(&q->dispatch_list) && q->dispatch_list.next == &older->list &&
				       q->dispatch_list.prev == &older->list;
		if (!older_out)
			ktest_fail(t, __FILE__, __LINE__, "%s: the older request is not alone on the dispatch list", name);
		// Once it is done the newer one follows.
		complete_dispatched(q);
		KEXPECT_EQ(t, q->scheduler->ops->dispatch(q, 0), 1);
		KEXPECT(t, q->scheduler->ops->queue_empty(q));
		while (q->scheduler->ops->dispatch(q, 1))
			;
		complete_dispatched(q);
		spin_unlock_irq(q->lock);
		blk_cleanup_queue(q);
	}
}

// deadline's tunables: a written number is read up to its first non-digit
// and clamped to what the field can mean; nothing is refused.
void deadline_tunables_clamp(struct ktest *t)
{
	static char page[64];
	struct request_queue *q = blk_init_queue(idle_hook, nullptr);
	elevator_exit(q->scheduler);
	KEXPECT_EQ(t, elevator_init(q, "deadline"), 0);
	struct {
		const char *name, *written, *read;
	} const rows[] = {
		{"read_expire", "-3", "0\n"},	   {"write_expire", "1500x", "1500\n"},
		{"front_merges", "7", "1\n"},	   {"front_merges", "-1", "0\n"},
		{"fifo_batch", "-5", "0\n"},	   {"writes_starved", "-2", "-2\n"},
	};
	for (const auto &r : rows) {
		const struct iosched_attr *a = q->scheduler->type->attrs;
		while (a->attr.name && strcmp(a->attr.name, r.name))
			a++;
		KEXPECT(t, a->attr.name);
		if (!a->attr.name)
			continue;
		KEXPECT_EQ(t, a->store(q->scheduler, r.written, strlen(r.written)), (long)strlen(r.written));
		page[0] = 0;
		a->show(q->scheduler, page);
		if (strcmp(page, r.read))
			ktest_fail(t, __FILE__, __LINE__, "%s written \"%s\" reads \"%s\"", r.name, r.written, page);
	}
	blk_cleanup_queue(q);
}

// noop's neighbours of a request are those of its arrival order, none
// past either end.
void noop_neighbours_end_at_the_ends(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_hook, nullptr);
	elevator_exit(q->scheduler);
	KEXPECT_EQ(t, elevator_init(q, "noop"), 0);
	spin_lock_irq(q->lock);
	struct request *rqs[3];
	static const u64 sectors[] = {300, 100, 200};
	for (int i = 0; i < 3; i++) {
		rqs[i] = sorted_request(q, sectors[i], READ);
		__elv_add_request(q, rqs[i], ELEVATOR_INSERT_SORT, 0);
	}
	const struct iosched_ops *ops = q->scheduler->ops;
	KEXPECT(t, !ops->former_req(q, rqs[0]));
	KEXPECT(t, ops->latter_req(q, rqs[0]) == rqs[1]);
	KEXPECT(t, ops->former_req(q, rqs[2]) == rqs[1]);
	KEXPECT(t, !ops->latter_req(q, rqs[2]));
	while (ops->dispatch(q, 1))
		;
	complete_dispatched(q);
	spin_unlock_irq(q->lock);
	blk_cleanup_queue(q);
}

// A caller's buffer read into by a packet command: mapped in place when
// aligned, in 1 MiB bios of at most 256 pages, copied when it is not.
struct map_row {
	const char *what;
	unsigned long offset; // from the start of the mapping
	unsigned long len;
	int iov_count; // 0: one buffer; else this many equal pieces
	long want;
	int bios;
	bool copied;
};

int count_bios(struct request *rq)
{
	int n = 0;
	for (struct bio *b = rq->bio_head; b; b = b->next)
		n++;
	return n;
}

long map_and_read(struct ktest *t, struct reqdisk *rd, unsigned long addr, const map_row &r)
{
	struct request_queue *q = rd->queue;
	struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	rq->type = REQ_TYPE_BLOCK_PC;
	const unsigned blocks = (unsigned)(r.len / 512);
	const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 0, 0, (unsigned char)(blocks >> 8), (unsigned char)blocks, 0};
	memcpy(rq->command, read10, sizeof(read10));
	rq->command_length = sizeof(read10);
	rq->timeout = 60 * HZ;
	long ret;
	if (r.iov_count) {
		struct sg_iovec iov[4];
		const unsigned long piece = r.len / r.iov_count;
		for (int i = 0; i < r.iov_count; i++)
			iov[i] = {addr + i * piece, i == 1 && r.want ? 0 : piece};
		ret = blk_rq_map_user_iov(q, rq, iov, r.iov_count, (unsigned)r.len);
	} else {
		ret = blk_rq_map_user(q, rq, addr, r.len);
	}
	if (!ret) {
		if (count_bios(rq) != r.bios)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d bios, want %d", r.what, count_bios(rq), r.bios);
		KEXPECT_EQ(t, !!(rq->flags & REQ_COPY_USER), r.copied);
		struct bio *bio = rq->bio_head;
		KEXPECT_EQ(t, blk_execute_rq(q, rd->disk, rq, 0), 0);
		KEXPECT_EQ(t, rq->data_length, 0u);
		KEXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
	} else {
		KEXPECT(t, !rq->bio_head);
	}
	blk_put_request(rq);
	return ret;
}

struct map_space {
	struct reqdisk *rd;
	const map_row *rows;
	int count;
};

void user_buffers_body(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *m = static_cast<struct map_space *>(arg);
	constexpr unsigned long span = 4ul << 20;
	unsigned long at;
	{
		write_guard g(mm->mmap_sem);
		at = do_mmap_pgoff(nullptr, 0, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	}
	if (IS_ERR_VALUE(at)) {
		ktest_fail(t, __FILE__, __LINE__, "no user space: %ld", (long)at);
		return;
	}
	auto *got = static_cast<unsigned char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	for (int i = 0; i < m->count; i++) {
		const map_row &r = m->rows[i];
		KEXPECT_EQ(t, clear_user((void *)at, span), 0ul);
		long ret = map_and_read(t, m->rd, at + r.offset, r);
		if (ret != r.want) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", r.what, ret, r.want);
			continue;
		}
		if (ret)
			continue;
		// every byte read lands where the caller asked for it
		for (unsigned long done = 0; done < r.len; done += PAGE_SIZE) {
			unsigned long n = r.len - done < PAGE_SIZE ? r.len - done : PAGE_SIZE;
			KEXPECT_EQ(t, copy_from_user(got, (const void *)(at + r.offset + done), n), 0ul);
			if (memcmp(got, m->rd->data + done, n)) {
				ktest_fail(t, __FILE__, __LINE__, "%s: bytes differ at %lu", r.what, done);
				break;
			}
		}
	}
	kfree(got);
}

void user_buffers_map_into_requests(struct ktest *t)
{
	constexpr unsigned long M = 1ul << 20;
	static const map_row rows[] = {
		{"3 MiB page-aligned", 0, 3 * M, 0, 0, 3, false},
		{"3 MiB off a page", 512, 3 * M, 0, 0, 4, false},
		{"an odd address", 1, 4096, 0, 0, 1, true},
		{"a vector of two aligned pieces", 8192, 16384, 2, 0, 1, false},
		{"a vector piece at an odd address", 8193, 16384, 2, 0, 1, true},
		{"a vector piece of length 0", 0, 8192, 2, -EINVAL, 0, false},
		{"beyond the mapping", 4 * M, 4096, 0, -EFAULT, 0, false},
		{"longer than the queue takes", 0, 5 * M, 0, -EINVAL, 0, false},
	};
	reqdisk_config cfg;
	cfg.max_sectors = 8192;
	cfg.max_segments = 1024;
	struct reqdisk *rd = unit_with(cfg);
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	for (unsigned long i = 0; i < cfg.sectors * 512; i++)
		rd->data[i] = (unsigned char)(i * 7 + i / 4096);
	struct map_space m = {rd, rows, (int)ARRAY_SIZE(rows)};
	mm_harness_run(t, user_buffers_body, &m);
	reqdisk_remove(rd);
}

// A read of a traced unit leaves its steps in the processors' buffers:
// queued, request got, inserted, issued and completed at its sector.
struct seen_record {
	struct trace_record r;
	char pdu[16];
};

int collect_records(struct relay_channel *chan, struct seen_record *out, int max)
{
	int n = 0;
	int cpu;
	for_each_online_cpu(cpu) {
		struct relay_buffer *buf = chan->cpu_buffers[cpu];
		for (size_t s = buf->consumed; s < buf->produced && s < chan->subbuf_count; s++) {
			const char *p = static_cast<const char *>(buf->area) + s * chan->subbuf_size;
			const char *end = p + chan->subbuf_size - buf->subbuf_padding[s];
			while (p + sizeof(struct trace_record) <= end && n < max) {
				memcpy(&out[n].r, p, sizeof(struct trace_record));
				const unsigned pdu = out[n].r.pdu_len;
				memcpy(out[n].pdu, p + sizeof(struct trace_record), pdu < 16 ? pdu : 16);
				p += sizeof(struct trace_record) + pdu;
				n++;
			}
		}
	}
	// one time line across the processors
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && out[j].r.time < out[j - 1].r.time; j--) {
			struct seen_record tmp = out[j];
			out[j] = out[j - 1];
			out[j - 1] = tmp;
		}
	return n;
}

void a_traced_read_is_recorded(struct ktest *t)
{
	struct reqdisk *rd = unit_with({});
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	struct test_bdev *tb = bdev_of(rd);
	struct block_device *bdev = &tb->bdev;
	static struct trace_setup_request req;
	{
		kernel_limit_guard g;
		memset(&req, 0, sizeof(req));
		req.buf_nr = 4;
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACESETUP, &req), -EINVAL);
		req.buf_size = 4096;
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACESTART, nullptr), -EINVAL);
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACESETUP, &req), 0);
		KEXPECT(t, !strcmp(req.name, rd->disk->name));
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACESETUP, &req), -ENOENT);
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACESTOP, nullptr), -EINVAL);
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACESTART, nullptr), 0);
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACESTART, nullptr), -EINVAL);
	}
	struct test_bio *b = make_bio(bdev, 24, 4096, READ);
	KEXPECT_EQ(t, run_bio(b), 0);
	free_bio(b);
	{
		kernel_limit_guard g;
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACESTOP, nullptr), 0);
	}
	static struct seen_record seen[64];
	const int n = collect_records(blk_trace_channel(rd->queue), seen, 64);
	const u32 dev = MKDEV(rd->disk->major, rd->disk->minor_base);
	static const u16 want[] = {BLK_TA_QUEUE, BLK_TA_GETRQ, BLK_TA_INSERT, BLK_TA_ISSUE, BLK_TA_COMPLETE};
	unsigned next = 0;
	bool stamp = false, named = false;
	for (int i = 0; i < n; i++) {
		const struct trace_record &r = seen[i].r;
		KEXPECT_EQ(t, r.magic, BLK_TRACE_MAGIC);
		KEXPECT_EQ(t, r.device, dev);
		if (r.action == BLK_TN_TIMESTAMP)
			stamp = true;
		if (r.action == BLK_TN_PROCESS && r.pid == (u32)current->pid && !next)
			named = !strncmp(seen[i].pdu, current->comm, 16);
		if ((r.action >> 16) & BLK_TC_NOTIFY || r.sector != 24 || next == ARRAY_SIZE(want))
			continue;
		if ((r.action & 0xffff) != want[next])
			continue;
		KEXPECT_EQ(t, r.bytes, 4096u);
		KEXPECT(t, (r.action >> 16) & BLK_TC_READ);
		if (want[next] == BLK_TA_COMPLETE)
			KEXPECT_EQ(t, r.action >> 16, (u32)(BLK_TC_READ | BLK_TC_COMPLETE | BLK_TC_FS));
		next++;
	}
	if (next != ARRAY_SIZE(want))
		ktest_fail(t, __FILE__, __LINE__, "%d records, only %u of the read's five steps in order", n, next);
	KEXPECT(t, stamp);
	KEXPECT(t, named);
	{
		kernel_limit_guard g;
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACETEARDOWN, nullptr), 0);
		KEXPECT_EQ(t, blk_trace_ctl(bdev, BLKTRACETEARDOWN, nullptr), -EINVAL);
	}
	kfree(tb);
	reqdisk_remove(rd);
}

// A stopped queue holds its requests; a power-management resume request
// reaches the driver at once all the same.
void rq_done_complete(struct request *rq, int error)
{
	auto *c = static_cast<struct completion *>(rq->done_data);
	rq->done_data = nullptr;
	__blk_put_request(rq->queue, rq);
	complete(c);
}

void resume_request_reaches_a_stopped_queue(struct ktest *t)
{
	struct reqdisk *rd = unit_with({});
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	struct request_queue *q = rd->queue;
	{
		irqsave_guard g(*q->lock);
		blk_stop_queue(q);
	}
	static struct completion held, resumed;
	init_completion(&held);
	init_completion(&resumed);
	struct request *tur = blk_get_request(q, READ, GFP_KERNEL);
	tur->type = REQ_TYPE_BLOCK_PC;
	memset(tur->command, 0, 6); // TEST UNIT READY
	tur->command_length = 6;
	tur->timeout = 60 * HZ;
	tur->done_data = &held;
	// at the head: only an unplug would start it, and a stopped queue has none
	blk_execute_rq_nowait(q, rd->disk, tur, 1, rq_done_complete);
	KEXPECT(t, !wait_for_completion_timeout(&held, HZ / 10));

	struct request *resume = blk_get_request(q, READ, GFP_KERNEL);
	resume->type = REQ_TYPE_PM_RESUME;
	resume->done_data = &resumed;
	blk_execute_rq_nowait(q, rd->disk, resume, 1, rq_done_complete);
	KEXPECT(t, wait_for_completion_timeout(&resumed, 2 * HZ));
	{
		irqsave_guard g(*q->lock);
		blk_start_queue(q);
	}
	KEXPECT(t, wait_for_completion_timeout(&held, 2 * HZ));
	reqdisk_remove(rd);
}

// A disk that goes: its numbers and its name find nothing any more, and
// its queue is released with it.
void removed_disk_is_gone(struct ktest *t)
{
	struct reqdisk *rd = unit_with({});
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	char name[DISK_NAME_LEN];
	strcpy(name, rd->disk->name);
	const u32 devt = MKDEV(rd->disk->major, rd->disk->minor_base);
	KEXPECT_EQ(t, blk_lookup_devt(name, 0), devt);
	struct test_bdev *tb = bdev_of(rd);
	struct test_bio *b = make_bio(&tb->bdev, 0, 4096, WRITE);
	KEXPECT_EQ(t, run_bio(b), 0);
	free_bio(b);
	kfree(tb);
	reqdisk_remove(rd);
	KEXPECT_EQ(t, blk_lookup_devt(name, 0), 0);
	int part;
	KEXPECT(t, !disk_for_number(devt, &part));
}

} // namespace

KTEST_SUITE(blk, "blk", KTEST_LATE,
	    {"end_of_device_is_refused", end_of_device_is_refused},
	    {"written_data_reads_back", written_data_reads_back},
	    {"stacked_bios_run_after_the_hook", stacked_bios_run_after_the_hook},
	    {"plugging_rules", plugging_rules},
	    {"sequential_bios_merge", sequential_bios_merge},
	    {"back_merge_stays_within_max_sectors", back_merge_stays_within_max_sectors},
	    {"barrier_sequences", barrier_sequences},
	    {"barriers_without_ordering_are_unsupported", barriers_without_ordering_are_unsupported},
	    {"prep_hook_defers_and_kills", prep_hook_defers_and_kills},
	    {"drain_counted_once_per_mapping", drain_counted_once_per_mapping},
	    {"majors_and_names", majors_and_names},
	    {"partial_completion", partial_completion},
	    {"tag_maps", tag_maps},
	    {"limit_setters_and_segments", limit_setters_and_segments},
	    {"request_pool_congestion_and_batching", request_pool_congestion_and_batching},
	    {"freed_request_wakes_a_waiting_writer", freed_request_wakes_a_waiting_writer},
	    {"io_context_of_a_fresh_task", io_context_of_a_fresh_task},
	    {"scheduler_switch", scheduler_switch},
	    {"cfq_serves_real_time_first", cfq_serves_real_time_first},
	    {"cfq_lifts_an_exclusive_holder", cfq_lifts_an_exclusive_holder},
	    {"scheduler_switches_under_a_writer", scheduler_switches_under_a_writer},
	    {"bouncing_below_16_mib", bouncing_below_16_mib},
	    {"block_ioctls", block_ioctls},
	    {"open_partition_delete_is_busy", open_partition_delete_is_busy},
	    {"packet_commands", packet_commands},
	    {"scheduler_orders", scheduler_orders},
	    {"anticipatory_tunables_and_order", anticipatory_tunables_and_order},
	    {"anticipatory_next_request_by_seek_cost", anticipatory_next_request_by_seek_cost},
	    {"anticipatory_waits_unless_switched_off", anticipatory_waits_unless_switched_off},
	    {"an_alias_sends_the_older_request_out", an_alias_sends_the_older_request_out},
	    {"deadline_tunables_clamp", deadline_tunables_clamp},
	    {"noop_neighbours_end_at_the_ends", noop_neighbours_end_at_the_ends},
	    {"removed_disk_is_gone", removed_disk_is_gone},
	    {"user_buffers_map_into_requests", user_buffers_map_into_requests},
	    {"a_traced_read_is_recorded", a_traced_read_is_recorded},
	    {"resume_request_reaches_a_stopped_queue", resume_request_reaches_a_stopped_queue});

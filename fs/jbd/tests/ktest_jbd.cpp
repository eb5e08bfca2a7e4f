// The journal on RAM disk units: handles and credits, commits read back
// from the raw log, recovery of a copy taken before checkpointing, revoke
// blocks and abort.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/completion.h>
#include <quarn/cutdisk.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/jbd.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/processor.h>

extern "C" int brd_unit_size_kb(void);

namespace {

constexpr u32 RAM_MAJOR = 1;
// Units the other suites leave alone: journal, file system, and the pair
// the cut copies go to.
constexpr u32 JOURNAL_UNIT = 12, FS_UNIT = 13, COPY_JOURNAL_UNIT = 14, COPY_FS_UNIT = 15;

// Raw block I/O past the buffer cache, as the disk holds it.
bool raw_io(struct block_device *bdev, u64 block, int bs, void *buf, int rw)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return false;
	if (rw == WRITE)
		memcpy(page_address(page), buf, bs);
	static int status;
	status = 1;
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bdev = bdev;
	bio->sector = block * (bs / 512);
	(void)bio_add_page(bio, page, bs, 0);
	bio->end_io = [](struct bio *, int error) { status = error; };
	submit_bio(rw, bio);
	bio_put(bio);
	if (rw == READ)
		memcpy(buf, page_address(page), bs);
	__free_page(page);
	return status == 0;
}

u32 be32_at(const u8 *p, unsigned off)
{
	u32 v;
	memcpy(&v, p + off, 4);
	return jbd_be32(v);
}

struct journal_rig {
	struct block_device *jdev = nullptr, *fsdev = nullptr;
	struct jbd_journal *journal = nullptr;
	int bs = 1024;
	unsigned len = 1024;
	u8 block[4096];

	bool read_log(unsigned blk) { return raw_io(jdev, blk, bs, block, READ); }
	~journal_rig()
	{
		if (journal)
			(void)journal_destroy(journal);
		struct block_device *devs[] = {jdev, fsdev};
		for (auto *dev : devs) {
			if (dev) {
				invalidate_bh_lrus();
				invalidate_bdev(dev);
				(void)blkdev_put(dev);
			}
		}
	}
};

struct block_device *open_unit(struct ktest *t, u32 unit, int bs)
{
	struct block_device *bdev = open_by_devnum(MKDEV(RAM_MAJOR, unit), FILE_MODE_READ | FILE_MODE_WRITE);
	KEXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return nullptr;
	KEXPECT_EQ(t, set_blocksize(bdev, bs), 0);
	return bdev;
}

// A fresh, empty journal of len blocks at the start of a unit.
bool format_journal(struct block_device *jdev, int bs, unsigned len, u32 sequence, u32 first = 1)
{
	static u8 zero[4096];
	u64 capacity = get_capacity(jdev->disk) * 512 / bs;
	for (unsigned b = 0; b < len && b < capacity; b++)
		if (!raw_io(jdev, b, bs, zero, WRITE))
			return false;
	static u8 sbuf[4096];
	memset(sbuf, 0, sizeof(sbuf));
	auto *sb = (struct jbd_superblock *)sbuf;
	sb->header.magic = jbd_be32(JBD_MAGIC);
	sb->header.block_type = jbd_be32(JBD_SUPERBLOCK_V2);
	sb->block_size = jbd_be32(bs);
	sb->total_blocks = jbd_be32(len);
	sb->first_log_block = jbd_be32(first);
	sb->tail_sequence = jbd_be32(sequence);
	sb->user_count = jbd_be32(1);
	return raw_io(jdev, 0, bs, sbuf, WRITE);
}

bool rig_up(struct ktest *t, journal_rig &r, int bs, unsigned len, u32 sequence = 1, u32 first = 1)
{
	r.bs = bs;
	r.len = len;
	if (!(r.jdev = open_unit(t, JOURNAL_UNIT, bs)) || !(r.fsdev = open_unit(t, FS_UNIT, bs)))
		return false;
	invalidate_bdev(r.jdev);
	KEXPECT(t, format_journal(r.jdev, bs, len, sequence, first));
	r.journal = journal_init_dev(r.jdev, r.fsdev, 0, (int)len, bs);
	KEXPECT(t, r.journal);
	if (!r.journal)
		return false;
	int err = journal_load(r.journal);
	KEXPECT_EQ(t, err, 0);
	if (err) {
		(void)journal_destroy(r.journal);
		r.journal = nullptr;
		return false;
	}
	return true;
}

// Changes block b of the file system under the handle to fill bytes.
bool change_block(struct ktest *t, struct journal_handle *h, struct block_device *fsdev, u64 b, int bs, u8 fill)
{
	struct buffer_head *bh = __getblk(fsdev, b, bs);
	if (!bh)
		return false;
	int err = journal_get_write_access(h, bh);
	KEXPECT_EQ(t, err, 0);
	memset(bh->data, fill, bs);
	set_buffer_uptodate(bh);
	KEXPECT_EQ(t, journal_dirty_metadata(h, bh), 0);
	brelse(bh);
	return err == 0;
}

void journal_loads_and_leaves_a_clean_log(struct ktest *t)
{
	struct row {
		const char *what;
		bool commit;
		u32 tail_sequence; // on disk after destroy
	} rows[] = {
		{"untouched: the log stays marked empty as it was", false, 40},
		{"after a commit: past the next id", true, 43},
	};
	for (const row &w : rows) {
		journal_rig r;
		// kjournald prints once it runs, maybe after the load returned
		ktest_capture_start();
		if (!rig_up(t, r, 1024, 1024, 40)) {
			(void)ktest_capture_stop();
			return;
		}
		KEXPECT_EQ(t, r.journal->j_transaction_sequence, 41u);
		KEXPECT_EQ(t, r.journal->j_max_transaction_buffers, 256);
		if (w.commit)
			KEXPECT_EQ(t, journal_force_commit(r.journal), 0);
		KEXPECT_EQ(t, journal_destroy(r.journal), 0);
		r.journal = nullptr;
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "kjournald starting.  Commit interval 5 seconds");
		KEXPECT(t, r.read_log(0));
		auto *sb = (const struct jbd_superblock *)r.block;
		KEXPECT_EQ(t, jbd_be32(sb->tail_block), 0u);
		if (jbd_be32(sb->tail_sequence) != w.tail_sequence)
			ktest_fail(t, __FILE__, __LINE__, "%s: tail sequence %u", w.what, jbd_be32(sb->tail_sequence));
	}
}

void nested_start_gives_the_same_handle(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024))
		return;
	struct journal_handle *h = journal_start(r.journal, 4);
	KEXPECT(t, !IS_ERR(h));
	if (IS_ERR(h))
		return;
	struct journal_handle *inner = journal_start(r.journal, 8);
	KEXPECT(t, inner == h);
	KEXPECT_EQ(t, h->h_ref, 2);
	KEXPECT_EQ(t, journal_stop(inner), 0);
	KEXPECT(t, journal_current_handle() == h);
	KEXPECT_EQ(t, journal_stop(h), 0);
	KEXPECT(t, journal_current_handle() == nullptr);
}

void a_quarter_and_one_credit_is_too_many(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024))
		return;
	ktest_capture_start();
	struct journal_handle *h = journal_start(r.journal, 257);
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, PTR_ERR(h), -ENOSPC);
	KEXPECT_STR_CONTAINS(t, log, "wants too many credits (257 > 256)");
	KEXPECT(t, journal_current_handle() == nullptr);
	h = journal_start(r.journal, 256);
	KEXPECT(t, !IS_ERR(h));
	if (!IS_ERR(h))
		KEXPECT_EQ(t, journal_stop(h), 0);
}

void one_credit_per_buffer_and_forget_returns_it(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024))
		return;
	struct journal_handle *h = journal_start(r.journal, 4);
	if (IS_ERR(h))
		return;
	struct buffer_head *a = __getblk(r.fsdev, 100, 1024), *b = __getblk(r.fsdev, 101, 1024);
	set_buffer_uptodate(a);
	set_buffer_uptodate(b);
	KEXPECT_EQ(t, journal_get_write_access(h, a), 0);
	KEXPECT_EQ(t, journal_dirty_metadata(h, a), 0);
	KEXPECT_EQ(t, journal_dirty_metadata(h, a), 0);
	KEXPECT_EQ(t, h->h_buffer_credits, 3);
	KEXPECT_EQ(t, journal_get_write_access(h, b), 0);
	KEXPECT_EQ(t, journal_dirty_metadata(h, b), 0);
	KEXPECT_EQ(t, h->h_buffer_credits, 2);
	get_bh(b);
	KEXPECT_EQ(t, journal_forget(h, b), 0);
	KEXPECT_EQ(t, h->h_buffer_credits, 3);
	KEXPECT_EQ(t, journal_stop(h), 0);
	brelse(a);
	brelse(b);
}

// Two blocks, one of them starting with the journal's magic, committed;
// the raw log read back; then a copy of both devices taken before any
// checkpoint (a cut) is loaded and replays them.
void commit_escapes_and_a_cut_copy_replays(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024, 7))
		return;
	u32 tid = r.journal->j_transaction_sequence;
	struct journal_handle *h = journal_start(r.journal, 2);
	if (IS_ERR(h))
		return;
	change_block(t, h, r.fsdev, 100, 1024, 0x5a);
	struct buffer_head *m = __getblk(r.fsdev, 101, 1024);
	KEXPECT_EQ(t, journal_get_write_access(h, m), 0);
	memset(m->data, 0x77, 1024);
	const u8 magic[4] = {0xC0, 0x3B, 0x39, 0x98};
	memcpy(m->data, magic, 4);
	set_buffer_uptodate(m);
	KEXPECT_EQ(t, journal_dirty_metadata(h, m), 0);
	h->h_sync = 1;
	KEXPECT_EQ(t, journal_stop(h), 0);
	KEXPECT_EQ(t, memcmp(m->data, magic, 4), 0); // the live buffer is never escaped
	brelse(m);

	KEXPECT(t, r.read_log(1));
	KEXPECT_EQ(t, be32_at(r.block, 0), JBD_MAGIC);
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_DESCRIPTOR_BLOCK);
	KEXPECT_EQ(t, be32_at(r.block, 8), tid);
	KEXPECT_EQ(t, be32_at(r.block, 12), 100u);
	KEXPECT_EQ(t, be32_at(r.block, 16), 0u);
	KEXPECT_EQ(t, be32_at(r.block, 36), 101u);
	KEXPECT_EQ(t, be32_at(r.block, 40), JBD_FLAG_ESCAPE | JBD_FLAG_SAME_UUID | JBD_FLAG_LAST_TAG);
	KEXPECT(t, r.read_log(2));
	KEXPECT_EQ(t, r.block[0], 0x5a);
	KEXPECT(t, r.read_log(3));
	KEXPECT_EQ(t, be32_at(r.block, 0), 0u);
	KEXPECT_EQ(t, r.block[4], 0x77);
	KEXPECT(t, r.read_log(4));
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_COMMIT_BLOCK);
	KEXPECT_EQ(t, be32_at(r.block, 8), tid);

	// The cut: the journal device as it is now, onto another unit.
	struct block_device *cj = open_unit(t, COPY_JOURNAL_UNIT, 1024), *cf = open_unit(t, COPY_FS_UNIT, 1024);
	if (!cj || !cf)
		return;
	invalidate_bdev(cj);
	invalidate_bdev(cf);
	static u8 copy[1024];
	for (unsigned b = 0; b < r.len; b++) {
		KEXPECT(t, raw_io(r.jdev, b, 1024, copy, READ));
		KEXPECT(t, raw_io(cj, b, 1024, copy, WRITE));
	}
	memset(copy, 0, sizeof(copy));
	KEXPECT(t, raw_io(cf, 100, 1024, copy, WRITE));
	KEXPECT(t, raw_io(cf, 101, 1024, copy, WRITE));
	struct jbd_journal *j2 = journal_init_dev(cj, cf, 0, 1024, 1024);
	KEXPECT(t, j2);
	if (j2) {
		KEXPECT_EQ(t, journal_load(j2), 0);
		KEXPECT_EQ(t, j2->j_transaction_sequence, tid + 2); // past the first id not found
		KEXPECT_EQ(t, journal_destroy(j2), 0);
	}
	KEXPECT(t, raw_io(cf, 100, 1024, copy, READ));
	KEXPECT_EQ(t, copy[7], 0x5a);
	KEXPECT(t, raw_io(cf, 101, 1024, copy, READ));
	KEXPECT_EQ(t, memcmp(copy, magic, 4), 0);
	KEXPECT_EQ(t, copy[4], 0x77);
	struct block_device *copies[] = {cj, cf};
	for (auto *dev : copies) {
		invalidate_bdev(dev);
		(void)blkdev_put(dev);
	}
}

// Block 100 logged by one transaction, revoked by the next (the file
// system reused it for data, written in place): the revoke record holds
// the block number as the disk format (and the host's tools) read it, and
// a replay of the log as cut after the second commit leaves the block's
// later contents alone.
void revoked_block_keeps_its_later_contents(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024, 3))
		return;
	struct journal_handle *h = journal_start(r.journal, 1);
	if (IS_ERR(h))
		return;
	change_block(t, h, r.fsdev, 100, 1024, 0x11);
	h->h_sync = 1;
	KEXPECT_EQ(t, journal_stop(h), 0);
	h = journal_start(r.journal, 1);
	if (IS_ERR(h))
		return;
	KEXPECT_EQ(t, journal_revoke(h, 100, nullptr), 0);
	h->h_sync = 1;
	KEXPECT_EQ(t, journal_stop(h), 0);
	// Descriptor, block, commit; then the revoke block and its commit.
	KEXPECT(t, r.read_log(4));
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_REVOKE_BLOCK);
	KEXPECT_EQ(t, be32_at(r.block, 12), 20u);
	KEXPECT_EQ(t, be32_at(r.block, 16), 100u);

	struct block_device *cj = open_unit(t, COPY_JOURNAL_UNIT, 1024), *cf = open_unit(t, COPY_FS_UNIT, 1024);
	if (!cj || !cf)
		return;
	invalidate_bdev(cj);
	invalidate_bdev(cf);
	static u8 copy[1024];
	for (unsigned b = 0; b < r.len; b++) {
		KEXPECT(t, raw_io(r.jdev, b, 1024, copy, READ));
		KEXPECT(t, raw_io(cj, b, 1024, copy, WRITE));
	}
	memset(copy, 0x22, sizeof(copy));
	KEXPECT(t, raw_io(cf, 100, 1024, copy, WRITE));
	struct jbd_journal *j2 = journal_init_dev(cj, cf, 0, 1024, 1024);
	KEXPECT(t, j2);
	if (j2) {
		KEXPECT_EQ(t, journal_load(j2), 0);
		KEXPECT_EQ(t, journal_destroy(j2), 0);
	}
	KEXPECT(t, raw_io(cf, 100, 1024, copy, READ));
	KEXPECT_EQ(t, copy[0], 0x22);
	KEXPECT_EQ(t, copy[1023], 0x22);
	struct block_device *copies[] = {cj, cf};
	for (auto *dev : copies) {
		invalidate_bdev(dev);
		(void)blkdev_put(dev);
	}
}

void many_blocks_take_two_descriptors(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 4096, 2048))
		return;
	struct journal_handle *h = journal_start(r.journal, 507);
	if (IS_ERR(h))
		return;
	for (u64 b = 0; b < 507; b++)
		change_block(t, h, r.fsdev, 10 + b, 4096, (u8)b);
	h->h_sync = 1;
	KEXPECT_EQ(t, journal_stop(h), 0);
	KEXPECT(t, r.read_log(1));
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_DESCRIPTOR_BLOCK);
	// tag 506 is the last of the first descriptor
	KEXPECT_EQ(t, be32_at(r.block, 12 + 16 + 505 * 8 + 4) & JBD_FLAG_LAST_TAG, JBD_FLAG_LAST_TAG);
	KEXPECT(t, r.read_log(1 + 1 + 506));
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_DESCRIPTOR_BLOCK);
	KEXPECT_EQ(t, be32_at(r.block, 16), JBD_FLAG_LAST_TAG);
	KEXPECT(t, r.read_log(1 + 1 + 506 + 1 + 1));
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_COMMIT_BLOCK);
}

void revokes_fill_whole_revoke_blocks(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 4096, 2048))
		return;
	struct journal_handle *h = journal_start(r.journal, 1);
	if (IS_ERR(h))
		return;
	for (unsigned long b = 0; b < 1021; b++)
		KEXPECT_EQ(t, journal_revoke(h, 5000 + b, nullptr), 0);
	h->h_sync = 1;
	KEXPECT_EQ(t, journal_stop(h), 0);
	KEXPECT(t, r.read_log(1));
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_REVOKE_BLOCK);
	KEXPECT_EQ(t, be32_at(r.block, 12), 4096u);
	KEXPECT(t, r.read_log(2));
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_REVOKE_BLOCK);
	KEXPECT_EQ(t, be32_at(r.block, 12), 20u);
	KEXPECT(t, r.read_log(3));
	KEXPECT_EQ(t, be32_at(r.block, 4), (u32)JBD_COMMIT_BLOCK);
	KEXPECT(t, journal_check_used_features(r.journal, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE));
}

void abort_refuses_handles_and_records_the_error(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024))
		return;
	u32 tid = r.journal->j_transaction_sequence;
	struct journal_handle *h = journal_start(r.journal, 1);
	if (IS_ERR(h))
		return;
	ktest_capture_start();
	journal_abort(r.journal, -EIO);
	KEXPECT_EQ(t, journal_stop(h), -EIO);
	KEXPECT_EQ(t, PTR_ERR(journal_start(r.journal, 1)), -EROFS);
	KEXPECT_EQ(t, log_wait_commit(r.journal, tid), -EIO);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Aborting journal on device ram12.");
	KEXPECT_STR_CONTAINS(t, log, "journal commit I/O error");
	KEXPECT_EQ(t, journal_errno(r.journal), -EROFS);
	KEXPECT(t, r.read_log(0));
	KEXPECT_EQ(t, (int)be32_at(r.block, 32), -EIO);
	KEXPECT_EQ(t, journal_destroy(r.journal), -EIO);
	r.journal = nullptr;
}


// The commit is held in its data write-out by a data buffer the test keeps
// locked; write access to a metadata buffer it is about to log then takes
// a frozen copy, which is what the log gets, while the change goes to the
// next transaction.
void write_access_during_commit_freezes_a_copy(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024))
		return;
	struct journal_handle *h = journal_start(r.journal, 2);
	if (IS_ERR(h))
		return;
	u32 tid = h->h_transaction->t_tid;
	change_block(t, h, r.fsdev, 400, 1024, 0x11);
	struct buffer_head *data = __getblk(r.fsdev, 401, 1024);
	memset(data->data, 0x33, 1024);
	set_buffer_uptodate(data);
	mark_buffer_dirty(data);
	KEXPECT_EQ(t, journal_dirty_data(h, data), 0);
	lock_buffer(data);
	KEXPECT_EQ(t, journal_stop(h), 0);
	jbd_request_commit(r.journal, tid);
	(void)ktest_wait_until([&] { return READ_ONCE(r.journal->j_committing_transaction) != nullptr; });
	KEXPECT(t, r.journal->j_committing_transaction != nullptr);

	struct journal_handle *h2 = journal_start(r.journal, 1);
	KEXPECT(t, !IS_ERR(h2));
	if (IS_ERR(h2)) {
		unlock_buffer(data);
		brelse(data);
		return;
	}
	struct buffer_head *meta = __getblk(r.fsdev, 400, 1024);
	KEXPECT_EQ(t, journal_get_write_access(h2, meta), 0);
	auto *jh = (struct journal_head *)meta->private_data;
	KEXPECT(t, jh && jh->b_frozen_data);
	KEXPECT(t, jh && jh->b_next_transaction == h2->h_transaction);
	memset(meta->data, 0x22, 1024);
	KEXPECT_EQ(t, journal_dirty_metadata(h2, meta), 0);
	unlock_buffer(data);
	KEXPECT_EQ(t, log_wait_commit(r.journal, tid), 0);
	h2->h_sync = 1;
	KEXPECT_EQ(t, journal_stop(h2), 0);
	brelse(meta);
	brelse(data);

	struct {
		unsigned block;
		u32 type; // 0: a logged copy
		u8 fill;
	} log[] = {{1, JBD_DESCRIPTOR_BLOCK, 0}, {2, 0, 0x11}, {3, JBD_COMMIT_BLOCK, 0},
		   {4, JBD_DESCRIPTOR_BLOCK, 0}, {5, 0, 0x22}, {6, JBD_COMMIT_BLOCK, 0}};
	for (auto &l : log) {
		KEXPECT(t, r.read_log(l.block));
		if (l.type)
			KEXPECT_EQ(t, be32_at(r.block, 4), l.type);
		else
			KEXPECT_EQ(t, r.block[9], l.fill);
	}
	static u8 home[1024];
	KEXPECT(t, raw_io(r.fsdev, 401, 1024, home, READ));
	KEXPECT_EQ(t, home[0], 0x33); // ordered data went home with the commit
}

// A flush with a transaction still running commits it, then writes every
// block home and leaves the log empty.
void flush_commits_the_running_transaction(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024))
		return;
	struct journal_handle *h = journal_start(r.journal, 1);
	if (IS_ERR(h))
		return;
	change_block(t, h, r.fsdev, 600, 1024, 0x6b);
	KEXPECT_EQ(t, journal_stop(h), 0);
	KEXPECT(t, r.journal->j_running_transaction);
	KEXPECT_EQ(t, journal_flush(r.journal), 0);
	KEXPECT(t, !r.journal->j_running_transaction && !r.journal->j_checkpoint_transactions);
	static u8 home[1024];
	KEXPECT(t, raw_io(r.fsdev, 600, 1024, home, READ));
	KEXPECT_EQ(t, home[0], 0x6b);
	KEXPECT(t, r.read_log(0));
	KEXPECT_EQ(t, jbd_be32(((const struct jbd_superblock *)r.block)->tail_block), 0u);
}

// Power cut on the cutting disk: one unit holds the log (blocks 0 to 1023)
// and the home blocks, so that log and home stop storing at the same write.
constexpr u32 CUT_UNIT = COPY_JOURNAL_UNIT;
constexpr u64 CUT_HOME = 1500;

// Disarmed first: a run that stopped early may have left it cutting.
struct block_device *open_cut_unit(struct ktest *t, u32 major)
{
	struct cutdisk_arm pass = {0, CUTDISK_PASS};
	(void)cutdisk_set(CUT_UNIT, &pass);
	struct block_device *bdev = open_by_devnum(MKDEV(major, CUT_UNIT), FILE_MODE_READ | FILE_MODE_WRITE);
	KEXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return nullptr;
	KEXPECT_EQ(t, set_blocksize(bdev, 1024), 0);
	invalidate_bdev(bdev);
	return bdev;
}

void close_unit(struct block_device *bdev)
{
	invalidate_bh_lrus();
	invalidate_bdev(bdev);
	(void)blkdev_put(bdev);
}

// Eight transactions each write the four home blocks with their number;
// the disk stops storing from its n-th write on. Loaded again from what
// the RAM disk below holds, the blocks hold one whole transaction, at
// least the last whose commit returned before the cut. Returns the
// writes the run made, or -1.
int cut_at(struct ktest *t, int n)
{
	struct block_device *cd = open_cut_unit(t, CUTDISK_MAJOR);
	if (!cd)
		return -1;
	static u8 buf[1024];
	memset(buf, 0, sizeof(buf));
	bool ready = format_journal(cd, 1024, 1024, 1);
	for (u64 b = CUT_HOME; b < CUT_HOME + 4; b++)
		ready = ready && raw_io(cd, b, 1024, buf, WRITE);
	KEXPECT(t, ready);
	struct jbd_journal *journal = ready ? journal_init_dev(cd, cd, 0, 1024, 1024) : nullptr;
	if (!journal || journal_load(journal)) {
		ktest_fail(t, __FILE__, __LINE__, "cut after %d writes: no journal to start from", n);
		if (journal)
			(void)journal_destroy(journal);
		close_unit(cd);
		return -1;
	}
	struct cutdisk_arm arm = {(unsigned)n, CUTDISK_DROP};
	KEXPECT_EQ(t, cutdisk_set(CUT_UNIT, &arm), 0);
	struct cutdisk_state state = {};
	int committed = 0;
	for (int k = 1; k <= 8; k++) {
		struct journal_handle *h = journal_start(journal, 4);
		if (IS_ERR(h))
			break;
		for (u64 b = CUT_HOME; b < CUT_HOME + 4; b++)
			change_block(t, h, cd, b, 1024, (u8)k);
		h->h_sync = 1;
		KEXPECT_EQ(t, journal_stop(h), 0);
		(void)cutdisk_get(CUT_UNIT, &state);
		if (!state.writes_cut)
			committed = k;
	}
	// A dropped write completes as if stored: the checkpoint does not notice.
	KEXPECT_EQ(t, journal_destroy(journal), 0);
	(void)cutdisk_get(CUT_UNIT, &state);
	arm = {0, CUTDISK_PASS};
	(void)cutdisk_set(CUT_UNIT, &arm);
	close_unit(cd);

	struct block_device *ram = open_cut_unit(t, RAM_MAJOR);
	if (!ram)
		return -1;
	struct jbd_journal *j2 = journal_init_dev(ram, ram, 0, 1024, 1024);
	KEXPECT(t, j2);
	if (j2) {
		KEXPECT_EQ(t, journal_load(j2), 0);
		KEXPECT_EQ(t, journal_destroy(j2), 0);
	}
	int seen[4];
	for (int i = 0; i < 4; i++) {
		KEXPECT(t, raw_io(ram, CUT_HOME + i, 1024, buf, READ));
		seen[i] = buf[1023];
	}
	close_unit(ram);
	bool whole = seen[0] == seen[1] && seen[1] == seen[2] && seen[2] == seen[3];
	if (!whole || seen[0] < committed)
		ktest_fail(t, __FILE__, __LINE__, "cut after %d writes: blocks hold %d %d %d %d, committed %d", n,
			   seen[0], seen[1], seen[2], seen[3], committed);
	if ((unsigned)n < state.writes_passed + state.writes_cut && state.writes_passed != (unsigned)n)
		ktest_fail(t, __FILE__, __LINE__, "cut after %d writes: %u stored", n, state.writes_passed);
	return (int)(state.writes_passed + state.writes_cut);
}

void power_cut_replays_one_whole_transaction(struct ktest *t)
{
	// Uncut first: how many writes the run makes, all eight committed.
	int total = cut_at(t, 1 << 20);
	if (total <= 0)
		return;
	const int cuts[] = {0, 1, 2, 4, 7, 9, 13, 20, 26, 33, 41, total / 2, total - 1};
	for (int n : cuts)
		if (n < total)
			cut_at(t, n);
	u32 seed;
	get_random_bytes(&seed, sizeof(seed));
	printk("jbd: power cut after %u of %d writes\n", seed % (u32)total, total);
	cut_at(t, (int)(seed % (u32)total));
}

// The journal's disk starts failing its writes: the commit that meets the
// failure aborts the journal.
void failing_disk_aborts_the_journal(struct ktest *t)
{
	struct block_device *cd = open_cut_unit(t, CUTDISK_MAJOR);
	if (!cd)
		return;
	struct jbd_journal *journal = nullptr;
	if (format_journal(cd, 1024, 1024, 1))
		journal = journal_init_dev(cd, cd, 0, 1024, 1024);
	if (!journal || journal_load(journal)) {
		ktest_fail(t, __FILE__, __LINE__, "no journal on the cutting disk");
		if (journal)
			(void)journal_destroy(journal);
		close_unit(cd);
		return;
	}
	struct cutdisk_arm arm = {2, CUTDISK_FAIL}; // the descriptor and one logged block stored
	KEXPECT_EQ(t, cutdisk_set(CUT_UNIT, &arm), 0);
	u32 tid = journal->j_transaction_sequence;
	struct journal_handle *h = journal_start(journal, 4);
	if (!IS_ERR(h)) {
		for (u64 b = CUT_HOME; b < CUT_HOME + 4; b++)
			change_block(t, h, cd, b, 1024, 0x44);
		h->h_sync = 1;
		ktest_capture_start();
		KEXPECT_EQ(t, journal_stop(h), -EIO);
		KEXPECT_EQ(t, PTR_ERR(journal_start(journal, 1)), -EROFS);
		KEXPECT_EQ(t, log_wait_commit(journal, tid), -EIO);
		const char *log = ktest_capture_stop();
		KEXPECT_STR_CONTAINS(t, log, "Aborting journal on device cutdisk14.");
		KEXPECT_STR_CONTAINS(t, log, "journal commit I/O error");
	}
	KEXPECT_EQ(t, journal_destroy(journal), -EIO);
	struct cutdisk_state state = {};
	(void)cutdisk_get(CUT_UNIT, &state);
	KEXPECT(t, state.writes_cut > 0);
	arm = {0, CUTDISK_PASS};
	(void)cutdisk_set(CUT_UNIT, &arm);
	close_unit(cd);
}

// A journal that claims more blocks than its device has: the log writes
// past the device's end fail during the commit, which aborts the journal.
void log_write_errors_abort_the_journal(struct ktest *t)
{
	journal_rig r;
	u32 capacity = (u32)brd_unit_size_kb(); // in 1 KiB blocks
	if (!rig_up(t, r, 1024, capacity + 1024, 1, capacity - 4))
		return;
	u32 tid = r.journal->j_transaction_sequence;
	struct journal_handle *h = journal_start(r.journal, 6);
	if (IS_ERR(h))
		return;
	for (u64 b = 0; b < 6; b++)
		change_block(t, h, r.fsdev, 200 + b, 1024, 0x11);
	h->h_sync = 1;
	ktest_capture_start();
	KEXPECT_EQ(t, journal_stop(h), -EIO);
	KEXPECT_EQ(t, PTR_ERR(journal_start(r.journal, 1)), -EROFS);
	KEXPECT_EQ(t, log_wait_commit(r.journal, tid), -EIO);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Aborting journal on device ram12.");
	KEXPECT_STR_CONTAINS(t, log, "journal commit I/O error");
	KEXPECT(t, r.read_log(0));
	KEXPECT_EQ(t, (int)be32_at(r.block, 32), -EIO);
	KEXPECT_EQ(t, journal_destroy(r.journal), -EIO);
	r.journal = nullptr;
}

// Four threads change blocks of their own, committing now and then; the
// transactions they share commit whole and checkpoint home.
struct sharer {
	struct jbd_journal *journal;
	struct block_device *fsdev;
	int index;
	int errors;
	int shared; // handles that found others in their transaction
	struct completion done;
};

int share_transactions(void *arg)
{
	auto *s = (struct sharer *)arg;
	for (int round = 0; round < 200; round++) {
		struct journal_handle *h = journal_start(s->journal, 2);
		if (IS_ERR(h)) {
			s->errors++;
			break;
		}
		if (h->h_transaction->t_updates > 1)
			s->shared++;
		struct buffer_head *bh = __getblk(s->fsdev, 1000 + s->index * 10 + round % 10, 1024);
		if (!bh || journal_get_write_access(h, bh) < 0) {
			s->errors++;
		} else {
			memset(bh->data, s->index + 1, 1024);
			set_buffer_uptodate(bh);
			if (journal_dirty_metadata(h, bh) < 0)
				s->errors++;
		}
		brelse(bh);
		if (round % 50 == 49)
			h->h_sync = 1;
		else
			schedule_timeout_uninterruptible(round % 3);
		if (journal_stop(h) < 0)
			s->errors++;
	}
	complete(&s->done);
	ktest_wait_until_stopped();
	return 0;
}

void four_threads_share_transactions(struct ktest *t)
{
	journal_rig r;
	if (!rig_up(t, r, 1024, 1024))
		return;
	static struct sharer sharers[4];
	struct task_struct *tasks[4] = {};
	for (int i = 0; i < 4; i++) {
		sharers[i] = {r.journal, r.fsdev, i, 0, 0, {}};
		init_completion(&sharers[i].done);
		tasks[i] = kthread_run(share_transactions, &sharers[i], "jbd_share/%d", i);
		KEXPECT(t, !IS_ERR(tasks[i]));
	}
	int shared = 0;
	for (int i = 0; i < 4; i++) {
		if (IS_ERR(tasks[i]))
			continue;
		wait_for_completion(&sharers[i].done);
		(void)kthread_stop(tasks[i]);
		KEXPECT_EQ(t, sharers[i].errors, 0);
		shared += sharers[i].shared;
	}
	KEXPECT(t, shared > 0);
	KEXPECT_EQ(t, journal_flush(r.journal), 0);
	static u8 home[1024];
	for (int i = 0; i < 4; i++) {
		KEXPECT(t, raw_io(r.fsdev, 1000 + i * 10 + 9, 1024, home, READ));
		KEXPECT_EQ(t, home[0], i + 1);
	}
}

} // namespace

KTEST_SUITE(jbd, "jbd", KTEST_LATE, {"journal_loads_and_leaves_a_clean_log", journal_loads_and_leaves_a_clean_log},
	    {"nested_start_gives_the_same_handle", nested_start_gives_the_same_handle},
	    {"a_quarter_and_one_credit_is_too_many", a_quarter_and_one_credit_is_too_many},
	    {"one_credit_per_buffer_and_forget_returns_it", one_credit_per_buffer_and_forget_returns_it},
	    {"commit_escapes_and_a_cut_copy_replays", commit_escapes_and_a_cut_copy_replays},
	    {"many_blocks_take_two_descriptors", many_blocks_take_two_descriptors},
	    {"revokes_fill_whole_revoke_blocks", revokes_fill_whole_revoke_blocks},
	    {"revoked_block_keeps_its_later_contents", revoked_block_keeps_its_later_contents},
	    {"abort_refuses_handles_and_records_the_error", abort_refuses_handles_and_records_the_error},
	    {"write_access_during_commit_freezes_a_copy", write_access_during_commit_freezes_a_copy},
	    {"log_write_errors_abort_the_journal", log_write_errors_abort_the_journal},
	    {"flush_commits_the_running_transaction", flush_commits_the_running_transaction},
	    {"power_cut_replays_one_whole_transaction", power_cut_replays_one_whole_transaction},
	    {"failing_disk_aborts_the_journal", failing_disk_aborts_the_journal},
	    {"four_threads_share_transactions", four_threads_share_transactions});

// The benchmark's commit (kernel/tests/ktest_bench.cpp): one metadata
// buffer changed in a handle, then a forced commit, on RAM disk units.
extern "C" int jbd_bench_commit(u64 *samples, int runs)
{
	struct ktest t = {"bench", "jbd_commit", 0};
	journal_rig r;
	if (!rig_up(&t, r, 1024, 8192))
		return 0;
	struct buffer_head *bh = __getblk(r.fsdev, 300, 1024);
	if (!bh)
		return 0;
	int n = 0;
	for (int i = 0; i < runs && !t.failures; i++) {
		u64 t0 = rdtsc();
		struct journal_handle *h = journal_start(r.journal, 1);
		if (IS_ERR(h))
			break;
		if (journal_get_write_access(h, bh) == 0) {
			bh->data[0] = (char)i;
			set_buffer_uptodate(bh);
			(void)journal_dirty_metadata(h, bh);
		}
		if (journal_stop(h) < 0 || journal_force_commit(r.journal) < 0)
			break;
		samples[n++] = rdtsc() - t0;
	}
	brelse(bh);
	return t.failures ? 0 : n;
}

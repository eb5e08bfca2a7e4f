// The SCSI midlayer and the disk driver on the running kernel, over
// ramhost hosts that each case adds and removes: scans, reads and writes
// through the disk, injected errors and their recovery, the pools and the
// command helpers.
#include "ramhost.h"
#include "../sd.h"
#include <quarn/bio.h>
#include <quarn/blockdev.h>
#include <quarn/completion.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Reads and writes start in make_bio, pass through submit_bio to the disk's queue and come back
// through test_bio_end, which wakes the waiter in run_bio. Cases that use the fixture call setup,
// which adds a host and looks up unit 0 and its disk, and end with teardown, which also copes with
// a setup that stopped halfway. Errors are planted with ramhost_inject before the read they should
// hit. Results are judged by the data, by the host's per-opcode and reset counters and by captured
// log text. Counters also include commands sent during the scan, so several cases compare against
// a value taken beforehand.
EXTERN_C_BEGIN
int scsi_sgpool_index(unsigned nents);
// Takes an index from scsi_sgpool_index. The pool case passes it only sizes that have a pool, not
// the -1 that 129 entries give.
const char *scsi_sgpool_name(int index);
EXTERN_C_END

namespace {

// The inode and the block device share one allocation, so a single kfree releases both and the
// pointer between them cannot outlive either.
struct test_bdev {
	struct inode inode;
	struct block_device bdev;
};

// Builds a block device for the whole disk by hand, without opening it. The caller owns the result
// and frees it with kfree; the disk itself is only pointed to.
struct test_bdev *bdev_of(struct gendisk *disk)
{
	auto *t = static_cast<struct test_bdev *>(kzalloc(sizeof(struct test_bdev), GFP_KERNEL));
	t->bdev.dev_number = MKDEV(disk->major, disk->minor_base);
	t->bdev.inode = &t->inode;
	// Capacity counts 512-byte sectors whatever the unit's own block size, so 2048 sectors give an
	// inode size of 1048576 bytes.
	t->inode.i_size = get_capacity(disk) * 512;
	t->bdev.disk = disk;
	// A device that contains itself is a whole disk, not a partition, so sectors are used without
	// an offset.
	t->bdev.contains = &t->bdev;
	mutex_init(&t->bdev.bd_mutex);
	return t;
}

// A bio with its vectors and its completion in one block of memory. The bio is embedded, which
// lets the end handler find the rest from the bio pointer alone.
struct test_bio {
	struct bio bio;
	struct bio_vec vecs[16];
	struct completion done;
	// Meaningful only after done has completed; before that it is the zero from the allocation.
	int error;
};

// Runs when the block layer finishes the bio. The error is stored before the completion is
// signalled, because the waiter reads it, and may free the whole structure, as soon as it wakes.
void test_bio_end(struct bio *bio, int error)
{
	auto *tb = container_of(bio, struct test_bio, bio);
	tb->error = error;
	complete(&tb->done);
}

// Prepares a bio of zeroed pages without sending it. The sector is in 512-byte units, and bytes
// may cover at most 16 pages, the size of the vector array.
struct test_bio *make_bio(struct block_device *bdev, u64 sector, unsigned bytes, unsigned long rw)
{
	auto *tb = static_cast<struct test_bio *>(kzalloc(sizeof(struct test_bio), GFP_KERNEL));
	init_completion(&tb->done);
	// Rounds up to whole pages: with 4096-byte pages, 8192 bytes take 2 and 65536 take 16, which
	// fills the array.
	unsigned n = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	for (unsigned i = 0; i < n; i++) {
		tb->vecs[i].page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		// Full pages except perhaps the last, which gets what is left: 5000 bytes would split into
		// 4096 and 904.
		tb->vecs[i].len = bytes - i * PAGE_SIZE < PAGE_SIZE ? bytes - i * PAGE_SIZE : PAGE_SIZE;
	}
	struct bio *bio = &tb->bio;
	bio->sector = sector;
	bio->bdev = bdev;
	// The bio starts out marked up to date; a failure is reported through the error passed to the
	// end handler.
	bio->flags = 1ul << BIO_UPTODATE;
	bio->rw = rw;
	bio->vec_count = n;
	bio->max_vecs = 16;
	bio->vecs = tb->vecs;
	bio->size = bytes;
	bio->end_io = test_bio_end;
	atomic_set(&bio->refcount, 1);
	return tb;
}

// Call it only once the bio has ended, since its pages and its memory go at once.
void free_bio(struct test_bio *tb)
{
	// Walks all 16 slots; those make_bio did not fill are still null from kzalloc and are passed
	// over.
	for (auto &v : tb->vecs)
		if (v.page)
			__free_page(v.page);
	kfree(tb);
}

char *page_of(struct test_bio *tb, int i) { return static_cast<char *>(page_address(tb->vecs[i].page)); }

// Submits and sleeps until the end handler runs, returning the bio's own error, or -ETIMEDOUT
// after 20 seconds. Cases that swallow a command and use this call first cut the unit's time-out
// to 2 seconds, so that recovery has time to finish within the wait.
int run_bio(struct test_bio *tb)
{
	submit_bio(tb->bio.rw, &tb->bio);
	if (!wait_for_completion_timeout(&tb->done, 20 * HZ))
		return -ETIMEDOUT;
	return tb->error;
}

// A host of its own for a case, with its first unit's disk.
struct fixture {
	struct ramhost *rh;
	// Holds the reference taken by the lookup; teardown gives it back.
	struct scsi_device *sdev;
	// Borrowed from the disk lookup and null if no disk was found, so cases that do I/O test it
	// first.
	struct gendisk *disk;
	struct test_bdev *tb;
};

// Returns false only when the host or its unit is missing. A missing disk still gives true,
// because some cases need just the unit. Call teardown whatever the result.
bool setup(struct ktest *t, struct fixture *f, const struct ramhost_config &cfg)
{
	// Cleared before anything can fail, so that teardown sees null for each part that was not
	// reached.
	memset(f, 0, sizeof(*f));
	f->rh = ramhost_add(&cfg);
	KEXPECT(t, f->rh);
	if (!f->rh)
		return false;
	f->sdev = scsi_device_lookup(f->rh->host, 0, 0, 0);
	KEXPECT(t, f->sdev);
	if (!f->sdev)
		return false;
	// The disk whose parent is the unit, among the numbers sd hands out.
	for (unsigned idx = 0; idx < 64 && !f->disk; idx++) {
		int part;
		// Matching on the parent and not on a fixed name keeps the fixture independent of which
		// number sd gave this disk.
		struct gendisk *g = disk_for_number(MKDEV(sd_major(idx), sd_first_minor(idx)), &part);
		if (g && g->parent_dev == &f->sdev->sdev_gendev)
			f->disk = g;
	}
	if (f->disk)
		f->tb = bdev_of(f->disk);
	return true;
}

// Undoes setup in reverse: the unit's reference is dropped and the block device freed before the
// host that carries them is removed.
void teardown(struct fixture *f)
{
	if (f->sdev)
		scsi_device_put(f->sdev);
	kfree(f->tb);
	if (f->rh)
		ramhost_remove(f->rh);
}

void scan_creates_units_and_disk(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 2048;
	struct fixture f;
	// The messages checked below are printed while the host is being scanned, so the capture has
	// to surround setup itself.
	ktest_capture_start();
	bool ok = setup(t, &f, cfg);
	const char *out = ktest_capture_stop();
	if (ok) {
		KEXPECT_STR_CONTAINS(t, out, "Direct-Access     QUARN    RAMHOST DISK     0001 PQ: 0 ANSI: 5");
		KEXPECT_STR_CONTAINS(t, out, "2048 512-byte hardware sectors (1 MB)");
		KEXPECT_STR_CONTAINS(t, out, "Attached SCSI disk");
		KEXPECT_EQ(t, f.sdev->type, 0);
		KEXPECT_EQ(t, f.sdev->scsi_level, 6);
		KEXPECT_EQ(t, f.sdev->state, SDEV_RUNNING);
		KEXPECT(t, f.disk);
		if (f.disk)
			KEXPECT_EQ(t, get_capacity(f.disk), 2048);
	}
	teardown(&f);
}

// A SCSI-2 unit is probed one number after another. Units 0, 1 and 2 answer, 3 does not and ends
// the scan, so unit 4 stays unknown although it exists.
void scsi2_units_scan_sequentially_until_a_gap(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	cfg.scsi_level = 2; // SCSI-2
	cfg.luns = 0x17;    // 0, 1, 2, 4
	struct fixture f;
	if (setup(t, &f, cfg)) {
		for (unsigned lun = 0; lun < 5; lun++) {
			struct scsi_device *s = scsi_device_lookup(f.rh->host, 0, 0, lun);
			KEXPECT_EQ(t, s != nullptr, lun <= 2);
			if (s)
				scsi_device_put(s);
		}
		// Zero proves that the numbers came from probing and that the list command was not even
		// tried at this level.
		KEXPECT_EQ(t, f.rh->counts[REPORT_LUNS], 0);
	}
	teardown(&f);
}

// The gaps between 0, 3 and 7 would stop a sequential scan after the first unit; finding all three
// shows that the reported list was used.
void report_luns_lists_the_units(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	cfg.luns = 0x89; // 0, 3, 7
	struct fixture f;
	if (setup(t, &f, cfg)) {
		int found = 0;
		for (unsigned lun = 0; lun < 8; lun++) {
			struct scsi_device *s = scsi_device_lookup(f.rh->host, 0, 0, lun);
			if (s) {
				found++;
				scsi_device_put(s);
			}
		}
		KEXPECT_EQ(t, found, 3);
		// One list command serves the whole target; it is not repeated for each unit.
		KEXPECT_EQ(t, f.rh->counts[REPORT_LUNS], 1);
	}
	teardown(&f);
}

void written_data_reads_back_through_the_disk(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 4096;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		struct test_bio *w = make_bio(&f.tb->bdev, 64, 65536, WRITE);
		// Each page gets its own letter, 'a' to 'p', so pages swapped or sent twice would show up
		// in the comparison.
		for (int i = 0; i < 16; i++)
			memset(page_of(w, i), 'a' + i, PAGE_SIZE);
		KEXPECT_EQ(t, run_bio(w), 0);
		// Looks straight into the host's memory, since a write and a read that were wrong in the
		// same way would still agree. Sector 64 is byte 32768 and page 3 starts 12288 further on,
		// at 45056.
		KEXPECT(t, !memcmp(f.rh->store + 64 * 512 + 4096 * 3, page_of(w, 3), PAGE_SIZE));
		struct test_bio *r = make_bio(&f.tb->bdev, 64, 65536, READ);
		KEXPECT_EQ(t, run_bio(r), 0);
		for (int i = 0; i < 16; i++)
			KEXPECT(t, !memcmp(page_of(r, i), page_of(w, i), PAGE_SIZE));
		// A lower bound only, because the 64 KiB may be split and the scan may have read as well.
		KEXPECT(t, f.rh->counts[READ_10] >= 1);
		free_bio(w);
		free_bio(r);
	}
	teardown(&f);
}

// A busy answer puts the command back on the queue without using up its retries, so the read
// succeeds in the end.
void busy_is_requeued_without_a_retry(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		memset(f.rh->store + 8 * 512, 0x5a, 4096);
		struct ramhost_rule rule = {READ_10, 8, 3, RAMHOST_BUSY};
		ramhost_inject(f.rh, &rule);
		int before = atomic_read(&f.sdev->iorequest_cnt);
		struct test_bio *r = make_bio(&f.tb->bdev, 8, 4096, READ);
		KEXPECT_EQ(t, run_bio(r), 0);
		KEXPECT_EQ(t, (unsigned char)page_of(r, 0)[100], 0x5a);
		// Three busy answers and the one that went through make 4 requests to the unit.
		KEXPECT_EQ(t, atomic_read(&f.sdev->iorequest_cnt) - before, 4);
		free_bio(r);
	}
	teardown(&f);
}

// Unlike a busy status from the unit, a busy bus counts against the retries, so six such answers
// in a row end the read with an error.
void bus_busy_uses_up_the_retries(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		// The rule covers exactly the six tries allowed; with five, the last retry would get
		// through and the read would succeed.
		struct ramhost_rule rule = {READ_10, 8, 6, RAMHOST_BUS_BUSY};
		ramhost_inject(f.rh, &rule);
		unsigned long before = f.rh->counts[READ_10];
		struct test_bio *r = make_bio(&f.tb->bdev, 8, 4096, READ);
		ktest_capture_start();
		KEXPECT_EQ(t, run_bio(r), -EIO);
		(void)ktest_capture_stop();
		// The first try and five retries.
		KEXPECT_EQ(t, f.rh->counts[READ_10] - before, 6);
		free_bio(r);
	}
	teardown(&f);
}

void medium_error_ends_the_good_part(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		memset(f.rh->store + 96 * 512, 0x61, 16 * 512);
		// The read covers sectors 96 to 111. Sector 105 lies in its second page, which starts at
		// 104, so the first page is complete before the bad one.
		struct ramhost_rule rule = {READ_10, 105, 1, RAMHOST_CHECK, MEDIUM_ERROR, 0x11, 0};
		ramhost_inject(f.rh, &rule);
		unsigned long before = f.rh->counts[READ_10];
		struct test_bio *r = make_bio(&f.tb->bdev, 96, 8192, READ);
		ktest_capture_start();
		int err = run_bio(r);
		const char *out = ktest_capture_stop();
		// The page before the bad block came; the one holding it failed.
		KEXPECT_EQ(t, err, -EIO);
		// The last byte of the first page, so the good part is known to reach right up to the page
		// boundary.
		KEXPECT_EQ(t, (unsigned char)page_of(r, 0)[4095], 0x61);
		KEXPECT_STR_CONTAINS(t, out, "Medium Error");
		// A medium error is final here: the count shows that the command was not sent again.
		KEXPECT_EQ(t, f.rh->counts[READ_10] - before, 1);
		free_bio(r);
	}
	teardown(&f);
}

void swallowed_command_is_aborted_and_retried(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		// Shortens the wait for the command that gets no answer, so the error handler starts after
		// about 2 seconds.
		f.sdev->timeout = 2 * HZ;
		memset(f.rh->store + 16 * 512, 0x33, 4096);
		struct ramhost_rule rule = {READ_10, 16, 1, RAMHOST_SWALLOW};
		ramhost_inject(f.rh, &rule);
		unsigned saved = scsi_logging_level;
		// The abort message is printed only at a raised error-recovery log level. The setting is
		// global, so the old value is put back before the checks.
		scsi_logging_level = 4 << SCSI_LOG_ERROR_SHIFT;
		struct test_bio *r = make_bio(&f.tb->bdev, 16, 4096, READ);
		ktest_capture_start();
		int err = run_bio(r);
		const char *out = ktest_capture_stop();
		scsi_logging_level = saved;
		KEXPECT_EQ(t, err, 0);
		KEXPECT_EQ(t, (unsigned char)page_of(r, 0)[7], 0x33);
		KEXPECT_STR_CONTAINS(t, out, "aborting cmd:");
		// One successful abort is enough; the retry then finds the rule used up and brings the
		// data.
		KEXPECT_EQ(t, f.rh->abort_calls, 1);
		free_bio(r);
	}
	teardown(&f);
}

// When abort and every level of reset report failure, the error handler has nothing left to try,
// fails the read and takes the unit offline.
void failing_recovery_sets_the_unit_offline(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		f.sdev->timeout = 2 * HZ;
		f.rh->abort_answer = f.rh->device_reset_answer = f.rh->target_reset_answer = FAILED;
		f.rh->bus_reset_answer = f.rh->host_reset_answer = FAILED;
		struct ramhost_rule rule = {READ_10, 16, 1, RAMHOST_SWALLOW};
		ramhost_inject(f.rh, &rule);
		struct test_bio *r = make_bio(&f.tb->bdev, 16, 4096, READ);
		ktest_capture_start();
		int err = run_bio(r);
		const char *out = ktest_capture_stop();
		KEXPECT_EQ(t, err, -EIO);
		KEXPECT_STR_CONTAINS(t, out, "Device offlined - not ready after error recovery");
		KEXPECT_EQ(t, f.sdev->state, SDEV_OFFLINE);
		// The host reset is the last step, so a count of one shows that recovery went through to
		// its end once.
		KEXPECT_EQ(t, f.rh->host_reset_calls, 1);
		// Offline is not a final state: it may be set back to running, which is done here before
		// the host is removed.
		KEXPECT_EQ(t, scsi_device_set_state(f.sdev, SDEV_RUNNING), 0);
		free_bio(r);
	}
	teardown(&f);
}

void read10_refused_falls_back_to_read6(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		memset(f.rh->store + 8 * 512, 0x19, 4096);
		// The rule gives -1 in place of a block number and fires once, so the first READ(10) after
		// this point is refused wherever it reads.
		struct ramhost_rule rule = {READ_10, -1, 1, RAMHOST_CHECK, ILLEGAL_REQUEST, 0x20, 0};
		ramhost_inject(f.rh, &rule);
		struct test_bio *r = make_bio(&f.tb->bdev, 8, 4096, READ);
		ktest_capture_start();
		KEXPECT_EQ(t, run_bio(r), -EIO);
		(void)ktest_capture_stop();
		// The refusal costs this one read, but the unit remembers it and later commands are built
		// in the short form.
		KEXPECT_EQ(t, f.sdev->use_10_for_rw, 0);
		free_bio(r);
		// The next read goes as READ(6).
		r = make_bio(&f.tb->bdev, 8, 4096, READ);
		KEXPECT_EQ(t, run_bio(r), 0);
		// Sector 8 and a length of 8 blocks fit the small address and count fields of READ(6).
		KEXPECT_EQ(t, f.rh->counts[READ_6], 1);
		KEXPECT_EQ(t, (unsigned char)page_of(r, 0)[1], 0x19);
		free_bio(r);
	}
	teardown(&f);
}

// The disk's capacity is kept in 512-byte sectors: 1000 blocks of 4096 bytes become 8000, and 1000
// of 2048 become 4000. A size that is not supported leaves a disk of capacity 0.
void large_sector_sizes_scale_the_capacity(struct ktest *t)
{
	struct row {
		unsigned ss;
		const char *msg;
		u64 capacity;
	} rows[] = {
		{4096, "1000 4096-byte hardware sectors (4 MB)", 8000},
		{2048, "1000 2048-byte hardware sectors (2 MB)", 4000},
		{520, "Unsupported sector size 520.", 0},
	};
	for (const row &r : rows) {
		struct ramhost_config cfg;
		cfg.sector_size = r.ss;
		cfg.store_blocks = 1000;
		struct fixture f;
		ktest_capture_start();
		bool ok = setup(t, &f, cfg);
		const char *out = ktest_capture_stop();
		if (ok && f.disk) {
			KEXPECT_STR_CONTAINS(t, out, r.msg);
			KEXPECT_EQ(t, get_capacity(f.disk), r.capacity);
		}
		// The 520-byte row stops here, as its disk has no sectors to write to.
		if (ok && f.disk && r.capacity) {
			// Sector 16 is byte 8192, which is block 2 at 4096 bytes and block 4 at 2048, so the
			// write starts on a block boundary for both sizes.
			struct test_bio *w = make_bio(&f.tb->bdev, 16, 8192, WRITE);
			memset(page_of(w, 1), 0x77, PAGE_SIZE);
			KEXPECT_EQ(t, run_bio(w), 0);
			// Byte 12288 of the store is the start of the second page, the only one filled with
			// 0x77.
			KEXPECT_EQ(t, f.rh->store[16 * 512 + 4096], 0x77);
			free_bio(w);
		}
		teardown(&f);
	}
}

void very_big_device_uses_16_byte_commands(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 4096;
	// This makes 6442450944 sectors, more than the 32-bit block number of a 10-byte command can
	// hold.
	cfg.capacity = (3ull << 40) / 512; // 3 TiB over a 2 MiB store
	// All ones in the short capacity reply mean that the size does not fit, which makes the driver
	// ask again with the 16-byte form.
	cfg.rc10_all_ones = true;
	struct fixture f;
	ktest_capture_start();
	bool ok = setup(t, &f, cfg);
	const char *out = ktest_capture_stop();
	if (ok && f.disk) {
		KEXPECT_STR_CONTAINS(t, out, "Very big device. Trying to use READ CAPACITY(16).");
		// Sector 4294969344, which is 2048 past the 32-bit limit. If the upper bits were lost, the
		// command would go to sector 2048 instead.
		u64 sector = (2ull << 40) / 512 + 2048;
		struct test_bio *w = make_bio(&f.tb->bdev, sector, 4096, WRITE);
		memset(page_of(w, 0), 0x42, PAGE_SIZE);
		KEXPECT_EQ(t, run_bio(w), 0);
		KEXPECT_EQ(t, f.rh->counts[WRITE_16], 1);
		struct test_bio *r = make_bio(&f.tb->bdev, sector, 4096, READ);
		KEXPECT_EQ(t, run_bio(r), 0);
		KEXPECT_EQ(t, (unsigned char)page_of(r, 0)[9], 0x42);
		free_bio(w);
		free_bio(r);
	}
	teardown(&f);
}

// A table takes the smallest pool that holds it: 8 entries still fit the first, 9 move up to 16
// and 33 to 64. Above 128 there is no pool and the index is -1.
void sg_pools_by_table_size(struct ktest *t)
{
	struct row {
		unsigned nents;
		const char *pool;
	} rows[] = {{1, "sgpool-8"}, {8, "sgpool-8"}, {9, "sgpool-16"}, {33, "sgpool-64"}, {128, "sgpool-128"}};
	for (const row &r : rows)
		KEXPECT(t, !strcmp(scsi_sgpool_name(scsi_sgpool_index(r.nents)), r.pool));
	KEXPECT_EQ(t, scsi_sgpool_index(129), -1);
}

// A command taken outside any host comes from the pool its flags name and
// gives its pool users back when freed: the DMA pool, which no host here
// uses, is made and torn down again each round, and a miscounted user
// trips the pool's own check.
void commands_outside_a_host(struct ktest *t)
{
	static const gfp_t rows[] = {GFP_KERNEL, GFP_KERNEL | __GFP_DMA};
	for (int round = 0; round < 2; round++) {
		for (gfp_t gfp : rows) {
			struct scsi_command *cmd = scsi_allocate_command(gfp);
			KEXPECT(t, cmd);
			if (!cmd)
				continue;
			KEXPECT(t, cmd->sense_buffer);
			// Without a host there is nothing to attach to, so both links must be null and not
			// left over from an earlier use.
			KEXPECT(t, !cmd->request && !cmd->device);
			// Writes the full length of the sense buffer, so one that is too short has a chance to
			// show.
			memset(cmd->sense_buffer, 0x70, SCSI_SENSE_BUFFERSIZE);
			// The flags must be the ones used to allocate, because they name the pool that the
			// command goes back to.
			scsi_free_command(gfp, cmd);
		}
	}
}

void execute_zeroes_what_the_unit_did_not_send(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	struct fixture f;
	if (setup(t, &f, cfg)) {
		unsigned char cmd[6] = {INQUIRY, 0, 0, 0, 96, 0};
		auto *buf = static_cast<unsigned char *>(kmalloc(128, GFP_KERNEL));
		// A pattern that is neither zero nor likely data, to tell cleared bytes from untouched
		// ones.
		memset(buf, 0xee, 128);
		// Shortened only after setup, so that the scan still gets the full inquiry data.
		f.rh->cfg.inquiry_len = 36;
		int res = scsi_execute(f.sdev, cmd, DMA_FROM_DEVICE, buf, 96, nullptr, 10 * HZ, 1, 0);
		KEXPECT_EQ(t, res, 0);
		KEXPECT(t, !memcmp(buf + 8, "QUARN   ", 8));
		// The unit sends bytes 0 to 35 of the 96 asked for. Bytes 36 to 95 must be cleared, while
		// byte 100 lies outside the transfer and keeps its 0xee.
		KEXPECT_EQ(t, buf[36], 0);
		KEXPECT_EQ(t, buf[95], 0);
		KEXPECT_EQ(t, buf[100], 0xee);
		kfree(buf);
	}
	teardown(&f);
}

void mode_select_length_limits(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	struct fixture f;
	if (setup(t, &f, cfg)) {
		auto *buf = static_cast<unsigned char *>(kzalloc(300, GFP_KERNEL));
		struct scsi_mode_data data = {};
		struct scsi_sense_hdr sshdr;
		f.sdev->use_10_for_ms = 0;
		// The 6-byte command has one byte for the length and adds a 4-byte header: 251 + 4 = 255
		// just fits, and 252 + 4 = 256 does not.
		KEXPECT_EQ(t, scsi_mode_select(f.sdev, 1, 0, 8, buf, 251, 10 * HZ, 1, &data, &sshdr), 0);
		KEXPECT_EQ(t, f.rh->counts[MODE_SELECT], 1);
		KEXPECT_EQ(t, scsi_mode_select(f.sdev, 1, 0, 8, buf, 252, 10 * HZ, 1, &data, &sshdr), -EINVAL);
		KEXPECT_EQ(t, scsi_mode_select(f.sdev, 1, 0, 8, buf, 300, 10 * HZ, 1, &data, &sshdr), -EINVAL);
		// Still one, so both long requests were refused before any command was sent.
		KEXPECT_EQ(t, f.rh->counts[MODE_SELECT], 1);
		kfree(buf);
	}
	teardown(&f);
}

void reset_provider_levels(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	struct fixture f;
	if (setup(t, &f, cfg)) {
		// A host reset goes directly to that level without trying the smaller ones first.
		KEXPECT_EQ(t, scsi_reset_provider(f.sdev, SCSI_TRY_RESET_HOST), SUCCESS);
		KEXPECT_EQ(t, f.rh->host_reset_calls, 1);
		KEXPECT_EQ(t, f.rh->device_reset_calls + f.rh->bus_reset_calls, 0);
		// With these two failing, a request for a device reset climbs through target to bus. The
		// bus reset works, so the host count stays at the 1 left by the call above.
		f.rh->device_reset_answer = f.rh->target_reset_answer = FAILED;
		KEXPECT_EQ(t, scsi_reset_provider(f.sdev, SCSI_TRY_RESET_DEVICE), SUCCESS);
		KEXPECT_EQ(t, f.rh->device_reset_calls, 1);
		KEXPECT_EQ(t, f.rh->target_reset_calls, 1);
		KEXPECT_EQ(t, f.rh->bus_reset_calls, 1);
		KEXPECT_EQ(t, f.rh->host_reset_calls, 1);
	}
	teardown(&f);
}

void queue_full_tracking(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	struct fixture f;
	if (setup(t, &f, cfg)) {
		int ret = 0;
		for (int i = 0; i < 11; i++) {
			// Reports within the same 16-tick step count once. Moving the stamp one step back
			// makes every call in this fast loop count as a new report.
			f.sdev->last_queue_full_time = (jiffies >> 4) - 1;
			ret = scsi_track_queue_full(f.sdev, 6);
			if (i < 10)
				KEXPECT_EQ(t, ret, 0);
		}
		// Ten equal reports change nothing and the eleventh acts. A depth of 6 is too low to
		// track, so the unit falls back to the host's default depth and the call returns -1.
		KEXPECT_EQ(t, ret, -1);
		KEXPECT_EQ(t, f.sdev->queue_depth, f.rh->host->cmd_per_lun);
		// A different depth starts the count afresh, so it takes another eleven reports before the
		// depth becomes 16.
		for (int i = 0; i < 11; i++) {
			f.sdev->last_queue_full_time = (jiffies >> 4) - 1;
			ret = scsi_track_queue_full(f.sdev, 16);
		}
		KEXPECT_EQ(t, ret, 16);
		KEXPECT_EQ(t, f.sdev->queue_depth, 16);
	}
	teardown(&f);
}

void host_defaults_and_refusals(struct ktest *t)
{
	// Static storage starts as zeros, so the limits checked below are what scsi_host_alloc puts in
	// for fields left unset.
	static struct scsi_host_template tmpl;
	tmpl.name = "blank";
	tmpl.queuecommand = [](struct scsi_command *, void (*)(struct scsi_command *)) { return 0; };
	tmpl.can_queue = 0;
	struct scsi_host *host = scsi_host_alloc(&tmpl, 0);
	KEXPECT(t, host);
	if (!host)
		return;
	KEXPECT_EQ(t, host->max_sectors, 1024);
	KEXPECT_EQ(t, host->dma_boundary, 0xffffffffu);
	KEXPECT_EQ(t, host->max_host_blocked, 7);
	KEXPECT_EQ(t, host->max_id, 8);
	KEXPECT_EQ(t, host->max_lun, 8);
	KEXPECT_EQ(t, host->max_channel, 0);
	KEXPECT_EQ(t, host->max_cmd_len, 12);
	ktest_capture_start();
	// A host that can queue nothing is refused when it is added, not when it is allocated.
	KEXPECT_EQ(t, scsi_add_host(host, nullptr), -EINVAL);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "blank: can_queue = 0 no longer supported");
	// A host that has only been allocated cannot jump to the deleted state; the three steps after
	// it follow a permitted path.
	KEXPECT_EQ(t, scsi_host_set_state(host, SHOST_DEL), -EINVAL);
	KEXPECT_EQ(t, scsi_host_set_state(host, SHOST_RUNNING), 0);
	KEXPECT_EQ(t, scsi_host_set_state(host, SHOST_RECOVERY), 0);
	KEXPECT_EQ(t, scsi_host_set_state(host, SHOST_CANCEL_RECOVERY), 0);
	// The host was never added, so dropping the allocation's reference is all the cleanup it
	// needs.
	scsi_host_put(host);
	// A failed lookup gives an error pointer, not null, so callers have to test it with the error
	// macros.
	KEXPECT_EQ(t, PTR_ERR(scsi_host_lookup(9999)), -ENXIO);
	KEXPECT(t, !strcmp(scsi_device_type(0x0b), "ASC IT8          "));
	// Types without a name of their own get a fixed text, padded to the same width as the others.
	KEXPECT(t, !strcmp(scsi_device_type(0x13), "Unknown          "));
}

// Setting the current state again is allowed. A blocked unit cannot be quiesced directly; it has
// to go back to running first.
void device_state_machine(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	struct fixture f;
	if (setup(t, &f, cfg)) {
		KEXPECT_EQ(t, scsi_device_set_state(f.sdev, SDEV_RUNNING), 0);
		KEXPECT_EQ(t, scsi_device_set_state(f.sdev, SDEV_BLOCK), 0);
		KEXPECT_EQ(t, scsi_device_set_state(f.sdev, SDEV_QUIESCE), -EINVAL);
		KEXPECT_EQ(t, scsi_device_set_state(f.sdev, SDEV_RUNNING), 0);
		KEXPECT_EQ(t, scsi_device_quiesce(f.sdev), 0);
		KEXPECT_EQ(t, f.sdev->state, SDEV_QUIESCE);
		// Commands from kernel code still run while it is quiesced.
		KEXPECT_EQ(t, scsi_test_unit_ready(f.sdev, 10 * HZ, 1, nullptr), 0);
		scsi_device_resume(f.sdev);
		KEXPECT_EQ(t, f.sdev->state, SDEV_RUNNING);
	}
	teardown(&f);
}

// Two units on one target: blocking the target (or the host, whose
// children are targets) stops both queues; quiescing the target quiesces
// both; each undo brings both back running.
void target_control_reaches_every_unit(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	cfg.luns = 0x3;
	struct fixture f;
	if (setup(t, &f, cfg)) {
		struct scsi_device *other = scsi_device_lookup(f.rh->host, 0, 0, 1);
		KEXPECT(t, other);
		if (other) {
			struct scsi_device *units[] = {f.sdev, other};
			struct scsi_target *starget = scsi_target(f.sdev);
			scsi_target_block(&starget->dev);
			for (auto *u : units) {
				KEXPECT_EQ(t, u->state, SDEV_BLOCK);
				KEXPECT(t, blk_queue_stopped(u->request_queue));
			}
			// Blocked through the target but released through the host, and the other way round
			// below, so both starting points are shown to reach the same units.
			scsi_target_unblock(&f.rh->host->shost_gendev);
			for (auto *u : units) {
				KEXPECT_EQ(t, u->state, SDEV_RUNNING);
				KEXPECT(t, !blk_queue_stopped(u->request_queue));
			}
			scsi_target_block(&f.rh->host->shost_gendev);
			for (auto *u : units)
				KEXPECT_EQ(t, u->state, SDEV_BLOCK);
			scsi_target_unblock(&starget->dev);
			scsi_target_quiesce(starget);
			for (auto *u : units)
				KEXPECT_EQ(t, u->state, SDEV_QUIESCE);
			scsi_target_resume(starget);
			for (auto *u : units)
				KEXPECT_EQ(t, u->state, SDEV_RUNNING);
			scsi_device_put(other);
		}
	}
	teardown(&f);
}

// A unit that is not ready and may be restarted gets a start command from the error handler, and
// the read is then retried. No reset is made on the way.
void start_unit_before_any_reset(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		// The restart depends on this flag, so it has to be set before the read fails.
		f.sdev->allow_restart = 1;
		memset(f.rh->store + 24 * 512, 0x4c, 4096);
		struct ramhost_rule rule = {READ_10, 24, 1, RAMHOST_CHECK, NOT_READY, 0x04, 0x02};
		ramhost_inject(f.rh, &rule);
		unsigned long starts = f.rh->counts[START_STOP];
		struct test_bio *r = make_bio(&f.tb->bdev, 24, 4096, READ);
		KEXPECT_EQ(t, run_bio(r), 0);
		KEXPECT_EQ(t, (unsigned char)page_of(r, 0)[0], 0x4c);
		KEXPECT_EQ(t, f.rh->counts[START_STOP] - starts, 1);
		KEXPECT_EQ(t, f.rh->device_reset_calls + f.rh->bus_reset_calls + f.rh->host_reset_calls, 0);
		free_bio(r);
	}
	teardown(&f);
}

void unit_attention_after_a_bus_reset_is_retried(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		KEXPECT_EQ(t, scsi_reset_provider(f.sdev, SCSI_TRY_RESET_BUS), SUCCESS);
		// The bus reset leaves a mark on the unit that a unit attention is to be expected; the
		// read below uses it up.
		KEXPECT_EQ(t, f.sdev->expect_reset_ua, 1);
		struct ramhost_rule rule = {READ_10, 32, 1, RAMHOST_CHECK, UNIT_ATTENTION, 0x29, 0x02};
		ramhost_inject(f.rh, &rule);
		unsigned long before = f.rh->counts[READ_10];
		struct test_bio *r = make_bio(&f.tb->bdev, 32, 4096, READ);
		ktest_capture_start();
		KEXPECT_EQ(t, run_bio(r), 0);
		const char *out = ktest_capture_stop();
		KEXPECT(t, !strstr(out, "Unit Attention"));
		// The answer with the unit attention and the silent retry make two; no message is logged
		// and the caller sees no error.
		KEXPECT_EQ(t, f.rh->counts[READ_10] - before, 2);
		KEXPECT_EQ(t, f.sdev->expect_reset_ua, 0);
		free_bio(r);
	}
	teardown(&f);
}

void queue_depth_one_keeps_one_in_flight(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		scsi_adjust_queue_depth(f.sdev, 0, 1);
		// The unit holds the first command; the second waits for it. The
		// time-out is out of reach, so the first ends only when the unit
		// completes it, not when the host has held the guest up.
		struct ramhost_rule rule = {READ_10, 40, 1, RAMHOST_SWALLOW};
		ramhost_inject(f.rh, &rule);
		f.sdev->timeout = KTEST_HANG_TICKS;
		struct test_bio *a = make_bio(&f.tb->bdev, 40, 4096, READ);
		// Sectors 40 and 200 are far apart, so the two reads cannot be merged into one request.
		struct test_bio *b = make_bio(&f.tb->bdev, 200, 4096, READ);
		const unsigned long before = f.rh->counts[READ_10];
		submit_bio(READ, &a->bio);
		(void)ktest_wait_until([&] { return READ_ONCE(f.rh->swallowed) != 0; });
		KEXPECT(t, f.rh->swallowed);
		submit_bio(READ, &b->bio);
		msleep(200); // time for the second to go out, were it let through
		KEXPECT_EQ(t, f.sdev->device_busy, 1);
		KEXPECT_EQ(t, f.rh->counts[READ_10] - before, 1);
		// The second read must be neither sent nor failed, just waiting in the queue until the
		// first one ends.
		KEXPECT(t, !completion_done(&b->done));
		ramhost_complete_swallowed(f.rh);
		KEXPECT(t, wait_for_completion_timeout(&a->done, KTEST_HANG_TICKS));
		KEXPECT(t, wait_for_completion_timeout(&b->done, KTEST_HANG_TICKS));
		KEXPECT_EQ(t, a->error, 0);
		KEXPECT_EQ(t, b->error, 0);
		free_bio(a);
		free_bio(b);
	}
	teardown(&f);
}

void long_command_on_a_short_host_is_aborted(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	cfg.max_cmd_len = 12;
	struct fixture f;
	if (setup(t, &f, cfg)) {
		unsigned char cmd[16] = {READ_16};
		// The low byte of the transfer length in a READ(16): one block, which matches the 512-byte
		// buffer.
		cmd[13] = 1;
		auto *buf = static_cast<unsigned char *>(kmalloc(512, GFP_KERNEL));
		unsigned long before = f.rh->counts[READ_16];
		int res = scsi_execute(f.sdev, cmd, DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 1, 0);
		// The command needs 16 bytes and the host takes 12, so the midlayer ends it itself; the
		// unchanged counter shows that it did not reach the host.
		KEXPECT_EQ(t, host_byte(res), DID_ABORT);
		KEXPECT_EQ(t, f.rh->counts[READ_16] - before, 0);
		kfree(buf);
	}
	teardown(&f);
}

// Disks past the 16th take sd's second major, and names go on past sdz.
void twenty_seven_disks_are_named_and_numbered(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 64;
	// Sets bits 0 to 26, one for each of the 27 units. The unit limit has to be raised to 32 as
	// well, since a host's default is 8.
	cfg.luns = (1u << 27) - 1;
	cfg.max_lun = 32;
	struct ramhost *rh = ramhost_add(&cfg);
	KEXPECT(t, rh);
	if (!rh)
		return;
	struct {
		unsigned major, minor;
		const char *name;
	} rows[] = {{8, 0, "sda"}, {8, 240, "sdp"}, {65, 0, "sdq"}, {65, 144, "sdz"}, {65, 160, "sdaa"}};
	int disks = 0;
	for (unsigned lun = 0; lun < 27; lun++) {
		struct scsi_device *s = scsi_device_lookup(rh->host, 0, 0, lun);
		if (s) {
			disks++;
			scsi_device_put(s);
		}
	}
	KEXPECT_EQ(t, disks, 27);
	for (auto &r : rows) {
		// Starts at -1 so that a lookup which does not set it fails the check; the whole disk is
		// part 0.
		int part = -1;
		struct gendisk *g = disk_for_number(MKDEV(r.major, r.minor), &part);
		if (!g || strcmp(g->name, r.name) || part)
			ktest_fail(t, __FILE__, __LINE__, "%u:%u is %s, want %s", r.major, r.minor, g ? g->name : "nothing",
				   r.name);
	}
	ramhost_remove(rh);
}

// Each event sent to a unit becomes one change uevent of its own.
void events_each_become_a_uevent(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	struct fixture f;
	if (setup(t, &f, cfg)) {
		// The sequence number is shared by the whole kernel, so a uevent from elsewhere during the
		// case would be counted too.
		const u64 before = uevent_seqnum;
		sdev_evt_send_simple(f.sdev, SDEV_EVT_MEDIA_CHANGE, GFP_KERNEL);
		sdev_evt_send_simple(f.sdev, SDEV_EVT_MEDIA_CHANGE, GFP_KERNEL);
		(void)ktest_wait_until([&] { return READ_ONCE(uevent_seqnum) >= before + 2; });
		// Leaves time for an unwanted third uevent, which the wait for at least two would miss.
		msleep(50);
		KEXPECT_EQ(t, uevent_seqnum - before, 2ull);
	}
	teardown(&f);
}

// A suspend flushes a write-back cache and quiesces the unit; resume
// brings it back to running and reads go on.
void suspend_then_resume_of_the_disk(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 256;
	// Without a write-back cache there would be nothing to flush and the count below would not
	// move.
	cfg.write_cache = true;
	struct fixture f;
	if (setup(t, &f, cfg) && f.disk) {
		const unsigned long flushes = f.rh->counts[SYNCHRONIZE_CACHE];
		pm_message_t suspend = {2};
		ktest_capture_start();
		KEXPECT_EQ(t, scsi_bus_type.suspend(&f.sdev->sdev_gendev, suspend), 0);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Synchronizing SCSI cache");
		KEXPECT_EQ(t, f.rh->counts[SYNCHRONIZE_CACHE] - flushes, 1ul);
		KEXPECT_EQ(t, f.sdev->state, SDEV_QUIESCE);
		KEXPECT_EQ(t, scsi_bus_type.resume(&f.sdev->sdev_gendev), 0);
		KEXPECT_EQ(t, f.sdev->state, SDEV_RUNNING);
		struct test_bio *r = make_bio(&f.tb->bdev, 0, 4096, READ);
		KEXPECT_EQ(t, run_bio(r), 0);
		free_bio(r);
	}
	teardown(&f);
}

// With the host full, a unit that has work waits on the host's starved
// list and runs as soon as the command in flight completes.
void a_starved_unit_runs_on_the_next_completion(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 1024;
	cfg.luns = 0x3;
	// One slot for the whole host, so a single command held by unit 0 is enough to shut out unit
	// 1.
	cfg.can_queue = 1;
	struct fixture f;
	struct scsi_device *s1 = nullptr;
	struct test_bdev *tb1 = nullptr;
	// The second unit is looked up only if the first has its disk; otherwise both pointers stay
	// null, the body is skipped and the cleanup still works.
	if (setup(t, &f, cfg) && f.disk && (s1 = scsi_device_lookup(f.rh->host, 0, 0, 1))) {
		for (unsigned idx = 0; idx < 64 && !tb1; idx++) {
			int part;
			struct gendisk *g = disk_for_number(MKDEV(sd_major(idx), sd_first_minor(idx)), &part);
			if (g && g->parent_dev == &s1->sdev_gendev)
				tb1 = bdev_of(g);
		}
		KEXPECT(t, tb1);
	}
	if (tb1) {
		f.sdev->timeout = 30 * HZ; // no recovery meanwhile
		// Both units share one store, so data placed here is what the read through unit 1 must
		// return.
		memset(f.rh->store + 32 * 512, 0x44, 4096);
		struct ramhost_rule rule = {READ_10, 16, 1, RAMHOST_SWALLOW};
		ramhost_inject(f.rh, &rule);
		struct test_bio *r0 = make_bio(&f.tb->bdev, 16, 4096, READ);
		submit_bio(READ, &r0->bio);
		(void)ktest_wait_until([&] { return READ_ONCE(f.rh->swallowed) != 0; });
		KEXPECT(t, f.rh->swallowed);
		struct test_bio *r1 = make_bio(&tb1->bdev, 32, 4096, READ);
		submit_bio(READ, &r1->bio);
		(void)ktest_wait_until([&] { return !list_empty(&s1->starved_entry); });
		KEXPECT(t, !list_empty(&s1->starved_entry));
		KEXPECT(t, !completion_done(&r1->done));
		ramhost_complete_swallowed(f.rh);
		KEXPECT(t, wait_for_completion_timeout(&r0->done, KTEST_HANG_TICKS));
		KEXPECT(t, wait_for_completion_timeout(&r1->done, KTEST_HANG_TICKS));
		KEXPECT_EQ(t, r0->error, 0);
		KEXPECT_EQ(t, r1->error, 0);
		KEXPECT_EQ(t, (unsigned char)page_of(r1, 0)[9], 0x44);
		// The unit has to leave the list once it has run, or it would still be taken for starved.
		KEXPECT(t, list_empty(&s1->starved_entry));
		free_bio(r0);
		free_bio(r1);
	}
	if (s1)
		scsi_device_put(s1);
	kfree(tb1);
	teardown(&f);
}

} // namespace

// The cases are local to this namespace and run only through this table, so a new one has to be
// added here too.
KTEST_SUITE(scsi, "scsi", KTEST_LATE,
	    {"scan_creates_units_and_disk", scan_creates_units_and_disk},
	    {"scsi2_units_scan_sequentially_until_a_gap", scsi2_units_scan_sequentially_until_a_gap},
	    {"report_luns_lists_the_units", report_luns_lists_the_units},
	    {"written_data_reads_back_through_the_disk", written_data_reads_back_through_the_disk},
	    {"busy_is_requeued_without_a_retry", busy_is_requeued_without_a_retry},
	    {"bus_busy_uses_up_the_retries", bus_busy_uses_up_the_retries},
	    {"medium_error_ends_the_good_part", medium_error_ends_the_good_part},
	    {"swallowed_command_is_aborted_and_retried", swallowed_command_is_aborted_and_retried},
	    {"failing_recovery_sets_the_unit_offline", failing_recovery_sets_the_unit_offline},
	    {"read10_refused_falls_back_to_read6", read10_refused_falls_back_to_read6},
	    {"large_sector_sizes_scale_the_capacity", large_sector_sizes_scale_the_capacity},
	    {"very_big_device_uses_16_byte_commands", very_big_device_uses_16_byte_commands},
	    {"sg_pools_by_table_size", sg_pools_by_table_size},
	    {"commands_outside_a_host", commands_outside_a_host},
	    {"execute_zeroes_what_the_unit_did_not_send", execute_zeroes_what_the_unit_did_not_send},
	    {"mode_select_length_limits", mode_select_length_limits},
	    {"reset_provider_levels", reset_provider_levels},
	    {"queue_full_tracking", queue_full_tracking},
	    {"host_defaults_and_refusals", host_defaults_and_refusals},
	    {"device_state_machine", device_state_machine},
	    {"target_control_reaches_every_unit", target_control_reaches_every_unit},
	    {"start_unit_before_any_reset", start_unit_before_any_reset},
	    {"unit_attention_after_a_bus_reset_is_retried", unit_attention_after_a_bus_reset_is_retried},
	    {"queue_depth_one_keeps_one_in_flight", queue_depth_one_keeps_one_in_flight},
	    {"long_command_on_a_short_host_is_aborted", long_command_on_a_short_host_is_aborted},
	    {"twenty_seven_disks_are_named_and_numbered", twenty_seven_disks_are_named_and_numbered},
	    {"events_each_become_a_uevent", events_each_become_a_uevent},
	    {"suspend_then_resume_of_the_disk", suspend_then_resume_of_the_disk},
	    {"a_starved_unit_runs_on_the_next_completion", a_starved_unit_runs_on_the_next_completion});

// The test image's request-based memory disk. It takes requests from its
// queue like a SCSI disk's driver, answers a few SCSI commands, and ends
// every request from the block softirq.
#include "reqdisk.h"
#include <quarn/bio.h>
#include <quarn/elevator.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/blockdev.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

// Turns each configuration into a disk whose contents lie in vmalloc memory, with a request queue
// and a gendisk on top. The request hook takes requests off the queue, copies data at once and
// leaves the result in the request's completion words; the softirq step reads them, ends the
// request and runs the queue again. Packet commands arrive through the ioctl or the bsg node and
// share that path. Log, counters and switches in the unit let a test see and steer what happened.
int reqdisk_major;
// The slot number is also the disk's number and fixes its minors. Slots change without a lock, so
// adding and removing units must not overlap.
static struct reqdisk *units[16];
static char reqdisk_option[256];

// Only stores the text: units need allocations and a major number, which reqdisk_init sees to
// later. Text beyond 255 characters is cut off.
static int __init reqdisk_setup(char *str)
{
	strlcpy(reqdisk_option, str, sizeof(reqdisk_option));
	return 1;
}
__setup("reqdisk=", reqdisk_setup);

extern "C" struct reqdisk *reqdisk_unit(int index)
{
	return index >= 0 && index < (int)ARRAY_SIZE(units) ? units[index] : nullptr;
}

// Keeps the first REQDISK_LOG entries and drops later ones; setting nlog to 0 starts the log
// afresh.
static void reqdisk_note(struct reqdisk *rd, unsigned char op, struct request *rq)
{
	if (rd->nlog >= REQDISK_LOG)
		return;
	rd->log[rd->nlog++] = {op, rq->sector, (unsigned)rq->sectors_left, rq->flags, rq->phys_segments};
}

// Status byte 2 (check condition) with ILLEGAL REQUEST in fixed-format sense.
static int reqdisk_check_condition(struct request *rq)
{
	if (rq->sense) {
		unsigned char *s = static_cast<unsigned char *>(rq->sense);
		memset(s, 0, 18);
		s[0] = 0x70;
		s[2] = 0x05;
		// The additional length counts the bytes after byte 7: 8 + 10 gives the 18 reported in
		// sense_length.
		s[7] = 10;
		rq->sense_length = 18;
	}
	return 2;
}

// Copies between the disk and a request's bios; write: to the disk.
static void reqdisk_copy_bios(struct reqdisk *rd, struct request *rq, u64 byte_off, unsigned long max_bytes, bool write)
{
	unsigned long done = 0;
	for (struct bio *bio = rq->bio_head; bio && done < max_bytes; bio = bio->next) {
		// Starts at vec_index, as vectors before it are already finished. With max_bytes 6144 and
		// two 4096-byte vectors, the first gives 4096 bytes and the second 2048.
		for (int i = bio->vec_index; i < bio->vec_count && done < max_bytes; i++) {
			struct bio_vec *v = &bio->vecs[i];
			unsigned long n = v->len;
			if (n > max_bytes - done)
				n = max_bytes - done;
			char *buf = (char *)page_address(v->page) + v->offset;
			// Lets a test check that bounce_limit kept higher pages away from the driver.
			if (page_to_pfn(v->page) > rd->max_pfn_seen)
				rd->max_pfn_seen = page_to_pfn(v->page);
			if (write)
				memcpy(rd->data + byte_off + done, buf, n);
			else
				memcpy(buf, rd->data + byte_off + done, n);
			done += n;
		}
	}
}

// SCSI fields are big-endian: 512 is stored as 00 00 02 00.
static void put_be32(unsigned char *p, u32 v)
{
	p[0] = v >> 24;
	p[1] = v >> 16;
	p[2] = v >> 8;
	p[3] = v;
}
static u32 get_be32(const unsigned char *p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Copies reply bytes into a packet command's buffer (its bios or data).
static void reqdisk_reply(struct request *rq, const void *src, unsigned len)
{
	if (len > rq->data_length)
		len = rq->data_length;
	if (rq->bio_head) {
		unsigned done = 0;
		for (struct bio *bio = rq->bio_head; bio && done < len; bio = bio->next)
			for (int i = bio->vec_index; i < bio->vec_count && done < len; i++) {
				struct bio_vec *v = &bio->vecs[i];
				unsigned n = v->len < len - done ? v->len : len - done;
				memcpy((char *)page_address(v->page) + v->offset, (const char *)src + done, n);
				done += n;
			}
	} else if (rq->data) {
		memcpy(rq->data, src, len);
	}
	// What stays in data_length is the residue: a 96-byte INQUIRY buffer takes the 36-byte reply
	// and leaves 60.
	rq->data_length -= len;
}

static int reqdisk_packet(struct reqdisk *rd, struct request *rq)
{
	const unsigned char *cdb = rq->command;
	const unsigned ss = rd->cfg.sector_size;
	// The capacity is kept in 512-byte sectors but commands count logical blocks: 104 sectors at
	// 4096 bytes are 13 blocks.
	const u64 blocks = (rd->cfg.sectors * 512) / ss;
	reqdisk_note(rd, cdb[0], rq);
	switch (cdb[0]) {
	case 0x00: // TEST UNIT READY
		return 0;
	case 0x12: { // INQUIRY
		unsigned char inq[36] = {};
		inq[2] = 5;
		inq[3] = 2;
		// Additional length: 36 bytes in all, less the 5 up to and including this one.
		inq[4] = 31;
		memcpy(inq + 8, "QUARN   ", 8);
		memcpy(inq + 16, "reqdisk         ", 16);
		memcpy(inq + 32, "1.0 ", 4);
		reqdisk_reply(rq, inq, sizeof(inq));
		return 0;
	}
	case 0x25: { // READ CAPACITY(10)
		unsigned char cap[8];
		// The command reports the last block's address, not the count: 12 for a disk of 13 blocks.
		put_be32(cap, (u32)(blocks - 1));
		put_be32(cap + 4, ss);
		reqdisk_reply(rq, cap, sizeof(cap));
		return 0;
	}
	case 0x28: // READ(10)
	case 0x2a: { // WRITE(10)
		u64 lba = get_be32(cdb + 2);
		unsigned n = (unsigned)cdb[7] << 8 | cdb[8];
		// lba is 64 bits wide, so the sum cannot wrap; a transfer ending exactly at the last block
		// passes.
		if (lba + n > blocks)
			return reqdisk_check_condition(rq);
		unsigned long bytes = (unsigned long)n * ss;
		// The command block's length may exceed the buffer supplied; the smaller one decides.
		if (bytes > rq->data_length)
			bytes = rq->data_length;
		if (rq->bio_head)
			reqdisk_copy_bios(rd, rq, lba * ss, bytes, cdb[0] == 0x2a);
		else if (rq->data)
			cdb[0] == 0x2a ? memcpy(rd->data + lba * ss, rq->data, bytes) : memcpy(rq->data, rd->data + lba * ss, bytes);
		rq->data_length -= bytes;
		return 0;
	}
	case 0x35: // SYNCHRONIZE CACHE
		return rd->cfg.fail_flush ? reqdisk_check_condition(rq) : 0;
	default:
		return reqdisk_check_condition(rq);
	}
}

// The softirq step: ends the request with what the hook found.
static void reqdisk_softirq_done(struct request *rq)
{
	// Read before the request is ended, because rq may be gone afterwards while the queue is still
	// needed.
	struct request_queue *q = rq->queue;
	int status = (int)(long)rq->completion_word[0];
	if (blk_fs_request(rq)) {
		(void)blk_end_request(rq, status ? -EIO : 0, blk_rq_bytes(rq));
	} else {
		// A packet command's submitter gets the SCSI status itself, beside the plain -EIO.
		rq->error_status = status;
		(void)blk_end_request(rq, status ? -EIO : 0, (unsigned)(long)rq->completion_word[1]);
	}
	// What waited behind it (a barrier's next step, a full tag map) goes now.
	blk_run_queue(q);
}

static void reqdisk_request(struct request_queue *q)
{
	auto *rd = static_cast<struct reqdisk *>(q->driver_data);
	// Counted before the hold test, so runs that take nothing count too.
	rd->hook_calls++;
	if (rd->hold)
		return;
	struct request *rq;
	while ((rq = elv_next_request(q))) {
		if (blk_queue_tagged(q)) {
			// Non-zero means no tag is free: the request stays queued and the loop stops until a
			// completion runs the queue again. Starting a tag also dequeues the request, hence the
			// explicit dequeue only in the other branch.
			if (blk_queue_start_tag(q, rq))
				break;
		} else {
			elv_dequeue_request(q, rq);
		}
		int status = 0;
		if (blk_fs_request(rq)) {
			u64 off = rq->done_sector * 512;
			unsigned long bytes = rq->done_sectors_left * 512;
			// A barrier without data has nothing to copy and is logged as a flush.
			if (blk_barrier_rq(rq) && !bytes) {
				reqdisk_note(rd, 0x35, rq);
			} else if (off + bytes > rd->cfg.sectors * 512) {
				// A range past the end becomes -EIO in the softirq step and leaves no log entry.
				status = 2;
			} else {
				reqdisk_note(rd, rq_data_dir(rq) ? 0x2a : 0x28, rq);
				reqdisk_copy_bios(rd, rq, off, bytes, rq_data_dir(rq));
			}
		} else if (blk_pc_request(rq)) {
			// Summed before the command runs, since reqdisk_packet lowers data_length. Ending the
			// request with the full sum finishes its bios even when the reply was short.
			unsigned long bio_bytes = 0;
			for (struct bio *bio = rq->bio_head; bio; bio = bio->next)
				bio_bytes += bio->size;
			rq->completion_word[1] = (void *)bio_bytes;
			status = reqdisk_packet(rd, rq);
		}
		rq->completion_word[0] = (void *)(long)status;
		blk_complete_request(rq);
	}
}

// Returns 0 to let a request through, 1 to kill it and 2 to defer it. Only the starting sector is
// compared, and -1 switches a rule off.
static int reqdisk_prep(struct request_queue *q, struct request *rq)
{
	auto *rd = static_cast<struct reqdisk *>(q->driver_data);
	if (!blk_fs_request(rq))
		return 0;
	if (rd->cfg.kill_sector >= 0 && rq->sector == (u64)rd->cfg.kill_sector)
		return 1;
	if (rd->cfg.defer_sector >= 0 && rq->sector == (u64)rd->cfg.defer_sector && rd->defers_left > 0) {
		// Counting down ends the deferral: with "defer=8:2" the third attempt goes through.
		rd->defers_left--;
		return 2;
	}
	return 0;
}

// Rewrites the block layer's flush request as a packet command, so it reaches reqdisk_packet,
// where fail_flush can make it fail.
static void reqdisk_prepare_flush(struct request_queue *q, struct request *rq)
{
	rq->type = REQ_TYPE_BLOCK_PC;
	memset(rq->command, 0, BLK_MAX_CDB);
	rq->command[0] = 0x35;
	rq->command_length = 10;
}

static int reqdisk_drain_needed(struct request *rq) { return blk_pc_request(rq); }

// Packet commands go the way a SCSI disk's would.
static long reqdisk_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct gendisk *disk = file->f_path.dentry->d_inode->i_bdev->disk;
	return scsi_cmd_ioctl(file, disk->queue, disk, cmd, arg);
}

static const struct block_device_operations reqdisk_ops = {
	.unlocked_ioctl = reqdisk_ioctl,
};

extern "C" struct reqdisk *reqdisk_add(const struct reqdisk_config *cfg)
{
	int index = 0;
	while (index < (int)ARRAY_SIZE(units) && units[index])
		index++;
	if (index == (int)ARRAY_SIZE(units))
		return nullptr;
	// Zeroed memory lets the fail path tell which parts exist.
	auto *rd = static_cast<struct reqdisk *>(kzalloc(sizeof(struct reqdisk), GFP_KERNEL));
	if (!rd)
		return nullptr;
	rd->cfg = *cfg;
	rd->index = index;
	rd->defers_left = cfg->defer_times;
	irq_spin_lock_init(&rd->lock);
	rd->data = static_cast<unsigned char *>(vmalloc(cfg->sectors * 512));
	if (!rd->data)
		goto fail;
	memset(rd->data, 0, cfg->sectors * 512);
	rd->queue = blk_init_queue(reqdisk_request, &rd->lock);
	if (!rd->queue)
		goto fail;
	// The hooks find their unit through driver_data, so it must be set before any request can
	// arrive.
	rd->queue->driver_data = rd;
	blk_queue_hardsect_size(rd->queue, cfg->sector_size);
	blk_queue_softirq_done(rd->queue, reqdisk_softirq_done);
	blk_queue_prep_rq(rd->queue, reqdisk_prep);
	if (cfg->max_sectors)
		blk_queue_max_sectors(rd->queue, cfg->max_sectors);
	if (cfg->max_segments) {
		blk_queue_max_phys_segments(rd->queue, cfg->max_segments);
		blk_queue_max_hw_segments(rd->queue, cfg->max_segments);
	}
	if (cfg->bounce_limit)
		blk_queue_bounce_limit(rd->queue, cfg->bounce_limit);
	if (cfg->bidi)
		set_bit(QUEUE_FLAG_BIDI, &rd->queue->flags);
	// A refused barrier mode, like refused tags or a missing bsg node, only warns; the unit still
	// comes up.
	if (blk_queue_ordered(rd->queue, cfg->barrier, cfg->flush ? reqdisk_prepare_flush : nullptr))
		printk(KERN_WARNING "reqdisk%d: barrier mode %#x refused\n", index, cfg->barrier);
	if (cfg->drain) {
		void *buf = kzalloc(cfg->drain, GFP_KERNEL);
		// The queue keeps the drain buffer when it accepts it; otherwise it is freed here.
		if (!buf || blk_queue_dma_drain(rd->queue, reqdisk_drain_needed, buf, cfg->drain))
			kfree(buf);
	}
	if (cfg->tags) {
		spin_lock_irq(&rd->lock);
		int err = blk_queue_init_tags(rd->queue, cfg->tags, nullptr);
		spin_unlock_irq(&rd->lock);
		if (err)
			printk(KERN_WARNING "reqdisk%d: no tags (%d)\n", index, err);
	}
	rd->disk = alloc_disk(REQDISK_MINORS);
	if (!rd->disk)
		goto fail;
	rd->disk->major = reqdisk_major;
	rd->disk->minor_base = index * REQDISK_MINORS;
	snprintf(rd->disk->name, sizeof(rd->disk->name), "reqdisk%d", index);
	rd->disk->ops = &reqdisk_ops;
	rd->disk->queue = rd->queue;
	rd->disk->private_data = rd;
	set_capacity(rd->disk, cfg->sectors);
	// Slot, capacity and operations are in place before add_disk, which makes the disk reachable.
	// No failure after this point leads to fail, so the slot never needs undoing there.
	units[index] = rd;
	add_disk(rd->disk);
	if (int err = bsg_register_queue(rd->queue, &rd->disk->dev, rd->disk->name, nullptr); err)
		printk(KERN_WARNING "reqdisk%d: no bsg node (%d)\n", index, err);
	return rd;
fail:
	if (rd->queue)
		blk_cleanup_queue(rd->queue);
	vfree(rd->data);
	kfree(rd);
	return nullptr;
}

// The order matters: the ways in go first, then the queue, and the data last, because a request
// still running copies to or from it. The caller's pointer is dead afterwards.
extern "C" void reqdisk_remove(struct reqdisk *rd)
{
	units[rd->index] = nullptr;
	bsg_unregister_queue(rd->queue);
	del_gendisk(rd->disk);
	put_disk(rd->disk);
	blk_cleanup_queue(rd->queue);
	vfree(rd->data);
	kfree(rd);
}

// "sectors=104,ss=4096,tags=16,barrier=0x31,flush,bidi,defer=8:2,kill=16,bounce=16,drain=64"
static void reqdisk_parse_unit(char *spec, struct reqdisk_config *cfg)
{
	char *item;
	while ((item = strsep(&spec, ","))) {
		char *val = strchr(item, '=');
		if (val)
			*val++ = 0;
		// A key without a value counts as 1, so "flush" alone switches it on. Unknown keys are
		// ignored; bounce is given in MiB, so 16 becomes 16 << 20.
		unsigned long long v = val ? simple_strtoull(val, nullptr, 0) : 1;
		if (!strcmp(item, "sectors"))
			cfg->sectors = v;
		else if (!strcmp(item, "ss"))
			cfg->sector_size = v;
		else if (!strcmp(item, "tags"))
			cfg->tags = v;
		else if (!strcmp(item, "barrier"))
			cfg->barrier = v;
		else if (!strcmp(item, "flush"))
			cfg->flush = v;
		else if (!strcmp(item, "bidi"))
			cfg->bidi = v;
		else if (!strcmp(item, "kill"))
			cfg->kill_sector = v;
		else if (!strcmp(item, "bounce"))
			cfg->bounce_limit = v << 20;
		else if (!strcmp(item, "drain"))
			cfg->drain = v;
		else if (!strcmp(item, "defer")) {
			// In "8:2" the number parser stops at the colon and yields sector 8; the part behind
			// it gives 2 times, or 1 if absent.
			char *times = val ? strchr(val, ':') : nullptr;
			cfg->defer_sector = v;
			cfg->defer_times = times ? simple_strtoul(times + 1, nullptr, 0) : 1;
		}
	}
}

static int __init reqdisk_init(void)
{
	int major = register_blkdev(0, "reqdisk");
	if (major < 0)
		return major;
	reqdisk_major = major;
	char *rest = reqdisk_option;
	// Without the option a single unit with the header's defaults appears: 8192 sectors, 4 MiB.
	if (!*rest) {
		struct reqdisk_config cfg;
		reqdisk_add(&cfg);
		return 0;
	}
	char *unit;
	while ((unit = strsep(&rest, ";"))) {
		struct reqdisk_config cfg;
		reqdisk_parse_unit(unit, &cfg);
		// A refused unit does not stop the ones after it.
		if (!reqdisk_add(&cfg))
			printk(KERN_WARNING "reqdisk: unit refused\n");
	}
	return 0;
}
device_initcall(reqdisk_init);

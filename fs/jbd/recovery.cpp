// Recovery: three passes over the log from its tail. The scan finds the
// last whole transaction, the revoke pass collects revoke records, the
// replay pass writes every logged block that no later revoke covers to its
// home location.
#include <quarn/errno.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>
#include <quarn/sched.h>

// Drives jbd_recovery_pass() over the same stretch of log with one shared jbd_recovery_info. The
// scan sets end_transaction, and the later passes stop at that id and report an error if they end
// anywhere else. The revoke pass fills the journal's revoke table, which replay asks about each
// tag, so the passes can't be reordered. jbd_skip_recovery() runs the scan alone, to find the next
// transaction id without replaying anything. Log fields are big-endian and are copied out
// bytewise, so their alignment does not matter.
static inline u32 be32_at(const void *data, unsigned off)
{
	u32 v;
	__builtin_memcpy(&v, (const u8 *)data + off, 4);
	return jbd_be32(v);
}

// The log is a ring over j_first up to but not including j_last. With 1 and 1024, block 1024
// becomes 1 and 1030 becomes 7. It subtracts once, so a step must stay shorter than the ring.
static void wrap(struct jbd_journal *journal, unsigned long *block)
{
	if (*block >= journal->j_last)
		*block -= journal->j_last - journal->j_first;
}

// Tags of a descriptor block: how many, or each one through fn.
template <typename Fn> static int for_each_tag(const void *data, int blocksize, Fn &&fn)
{
	unsigned off = sizeof(struct jbd_header);
	int n = 0;
	// Stops when no whole tag fits, so a block lacking a last-tag flag is not read past its end.
	while (off + sizeof(struct jbd_block_tag) <= (unsigned)blocksize) {
		u32 home = be32_at(data, off), flags = be32_at(data, off + 4);
		n++;
		// A negative value from fn ends the walk and is returned in place of the count.
		if (int err = fn(home, flags); err < 0)
			return err;
		// A tag without the same-UUID flag has a UUID behind it: the first tag is at 12, so the
		// second is at 12 + 8 + 16 = 36.
		off += sizeof(struct jbd_block_tag);
		if (!(flags & JBD_FLAG_SAME_UUID))
			off += JBD_UUID_SIZE;
		if (flags & JBD_FLAG_LAST_TAG)
			break;
	}
	return n;
}

static int replay_descriptor(struct jbd_journal *journal, const void *data, u32 sequence,
			     struct jbd_recovery_info *info, unsigned long *next, int *result)
{
	return for_each_tag(data, journal->j_blocksize, [&](u32 home, u32 flags) -> int {
		// The log position moves on before anything can fail or be skipped, so that each later tag
		// still pairs with its own logged block.
		unsigned long io_block = (*next)++;
		wrap(journal, next);
		struct buffer_head *obh;
		int err = jbd_read_log_block(journal, io_block, &obh);
		// A failed read is remembered in *result, but the walk continues so that the other blocks
		// still get home.
		if (err < 0) {
			*result = err;
			printk(KERN_ERR "JBD: IO error %d recovering block %ld in log\n", err, (long)io_block);
			return 0;
		}
		if (jbd_test_revoke(journal, home, sequence)) {
			jbd_release_log_block(obh);
			info->nr_revoke_hits++;
			return 0;
		}
		err = jbd_replay_home_block(journal, home, jbd_log_block_data(obh), flags & JBD_FLAG_ESCAPE);
		jbd_release_log_block(obh);
		// Out of memory is the one replay error that ends the pass; others are noted in *result.
		if (err == -ENOMEM) {
			printk(KERN_ERR "JBD: Out of memory during recovery.\n");
			return err;
		}
		if (err < 0) {
			// a home block beyond the file system's device
			*result = err;
			printk(KERN_ERR "JBD: IO error %d recovering block %ld in log\n", err, (long)io_block);
			return 0;
		}
		info->nr_replays++;
		return 0;
	});
}

static int scan_revoke_block(struct jbd_journal *journal, const void *data, u32 sequence,
			     struct jbd_recovery_info *info)
{
	// The byte count includes the 16-byte header, so 20 means one record. A larger value than the
	// block size would send the loop past the buffer.
	u32 used = be32_at(data, sizeof(struct jbd_header));
	if (used < sizeof(struct jbd_revoke_header) || used > (u32)journal->j_blocksize)
		return -EIO;
	for (unsigned off = sizeof(struct jbd_revoke_header); off + 4 <= used; off += 4) {
		if (int err = jbd_set_revoke(journal, be32_at(data, off), sequence); err < 0)
			return err;
		info->nr_revokes++;
	}
	return 0;
}

int jbd_recovery_pass(struct jbd_journal *journal, struct jbd_recovery_info *info, int pass)
{
	const struct jbd_superblock *sb = journal->j_superblock;
	u32 next_commit_id = jbd_be32(sb->tail_sequence);
	unsigned long next_log_block = jbd_be32(sb->tail_block);
	int result = 0;
	if (pass == JBD_PASS_SCAN)
		info->first_transaction = next_commit_id;

	for (;;) {
		cond_resched();
		if (pass != JBD_PASS_SCAN && tid_geq(next_commit_id, info->end_transaction))
			break;
		struct buffer_head *bh;
		if (int err = jbd_read_log_block(journal, next_log_block, &bh); err < 0)
			return err;
		next_log_block++;
		wrap(journal, &next_log_block);
		const void *data = jbd_log_block_data(bh);
		// The normal end of the log: a block left from an earlier lap carries another id, and an
		// unused one lacks the magic.
		if (be32_at(data, 0) != JBD_MAGIC || be32_at(data, 8) != next_commit_id) {
			jbd_release_log_block(bh);
			break;
		}
		u32 type = be32_at(data, 4);
		int err = 0;
		bool stop = false;
		switch (type) {
		case JBD_DESCRIPTOR_BLOCK:
			if (pass != JBD_PASS_REPLAY) {
				// Outside replay the logged blocks are only stepped over. A descriptor in block 1
				// with two tags leaves next_log_block at 2, plus 2 is 4, where the commit block
				// sits.
				next_log_block += for_each_tag(data, journal->j_blocksize, [](u32, u32) { return 0; });
				wrap(journal, &next_log_block);
			} else {
				err = replay_descriptor(journal, data, next_commit_id, info, &next_log_block, &result);
			}
			break;
		case JBD_COMMIT_BLOCK:
			// Only a commit block moves the id on, so a transaction cut short before its commit is
			// never counted as whole.
			next_commit_id++;
			break;
		case JBD_REVOKE_BLOCK:
			if (pass == JBD_PASS_REVOKE)
				err = scan_revoke_block(journal, data, next_commit_id, info);
			break;
		default:
			stop = true;
		}
		jbd_release_log_block(bh);
		if (err < 0)
			return err;
		if (stop)
			break;
	}

	if (pass == JBD_PASS_SCAN) {
		// The first id without a commit block: if 7 and 8 committed and 9 was cut short, this is
		// 9, and the later passes handle 7 and 8.
		info->end_transaction = next_commit_id;
	} else if (next_commit_id != info->end_transaction) {
		printk(KERN_ERR "JBD: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_id,
		       info->end_transaction);
		if (!result)
			result = -EIO;
	}
	return result;
}

int jbd_recover(struct jbd_journal *journal)
{
	const struct jbd_superblock *sb = journal->j_superblock;
	// Zero marks an empty log and reads the same in either byte order.
	if (!sb->tail_block) {
		journal->j_transaction_sequence = jbd_be32(sb->tail_sequence) + 1;
		return 0;
	}
	struct jbd_recovery_info info = {};
	int err = jbd_recovery_pass(journal, &info, JBD_PASS_SCAN);
	if (!err)
		err = jbd_recovery_pass(journal, &info, JBD_PASS_REVOKE);
	if (!err)
		err = jbd_recovery_pass(journal, &info, JBD_PASS_REPLAY);
	// Stale commit blocks further on can never match the next ids.
	journal->j_transaction_sequence = info.end_transaction + 1;
	// Done after a failed pass too: the records describe the old log, and revoke_table_destroy()
	// insists on empty buckets.
	jbd_clear_revoke(journal);
	// Replay only dirtied the home blocks; this writes them out. An error from the passes takes
	// precedence over one from the flush.
	int flushed = jbd_flush_fs_device(journal);
	return err ? err : flushed;
}

int jbd_skip_recovery(struct jbd_journal *journal)
{
	struct jbd_recovery_info info = {};
	int err = jbd_recovery_pass(journal, &info, JBD_PASS_SCAN);
	if (err) {
		printk(KERN_ERR "JBD: error %d scanning journal\n", err);
		// A failed scan gives no usable end, so the id just moves on by one.
		journal->j_transaction_sequence++;
	} else {
		journal->j_transaction_sequence = info.end_transaction + 1;
	}
	journal->j_tail = 0;
	return err;
}

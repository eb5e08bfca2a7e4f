// Revoking blocks under a handle, cancelling revokes on reuse, and writing
// a committing transaction's revoke records into the log.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bio.h>
#include "jbd_internal.h"

// Keeps a revoke in two places, the buffer's revoked and revokevalid flags and a record in the
// journal's current table. journal_revoke() sets both, and jbd_cancel_revoke() takes both back
// when the block is used under a handle again, relying on the flags to save a table search.
// jbd_write_revoke_records() drains the table that is not current into log blocks, so
// jbd_switch_revoke_table() has to come first.
int journal_revoke(struct journal_handle *handle, unsigned long blocknr, struct buffer_head *bh_in)
{
	struct jbd_transaction *t = handle->h_transaction;
	struct jbd_journal *journal = t->t_journal;
	if (!journal_set_features(journal, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE))
		BUG();
	struct buffer_head *bh = bh_in;
	if (!bh)
		bh = __find_get_block(journal->j_fs_dev, blocknr, journal->j_blocksize);
	if (bh) {
		// A second revoke without a cancel in between is refused. Only a reference taken by the
		// lookup above is dropped; the caller keeps its own.
		if (!J_EXPECT(!buffer_revoked(bh), KERN_ERR "inconsistent data on disk\n")) {
			if (!bh_in)
				brelse(bh);
			return -EIO;
		}
		set_buffer_revoked(bh);
		set_buffer_revokevalid(bh);
		if (bh_in)
			(void)journal_forget(handle, bh_in);
		else
			brelse(bh);
	}
	return jbd_insert_revoke_record(journal, blocknr, t->t_tid);
}

int jbd_cancel_revoke(struct journal_handle *handle, struct journal_head *jh)
{
	struct jbd_journal *journal = handle->h_transaction->t_journal;
	struct buffer_head *bh = jh2bh(jh);
	bool need_cancel;
	// A valid flag answers by itself. Without it, for instance when the block was not cached at
	// the time of journal_revoke(), the table must be searched; from here on the flag counts as
	// valid.
	if (test_set_buffer_revokevalid(bh)) {
		need_cancel = test_clear_buffer_revoked(bh);
	} else {
		need_cancel = true;
		clear_buffer_revoked(bh);
	}
	int did = 0;
	if (need_cancel) {
		if (struct jbd_revoke_record *record = jbd_find_revoke_record(journal, bh->blocknr)) {
			{
				// jbd_find_revoke_record() takes and drops this lock itself, so it is taken anew
				// for the unlinking.
				spin_guard g(journal->j_revoke_lock);
				list_del(&record->hash);
			}
			jbd_free_revoke_record(record);
			did = 1;
		}
	}
	// Another cached alias of the same block is not revoked either.
	if (need_cancel) {
		struct buffer_head *bh2 = __find_get_block(bh->bdev, bh->blocknr, bh->size);
		if (bh2) {
			if (bh2 != bh)
				clear_buffer_revoked(bh2);
			__brelse(bh2);
		}
	}
	return did;
}

static void flush_revoke_block(struct jbd_journal *journal, struct journal_head *descriptor, unsigned offset)
{
	struct buffer_head *bh = jh2bh(descriptor);
	// Aborted: commit lets go of the block with the rest of its log list.
	if (is_journal_aborted(journal))
		return;
	auto *header = (struct jbd_revoke_header *)bh->data;
	// Bytes in use including the header, which is how scan_revoke_block() finds the end of the
	// records.
	header->used_bytes = jbd_be32(offset);
	set_buffer_jwrite(bh);
	mark_buffer_dirty(bh);
	ll_rw_block(SWRITE, 1, &bh);
}

static void write_one_revoke_record(struct jbd_journal *journal, struct jbd_transaction *t,
				    struct journal_head **descriptorp, unsigned *offsetp,
				    struct jbd_revoke_record *record)
{
	if (is_journal_aborted(journal))
		return;
	struct journal_head *descriptor = *descriptorp;
	unsigned offset = *offsetp;
	// In a 4096-byte block the 16-byte header leaves room for 1020 records; the 1021st finds
	// offset at 4096 and opens a new block.
	if (descriptor && offset == (unsigned)journal->j_blocksize) {
		flush_revoke_block(journal, descriptor, offset);
		descriptor = nullptr;
	}
	if (!descriptor) {
		descriptor = jbd_get_descriptor_buffer(journal);
		if (!descriptor)
			return;
		struct buffer_head *bh = jh2bh(descriptor);
		auto *header = (struct jbd_header *)bh->data;
		header->magic = jbd_be32(JBD_MAGIC);
		header->block_type = jbd_be32(JBD_REVOKE_BLOCK);
		header->sequence = jbd_be32(t->t_tid);
		// The buffer's state lock is taken outside j_list_lock. Filing the block on BJ_LogCtl
		// hands it to the commit along with the transaction's other log blocks.
		jbd_lock_bh_state(bh);
		spin_lock(&journal->j_list_lock);
		jbd_file_buffer(descriptor, t, BJ_LogCtl);
		spin_unlock(&journal->j_list_lock);
		jbd_unlock_bh_state(bh);
		offset = sizeof(struct jbd_revoke_header);
		*descriptorp = descriptor;
	}
	u32 be = jbd_be32((u32)record->blocknr);
	memcpy(jh2bh(descriptor)->data + offset, &be, 4);
	*offsetp = offset + 4;
	*descriptorp = descriptor;
}

void jbd_write_revoke_records(struct jbd_journal *journal, struct jbd_transaction *t)
{
	// The table that is not current holds the committing transaction's records. Inserts and
	// lookups go through j_revoke to the other one, so this walk takes no lock.
	struct jbd_revoke_table *table =
		journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1] : journal->j_revoke_table[0];
	struct journal_head *descriptor = nullptr;
	unsigned offset = 0;
	for (int i = 0; i < table->hash_size; i++) {
		struct list_head *bucket = &table->hash_table[i];
		while (!list_empty(bucket)) {
			auto *record = list_entry(bucket->next, struct jbd_revoke_record, hash);
			write_one_revoke_record(journal, t, &descriptor, &offset, record);
			// Records are unlinked and freed even if the journal has aborted and nothing was
			// written, so the table is empty for the next switch.
			list_del(&record->hash);
			jbd_free_revoke_record(record);
		}
	}
	// The last block is usually only part full and has not been sent by the loop.
	if (descriptor)
		flush_revoke_block(journal, descriptor, offset);
}

// Commit: the running transaction closed, its ordered data written home,
// its revoke records and metadata copied into the log behind descriptor
// blocks, then the commit block, then its buffers handed to checkpointing.
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "jbd_internal.h"

static void journal_end_buffer_io_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

static void submit_batch(struct buffer_head **wbuf, int *bufs)
{
	for (int i = 0; i < *bufs; i++) {
		struct buffer_head *bh = wbuf[i];
		lock_buffer(bh);
		clear_buffer_dirty(bh);
		set_buffer_uptodate(bh);
		bh->end_io = journal_end_buffer_io_sync;
	}
	jbd_submit_writes(wbuf, *bufs);
	*bufs = 0;
}

// Data buffers, locked and cleaned here, complete through the buffer
// cache's synchronous completion (which drops the reference taken for them).
static void submit_data(struct buffer_head **wbuf, int *bufs)
{
	for (int i = 0; i < *bufs; i++) {
		wbuf[i]->end_io = end_buffer_write_sync;
		(void)submit_bh(WRITE, wbuf[i]);
	}
	*bufs = 0;
}

// The ordered data of the transaction written (or already being written)
// home; returns after submitting, the waits come next.
static void write_out_data(struct jbd_journal *journal, struct jbd_transaction *t, int *err)
{
	int bufs = 0;
	struct buffer_head **wbuf = journal->j_wbuf;
	cond_resched();
	spin_lock(&journal->j_list_lock);
	while (t->t_sync_datalist) {
		struct journal_head *jh = t->t_sync_datalist;
		struct buffer_head *bh = jh2bh(jh);
		bool locked = false;
		get_bh(bh);
		if (buffer_dirty(bh)) {
			if (!test_set_buffer_locked(bh)) {
				locked = true;
			} else {
				spin_unlock(&journal->j_list_lock);
				submit_data(wbuf, &bufs);
				lock_buffer(bh);
				locked = true;
				spin_lock(&journal->j_list_lock);
			}
		}
		if (!jbd_trylock_bh_state(bh)) {
			spin_unlock(&journal->j_list_lock);
			yield();
			jbd_lock_bh_state(bh);
			spin_lock(&journal->j_list_lock);
		}
		if (!buffer_jbd(bh) || bh2jh(bh) != jh || jh->b_transaction != t || jh->b_jlist != BJ_SyncData) {
			jbd_unlock_bh_state(bh);
			if (locked)
				unlock_buffer(bh);
			spin_unlock(&journal->j_list_lock);
			jbd_release_data_buffer(bh);
			spin_lock(&journal->j_list_lock);
			continue;
		}
		if (locked && test_clear_buffer_dirty(bh)) {
			wbuf[bufs++] = bh;
			jbd_file_buffer(jh, t, BJ_Locked);
			jbd_unlock_bh_state(bh);
			if (bufs == journal->j_wbufsize) {
				spin_unlock(&journal->j_list_lock);
				submit_data(wbuf, &bufs);
				spin_lock(&journal->j_list_lock);
			}
		} else if (!locked && buffer_locked(bh)) {
			jbd_file_buffer(jh, t, BJ_Locked);
			jbd_unlock_bh_state(bh);
			put_bh(bh);
		} else {
			if (!buffer_uptodate(bh))
				*err = -EIO;
			jbd_unfile_buffer(jh);
			jbd_unlock_bh_state(bh);
			if (locked)
				unlock_buffer(bh);
			journal_remove_journal_head(bh);
			// ours, and the one the head's removal left
			put_bh(bh);
			put_bh(bh);
		}
		if (need_resched()) {
			spin_unlock(&journal->j_list_lock);
			cond_resched();
			spin_lock(&journal->j_list_lock);
		}
	}
	spin_unlock(&journal->j_list_lock);
	submit_data(wbuf, &bufs);
}

static void wait_for_data(struct jbd_journal *journal, struct jbd_transaction *t, int *err)
{
	spin_lock(&journal->j_list_lock);
	while (t->t_locked_list) {
		struct journal_head *jh = t->t_locked_list->b_tprev;
		struct buffer_head *bh = jh2bh(jh);
		get_bh(bh);
		if (buffer_locked(bh)) {
			spin_unlock(&journal->j_list_lock);
			wait_on_buffer(bh);
			spin_lock(&journal->j_list_lock);
		}
		if (!buffer_uptodate(bh)) {
			*err = -EIO;
			spin_unlock(&journal->j_list_lock);
			if (struct page *page = bh->page) {
				lock_page(page);
				SetPageError(page);
				if (page->mapping)
					mapping_set_error(page->mapping, -EIO);
				unlock_page(page);
			}
			spin_lock(&journal->j_list_lock);
		}
		if (!jbd_trylock_bh_state(bh)) {
			spin_unlock(&journal->j_list_lock);
			jbd_lock_bh_state(bh);
			spin_lock(&journal->j_list_lock);
		}
		if (buffer_jbd(bh) && bh2jh(bh) == jh && jh->b_jlist == BJ_Locked) {
			jbd_unfile_buffer(jh);
			jbd_unlock_bh_state(bh);
			journal_remove_journal_head(bh);
			put_bh(bh);
		} else {
			jbd_unlock_bh_state(bh);
		}
		spin_unlock(&journal->j_list_lock);
		jbd_release_data_buffer(bh);
		cond_resched();
		spin_lock(&journal->j_list_lock);
	}
	spin_unlock(&journal->j_list_lock);
}

// The log copy of one metadata buffer; bit 0 escaped, bit 1 copied out.
static int jbd_write_metadata_buffer(struct jbd_transaction *t, struct journal_head *jh_in,
				     struct journal_head **jh_out, unsigned long blocknr)
{
	struct jbd_journal *journal = t->t_journal;
	struct buffer_head *bh_in = jh2bh(jh_in);
	BUG_ON(!buffer_jbddirty(bh_in));
	struct buffer_head *new_bh;
	while (!(new_bh = alloc_buffer_head(GFP_NOFS)))
		yield();
	int done_copy_out = 0, do_escape = 0;
	jbd_lock_bh_state(bh_in);
repeat:
	struct page *new_page;
	char *src;
	if (jh_in->b_frozen_data) {
		done_copy_out = 1;
		src = jh_in->b_frozen_data;
	} else {
		src = bh_in->data;
	}
	u32 first;
	memcpy(&first, src, 4);
	if (first == jbd_be32(JBD_MAGIC)) {
		do_escape = 1;
		if (!jh_in->b_frozen_data) {
			// Escaping changes the copy, never the live buffer.
			jbd_unlock_bh_state(bh_in);
			char *copy;
			while (!(copy = (char *)__kmalloc(bh_in->size, GFP_NOFS)))
				yield();
			jbd_lock_bh_state(bh_in);
			if (jh_in->b_frozen_data) {
				kfree(copy);
				goto repeat;
			}
			memcpy(copy, bh_in->data, bh_in->size);
			jh_in->b_frozen_data = copy;
			src = copy;
			done_copy_out = 1;
		}
		memset(src, 0, 4);
	}
	new_page = virt_to_page(src);
	set_bh_page(new_bh, new_page, offset_in_page(src));
	jbd_unlock_bh_state(bh_in);
	new_bh->state = 0;
	atomic_set(&new_bh->count, 1);
	new_bh->size = bh_in->size;
	new_bh->bdev = journal->j_dev;
	new_bh->blocknr = blocknr;
	set_buffer_mapped(new_bh);
	set_buffer_dirty(new_bh);
	struct journal_head *new_jh = journal_add_journal_head(new_bh);
	*jh_out = new_jh;
	spin_lock(&journal->j_list_lock);
	jbd_file_buffer(jh_in, t, BJ_Shadow);
	spin_unlock(&journal->j_list_lock);
	jbd_file_buffer(new_jh, t, BJ_IO);
	return do_escape | (done_copy_out << 1);
}

// A temporary log copy is done: its head and buffer head go.
static void free_log_copy(struct buffer_head *bh)
{
	struct journal_head *jh = bh2jh(bh);
	jbd_unfile_buffer(jh);
	journal_put_journal_head(jh);
	put_bh(bh);
	BUG_ON(atomic_read(&bh->count) != 0);
	free_buffer_head(bh);
}

static void write_commit_block(struct jbd_journal *journal, struct jbd_transaction *t, int *err)
{
	struct journal_head *descriptor = jbd_get_descriptor_buffer(journal);
	if (!descriptor) {
		*err = -EIO;
		return;
	}
	struct buffer_head *bh = jh2bh(descriptor);
	auto *header = (struct jbd_header *)bh->data;
	header->magic = jbd_be32(JBD_MAGIC);
	header->block_type = jbd_be32(JBD_COMMIT_BLOCK);
	header->sequence = jbd_be32(t->t_tid);
	mark_buffer_dirty(bh);
	bool barrier = journal->j_flags & JBD_BARRIER;
	if (barrier)
		set_buffer_ordered(bh);
	int ret = sync_dirty_buffer(bh);
	if (barrier)
		clear_buffer_ordered(bh);
	if (ret == -EOPNOTSUPP && barrier) {
		char name[BDEVNAME_SIZE];
		printk(KERN_WARNING "JBD: barrier-based sync failed on %s - disabling barriers\n", bdevname(journal->j_dev, name));
		{
			spin_guard g(journal->j_state_lock);
			journal->j_flags &= ~JBD_BARRIER;
		}
		set_buffer_uptodate(bh);
		mark_buffer_dirty(bh);
		ret = sync_dirty_buffer(bh);
	}
	if (ret == -EIO || !buffer_uptodate(bh))
		*err = -EIO;
	journal_put_journal_head(descriptor);
	put_bh(bh);
}

// Closes the running transaction to new handles and waits for the open
// ones to stop. Returns it, locked, with j_state_lock held.
static struct jbd_transaction *lock_running_transaction(struct jbd_journal *journal)
{
	BUG_ON(!journal->j_running_transaction || journal->j_committing_transaction);
	struct jbd_transaction *t = journal->j_running_transaction;
	spin_lock(&journal->j_state_lock);
	t->t_state = T_LOCKED;
	spin_lock(&t->t_handle_lock);
	while (t->t_updates) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
		if (t->t_updates) {
			spin_unlock(&t->t_handle_lock);
			spin_unlock(&journal->j_state_lock);
			schedule();
			spin_lock(&journal->j_state_lock);
			spin_lock(&t->t_handle_lock);
		}
		finish_wait(&journal->j_wait_updates, &wait);
	}
	spin_unlock(&t->t_handle_lock);
	BUG_ON(t->t_outstanding_credits > journal->j_max_transaction_buffers);
	return t;
}

// Buffers reserved but never changed go to whoever wants them next; their
// committed copies are dropped. Under j_state_lock.
static void release_reserved_buffers(struct jbd_journal *journal, struct jbd_transaction *t)
{
	while (t->t_reserved_list) {
		struct journal_head *jh = t->t_reserved_list;
		struct buffer_head *bh = jh2bh(jh);
		if (jh->b_committed_data) {
			jbd_lock_bh_state(bh);
			kfree(jh->b_committed_data);
			jh->b_committed_data = nullptr;
			jbd_unlock_bh_state(bh);
		}
		jbd_refile_buffer_locked(journal, jh);
	}
}

// Makes t the committing transaction, so that new handles start the next
// one from here on; drops j_state_lock, taken by the caller.
static void start_committing(struct jbd_journal *journal, struct jbd_transaction *t)
{
	t->t_state = T_FLUSH;
	journal->j_committing_transaction = t;
	journal->j_running_transaction = nullptr;
	t->t_log_start = journal->j_head;
	wake_up(&journal->j_wait_transaction_locked);
	spin_unlock(&journal->j_state_lock);
}

// The descriptor block being filled with tags, and the batch of log
// writes it heads.
struct descriptor_fill {
	struct journal_head *descriptor;
	int bufs;
	char *tagp;
	int space_left;
	bool first_tag;
	struct jbd_block_tag *tag;
};

// Opens a descriptor block for t's next batch: its header written, filed
// as log control, first in the batch. False when no block can be had.
static bool open_descriptor(struct jbd_journal *journal, struct jbd_transaction *t, struct descriptor_fill *f)
{
	BUG_ON(f->bufs);
	f->descriptor = jbd_get_descriptor_buffer(journal);
	if (!f->descriptor)
		return false;
	struct buffer_head *dbh = jh2bh(f->descriptor);
	auto *header = (struct jbd_header *)dbh->data;
	header->magic = jbd_be32(JBD_MAGIC);
	header->block_type = jbd_be32(JBD_DESCRIPTOR_BLOCK);
	header->sequence = jbd_be32(t->t_tid);
	f->tagp = dbh->data + sizeof(struct jbd_header);
	f->space_left = (int)dbh->size - (int)sizeof(struct jbd_header);
	f->first_tag = true;
	set_buffer_jwrite(dbh);
	set_buffer_dirty(dbh);
	journal->j_wbuf[f->bufs++] = dbh;
	spin_lock(&journal->j_list_lock);
	jbd_file_buffer(f->descriptor, t, BJ_LogCtl);
	spin_unlock(&journal->j_list_lock);
	return true;
}

// Writes jh's tag into the open descriptor: its home block, whether its log
// copy was escaped, and the journal's identity after the first tag.
static void add_tag(struct jbd_journal *journal, struct descriptor_fill *f, struct journal_head *jh, int flags)
{
	u32 tag_flag = (flags & 1) ? JBD_FLAG_ESCAPE : 0;
	if (!f->first_tag)
		tag_flag |= JBD_FLAG_SAME_UUID;
	f->tag = (struct jbd_block_tag *)f->tagp;
	f->tag->block_number = jbd_be32((u32)jh2bh(jh)->blocknr);
	f->tag->tag_flags = jbd_be32(tag_flag);
	f->tagp += sizeof(*f->tag);
	f->space_left -= sizeof(*f->tag);
	if (f->first_tag) {
		memcpy(f->tagp, journal->j_uuid, JBD_UUID_SIZE);
		f->tagp += JBD_UUID_SIZE;
		f->space_left -= JBD_UUID_SIZE;
		f->first_tag = false;
	}
}

// Writes every metadata buffer of t into the log behind descriptor blocks,
// a batch at a time; on an aborted journal the rest are refiled unwritten.
static void write_metadata_to_log(struct jbd_journal *journal, struct jbd_transaction *t)
{
	struct descriptor_fill f = {};
	while (t->t_buffers) {
		struct journal_head *jh = t->t_buffers;
		if (is_journal_aborted(journal)) {
			jbd_refile_buffer_locked(journal, jh);
			if (!t->t_buffers) {
				submit_batch(journal->j_wbuf, &f.bufs);
				f.descriptor = nullptr;
			}
			continue;
		}
		if (!f.descriptor && !open_descriptor(journal, t, &f)) {
			journal_abort(journal, -EIO);
			continue;
		}
		unsigned long blocknr;
		if (int e = jbd_next_log_block(journal, &blocknr); e < 0) {
			journal_abort(journal, e);
			continue;
		}
		t->t_outstanding_credits--;
		get_bh(jh2bh(jh));
		set_buffer_jwrite(jh2bh(jh));
		struct journal_head *new_jh;
		int flags = jbd_write_metadata_buffer(t, jh, &new_jh, blocknr);
		set_buffer_jwrite(jh2bh(new_jh));
		journal->j_wbuf[f.bufs++] = jh2bh(new_jh);
		add_tag(journal, &f, jh, flags);
		if (f.bufs == journal->j_wbufsize || !t->t_buffers ||
		    f.space_left < (int)(sizeof(struct jbd_block_tag) + JBD_UUID_SIZE)) {
			f.tag->tag_flags |= jbd_be32(JBD_FLAG_LAST_TAG);
			submit_batch(journal->j_wbuf, &f.bufs);
			cond_resched();
			f.descriptor = nullptr;
		}
	}
}

// Waits for the log copies to reach the log, frees them and moves their
// originals to the forget list; a failed write sets *err to -EIO.
static void wait_for_log_copies(struct jbd_journal *journal, struct jbd_transaction *t, int *err)
{
	while (t->t_iobuf_list) {
		struct buffer_head *bh = jh2bh(t->t_iobuf_list->b_tprev);
		if (buffer_locked(bh)) {
			wait_on_buffer(bh);
			continue;
		}
		if (need_resched()) {
			cond_resched();
			continue;
		}
		if (!buffer_uptodate(bh))
			*err = -EIO;
		clear_buffer_jwrite(bh);
		free_log_copy(bh);

		struct journal_head *jh = t->t_shadow_list->b_tprev;
		bh = jh2bh(jh);
		clear_buffer_jwrite(bh);
		BUG_ON(!buffer_jbddirty(bh));
		jbd_lock_bh_state(bh);
		spin_lock(&journal->j_list_lock);
		jbd_file_buffer(jh, t, BJ_Forget);
		spin_unlock(&journal->j_list_lock);
		jbd_unlock_bh_state(bh);
		wake_up_bit(&bh->state, BH_Unshadow);
		__brelse(bh);
	}
	BUG_ON(t->t_shadow_list);
}

// Waits for the descriptor and revoke blocks and lets them go; a failed
// write sets *err to -EIO.
static void wait_for_log_control(struct jbd_journal *journal, struct jbd_transaction *t, int *err)
{
	while (t->t_log_list) {
		struct buffer_head *bh = jh2bh(t->t_log_list->b_tprev);
		if (buffer_locked(bh)) {
			wait_on_buffer(bh);
			continue;
		}
		if (!buffer_uptodate(bh))
			*err = -EIO;
		clear_buffer_jwrite(bh);
		struct journal_head *jh = bh2jh(bh);
		jbd_lock_bh_state(bh);
		spin_lock(&journal->j_list_lock);
		jbd_unfile_buffer(jh);
		spin_unlock(&journal->j_list_lock);
		jbd_unlock_bh_state(bh);
		journal_put_journal_head(jh);
		__brelse(bh); // the descriptor's own, from getblk
	}
}

// One buffer of the forget list: its frozen copy becomes the committed
// one, and it joins t's checkpoint list while it is still to be written
// home, or leaves the journal. Called with j_list_lock and its state lock
// held; drops the state lock.
static void checkpoint_forgotten_buffer(struct jbd_journal *journal, struct jbd_transaction *t,
					struct journal_head *jh, struct buffer_head *bh)
{
	BUG_ON(jh->b_transaction != t && jh->b_transaction != journal->j_running_transaction);
	if (jh->b_committed_data) {
		kfree(jh->b_committed_data);
		jh->b_committed_data = jh->b_frozen_data;
		jh->b_frozen_data = nullptr;
	} else if (jh->b_frozen_data) {
		kfree(jh->b_frozen_data);
		jh->b_frozen_data = nullptr;
	}
	jbd_remove_checkpoint(jh);
	if (test_clear_buffer_freed(bh))
		clear_buffer_jbddirty(bh);
	if (buffer_jbddirty(bh)) {
		jbd_insert_checkpoint(jh, t);
		jbd_refile_buffer(jh);
		jbd_unlock_bh_state(bh);
		return;
	}
	BUG_ON(buffer_dirty(bh));
	jbd_refile_buffer(jh);
	if (!jh->b_transaction) {
		jbd_unlock_bh_state(bh);
		journal_remove_journal_head(bh);
		spin_unlock(&journal->j_list_lock);
		jbd_release_buffer_page(bh);
		spin_lock(&journal->j_list_lock);
	} else {
		jbd_unlock_bh_state(bh);
	}
}

// Empties t's forget list into its checkpoint list. Returns with
// j_state_lock and j_list_lock held and the list empty.
static void checkpoint_forget_list(struct jbd_journal *journal, struct jbd_transaction *t)
{
	BUG_ON(t->t_sync_datalist || t->t_buffers || t->t_checkpoint_list || t->t_iobuf_list ||
	       t->t_shadow_list || t->t_log_list);
restart_loop:
	spin_lock(&journal->j_list_lock);
	while (t->t_forget) {
		struct journal_head *jh = t->t_forget;
		struct buffer_head *bh = jh2bh(jh);
		spin_unlock(&journal->j_list_lock);
		jbd_lock_bh_state(bh);
		spin_lock(&journal->j_list_lock);
		checkpoint_forgotten_buffer(journal, t, jh, bh);
		if (need_resched()) {
			spin_unlock(&journal->j_list_lock);
			cond_resched();
			spin_lock(&journal->j_list_lock);
		}
	}
	spin_unlock(&journal->j_list_lock);
	spin_lock(&journal->j_state_lock);
	spin_lock(&journal->j_list_lock);
	if (t->t_forget) {
		spin_unlock(&journal->j_list_lock);
		spin_unlock(&journal->j_state_lock);
		goto restart_loop;
	}
}

// Marks t finished and hands it to the checkpoint ring, or drops it when
// nothing is left to write home; wakes those waiting for the commit. Called
// with j_state_lock and j_list_lock held; drops both.
static void finish_commit(struct jbd_journal *journal, struct jbd_transaction *t)
{
	BUG_ON(t->t_state != T_COMMIT || journal->j_committing_transaction != t);
	t->t_state = T_FINISHED;
	journal->j_commit_sequence = t->t_tid;
	journal->j_committing_transaction = nullptr;
	spin_unlock(&journal->j_state_lock);
	if (!t->t_checkpoint_list && !t->t_checkpoint_io_list) {
		jbd_drop_transaction(journal, t);
	} else if (!journal->j_checkpoint_transactions) {
		journal->j_checkpoint_transactions = t;
		t->t_cpnext = t->t_cpprev = t;
	} else {
		struct jbd_transaction *first = journal->j_checkpoint_transactions;
		t->t_cpnext = first;
		t->t_cpprev = first->t_cpprev;
		t->t_cpnext->t_cpprev = t;
		t->t_cpprev->t_cpnext = t;
	}
	spin_unlock(&journal->j_list_lock);
	wake_up_all(&journal->j_wait_done_commit);
}

// Commits the running transaction: closes it, writes its ordered data home,
// its revoke records and metadata into the log and the commit block behind
// them, then hands its buffers to the checkpoint. An I/O error aborts the
// journal.
void jbd_commit_transaction(struct jbd_journal *journal)
{
	int err = 0, data_err = 0;

	// A flushed log records its new tail before new blocks are used.
	if (journal->j_flags & JBD_FLUSHED)
		jbd_update_superblock(journal, 1);

	struct jbd_transaction *t = lock_running_transaction(journal);
	release_reserved_buffers(journal, t);
	spin_lock(&journal->j_list_lock);
	jbd_clean_checkpoint_list(journal);
	spin_unlock(&journal->j_list_lock);
	jbd_switch_revoke_table(journal);
	start_committing(journal, t);

	// Ordered data reaches its home first.
	write_out_data(journal, t, &data_err);
	wait_for_data(journal, t, &data_err);
	if (data_err) {
		char name[BDEVNAME_SIZE];
		printk(KERN_WARNING "JBD: Detected IO errors while flushing file data on %s\n",
		       bdevname(journal->j_fs_dev, name));
	}

	jbd_write_revoke_records(journal, t);
	BUG_ON(t->t_sync_datalist);
	spin_lock(&journal->j_state_lock);
	t->t_state = T_COMMIT;
	spin_unlock(&journal->j_state_lock);
	BUG_ON(t->t_nr_buffers > t->t_outstanding_credits);

	write_metadata_to_log(journal, t);
	wait_for_log_copies(journal, t, &err);
	wait_for_log_control(journal, t, &err);
	if (!is_journal_aborted(journal))
		write_commit_block(journal, t, &err);
	if (err)
		journal_abort(journal, err);

	checkpoint_forget_list(journal, t);
	finish_commit(journal, t);
}

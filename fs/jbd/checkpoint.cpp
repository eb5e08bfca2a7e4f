// Checkpointing: committed metadata written to its home locations, so
// that the log tail can move and its space be reused.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/bio.h>
#include "jbd_internal.h"

// Tracks which committed buffers still have to be written home and frees log space once they are.
// A journal head waits on its transaction's t_checkpoint_list, moves to t_checkpoint_io_list when
// its write is batched, and leaves when it is found clean; a finished transaction with both lists
// empty is dropped. jbd_wait_for_log_space drives this through jbd_do_checkpoint, and
// jbd_cleanup_log_tail then moves the tail up to the oldest transaction left. j_list_lock guards
// the lists and is taken after a buffer's state lock, so code already holding it may only try the
// state lock, and must look again after dropping it.
static void cp_list_add(struct journal_head **list, struct journal_head *jh)
{
	if (!*list) {
		jh->b_cpnext = jh->b_cpprev = jh;
	} else {
		// The new head goes between the tail and the old first entry and then becomes the first,
		// so the first entry's b_cpprev is the oldest one.
		jh->b_cpnext = *list;
		jh->b_cpprev = (*list)->b_cpprev;
		jh->b_cpprev->b_cpnext = jh;
		(*list)->b_cpprev = jh;
	}
	*list = jh;
}

// A head can be on the checkpoint list of one transaction only, so the commit code calls
// jbd_remove_checkpoint before this.
void jbd_insert_checkpoint(struct journal_head *jh, struct jbd_transaction *t)
{
	struct buffer_head *bh = jh2bh(jh);
	BUG_ON(!buffer_dirty(bh) && !buffer_jbddirty(bh));
	BUG_ON(jh->b_cp_transaction);
	jh->b_cp_transaction = t;
	cp_list_add(&t->t_checkpoint_list, jh);
}

void jbd_drop_transaction(struct jbd_journal *journal, struct jbd_transaction *t)
{
	// A transaction that had nothing to write home never joined the ring and has a null t_cpnext.
	if (t->t_cpnext) {
		t->t_cpnext->t_cpprev = t->t_cpprev;
		t->t_cpprev->t_cpnext = t->t_cpnext;
		if (journal->j_checkpoint_transactions == t)
			journal->j_checkpoint_transactions = t->t_cpnext;
		// Still equal after the step forward means t was its own neighbour, the last in the ring.
		if (journal->j_checkpoint_transactions == t)
			journal->j_checkpoint_transactions = nullptr;
	}
	BUG_ON(t->t_state != T_FINISHED);
	BUG_ON(t->t_buffers || t->t_sync_datalist || t->t_forget || t->t_iobuf_list || t->t_shadow_list ||
	       t->t_log_list || t->t_checkpoint_list || t->t_checkpoint_io_list || t->t_reserved_list ||
	       t->t_locked_list);
	BUG_ON(t->t_updates);
	BUG_ON(journal->j_committing_transaction == t || journal->j_running_transaction == t);
	kfree(t);
}

// Unlinks a head from whichever checkpoint list of its transaction holds it.
static void cp_unlink(struct journal_head *jh)
{
	struct jbd_transaction *t = jh->b_cp_transaction;
	jh->b_cpnext->b_cpprev = jh->b_cpprev;
	jh->b_cpprev->b_cpnext = jh->b_cpnext;
	// The list pointer has to move only when jh is first in one of the two lists. b_cp_transaction
	// is left set, which lets jbd_do_checkpoint move a head from one list to the other.
	struct journal_head **lists[] = {&t->t_checkpoint_list, &t->t_checkpoint_io_list};
	for (struct journal_head **list : lists) {
		if (*list == jh) {
			*list = jh->b_cpnext;
			if (*list == jh)
				*list = nullptr;
		}
	}
}

// Returns 1 only when this removal also freed the transaction; the caller must not touch the
// transaction after that.
int jbd_remove_checkpoint(struct journal_head *jh)
{
	struct jbd_transaction *t = jh->b_cp_transaction;
	if (!t)
		return 0;
	struct jbd_journal *journal = t->t_journal;
	cp_unlink(jh);
	jh->b_cp_transaction = nullptr;
	if (t->t_checkpoint_list || t->t_checkpoint_io_list)
		return 0;
	// A transaction still committing may run out of checkpoint buffers; finish_commit decides its
	// fate later.
	if (t->t_state != T_FINISHED)
		return 0;
	jbd_drop_transaction(journal, t);
	wake_up(&journal->j_wait_logspace);
	return 1;
}

// Returns 0 when the tail moved and 1 when it could not, or when the journal is aborted.
int jbd_cleanup_log_tail(struct jbd_journal *journal)
{
	if (is_journal_aborted(journal))
		return 1;
	u32 first_tid;
	unsigned long blocknr;
	spin_lock(&journal->j_state_lock);
	spin_lock(&journal->j_list_lock);
	// Searched from oldest to newest. A running transaction has no t_log_start until its commit
	// begins, so the log head stands in for it.
	if (struct jbd_transaction *t = journal->j_checkpoint_transactions) {
		first_tid = t->t_tid;
		blocknr = t->t_log_start;
	} else if ((t = journal->j_committing_transaction)) {
		first_tid = t->t_tid;
		blocknr = t->t_log_start;
	} else if ((t = journal->j_running_transaction)) {
		first_tid = t->t_tid;
		blocknr = journal->j_head;
	} else {
		first_tid = journal->j_transaction_sequence;
		blocknr = journal->j_head;
	}
	spin_unlock(&journal->j_list_lock);
	BUG_ON(blocknr == 0);
	if (journal->j_tail_sequence == first_tid) {
		spin_unlock(&journal->j_state_lock);
		return 1;
	}
	// When the new tail has wrapped, the unsigned difference is corrected by the log's size: with
	// first 1, last 1025, tail 1000 and new tail 20, -980 + 1024 frees 44 blocks.
	unsigned long freed = blocknr - journal->j_tail;
	if (blocknr < journal->j_tail)
		freed += journal->j_last - journal->j_first;
	journal->j_free += freed;
	journal->j_tail_sequence = first_tid;
	journal->j_tail = blocknr;
	spin_unlock(&journal->j_state_lock);
	if (!is_journal_aborted(journal))
		jbd_update_superblock(journal, 1);
	return 0;
}

// Takes and drops the state lock of a buffer someone else holds;
// j_list_lock is dropped.
static void jbd_sync_bh(struct jbd_journal *journal, struct buffer_head *bh)
{
	// The reference keeps the buffer alive once j_list_lock is gone. The caller retakes that lock
	// and starts over from the list.
	get_bh(bh);
	spin_unlock(&journal->j_list_lock);
	jbd_lock_bh_state(bh);
	jbd_unlock_bh_state(bh);
	put_bh(bh);
}

// Drops the reference each buffer got when it was batched. Called without j_list_lock, since
// submitting may sleep.
static void flush_batch(struct buffer_head **bhs, int *count)
{
	ll_rw_block(SWRITE, *count, bhs);
	for (int i = 0; i < *count; i++) {
		clear_buffer_jwrite(bhs[i]);
		__brelse(bhs[i]);
	}
	*count = 0;
}

// Releases a head that checkpointing is done with (j_list_lock and the
// state lock held; both dropped). Whether that dropped the transaction.
static int release_written(struct jbd_journal *journal, struct journal_head *jh)
{
	// Fetched first, because the journal head may be gone by the time the buffer is released.
	struct buffer_head *bh = jh2bh(jh);
	int dropped = jbd_remove_checkpoint(jh);
	spin_unlock(&journal->j_list_lock);
	jbd_unlock_bh_state(bh);
	journal_remove_journal_head(bh);
	__brelse(bh);
	return dropped;
}

// Waits for the started checkpoint writes of t; 1 when a restart is due.
static int wait_checkpoint_io(struct jbd_journal *journal, struct jbd_transaction *t, u32 tid, int *result)
{
	// t may have been freed while the lock was dropped, so it is read only while it still heads
	// the ring; the tid tells it from a new transaction at the same address.
	while (journal->j_checkpoint_transactions == t && t->t_tid == tid && t->t_checkpoint_io_list) {
		struct journal_head *jh = t->t_checkpoint_io_list;
		struct buffer_head *bh = jh2bh(jh);
		if (!jbd_trylock_bh_state(bh)) {
			jbd_sync_bh(journal, bh);
			spin_lock(&journal->j_list_lock);
			continue;
		}
		if (buffer_locked(bh)) {
			get_bh(bh);
			spin_unlock(&journal->j_list_lock);
			jbd_unlock_bh_state(bh);
			wait_on_buffer(bh);
			put_bh(bh);
			spin_lock(&journal->j_list_lock);
			continue;
		}
		if (buffer_write_io_error(bh) && !*result)
			*result = -EIO;
		int dropped = release_written(journal, jh);
		spin_lock(&journal->j_list_lock);
		if (dropped)
			break;
	}
	return 0;
}

int jbd_do_checkpoint(struct jbd_journal *journal)
{
	int result = jbd_cleanup_log_tail(journal);
	// A tail that moved has already freed space, so no buffer needs writing this time.
	if (result <= 0)
		return result;
	result = 0;
	struct buffer_head *batch[JBD_NR_BATCH];
	int batch_count = 0;
	spin_lock(&journal->j_list_lock);
	struct jbd_transaction *t = journal->j_checkpoint_transactions;
	if (!t) {
		spin_unlock(&journal->j_list_lock);
		return 0;
	}
	u32 tid = t->t_tid;
restart:
	while (journal->j_checkpoint_transactions == t && t->t_tid == tid && t->t_checkpoint_list) {
		struct journal_head *jh = t->t_checkpoint_list;
		struct buffer_head *bh = jh2bh(jh);
		if (!jbd_trylock_bh_state(bh)) {
			jbd_sync_bh(journal, bh);
			spin_lock(&journal->j_list_lock);
			continue;
		}
		if (buffer_locked(bh)) {
			get_bh(bh);
			spin_unlock(&journal->j_list_lock);
			jbd_unlock_bh_state(bh);
			wait_on_buffer(bh);
			put_bh(bh);
			spin_lock(&journal->j_list_lock);
			continue;
		}
		if (jh->b_transaction) {
			// Journalled again: its newer copy has to be committed first.
			u32 again = jh->b_transaction->t_tid;
			// Waiting for a commit sleeps, so both locks go first; the tid was copied because that
			// transaction may not outlive them.
			spin_unlock(&journal->j_list_lock);
			jbd_unlock_bh_state(bh);
			jbd_request_commit(journal, again);
			(void)log_wait_commit(journal, again);
			spin_lock(&journal->j_list_lock);
			continue;
		}
		if (!buffer_dirty(bh)) {
			if (buffer_write_io_error(bh) && !result)
				result = -EIO;
			BUG_ON(buffer_jbddirty(bh));
			release_written(journal, jh);
			spin_lock(&journal->j_list_lock);
			continue;
		}
		get_bh(bh);
		BUG_ON(buffer_jwrite(bh));
		set_buffer_jwrite(bh);
		batch[batch_count++] = bh;
		// From here the head counts as being written, and wait_checkpoint_io will find it on the
		// other list.
		cp_unlink(jh);
		cp_list_add(&t->t_checkpoint_io_list, jh);
		jbd_unlock_bh_state(bh);
		if (batch_count == JBD_NR_BATCH) {
			spin_unlock(&journal->j_list_lock);
			flush_batch(batch, &batch_count);
			spin_lock(&journal->j_list_lock);
		}
	}
	// The lock was dropped to submit the rest, so the list is checked again; the flush left the
	// count at 0, so a pass that batches nothing goes on to the wait.
	if (batch_count) {
		spin_unlock(&journal->j_list_lock);
		flush_batch(batch, &batch_count);
		spin_lock(&journal->j_list_lock);
		goto restart;
	}
	wait_checkpoint_io(journal, t, tid, &result);
	spin_unlock(&journal->j_list_lock);
	if (result < 0) {
		journal_abort(journal, result);
		return result;
	}
	(void)jbd_cleanup_log_tail(journal);
	return 0;
}

// Entered and left with j_state_lock held; it is dropped in between because the mutex and the
// checkpoint can sleep.
void jbd_wait_for_log_space(struct jbd_journal *journal)
{
	// Room for a full transaction plus what the committing one may still use: 2048 and 300 credits
	// ask for 2348 blocks.
	auto needed = [journal] {
		int n = journal->j_max_transaction_buffers;
		if (journal->j_committing_transaction)
			n += journal->j_committing_transaction->t_outstanding_credits;
		return (unsigned long)n;
	};
	while (jbd_log_space_left(journal) < needed()) {
		if (is_journal_aborted(journal))
			return;
		spin_unlock(&journal->j_state_lock);
		mutex_lock(&journal->j_checkpoint_mutex);
		spin_lock(&journal->j_state_lock);
		// Another task may have freed enough while this one waited for the mutex.
		if (jbd_log_space_left(journal) < needed()) {
			bool nothing = !journal->j_committing_transaction;
			spin_unlock(&journal->j_state_lock);
			spin_lock(&journal->j_list_lock);
			nothing = nothing && !journal->j_checkpoint_transactions;
			spin_unlock(&journal->j_list_lock);
			if (nothing && jbd_cleanup_log_tail(journal)) {
				// Nothing left to free space with: looping would hang.
				journal_abort(journal, -EIO);
			} else {
				(void)jbd_do_checkpoint(journal);
			}
			spin_lock(&journal->j_state_lock);
		}
		mutex_unlock(&journal->j_checkpoint_mutex);
	}
}

// Frees checkpointed buffers already written home, without blocking.
static int clean_cp_list(struct journal_head *first, int *released, bool *dropped)
{
	if (!first)
		return 0;
	// The end and each next entry are noted before a head can be released, since its links cannot
	// be used afterwards.
	struct journal_head *jh = first, *last = first->b_cpprev;
	int freed = 0;
	for (;;) {
		struct journal_head *next = jh->b_cpnext;
		bool at_last = jh == last;
		struct buffer_head *bh = jh2bh(jh);
		if (jbd_trylock_bh_state(bh)) {
			// A buffer with a write error stays listed, so that jbd_do_checkpoint can report it.
			if (jh->b_jlist == BJ_None && !buffer_locked(bh) && !buffer_dirty(bh) &&
			    !buffer_write_io_error(bh) && !jh->b_transaction) {
				int gone = jbd_remove_checkpoint(jh);
				jbd_unlock_bh_state(bh);
				journal_remove_journal_head(bh);
				__brelse(bh);
				freed++;
				if (gone) {
					*dropped = true;
					break;
				}
			} else {
				jbd_unlock_bh_state(bh);
			}
		}
		if (at_last || need_resched())
			break;
		jh = next;
	}
	*released += freed;
	return freed;
}

// Runs under the caller's j_list_lock, so it skips busy buffers and gives up early when a
// reschedule is due.
int jbd_clean_checkpoint_list(struct jbd_journal *journal)
{
	struct jbd_transaction *t = journal->j_checkpoint_transactions;
	if (!t)
		return 0;
	struct jbd_transaction *last = t->t_cpprev;
	int released = 0;
	for (;;) {
		struct jbd_transaction *next = t->t_cpnext;
		bool at_last = t == last;
		bool dropped = false;
		clean_cp_list(t->t_checkpoint_list, &released, &dropped);
		if (need_resched())
			break;
		// Once dropped, t is freed memory and its second list must not be read.
		if (!dropped)
			clean_cp_list(t->t_checkpoint_io_list, &released, &dropped);
		if (at_last || need_resched())
			break;
		t = next;
	}
	return released;
}

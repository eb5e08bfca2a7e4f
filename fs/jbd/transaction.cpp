// Handles, transactions and the buffer lists: how operations join the
// running transaction, ask for write access, dirty metadata and data, and
// give buffers back.
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "jbd_internal.h"

// A task's handle, kept in current->journal_info, pins the running transaction through t_updates
// and reserves room in it as credits. A buffer's journal_head says which transaction owns it
// (b_transaction), which one takes it over next (b_next_transaction) and which list holds it
// (b_jlist). Write access is asked for before metadata changes, so that contents the committing
// transaction still needs can be set aside; dirtying follows and charges the credit, and
// jbd_refile_buffer later hands the buffer to its next owner. Locks nest as j_state_lock, then the
// buffer's state lock, then j_list_lock; t_handle_lock is taken inside j_state_lock.
static struct kmem_cache *journal_handle_cache;

// Also the error path of jbd_init, so the handle cache may still be null here.
static void jbd_destroy_caches(void)
{
	jbd_destroy_revoke_caches();
	jbd_destroy_journal_head_cache();
	if (journal_handle_cache)
		kmem_cache_destroy(journal_handle_cache);
	journal_handle_cache = nullptr;
}

int jbd_init(void)
{
	int err = jbd_init_revoke_caches();
	if (!err)
		err = jbd_init_journal_head_cache();
	if (!err) {
		journal_handle_cache = kmem_cache_create("journal_handle", sizeof(struct journal_handle), 0, 0, nullptr);
		if (!journal_handle_cache) {
			printk(KERN_EMERG "JBD: failed to create handle cache\n");
			err = -ENOMEM;
		}
	}
	// A failure at any stage undoes the whole setup, and callers see -ENOMEM whichever step
	// failed.
	if (err) {
		jbd_destroy_caches();
		return -ENOMEM;
	}
	return 0;
}

// Transaction lists: circular through b_tnext/b_tprev, empty when null.
static void blist_add_buffer(struct journal_head **list, struct journal_head *jh)
{
	if (!*list) {
		jh->b_tnext = jh->b_tprev = jh;
		*list = jh;
		return;
	}
	// The tail is the head's b_tprev, so appending needs no walk: adding C to A, B links B to C
	// and C back to A, and the head stays A.
	struct journal_head *first = *list, *last = first->b_tprev;
	jh->b_tprev = last;
	jh->b_tnext = first;
	last->b_tnext = first->b_tprev = jh;
}

static void blist_del_buffer(struct journal_head **list, struct journal_head *jh)
{
	// The head must move off jh before the unlinking. If the next entry is jh itself, it was alone
	// and the list becomes null, its empty form.
	if (*list == jh) {
		*list = jh->b_tnext;
		if (*list == jh)
			*list = nullptr;
	}
	jh->b_tprev->b_tnext = jh->b_tnext;
	jh->b_tnext->b_tprev = jh->b_tprev;
}

static struct journal_head **list_of(struct jbd_transaction *t, unsigned jlist)
{
	switch (jlist) {
	case BJ_SyncData:
		return &t->t_sync_datalist;
	case BJ_Metadata:
		return &t->t_buffers;
	case BJ_Forget:
		return &t->t_forget;
	case BJ_IO:
		return &t->t_iobuf_list;
	case BJ_Shadow:
		return &t->t_shadow_list;
	case BJ_LogCtl:
		return &t->t_log_list;
	case BJ_Reserved:
		return &t->t_reserved_list;
	case BJ_Locked:
		return &t->t_locked_list;
	}
	return nullptr;
}

// Takes the buffer off its list but leaves b_transaction set, so that a caller can file it again;
// jbd_unfile_buffer also ends the ownership. An entry on BJ_None is left alone, which lets callers
// set b_transaction before the first filing.
void jbd_buffer_unfile(struct journal_head *jh)
{
	struct jbd_transaction *t = jh->b_transaction;
	struct buffer_head *bh = jh2bh(jh);
	if (jh->b_jlist == BJ_None)
		return;
	BUG_ON(!t);
	// t_nr_buffers counts just the BJ_Metadata list; jbd_file_buffer does the matching increment.
	if (jh->b_jlist == BJ_Metadata)
		t->t_nr_buffers--;
	blist_del_buffer(list_of(t, jh->b_jlist), jh);
	jh->b_jlist = BJ_None;
	// Write-back sees it again.
	if (test_clear_buffer_jbddirty(bh))
		mark_buffer_dirty(bh);
}

void jbd_unfile_buffer(struct journal_head *jh)
{
	jbd_buffer_unfile(jh);
	jh->b_transaction = nullptr;
}

// Moves the buffer to a list of t, leaving its old list first. Filing it where it already is
// changes nothing, so t_nr_buffers is not counted twice.
void jbd_file_buffer(struct journal_head *jh, struct jbd_transaction *t, int jlist)
{
	struct buffer_head *bh = jh2bh(jh);
	if (jh->b_transaction == t && jh->b_jlist == (unsigned)jlist)
		return;
	bool was_dirty = false;
	// On these lists the journal decides when the buffer may be written, so a plain dirty bit is
	// turned into jbddirty, out of write-back's sight. Both bits are cleared before the unfiling
	// below, which would otherwise turn jbddirty back into plain dirty.
	if (jlist == BJ_Metadata || jlist == BJ_Reserved || jlist == BJ_Shadow || jlist == BJ_Forget) {
		// Two separate statements, because a short-circuited || would leave the second bit set
		// whenever the first one was.
		bool dirty = test_clear_buffer_dirty(bh);
		bool jdirty = test_clear_buffer_jbddirty(bh);
		was_dirty = dirty || jdirty;
	}
	if (jh->b_transaction)
		jbd_buffer_unfile(jh);
	jh->b_transaction = t;
	// Filing on BJ_None sets the owner without a list, and is allowed only when no saved copy
	// hangs on the head.
	if (jlist == BJ_None) {
		BUG_ON(jh->b_committed_data || jh->b_frozen_data);
		return;
	}
	if (jlist == BJ_Metadata)
		t->t_nr_buffers++;
	blist_add_buffer(list_of(t, jlist), jh);
	jh->b_jlist = jlist;
	if (was_dirty)
		set_buffer_jbddirty(bh);
}

// Called when the owning transaction is done with the buffer. Without a next transaction it
// becomes unowned, and a jbddirty bit turns into plain dirty for write-back; otherwise the next
// transaction takes it over. j_list_lock and the buffer's state lock are held, as
// jbd_refile_buffer_locked shows.
void jbd_refile_buffer(struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	if (!jh->b_next_transaction) {
		jbd_unfile_buffer(jh);
		return;
	}
	// Taken off before the unfiling and put back at the end, so that the buffer is not exposed to
	// write-back between the two transactions.
	bool was_dirty = test_clear_buffer_jbddirty(bh);
	jbd_buffer_unfile(jh);
	jh->b_transaction = jh->b_next_transaction;
	jh->b_next_transaction = nullptr;
	// b_modified tells whether the next transaction has already dirtied the buffer through
	// journal_dirty_metadata or has merely been granted access to it.
	jbd_file_buffer(jh, jh->b_transaction, jh->b_modified ? BJ_Metadata : BJ_Reserved);
	BUG_ON(jh->b_transaction->t_state != T_RUNNING);
	if (was_dirty)
		set_buffer_jbddirty(bh);
}

void jbd_refile_buffer_locked(struct jbd_journal *journal, struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	jbd_lock_bh_state(bh);
	spin_lock(&journal->j_list_lock);
	jbd_refile_buffer(jh);
	jbd_unlock_bh_state(bh);
	// The head goes while j_list_lock is still held, and the reference is dropped after the
	// unlock.
	journal_remove_journal_head(bh);
	spin_unlock(&journal->j_list_lock);
	__brelse(bh);
}

// Unfiles a head; whether its buffer may be freed (not while the
// checkpoint still needs it).
static int jbd_dispose_buffer(struct journal_head *jh, struct jbd_transaction *t)
{
	struct buffer_head *bh = jh2bh(jh);
	jbd_unfile_buffer(jh);
	if (jh->b_cp_transaction) {
		// The checkpoint still refers to the head, so it stays with t on the forget list. Filing
		// turns any dirty bit into jbddirty, which is then cleared because the contents are no
		// longer wanted.
		jbd_file_buffer(jh, t, BJ_Forget);
		clear_buffer_jbddirty(bh);
		return 0;
	}
	journal_remove_journal_head(bh);
	__brelse(bh);
	return 1;
}

// Handles.

static struct jbd_transaction *new_transaction(void)
{
	return (struct jbd_transaction *)__kmalloc(sizeof(struct jbd_transaction),
						    GFP_NOFS | __GFP_NOFAIL | __GFP_ZERO);
}

// Runs under j_state_lock, with no running transaction in place. The commit timer must be idle, as
// it is armed here for the new transaction's expiry.
static void install_transaction(struct jbd_journal *journal, struct jbd_transaction *t)
{
	t->t_journal = journal;
	t->t_state = T_RUNNING;
	t->t_tid = journal->j_transaction_sequence++;
	t->t_expires = jiffies + journal->j_commit_interval;
	spin_lock_init(&t->t_handle_lock);
	BUG_ON(timer_pending(&journal->j_commit_timer));
	mod_timer(&journal->j_commit_timer, round_jiffies(t->t_expires));
	journal->j_running_transaction = t;
}

// Joins the handle to the running transaction, creating one if needed, and sleeps until there is
// room. Each sleep drops the locks, so the checks start over afterwards. On success the credits
// are reserved and t_updates holds the transaction open until journal_stop or journal_restart.
int jbd_start_handle(struct jbd_journal *journal, struct journal_handle *handle)
{
	int nblocks = handle->h_buffer_credits;
	struct jbd_transaction *fresh = nullptr;
	// Such a request could not fit even into an empty transaction, so waiting would never end.
	if (nblocks > journal->j_max_transaction_buffers) {
		printk(KERN_ERR "JBD: %s wants too many credits (%d > %d)\n", current->comm, nblocks,
		       journal->j_max_transaction_buffers);
		return -ENOSPC;
	}
alloc:
	// Allocated before the spinlock, since the allocation may sleep. The unlocked look at
	// j_running_transaction is only a hint: if the transaction vanishes before the lock is taken,
	// the code below comes back here, and an unused one is freed at the end.
	if (!journal->j_running_transaction && !fresh)
		fresh = new_transaction();
	spin_lock(&journal->j_state_lock);
repeat_locked:
	// A recorded journal error refuses new handles too, unless JBD_ACK_ERR is set.
	if (is_journal_aborted(journal) || (journal->j_errno && !(journal->j_flags & JBD_ACK_ERR))) {
		spin_unlock(&journal->j_state_lock);
		kfree(fresh);
		return -EROFS;
	}
	// journal_lock_updates is holding new handles back; journal_unlock_updates wakes this wait.
	if (journal->j_barrier_count) {
		spin_unlock(&journal->j_state_lock);
		wait_event(journal->j_wait_transaction_locked, READ_ONCE(journal->j_barrier_count) == 0);
		goto alloc;
	}
	if (!journal->j_running_transaction) {
		if (!fresh) {
			spin_unlock(&journal->j_state_lock);
			goto alloc;
		}
		install_transaction(journal, fresh);
		fresh = nullptr;
	}
	struct jbd_transaction *t = journal->j_running_transaction;
	if (t->t_state == T_LOCKED) {
		DEFINE_WAIT(wait);
		// Queued before the lock is dropped, so that a wakeup arriving between the unlock and
		// schedule() is not lost.
		prepare_to_wait(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&journal->j_state_lock);
		schedule();
		finish_wait(&journal->j_wait_transaction_locked, &wait);
		goto alloc;
	}
	spin_lock(&t->t_handle_lock);
	// With a limit of 1000 and 990 credits outstanding, a request for 20 makes 1010 and has to
	// wait, while one for 10 still fits exactly.
	if (t->t_outstanding_credits + nblocks > journal->j_max_transaction_buffers) {
		// This transaction is full: let it commit and wait for the next.
		DEFINE_WAIT(wait);
		prepare_to_wait(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&t->t_handle_lock);
		jbd_request_commit_locked(journal, t->t_tid);
		spin_unlock(&journal->j_state_lock);
		schedule();
		finish_wait(&journal->j_wait_transaction_locked, &wait);
		goto alloc;
	}
	// The log must have room for a full transaction plus what the committing one may still write:
	// with a limit of 1000 and 300 credits outstanding there, 1300 blocks must be free.
	int needed = journal->j_max_transaction_buffers;
	if (journal->j_committing_transaction)
		needed += journal->j_committing_transaction->t_outstanding_credits;
	if (jbd_log_space_left(journal) < (unsigned long)needed) {
		spin_unlock(&t->t_handle_lock);
		jbd_wait_for_log_space(journal);
		// The wait comes back with j_state_lock held, so the checks resume without taking it
		// again, but from the top, as the running transaction may have changed.
		goto repeat_locked;
	}
	handle->h_transaction = t;
	t->t_outstanding_credits += nblocks;
	t->t_updates++;
	t->t_handle_count++;
	spin_unlock(&t->t_handle_lock);
	spin_unlock(&journal->j_state_lock);
	kfree(fresh);
	return 0;
}

// Errors come back as ERR_PTR values, not null. A nested call returns the task's existing handle
// with h_ref raised and ignores nblocks, so the outermost caller must reserve enough for
// everything inside; each start needs its own journal_stop.
struct journal_handle *journal_start(struct jbd_journal *journal, int nblocks)
{
	if (!journal)
		return (struct journal_handle *)ERR_PTR(-EROFS);
	if (struct journal_handle *handle = journal_current_handle()) {
		// A task can be inside one journal at a time, as it has a single journal_info slot.
		BUG_ON(handle->h_transaction->t_journal != journal);
		handle->h_ref++;
		return handle;
	}
	auto *handle = (struct journal_handle *)kmem_cache_alloc(journal_handle_cache, GFP_NOFS);
	if (!handle)
		return (struct journal_handle *)ERR_PTR(-ENOMEM);
	memset(handle, 0, sizeof(*handle));
	handle->h_buffer_credits = nblocks;
	handle->h_ref = 1;
	current->journal_info = handle;
	if (int err = jbd_start_handle(journal, handle); err < 0) {
		kmem_cache_free(journal_handle_cache, handle);
		current->journal_info = nullptr;
		return (struct journal_handle *)ERR_PTR(err);
	}
	return handle;
}

// Tries to enlarge the reservation without sleeping: 0 on success, 1 when the transaction is no
// longer running or lacks room, and -EIO after an abort. On 1 the handle is unchanged and still
// valid; a caller can then turn to journal_restart.
int journal_extend(struct journal_handle *handle, int nblocks)
{
	struct jbd_transaction *t = handle->h_transaction;
	struct jbd_journal *journal = t->t_journal;
	if (handle->h_aborted || is_journal_aborted(journal))
		return -EIO;
	int result = 1;
	spin_guard g(journal->j_state_lock);
	if (t->t_state != T_RUNNING)
		return result;
	spin_guard h(t->t_handle_lock);
	int wanted = t->t_outstanding_credits + nblocks;
	if (wanted > journal->j_max_transaction_buffers || (unsigned long)wanted > jbd_log_space_left(journal))
		return result;
	handle->h_buffer_credits += nblocks;
	t->t_outstanding_credits += nblocks;
	return 0;
}

// Leaves the current transaction, asks for its commit and joins a running one with nblocks new
// credits. Changes made before and after the call may thus commit separately, so the caller must
// have reached a consistent point, and must ask for write access again afterwards. An aborted
// journal gives 0 with nothing done.
int journal_restart(struct journal_handle *handle, int nblocks)
{
	struct jbd_transaction *t = handle->h_transaction;
	struct jbd_journal *journal = t->t_journal;
	if (handle->h_aborted || is_journal_aborted(journal))
		return 0;
	BUG_ON(t->t_updates <= 0);
	BUG_ON(journal_current_handle() != handle);
	spin_lock(&journal->j_state_lock);
	spin_lock(&t->t_handle_lock);
	// Only the unused credits go back; those spent on dirtied buffers stay counted in the
	// transaction.
	t->t_outstanding_credits -= handle->h_buffer_credits;
	t->t_updates--;
	if (!t->t_updates)
		wake_up(&journal->j_wait_updates);
	spin_unlock(&t->t_handle_lock);
	jbd_request_commit_locked(journal, t->t_tid);
	spin_unlock(&journal->j_state_lock);
	handle->h_buffer_credits = nblocks;
	return jbd_start_handle(journal, handle);
}

// Returns once no handle is open on the running transaction, and keeps new ones out until
// journal_unlock_updates. The caller must not have a handle open there itself, or t_updates would
// never reach zero.
void journal_lock_updates(struct jbd_journal *journal)
{
	spin_lock(&journal->j_state_lock);
	// Raised before the wait, so that jbd_start_handle admits nobody new and t_updates can only
	// drain.
	++journal->j_barrier_count;
	for (;;) {
		struct jbd_transaction *t = journal->j_running_transaction;
		if (!t)
			break;
		spin_lock(&t->t_handle_lock);
		if (!t->t_updates) {
			spin_unlock(&t->t_handle_lock);
			break;
		}
		DEFINE_WAIT(wait);
		prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&t->t_handle_lock);
		spin_unlock(&journal->j_state_lock);
		schedule();
		finish_wait(&journal->j_wait_updates, &wait);
		// The loop looks up the running transaction afresh, since the one it waited for may be
		// gone by now.
		spin_lock(&journal->j_state_lock);
	}
	spin_unlock(&journal->j_state_lock);
	// Taken last, outside the spinlock because it may sleep; it lets one barrier holder proceed at
	// a time.
	mutex_lock(&journal->j_barrier);
}

void journal_unlock_updates(struct jbd_journal *journal)
{
	BUG_ON(journal->j_barrier_count == 0);
	mutex_unlock(&journal->j_barrier);
	{
		spin_guard g(journal->j_state_lock);
		--journal->j_barrier_count;
	}
	// Wakes after the count has dropped, as the waiters in jbd_start_handle test it for zero.
	wake_up(&journal->j_wait_transaction_locked);
}

// Drops one reference; only the last one leaves the transaction, returns the unused credits and
// frees the handle. A synchronous handle also waits for the commit, whose error is returned unless
// an abort was already noted.
int journal_stop(struct journal_handle *handle)
{
	struct jbd_transaction *t = handle->h_transaction;
	struct jbd_journal *journal = t->t_journal;
	BUG_ON(journal_current_handle() != handle);
	int err = 0;
	if (handle->h_aborted || is_journal_aborted(journal))
		err = -EIO;
	else
		BUG_ON(t->t_updates <= 0);
	if (--handle->h_ref > 0)
		return err;

	// Let others join before a synchronous commit, unless this task did
	// the last one.
	if (handle->h_sync && journal->j_last_sync_writer != current->pid) {
		journal->j_last_sync_writer = current->pid;
		int old;
		// Sleeps a tick at a time until no new handle has joined during it. If the count goes from
		// 5 to 7 in the first tick and stays at 7 in the second, the loop ends after two.
		do {
			old = READ_ONCE(t->t_handle_count);
			schedule_timeout_uninterruptible(1);
		} while (old != READ_ONCE(t->t_handle_count));
	}
	current->journal_info = nullptr;
	spin_lock(&journal->j_state_lock);
	spin_lock(&t->t_handle_lock);
	t->t_outstanding_credits -= handle->h_buffer_credits;
	t->t_updates--;
	if (!t->t_updates) {
		wake_up(&journal->j_wait_updates);
		if (journal->j_barrier_count)
			wake_up(&journal->j_wait_transaction_locked);
	}
	// A commit is asked for when the caller wants one, the transaction has outgrown its limit, or
	// its time is up.
	if (handle->h_sync || t->t_outstanding_credits > journal->j_max_transaction_buffers ||
	    time_after_eq(jiffies, t->t_expires)) {
		// Copied while the locks are held: with this handle gone, the transaction may commit and
		// be freed before the wait below.
		u32 tid = t->t_tid;
		spin_unlock(&t->t_handle_lock);
		jbd_request_commit_locked(journal, tid);
		spin_unlock(&journal->j_state_lock);
		// A task in memory reclaim does not wait for the commit, even with a synchronous handle;
		// the commit has been requested all the same.
		if (handle->h_sync && !(current->flags & TASK_IN_RECLAIM)) {
			int werr = log_wait_commit(journal, tid);
			if (!err)
				err = werr;
		}
	} else {
		spin_unlock(&t->t_handle_lock);
		spin_unlock(&journal->j_state_lock);
	}
	kmem_cache_free(journal_handle_cache, handle);
	return err;
}

// Joins the running transaction with a synchronous handle, whose stop requests the commit and
// waits for it. If the task already has a handle open, this merely marks that one synchronous, and
// the commit comes with its last stop.
int journal_force_commit(struct jbd_journal *journal)
{
	struct journal_handle *handle = journal_start(journal, 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	handle->h_sync = 1;
	return journal_stop(handle);
}

// Buffer access.

static int do_get_write_access(struct journal_handle *handle, struct journal_head *jh, bool force_copy)
{
	struct jbd_transaction *t = handle->h_transaction;
	struct jbd_journal *journal = t->t_journal;
	struct buffer_head *bh = jh2bh(jh);
	char *frozen_buffer = nullptr;
	int err = 0;
	if (handle->h_aborted)
		return -EROFS;
	// Already this running transaction's, not dirty and not under I/O:
	// what the path below would find, without taking the buffer's lock.
	jbd_lock_bh_state(bh);
	// A buffer already claimed by t keeps its b_modified mark, so its credit is not charged again.
	if ((jh->b_transaction == t || jh->b_next_transaction == t) && !buffer_dirty(bh) && !buffer_locked(bh)) {
		jbd_unlock_bh_state(bh);
		jbd_cancel_revoke(handle, jh);
		return 0;
	}
	jbd_unlock_bh_state(bh);
repeat:
	lock_buffer(bh);
	jbd_lock_bh_state(bh);
	// Something dirtied the buffer behind the journal's back. On a list the journal controls, the
	// bit becomes jbddirty, or write-back could write the block home before its transaction
	// commits.
	if (buffer_dirty(bh)) {
		BUG_ON(jh->b_transaction && jh->b_transaction != t &&
		       jh->b_transaction != journal->j_committing_transaction);
		if (jh->b_next_transaction)
			BUG_ON(jh->b_next_transaction != t);
		if (jh->b_jlist == BJ_Metadata || jh->b_jlist == BJ_Reserved || jh->b_jlist == BJ_Shadow ||
		    jh->b_jlist == BJ_Forget) {
			if (test_clear_buffer_dirty(bh))
				set_buffer_jbddirty(bh);
		}
	}
	unlock_buffer(bh);
	bool need_copy = false;
	if (handle->h_aborted) {
		err = -EROFS;
		goto out_unlock;
	}
	if (jh->b_transaction == t || jh->b_next_transaction == t)
		goto done;
	// The buffer is new to t, so the first journal_dirty_metadata must charge a credit again.
	jh->b_modified = 0;
	// The committing transaction already has its own copy, so the live data may change at once and
	// t just queues as the next owner.
	if (jh->b_frozen_data) {
		BUG_ON(jh->b_next_transaction);
		jh->b_next_transaction = t;
		goto done;
	}
	if (jh->b_transaction && jh->b_transaction != t) {
		BUG_ON(jh->b_transaction != journal->j_committing_transaction);
		if (jh->b_jlist == BJ_Shadow) {
			// Its log copy is being written: wait for the commit to let go.
			jbd_unlock_bh_state(bh);
			wait_event(*bit_waitqueue(&bh->state, BH_Unshadow), READ_ONCE(jh->b_jlist) != BJ_Shadow);
			goto repeat;
		}
		// The committing transaction still needs the present contents, so they are copied before
		// the caller may change them. A buffer on BJ_Forget needs no copy, except for undo access,
		// which forces one.
		if (jh->b_jlist != BJ_Forget || force_copy) {
			if (!frozen_buffer) {
				// The allocation may sleep, so the state lock is dropped and everything is tested
				// again from the top. The second pass arrives with the copy's memory in hand, or
				// frees it unused if the case has changed.
				jbd_unlock_bh_state(bh);
				frozen_buffer = (char *)__kmalloc(bh->size, GFP_NOFS);
				if (!frozen_buffer) {
					printk(KERN_EMERG "%s: OOM for frozen_buffer\n", "do_get_write_access");
					return -ENOMEM;
				}
				goto repeat;
			}
			jh->b_frozen_data = frozen_buffer;
			frozen_buffer = nullptr;
			need_copy = true;
		}
		jh->b_next_transaction = t;
	}
	// No transaction owns the buffer, so t reserves it. Setting the owner first is harmless, as
	// unfiling skips a head on BJ_None.
	if (!jh->b_transaction) {
		jh->b_transaction = t;
		spin_lock(&journal->j_list_lock);
		jbd_file_buffer(jh, t, BJ_Reserved);
		spin_unlock(&journal->j_list_lock);
	}
done:
	if (need_copy) {
		if (!buffer_uptodate(bh))
			printk(KERN_ERR "EXT3-fs unexpected failure: %s;\n<3>Possible IO failure.\n\n",
			       "buffer_uptodate(jh2bh(jh))");
		// Copied under the state lock, before the caller gets leave to modify bh->data.
		memcpy(jh->b_frozen_data, bh->data, bh->size);
	}
	jbd_unlock_bh_state(bh);
	jbd_cancel_revoke(handle, jh);
	kfree(frozen_buffer);
	return 0;
out_unlock:
	jbd_unlock_bh_state(bh);
	kfree(frozen_buffer);
	return err;
}

// To be called before the buffer is changed. The head is held only for the duration of the call;
// being filed or queued is what ties the buffer to the transaction afterwards.
int journal_get_write_access(struct journal_handle *handle, struct buffer_head *bh)
{
	struct journal_head *jh = journal_add_journal_head(bh);
	int err = do_get_write_access(handle, jh, false);
	journal_put_journal_head(jh);
	return err;
}

// Write access that also keeps a copy of the contents in b_committed_data, taken once and left
// alone by later calls while it exists.
int journal_get_undo_access(struct journal_handle *handle, struct buffer_head *bh)
{
	struct journal_head *jh = journal_add_journal_head(bh);
	char *committed = nullptr;
	int err = do_get_write_access(handle, jh, true);
	if (err)
		goto out;
	if (!jh->b_committed_data) {
		committed = (char *)__kmalloc(bh->size, GFP_NOFS);
		if (!committed) {
			printk(KERN_EMERG "%s: No memory for committed data\n", "journal_get_undo_access");
			err = -ENOMEM;
			goto out;
		}
		jbd_lock_bh_state(bh);
		// Tested again under the lock, because another task may have installed its copy during the
		// allocation; the spare one is freed at the end.
		if (!jh->b_committed_data) {
			jh->b_committed_data = committed;
			committed = nullptr;
			memcpy(jh->b_committed_data, bh->data, bh->size);
		}
		jbd_unlock_bh_state(bh);
	}
out:
	journal_put_journal_head(jh);
	kfree(committed);
	return err;
}

// For a block whose old contents don't matter: it makes no copy and waits for no I/O. The buffer
// must be unowned, already in t, or on the committing transaction's forget list, and the last case
// queues t as the next owner.
int journal_get_create_access(struct journal_handle *handle, struct buffer_head *bh)
{
	struct jbd_transaction *t = handle->h_transaction;
	struct jbd_journal *journal = t->t_journal;
	struct journal_head *jh = journal_add_journal_head(bh);
	int err = 0;
	if (is_journal_aborted(journal)) {
		err = -EROFS;
		goto out;
	}
	jbd_lock_bh_state(bh);
	spin_lock(&journal->j_list_lock);
	BUG_ON(!(jh->b_transaction == t || !jh->b_transaction ||
		 (jh->b_transaction == journal->j_committing_transaction && jh->b_jlist == BJ_Forget)));
	BUG_ON(jh->b_next_transaction);
	if (!jh->b_transaction) {
		jh->b_transaction = t;
		jh->b_modified = 0;
		jbd_file_buffer(jh, t, BJ_Reserved);
	} else if (jh->b_transaction == journal->j_committing_transaction) {
		jh->b_modified = 0;
		jh->b_next_transaction = t;
	}
	spin_unlock(&journal->j_list_lock);
	jbd_unlock_bh_state(bh);
	// The block is in use again, so an earlier revoke of it must not stand.
	jbd_cancel_revoke(handle, jh);
out:
	journal_put_journal_head(jh);
	return err;
}

// Called after the change, with write access already held. A credit is taken at the first dirtying
// in a transaction only: a handle with 3 credits that dirties one buffer twice has 2 left.
int journal_dirty_metadata(struct journal_handle *handle, struct buffer_head *bh)
{
	struct jbd_transaction *t = handle->h_transaction;
	struct jbd_journal *journal = t->t_journal;
	struct journal_head *jh = bh2jh(bh);
	if (handle->h_aborted)
		return 0;
	jbd_lock_bh_state(bh);
	if (!jh->b_modified) {
		jh->b_modified = 1;
		BUG_ON(handle->h_buffer_credits <= 0);
		handle->h_buffer_credits--;
	}
	if (jh->b_transaction == t && jh->b_jlist == BJ_Metadata) {
		jbd_unlock_bh_state(bh);
		return 0;
	}
	set_buffer_jbddirty(bh);
	// The committing transaction still has the buffer. Leaving it there is enough, as b_modified
	// makes jbd_refile_buffer put it on t's metadata list later.
	if (jh->b_transaction != t) {
		BUG_ON(jh->b_transaction != journal->j_committing_transaction || jh->b_next_transaction != t);
		jbd_unlock_bh_state(bh);
		return 0;
	}
	BUG_ON(jh->b_frozen_data);
	spin_lock(&journal->j_list_lock);
	jbd_file_buffer(jh, t, BJ_Metadata);
	spin_unlock(&journal->j_list_lock);
	jbd_unlock_bh_state(bh);
	return 0;
}

// Puts a data buffer on t's BJ_SyncData list. Data takes no credit and gets no frozen copy, so a
// dirty buffer of an older transaction has to be written before t takes it over.
int journal_dirty_data(struct journal_handle *handle, struct buffer_head *bh)
{
	struct jbd_journal *journal = handle->h_transaction->t_journal;
	struct jbd_transaction *t = handle->h_transaction;
	if (is_journal_aborted(journal))
		return 0;
	struct journal_head *jh = journal_add_journal_head(bh);
	int err = 0;
	bool extra_ref = false;
	jbd_lock_bh_state(bh);
	spin_lock(&journal->j_list_lock);
	if (!buffer_mapped(bh))
		goto no_journal;
	if (jh->b_transaction && jh->b_transaction != t) {
		// On any other list the older transaction holds the buffer as something other than plain
		// data, so it is left where it is.
		if (jh->b_jlist != BJ_None && jh->b_jlist != BJ_SyncData && jh->b_jlist != BJ_Locked)
			goto no_journal;
		if (buffer_dirty(bh)) {
			// Written here, so that the older transaction is done with it.
			get_bh(bh);
			extra_ref = true;
			spin_unlock(&journal->j_list_lock);
			jbd_unlock_bh_state(bh);
			(void)sync_dirty_buffer(bh);
			// Both locks were dropped for the write, so the mapping and the owner are checked
			// again. The extra reference kept the buffer alive meanwhile.
			jbd_lock_bh_state(bh);
			spin_lock(&journal->j_list_lock);
			if (!buffer_mapped(bh))
				goto no_journal;
		}
		if (jh->b_transaction && jh->b_transaction != t) {
			// The contents are not valid, perhaps because the write failed, so the error is
			// reported and the buffer stays with the older transaction.
			if (!buffer_uptodate(bh)) {
				err = -EIO;
				goto no_journal;
			}
			jbd_unfile_buffer(jh);
		}
	}
	if (jh->b_transaction && jh->b_jlist != BJ_SyncData && jh->b_jlist != BJ_Locked) {
		BUG_ON(jh->b_jlist == BJ_Shadow);
		jbd_unfile_buffer(jh);
	}
	if (!jh->b_transaction || (jh->b_jlist != BJ_SyncData && jh->b_jlist != BJ_Locked))
		jbd_file_buffer(jh, t, BJ_SyncData);
no_journal:
	spin_unlock(&journal->j_list_lock);
	jbd_unlock_bh_state(bh);
	if (extra_ref)
		__brelse(bh);
	journal_put_journal_head(jh);
	return err;
}

// Drops a buffer whose block is being freed, using up the caller's reference, except on the -EIO
// return. What happens depends on the owner: t gives the buffer up or keeps it on its forget list,
// while a committing transaction keeps it and only t's claim to be next goes.
int journal_forget(struct journal_handle *handle, struct buffer_head *bh)
{
	struct jbd_transaction *t = handle->h_transaction;
	struct jbd_journal *journal = t->t_journal;
	if (handle->h_aborted)
		return 0;
	jbd_lock_bh_state(bh);
	spin_lock(&journal->j_list_lock);
	if (!buffer_jbd(bh)) {
		spin_unlock(&journal->j_list_lock);
		jbd_unlock_bh_state(bh);
		__bforget(bh);
		return 0;
	}
	struct journal_head *jh = bh2jh(bh);
	if (!J_EXPECT(!jh->b_committed_data, KERN_ERR "inconsistent data on disk\n")) {
		spin_unlock(&journal->j_list_lock);
		jbd_unlock_bh_state(bh);
		return -EIO;
	}
	// b_modified speaks of this transaction only while the buffer belongs
	// to it or waits for it; a head left from an older one keeps a stale
	// mark, and giving its credit back would let the transaction outgrow
	// its reservation.
	bool was_modified = jh->b_modified && (jh->b_transaction == t || jh->b_next_transaction == t);
	jh->b_modified = 0;
	if (jh->b_transaction == t) {
		BUG_ON(jh->b_frozen_data);
		// Both bits go before the unfiling, which would otherwise turn jbddirty into plain dirty
		// and get the dead block written.
		clear_buffer_dirty(bh);
		clear_buffer_jbddirty(bh);
		if (jh->b_cp_transaction) {
			jbd_unfile_buffer(jh);
			// The older contents still await a checkpoint, so t keeps the head until it commits.
			jbd_file_buffer(jh, t, BJ_Forget);
		} else {
			jbd_unfile_buffer(jh);
			journal_remove_journal_head(bh);
			__brelse(bh);
			// The head can outlive its removal while someone else holds it; then the buffer is
			// just released below, not forgotten.
			if (!buffer_jbd(bh)) {
				spin_unlock(&journal->j_list_lock);
				jbd_unlock_bh_state(bh);
				__bforget(bh);
				goto credit;
			}
		}
	} else if (jh->b_transaction) {
		BUG_ON(jh->b_transaction != journal->j_committing_transaction);
		if (jh->b_next_transaction) {
			BUG_ON(jh->b_next_transaction != t);
			jh->b_next_transaction = nullptr;
		}
	}
	spin_unlock(&journal->j_list_lock);
	jbd_unlock_bh_state(bh);
	__brelse(bh);
credit:
	// Gives back what journal_dirty_metadata took: a handle that went from 5 to 4 credits on this
	// buffer is at 5 again.
	if (was_modified)
		handle->h_buffer_credits++;
	return 0;
}

// There is no credit to return, since access alone charges none; an undirtied buffer just stays on
// the list where access put it.
void journal_release_buffer(struct journal_handle *, struct buffer_head *) {}

// Page-cache hooks.

// Drops a reference; a truncated page whose last user this was loses its
// buffers.
void jbd_release_buffer_page(struct buffer_head *bh)
{
	struct page *page = bh->page;
	// A null mapping marks the truncated page, and a count of 1 means that ours is the last
	// reference. The page is only tried for, not waited on; if its lock is taken, just the
	// reference is dropped.
	if (!buffer_dirty(bh) && atomic_read(&bh->count) == 1 && page && !page->mapping && trylock_page(page)) {
		// Keeps the page itself alive until it is unlocked, whatever happens to its buffers.
		get_page(page);
		__brelse(bh);
		try_to_free_buffers(page);
		unlock_page(page);
		put_page(page);
		return;
	}
	__brelse(bh);
}

// The freed mark is left by journal_unmap_buffer when a truncate met a buffer that the committing
// transaction was still using.
void jbd_release_data_buffer(struct buffer_head *bh)
{
	if (test_clear_buffer_freed(bh))
		jbd_release_buffer_page(bh);
	else
		__brelse(bh);
}

static void release_buffer_page_if_written(struct jbd_journal *journal, struct buffer_head *bh)
{
	struct journal_head *jh = journal_grab_journal_head(bh);
	if (!jh)
		return;
	jbd_lock_bh_state(bh);
	spin_lock(&journal->j_list_lock);
	// A buffer that is under I/O, dirty or claimed by a next transaction keeps its head.
	if (!buffer_locked(bh) && !buffer_dirty(bh) && !jh->b_next_transaction) {
		// Data already written has nothing more to give its transaction. In the other case only
		// the checkpoint still holds the buffer, and as it is clean, the checkpoint entry can go.
		if (jh->b_transaction && !jh->b_cp_transaction &&
		    (jh->b_jlist == BJ_SyncData || jh->b_jlist == BJ_Locked)) {
			jbd_unfile_buffer(jh);
			journal_remove_journal_head(bh);
			__brelse(bh);
		} else if (jh->b_cp_transaction && !jh->b_transaction && jh->b_jlist == BJ_None) {
			jbd_remove_checkpoint(jh);
			journal_remove_journal_head(bh);
			__brelse(bh);
		}
	}
	spin_unlock(&journal->j_list_lock);
	jbd_unlock_bh_state(bh);
	journal_put_journal_head(jh);
}

// Returns nonzero if the page lost its buffers. One buffer that keeps its journal head is enough
// to give up with 0.
int journal_try_to_free_buffers(struct jbd_journal *journal, struct page *page, gfp_t gfp)
{
	BUG_ON(!PageLocked(page));
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		release_buffer_page_if_written(journal, bh);
		if (buffer_jbd(bh))
			return 0;
	} while ((bh = bh->this_page) != head);
	int ret = try_to_free_buffers(page);
	// The commit may hold references to the buffers, so it is waited for, but only when the
	// allocation flags allow both sleeping and entering the filesystem.
	if (!ret && (gfp & __GFP_WAIT) && (gfp & __GFP_FS)) {
		u32 tid = 0;
		bool wait = false;
		{
			spin_guard g(journal->j_state_lock);
			if (journal->j_committing_transaction) {
				// The id is copied under the lock, as the transaction may be gone once the lock is
				// dropped.
				tid = journal->j_committing_transaction->t_tid;
				wait = true;
			}
		}
		if (wait)
			(void)log_wait_commit(journal, tid);
		ret = try_to_free_buffers(page);
	}
	return ret;
}

static void clear_unmapped_buffer(struct buffer_head *bh)
{
	BUG_ON(buffer_jbddirty(bh));
	clear_buffer_dirty(bh);
	clear_buffer_mapped(bh);
	clear_buffer_req(bh);
	clear_buffer_new(bh);
	bh->bdev = nullptr;
}

// Whether the buffer of a truncated page may be freed.
static int journal_unmap_buffer(struct jbd_journal *journal, struct buffer_head *bh)
{
	int may_free = 1;
	if (!buffer_jbd(bh)) {
		clear_unmapped_buffer(bh);
		return 1;
	}
	// All three locks are needed: the choice below depends on which transactions are running and
	// committing, on the head's owner and on its list.
	spin_lock(&journal->j_state_lock);
	jbd_lock_bh_state(bh);
	spin_lock(&journal->j_list_lock);
	struct journal_head *jh = journal_grab_journal_head(bh);
	if (!jh) {
		spin_unlock(&journal->j_list_lock);
		jbd_unlock_bh_state(bh);
		spin_unlock(&journal->j_state_lock);
		clear_unmapped_buffer(bh);
		return 1;
	}
	struct jbd_transaction *t = jh->b_transaction;
	bool zap = true;
	if (!t) {
		// Committed but not yet home: leaving the transaction refiled it
		// as plain dirty. Dropping it would let the checkpoint pass over
		// the only copy before the truncate itself commits.
		if (jh->b_cp_transaction && (buffer_dirty(bh) || buffer_jbddirty(bh))) {
			if (journal->j_running_transaction) {
				// Put on the forget list of a live transaction, the head keeps its checkpoint tie
				// until that transaction commits.
				may_free = jbd_dispose_buffer(jh, journal->j_running_transaction);
				zap = false;
			} else if (journal->j_committing_transaction) {
				may_free = jbd_dispose_buffer(jh, journal->j_committing_transaction);
				zap = false;
			} else {
				clear_buffer_jbddirty(bh);
			}
		}
	} else if (t == journal->j_committing_transaction) {
		if (jh->b_jlist == BJ_Locked) {
			may_free = jbd_dispose_buffer(jh, t);
		} else {
			// The commit is still working on the buffer, so it stays mapped and is only marked;
			// jbd_release_data_buffer acts on the mark later. The running transaction's claim is
			// dropped.
			set_buffer_freed(bh);
			if (jh->b_next_transaction) {
				BUG_ON(jh->b_next_transaction != journal->j_running_transaction);
				jh->b_next_transaction = nullptr;
			}
			may_free = 0;
			zap = false;
		}
	} else {
		BUG_ON(t != journal->j_running_transaction);
		may_free = jbd_dispose_buffer(jh, t);
	}
	journal_put_journal_head(jh);
	spin_unlock(&journal->j_list_lock);
	jbd_unlock_bh_state(bh);
	spin_unlock(&journal->j_state_lock);
	// Done after the locks are dropped, and only when the buffer's state is no longer needed.
	if (zap)
		clear_unmapped_buffer(bh);
	return may_free;
}

// Lets go of the buffers that start at or after offset. With a 4096-byte page of 1024-byte buffers
// and offset 1500, those at 2048 and 3072 go, while the one at 1024, cut in the middle, stays.
void journal_invalidatepage(struct jbd_journal *journal, struct page *page, unsigned long offset)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned long curr = 0;
	int may_free = 1;
	do {
		unsigned long next = curr + bh->size;
		struct buffer_head *next_bh = bh->this_page;
		if (offset <= curr) {
			lock_buffer(bh);
			may_free &= journal_unmap_buffer(journal, bh);
			unlock_buffer(bh);
		}
		curr = next;
		bh = next_bh;
	} while (bh != head);
	// Only a truncate of the whole page tries to free the buffers, and only if every one of them
	// agreed.
	if (!offset) {
		if (may_free && try_to_free_buffers(page))
			BUG_ON(page_has_buffers(page));
	}
}

fs_initcall(jbd_init);

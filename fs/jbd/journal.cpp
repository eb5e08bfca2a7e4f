// The journal record: creation from a device or an inode, loading with
// recovery, the superblock kept in step, kjournald, commit requests and
// waits, abort and destruction.
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/buffer_head.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/panic.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/bio.h>
#include "jbd_internal.h"

// Brings a journal up, runs it and takes it down. journal_init_dev or journal_init_inode builds
// the record, with JBD_ABORT set; journal_load or journal_create then makes it usable, and both go
// through journal_reset, which empties the log and starts kjournald. A commit is asked for by
// raising j_commit_request; the thread commits until j_commit_sequence matches, and waiters sleep
// on j_wait_done_commit. Once the thread runs, requests and flags change under j_state_lock, while
// j_list_lock covers looks at the checkpoint list. journal_destroy stops the thread before it
// commits and checkpoints what is left.
static struct jbd_journal *journal_init_common(void)
{
	// The zero fill matters: j_inode, j_sb_buffer, j_task and the transaction pointers are tested
	// for null later without being set here.
	auto *journal = (struct jbd_journal *)__kmalloc(sizeof(struct jbd_journal), GFP_KERNEL | __GFP_ZERO);
	if (!journal)
		return nullptr;
	init_waitqueue_head(&journal->j_wait_transaction_locked);
	init_waitqueue_head(&journal->j_wait_logspace);
	init_waitqueue_head(&journal->j_wait_done_commit);
	init_waitqueue_head(&journal->j_wait_checkpoint);
	init_waitqueue_head(&journal->j_wait_commit);
	init_waitqueue_head(&journal->j_wait_updates);
	mutex_init(&journal->j_barrier);
	mutex_init(&journal->j_checkpoint_mutex);
	spin_lock_init(&journal->j_revoke_lock);
	spin_lock_init(&journal->j_list_lock);
	spin_lock_init(&journal->j_state_lock);
	init_timer(&journal->j_commit_timer);
	journal->j_commit_interval = 5 * HZ;
	// Unusable until loaded or created.
	journal->j_flags = JBD_ABORT;
	// This step comes last, so on failure only the record itself has to be freed;
	// journal_free_common would also destroy a revoke table that was never set up.
	if (jbd_init_revoke(journal, JBD_REVOKE_HASH_SIZE) < 0) {
		kfree(journal);
		return nullptr;
	}
	return journal;
}

// Leaves the superblock buffer and the inode alone, so whoever holds them drops them first. A null
// j_wbuf, left when its allocation failed, is fine for kfree.
static void journal_free_common(struct jbd_journal *journal)
{
	jbd_destroy_revoke(journal);
	kfree(journal->j_wbuf);
	kfree(journal);
}

// Needs j_blocksize set. The array is sized as if the whole block were tags, which is more than
// jbd_tags_per_descriptor gives once the header and UUID are taken off.
static bool journal_alloc_wbuf(struct jbd_journal *journal, const char *fn)
{
	journal->j_wbufsize = journal->j_blocksize / (int)sizeof(struct jbd_block_tag);
	journal->j_wbuf = (struct buffer_head **)__kmalloc(journal->j_wbufsize * sizeof(struct buffer_head *),
							    GFP_KERNEL);
	if (!journal->j_wbuf) {
		printk(KERN_ERR "%s: Cant allocate bhs for commit thread\n", fn);
		return false;
	}
	return true;
}

// j_superblock points into the buffer's own data, so it is good only as long as the reference in
// j_sb_buffer is held. The two are set and cleared together.
static void journal_set_sb_buffer(struct jbd_journal *journal, struct buffer_head *bh)
{
	journal->j_sb_buffer = bh;
	journal->j_superblock = (struct jbd_superblock *)bh->data;
}

struct jbd_journal *journal_init_dev(struct block_device *bdev, struct block_device *fs_dev, unsigned long start,
				     int len, int blocksize)
{
	struct jbd_journal *journal = journal_init_common();
	if (!journal)
		return nullptr;
	journal->j_dev = bdev;
	journal->j_fs_dev = fs_dev;
	journal->j_blk_offset = start;
	journal->j_maxlen = len;
	journal->j_blocksize = blocksize;
	if (!journal_alloc_wbuf(journal, "journal_init_dev")) {
		journal_free_common(journal);
		return nullptr;
	}
	// __getblk finds or makes the buffer without reading it. The read waits for
	// journal_get_superblock, so creating the record does no superblock I/O.
	struct buffer_head *bh = __getblk(bdev, start, blocksize);
	if (!bh) {
		journal_free_common(journal);
		return nullptr;
	}
	journal_set_sb_buffer(journal, bh);
	return journal;
}

// The log's length is the file size in whole blocks: 4194304 bytes with 1024-byte blocks give
// 4194304 >> 10 = 4096. The inode reference passes to the journal only on success, and
// journal_destroy drops it with iput; after a null return it is still the caller's.
struct jbd_journal *journal_init_inode(struct inode *inode)
{
	struct jbd_journal *journal = journal_init_common();
	if (!journal)
		return nullptr;
	journal->j_dev = journal->j_fs_dev = inode->i_sb->s_bdev;
	journal->j_inode = inode;
	journal->j_blocksize = (int)inode->i_sb->s_blocksize;
	journal->j_maxlen = (unsigned)(inode->i_size >> inode->i_sb->s_blocksize_bits);
	if (!journal_alloc_wbuf(journal, "journal_init_inode")) {
		journal_free_common(journal);
		return nullptr;
	}
	unsigned long blocknr;
	// The superblock is block 0 of the file, which can lie anywhere on the device, so its place is
	// looked up first.
	if (journal_bmap(journal, 0, &blocknr) < 0) {
		printk(KERN_ERR "%s: Cannnot locate journal superblock\n", "journal_init_inode");
		journal_free_common(journal);
		return nullptr;
	}
	struct buffer_head *bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
	if (!bh) {
		journal_free_common(journal);
		return nullptr;
	}
	journal_set_sb_buffer(journal, bh);
	return journal;
}

// Reads and checks the superblock; on failure the buffer is let go.
static int journal_get_superblock(struct jbd_journal *journal)
{
	struct buffer_head *bh = journal->j_sb_buffer;
	// An earlier failed call has already let the buffer go, and a retry ends here.
	if (!bh)
		return -EIO;
	// A second call, such as journal_load after journal_wipe, finds the buffer up to date and
	// checks it again without another read.
	if (!buffer_uptodate(bh)) {
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			printk(KERN_ERR "JBD: IO error reading journal superblock\n");
			goto fail_io;
		}
	}
	if (int err = jbd_validate_superblock(journal); err < 0) {
		brelse(bh);
		// Cleared so that journal_destroy does not release the same buffer a second time.
		journal->j_sb_buffer = nullptr;
		journal->j_superblock = nullptr;
		return err;
	}
	return 0;
fail_io:
	brelse(bh);
	journal->j_sb_buffer = nullptr;
	journal->j_superblock = nullptr;
	return -EIO;
}

// The checks have passed by the time the fields are copied, so j_first and j_last bound a real
// range and j_tail is either inside it or 0. A tail of 0 means there is nothing to recover.
static int load_superblock(struct jbd_journal *journal)
{
	if (int err = journal_get_superblock(journal); err < 0)
		return err;
	const struct jbd_superblock *sb = journal->j_superblock;
	journal->j_tail_sequence = jbd_be32(sb->tail_sequence);
	journal->j_tail = jbd_be32(sb->tail_block);
	journal->j_first = jbd_be32(sb->first_log_block);
	journal->j_last = jbd_be32(sb->total_blocks);
	journal->j_errno = (int)jbd_be32(sb->error_code);
	return 0;
}

// Takes j_state_lock itself, so the caller must not hold it. When a write is needed, wait decides
// whether it has finished on return or has only been started.
void jbd_update_superblock(struct jbd_journal *journal, int wait)
{
	struct jbd_superblock *sb = journal->j_superblock;
	struct buffer_head *bh = journal->j_sb_buffer;
	// A replayed, empty log stays marked empty, unless an abort's error
	// has still to reach the disk.
	if (sb->tail_block == 0 && journal->j_tail_sequence == journal->j_transaction_sequence &&
	    (int)jbd_be32(sb->error_code) == journal->j_errno)
		goto out;
	{
		// One hold of the lock covers all three fields, so the tail block and its sequence number
		// on disk belong together.
		spin_guard g(journal->j_state_lock);
		sb->tail_sequence = jbd_be32(journal->j_tail_sequence);
		sb->tail_block = jbd_be32((u32)journal->j_tail);
		sb->error_code = jbd_be32((u32)journal->j_errno);
	}
	// A failed write left the buffer not up to date, but memory still
	// holds the superblock to write (an abort's error among it).
	if (!buffer_uptodate(bh)) {
		clear_buffer_write_io_error(bh);
		set_buffer_uptodate(bh);
	}
	// Both write calls below pass over a clean buffer, so it has to be marked dirty first.
	mark_buffer_dirty(bh);
	if (wait)
		(void)sync_dirty_buffer(bh);
	else
		ll_rw_block(SWRITE, 1, &bh);
out:
	// The skipped write comes here too, so JBD_FLUSHED follows tail_block either way.
	spin_guard g(journal->j_state_lock);
	if (sb->tail_block)
		journal->j_flags &= ~JBD_FLUSHED;
	else
		journal->j_flags |= JBD_FLUSHED;
}

// data is the kjournald task, stored when its loop starts. Waking it is enough, since the loop
// compares t_expires with the clock itself.
static void commit_timeout(unsigned long data) { wake_up_process((struct task_struct *)data); }

// Holds j_state_lock except around a commit and a sleep. Each pass looks for an unmount, then for
// a requested commit, then for a running transaction that has expired. Expiry only raises
// j_commit_request, and the next pass does the commit.
static int jbd_kjournald_loop(void *arg)
{
	auto *journal = (struct jbd_journal *)arg;
	journal->j_commit_timer.function = commit_timeout;
	journal->j_commit_timer.data = (unsigned long)current;
	{
		spin_guard g(journal->j_state_lock);
		journal->j_task = current;
	}
	// journal_start_thread waits on this queue for j_task to become non-null.
	wake_up_all(&journal->j_wait_done_commit);
	printk(KERN_INFO "kjournald starting.  Commit interval %ld seconds\n", (long)(journal->j_commit_interval / HZ));

	spin_lock(&journal->j_state_lock);
	for (;;) {
		if (journal->j_flags & JBD_UNMOUNT)
			break;
		if (journal->j_commit_sequence != journal->j_commit_request) {
			// del_timer_sync may wait for a running callback and a commit may sleep, so the
			// spinlock cannot be held. Everything is tested afresh afterwards, as the state can
			// change meanwhile.
			spin_unlock(&journal->j_state_lock);
			del_timer_sync(&journal->j_commit_timer);
			jbd_commit_transaction(journal);
			spin_lock(&journal->j_state_lock);
			continue;
		}
		wake_up_all(&journal->j_wait_done_commit);
		DEFINE_WAIT(wait);
		// The thread joins the queue before it tests the conditions again. A wake_up that comes
		// between the test and schedule() then makes it runnable, and the request is not slept
		// through.
		prepare_to_wait(&journal->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
		struct jbd_transaction *t = journal->j_running_transaction;
		bool sleep = journal->j_commit_sequence == journal->j_commit_request &&
			     !(t && time_after_eq(jiffies, t->t_expires)) && !(journal->j_flags & JBD_UNMOUNT);
		if (sleep) {
			spin_unlock(&journal->j_state_lock);
			schedule();
			spin_lock(&journal->j_state_lock);
		}
		finish_wait(&journal->j_wait_commit, &wait);
		// The running transaction may be a different one after the sleep, so it is read again. If
		// transaction 8 has expired while j_commit_request is 7, the request becomes 8 and the
		// next pass commits it.
		t = journal->j_running_transaction;
		if (t && time_after_eq(jiffies, t->t_expires))
			journal->j_commit_request = t->t_tid;
	}
	spin_unlock(&journal->j_state_lock);
	// The timer holds a pointer to this task, so it must be stopped before the thread ends.
	del_timer_sync(&journal->j_commit_timer);
	{
		spin_guard g(journal->j_state_lock);
		journal->j_task = nullptr;
	}
	wake_up_all(&journal->j_wait_done_commit);
	return 0;
}

// Returns success only after the thread has set j_task. Otherwise journal_kill_thread could find
// it null and pass over a thread that was still starting.
static int journal_start_thread(struct jbd_journal *journal)
{
	struct task_struct *t = kthread_run(jbd_kjournald_loop, journal, "kjournald");
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	wait_event(journal->j_wait_done_commit, READ_ONCE(journal->j_task) != nullptr);
	return 0;
}

// JBD_UNMOUNT is set under the lock, so the loop sees it either at its top or in its test before
// sleeping. With no thread running j_task is null and this returns at once.
static void journal_kill_thread(struct jbd_journal *journal)
{
	spin_lock(&journal->j_state_lock);
	journal->j_flags |= JBD_UNMOUNT;
	while (journal->j_task) {
		wake_up(&journal->j_wait_commit);
		spin_unlock(&journal->j_state_lock);
		wait_event(journal->j_wait_done_commit, READ_ONCE(journal->j_task) == nullptr);
		spin_lock(&journal->j_state_lock);
	}
	spin_unlock(&journal->j_state_lock);
}

// Discards whatever the log held, so any replay must be over. With j_first 1 and j_last 1024, the
// ring is blocks 1 to 1023 and j_free is 1023. With a next transaction of 5, both commit counters
// become 4, so the new thread finds nothing to do.
static int journal_reset(struct jbd_journal *journal)
{
	const struct jbd_superblock *sb = journal->j_superblock;
	journal->j_first = jbd_be32(sb->first_log_block);
	journal->j_last = jbd_be32(sb->total_blocks);
	journal->j_head = journal->j_tail = journal->j_first;
	journal->j_free = journal->j_last - journal->j_first;
	journal->j_tail_sequence = journal->j_transaction_sequence;
	journal->j_commit_sequence = journal->j_commit_request = journal->j_transaction_sequence - 1;
	journal->j_max_transaction_buffers = (int)(journal->j_maxlen / 4);
	jbd_update_superblock(journal, 1);
	return journal_start_thread(journal);
}

int journal_load(struct jbd_journal *journal)
{
	if (int err = load_superblock(journal); err < 0)
		return err;
	const struct jbd_superblock *sb = journal->j_superblock;
	// Unknown compat bits are let through, but unknown ro or incompat bits stop the load before
	// recovery starts. A version 1 superblock has no such words to test.
	if (journal->j_format_version >= 2 &&
	    ((jbd_be32(sb->ro_compat_features) & ~JBD_KNOWN_ROCOMPAT) ||
	     (jbd_be32(sb->incompat_features) & ~JBD_KNOWN_INCOMPAT))) {
		printk(KERN_WARNING "JBD: Unrecognised features on journal\n");
		return -EINVAL;
	}
	// journal_reset declares the log empty, so recovery has to come first. JBD_ABORT is cleared
	// only after both succeed. A thread that could not be started is also reported as -EIO.
	if (jbd_recover(journal) < 0 || journal_reset(journal) < 0) {
		printk(KERN_WARNING "JBD: recovery failed\n");
		return -EIO;
	}
	spin_guard g(journal->j_state_lock);
	journal->j_flags = (journal->j_flags & ~JBD_ABORT) | JBD_LOADED;
	return 0;
}

// Zeroes the whole file and syncs it before filling in the superblock, so old log blocks cannot
// pass for new ones. Block 0 is zeroed too, and it is the superblock's own buffer, so fields not
// set below are 0. An early error return leaves JBD_LOADED clear.
int journal_create(struct jbd_journal *journal)
{
	if (journal->j_maxlen < 1024) {
		printk(KERN_ERR "Journal length (%d blocks) too short.\n", (int)journal->j_maxlen);
		return -EINVAL;
	}
	if (!journal->j_inode)
		panic("%s: creation of journal on external device!\n", "journal_create");
	for (unsigned long i = 0; i < journal->j_maxlen; i++) {
		unsigned long blocknr;
		if (int err = journal_bmap(journal, i, &blocknr); err < 0)
			return err;
		struct buffer_head *bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
		if (!bh)
			return -ENOMEM;
		lock_buffer(bh);
		memset(bh->data, 0, journal->j_blocksize);
		set_buffer_uptodate(bh);
		mark_buffer_dirty(bh);
		unlock_buffer(bh);
		brelse(bh);
	}
	if (int err = sync_blockdev(journal->j_dev); err < 0)
		return err;
	struct jbd_superblock *sb = journal->j_superblock;
	sb->header.magic = jbd_be32(JBD_MAGIC);
	sb->header.block_type = jbd_be32(JBD_SUPERBLOCK_V2);
	sb->block_size = jbd_be32(journal->j_blocksize);
	sb->total_blocks = jbd_be32(journal->j_maxlen);
	// Block 0 is the superblock, so the log proper starts at 1.
	sb->first_log_block = jbd_be32(1);
	// Set ahead of journal_reset, which derives the tail sequence, 1, and the last commit, 0, from
	// it.
	journal->j_transaction_sequence = 1;
	journal->j_flags &= ~JBD_ABORT;
	journal->j_format_version = 2;
	if (int err = journal_reset(journal); err < 0)
		return err;
	spin_guard g(journal->j_state_lock);
	journal->j_flags |= JBD_LOADED;
	return 0;
}

// Belongs before journal_load, since dropping the records of a live log would lose them. A tail of
// 0 means there are none to drop.
int journal_wipe(struct jbd_journal *journal, int write)
{
	BUG_ON(journal->j_flags & JBD_LOADED);
	if (int err = load_superblock(journal); err < 0)
		return err;
	if (!journal->j_tail)
		return 0;
	printk(KERN_WARNING "JBD: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
	int err = jbd_skip_recovery(journal);
	if (write)
		jbd_update_superblock(journal, 1);
	return err;
}

int journal_update_format(struct jbd_journal *journal)
{
	if (int err = journal_get_superblock(journal); err < 0)
		return err;
	struct jbd_superblock *sb = journal->j_superblock;
	switch (jbd_be32(sb->header.block_type)) {
	case JBD_SUPERBLOCK_V2:
		return 0;
	case JBD_SUPERBLOCK_V1:
		break;
	default:
		return -EINVAL;
	}
	printk(KERN_WARNING "JBD: Converting superblock from version 1 to 2.\n");
	// In version 1 the bytes from compat_features to the end of the block have no meaning, and
	// leftovers there would read as feature bits once the type says version 2.
	memset((u8 *)sb + __builtin_offsetof(struct jbd_superblock, compat_features), 0,
	       journal->j_blocksize - __builtin_offsetof(struct jbd_superblock, compat_features));
	sb->user_count = jbd_be32(1);
	sb->header.block_type = jbd_be32(JBD_SUPERBLOCK_V2);
	journal->j_format_version = 2;
	mark_buffer_dirty(journal->j_sb_buffer);
	return sync_dirty_buffer(journal->j_sb_buffer);
}

// The record is freed and the inode reference dropped whatever is returned, so the pointer is dead
// afterwards. -EIO reports an aborted journal.
int journal_destroy(struct jbd_journal *journal)
{
	int err = 0;
	journal_kill_thread(journal);
	// The thread is gone by now, so the caller itself commits the last transaction.
	if (journal->j_running_transaction)
		jbd_commit_transaction(journal);
	spin_lock(&journal->j_list_lock);
	while (journal->j_checkpoint_transactions) {
		// The mutex and the checkpoint can sleep, so the spinlock is dropped for them and the list
		// is looked at again under it each time round.
		spin_unlock(&journal->j_list_lock);
		mutex_lock(&journal->j_checkpoint_mutex);
		(void)jbd_do_checkpoint(journal);
		mutex_unlock(&journal->j_checkpoint_mutex);
		spin_lock(&journal->j_list_lock);
	}
	BUG_ON(journal->j_running_transaction || journal->j_committing_transaction ||
	       journal->j_checkpoint_transactions);
	spin_unlock(&journal->j_list_lock);
	if (journal->j_sb_buffer) {
		// A journal never loaded or created has no superblock of its own
		// yet: its block may still be a file's data.
		if (is_journal_aborted(journal)) {
			err = -EIO;
		} else if (journal->j_flags & JBD_LOADED) {
			// A tail of 0 tells the next load that there is nothing to replay, and the raised
			// sequence moves past the ids already used.
			journal->j_tail = 0;
			journal->j_transaction_sequence++;
			journal->j_tail_sequence = journal->j_transaction_sequence;
			jbd_update_superblock(journal, 1);
		}
		brelse(journal->j_sb_buffer);
	}
	if (journal->j_inode)
		iput(journal->j_inode);
	journal_free_common(journal);
	return err;
}

// Commits and checkpoints everything, then marks the log empty on disk. The caller must keep new
// transactions from starting, or the BUG_ON at the end fires.
int journal_flush(struct jbd_journal *journal)
{
	int err = 0;
	struct jbd_transaction *t = nullptr;
	spin_lock(&journal->j_state_lock);
	if (journal->j_running_transaction) {
		t = journal->j_running_transaction;
		jbd_request_commit_locked(journal, t->t_tid);
	} else if (journal->j_committing_transaction) {
		t = journal->j_committing_transaction;
	}
	// The id is copied under the lock, because the transaction may be freed once it is dropped;
	// after that, t is only tested for null.
	u32 tid = t ? t->t_tid : 0;
	spin_unlock(&journal->j_state_lock);
	if (t)
		(void)log_wait_commit(journal, tid);

	spin_lock(&journal->j_list_lock);
	while (!err && journal->j_checkpoint_transactions) {
		spin_unlock(&journal->j_list_lock);
		mutex_lock(&journal->j_checkpoint_mutex);
		err = jbd_do_checkpoint(journal);
		mutex_unlock(&journal->j_checkpoint_mutex);
		spin_lock(&journal->j_list_lock);
	}
	spin_unlock(&journal->j_list_lock);
	if (is_journal_aborted(journal))
		return -EIO;

	mutex_lock(&journal->j_checkpoint_mutex);
	jbd_cleanup_log_tail(journal);
	// The log is marked empty on disk; the tail in memory stays.
	spin_lock(&journal->j_state_lock);
	// jbd_update_superblock writes whatever j_tail holds, so it is 0 just for that call. If the
	// tail was 300, it goes back to 300 afterwards, and an empty log must then have j_head at 300
	// too. j_checkpoint_mutex stays held throughout.
	unsigned long old_tail = journal->j_tail;
	journal->j_tail = 0;
	spin_unlock(&journal->j_state_lock);
	jbd_update_superblock(journal, 1);
	spin_lock(&journal->j_state_lock);
	journal->j_tail = old_tail;
	BUG_ON(journal->j_running_transaction || journal->j_committing_transaction ||
	       journal->j_checkpoint_transactions || journal->j_head != journal->j_tail ||
	       journal->j_tail_sequence != journal->j_transaction_sequence);
	spin_unlock(&journal->j_state_lock);
	mutex_unlock(&journal->j_checkpoint_mutex);
	return 0;
}

// An external journal uses its block numbers as they are. For an inode, bmap returns 0 for a hole,
// which a log cannot work with, so the journal is aborted and *retp is left unset. The abort takes
// j_state_lock, so callers must not hold it.
int journal_bmap(struct jbd_journal *journal, unsigned long blocknr, unsigned long *retp)
{
	if (!journal->j_inode) {
		*retp = blocknr;
		return 0;
	}
	unsigned long ret = bmap(journal->j_inode, blocknr);
	if (!ret) {
		char name[BDEVNAME_SIZE];
		printk(KERN_ALERT "%s: journal block not found at offset %lu on %s\n", "journal_bmap", blocknr,
		       bdevname(journal->j_dev, name));
		journal_abort(journal, -EIO);
		return -EIO;
	}
	*retp = ret;
	return 0;
}

int jbd_next_log_block(struct jbd_journal *journal, unsigned long *retp)
{
	unsigned long blocknr;
	{
		spin_guard g(journal->j_state_lock);
		// The caller must have made sure of space beforehand. One block stays free, because a full
		// ring would bring the head round to the tail, and that is how an empty log looks.
		BUG_ON(journal->j_free <= 1);
		blocknr = journal->j_head++;
		journal->j_free--;
		// With j_first 1 and j_last 1024, handing out block 1023 moves the head to 1024 and so
		// back to 1.
		if (journal->j_head == journal->j_last)
			journal->j_head = journal->j_first;
	}
	return journal_bmap(journal, blocknr, retp);
}

// Holds back 32 blocks and an eighth of the rest: 1023 free blocks give 991, less 123, so 868.
// With 32 or fewer the answer is 0. No lock is taken here, so a steady answer needs the caller to
// hold j_state_lock.
unsigned long jbd_log_space_left(struct jbd_journal *journal)
{
	long left = (long)journal->j_free - 32;
	if (left <= 0)
		return 0;
	return (unsigned long)(left - (left >> 3));
}

// Needs j_state_lock held. Requests only move forward: with j_commit_request at 7, a tid of 7
// returns 0 and wakes nobody, while 8 is stored and wakes kjournald. So 0 means already asked for.
int jbd_request_commit_locked(struct jbd_journal *journal, u32 tid)
{
	if (!tid_gt(tid, journal->j_commit_request))
		return 0;
	journal->j_commit_request = tid;
	wake_up(&journal->j_wait_commit);
	return 1;
}

int jbd_request_commit(struct jbd_journal *journal, u32 tid)
{
	spin_guard g(journal->j_state_lock);
	return jbd_request_commit_locked(journal, tid);
}

int journal_start_commit(struct jbd_journal *journal, u32 *ptid)
{
	spin_guard g(journal->j_state_lock);
	if (struct jbd_transaction *t = journal->j_running_transaction) {
		u32 tid = t->t_tid;
		if (!jbd_request_commit_locked(journal, tid))
			return 0;
		if (ptid)
			*ptid = tid;
		return 1;
	}
	// With nothing running, a commit already under way still gives the caller an id to wait for.
	if (journal->j_committing_transaction && ptid) {
		*ptid = journal->j_committing_transaction->t_tid;
		return 1;
	}
	return 0;
}

// Asks for no commit itself, so one should have been requested already. The wait reads
// j_commit_sequence without the lock, and the loop then confirms it under the lock. An aborted
// journal gives -EIO even if this tid was done long ago.
int log_wait_commit(struct jbd_journal *journal, u32 tid)
{
	spin_lock(&journal->j_state_lock);
	while (tid_gt(tid, journal->j_commit_sequence)) {
		wake_up(&journal->j_wait_commit);
		spin_unlock(&journal->j_state_lock);
		wait_event(journal->j_wait_done_commit, !tid_gt(tid, READ_ONCE(journal->j_commit_sequence)));
		spin_lock(&journal->j_state_lock);
	}
	spin_unlock(&journal->j_state_lock);
	if (is_journal_aborted(journal)) {
		printk(KERN_EMERG "journal commit I/O error\n");
		return -EIO;
	}
	return 0;
}

int journal_force_commit_nested(struct jbd_journal *journal)
{
	struct jbd_transaction *t = nullptr;
	spin_lock(&journal->j_state_lock);
	// A task with journal_info set has a handle open, and a commit waits for open handles, so
	// waiting here for the running transaction would never end. Such a task waits only for a
	// commit already in progress.
	if (journal->j_running_transaction && !current->journal_info) {
		t = journal->j_running_transaction;
		jbd_request_commit_locked(journal, t->t_tid);
	} else if (journal->j_committing_transaction) {
		t = journal->j_committing_transaction;
	}
	if (!t) {
		spin_unlock(&journal->j_state_lock);
		return 0;
	}
	u32 tid = t->t_tid;
	spin_unlock(&journal->j_state_lock);
	(void)log_wait_commit(journal, tid);
	return 1;
}

// For 1024-byte blocks this is 1 << (12 - 10) = 4. The block size must not exceed 4096 bytes, or
// the shift count goes negative.
int journal_blocks_per_page(struct inode *inode) { return 1 << (12 - inode->i_sb->s_blocksize_bits); }

// The first error is the one kept, and later calls return at the top. May sleep on the superblock
// write and takes j_state_lock itself, so it must not be called under a spinlock.
void journal_abort(struct jbd_journal *journal, int errno)
{
	if (is_journal_aborted(journal))
		return;
	char name[BDEVNAME_SIZE];
	printk(KERN_ERR "Aborting journal on device %s.\n",
	       bdevname(journal->j_inode ? journal->j_fs_dev : journal->j_dev, name));
	{
		spin_guard g(journal->j_state_lock);
		if (!journal->j_errno)
			journal->j_errno = errno;
		journal->j_flags |= JBD_ABORT;
		// Sends the running transaction through the commit path, so that tasks waiting for its id
		// are not left asleep.
		if (struct jbd_transaction *t = journal->j_running_transaction)
			jbd_request_commit_locked(journal, t->t_tid);
	}
	// An errno of 0 aborts in memory only, with no write here. The lock is dropped by now because
	// jbd_update_superblock takes it.
	if (errno && journal->j_sb_buffer)
		jbd_update_superblock(journal, 1);
}

// An aborted journal answers -EROFS whatever error was recorded; otherwise the recorded error, or
// 0, is returned.
int journal_errno(struct jbd_journal *journal)
{
	spin_guard g(journal->j_state_lock);
	return (journal->j_flags & JBD_ABORT) ? -EROFS : journal->j_errno;
}

// Clears a recorded error only while the journal is still usable; an abort cannot be undone this
// way.
int journal_clear_err(struct jbd_journal *journal)
{
	spin_guard g(journal->j_state_lock);
	if (journal->j_flags & JBD_ABORT)
		return -EROFS;
	journal->j_errno = 0;
	return 0;
}

void journal_ack_err(struct jbd_journal *journal)
{
	spin_guard g(journal->j_state_lock);
	if (journal->j_errno)
		journal->j_flags |= JBD_ACK_ERR;
}

// Uses up one log block per call, so the space must be there beforehand. The block is zeroed so
// that no stale bytes reach the log, and marked up to date because its contents are made here, not
// read. Callers reach the buffer through jh2bh, after testing for null.
struct journal_head *jbd_get_descriptor_buffer(struct jbd_journal *journal)
{
	unsigned long blocknr;
	if (jbd_next_log_block(journal, &blocknr) < 0)
		return nullptr;
	struct buffer_head *bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
	if (!bh)
		return nullptr;
	lock_buffer(bh);
	memset(bh->data, 0, journal->j_blocksize);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	return journal_add_journal_head(bh);
}

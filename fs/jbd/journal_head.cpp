// Journal heads: the journal's record of one buffer, attached through the
// buffer's private word, with a reference of its own on the buffer.
#include <quarn/bug.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include "jbd_internal.h"

// Ties each buffer to at most one journal head, in both directions: the buffer's private word
// points at the head and b_bh points back. Attaching, looking up and detaching all happen under
// the BH_JournalHead bit lock in the buffer's state, which also guards b_jcount.
// journal_add_journal_head and journal_grab_journal_head each raise b_jcount, and
// journal_put_journal_head gives that count back, detaching the head once neither a count nor a
// transaction needs it. The slab cache has to exist before the first head is added.
static_assert(sizeof(struct journal_head) == 96);

static struct kmem_cache *journal_head_cache;

int jbd_init_journal_head_cache(void)
{
	BUG_ON(journal_head_cache);
	journal_head_cache = kmem_cache_create("journal_head", sizeof(struct journal_head), 0,
					       SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!journal_head_cache) {
		printk(KERN_EMERG "JBD: no memory for journal_head cache\n");
		return -ENOMEM;
	}
	return 0;
}

void jbd_destroy_journal_head_cache(void)
{
	if (journal_head_cache)
		kmem_cache_destroy(journal_head_cache);
	// Cleared so that a later init passes its BUG_ON.
	journal_head_cache = nullptr;
}

static struct journal_head *alloc_journal_head(void)
{
	static unsigned long last_warning;
	struct journal_head *jh;
	// Never returns null: it yields and retries until the slab delivers. GFP_NOFS keeps reclaim
	// from calling back into the file system, which could itself be waiting for the journal.
	while (!(jh = (struct journal_head *)kmem_cache_alloc(journal_head_cache, GFP_NOFS))) {
		if (time_after(jiffies, last_warning + 5 * HZ)) {
			printk(KERN_NOTICE "ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
			last_warning = jiffies;
		}
		yield();
	}
	return jh;
}

struct journal_head *journal_add_journal_head(struct buffer_head *bh)
{
	struct journal_head *fresh = nullptr;
	for (;;) {
		// The allocation may sleep, so it comes before the bit lock. This unlocked test is just a
		// hint and is repeated under the lock.
		if (!buffer_jbd(bh) && !fresh) {
			fresh = alloc_journal_head();
			__builtin_memset(fresh, 0, sizeof(*fresh));
		}
		bit_spin_lock(BH_JournalHead, &bh->state);
		if (buffer_jbd(bh)) {
			struct journal_head *jh = bh2jh(bh);
			jh->b_jcount++;
			bit_spin_unlock(BH_JournalHead, &bh->state);
			// Someone else attached a head while this one was being allocated, so the spare goes
			// back.
			if (fresh)
				kmem_cache_free(journal_head_cache, fresh);
			return jh;
		}
		// The buffer had a head at the unlocked test but lost it before the lock was taken. Go
		// round again to allocate with the lock dropped.
		if (!fresh) {
			bit_spin_unlock(BH_JournalHead, &bh->state);
			continue;
		}
		struct journal_head *jh = fresh;
		set_buffer_jbd(bh);
		bh->private_data = jh;
		jh->b_bh = bh;
		jh->b_jcount = 1;
		// The head's own reference, dropped by the put_bh() in remove_journal_head_locked().
		get_bh(bh);
		bit_spin_unlock(BH_JournalHead, &bh->state);
		return jh;
	}
}

// Takes a count on an existing head and returns null if there is none; it never allocates.
struct journal_head *journal_grab_journal_head(struct buffer_head *bh)
{
	struct journal_head *jh = nullptr;
	bit_spin_lock(BH_JournalHead, &bh->state);
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
		jh->b_jcount++;
	}
	bit_spin_unlock(BH_JournalHead, &bh->state);
	return jh;
}

// Detaches an unreferenced head that no list holds; the attach lock held.
// Either way the caller is left holding one more buffer reference, which it
// drops once it is done with the buffer.
static void remove_journal_head_locked(struct buffer_head *bh)
{
	struct journal_head *jh = bh2jh(bh);
	BUG_ON(jh->b_jcount < 0);
	// Taken ahead of the early return so that both outcomes leave the same extra reference. With a
	// count of 2, one of them the head's, a detach goes to 3 and back to 2.
	get_bh(bh);
	if (jh->b_jcount || jh->b_transaction || jh->b_next_transaction || jh->b_cp_transaction)
		return;
	BUG_ON(jh->b_jlist != BJ_None);
	if (jh->b_frozen_data) {
		printk(KERN_WARNING "%s: freeing b_frozen_data\n", "__journal_remove_journal_head");
		kfree(jh->b_frozen_data);
	}
	if (jh->b_committed_data) {
		printk(KERN_WARNING "%s: freeing b_committed_data\n", "__journal_remove_journal_head");
		kfree(jh->b_committed_data);
	}
	bh->private_data = nullptr;
	jh->b_bh = nullptr;
	clear_buffer_jbd(bh);
	put_bh(bh);
	kmem_cache_free(journal_head_cache, jh);
}

// Leaves the caller an extra buffer reference to drop (see above).
void journal_remove_journal_head(struct buffer_head *bh)
{
	bit_spin_lock(BH_JournalHead, &bh->state);
	if (buffer_jbd(bh))
		remove_journal_head_locked(bh);
	else
		get_bh(bh);
	bit_spin_unlock(BH_JournalHead, &bh->state);
}

void journal_put_journal_head(struct journal_head *jh)
{
	// Fetched first, since jh may be freed below while the lock bit in bh is still needed.
	struct buffer_head *bh = jh2bh(jh);
	bit_spin_lock(BH_JournalHead, &bh->state);
	BUG_ON(jh->b_jcount <= 0);
	--jh->b_jcount;
	if (!jh->b_jcount && !jh->b_transaction) {
		remove_journal_head_locked(bh);
		// Cancels the extra reference from the call above, also when b_next_transaction or
		// b_cp_transaction made it keep the head.
		put_bh(bh);
	}
	bit_spin_unlock(BH_JournalHead, &bh->state);
}

/*
 * Gives the journal's source files one set of flag, lock and pointer helpers over buffer heads.
 * Each journal flag is a bit in the buffer's state word, and so is the per-buffer lock, so neither
 * needs storage of its own. A typical user takes the state lock, tests buffer_jbd, follows bh2jh
 * to the journal head, and drops the lock when done with what it found there. The functions
 * between the EXTERN_C marks are defined in the files named above each group.
 */
#pragma once
// What the journal's own files share: buffer bits, the journal-head
// helpers, list moves and checkpointing.
#include <quarn/bit_spinlock.h>
#include <quarn/buffer_head.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>

// The table size journal_init_common passes to jbd_init_revoke for each new journal.
constexpr int JBD_REVOKE_HASH_SIZE = 256;
constexpr int JBD_NR_BATCH = 64; // checkpoint writes per batch

// Pastes bit onto BH_ and name onto five helpers: JBD_BUFFER_FNS(JWrite, jwrite) defines
// buffer_jwrite, set_buffer_jwrite and clear_buffer_jwrite, plus two test-and-change forms that
// return what the bit was before. A new flag needs its BH_ constant and one more line below.
#define JBD_BUFFER_FNS(bit, name)                                                                         \
	static inline bool buffer_##name(const struct buffer_head *bh) { return buffer_state(bh, BH_##bit); } \
	static inline void set_buffer_##name(struct buffer_head *bh) { set_buffer_state(bh, BH_##bit); }     \
	static inline void clear_buffer_##name(struct buffer_head *bh) { clear_buffer_state(bh, BH_##bit); } \
	static inline bool test_set_buffer_##name(struct buffer_head *bh)                                 \
	{                                                                                                 \
		return test_set_buffer_state(bh, BH_##bit);                                               \
	}                                                                                                 \
	static inline bool test_clear_buffer_##name(struct buffer_head *bh)                               \
	{                                                                                                 \
		return test_clear_buffer_state(bh, BH_##bit);                                             \
	}
JBD_BUFFER_FNS(JBD, jbd)
JBD_BUFFER_FNS(JWrite, jwrite)
JBD_BUFFER_FNS(Freed, freed)
JBD_BUFFER_FNS(Revoked, revoked)
JBD_BUFFER_FNS(RevokeValid, revokevalid)
JBD_BUFFER_FNS(JBDDirty, jbddirty)
#undef JBD_BUFFER_FNS

static inline struct journal_head *bh2jh(struct buffer_head *bh)
{
	// The cast holds only while the jbd bit is set, so callers test buffer_jbd first, under the
	// state lock, and treat a clear bit as having no journal head.
	return (struct journal_head *)bh->private_data;
}
static inline struct buffer_head *jh2bh(struct journal_head *jh) { return jh->b_bh; }

// This is a spinlock, so the holder must not sleep. It covers one buffer, and work on other
// buffers goes on meanwhile.
static inline void jbd_lock_bh_state(struct buffer_head *bh) { bit_spin_lock(BH_State, &bh->state); }
// Returns nonzero with the lock taken, or 0 at once if someone else holds it; only the first case
// may be followed by an unlock.
static inline int jbd_trylock_bh_state(struct buffer_head *bh) { return bit_spin_trylock(BH_State, &bh->state); }
static inline void jbd_unlock_bh_state(struct buffer_head *bh) { bit_spin_unlock(BH_State, &bh->state); }

// "EXT3-fs unexpected failure": a journal invariant the file system broke.
#define J_EXPECT(expr, what)                                                                      \
	({                                                                                         \
		bool __ok = (expr);                                                                \
		if (!__ok)                                                                         \
			printk(KERN_ERR "EXT3-fs unexpected failure: %s;\n" what, #expr);          \
		__ok;                                                                              \
	})

EXTERN_C_BEGIN
// Journal heads (journal_head.cpp).
[[nodiscard]] int jbd_init_journal_head_cache(void);
void jbd_destroy_journal_head_cache(void);
// jbd_get_descriptor_buffer hands this result straight to its caller for a freshly zeroed log
// block.
struct journal_head *journal_add_journal_head(struct buffer_head *bh);
struct journal_head *journal_grab_journal_head(struct buffer_head *bh);
void journal_put_journal_head(struct journal_head *jh);
void journal_remove_journal_head(struct buffer_head *bh);

// List moves (transaction.cpp), j_list_lock and the state lock held.
void jbd_file_buffer(struct journal_head *jh, struct jbd_transaction *t, int jlist);
void jbd_buffer_unfile(struct journal_head *jh);
void jbd_unfile_buffer(struct journal_head *jh);
void jbd_refile_buffer(struct journal_head *jh);
void jbd_refile_buffer_locked(struct jbd_journal *journal, struct journal_head *jh);
void jbd_release_data_buffer(struct buffer_head *bh);
void jbd_release_buffer_page(struct buffer_head *bh);

// Checkpoint and log space (checkpoint.cpp).
[[nodiscard]] int jbd_do_checkpoint(struct jbd_journal *journal);
// journal_flush calls this with j_checkpoint_mutex held and both spinlocks dropped.
int jbd_cleanup_log_tail(struct jbd_journal *journal);
void jbd_wait_for_log_space(struct jbd_journal *journal);
int jbd_clean_checkpoint_list(struct jbd_journal *journal);
void jbd_insert_checkpoint(struct journal_head *jh, struct jbd_transaction *t);
int jbd_remove_checkpoint(struct journal_head *jh);
void jbd_drop_transaction(struct jbd_journal *journal, struct jbd_transaction *t);

// Log blocks (journal.cpp) and revoke records in the log (revoke.cpp).
struct journal_head *jbd_get_descriptor_buffer(struct jbd_journal *journal);
void jbd_write_revoke_records(struct jbd_journal *journal, struct jbd_transaction *t);
void jbd_free_revoke_record(struct jbd_revoke_record *record);
int jbd_cancel_revoke(struct journal_handle *handle, struct journal_head *jh);

// Handles (transaction.cpp).
int jbd_start_handle(struct jbd_journal *journal, struct journal_handle *handle);
// jbd_submit_writes below stays outside the block and so keeps C++ linkage.
EXTERN_C_END

// Submits bhs[0, n), each locked with its end_io set, as submit_bh(WRITE)
// would, runs of consecutive blocks in one bio.
void jbd_submit_writes(struct buffer_head **bhs, int n);

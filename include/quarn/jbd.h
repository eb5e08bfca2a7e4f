#pragma once
// The journal of a journalling file system: a circular write-ahead log of
// whole blocks, its on-disk records, the in-memory journal and the calls a
// file system makes on it.
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <quarn/wait.h>

struct buffer_head;
struct block_device;
struct inode;
struct task_struct;

// On disk every integer is big-endian.
static inline u32 jbd_be32(u32 v) { return __builtin_bswap32(v); }

constexpr u32 JBD_MAGIC = 0xC03B3998u;

enum jbd_block_type : u32 {
	JBD_DESCRIPTOR_BLOCK = 1,
	JBD_COMMIT_BLOCK = 2,
	JBD_SUPERBLOCK_V1 = 3,
	JBD_SUPERBLOCK_V2 = 4,
	JBD_REVOKE_BLOCK = 5,
};

struct jbd_header {
	u32 magic;
	u32 block_type;
	u32 sequence;
};
static_assert(sizeof(struct jbd_header) == 12);

struct jbd_superblock {
	struct jbd_header header;
	u32 block_size;
	u32 total_blocks;
	u32 first_log_block;
	u32 tail_sequence;
	u32 tail_block;
	u32 error_code;
	// version 2 only from here
	u32 compat_features;
	u32 incompat_features;
	u32 ro_compat_features;
	u8 journal_uuid[16];
	u32 user_count;
	u32 reserved_dynamic;
	u32 reserved_max_transaction;
	u32 reserved_max_transaction_data;
	u8 padding[176];
	u8 user_uuids[768];
};
static_assert(sizeof(struct jbd_superblock) == 1024);
static_assert(__builtin_offsetof(struct jbd_superblock, block_size) == 12);
static_assert(__builtin_offsetof(struct jbd_superblock, error_code) == 32);
static_assert(__builtin_offsetof(struct jbd_superblock, compat_features) == 36);
static_assert(__builtin_offsetof(struct jbd_superblock, journal_uuid) == 48);
static_assert(__builtin_offsetof(struct jbd_superblock, user_count) == 64);
static_assert(__builtin_offsetof(struct jbd_superblock, padding) == 80);
static_assert(__builtin_offsetof(struct jbd_superblock, user_uuids) == 256);

constexpr u32 JBD_FEATURE_INCOMPAT_REVOKE = 0x1;
constexpr u32 JBD_KNOWN_COMPAT = 0, JBD_KNOWN_ROCOMPAT = 0, JBD_KNOWN_INCOMPAT = JBD_FEATURE_INCOMPAT_REVOKE;

struct jbd_block_tag {
	u32 block_number;
	u32 tag_flags;
};
static_assert(sizeof(struct jbd_block_tag) == 8);

constexpr u32 JBD_FLAG_ESCAPE = 0x1;
constexpr u32 JBD_FLAG_SAME_UUID = 0x2;
constexpr u32 JBD_FLAG_LAST_TAG = 0x8;
constexpr unsigned JBD_UUID_SIZE = 16;

struct jbd_revoke_header {
	struct jbd_header header;
	u32 used_bytes;
};
static_assert(sizeof(struct jbd_revoke_header) == 16);

// Transaction ids wrap: a is later than b when the signed difference is
// positive.
static inline bool tid_gt(u32 a, u32 b) { return (s32)(a - b) > 0; }
static inline bool tid_geq(u32 a, u32 b) { return (s32)(a - b) >= 0; }

// j_flags
constexpr unsigned long JBD_UNMOUNT = 0x01;
constexpr unsigned long JBD_ABORT = 0x02;
constexpr unsigned long JBD_ACK_ERR = 0x04;
constexpr unsigned long JBD_FLUSHED = 0x08;
constexpr unsigned long JBD_LOADED = 0x10;
constexpr unsigned long JBD_BARRIER = 0x20;

struct jbd_revoke_table {
	int hash_size;
	int hash_shift;
	struct list_head *hash_table;
};

struct jbd_revoke_record {
	struct list_head hash;
	u32 sequence;
	unsigned long blocknr;
};

struct jbd_transaction;

struct journal_head {
	struct buffer_head *b_bh;
	int b_jcount;
	unsigned int b_jlist;
	unsigned int b_modified;
	// under the buffer's state lock:
	char *b_frozen_data;
	char *b_committed_data;
	struct jbd_transaction *b_transaction;
	struct jbd_transaction *b_next_transaction;
	// under j_list_lock:
	struct journal_head *b_tnext, *b_tprev;
	struct jbd_transaction *b_cp_transaction;
	struct journal_head *b_cpnext, *b_cpprev;
};

// b_jlist
enum jbd_list_type : unsigned {
	BJ_None = 0,
	BJ_SyncData = 1,
	BJ_Metadata = 2,
	BJ_Forget = 3,
	BJ_IO = 4,
	BJ_Shadow = 5,
	BJ_LogCtl = 6,
	BJ_Reserved = 7,
	BJ_Locked = 8,
};

// The journal's bits of buffer_head::state.
enum jbd_buffer_bits {
	BH_JBD = 15,	     // has a journal head
	BH_JWrite = 16,	     // being written to the log
	BH_Freed = 17,	     // freed by truncate while committing
	BH_Revoked = 18,
	BH_RevokeValid = 19, // the revoked bit means something
	BH_JBDDirty = 20,    // dirty for the journal, not for write-back
	BH_State = 21,	     // bit spinlock over the journal head's state
	BH_JournalHead = 22, // bit spinlock over attaching the head
	BH_Unshadow = 23,    // waited on while the log copy is written
};

struct jbd_journal {
	unsigned long j_flags;
	int j_errno;
	struct buffer_head *j_sb_buffer;
	struct jbd_superblock *j_superblock;
	int j_format_version;
	spinlock_t j_state_lock;
	// under j_state_lock:
	int j_barrier_count;
	struct mutex j_barrier;
	struct jbd_transaction *j_running_transaction;
	struct jbd_transaction *j_committing_transaction;
	// under j_list_lock:
	struct jbd_transaction *j_checkpoint_transactions;
	struct wait_queue_head j_wait_transaction_locked;
	struct wait_queue_head j_wait_logspace;
	struct wait_queue_head j_wait_done_commit;
	struct wait_queue_head j_wait_checkpoint;
	struct wait_queue_head j_wait_commit;
	struct wait_queue_head j_wait_updates;
	struct mutex j_checkpoint_mutex;
	// under j_state_lock:
	unsigned long j_head;
	unsigned long j_tail;
	unsigned long j_free;
	unsigned long j_first, j_last;
	// constant once set up:
	struct block_device *j_dev;
	int j_blocksize;
	unsigned long j_blk_offset;
	struct block_device *j_fs_dev;
	unsigned int j_maxlen;
	spinlock_t j_list_lock;
	struct inode *j_inode;
	// under j_state_lock:
	u32 j_tail_sequence;
	u32 j_transaction_sequence;
	u32 j_commit_sequence;
	u32 j_commit_request;
	u8 j_uuid[16];
	struct task_struct *j_task;
	int j_max_transaction_buffers;
	unsigned long j_commit_interval;
	struct wheel_timer j_commit_timer;
	spinlock_t j_revoke_lock;
	struct jbd_revoke_table *j_revoke;
	struct jbd_revoke_table *j_revoke_table[2];
	struct buffer_head **j_wbuf;
	int j_wbufsize;
	int j_last_sync_writer;
	void *j_private;
};

struct journal_handle {
	struct jbd_transaction *h_transaction;
	int h_buffer_credits;
	int h_ref;
	int h_err;
	unsigned int h_sync : 1;
	unsigned int h_jdata : 1;
	unsigned int h_aborted : 1;
};
static_assert(sizeof(struct journal_handle) == 24);

enum jbd_transaction_state {
	T_RUNNING = 0,
	T_LOCKED = 1,
	T_RUNDOWN = 2,
	T_FLUSH = 3,
	T_COMMIT = 4,
	T_FINISHED = 5,
};

struct jbd_transaction {
	struct jbd_journal *t_journal;
	u32 t_tid;
	enum jbd_transaction_state t_state;
	unsigned long t_log_start;
	int t_nr_buffers;
	// all lists under j_list_lock
	struct journal_head *t_reserved_list;
	struct journal_head *t_locked_list;
	struct journal_head *t_buffers;
	struct journal_head *t_sync_datalist;
	struct journal_head *t_forget;
	struct journal_head *t_checkpoint_list;
	struct journal_head *t_checkpoint_io_list;
	struct journal_head *t_iobuf_list;
	struct journal_head *t_shadow_list;
	struct journal_head *t_log_list;
	spinlock_t t_handle_lock;
	// under t_handle_lock:
	int t_updates;
	int t_outstanding_credits;
	struct jbd_transaction *t_cpnext, *t_cpprev;
	unsigned long t_expires;
	int t_handle_count;
};

// Recovery's findings, local to one recovery.
struct jbd_recovery_info {
	u32 first_transaction;
	u32 end_transaction;
	int nr_replays;
	int nr_revokes;
	int nr_revoke_hits;
};

enum jbd_pass { JBD_PASS_SCAN = 0, JBD_PASS_REVOKE = 1, JBD_PASS_REPLAY = 2 };

EXTERN_C_BEGIN
// Superblock checks and features (on-disk format).
[[nodiscard]] int jbd_validate_superblock(struct jbd_journal *journal);
int journal_check_used_features(struct jbd_journal *journal, unsigned long compat, unsigned long ro,
				unsigned long incompat);
int journal_check_available_features(struct jbd_journal *journal, unsigned long compat, unsigned long ro,
				     unsigned long incompat);
int journal_set_features(struct jbd_journal *journal, unsigned long compat, unsigned long ro,
			 unsigned long incompat);
[[nodiscard]] int journal_update_format(struct jbd_journal *journal);
// How many tags one descriptor block of this size holds.
int jbd_tags_per_descriptor(int blocksize);

// Revoke records.
[[nodiscard]] int jbd_init_revoke_caches(void);
void jbd_destroy_revoke_caches(void);
[[nodiscard]] int jbd_init_revoke(struct jbd_journal *journal, int hash_size);
void jbd_destroy_revoke(struct jbd_journal *journal);
unsigned jbd_revoke_hash(const struct jbd_revoke_table *table, unsigned long block);
[[nodiscard]] int jbd_set_revoke(struct jbd_journal *journal, unsigned long blocknr, u32 sequence);
int jbd_test_revoke(struct jbd_journal *journal, unsigned long blocknr, u32 sequence);
void jbd_clear_revoke(struct jbd_journal *journal);
void jbd_switch_revoke_table(struct jbd_journal *journal);
struct jbd_revoke_record *jbd_find_revoke_record(struct jbd_journal *journal, unsigned long blocknr);
[[nodiscard]] int jbd_insert_revoke_record(struct jbd_journal *journal, unsigned long blocknr, u32 seq);

// Recovery.
[[nodiscard]] int jbd_recover(struct jbd_journal *journal);
[[nodiscard]] int jbd_skip_recovery(struct jbd_journal *journal);
[[nodiscard]] int jbd_recovery_pass(struct jbd_journal *journal, struct jbd_recovery_info *info, int pass);
// Log access for recovery: the block read (or an error) and its release,
// and the write of a replayed copy to its home location.
[[nodiscard]] int jbd_read_log_block(struct jbd_journal *journal, unsigned long block, struct buffer_head **bhp);
void jbd_release_log_block(struct buffer_head *bh);
const void *jbd_log_block_data(struct buffer_head *bh);
[[nodiscard]] int jbd_replay_home_block(struct jbd_journal *journal, unsigned long home, const void *data,
					bool escaped);
[[nodiscard]] int jbd_flush_fs_device(struct jbd_journal *journal);

// The journal record.
struct jbd_journal *journal_init_dev(struct block_device *bdev, struct block_device *fs_dev, unsigned long start,
				     int len, int blocksize);
struct jbd_journal *journal_init_inode(struct inode *inode);
[[nodiscard]] int journal_load(struct jbd_journal *journal);
[[nodiscard]] int journal_create(struct jbd_journal *journal);
[[nodiscard]] int journal_wipe(struct jbd_journal *journal, int write);
int journal_destroy(struct jbd_journal *journal);
[[nodiscard]] int journal_flush(struct jbd_journal *journal);
void jbd_update_superblock(struct jbd_journal *journal, int wait);
[[nodiscard]] int journal_bmap(struct jbd_journal *journal, unsigned long blocknr, unsigned long *retp);
int jbd_next_log_block(struct jbd_journal *journal, unsigned long *retp);
unsigned long jbd_log_space_left(struct jbd_journal *journal);
int jbd_request_commit(struct jbd_journal *journal, u32 tid);
int jbd_request_commit_locked(struct jbd_journal *journal, u32 tid);
int journal_start_commit(struct jbd_journal *journal, u32 *ptid);
[[nodiscard]] int log_wait_commit(struct jbd_journal *journal, u32 tid);
int journal_force_commit_nested(struct jbd_journal *journal);
int journal_blocks_per_page(struct inode *inode);
void journal_abort(struct jbd_journal *journal, int errno);
int journal_errno(struct jbd_journal *journal);
int journal_clear_err(struct jbd_journal *journal);
void journal_ack_err(struct jbd_journal *journal);
static inline bool is_journal_aborted(const struct jbd_journal *journal)
{
	return __atomic_load_n(&journal->j_flags, __ATOMIC_RELAXED) & JBD_ABORT;
}

// Commit, done by kjournald.
void jbd_commit_transaction(struct jbd_journal *journal);

// Handles and buffer access.
[[nodiscard]] int jbd_init(void);
struct journal_handle *journal_start(struct jbd_journal *journal, int nblocks);
int journal_stop(struct journal_handle *handle);
int journal_extend(struct journal_handle *handle, int nblocks);
int journal_restart(struct journal_handle *handle, int nblocks);
void journal_lock_updates(struct jbd_journal *journal);
void journal_unlock_updates(struct jbd_journal *journal);
int journal_force_commit(struct jbd_journal *journal);
[[nodiscard]] int journal_get_write_access(struct journal_handle *handle, struct buffer_head *bh);
[[nodiscard]] int journal_get_undo_access(struct journal_handle *handle, struct buffer_head *bh);
[[nodiscard]] int journal_get_create_access(struct journal_handle *handle, struct buffer_head *bh);
int journal_dirty_metadata(struct journal_handle *handle, struct buffer_head *bh);
int journal_dirty_data(struct journal_handle *handle, struct buffer_head *bh);
int journal_forget(struct journal_handle *handle, struct buffer_head *bh);
int journal_revoke(struct journal_handle *handle, unsigned long blocknr, struct buffer_head *bh);
void journal_release_buffer(struct journal_handle *handle, struct buffer_head *bh);
// Allocation bitmaps against their last committed copy (held by undo access).
// Bit nr of the committed copy, -1 without one.
int journal_committed_bit(struct buffer_head *bh, unsigned long nr);
// The first clear bit at or after start in the committed copy (start without one).
unsigned long journal_committed_next_zero(struct buffer_head *bh, unsigned long size, unsigned long start);
// Sets bit nr of the bitmap unless it is set there or in the committed copy.
bool journal_claim_bit(struct buffer_head *bh, unsigned long nr);
// Clears bit nr of the bitmap, setting it in the committed copy first; its old value.
int journal_free_bit(struct buffer_head *bh, unsigned long nr);
struct page;
int journal_try_to_free_buffers(struct jbd_journal *journal, struct page *page, gfp_t gfp);
void journal_invalidatepage(struct jbd_journal *journal, struct page *page, unsigned long offset);
static inline struct journal_handle *journal_current_handle(void);
EXTERN_C_END

#include <quarn/sched.h>
static inline struct journal_handle *journal_current_handle(void)
{
	return (struct journal_handle *)current->journal_info;
}

/*
 * Defines the record for one device block held in a page, the atomic accessors for its state bits,
 * and the interface of the buffer cache and of the page operations built on it. State bits are the
 * shared ground: the accessors, the lock and wait helpers and map_bh work on the same word, which
 * several processors may change at once. A file system supplies a get_block_t, and the page-level
 * operations take it as an argument to turn file blocks into device blocks. Users hold a reference
 * through count while they use a buffer and drop it with put_bh or brelse.
 */
#pragma once
// Single device blocks in the page cache of their device's inode: a
// buffer_head is the part of a page that holds one block, and the buffers of
// a page form a ring attached to it. Also the generic block-based
// address-space operations file systems build on.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/types.h>

// Only pointers to these types appear below, so incomplete declarations are enough and their
// headers need not be pulled in.
struct page;
struct block_device;
struct buffer_head;
struct writeback_control;
struct vm_area_struct;
struct vm_fault;

typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

// The state word is shared by independent bits, so change it only through the atomic helpers: a
// plain read-modify-write could wipe out a bit another processor set in between.
struct buffer_head {
	unsigned long state;		// BH_* bits
	struct buffer_head *this_page;	// next of the same page, by ascending offset
	struct page *page;
	// With size 4096, blocknr 10 is the block at device byte 40960.
	u64 blocknr; // in units of size; ~0 while unmapped
	// In a get_block_t result it spans the whole contiguous run: 16384 stands for four 4096-byte
	// blocks starting at blocknr.
	u64 size;
	char *data;
	struct block_device *bdev;
	bh_end_io_t *end_io;
	void *private_data; // the end_io's own
	struct list_head assoc_list;
	struct address_space *assoc_map; // whose associated list holds it
	atomic_t count;
};

// bits of buffer_head::state; bits from BH_PrivateStart belong to the owning
// file system
enum bh_state_bits {
	// Values are bit numbers, not masks: BH_Lock = 2 is mask 0x4 in state. Pass them to the
	// helpers, which do the shift.
	BH_Uptodate = 0,
	BH_Dirty = 1,
	BH_Lock = 2,
	BH_Req = 3,
	BH_Uptodate_Lock = 4, // on a page's first buffer: serialises its async completions
	BH_Mapped = 5,
	BH_New = 6,
	BH_Async_Read = 7,
	BH_Async_Write = 8,
	BH_Delay = 9,
	BH_Boundary = 10,
	BH_Write_EIO = 11,
	BH_Ordered = 12,
	BH_Eopnotsupp = 13,
	BH_Unwritten = 14,
	// First number free for the owner, mask 0x8000. A new generic bit has to go below it and move
	// it up, and private bits must be numbered relative to it so that they move too. Bit 63 is the
	// last one state can hold.
	BH_PrivateStart = 15,
};

// A relaxed load gives no ordering: seeing a bit set does not by itself make data written before
// it visible. The conversion to bool keeps high bits correct, where a cast to int would cut off
// bits from 32 up.
static inline bool buffer_state(const struct buffer_head *bh, int bit)
{
	return __atomic_load_n(&bh->state, __ATOMIC_RELAXED) & (1UL << bit);
}
// Atomic, so concurrent changes to other bits survive, but relaxed: use the test-and-set form
// where the change must also order other memory accesses.
static inline void set_buffer_state(struct buffer_head *bh, int bit)
{
	__atomic_fetch_or(&bh->state, 1UL << bit, __ATOMIC_RELAXED);
}
static inline void clear_buffer_state(struct buffer_head *bh, int bit)
{
	__atomic_fetch_and(&bh->state, ~(1UL << bit), __ATOMIC_RELAXED);
}
// Returns the old value, so false means this caller made the change. With state 0x1 and bit 2 it
// returns false and leaves 0x5; a second call returns true and changes nothing. Of several racing
// callers just one sees false.
static inline bool test_set_buffer_state(struct buffer_head *bh, int bit)
{
	return __atomic_fetch_or(&bh->state, 1UL << bit, __ATOMIC_ACQ_REL) & (1UL << bit);
}
// True tells the caller that it cleared the bit itself. When two processors race to claim a dirty
// buffer, one gets true and the other false, so the work is taken once.
static inline bool test_clear_buffer_state(struct buffer_head *bh, int bit)
{
	return __atomic_fetch_and(&bh->state, ~(1UL << bit), __ATOMIC_ACQ_REL) & (1UL << bit);
}

// Bit and accessor names are separate arguments because they can differ: BH_Lock gives
// buffer_locked, BH_Write_EIO gives buffer_write_io_error.
#define BUFFER_FNS(bit, name)                                                                           \
	static inline bool buffer_##name(const struct buffer_head *bh) { return buffer_state(bh, BH_##bit); } \
	static inline void set_buffer_##name(struct buffer_head *bh) { set_buffer_state(bh, BH_##bit); }     \
	static inline void clear_buffer_##name(struct buffer_head *bh) { clear_buffer_state(bh, BH_##bit); }
// The fully ordered forms, generated just for bits where a caller must know whether it made the
// transition.
#define TAS_BUFFER_FNS(bit, name)                                                                       \
	static inline bool test_set_buffer_##name(struct buffer_head *bh)                               \
	{                                                                                               \
		return test_set_buffer_state(bh, BH_##bit);                                             \
	}                                                                                               \
	static inline bool test_clear_buffer_##name(struct buffer_head *bh)                             \
	{                                                                                               \
		return test_clear_buffer_state(bh, BH_##bit);                                           \
	}
// BH_Uptodate_Lock gets no accessors here; code that needs it works with the bit number directly.
BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
TAS_BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Ordered, ordered)
BUFFER_FNS(Eopnotsupp, eopnotsupp)
BUFFER_FNS(Unwritten, unwritten)
#undef BUFFER_FNS
#undef TAS_BUFFER_FNS

static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->count); }
// Needs a non-null buffer, unlike brelse. The new count is not looked at, so reaching zero frees
// nothing here.
static inline void put_bh(struct buffer_head *bh) { atomic_dec(&bh->count); }
// Leaves size alone, so block must already be counted in the buffer's own size: block 8 with size
// 1024 is device byte 8192.
static inline void map_bh(struct buffer_head *bh, struct block_device *bdev, u64 block)
{
	set_buffer_mapped(bh);
	bh->bdev = bdev;
	bh->blocknr = block;
}

// A file system's block mapper: maps file block `block` of `inode` into the
// result record `bh_result` (bdev, blocknr, mapped/new/boundary bits, and
// size shrunk or kept for a contiguous run); unmapped with create 0 is a hole.
typedef int(get_block_t)(struct inode *inode, u64 block, struct buffer_head *bh_result, int create);

EXTERN_C_BEGIN
// Start-up: the slab and the global limit.
void buffer_cache_setup(void);
extern bool bh_over_limit;

struct buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(struct buffer_head *bh);
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
void init_buffer(struct buffer_head *bh, bh_end_io_t *end_io, void *private_data);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
// Whether the page's private word holds a buffer ring, and its head.
bool page_has_buffers(const struct page *page);
// The buffers form a ring, so a walk along this_page ends when it is back at the head, not at
// null. Test for the end after the step: a loop that tests first would stop before visiting the
// head.
struct buffer_head *page_buffers(const struct page *page);
void page_attach_buffer_ring(struct page *page, struct buffer_head *head);

struct buffer_head *__find_get_block(struct block_device *bdev, u64 block, unsigned size);
struct buffer_head *__getblk(struct block_device *bdev, u64 block, unsigned size);
struct buffer_head *__bread(struct block_device *bdev, u64 block, unsigned size);
void __breadahead(struct block_device *bdev, u64 block, unsigned size);
// Callers whose pointer may be null go through brelse, which tests it first.
void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);
void mark_buffer_dirty(struct buffer_head *bh);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int __set_page_dirty_buffers(struct page *page);
[[nodiscard]] int sync_mapping_buffers(struct address_space *mapping);

void buffer_lock(struct buffer_head *bh);
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);

int submit_bh(int rw, struct buffer_head *bh);
void ll_rw_block(int rw, int nr, struct buffer_head *bhs[]);
[[nodiscard]] int sync_dirty_buffer(struct buffer_head *bh);
[[nodiscard]] int bh_submit_read(struct buffer_head *bh);
int bh_uptodate_or_lock(struct buffer_head *bh);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void mark_buffer_async_write(struct buffer_head *bh);
int try_to_free_buffers(struct page *page);
void invalidate_bh_lrus(void);
void unmap_underlying_metadata(struct block_device *bdev, u64 block);

// An inode's associated metadata buffers (written by fsync).
void inode_detach_assoc_buffers(struct inode *inode);
int inode_has_assoc_buffers(struct inode *inode);
int inode_drop_assoc_buffers(struct inode *inode);

// Block-based address-space operations.
int block_read_full_page(struct page *page, get_block_t *get_block);
// The result must be checked: a commit after a failed prepare would work on a page whose blocks
// were never made ready.
[[nodiscard]] int block_prepare_write(struct page *page, unsigned from, unsigned to, get_block_t *get_block);
int block_commit_write(struct page *page, unsigned from, unsigned to);
[[nodiscard]] int block_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
				    unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		    struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned copied, struct page *page, void *fsdata);
void page_zero_new_buffers(struct page *page, unsigned from, unsigned to);
[[nodiscard]] int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
				   unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block,
				   loff_t *bytes);
[[nodiscard]] int generic_cont_expand_simple(struct inode *inode, loff_t size);
int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
[[nodiscard]] int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
void block_invalidatepage(struct page *page, unsigned long offset);
void block_sync_page(struct page *page);
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block);
int block_is_partially_uptodate(struct page *page, void *desc, unsigned long from);
u64 generic_block_bmap(struct address_space *mapping, u64 block, get_block_t *get_block);
[[nodiscard]] int nobh_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
				   unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block);
int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *fsdata);
int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
[[nodiscard]] int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);

// Multi-page bios for reads and write-back of mapped files.
int mpage_readpage(struct page *page, get_block_t *get_block);
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
		    get_block_t *get_block);
int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block);
EXTERN_C_END

static inline void brelse(struct buffer_head *bh)
{
	// Null is accepted, so error paths can release a buffer they may never have obtained.
	if (bh)
		__brelse(bh);
}
static inline void bforget(struct buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh)
{
	// An unlocked buffer with a reference returns at once. A count of 0 takes the slow call even
	// when the buffer is unlocked, so callers are expected to hold a reference.
	if (buffer_locked(bh) || atomic_read(&bh->count) == 0)
		__wait_on_buffer(bh);
}
// No shortcut here, unlike wait_on_buffer: each call goes to buffer_lock. Pair it with
// unlock_buffer.
static inline void lock_buffer(struct buffer_head *bh) { buffer_lock(bh); }

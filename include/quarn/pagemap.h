#pragma once
// The page cache: each inode's pages by index, the page lock, reading
// through the cache, truncation, readahead, dirty marking and the generic
// read, write and fault paths that filesystems install.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/backing-dev.h>
#include <quarn/pagevec.h>
#include <generated/syscall_handlers.h>

struct kiocb;
struct iovec;
struct vm_area_struct;
struct vm_fault;
struct file_ra_state;
struct pagevec;

#define PAGE_CACHE_SHIFT PAGE_SHIFT
#define PAGE_CACHE_SIZE PAGE_SIZE
// Radix-tree tags of a mapping's pages.
#define PAGECACHE_TAG_DIRTY 0
#define PAGECACHE_TAG_WRITEBACK 1
// A filesystem's readpage or write_begin saw the page truncated: look again.
#define WRITE_TRUNCATED 0x80001
// writepage kept the page (already unlocked): leave it active.
#define WRITEPAGE_ACTIVATE 0x80000
// write_begin flags
#define WRITE_UNINTERRUPTIBLE 0x1u
#define WRITE_NOFS 0x4u
// Read-around stops once a mapping misses this many times more than it hits.
#define MMAP_LOTSAMISS 100
#define MAX_NON_LFS 0x7fffffffl

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping)
{
	return (gfp_t)(mapping->flags & MAPPING_GFP_MASK);
}
static inline void mapping_set_gfp_mask(struct address_space *mapping, gfp_t mask)
{
	mapping->flags = (mapping->flags & ~MAPPING_GFP_MASK) | (mask & MAPPING_GFP_MASK);
}
static inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (error)
		__atomic_fetch_or(&mapping->flags, 1ul << (error == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO),
				  __ATOMIC_SEQ_CST);
}
static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
	return bdi_cap_account_dirty(mapping->bdi);
}
static inline bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
	return bdi_cap_writeback_dirty(mapping->bdi);
}
static inline struct page *page_cache_alloc_cold(struct address_space *mapping)
{
	return alloc_page(mapping_gfp_mask(mapping) | __GFP_COLD);
}
static inline void page_cache_release(struct page *page) { put_page(page); }

EXTERN_C_BEGIN
// Lookups return the page with a reference for the caller to put.
struct page *find_get_page(struct address_space *mapping, unsigned long index);
struct page *find_lock_page(struct address_space *mapping, unsigned long index);
struct page *find_or_create_page(struct address_space *mapping, unsigned long index, gfp_t gfp);
struct page *grab_cache_page_nowait(struct address_space *mapping, unsigned long index);
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index, unsigned int flags);
unsigned int page_cache_gang_get(struct address_space *mapping, unsigned long start, unsigned int n,
				 struct page **pages);
unsigned int find_get_pages_contig(struct address_space *mapping, unsigned long start, unsigned int n,
				   struct page **pages);
unsigned int find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag, unsigned int n,
				struct page **pages);
unsigned int pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
			    unsigned int nr);
// Up to nr pages tagged tag, from *index on; *index moves past them.
unsigned int pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index, int tag,
				unsigned int nr);
[[nodiscard]] int add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long index,
					   gfp_t gfp);
[[nodiscard]] int page_cache_insert_lru(struct page *page, struct address_space *mapping, unsigned long index,
					gfp_t gfp);
void page_cache_remove(struct page *page);
void page_cache_remove_locked(struct page *page);
void page_cache_remove_batch(struct address_space *mapping, struct page **pages, unsigned int n);

// The page lock and waits on page bits.
void __lock_page(struct page *page);
[[nodiscard]] int page_lock_killable_wait(struct page *page);
void page_lock_wait_nosync(struct page *page);
void unlock_page(struct page *page);
void wait_on_page_bit(struct page *page, int bit);
// Wakes the waiters on a page bit that was just cleared.
void wake_up_page(struct page *page, int bit);

// Reading through the cache.
typedef int (*page_filler_t)(void *data, struct page *page);
struct page *read_cache_page_async(struct address_space *mapping, unsigned long index, page_filler_t filler,
				   void *data);
struct page *read_cache_page(struct address_space *mapping, unsigned long index, page_filler_t filler, void *data);
int try_to_release_page(struct page *page, gfp_t gfp);

// Write-out and waiting; ranges in bytes, inclusive.
[[nodiscard]] int mapping_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
[[nodiscard]] int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawrite(struct address_space *mapping);
[[nodiscard]] int filemap_flush(struct address_space *mapping);
[[nodiscard]] int mapping_wait_writeback_range(struct address_space *mapping, unsigned long first,
					       unsigned long last);
[[nodiscard]] int filemap_fdatawait(struct address_space *mapping);
[[nodiscard]] int filemap_write_and_wait(struct address_space *mapping);
[[nodiscard]] int mapping_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_write_wait_range(struct address_space *mapping, loff_t start, loff_t end);
// For O_SYNC writes: the range written, the inode's metadata, then waited for.
[[nodiscard]] int sync_page_range(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count);
[[nodiscard]] int sync_page_range_nolock(struct inode *inode, struct address_space *mapping, loff_t pos,
					 loff_t count);

// Truncation and invalidation.
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
unsigned long invalidate_mapping_range_clean(struct address_space *mapping, unsigned long start,
					     unsigned long end, bool atomic);
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end);
// Reclaim's removal of an unused clean page (locked) with the cache's
// reference: 1 when it went.
int page_detach_and_free_ref(struct address_space *mapping, struct page *page);
// 0, -EBUSY when a page could not be removed, or a laundering error.
[[nodiscard]] int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start,
						unsigned long end);
[[nodiscard]] int invalidate_inode_pages2(struct address_space *mapping);
void cancel_dirty_page(struct page *page, unsigned int size);
void page_invalidate_call(struct page *page, unsigned long offset);
void page_invalidate_buffers(struct page *page, unsigned long offset);

// Dirty marking: 1 when the page became dirty.
int set_page_dirty(struct page *page);
int set_page_dirty_unbuffered(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int set_page_dirty_no_writeback(struct page *page);

// Readahead.
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *file,
			       unsigned long index, unsigned long req);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *file,
				struct page *page, unsigned long index, unsigned long req);
int readahead_read_pages(struct address_space *mapping, struct file *file, unsigned long index, unsigned long n,
			 unsigned long async);
int readahead_range_uncongested(struct address_space *mapping, struct file *file, unsigned long index,
				unsigned long n);
int readahead_force_range(struct address_space *mapping, struct file *file, unsigned long index, unsigned long n);
unsigned long readahead_page_limit(unsigned long n);
[[nodiscard]] int read_cache_pages(struct address_space *mapping, struct list_head *pages, page_filler_t filler,
				   void *data);
// The two calls on an open file, and on a descriptor.
[[nodiscard]] long file_readahead(struct file *file, loff_t offset, size_t count);
[[nodiscard]] long file_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
[[nodiscard]] long fadvise_syscall(int fd, loff_t offset, loff_t len, int advice);

// A walk over a write's user segments.
struct iov_iter {
	const struct iovec *segments;
	unsigned long nr_segments;
	size_t seg_offset; // in the current segment
	size_t count; // bytes left
};

// What a read still wants, and where it copies to.
struct read_descriptor {
	size_t written;
	size_t count;
	char *user_buf;
	int error;
};
typedef int (*read_actor_t)(struct read_descriptor *desc, struct page *page, unsigned long offset,
			    unsigned long size);

// generic_segment_checks' access: whether the segments are written or read.
#define VERIFY_READ 0
#define VERIFY_WRITE 1

// The generic file paths.
[[nodiscard]] int generic_segment_checks(const struct iovec *iov, unsigned long *nr_segs, size_t *count,
					 int access);
[[nodiscard]] int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int is_block_device);
ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t generic_file_aio_write_nolock(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
				      loff_t pos);
[[nodiscard]] int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
[[nodiscard]] int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
int file_read_copy_actor(struct read_descriptor *desc, struct page *page, unsigned long offset, unsigned long size);
void generic_file_read_loop(struct file *file, loff_t *ppos, struct read_descriptor *desc, read_actor_t actor);
ssize_t generic_file_buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos,
				    loff_t *ppos, size_t count, ssize_t written);
[[nodiscard]] int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
					unsigned int len, unsigned int flags, struct page **pagep, void **fsdata);
[[nodiscard]] int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos,
				      unsigned int len, unsigned int copied, struct page *page, void *fsdata);
int should_remove_suid(struct dentry *dentry);
[[nodiscard]] int file_remove_suid(struct file *file);
[[nodiscard]] int iov_iter_fault_in_readable(struct iov_iter *iter, size_t bytes);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *iter, unsigned long offset, size_t bytes);
size_t iov_iter_copy_from_user(struct page *page, struct iov_iter *iter, unsigned long offset, size_t bytes);
void iov_iter_advance(struct iov_iter *iter, size_t bytes);
size_t iov_iter_single_seg_count(const struct iov_iter *iter);
extern const struct vm_operations generic_file_vm_ops;
EXTERN_C_END

// The readahead mark is reclaim's flag, on a page in the cache.
static inline bool page_readahead_marked(const struct page *page) { return PageReclaim(page); }

static inline int trylock_page(struct page *page)
{
	return !(__atomic_fetch_or(&page->flags, 1ul << PG_locked, __ATOMIC_ACQUIRE) & (1ul << PG_locked));
}
static inline void lock_page(struct page *page)
{
	if (!trylock_page(page))
		__lock_page(page);
}
static inline void wait_on_page_locked(struct page *page)
{
	if (PageLocked(page))
		wait_on_page_bit(page, PG_locked);
}
static inline void wait_on_page_writeback(struct page *page)
{
	if (PageWriteback(page))
		wait_on_page_bit(page, PG_writeback);
}

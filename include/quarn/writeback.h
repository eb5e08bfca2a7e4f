#pragma once
// Dirty pages, dirty inodes and their write-back.
#include <quarn/compiler.h>
#include <quarn/fs.h>

struct page;
struct inode;
struct address_space;
struct super_block;
struct writeback_control;
struct ctl_table;
struct file;
struct backing_dev_info;

// What generic_osync_inode writes.
#define OSYNC_METADATA 1
#define OSYNC_DATA 2
#define OSYNC_INODE 4

// sync_file_range flags.
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4

EXTERN_C_BEGIN
// Marks a page dirty and, when that dirtied it or after page_mkwrite,
// throttles the writer against its mapping's dirty limits.
void page_dirty_balance(struct page *page, int after_mkwrite);

// Dirty inodes.
void __mark_inode_dirty(struct inode *inode, int flags);
[[nodiscard]] int sync_inode(struct inode *inode, struct writeback_control *wbc);
[[nodiscard]] int write_inode_now(struct inode *inode, int sync);
[[nodiscard]] int generic_osync_inode(struct inode *inode, struct address_space *mapping, int what);
int sb_has_dirty_inodes(struct super_block *sb);
void generic_sync_sb_inodes(struct super_block *sb, struct writeback_control *wbc);
void sb_inodes_sync(struct super_block *sb, int wait);
// A pass over every super block, newest first, while pages remain to write.
void sync_all_inodes(struct writeback_control *wbc);
void sync_dirty_supers(void);
void sync_all_filesystems(int wait);
void sync_everything(int wait);
// For SysRq and a forced power-off: a sync without waiting, run by a
// write-back thread.
void sync_emergency(void);
[[nodiscard]] int do_sync_mapping_range(struct address_space *mapping, long long start, long long end,
					unsigned int flags);
[[nodiscard]] int file_fsync(struct file *file, struct dentry *dentry, int datasync);
// "vm.block_dump": non-zero logs every inode dirtied.
extern int block_dump;
// "vm.drop_caches": bit 1 drops clean page-cache pages, bit 2 shrinks the
// slab caches.
extern int sysctl_drop_caches;
[[nodiscard]] int drop_caches_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				      size_t *length, long long *ppos);
void drop_caches_apply(int mask);

// The write-back threads: 0, or -1 when none is idle.
[[nodiscard]] int pdflush_wake_background(long nr_pages);
[[nodiscard]] int pdflush_dispatch(void (*fn)(unsigned long), unsigned long arg);
extern int nr_pdflush_threads;
// Laptop mode: jiffies after the last disk I/O before a full sync, 0 off.
extern int laptop_mode;
// The block layer calls it after each completed request while laptop
// mode is on.
void laptop_io_done(void);
void laptop_sync_done(void);

// Tunables, read and written through vm sysctls.
extern int dirty_background_ratio;
extern int vm_dirty_ratio;
extern int dirty_writeback_interval; // jiffies
extern int dirty_expire_interval; // jiffies
[[nodiscard]] int dirty_ratio_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				      size_t *length, long long *ppos);
[[nodiscard]] int dirty_writeback_interval_handler(struct ctl_table *table, int write, struct file *file,
						   void *buffer, size_t *length, long long *ppos);

// A page's dirty and write-back state. clear_page_dirty_for_io and
// write_one_page want the page locked.
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
int set_page_dirty_lock(struct page *page);
int clear_page_dirty_for_io(struct page *page);
int test_set_page_writeback(struct page *page);
// Also from interrupt context.
void end_page_writeback(struct page *page);
struct bio_vec;
void end_page_writeback_vecs(const struct bio_vec *vecs, int n);

// Mapping write-out. writepage_t gets the page locked and unlocks it (or
// answers WRITEPAGE_ACTIVATE having done so).
typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);
[[nodiscard]] int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
				    writepage_t writepage, void *data);
[[nodiscard]] int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
[[nodiscard]] int write_one_page(struct page *page, int wait);

// Limits and throttling, in pages.
unsigned long dirtyable_memory_pages(void);
void dirty_limits_get(long *background, long *dirty, long *bdi_dirty, struct backing_dev_info *bdi);
int dirty_period_shift(void);
void writeback_ratelimit_set(void);
extern unsigned long ratelimit_pages;
void vm_writeout_throttle(gfp_t gfp_mask);
void writeback_boot_init(void);
EXTERN_C_END

static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }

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

// The write-back threads.
[[nodiscard]] int pdflush_wake_background(long nr_pages);
[[nodiscard]] int pdflush_dispatch(void (*fn)(unsigned long), unsigned long arg);
extern int laptop_mode;
void laptop_sync_done(void);
// A disk request completed: in laptop mode, write-back follows soon.
void laptop_io_done(void);
EXTERN_C_END

static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }

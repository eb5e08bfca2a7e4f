#pragma once
// Ready-made operations for filesystems whose whole tree lives in the
// dentry and inode caches.
#include <quarn/super.h>
#include <quarn/mutex.h>
#include <asm/page.h>

// A table entry of simple_fill_super; the table ends at an empty name.
struct simple_tree_entry {
	const char *name;
	const struct file_operations *ops;
	int mode;
};

// A transaction file's page: the answer's length, then the data.
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(ssize_t))
struct simple_transaction_buffer {
	ssize_t size;
	char data[];
};

// The private data of a numeric attribute file.
struct simple_attr {
	int (*get)(void *data, u64 *val);
	int (*set)(void *data, u64 val);
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex; // "&attr->mutex"
};

EXTERN_C_BEGIN
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct super_operations simple_sb_operations;
extern const struct dentry_operations simple_dentry_operations;

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd);
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int simple_sync_file(struct file *file, struct dentry *dentry, int datasync);
ssize_t generic_read_dir(struct file *file, char *buf, size_t count, loff_t *pos);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_empty(struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry);

int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, void *dirent, filldir_t filldir);

int simple_readpage(struct file *file, struct page *page);
int simple_prepare_write(struct file *file, struct page *page, unsigned int from, unsigned int to);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		       unsigned int flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int copied, struct page *page, void *fsdata);

[[nodiscard]] int simple_fill_super(struct super_block *s, unsigned long magic, const struct simple_tree_entry *files);
[[nodiscard]] int get_sb_pseudo(struct file_system_type *type, const char *name, const struct super_operations *ops,
				unsigned long magic, struct vfsmount *mnt);
[[nodiscard]] int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);

ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

char *simple_transaction_get(struct file *file, const char *buf, size_t size);
ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);

struct dentry *generic_fh_to_dentry(struct super_block *sb, u32 *fh, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, u32 *fh, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));

// Entries pinned from their making until their creator removes them
// (debugfs, the security filesystem). The default file reads as empty,
// discards what is written and hands the inode's private pointer to the
// open file. A name that has an inode gives -EEXIST, no inode -EPERM.
extern const struct file_operations pinned_default_file_operations;
int pinned_file_open(struct inode *inode, struct file *file);
[[nodiscard]] int pinned_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev,
			       const struct inode_operations *link_ops);
EXTERN_C_END

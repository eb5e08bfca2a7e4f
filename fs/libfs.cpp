// The library of simple filesystems: trees that live only in the dentry
// and inode caches, files that live only in the page cache, internal
// pseudo filesystems, and small helpers for attribute and request files.
#include <quarn/libfs.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include "vfs_internal.h"

// Keeps a directory tree wholly in the dentry cache and file data wholly in the page cache, with
// no store behind either. A name lasts because an extra reference pins its dentry: simple_link and
// simple_fill_super leave one, and simple_unlink drops it. Listings and emptiness tests walk
// d_subdirs under dcache_lock and count a child when simple_positive accepts it. Writes go through
// simple_write_begin, which hands out a locked page, and then simple_write_end, which finishes and
// releases it. The helpers further down serve kernel buffers, request pages and single values
// through one shared read window.
#define NAME_MAX 255

// Returning 1 tells dput to throw an unreferenced dentry away instead of caching it. Names that
// exist are pinned, so what goes is the negative entry simple_lookup left.
static int simple_dentry_delete(struct dentry *dentry) { return 1; }

const struct dentry_operations simple_dentry_operations = {
	.d_delete = simple_dentry_delete,
};

extern "C" struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	if (dentry->d_name.len > NAME_MAX)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	dentry->d_op = &simple_dentry_operations;
	// Whatever exists is already in the dentry cache, so a name that gets this far is absent. It
	// is hashed without an inode, and the null return tells the caller to go on with its own
	// dentry.
	d_add(dentry, nullptr);
	return nullptr;
}

extern "C" int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	// 512-byte units of the cached pages
	stat->blocks = inode->i_mapping->nr_pages << (PAGE_SHIFT - 9);
	return 0;
}

extern "C" int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = (long)dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}

extern "C" int simple_sync_file(struct file *file, struct dentry *dentry, int datasync) { return 0; }

extern "C" ssize_t generic_read_dir(struct file *file, char *buf, size_t count, loff_t *pos) { return -EISDIR; }

// The new name takes two references: one on the inode, for the dentry to own, and one on the
// dentry, to pin it in the cache until simple_unlink. Without the pin the name would vanish at the
// caller's last dput.
extern "C" int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	inode->i_nlink++;
	atomic_inc(&inode->i_count);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

// A child counts when it is hashed and has an inode. Under dcache_lock.
static inline int simple_positive(struct dentry *dentry) { return dentry->d_inode && !d_unhashed(dentry); }

// A regular file has no children and so counts as empty, which lets simple_rename ask this about
// either kind of target. Listing cursors have no inode, so an open listing does not make a
// directory look full.
extern "C" int simple_empty(struct dentry *dentry)
{
	spin_guard g(dcache_lock);
	struct dentry *child;
	list_for_each_entry(child, &dentry->d_subdirs, d_u.d_child)
		if (simple_positive(child))
			return 0;
	return 1;
}

extern "C" int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	inode->i_nlink--;
	dput(dentry);
	return 0;
}

extern "C" int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	// An empty directory has two links, its name and its own ".". This takes the count from 2 to 1
	// and simple_unlink takes it to 0; the parent then loses the link of the child's "..".
	dentry->d_inode->i_nlink--;
	(void)simple_unlink(dir, dentry);
	dir->i_nlink--;
	return 0;
}

extern "C" int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	int they_are_dirs = S_ISDIR(inode->i_mode);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		(void)simple_unlink(new_dir, new_dentry);
		// The moved directory's ".." leaves old_dir. new_dir keeps its count, since it loses the
		// replaced directory's ".." and gains the moved one's.
		if (they_are_dirs)
			old_dir->i_nlink--;
	} else if (they_are_dirs) {
		old_dir->i_nlink--;
		new_dir->i_nlink++;
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_fs_time(inode->i_sb);
	return 0;
}

// Directory listing over the dentry cache: a cursor entry named "." among
// the children marks where the listing goes on.
extern "C" int dcache_dir_open(struct inode *inode, struct file *file)
{
	static const struct qstr cursor_name = {.hash = 0, .len = 1, .name = (const unsigned char *)"."};
	// The cursor is a child of the directory but is neither hashed nor given an inode, so
	// simple_positive passes over it and other listings do not show it. The open file owns it
	// until dcache_dir_close.
	file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
	return file->private_data ? 0 : -ENOMEM;
}

extern "C" int dcache_dir_close(struct inode *inode, struct file *file)
{
	dput((struct dentry *)file->private_data);
	return 0;
}

// Puts the cursor before the n-th live child (or at the end). Under dcache_lock.
static void cursor_move_to(struct dentry *dir, struct dentry *cursor, loff_t n)
{
	// With live children A, B and C and n = 2, the walk passes A and B and the cursor goes in
	// front of C. If fewer than n are live, p ends at the list head and list_add_tail puts the
	// cursor last.
	list_del(&cursor->d_u.d_child);
	struct list_head *p = dir->d_subdirs.next;
	while (n && p != &dir->d_subdirs) {
		struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
		if (simple_positive(next))
			n--;
		p = p->next;
	}
	list_add_tail(&cursor->d_u.d_child, p);
}

extern "C" loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dir = file->f_path.dentry;
	mutex_lock(&dir->d_inode->i_mutex);
	switch (whence) {
	case 1:
		offset += file->f_pos;
		[[fallthrough]];
	case 0:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		mutex_unlock(&dir->d_inode->i_mutex);
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		file->f_pos = offset;
		// Positions 0 and 1 are "." and "..", so position 5 skips three live children. Below 2 the
		// cursor may stay put: dcache_readdir moves it to the front on reaching position 2.
		if (offset >= 2) {
			spin_guard g(dcache_lock);
			cursor_move_to(dir, (struct dentry *)file->private_data, offset - 2);
		}
	}
	mutex_unlock(&dir->d_inode->i_mutex);
	return offset;
}

static inline unsigned char dt_type(struct inode *inode) { return (inode->i_mode >> 12) & 15; }

// f_pos counts the entries handed out and the cursor marks the matching place among the children.
// A negative filldir result means the entry was not taken; both are then left before it and 0 is
// returned, so the next call offers the same entry again.
extern "C" int dcache_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct dentry *cursor = (struct dentry *)filp->private_data;
	struct list_head *p, *q = &cursor->d_u.d_child;

	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, 0, dentry->d_inode->i_ino, 4) < 0)
			return 0;
		filp->f_pos++;
	}
	if (filp->f_pos == 1) {
		spin_lock(&dentry->d_lock);
		u64 ino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lock);
		if (filldir(dirent, "..", 2, 1, ino, 4) < 0)
			return 0;
		filp->f_pos++;
	}
	spin_lock(&dcache_lock);
	if (filp->f_pos == 2)
		list_move(q, &dentry->d_subdirs);
	for (p = q->next; p != &dentry->d_subdirs; p = p->next) {
		struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
		if (!simple_positive(next))
			continue;
		// filldir may touch user memory and sleep, which a spinlock does not allow.
		spin_unlock(&dcache_lock);
		if (filldir(dirent, (const char *)next->d_name.name, (int)next->d_name.len, filp->f_pos,
			    next->d_inode->i_ino, dt_type(next->d_inode)) < 0)
			return 0;
		spin_lock(&dcache_lock);
		// next cannot go away while it is behind the cursor's new place
		list_move(q, p);
		// The loop step goes on from the cursor, now just behind the entry handed out, so changes
		// made while the lock was dropped are seen.
		p = q;
		filp->f_pos++;
	}
	spin_unlock(&dcache_lock);
	return 0;
}

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.readdir = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = simple_sync_file,
};

const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

const struct super_operations simple_sb_operations = {
	.statfs = simple_statfs,
};

// Pages of memory-only files.
extern "C" int simple_readpage(struct file *file, struct page *page)
{
	memset(page_address(page), 0, PAGE_SIZE);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

// Writing 100 bytes at offset 50 of a fresh 4096-byte page zeroes bytes 0 to 49 and 150 to 4095,
// so that stale memory does not become file data. A page that is up to date, or is covered whole,
// needs no clearing.
extern "C" int simple_prepare_write(struct file *file, struct page *page, unsigned int from, unsigned int to)
{
	if (!PageUptodate(page) && to - from != PAGE_SIZE) {
		char *kaddr = (char *)page_address(page);
		memset(kaddr, 0, from);
		memset(kaddr + to, 0, PAGE_SIZE - to);
	}
	return 0;
}

// pos and len must stay within one page, since from + len is used as an offset into it. With
// 4096-byte pages, pos 4196 gives index 1 and from 100. On success the page stays locked and
// referenced until simple_write_end.
extern "C" int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
				  unsigned int flags, struct page **pagep, void **fsdata)
{
	unsigned long index = (unsigned long)pos >> PAGE_SHIFT;
	unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	return simple_prepare_write(file, page, from, from + len);
}

extern "C" int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
				unsigned int copied, struct page *page, void *fsdata)
{
	unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
	// Only a page that was not up to date may have its uncopied rest
	// zeroed: on an up-to-date page those bytes are the file's data.
	if (copied < len && !PageUptodate(page))
		memset((char *)page_address(page) + from + copied, 0, len - copied);
	SetPageUptodate(page);
	struct inode *inode = page->mapping->host;
	// Counts what was copied, not what was asked for: index 1, from 100 and 50 bytes copied give
	// 4246 with 4096-byte pages. The size grows here but does not shrink.
	loff_t last_pos = ((loff_t)page->index << PAGE_SHIFT) + from + copied;
	if (last_pos > inode->i_size)
		inode->i_size = last_pos;
	(void)set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

static struct inode *simple_new_inode(struct super_block *s, unsigned long ino, unsigned short mode)
{
	struct inode *inode = new_inode(s);
	if (!inode)
		return nullptr;
	inode->i_ino = ino;
	inode->i_mode = mode;
	inode->i_uid = inode->i_gid = 0;
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
	return inode;
}

// The table index becomes the inode number, so the entry at index 2 gets inode 2. A null name
// leaves a gap that still uses up its index, and a name starting with a zero byte ends the table.
// s_root is set after the whole table is in, so a failure does not publish a partial tree.
extern "C" int simple_fill_super(struct super_block *s, unsigned long magic, const struct simple_tree_entry *files)
{
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_sb_operations;
	s->s_time_gran = 1;

	struct inode *inode = simple_new_inode(s, 1, S_IFDIR | 0755);
	if (!inode)
		return -ENOMEM;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inode->i_nlink = 2;
	struct dentry *root = d_alloc_root(inode);
	if (!root) {
		iput(inode);
		return -ENOMEM;
	}
	for (int i = 0; files->name == nullptr || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		// 1 is the root's number
		if (i == 1)
			printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
			       s->s_type->name);
		struct dentry *dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		inode = simple_new_inode(s, (unsigned long)i, (unsigned short)(S_IFREG | files->mode));
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_fop = files->ops;
		// The reference from d_alloc_name is kept as the file's pin; d_genocide drops it on
		// failure.
		d_add(dentry, inode);
	}
	s->s_root = root;
	return 0;
out:
	d_genocide(root);
	dput(root);
	return -ENOMEM;
}

extern "C" int get_sb_pseudo(struct file_system_type *type, const char *name, const struct super_operations *ops,
			     unsigned long magic, struct vfsmount *mnt)
{
	struct super_block *s = sget(type, nullptr, set_anon_super, nullptr);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	// No user can ever attach this instance to the tree.
	s->s_flags = MS_NOUSER;
	s->s_maxbytes = ~0ull;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = ops ? ops : &simple_sb_operations;
	s->s_time_gran = 1;

	struct qstr d_name = {.hash = 0, .len = (u32)strlen(name), .name = (const unsigned char *)name};
	struct dentry *dentry;
	struct inode *root = new_inode(s);
	if (!root)
		goto fail;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_uid = root->i_gid = 0;
	root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
	dentry = d_alloc(nullptr, &d_name);
	if (!dentry) {
		iput(root);
		goto fail;
	}
	// With no parent given, d_alloc has no superblock to inherit, so both fields are set by hand.
	// A root is its own parent, which is how a walk upwards knows where to stop.
	dentry->d_sb = s;
	dentry->d_parent = dentry;
	d_instantiate(dentry, root);
	s->s_root = dentry;
	s->s_flags |= MS_ACTIVE;
	return simple_set_mnt(mnt, s);
fail:
	up_write(&s->s_umount);
	deactivate_super(s);
	return -ENOMEM;
}

// Guards the pin pointers and counts of every internal mount.
static DEFINE_SPINLOCK(simple_pin_lock);

extern "C" int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;
	spin_lock(&simple_pin_lock);
	if (!*mount) {
		// Mounting may sleep, so the spinlock is dropped around it and *mount has to be tested
		// again afterwards.
		spin_unlock(&simple_pin_lock);
		mnt = vfs_kern_mount(type, 0, type->name, nullptr);
		if (IS_ERR(mnt))
			return (int)PTR_ERR(mnt);
		spin_lock(&simple_pin_lock);
		if (!*mount)
			*mount = mnt;
	}
	// On the first pin the new mount goes from one reference to two here and back to one at the
	// mntput below, with the count at 1. A second pin makes it two references and a count of 2.
	mntget(*mount);
	++*count;
	spin_unlock(&simple_pin_lock);
	// A racer that lost gives its mount back; a winner keeps one per pin.
	mntput(mnt);
	return 0;
}

extern "C" void simple_release_fs(struct vfsmount **mount, int *count)
{
	spin_lock(&simple_pin_lock);
	struct vfsmount *mnt = *mount;
	// The last release clears the pointer under the lock, so a later simple_pin_fs mounts afresh
	// and does not pick up a dying mount. mntput waits until after the unlock because it may tear
	// the mount down.
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&simple_pin_lock);
	mntput(mnt);
}

// How much of a buffer of available bytes a read of count at pos gets.
static ssize_t buffer_window(size_t count, loff_t pos, size_t available)
{
	// With 50 bytes available, a read of 100 at position 10 gets min(100, 40) = 40; the next, at
	// 50, gets 0, the end of file. The sign is tested before the position is made unsigned.
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	return (ssize_t)min(count, available - (size_t)pos);
}

extern "C" ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	loff_t pos = *ppos;
	ssize_t n = buffer_window(count, pos, available);
	if (n <= 0)
		return n;
	if (copy_to_user(to, (const char *)from + pos, (unsigned long)n))
		return -EFAULT;
	*ppos = pos + n;
	return n;
}

extern "C" ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	loff_t pos = *ppos;
	ssize_t n = buffer_window(count, pos, available);
	if (n <= 0)
		return n;
	memcpy(to, (const char *)from + pos, (size_t)n);
	*ppos = pos + n;
	return n;
}

static DEFINE_SPINLOCK(simple_transaction_lock);

extern "C" char *simple_transaction_get(struct file *file, const char *buf, size_t size)
{
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return (char *)ERR_PTR(-EFBIG);
	// Allocated before the spinlock is taken, because GFP_KERNEL may sleep. The zeroed page also
	// starts size at 0, so simple_transaction_read returns nothing until a size has been set.
	struct simple_transaction_buffer *ar = (struct simple_transaction_buffer *)get_zeroed_page(GFP_KERNEL);
	if (!ar)
		return (char *)ERR_PTR(-ENOMEM);
	spin_lock(&simple_transaction_lock);
	// One transaction per open file.
	if (file->private_data) {
		spin_unlock(&simple_transaction_lock);
		free_page((unsigned long)ar);
		return (char *)ERR_PTR(-EBUSY);
	}
	// From here on the page belongs to the open file, also when the copy below fails, and
	// simple_transaction_release frees it.
	file->private_data = ar;
	spin_unlock(&simple_transaction_lock);
	if (copy_from_user(ar->data, buf, size))
		return (char *)ERR_PTR(-EFAULT);
	return ar->data;
}

extern "C" ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos)
{
	struct simple_transaction_buffer *ar = (struct simple_transaction_buffer *)file->private_data;
	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, (size_t)ar->size);
}

extern "C" int simple_transaction_release(struct inode *inode, struct file *file)
{
	free_page((unsigned long)file->private_data);
	return 0;
}

extern "C" int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
				int (*set)(void *, u64), const char *fmt)
{
	struct simple_attr *attr = (struct simple_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	__mutex_init(&attr->mutex, "&attr->mutex", nullptr);
	file->private_data = attr;
	return nonseekable_open(inode, file);
}

extern "C" int simple_attr_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

extern "C" ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	if (!attr->get)
		return -EACCES;
	if (int err = mutex_lock_interruptible(&attr->mutex); err)
		return err;
	ssize_t ret;
	size_t size;
	// For the value 42 and the format "%llu\n" the text is 3 bytes. A reader that takes 2 gets the
	// third from the same text, even if the value has changed in between.
	if (*ppos) {
		// a read that goes on uses the text formatted at its start
		size = strlen(attr->get_buf);
	} else {
		u64 val;
		ret = attr->get(attr->data, &val);
		if (ret)
			goto out;
		size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
	}
	ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

extern "C" ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	if (!attr->set)
		return -EACCES;
	if (int err = mutex_lock_interruptible(&attr->mutex); err)
		return err;
	ssize_t ret = -EFAULT;
	size_t size = min(sizeof(attr->set_buf) - 1, len);
	if (!copy_from_user(attr->set_buf, buf, size)) {
		attr->set_buf[size] = '\0';
		// Base 0 takes the base from the prefix: "10" is ten, "010" is eight and "0x10" is
		// sixteen.
		u64 val = (u64)simple_strtol(attr->set_buf, nullptr, 0);
		(void)attr->set(attr->data, val);
		// the whole write counts, even past what was parsed
		ret = (ssize_t)len;
	}
	mutex_unlock(&attr->mutex);
	return ret;
}

// Takes over the caller's inode reference, which passes to the dentry or is dropped when none can
// be allocated. Null and error pointers go through unchanged.
static struct dentry *fh_inode_to_dentry(struct inode *inode)
{
	if (!inode || IS_ERR(inode))
		return (struct dentry *)inode;
	struct dentry *result = d_alloc_anon(inode);
	if (!result) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return result;
}

// The handle is an array of 32-bit words: inode number and generation, then the parent's number
// and, in a fourth word, its generation.
extern "C" struct dentry *generic_fh_to_dentry(struct super_block *sb, u32 *fh, int fh_len, int fh_type,
					       struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	if (fh_len < 2 || (fh_type != 1 && fh_type != 2))
		return nullptr;
	return fh_inode_to_dentry(get_inode(sb, fh[0], fh[1]));
}

extern "C" struct dentry *generic_fh_to_parent(struct super_block *sb, u32 *fh, int fh_len, int fh_type,
					       struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	if (fh_len <= 2 || fh_type != 2)
		return nullptr;
	return fh_inode_to_dentry(get_inode(sb, fh[2], fh_len > 3 ? fh[3] : 0));
}

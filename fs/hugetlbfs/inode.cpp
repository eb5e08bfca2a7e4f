// hugetlbfs: files whose pages are huge pages from the pools, filled only
// through mappings, with page and inode limits per mount; and the internal
// mount behind huge-page shared memory segments.
#include "hugetlbfs_internal.h"
#include <quarn/backing-dev.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/printk.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

// Serves files that live wholly in the page cache: pages come in through hugetlb mappings, and
// read only copies them out. hugetlbfs_fill_super turns the parsed options into a
// hugetlbfs_sb_info on the super block, whose free page and inode counters change under its
// stat_lock. A name pins its dentry, so an inode lives until the name and its other users are
// gone; hugetlbfs_delete_inode then gives back pages and reservations. hugetlbfs_init must have
// mounted the type internally before hugetlbfs_file_create can hand out nameless files.
struct hugetlbfs_inode {
	struct inode vfs_inode;
};

static struct kmem_cache *hugetlbfs_inode_cachep;
// Null until kern_mount succeeds in hugetlbfs_init; hugetlbfs_file_create answers -ENOENT while it
// is.
static struct vfsmount *hugetlbfs_vfsmount;

// Pages are never written anywhere and never counted dirty.
static struct backing_dev_info hugetlbfs_backing_dev_info = {
	.readahead_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB,
};

// Declared ahead because functions below store these addresses, while the tables at the end need
// those functions. The extern also gives the const objects external linkage in C++.
extern const struct super_operations hugetlbfs_ops;
extern const struct address_space_operations hugetlbfs_aops;
extern const struct file_operations hugetlbfs_file_operations;
extern const struct inode_operations hugetlbfs_dir_inode_operations;
extern const struct inode_operations hugetlbfs_inode_operations;

static struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
	return (struct hugetlbfs_sb_info *)sb->s_fs_info;
}

static struct hstate *sb_hstate(struct super_block *sb) { return HUGETLBFS_SB(sb)->hstate; }

// --- Limits ---

EXTERN_C_BEGIN
int hugetlbfs_quota_take(struct address_space *mapping, long count)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(mapping->host->i_sb);
	// A negative count means no limit and is left alone by both quota functions, while a limited
	// count stays at zero or above. So the sign can be tested without the lock.
	if (sbinfo->free_blocks < 0)
		return 0;
	spin_guard g(sbinfo->stat_lock);
	// All or nothing: with 2 pages left, a request for 3 fails with the counter untouched, and a
	// request for 2 leaves 0.
	if (sbinfo->free_blocks - count < 0)
		return -ENOMEM;
	sbinfo->free_blocks -= count;
	return 0;
}

void hugetlbfs_quota_return(struct address_space *mapping, long count)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(mapping->host->i_sb);
	// Adding to -1 would turn an unlimited mount into a limited one.
	if (sbinfo->free_blocks < 0)
		return;
	spin_guard g(sbinfo->stat_lock);
	sbinfo->free_blocks += count;
}
EXTERN_C_END

static bool take_inode_slot(struct hugetlbfs_sb_info *sbinfo)
{
	if (sbinfo->free_inodes < 0)
		return true;
	spin_guard g(sbinfo->stat_lock);
	// The counter has to stop at zero, since one more decrement would make it negative and read as
	// no limit.
	if (!sbinfo->free_inodes)
		return false;
	sbinfo->free_inodes--;
	return true;
}

static void return_inode_slot(struct hugetlbfs_sb_info *sbinfo)
{
	if (sbinfo->free_inodes < 0)
		return;
	spin_guard g(sbinfo->stat_lock);
	sbinfo->free_inodes++;
}

// Takes the slot before the memory and hands it back if the cache fails, so an inode accounts for
// exactly one slot while it lives.
static struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
	if (!take_inode_slot(sbinfo))
		return nullptr;
	auto *p = (struct hugetlbfs_inode *)kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL);
	if (!p) {
		return_inode_slot(sbinfo);
		return nullptr;
	}
	return &p->vfs_inode;
}

// The slot goes back first because the super block is read from the inode, which is gone after the
// free. icache_alloc also comes here when the security hook refuses a new inode.
static void hugetlbfs_destroy_inode(struct inode *inode)
{
	return_inode_slot(HUGETLBFS_SB(inode->i_sb));
	kmem_cache_free(hugetlbfs_inode_cachep, container_of(inode, struct hugetlbfs_inode, vfs_inode));
}

// Runs when the cache constructs an object, not on each allocation, so an inode must be freed with
// its lists and trees back in their initial state.
static void hugetlbfs_init_once(void *p) { inode_init_once(&((struct hugetlbfs_inode *)p)->vfs_inode); }

// --- Pages ---

static void truncate_huge_page(struct page *page)
{
	cancel_dirty_page(page, 0);
	ClearPageDirty(page);
	ClearPageUptodate(page);
	page_cache_remove(page);
	// Drops the page cache's reference; the one taken by pagevec_lookup keeps the page valid until
	// pagevec_release.
	put_page(page);
}

// Removes the pages from lstart to the end of the file, then settles the reservations with the
// number freed. Indexes count huge pages: with 4 KiB base pages and order 9 the shift is 21, so an
// lstart of 4 MiB begins at index 2.
static void hugetlbfs_truncate_pages(struct inode *inode, loff_t lstart)
{
	struct hstate *h = sb_hstate(inode->i_sb);
	struct address_space *mapping = &inode->i_data;
	unsigned long start = (unsigned long)(lstart >> (PAGE_SHIFT + h->order));
	unsigned long next = start;
	long freed = 0;
	struct pagevec pvec;
	pagevec_init(&pvec, 0);
	for (;;) {
		if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
			// Only an empty lookup that began at start ends the loop. One further on sends the
			// scan back to the beginning, to catch pages added behind it meanwhile.
			if (next == start)
				break;
			next = start;
			continue;
		}
		for (unsigned int i = 0; i < pvec.nr; i++) {
			struct page *page = pvec.pages[i];
			lock_page(page);
			// Follows the page's own index, which jumps over holes, then steps past it. From start
			// 2 with pages 2 and 7, next becomes 3, then 7, then 8.
			if (page->index > next)
				next = page->index;
			next++;
			truncate_huge_page(page);
			unlock_page(page);
			freed++;
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	BUG_ON(!lstart && mapping->nr_pages);
	hugetlb_unreserve_range(inode, (long)start, freed);
}

// The pages must go first, because clear_inode stops the kernel on a mapping that still holds any.
static void hugetlbfs_delete_inode(struct inode *inode)
{
	hugetlbfs_truncate_pages(inode, 0);
	clear_inode(inode);
}

static int hugetlbfs_readpage(struct file *file, struct page *page)
{
	// The page arrives locked, and whoever waits for it needs the unlock even though the read is
	// refused.
	unlock_page(page);
	return -EINVAL;
}

static int hugetlbfs_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
				 unsigned int flags, struct page **pagep, void **fsdata)
{
	return -EINVAL;
}

static int hugetlbfs_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			       unsigned int copied, struct page *page, void *fsdata)
{
	BUG();
}

static int hugetlbfs_set_page_dirty(struct page *page)
{
	// A huge page keeps its state on its head page, so a tail page passed in has to be turned into
	// the head first.
	SetPageDirty(compound_head(page));
	return 0;
}

// --- Files ---

static ssize_t hugetlbfs_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
	struct hstate *h = sb_hstate(filp->f_path.dentry->d_sb);
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	const unsigned long huge_size = huge_page_size(h);
	const unsigned int shift = PAGE_SHIFT + h->order;
	// With 2 MiB pages, position 3 MiB becomes index 1 and offset 1 MiB.
	unsigned long index = (unsigned long)(*ppos >> shift);
	unsigned long offset = (unsigned long)*ppos & (huge_size - 1);
	ssize_t retval = 0;
	mutex_guard g(inode->i_mutex);
	while (len) {
		loff_t isize = inode->i_size;
		// For an empty file, isize - 1 would be negative and turn into an enormous end_index.
		if (!isize)
			break;
		unsigned long end_index = (unsigned long)((isize - 1) >> shift);
		if (index > end_index)
			break;
		unsigned long nr = huge_size;
		if (index == end_index) {
			// The last page counts only up to the file size. Taking 1 off and adding it back makes
			// a size on a page boundary give a full page, not 0: for 4 MiB, end_index is 1 and nr
			// is 2 MiB.
			nr = ((unsigned long)(isize - 1) & (huge_size - 1)) + 1;
			if (nr <= offset)
				break;
		}
		nr -= offset;
		if (nr > len)
			nr = len;
		struct page *page = find_get_page(mapping, index);
		unsigned long done = 0;
		if (!page) {
			// A hole reads as zeros.
			done = nr - clear_user(buf, nr);
		} else {
			// Copies one base page at a time, finding each by its frame number, so no chunk
			// crosses a base page boundary. At offset 5000 with 4 KiB pages the first chunk is at
			// most 4096 - 904 = 3192 bytes.
			unsigned long pfn = page_to_pfn(page);
			while (done < nr) {
				unsigned long at = offset + done;
				unsigned long chunk = PAGE_SIZE - (at & (PAGE_SIZE - 1));
				if (chunk > nr - done)
					chunk = nr - done;
				const char *src =
					(const char *)page_address(pfn_to_page(pfn + (at >> PAGE_SHIFT))) + (at & (PAGE_SIZE - 1));
				unsigned long left = copy_to_user(buf + done, src, chunk);
				done += chunk - left;
				if (left)
					break;
			}
			put_page(page);
		}
		offset += done;
		retval += (ssize_t)done;
		len -= done;
		buf += done;
		// When the copy reaches the end of the huge page, offset equals huge_size: the shift adds
		// 1 to index and the mask puts offset back to 0.
		index += offset >> shift;
		offset &= huge_size - 1;
		// A fault in the user buffer ends the read. Bytes copied before it are still reported and
		// the position moves past them; -EFAULT is returned only if there were none.
		if (done != nr) {
			if (!retval)
				retval = -EFAULT;
			break;
		}
	}
	*ppos = ((loff_t)index << shift) + (loff_t)offset;
	return retval;
}

static int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	struct hstate *h = sb_hstate(inode->i_sb);
	// Set before the first error return, because the unwinding of a failed mmap has to recognise
	// the vma as a huge page one.
	vma->vm_flags |= VM_HUGETLB | VM_RESERVED;
	vma->vm_ops = &hugetlb_vm_ops;
	// vm_pgoff counts base pages. With 512 of them in a huge page, 512 passes and 513 is refused.
	if (vma->vm_pgoff & (huge_pages_per_huge_page(h) - 1))
		return -EINVAL;
	loff_t vma_len = (loff_t)(vma->vm_end - vma->vm_start);
	// This is the file offset where the mapping ends, not its length. Mapping 4 MiB at pgoff 512
	// with 2 MiB pages gives 6 MiB, so indexes 1 and 2 are reserved.
	loff_t len = vma_len + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	mutex_guard g(inode->i_mutex);
	if (!(file->f_flags & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	const unsigned int shift = PAGE_SHIFT + h->order;
	if (hugetlb_reserve_range(inode, (long)(vma->vm_pgoff >> h->order), (long)(len >> shift), vma))
		return -ENOMEM;
	// A writable mapping grows the file to its end, and only after the reservation has succeeded;
	// a read-only one leaves the size alone.
	if ((vma->vm_flags & VM_WRITE) && inode->i_size < len)
		inode->i_size = len;
	return 0;
}

// Every mapping of the file loses what lies at or beyond offset.
static void unmap_beyond(struct address_space *mapping, unsigned long pgoff)
{
	struct prio_tree_iter iter;
	spin_guard g(mapping->i_mmap_lock);
	prio_tree_iter_init(&iter, &mapping->i_mmap, pgoff, ~0ul);
	for (struct vm_area_struct *vma = nullptr; (vma = vma_prio_tree_iter_next(vma, &iter));) {
		unsigned long start = vma->vm_start;
		// A mapping that begins before the cut keeps its front: with vm_pgoff 0 and pgoff 512,
		// unmapping starts 2 MiB into it. One that begins at or after the cut loses everything.
		if (vma->vm_pgoff < pgoff)
			start += (pgoff - vma->vm_pgoff) << PAGE_SHIFT;
		hugetlb_unmap_range_locked(vma, start, vma->vm_end, nullptr);
	}
}

static int hugetlbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct hstate *h = sb_hstate(inode->i_sb);
	if (int err = inode_change_ok(inode, attr); err)
		return err;
	if (attr->ia_valid & IATTR_SIZE) {
		// A size that is not a whole number of huge pages is refused before anything changes.
		if (attr->ia_size & (loff_t)(huge_page_size(h) - 1))
			return -EINVAL;
		inode->i_size = attr->ia_size;
		// Mappings are torn down before the pages leave the cache, so that no page table still
		// points at a page being dropped.
		unmap_beyond(inode->i_mapping, (unsigned long)(attr->ia_size >> PAGE_SHIFT));
		hugetlbfs_truncate_pages(inode, attr->ia_size);
		// The size is dealt with, so inode_setattr gets only the remaining attributes.
		attr->ia_valid &= ~IATTR_SIZE;
	}
	return inode_setattr(inode, attr);
}

// --- Names ---

static struct inode *hugetlbfs_get_inode(struct super_block *sb, u32 uid, u32 gid, int mode, u32 dev)
{
	// This comes back through hugetlbfs_alloc_inode, so null means either no memory or no inode
	// slot left.
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = (unsigned short)mode;
	inode->i_uid = uid;
	inode->i_gid = gid;
	inode->i_blocks = 0;
	inode->i_mapping->a_ops = &hugetlbfs_aops;
	inode->i_mapping->backing_dev_info = &hugetlbfs_backing_dev_info;
	INIT_LIST_HEAD(&inode->i_mapping->private_list);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &hugetlbfs_inode_operations;
		inode->i_fop = &hugetlbfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// The count starts at 1; a directory's own dot entry is the second link.
		inode->i_nlink++;
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	default:
		init_special_inode(inode, (unsigned short)mode, dev);
		break;
	}
	return inode;
}

// The owner of a new name: the directory's group when it is set-group-id.
static u32 new_gid(struct inode *dir, int *mode)
{
	if (!(dir->i_mode & S_ISGID))
		return current->fsgid;
	// A new directory inherits the bit too, so the group carries on down the tree.
	if (S_ISDIR(*mode))
		*mode |= S_ISGID;
	return dir->i_gid;
}

// From here the dentry owns the caller's inode reference, so the caller must not iput it.
static void attach(struct inode *dir, struct dentry *dentry, struct inode *inode)
{
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry); // pinned: the name is the file's only hold
}

static int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev)
{
	// May add the set-group-id bit to mode, so it has to run before the inode is made.
	u32 gid = new_gid(dir, &mode);
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, current->fsuid, gid, mode, dev);
	if (!inode)
		return -ENOSPC;
	attach(dir, dentry, inode);
	return 0;
}

static int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	int err = hugetlbfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	// The child's dot-dot entry is a link to the parent, counted only once the child exists.
	if (!err)
		dir->i_nlink++;
	return err;
}

static int hugetlbfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	return hugetlbfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	int mode = S_IFLNK | 0777;
	u32 gid = new_gid(dir, &mode);
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, current->fsuid, gid, mode, 0);
	if (!inode)
		return -ENOSPC;
	// On failure the inode has no dentry yet, so one iput disposes of it and returns its slot.
	if (int err = page_symlink(inode, symname, (int)strlen(symname) + 1); err) {
		iput(inode);
		return err;
	}
	attach(dir, dentry, inode);
	return 0;
}

// --- Mounts ---

static int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
	buf->f_type = HUGETLBFS_MAGIC;
	buf->f_bsize = (long)huge_page_size(sbinfo->hstate);
	buf->f_namelen = 255;
	spin_guard g(sbinfo->stat_lock);
	if (sbinfo->max_blocks >= 0) {
		buf->f_blocks = (u64)sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = (u64)sbinfo->free_blocks;
		buf->f_files = (u64)sbinfo->max_inodes;
		buf->f_ffree = (u64)sbinfo->free_inodes;
	}
	return 0;
}

static void hugetlbfs_put_super(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

static int hugetlbfs_fill_super(struct super_block *sb, void *data, int silent)
{
	// Saved for generic_show_options before parsing, because the parser cuts the string apart in
	// place.
	save_mount_options(sb, (char *)data);
	struct hugetlbfs_config config = {
		.nr_blocks = -1,
		.nr_inodes = -1,
		.uid = current->fsuid,
		.gid = current->fsgid,
		.mode = 0755,
		.hstate = hugetlb_default_hstate(),
	};
	if (int err = hugetlbfs_parse_options((char *)data, &config); err)
		return err;
	auto *sbinfo = (struct hugetlbfs_sb_info *)kzalloc(sizeof(struct hugetlbfs_sb_info), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->hstate = config.hstate;
	// The root directory made below takes a slot itself: nr_inodes=2 leaves room for one more
	// inode, and nr_inodes=0 makes the mount fail with -ENOMEM.
	sbinfo->max_blocks = sbinfo->free_blocks = config.nr_blocks;
	sbinfo->max_inodes = sbinfo->free_inodes = config.nr_inodes;
	// This, s_op and s_time_gran must be in place before the root inode is made: its allocation
	// runs through s_op, takes its slot from here, and its time stamps use the granularity.
	sb->s_fs_info = sbinfo;
	sb->s_maxbytes = 0x7fffffffffffffffll;
	sb->s_blocksize = huge_page_size(config.hstate);
	sb->s_blocksize_bits = (unsigned char)(PAGE_SHIFT + config.hstate->order);
	sb->s_magic = HUGETLBFS_MAGIC;
	sb->s_op = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	struct inode *inode = hugetlbfs_get_inode(sb, config.uid, config.gid, (int)(S_IFDIR | config.mode), 0);
	struct dentry *root = inode ? d_alloc_root(inode) : nullptr;
	if (!root) {
		// If only d_alloc_root failed, the inode is still held here. It must be put before
		// hugetlbfs_put_super, since destroying it returns a slot to the structure that call
		// frees.
		if (inode)
			iput(inode);
		hugetlbfs_put_super(sb);
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

static int hugetlbfs_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
			    struct vfsmount *mnt)
{
	return get_sb_nodev(type, flags, data, hugetlbfs_fill_super, mnt);
}

// kill_litter_super drops the extra dentry references taken by attach; without that, unmount would
// find the dentries still in use.
static struct file_system_type hugetlbfs_fs_type = {
	.name = "hugetlbfs",
	.get_sb = hugetlbfs_get_sb,
	.kill_sb = kill_litter_super,
};

// With generic_delete_inode as drop_inode, the last iput deletes an inode at once, whatever its
// link count, and never parks it on the unused list.
const struct super_operations hugetlbfs_ops = {
	.alloc_inode = hugetlbfs_alloc_inode,
	.destroy_inode = hugetlbfs_destroy_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = hugetlbfs_delete_inode,
	.put_super = hugetlbfs_put_super,
	.statfs = hugetlbfs_statfs,
	.show_options = generic_show_options,
};

const struct address_space_operations hugetlbfs_aops = {
	.readpage = hugetlbfs_readpage,
	.set_page_dirty = hugetlbfs_set_page_dirty,
	.write_begin = hugetlbfs_write_begin,
	.write_end = hugetlbfs_write_end,
};

const struct file_operations hugetlbfs_file_operations = {
	.read = hugetlbfs_read,
	.mmap = hugetlbfs_file_mmap,
	.fsync = simple_sync_file,
	.get_unmapped_area = hugetlb_get_unmapped_area,
};

const struct inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_setattr,
};

const struct inode_operations hugetlbfs_dir_inode_operations = {
	.create = hugetlbfs_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_symlink,
	.mkdir = hugetlbfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_mknod,
	.rename = simple_rename,
	.setattr = hugetlbfs_setattr,
};

// --- Shared memory segments ---

EXTERN_C_BEGIN
static bool can_do_hugetlb_shm(void)
{
	return capable(CAP_IPC_LOCK) || in_group_p((u32)sysctl_hugetlb_shm_group);
}

// Returns an open file or an ERR_PTR. The labels at the end undo the dentry and then the
// locked-page charge; on success the charge stays in force.
struct file *hugetlbfs_file_create(const char *name, size_t size)
{
	if (!hugetlbfs_vfsmount)
		return (struct file *)ERR_PTR(-ENOENT);
	if (!can_do_hugetlb_shm())
		return (struct file *)ERR_PTR(-EPERM);
	struct user_struct *user = current->user;
	if (!shm_lock_user_pages(size, user))
		return (struct file *)ERR_PTR(-ENOMEM);
	int err = -ENOMEM;
	struct file *file;
	struct inode *inode;
	struct hstate *h = sb_hstate(hugetlbfs_vfsmount->mnt_sb);
	struct dentry *dentry = d_alloc_name(hugetlbfs_vfsmount->mnt_root, name);
	if (!dentry)
		goto out_shm_unlock;
	err = -ENOSPC;
	inode = hugetlbfs_get_inode(hugetlbfs_vfsmount->mnt_sb, current->fsuid, current->fsgid, S_IFREG | 0777, 0);
	if (!inode)
		goto out_dentry;
	err = -ENOMEM;
	// The inode is not on the dentry yet, so it needs its own iput; after d_instantiate the dput
	// at out_dentry is enough.
	if (hugetlb_reserve_range(inode, 0, (long)(size >> (PAGE_SHIFT + h->order)), nullptr)) {
		iput(inode);
		goto out_dentry;
	}
	d_instantiate(dentry, inode);
	inode->i_size = (loff_t)size;
	inode->i_nlink = 0; // no name in any directory
	err = -ENFILE;
	file = alloc_file(hugetlbfs_vfsmount, dentry, FILE_MODE_READ | FILE_MODE_WRITE, &hugetlbfs_file_operations);
	if (!file)
		goto out_dentry; // the last reference drops the inode and its reservation
	return file;
out_dentry:
	dput(dentry);
out_shm_unlock:
	shm_unlock_user_pages(size, user);
	return (struct file *)ERR_PTR(err);
}

// Sets up the backing device, the cache, the type and the internal mount, and undoes them in
// reverse on failure. The cache comes before the type because a mount allocates its root inode at
// once.
static int __init hugetlbfs_init(void)
{
	if (int err = bdi_init(&hugetlbfs_backing_dev_info); err)
		return err;
	int err = -ENOMEM;
	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache", sizeof(struct hugetlbfs_inode), 0, 0,
						   hugetlbfs_init_once);
	if (!hugetlbfs_inode_cachep)
		goto out_bdi;
	err = register_filesystem(&hugetlbfs_fs_type);
	if (err)
		goto out_cache;
	{
		struct vfsmount *mnt = kern_mount(&hugetlbfs_fs_type);
		if (!IS_ERR(mnt)) {
			hugetlbfs_vfsmount = mnt;
			return 0;
		}
		err = (int)PTR_ERR(mnt);
	}
	// Without the internal mount the type goes too: its cache does.
	(void)unregister_filesystem(&hugetlbfs_fs_type);
out_cache:
	kmem_cache_destroy(hugetlbfs_inode_cachep);
out_bdi:
	bdi_destroy(&hugetlbfs_backing_dev_info);
	return err;
}

// The module's exit; never run while the filesystem is built into the image.
void hugetlbfs_exit(void)
{
	kmem_cache_destroy(hugetlbfs_inode_cachep);
	(void)unregister_filesystem(&hugetlbfs_fs_type);
	bdi_destroy(&hugetlbfs_backing_dev_info);
}
EXTERN_C_END
fs_initcall(hugetlbfs_init);

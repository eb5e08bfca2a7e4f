// The bad inode: what an inode that could not be read turns into. Every
// operation fails with -EIO, so nothing is ever done to it by mistake;
// poll reports the error condition.
#include <quarn/fs.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/poll.h>

namespace {

// Every slot of a table has its own shape; one template gives each the
// same answer.
template <typename R, typename... A> R eio(A...) { return (R)-EIO; }
// For slots that return void: there is no way to report an error, so the call just has no effect.
template <typename... A> void nothing(A...) {}

// Poll returns a mask of events, not an errno. A plain -EIO would become 0xfffffffb here and read
// as nearly every event at once.
unsigned int bad_file_poll(struct file *file, struct poll_table_struct *wait) { return POLLERR; }

struct dentry *bad_inode_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	// The error travels inside the pointer, so a caller has to test it with IS_ERR before
	// following it.
	return (struct dentry *)ERR_PTR(-EIO);
}

void *bad_follow_link(struct dentry *dentry, struct nameidata *nd) { return ERR_PTR(-EIO); }

// The template arguments must spell out each slot's exact signature, since the table holds plain
// function pointers. For get_unmapped_area the error comes back as an unsigned long near the top
// of the range, which IS_ERR_VALUE recognises.
const struct file_operations bad_file_ops = {
	.llseek = eio<loff_t, struct file *, loff_t, int>,
	.read = eio<ssize_t, struct file *, char *, size_t, loff_t *>,
	.write = eio<ssize_t, struct file *, const char *, size_t, loff_t *>,
	.aio_read = eio<ssize_t, struct kiocb *, const struct iovec *, unsigned long, loff_t>,
	.aio_write = eio<ssize_t, struct kiocb *, const struct iovec *, unsigned long, loff_t>,
	.readdir = eio<int, struct file *, void *, filldir_t>,
	.poll = bad_file_poll,
	.ioctl = eio<int, struct inode *, struct file *, unsigned int, unsigned long>,
	.unlocked_ioctl = eio<long, struct file *, unsigned int, unsigned long>,
	.compat_ioctl = eio<long, struct file *, unsigned int, unsigned long>,
	.mmap = eio<int, struct file *, struct vm_area_struct *>,
	.open = eio<int, struct inode *, struct file *>,
	.flush = eio<int, struct file *, struct files_struct *>,
	.release = eio<int, struct inode *, struct file *>,
	.fsync = eio<int, struct file *, struct dentry *, int>,
	.aio_fsync = eio<int, struct kiocb *, int>,
	.fasync = eio<int, int, struct file *, int>,
	.lock = eio<int, struct file *, int, struct file_lock *>,
	.sendpage = eio<ssize_t, struct file *, struct page *, int, size_t, loff_t *, int>,
	.get_unmapped_area = eio<unsigned long, struct file *, unsigned long, unsigned long, unsigned long,
				 unsigned long>,
	.check_flags = eio<int, int>,
	.dir_notify = eio<int, struct file *, unsigned long>,
	.flock = eio<int, struct file *, int, struct file_lock *>,
	.splice_write = eio<ssize_t, struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int>,
	.splice_read = eio<ssize_t, struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int>,
	.setlease = eio<int, struct file *, long, struct file_lock **>,
};

// Filled slots matter, because callers treat an empty one as a request for default behaviour.
// Without setattr, notify_change would fall back to inode_setattr and alter the inode; without
// fallocate, sys_fallocate would answer -EOPNOTSUPP instead of -EIO. The table's address also
// serves as the mark of a bad inode.
const struct inode_operations bad_inode_ops = {
	.create = eio<int, struct inode *, struct dentry *, int, struct nameidata *>,
	.lookup = bad_inode_lookup,
	.link = eio<int, struct dentry *, struct inode *, struct dentry *>,
	.unlink = eio<int, struct inode *, struct dentry *>,
	.symlink = eio<int, struct inode *, struct dentry *, const char *>,
	.mkdir = eio<int, struct inode *, struct dentry *, int>,
	.rmdir = eio<int, struct inode *, struct dentry *>,
	.mknod = eio<int, struct inode *, struct dentry *, int, u32>,
	.rename = eio<int, struct inode *, struct dentry *, struct inode *, struct dentry *>,
	.readlink = eio<int, struct dentry *, user_out<char>, int>,
	.follow_link = bad_follow_link,
	.put_link = nothing<struct dentry *, struct nameidata *, void *>,
	.truncate = nothing<struct inode *>,
	.permission = eio<int, struct inode *, int, struct nameidata *>,
	.setattr = eio<int, struct dentry *, struct iattr *>,
	.getattr = eio<int, struct vfsmount *, struct dentry *, struct kstat *>,
	.setxattr = eio<int, struct dentry *, const char *, const void *, size_t, int>,
	.getxattr = eio<ssize_t, struct dentry *, const char *, void *, size_t>,
	.listxattr = eio<ssize_t, struct dentry *, char *, size_t>,
	.removexattr = eio<int, struct dentry *, const char *>,
	.truncate_range = nothing<struct inode *, loff_t, loff_t>,
	.fallocate = eio<long, struct inode *, int, loff_t, loff_t>,
};

} // namespace

extern "C" void make_bad_inode(struct inode *inode)
{
	// Taken off the hash so that later lookups there don't find the failed inode.
	remove_inode_hash(inode);
	// A regular file with no permission bits: whatever type was there before is forgotten, so code
	// that tests for a directory or device no longer takes those paths.
	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	// From this assignment on is_bad_inode answers true. Both tables are constant and shared by
	// all bad inodes, so there is nothing to free.
	inode->i_op = &bad_inode_ops;
	inode->i_fop = &bad_file_ops;
}
EXPORT_SYMBOL(make_bad_inode);

// No separate flag is kept: the answer is 1 while i_op points at the table above, and giving the
// inode another table would make it 0 again.
extern "C" int is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }
EXPORT_SYMBOL(is_bad_inode);

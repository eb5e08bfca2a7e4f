// Access decisions on inodes: the mode-bit check with its capability
// overrides, the full check with the read-only and immutable rules, the
// filesystem's own check and the security hook; and the count of writers
// against the deniers that executing mappings are.
#include <quarn/namei.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>

extern "C" {

// Decides whether the current task may access an inode and keeps writers and write deniers apart.
// The file and path wrappers lead to inode_permission, which applies the write bans, asks the
// filesystem's own check or generic_permission, and lets the security hook speak last, only after
// the others agreed. Separately, i_writecount is positive while there are writers and negative
// while writing is denied.
int generic_permission(struct inode *inode, int mask, int (*check_acl)(struct inode *inode, int mask))
{
	unsigned int mode = inode->i_mode;
	mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
	// Only one class counts: an owner with mode 0077 gets no rights from the group or other bits.
	if (current->fsuid == inode->i_uid) {
		mode >>= 6;
	} else {
		if ((inode->i_sb->s_flags & MS_POSIXACL) && (mode & S_IRWXG) && check_acl) {
			// -EACCES can still be overridden by a capability, -EAGAIN falls back to the group
			// bits, and any other result is final.
			int err = check_acl(inode, mask);
			if (err == -EACCES)
				goto check_capabilities;
			if (err != -EAGAIN)
				return err;
		}
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}
	if (!(mask & ~mode & 7))
		return 0;
check_capabilities:
	// For a non-directory without any execute bit, this capability does not grant execution.
	if (!(mask & PERM_EXEC) || (inode->i_mode & 0111) || S_ISDIR(inode->i_mode))
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
	if (mask == PERM_READ || (S_ISDIR(inode->i_mode) && !(mask & PERM_WRITE)))
		if (capable(CAP_DAC_READ_SEARCH))
			return 0;
	return -EACCES;
}
EXPORT_SYMBOL(generic_permission);

int inode_permission(struct inode *inode, int mask)
{
	if (mask & PERM_WRITE) {
		unsigned int m = inode->i_mode;
		// Device nodes, FIFOs and sockets pass, since writing to them does not change the
		// filesystem.
		if ((inode->i_sb->s_flags & MS_RDONLY) && (S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m)))
			return -EROFS;
		if (inode->i_flags & INODE_IMMUTABLE)
			return -EACCES;
	}
	int err;
	if (inode->i_op && inode->i_op->permission) {
		err = inode->i_op->permission(inode, mask, nullptr);
		// execution needs an execute bit whatever the filesystem says
		if (!err && (mask & PERM_EXEC) && S_ISREG(inode->i_mode) && !(inode->i_mode & 0111))
			err = -EACCES;
	} else {
		err = generic_permission(inode, mask, nullptr);
	}
	if (err)
		return err;
	return security_inode_permission(inode, mask & (PERM_READ | PERM_WRITE | PERM_EXEC | PERM_APPEND));
}
EXPORT_SYMBOL(inode_permission);

int file_permission(struct file *file, int mask) { return inode_permission(file_inode(file), mask); }
EXPORT_SYMBOL(file_permission);

int vfs_permission(struct nameidata *nd, int mask) { return inode_permission(nd->path.dentry->d_inode, mask); }
EXPORT_SYMBOL(vfs_permission);

int get_write_access(struct inode *inode)
{
	// The lock makes the test and the increment one step, so a denier cannot slip in between.
	spin_guard g(inode->i_lock);
	if (atomic_read(&inode->i_writecount) < 0)
		return -ETXTBSY;
	atomic_inc(&inode->i_writecount);
	return 0;
}
EXPORT_SYMBOL(get_write_access);

int write_access_deny(struct file *file)
{
	struct inode *inode = file_inode(file);
	spin_guard g(inode->i_lock);
	if (atomic_read(&inode->i_writecount) > 0)
		return -ETXTBSY;
	atomic_dec(&inode->i_writecount);
	return 0;
}
EXPORT_SYMBOL(write_access_deny);

void writer_count_put(struct inode *inode) { atomic_dec(&inode->i_writecount); }
EXPORT_SYMBOL(writer_count_put);

} // extern "C"

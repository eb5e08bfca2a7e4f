// Attribute changes and time stamps: every change of an inode's owner,
// mode, size or times passes notify_change, which decides with the generic
// rules (or the filesystem's setattr) and tells the watchers; reads and
// writes update the access and modification times here.
#include <quarn/fs.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/dnotify.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/identity.h>
#include <quarn/inotify.h>
#include <quarn/mount.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/mm.h>
#include <quarn/writeback.h>

static bool owner_or_fowner(const struct inode *inode)
{
	return current->fsuid == inode->i_uid || capable(CAP_FOWNER);
}

extern "C" int inode_change_ok(struct inode *inode, struct iattr *attr)
{
	unsigned int valid = attr->ia_valid;
	if (valid & IATTR_FORCE)
		return 0;
	// Only a no-op change of owner is left to the owner.
	if ((valid & IATTR_UID) && (current->fsuid != inode->i_uid || attr->ia_uid != inode->i_uid) &&
	    !capable(CAP_CHOWN))
		return -EPERM;
	if ((valid & IATTR_GID) &&
	    (current->fsuid != inode->i_uid || (!in_group_p(attr->ia_gid) && attr->ia_gid != inode->i_gid)) &&
	    !capable(CAP_CHOWN))
		return -EPERM;
	if (valid & IATTR_MODE) {
		if (!owner_or_fowner(inode))
			return -EPERM;
		u32 gid = (valid & IATTR_GID) ? attr->ia_gid : inode->i_gid;
		if (!in_group_p(gid) && !capable(CAP_FSETID))
			attr->ia_mode &= (unsigned short)~S_ISGID;
	}
	if ((valid & (IATTR_ATIME_SET | IATTR_MTIME_SET | IATTR_TIMES_SET)) && !owner_or_fowner(inode))
		return -EPERM;
	return 0;
}
EXPORT_SYMBOL(inode_change_ok);

extern "C" int inode_setattr(struct inode *inode, struct iattr *attr)
{
	unsigned int valid = attr->ia_valid;
	if ((valid & IATTR_SIZE) && attr->ia_size != inode->i_size) {
		if (int err = vmtruncate(inode, attr->ia_size); err)
			return err;
	}
	if (valid & IATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (valid & IATTR_GID)
		inode->i_gid = attr->ia_gid;
	u32 gran = inode->i_sb->s_time_gran;
	if (valid & IATTR_ATIME)
		inode->i_atime = timespec_trunc(attr->ia_atime, gran);
	if (valid & IATTR_MTIME)
		inode->i_mtime = timespec_trunc(attr->ia_mtime, gran);
	if (valid & IATTR_CTIME)
		inode->i_ctime = timespec_trunc(attr->ia_ctime, gran);
	if (valid & IATTR_MODE) {
		unsigned short mode = attr->ia_mode;
		// The group is the new one when it changed above.
		if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID))
			mode &= (unsigned short)~S_ISGID;
		inode->i_mode = mode;
	}
	__mark_inode_dirty(inode, I_DIRTY);
	return 0;
}
EXPORT_SYMBOL(inode_setattr);

// The events one change stands for: owner, group and mode are metadata,
// the size is a modification, both times together a utime.
static void notify_attribute_watchers(struct dentry *dentry, unsigned int valid)
{
	u32 in_mask = 0;
	unsigned long dn_mask = 0;
	if (valid & (IATTR_UID | IATTR_GID | IATTR_MODE)) {
		in_mask |= IN_ATTRIB;
		dn_mask |= DN_ATTRIB;
	}
	if (valid & IATTR_SIZE) {
		in_mask |= IN_MODIFY;
		dn_mask |= DN_MODIFY;
	}
	if ((valid & (IATTR_ATIME | IATTR_MTIME)) == (IATTR_ATIME | IATTR_MTIME)) {
		in_mask |= IN_ATTRIB;
		dn_mask |= DN_ATTRIB;
	} else if (valid & IATTR_ATIME) {
		in_mask |= IN_ACCESS;
		dn_mask |= DN_ACCESS;
	} else if (valid & IATTR_MTIME) {
		in_mask |= IN_MODIFY;
		dn_mask |= DN_MODIFY;
	}
	if (dn_mask)
		dnotify_parent(dentry, dn_mask);
	if (in_mask) {
		if (S_ISDIR(dentry->d_inode->i_mode))
			in_mask |= IN_ISDIR;
		inotify_inode_queue_event(dentry->d_inode, in_mask, 0, nullptr, nullptr);
		inotify_dentry_parent_queue_event(dentry, in_mask, 0, dentry->d_name.name);
	}
}

extern "C" int notify_change(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	unsigned short mode = inode->i_mode;

	if ((attr->ia_valid & (IATTR_MODE | IATTR_UID | IATTR_GID | IATTR_TIMES_SET)) &&
	    (inode->i_flags & (INODE_IMMUTABLE | INODE_APPEND_ONLY)))
		return -EPERM;

	struct timespec now = current_fs_time(inode->i_sb);
	attr->ia_ctime = now;
	if (!(attr->ia_valid & IATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(attr->ia_valid & IATTR_MTIME_SET))
		attr->ia_mtime = now;

	if (attr->ia_valid & IATTR_KILL_PRIV) {
		attr->ia_valid &= ~IATTR_KILL_PRIV;
		int err = security_inode_need_killpriv(dentry);
		if (err > 0)
			err = security_inode_killpriv(dentry);
		if (err)
			return err;
	}

	// A caller setting the mode clears the set-id bits itself.
	BUG_ON((attr->ia_valid & (IATTR_KILL_SUID | IATTR_KILL_SGID)) && (attr->ia_valid & IATTR_MODE));
	if ((attr->ia_valid & IATTR_KILL_SUID) && (mode & S_ISUID)) {
		attr->ia_valid |= IATTR_MODE;
		attr->ia_mode = (unsigned short)(inode->i_mode & ~S_ISUID);
	}
	// Set-group-id without group execute marks mandatory locking: it stays.
	if ((attr->ia_valid & IATTR_KILL_SGID) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		if (!(attr->ia_valid & IATTR_MODE)) {
			attr->ia_valid |= IATTR_MODE;
			attr->ia_mode = inode->i_mode;
		}
		attr->ia_mode &= (unsigned short)~S_ISGID;
	}
	unsigned int valid = attr->ia_valid;
	if (!(valid & ~(IATTR_KILL_SUID | IATTR_KILL_SGID)))
		return 0;

	// Direct I/O takes i_alloc_sem for reading: no transfer runs across a
	// size change.
	if (valid & IATTR_SIZE)
		down_write(&inode->i_alloc_sem);
	int err;
	if (inode->i_op && inode->i_op->setattr) {
		err = security_inode_setattr(dentry, attr);
		if (!err)
			err = inode->i_op->setattr(dentry, attr);
	} else {
		err = inode_change_ok(inode, attr);
		if (!err)
			err = security_inode_setattr(dentry, attr);
		if (!err)
			err = inode_setattr(inode, attr);
	}
	if (valid & IATTR_SIZE)
		up_write(&inode->i_alloc_sem);

	if (!err)
		notify_attribute_watchers(dentry, valid);
	return err;
}
EXPORT_SYMBOL(notify_change);

// Whether a read leaves the access time as it is. Asked before the
// mount's write access: an update that is skipped needs none, and one that
// is made takes it, so a read-only mount still sees no change.
static bool atime_skipped(struct vfsmount *mnt, struct inode *inode)
{
	bool dir = S_ISDIR(inode->i_mode);
	unsigned long sflags = inode->i_sb->s_flags;
	if (inode->i_flags & INODE_NOATIME)
		return true;
	if ((sflags & (MS_RDONLY | MS_NOATIME)) || (dir && (sflags & MS_NODIRATIME)))
		return true;
	if ((mnt->mnt_flags & MOUNT_NOATIME) || (dir && (mnt->mnt_flags & MOUNT_NODIRATIME)))
		return true;
	// Relative access time: an access after the last change is already known.
	if ((mnt->mnt_flags & MOUNT_RELATIME) && timespec_compare(&inode->i_atime, &inode->i_mtime) > 0 &&
	    timespec_compare(&inode->i_atime, &inode->i_ctime) > 0)
		return true;
	return false;
}

extern "C" void touch_atime(struct vfsmount *mnt, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (atime_skipped(mnt, inode))
		return;
	struct timespec now = current_fs_time(inode->i_sb);
	if (timespec_equal(&inode->i_atime, &now))
		return;
	if (mnt_want_write(mnt))
		return;
	inode->i_atime = now;
	__mark_inode_dirty(inode, I_DIRTY_SYNC);
	mnt_drop_write(mnt);
}
EXPORT_SYMBOL(touch_atime);

extern "C" void file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (inode->i_flags & INODE_NOCMTIME)
		return;
	// Within one tick of the coarse clock nothing changes: no write
	// access is asked for then.
	struct timespec now = current_fs_time(inode->i_sb);
	bool versioned = inode->i_sb->s_flags & MS_I_VERSION;
	if (!versioned && timespec_equal(&inode->i_mtime, &now) && timespec_equal(&inode->i_ctime, &now))
		return;
	if (mnt_want_write(file->f_vfsmnt))
		return;
	inode->i_mtime = now;
	inode->i_ctime = now;
	if (versioned) {
		spin_guard guard(inode->i_lock);
		inode->i_version++;
	}
	__mark_inode_dirty(inode, I_DIRTY_SYNC);
	mnt_drop_write(file->f_vfsmnt);
}
EXPORT_SYMBOL(file_update_time);

// Control commands of ext3 files and directories: inode flags, the
// generation number, the reservation window size and online growth.
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/mount.h>
#include <quarn/spinlock.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

#include "ext3_internal.h"

namespace {

// The control calls of an open ext3 file enter through ext3_ioctl_entry, or ext3_ioctl32 for
// 32-bit callers, and meet in the switch of ext3_ioctl. Reads answer from the in-core inode;
// changes go to helpers that take write access to the mount and drop it on the way out. Flags and
// generation change under a journal handle, in the order start, reserve the inode's block, change
// the fields, write them, end. Growing the file system is followed by a flush of the journal.
constexpr unsigned EXT3_IOC_GETFLAGS = 0x80086601, EXT3_IOC_SETFLAGS = 0x40086602;
constexpr unsigned EXT3_IOC_GETVERSION = 0x80086603, EXT3_IOC_SETVERSION = 0x40086604;
constexpr unsigned EXT3_IOC_GETRSVSZ = 0x80086605, EXT3_IOC_SETRSVSZ = 0x40086606;
constexpr unsigned EXT3_IOC_GETVERSION_OLD = 0x80087601, EXT3_IOC_SETVERSION_OLD = 0x40087602;
constexpr u32 EXT3_FL_USER_VISIBLE = 0x0003DFFF;

bool owner_or_cap(struct inode *inode) { return current->fsuid == inode->i_uid || capable(CAP_FOWNER); }

// Moves 4 bytes although the native command numbers carry a size of 8. A copy that stops short by
// any amount becomes -EFAULT.
int get_u32(unsigned long arg, u32 *v) { return copy_from_user(v, (const void *)arg, 4) ? -EFAULT : 0; }
int put_u32(unsigned long arg, u32 v) { return copy_to_user((void *)arg, &v, 4) ? -EFAULT : 0; }

// The old flags are read, compared and replaced under i_mutex, so that two callers cannot both
// build on the same old value. Exits unwind through out_unlock and then out_drop.
int set_flags(struct inode *inode, struct file *filp, unsigned long arg)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	int err = mnt_want_write(filp->f_vfsmnt);
	if (err)
		return err;
	u32 flags;
	bool jflag_changed = false;
	if (!owner_or_cap(inode)) {
		err = -EACCES;
		goto out_drop;
	}
	if (get_u32(arg, &flags)) {
		err = -EFAULT;
		goto out_drop;
	}
	if (!S_ISDIR(inode->i_mode))
		flags &= ~EXT3_DIRSYNC_FL;
	mutex_lock(&inode->i_mutex);
	{
		u32 oldflags = ei->i_flags;
		u32 jflag = oldflags & EXT3_JOURNAL_DATA_FL;
		if (inode->i_flags & 0x20) {
			err = -EPERM;
			goto out_unlock;
		}
		// XOR leaves the bits that differ, so the capability is asked for just when one of these
		// two flags is about to change. Append set before and still set in the new value gives 0
		// and passes.
		if (((flags ^ oldflags) & (EXT3_APPEND_FL | EXT3_IMMUTABLE_FL)) && !capable(CAP_IMMUTABLE)) {
			err = -EPERM;
			goto out_unlock;
		}
		if (((flags ^ oldflags) & EXT3_JOURNAL_DATA_FL) && !capable(CAP_SYS_RESOURCE)) {
			err = -EPERM;
			goto out_unlock;
		}
		struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, 1);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
			goto out_unlock;
		}
		if (ext3_inode_sync(inode))
			handle->h_sync = 1;
		struct ext3_iloc iloc;
		err = ext3_reserve_inode_write(handle, inode, &iloc);
		if (!err) {
			// Bits inside the modifiable mask come from the caller, the rest stay as they were.
			// With a mask of 0x0F, old 0x35 and new 0xCA give 0x3A.
			ei->i_flags = (flags & EXT3_FL_USER_MODIFIABLE) | (oldflags & ~EXT3_FL_USER_MODIFIABLE);
			ext3_flags_to_vfs(inode);
			inode->i_ctime = {(long)get_seconds(), 0};
			err = ext3_do_update_inode(handle, inode, &iloc);
		}
		int e = ext3_journal_end("ext3_ioctl", handle);
		if (!err)
			err = e;
		// jflag holds the old state of the bit, so the XOR is non-zero when the caller flips it.
		if (!err && (jflag ^ (flags & EXT3_JOURNAL_DATA_FL)))
			jflag_changed = true;
	}
out_unlock:
	mutex_unlock(&inode->i_mutex);
	if (!err && jflag_changed)
		err = ext3_change_inode_journal_flag(inode, (int)(flags & EXT3_JOURNAL_DATA_FL));
out_drop:
	mnt_drop_write(filp->f_vfsmnt);
	return err;
}

int set_version(struct inode *inode, struct file *filp, unsigned long arg)
{
	if (!owner_or_cap(inode))
		return -EPERM;
	int err = mnt_want_write(filp->f_vfsmnt);
	if (err)
		return err;
	u32 generation;
	if (get_u32(arg, &generation)) {
		err = -EFAULT;
	} else {
		struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, 1);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
		} else {
			struct ext3_iloc iloc;
			err = ext3_reserve_inode_write(handle, inode, &iloc);
			if (!err) {
				inode->i_ctime = {(long)get_seconds(), 0};
				inode->i_generation = generation;
				err = ext3_do_update_inode(handle, inode, &iloc);
			}
			int e = ext3_journal_end("ext3_ioctl", handle);
			if (!err)
				err = e;
		}
	}
	mnt_drop_write(filp->f_vfsmnt);
	return err;
}

bool reservation_applies(struct inode *inode)
{
	return (EXT3_SB(inode->i_sb)->s_mount_options & EXT3_MOUNT_RESERVATION) && S_ISREG(inode->i_mode);
}

int set_rsv_size(struct inode *inode, struct file *filp, unsigned long arg)
{
	if (!reservation_applies(inode))
		return -ENOTTY;
	int err = mnt_want_write(filp->f_vfsmnt);
	if (err)
		return err;
	u32 v;
	if (!owner_or_cap(inode)) {
		err = -EACCES;
	} else if (get_u32(arg, &v)) {
		err = -EFAULT;
	} else {
		// The low 16 bits count and the rest is discarded before the limit applies: 65537 is taken
		// as 1.
		u32 size = v & 0xFFFF;
		if (size > EXT3_MAX_WINDOW)
			size = EXT3_MAX_WINDOW;
		struct ext3_incore_inode *ei = EXT3_I(inode);
		// Covers both the creation of the allocation info and the write to it. The pointer is
		// tested again because the creation may leave it null.
		mutex_lock(&ei->truncate_mutex);
		if (!ei->i_block_alloc_info)
			ext3_alloc_info_init(inode);
		if (ei->i_block_alloc_info)
			ei->i_block_alloc_info->win.goal_size = size;
		mutex_unlock(&ei->truncate_mutex);
	}
	mnt_drop_write(filp->f_vfsmnt);
	return err;
}

int grow(struct inode *inode, struct file *filp, unsigned long arg, bool add)
{
	struct super_block *sb = inode->i_sb;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	int err = mnt_want_write(filp->f_vfsmnt);
	if (err)
		return err;
	if (add) {
		struct ext3_new_group_data input;
		if (copy_from_user(&input, (const void *)arg, sizeof(struct ext3_new_group_input)))
			err = -EFAULT;
		else
			err = ext3_group_add(sb, &input);
	} else {
		u32 n_blocks_count;
		if (get_u32(arg, &n_blocks_count))
			err = -EFAULT;
		else
			err = ext3_group_extend(sb, EXT3_SB(sb)->s_es, n_blocks_count);
	}
	// Any other result, failures included, is followed by a flush with updates held off. -EFAULT,
	// the result of an unreadable argument, skips it.
	if (err != -EFAULT) {
		struct jbd_journal *journal = EXT3_SB(sb)->s_journal;
		journal_lock_updates(journal);
		(void)journal_flush(journal);
		journal_unlock_updates(journal);
	}
	mnt_drop_write(filp->f_vfsmnt);
	return err;
}

} // namespace

int ext3_ioctl(struct inode *inode, struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	switch (cmd) {
	case EXT3_IOC_GETFLAGS:
		ext3_flags_from_vfs(inode);
		return put_u32(arg, ei->i_flags & EXT3_FL_USER_VISIBLE);
	case EXT3_IOC_SETFLAGS:
		return set_flags(inode, filp, arg);
	case EXT3_IOC_GETVERSION:
	case EXT3_IOC_GETVERSION_OLD:
		return put_u32(arg, inode->i_generation);
	case EXT3_IOC_SETVERSION:
	case EXT3_IOC_SETVERSION_OLD:
		return set_version(inode, filp, arg);
	case EXT3_IOC_GETRSVSZ:
		// A regular file that has no allocation info yet has no size to report and gets -ENOTTY,
		// like an unknown command.
		if (reservation_applies(inode) && ei->i_block_alloc_info)
			return put_u32(arg, (u16)ei->i_block_alloc_info->win.goal_size);
		return -ENOTTY;
	case EXT3_IOC_SETRSVSZ:
		return set_rsv_size(inode, filp, arg);
	case EXT3_IOC_GROUP_EXTEND:
		return grow(inode, filp, arg, false);
	case EXT3_IOC_GROUP_ADD:
		return grow(inode, filp, arg, true);
	default:
		return -ENOTTY;
	}
}

long ext3_ioctl_entry(struct file *file, unsigned int cmd, unsigned long arg)
{
	return ext3_ioctl(file->f_dentry->d_inode, file, cmd, arg);
}

long ext3_ioctl32(struct file *file, unsigned int cmd, unsigned long arg)
{
	// The 32-bit numbers carry a 4-byte size; the handler knows the 8-byte ones.
	static constexpr struct {
		unsigned from, to;
	} map[] = {
		{0x80046601, EXT3_IOC_GETFLAGS},   {0x40046602, EXT3_IOC_SETFLAGS},
		{0x80046603, EXT3_IOC_GETVERSION}, {0x40046604, EXT3_IOC_SETVERSION},
		{0x80046605, EXT3_IOC_GETRSVSZ},   {0x40046606, EXT3_IOC_SETRSVSZ},
		{0x40046607, EXT3_IOC_GROUP_EXTEND}, {0x80047601, EXT3_IOC_GETVERSION_OLD},
		{0x40047602, EXT3_IOC_SETVERSION_OLD},
	};
	unsigned native = 0;
	for (const auto &m : map)
		if (m.from == cmd)
			native = m.to;
	// This command has the same number for 32-bit callers, so it passes without a table entry.
	if (cmd == EXT3_IOC_GROUP_ADD)
		native = cmd;
	if (!native)
		return -ENOIOCTLCMD;
	lock_kernel();
	// The cast to u32 clears the upper half of the argument, which a 32-bit caller does not
	// supply.
	long ret = ext3_ioctl(file->f_dentry->d_inode, file, native, (unsigned long)(u32)arg);
	unlock_kernel();
	return ret;
}

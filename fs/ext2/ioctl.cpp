// ext2's control commands: the inode flags, the generation, and the
// reservation goal of a regular file.
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/ext2_ioctl.h>
#include <quarn/file.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include <quarn/writeback.h>

#include "ext2.h"

namespace {

// The first mask limits what GETFLAGS reports, the second what SETFLAGS may change. Bits 8 to 12
// and bit 14 are in the first only, so a caller's value for them is dropped without an error.
constexpr u32 EXT2_FL_USER_VISIBLE = 0x3DFFF, EXT2_FL_USER_MODIFIABLE = 0x380FF;

// The uid test comes first, so the capability is consulted only for a caller who is not the owner.
bool owner_or_cap(struct inode *inode) { return current->fsuid == inode->i_uid || capable(CAP_FOWNER); }

// Has to run before i_flags is read, or a flag changed only in the VFS inode would be missed. Bits
// outside the map stay as they are.
void refresh_flags(struct ext2_incore_inode *ei)
{
	// The five flags the VFS keeps too: its copy is the current one.
	constexpr struct {
		u32 ext2;
		unsigned vfs;
	} map[] = {{EXT3_SYNC_FL, 0x1}, {EXT3_APPEND_FL, INODE_APPEND_ONLY}, {EXT3_IMMUTABLE_FL, INODE_IMMUTABLE},
		   {EXT3_NOATIME_FL, 0x2}, {EXT3_DIRSYNC_FL, 0x40}};
	for (const auto &f : map)
		ei->i_flags = (ei->vfs_inode.i_flags & f.vfs) ? ei->i_flags | f.ext2 : ei->i_flags & ~f.ext2;
}

// Write access to the mount is held until the single exit at the end, so the failures in between
// only set err and fall through to the drop.
long set_flags(struct file *filp, struct inode *inode, unsigned long arg)
{
	struct ext2_incore_inode *ei = EXT2_I(inode);
	if (int err = mnt_want_write(filp->f_path.mnt); err)
		return err;
	long err = 0;
	u32 flags;
	if (!owner_or_cap(inode)) {
		err = -EACCES;
	} else if (copy_from(&flags, user_in<u32>((const u32 *)arg))) {
		err = -EFAULT;
	} else {
		// On anything but a directory the flag is removed from the request rather than refused.
		if (!S_ISDIR(inode->i_mode))
			flags &= ~EXT2_DIRSYNC_FL;
		// The lock covers refresh, comparison and store, so two callers cannot both start from the
		// same old flags.
		mutex_lock(&inode->i_mutex);
		refresh_flags(ei);
		u32 oldflags = ei->i_flags;
		// The XOR leaves the bits that differ: the capability is needed to set or to clear either
		// flag, but not to send the present values back.
		if (((flags ^ oldflags) & (EXT3_APPEND_FL | EXT3_IMMUTABLE_FL)) && !capable(CAP_IMMUTABLE)) {
			err = -EPERM;
		} else {
			// With oldflags 0x1080 and a request of 0x0140, 0x40 comes from the request and 0x1000
			// from the old value, giving 0x1040.
			ei->i_flags = (flags & EXT2_FL_USER_MODIFIABLE) | (oldflags & ~EXT2_FL_USER_MODIFIABLE);
			// Has to follow the store: the next refresh_flags copies from the VFS inode and would
			// undo a change that had not reached it.
			ext2_set_inode_flags(inode);
			inode->i_ctime = {(long)get_seconds(), 0};
			mark_inode_dirty(inode);
		}
		mutex_unlock(&inode->i_mutex);
	}
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

long set_version(struct file *filp, struct inode *inode, unsigned long arg)
{
	// Tested before write access is taken, so this return has nothing to drop.
	if (!owner_or_cap(inode))
		return -EPERM;
	if (int err = mnt_want_write(filp->f_path.mnt); err)
		return err;
	long err = 0;
	u32 generation;
	if (copy_from(&generation, user_in<u32>((const u32 *)arg))) {
		err = -EFAULT;
	} else {
		// Stored: the value becomes the generation.
		inode->i_generation = generation;
		inode->i_ctime = {(long)get_seconds(), 0};
		mark_inode_dirty(inode);
	}
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

long set_reservation(struct file *filp, struct inode *inode, unsigned long arg)
{
	// Without the mount option, or on anything but a regular file, the command is answered like an
	// unknown one.
	if (!(EXT2_SB(inode->i_sb)->s_mount_opt & opt_reservation) || !S_ISREG(inode->i_mode))
		return -ENOTTY;
	if (!owner_or_cap(inode))
		return -EACCES;
	u32 value;
	if (copy_from(&value, user_in<u32>((const u32 *)arg)))
		return -EFAULT;
	// Only the low 16 bits count, and the cap below applies to what is left: 0x10008 becomes 8.
	u32 size = value & 0xFFFF;
	if (int err = mnt_want_write(filp->f_path.mnt); err)
		return err;
	if (size > EXT2_MAX_RESERVE_BLOCKS)
		size = EXT2_MAX_RESERVE_BLOCKS;
	struct ext2_incore_inode *ei = EXT2_I(inode);
	// Held over test, allocation and store, so two callers cannot both find the info null and set
	// it up.
	mutex_lock(&ei->truncate_mutex);
	if (!ei->i_block_alloc_info)
		ext2_init_block_alloc_info(inode);
	long err = -ENOMEM;
	// A pointer still null here means the set-up failed, and -ENOMEM stands.
	if (ei->i_block_alloc_info) {
		((struct ext2_block_alloc_info *)ei->i_block_alloc_info)->rsv_window_node.rsv_goal_size = size;
		err = 0;
	}
	mutex_unlock(&ei->truncate_mutex);
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

} // namespace

// The reading commands are answered here without an ownership check; the setters check in their
// helpers. In each command arg is the user address of a u32.
long ext2_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct ext2_incore_inode *ei = EXT2_I(inode);
	switch (cmd) {
	case EXT2_IOC_GETFLAGS: {
		refresh_flags(ei);
		u32 flags = ei->i_flags & EXT2_FL_USER_VISIBLE;
		return copy_to(user_out<u32>((u32 *)arg), &flags) ? -EFAULT : 0;
	}
	case EXT2_IOC_SETFLAGS:
		return set_flags(filp, inode, arg);
	case EXT2_IOC_GETVERSION: {
		u32 generation = inode->i_generation;
		return copy_to(user_out<u32>((u32 *)arg), &generation) ? -EFAULT : 0;
	}
	case EXT2_IOC_SETVERSION:
		return set_version(filp, inode, arg);
	case EXT2_IOC_GETRSVSZ: {
		auto *info = (struct ext2_block_alloc_info *)ei->i_block_alloc_info;
		if (!(EXT2_SB(inode->i_sb)->s_mount_opt & opt_reservation) || !S_ISREG(inode->i_mode) || !info)
			return -ENOTTY;
		u32 size = info->rsv_window_node.rsv_goal_size;
		return copy_to(user_out<u32>((u32 *)arg), &size) ? -EFAULT : 0;
	}
	case EXT2_IOC_SETRSVSZ:
		return set_reservation(filp, inode, arg);
	default:
		return -ENOTTY;
	}
}

// Only the command number is translated, as arg points to a u32 either way. The reservation
// commands have no case here.
long ext2_compat_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case EXT2_IOC32_GETFLAGS:
		cmd = EXT2_IOC_GETFLAGS;
		break;
	case EXT2_IOC32_SETFLAGS:
		cmd = EXT2_IOC_SETFLAGS;
		break;
	case EXT2_IOC32_GETVERSION:
		cmd = EXT2_IOC_GETVERSION;
		break;
	case EXT2_IOC32_SETVERSION:
		cmd = EXT2_IOC_SETVERSION;
		break;
	default:
		// Others may still be known to the generic layer.
		return -ENOIOCTLCMD;
	}
	return ext2_ioctl(filp, cmd, arg);
}

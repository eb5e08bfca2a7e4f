// The modification time a file server hands out for a leased file. Apart
// from the lease code, so that what uses only the locks needs no clock.
#include <quarn/file_lock.h>
#include <quarn/fs.h>

// A write lease's holder may have written through a cache the inode does not
// see yet, so the time is now rather than the inode's.
extern "C" void lease_get_mtime(struct inode *inode, struct timespec *time)
{
	struct file_lock *flock = inode->i_flock;
	if (flock && (flock->fl_flags & FL_LEASE) && (flock->fl_type & F_WRLCK))
		*time = current_fs_time(inode->i_sb);
	else
		*time = inode->i_mtime;
}

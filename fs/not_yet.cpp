// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/cdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/eventpoll.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/fsnotify.h>
#include <quarn/mount.h>

extern "C" {

// Mounts: counted references only, nothing is unmounted yet.
struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		atomic_inc(&mnt->mnt_count);
	return mnt;
}
// Mounts: drops the count mntget took; nothing is freed yet.
void mntput(struct vfsmount *mnt)
{
	if (mnt)
		atomic_dec(&mnt->mnt_count);
}
// Mount write access: no mount is read-only yet, so always granted.
int mnt_want_write(struct vfsmount *mnt) { return 0; }
// Mount write access: nothing counted, nothing to give back.
void mnt_drop_write(struct vfsmount *mnt) {}
// Paths: a mount and an entry reference, as the mount code will take them.
void path_get(struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}
// Paths: gives back what path_get took.
void path_put(struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}
// Entry references: the dentry cache's; meanwhile drops the count only.
void dput(struct dentry *dentry)
{
	if (dentry)
		atomic_dec(&dentry->d_count);
}
// Path rendering: the dentry cache's; meanwhile no path can be rendered.
char *d_path(const struct path *path, char *buf, int buflen) { return (char *)ERR_PTR(-ENOENT); }
// Notification: nobody watches yet.
void fsnotify_close(struct file *file) {}
// epoll: no set can watch a file yet.
void epoll_file_released(struct file *file) {}
// File locks: none can be taken yet.
void locks_release_file(struct file *file) {}
// Character devices: no registry holds counts yet.
void cdev_put(struct cdev *p) {}
// Closing: no flush or lock removal yet; drops the descriptor's reference.
int filp_close(struct file *filp, struct files_struct *id)
{
	fput(filp);
	return 0;
}

} // extern "C"

// Super blocks: their references and life, the anonymous device numbers
// of filesystems without a device, and the get_sb/kill_sb helpers.
#include <quarn/super.h>
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/idr.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/mount.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <quarn/workqueue.h>
#include <quarn/writeback.h>
#include "vfs_internal.h"

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);

static const struct super_operations default_op = {};

static struct super_block *alloc_super(struct file_system_type *type)
{
	struct super_block *s = (struct super_block *)kzalloc(sizeof(*s), GFP_USER);
	if (!s)
		return nullptr;
	if (security_sb_alloc(s)) {
		kfree(s);
		return nullptr;
	}
	INIT_LIST_HEAD(&s->s_list);
	INIT_LIST_HEAD(&s->s_inodes);
	INIT_LIST_HEAD(&s->s_dirty);
	INIT_LIST_HEAD(&s->s_io);
	INIT_LIST_HEAD(&s->s_more_io);
	INIT_HLIST_HEAD(&s->s_anon);
	INIT_LIST_HEAD(&s->s_files);
	INIT_LIST_HEAD(&s->s_dentry_lru);
	INIT_LIST_HEAD(&s->s_instances);
	__init_rwsem(&s->s_umount, "&s->s_umount", &type->s_umount_key);
	// Nobody sees the record before sget lists it, so this never waits.
	down_write(&s->s_umount);
	__mutex_init(&s->s_lock, "&s->s_lock", &type->s_lock_key);
	__mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex", nullptr);
	__mutex_init(&s->s_dquot.dqio_mutex, "&s->s_dquot.dqio_mutex", nullptr);
	__mutex_init(&s->s_dquot.dqonoff_mutex, "&s->s_dquot.dqonoff_mutex", nullptr);
	__init_rwsem(&s->s_dquot.dqptr_sem, "&s->s_dquot.dqptr_sem", nullptr);
	init_waitqueue_head(&s->s_wait_unfrozen);
	s->s_count = S_BIAS;
	atomic_set(&s->s_active, 1);
	s->s_maxbytes = 0x7fffffff;
	s->s_time_gran = 1000000000;
	s->s_op = &default_op;
	return s;
}

static void destroy_super(struct super_block *s)
{
	security_sb_free(s);
	kfree(s->s_subtype);
	kfree(s->s_options);
	kfree(s);
}

// Under sb_lock.
static void __put_super(struct super_block *sb)
{
	if (!--sb->s_count)
		destroy_super(sb);
}

static void super_put(struct super_block *sb)
{
	spin_guard g(sb_lock);
	__put_super(sb);
}

// Called with sb_lock held, returns with it dropped: 1 with the instance
// write-locked and one more active user, 0 when it was dying (the caller
// starts over).
static int grab_super(struct super_block *s)
{
	s->s_count++;
	spin_unlock(&sb_lock);
	down_write(&s->s_umount);
	if (s->s_root) {
		spin_lock(&sb_lock);
		if (s->s_count > S_BIAS) {
			atomic_inc(&s->s_active);
			s->s_count--;
			spin_unlock(&sb_lock);
			return 1;
		}
		spin_unlock(&sb_lock);
	}
	up_write(&s->s_umount);
	super_put(s);
	yield();
	return 0;
}

extern "C" struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
				    int (*set)(struct super_block *, void *), void *data)
{
	struct super_block *s = nullptr;
	for (;;) {
		spin_lock(&sb_lock);
		bool retry = false;
		if (test) {
			struct super_block *old;
			list_for_each_entry(old, &type->fs_supers, s_instances) {
				if (!test(old, data))
					continue;
				if (!grab_super(old)) {
					retry = true;
					break;
				}
				if (s) {
					up_write(&s->s_umount);
					destroy_super(s);
				}
				return old;
			}
		}
		if (retry)
			continue;
		if (!s) {
			spin_unlock(&sb_lock);
			s = alloc_super(type);
			if (!s)
				return (struct super_block *)ERR_PTR(-ENOMEM);
			continue;
		}
		break;
	}
	if (int err = set(s, data); err) {
		spin_unlock(&sb_lock);
		up_write(&s->s_umount);
		destroy_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	s->s_type = type;
	strlcpy(s->s_id, type->name, sizeof(s->s_id));
	list_add_tail(&s->s_list, &super_blocks);
	list_add(&s->s_instances, &type->fs_supers);
	spin_unlock(&sb_lock);
	// The type's module stays while the instance lives; get_fs_type's
	// reference belongs to the caller.
	bool held = try_module_get(type->owner);
	WARN_ON(!held);
	return s;
}

extern "C" void deactivate_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;
	if (atomic_dec_and_lock(&s->s_active, &sb_lock)) {
		// The bias goes; one reference stays for the kill.
		s->s_count -= S_BIAS - 1;
		spin_unlock(&sb_lock);
		down_write(&s->s_umount);
		fs->kill_sb(s);
		fs_type_put(fs);
		super_put(s);
	}
}

// The holder's count of exclusive sections lets the I/O scheduler lift
// its requests while others wait on this lock.
extern "C" void lock_super(struct super_block *sb)
{
	atomic_inc(&current->fs_excl);
	mutex_lock(&sb->s_lock);
}

extern "C" void unlock_super(struct super_block *sb)
{
	atomic_dec(&current->fs_excl);
	mutex_unlock(&sb->s_lock);
}

extern "C" void fsync_super_core(struct super_block *sb)
{
	sb_inodes_sync(sb, 0);
	lock_super(sb);
	if (sb->s_dirt && sb->s_op->write_super)
		sb->s_op->write_super(sb);
	unlock_super(sb);
	if (sb->s_op->sync_fs)
		(void)sb->s_op->sync_fs(sb, 1);
	(void)sync_blockdev(sb->s_bdev);
	sb_inodes_sync(sb, 1);
}

extern "C" int fsync_super(struct super_block *sb)
{
	fsync_super_core(sb);
	return sync_blockdev(sb->s_bdev);
}

extern "C" void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;
	if (sb->s_root) {
		dcache_shrink_for_umount(sb);
		(void)fsync_super(sb);
		lock_super(sb);
		sb->s_flags &= ~MS_ACTIVE;
		(void)invalidate_inodes(sb);
		lock_kernel();
		if (sop->write_super && sb->s_dirt)
			sop->write_super(sb);
		if (sop->put_super)
			sop->put_super(sb);
		if (invalidate_inodes(sb))
			printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
		unlock_kernel();
		unlock_super(sb);
	}
	spin_lock(&sb_lock);
	// A link that points at itself tells list walkers the record is gone.
	list_del_init(&sb->s_list);
	list_del(&sb->s_instances);
	spin_unlock(&sb_lock);
	up_write(&sb->s_umount);
}

extern "C" int set_anon_super(struct super_block *s, void *data)
{
	int id = anon_dev_id_get();
	if (id < 0)
		return id;
	s->s_dev = MKDEV(0, id);
	return 0;
}

extern "C" void kill_anon_super(struct super_block *sb)
{
	int id = (int)MINOR(sb->s_dev);
	generic_shutdown_super(sb);
	anon_dev_id_put(id);
}

extern "C" void kill_litter_super(struct super_block *sb)
{
	// Entries of an in-memory tree are pinned by one extra reference each.
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

extern "C" int super_match_any(struct super_block *sb, void *data) { return 1; }

// Walking live instances: with sb_lock held, takes a reference on sb
// and returns with it read-locked if it is still live (lock dropped),
// or returns false with the lock dropped and the reference kept.
static bool live_super_get(struct super_block *sb)
{
	sb->s_count++;
	spin_unlock(&sb_lock);
	down_read(&sb->s_umount);
	if (sb->s_root)
		return true;
	up_read(&sb->s_umount);
	return false;
}

extern "C" bool super_put_restart(struct super_block *sb)
{
	if (list_empty(&sb->s_list)) {
		__put_super(sb);
		return true;
	}
	BUG_ON(--sb->s_count == 0);
	return false;
}

extern "C" struct super_block *super_by_dev(u32 dev)
{
	spin_lock(&sb_lock);
rescan:
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_dev != dev)
			continue;
		if (live_super_get(sb))
			return sb;
		spin_lock(&sb_lock);
		if (super_put_restart(sb))
			goto rescan;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

extern "C" struct super_block *get_super(struct block_device *bdev)
{
	if (!bdev)
		return nullptr;
	spin_lock(&sb_lock);
rescan:
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_bdev != bdev)
			continue;
		if (live_super_get(sb))
			return sb;
		spin_lock(&sb_lock);
		if (super_put_restart(sb))
			goto rescan;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

// Runs fn on every live instance, read-locked, in list order.
template <typename F> static void for_each_live_super(F fn)
{
	spin_lock(&sb_lock);
restart:
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (live_super_get(sb)) {
			fn(sb);
			up_read(&sb->s_umount);
		}
		spin_lock(&sb_lock);
		if (super_put_restart(sb))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

extern "C" void sync_dirty_supers(void)
{
	for_each_live_super([](struct super_block *sb) {
		if (!sb->s_dirt)
			return;
		lock_super(sb);
		if (sb->s_root && sb->s_dirt && sb->s_op->write_super)
			sb->s_op->write_super(sb);
		unlock_super(sb);
	});
}

static DEFINE_MUTEX(sync_fs_mutex);

extern "C" void sync_all_filesystems(int wait)
{
	mutex_guard m(sync_fs_mutex);
	{
		spin_guard g(sb_lock);
		struct super_block *sb;
		list_for_each_entry(sb, &super_blocks, s_list) {
			if (sb->s_op->sync_fs && !(sb->s_flags & MS_RDONLY))
				sb->s_need_sync_fs = 1;
		}
	}
	// The flags mark who still needs this pass, so a restart of the walk
	// syncs nobody twice.
	spin_lock(&sb_lock);
restart:
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (!sb->s_need_sync_fs)
			continue;
		sb->s_need_sync_fs = 0;
		if (sb->s_flags & MS_RDONLY)
			continue;
		if (live_super_get(sb)) {
			if (sb->s_root && (wait || sb->s_dirt))
				(void)sb->s_op->sync_fs(sb, wait);
			up_read(&sb->s_umount);
		}
		spin_lock(&sb_lock);
		if (super_put_restart(sb))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

extern "C" void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	super_put(sb);
}

extern "C" int remount_super(struct super_block *sb, int flags, void *data, int force)
{
	if (!(flags & MS_RDONLY) && bdev_read_only(sb->s_bdev))
		return -EACCES;
	shrink_dcache_sb(sb);
	(void)fsync_super(sb);
	if ((flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY)) {
		if (force)
			mark_files_ro(sb);
		else if (!files_may_remount_ro(sb))
			return -EBUSY;
	}
	if (sb->s_op->remount_fs) {
		lock_super(sb);
		int err = sb->s_op->remount_fs(sb, &flags, (char *)data);
		unlock_super(sb);
		if (err)
			return err;
	}
	sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
	return 0;
}

// Every writable instance on a block device goes read-only, its writers
// cut off: the system-request key's last resort before a reset.
static void remount_emergency_work(unsigned long)
{
	for_each_live_super([](struct super_block *sb) {
		if (!sb->s_bdev || (sb->s_flags & MS_RDONLY))
			return;
		lock_kernel();
		(void)remount_super(sb, MS_RDONLY, nullptr, 1);
		unlock_kernel();
	});
	printk("Emergency Remount complete\n");
}

static void remount_emergency_run(struct work_struct *) { remount_emergency_work(0); }
static DECLARE_WORK(remount_emergency_item, remount_emergency_run);

// Called from the system-request key, in any context: the work sleeps.
extern "C" void remount_emergency(void)
{
	// Without a free write-back thread the shared workqueue runs it.
	if (pdflush_dispatch(remount_emergency_work, 0) < 0)
		(void)schedule_work(&remount_emergency_item);
}

// Fills a new instance; a failed fill gives the instance back.
static int fill_new_super(struct super_block *s, int flags, void *data, fill_super_t fill)
{
	s->s_flags = flags;
	if (int err = fill(s, data, flags & MS_SILENT ? 1 : 0); err) {
		up_write(&s->s_umount);
		deactivate_super(s);
		return err;
	}
	s->s_flags |= MS_ACTIVE;
	return 0;
}

extern "C" int get_sb_nodev(struct file_system_type *type, int flags, void *data, fill_super_t fill,
			    struct vfsmount *mnt)
{
	struct super_block *s = sget(type, nullptr, set_anon_super, nullptr);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	if (int err = fill_new_super(s, flags, data, fill); err)
		return err;
	return simple_set_mnt(mnt, s);
}

static int super_set_bdev(struct super_block *s, void *data)
{
	s->s_bdev = static_cast<struct block_device *>(data);
	s->s_dev = s->s_bdev->dev_number;
	return 0;
}

static int super_match_bdev(struct super_block *s, void *data) { return s->s_bdev == data; }

extern "C" int get_sb_bdev(struct file_system_type *type, int flags, const char *dev_name, void *data,
			   fill_super_t fill, struct vfsmount *mnt)
{
	struct block_device *bdev = open_bdev_excl(dev_name, flags, type);
	if (IS_ERR(bdev))
		return (int)PTR_ERR(bdev);
	// A freeze holds mount_sem: no new instance while the device is frozen.
	down(&bdev->mount_sem);
	struct super_block *s = sget(type, super_match_bdev, super_set_bdev, bdev);
	up(&bdev->mount_sem);
	if (IS_ERR(s)) {
		close_bdev_excl(bdev);
		return (int)PTR_ERR(s);
	}
	if (s->s_root) {
		close_bdev_excl(bdev); // the instance holds the device already
		if ((flags ^ s->s_flags) & MS_RDONLY) {
			up_write(&s->s_umount);
			deactivate_super(s);
			return -EBUSY;
		}
	} else {
		char b[BDEVNAME_SIZE];
		strlcpy(s->s_id, bdevname(bdev, b), sizeof(s->s_id));
		(void)sb_set_blocksize(s, block_size(bdev));
		if (int err = fill_new_super(s, flags, data, fill); err)
			return err;
	}
	return simple_set_mnt(mnt, s);
}

extern "C" void kill_block_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	generic_shutdown_super(sb);
	(void)sync_blockdev(bdev);
	close_bdev_excl(bdev);
}

extern "C" int get_sb_single(struct file_system_type *type, int flags, void *data, fill_super_t fill,
			     struct vfsmount *mnt)
{
	struct super_block *s = sget(type, super_match_any, set_anon_super, nullptr);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	if (!s->s_root)
		if (int err = fill_new_super(s, flags, data, fill); err)
			return err;
	// Every mount re-applies its own bits and options to the one instance.
	(void)remount_super(s, flags, data, 0);
	return simple_set_mnt(mnt, s);
}

// The user's device number: major in bits 8-19, minor in bits 0-7 and 20-31.
static u32 new_decode_dev(u32 dev)
{
	unsigned int major = (dev & 0xfff00) >> 8;
	unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}

extern "C" int ustat_fill(unsigned int dev, struct ustat *out)
{
	struct super_block *s = super_by_dev(new_decode_dev(dev));
	if (!s)
		return -EINVAL;
	struct kstatfs sbuf;
	int err = vfs_statfs(s->s_root, &sbuf);
	drop_super(s);
	if (err)
		return err;
	memset(out, 0, sizeof(*out));
	out->f_tfree = (int)sbuf.f_bfree;
	out->f_tinode = sbuf.f_ffree;
	return 0;
}

extern "C" long sys_ustat(unsigned int dev, user_out<struct ustat> ubuf)
{
	struct ustat tmp;
	if (int err = ustat_fill(dev, &tmp); err)
		return err;
	return copy_to(ubuf, &tmp);
}

// The file-system context of tasks: copied or shared at fork, dropped at
// exit, its mask exchanged by umask.
#include <quarn/fs_struct.h>
#include <quarn/init.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>

// Keeps reference-counted records of a umask and two paths, each record holding its own reference
// on every path that is set. copy_fs_struct duplicates a record under the source's read lock, and
// fs_set_path swaps one path under the write lock. The last put_fs_struct releases both paths and
// the record. fs_cache_init has to run before the first copy.
struct fs_struct init_fs = {
	.count = {1},
	.lock = __RW_LOCK_UNLOCKED(init_fs.lock),
	.umask = 0022,
	.root = {},
	.pwd = {},
};

static struct kmem_cache *fs_cachep;

extern "C" void __init fs_cache_init(void)
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
}

// An empty path (no root mounted yet) holds nothing to take or drop.
static void path_get_if_set(struct path *path)
{
	if (path->dentry)
		path_get(path);
}

static void path_put_if_set(struct path *path)
{
	if (path->dentry)
		path_put(path);
}

extern "C" struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	auto *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	atomic_set(&fs->count, 1);
	__rwlock_init(&fs->lock, "&fs->lock", nullptr);
	// Held until both references are taken: otherwise a setter could swap a path and drop its
	// reference between the copy and path_get.
	read_lock(&old->lock);
	fs->umask = old->umask;
	fs->root = old->root;
	fs->pwd = old->pwd;
	path_get_if_set(&fs->root);
	path_get_if_set(&fs->pwd);
	read_unlock(&old->lock);
	return fs;
}
EXPORT_SYMBOL(copy_fs_struct);

static void fs_set_path(struct fs_struct *fs, struct path *slot, struct path *path)
{
	// Taken before the old path is put, so setting the same path again cannot drop its last
	// reference.
	path_get(path);
	write_lock(&fs->lock);
	struct path old = *slot;
	*slot = *path;
	write_unlock(&fs->lock);
	path_put_if_set(&old);
}

extern "C" void fs_set_root(struct fs_struct *fs, struct path *path) { fs_set_path(fs, &fs->root, path); }
EXPORT_SYMBOL(fs_set_root);

extern "C" void fs_set_pwd(struct fs_struct *fs, struct path *path) { fs_set_path(fs, &fs->pwd, path); }
EXPORT_SYMBOL(fs_set_pwd);

extern "C" void put_fs_struct(struct fs_struct *fs)
{
	if (!atomic_dec_and_test(&fs->count))
		return;
	path_put_if_set(&fs->root);
	path_put_if_set(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}
EXPORT_SYMBOL(put_fs_struct);

extern "C" void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs;
	{
		// Detaches under the lock and puts after it; a second call finds null and does nothing.
		spin_guard g(tsk->alloc_lock);
		fs = tsk->fs;
		tsk->fs = nullptr;
	}
	if (fs)
		put_fs_struct(fs);
}
EXPORT_SYMBOL(exit_fs);


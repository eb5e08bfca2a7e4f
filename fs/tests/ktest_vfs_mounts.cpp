// The mount tree in the running kernel, over a small filesystem type of the
// suite's own (one directory per instance, directories added by hand):
// grafting, the mount table text, busy and lazy unmounts, read-only
// remounts against writers, expiry, propagation and namespace copies.
#include <quarn/aio.h>
#include <quarn/file.h>
#include <quarn/completion.h>
#include <quarn/fs.h>
#include <quarn/kthread.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/uio.h>
#include <quarn/fs_struct.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/mnt_namespace.h>
#include <quarn/nsproxy.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/super.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <quarn/writeback.h>
#include "../pnode.h"

namespace {

const struct super_operations fixture_sops = {};
int fixture_live; // instances not yet killed

int fixture_fill_super(struct super_block *sb, void *data, int silent)
{
	sb->s_op = &fixture_sops;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = 12;
	sb->s_time_gran = 1;
	struct inode *dir = new_inode(sb);
	if (!dir)
		return -ENOMEM;
	dir->i_mode = S_IFDIR | 0755;
	sb->s_root = d_alloc_root(dir);
	if (!sb->s_root) {
		iput(dir);
		return -ENOMEM;
	}
	fixture_live++;
	return 0;
}

int fixture_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
		   struct vfsmount *mnt)
{
	return get_sb_nodev(type, flags, data, fixture_fill_super, mnt);
}

void fixture_kill_sb(struct super_block *sb)
{
	if (sb->s_root)
		fixture_live--;
	kill_anon_super(sb);
}

// Not registered: mounted by type, never by name.
struct file_system_type fixture_type = {.name = "mntfix",
					.get_sb = fixture_get_sb,
					.kill_sb = fixture_kill_sb,
					.fs_supers = LIST_HEAD_INIT(fixture_type.fs_supers)};

struct mnt_namespace *ns(void) { return current->nsproxy->mnt_ns; }

// A directory entry under dir, made the way a filesystem's mkdir would.
struct dentry *mkdir_in(struct dentry *dir, const char *name)
{
	struct dentry *d = d_alloc_name(dir, name);
	struct inode *inode = new_inode(dir->d_sb);
	inode->i_mode = S_IFDIR | 0755;
	d_add(d, inode);
	return d; // the caller's reference
}

struct vfsmount *new_fixture(int flags = 0) { return vfs_kern_mount(&fixture_type, flags, "mntfix", nullptr); }

// A directory of rootfs, made once and kept for the other cases.
struct dentry *rootfs_dir(const char *name)
{
	struct dentry *root = ns()->root->mnt_root;
	struct qstr q = {0, (u32)strlen(name), (const unsigned char *)name};
	q.hash = full_name_hash(q.name, q.len);
	struct dentry *dir = d_lookup(root, &q);
	return dir ? dir : mkdir_in(root, name);
}

// The request a umount2 of the mount's root makes, with the lookup's references.
int umount_root(struct vfsmount *mnt, int flags)
{
	struct path p = {mntget(mnt), dget(mnt->mnt_root)};
	return mount_umount(&p, flags);
}

// A fixture mount grafted at a directory of rootfs; the tree holds its only
// reference, so the suite's own holds show as users.
struct grafted {
	struct dentry *dir;
	struct vfsmount *mnt;
	bool attached = false;

	grafted(const char *name, struct ktest *t) : dir(rootfs_dir(name)), mnt(new_fixture())
	{
		struct path at = {ns()->root, dir};
		attached = do_add_mount(mnt, &at, 0, nullptr) == 0;
		KEXPECT(t, attached);
	}
	~grafted()
	{
		if (attached)
			(void)umount_root(mnt, 0);
		dput(dir);
	}
	int umount(int flags)
	{
		int err = umount_root(mnt, flags);
		attached = attached && err != 0;
		return err;
	}
	struct path root() { return {mnt, mnt->mnt_root}; }
};

// The whole mounts table as a reader rooted at root (else the namespace
// root) sees it.
void render(const struct seq_operations *op, char *out, size_t size, struct path root = {})
{
	if (!root.mnt)
		root = {ns()->root, ns()->root->mnt_root};
	struct mounts_table t = {ns(), root.mnt, root.dentry};
	struct seq_file m = {};
	m.buf = out;
	m.size = size;
	m.priv = &t;
	s64 pos = 0;
	void *v = op->start(&m, &pos);
	while (v && !IS_ERR(v)) {
		size_t before = m.count;
		if (op->show(&m, v))
			m.count = before;
		v = op->next(&m, v, &pos);
	}
	op->stop(&m, v);
	out[m.count < size ? m.count : size - 1] = 0;
}

// Kernel buffers stand for user ones: the suite runs under the kernel's
// address limit. The vmalloc page has an unmapped guard page after it.
void mount_data_is_cut_at_a_page_or_the_first_unreadable_byte(struct ktest *t)
{
	char *guarded = static_cast<char *>(vmalloc(PAGE_SIZE));
	char *big = static_cast<char *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
	KEXPECT(t, guarded && big);
	if (!guarded || !big)
		goto out;
	{
		unsigned long page = 1;
		KEXPECT_EQ(t, mount_options_copy_in(user_in<u8>(nullptr), &page), 0);
		KEXPECT_EQ(t, page, 0ul);

		memset(big, 'x', 2 * PAGE_SIZE);
		KEXPECT_EQ(t, mount_options_copy_in(user_in<u8>((const u8 *)big), &page), 0);
		mount_data_terminate((char *)page);
		KEXPECT_EQ(t, strlen((char *)page), (size_t)MOUNT_PAGE_SIZE - 1);
		free_page(page);

		memset(guarded + PAGE_SIZE - 100, 'a', 100);
		KEXPECT_EQ(t, mount_options_copy_in(user_in<u8>((const u8 *)guarded + PAGE_SIZE - 100), &page), 0);
		KEXPECT_EQ(t, strlen((char *)page), 100u);
		KEXPECT_EQ(t, ((char *)page)[PAGE_SIZE - 1], 0);
		free_page(page);

		page = 1;
		KEXPECT_EQ(t, mount_options_copy_in(user_in<u8>((const u8 *)guarded + PAGE_SIZE), &page), -EFAULT);
		KEXPECT_EQ(t, page, 0ul);
	}
out:
	vfree(guarded);
	kfree(big);
}

void rootfs_is_the_root_alone_in_the_namespace(struct ktest *t)
{
	struct mnt_namespace *n = ns();
	KEXPECT(t, n && n->root);
	KEXPECT(t, strcmp(n->root->mnt_sb->s_type->name, "rootfs") == 0);
	KEXPECT(t, n->root->mnt_parent == n->root);
	KEXPECT(t, n->list.next == &n->root->mnt_list && n->list.prev == &n->root->mnt_list);
	// the boot task stands and works at its top
	KEXPECT(t, init_fs.root.mnt == n->root && init_fs.root.dentry == n->root->mnt_root);
	KEXPECT(t, init_fs.pwd.mnt == n->root && init_fs.pwd.dentry == n->root->mnt_root);
}

void grafted_mount_shows_in_the_mounts_table(struct ktest *t)
{
	static char text[1024];
	{
		grafted g("mnt", t);
		render(&mounts_op, text, sizeof(text));
		KEXPECT_STR_CONTAINS(t, text, "rootfs / rootfs rw 0 0\nmntfix /mnt mntfix rw 0 0\n");
		render(&mountinfo_op, text, sizeof(text));
		KEXPECT_STR_CONTAINS(t, text, " / /mnt rw - mntfix mntfix rw\n");
		// a reader rooted inside /mnt: mountinfo leaves out what it cannot
		// reach, /proc/mounts names it from the top
		struct dentry *sub = mkdir_in(g.mnt->mnt_root, "sub");
		struct vfsmount *below = new_fixture();
		struct path at = {g.mnt, sub};
		KEXPECT_EQ(t, do_add_mount(below, &at, 0, nullptr), 0);
		render(&mountinfo_op, text, sizeof(text), g.root());
		KEXPECT(t, !strstr(text, "rootfs") && !strstr(text, " /mnt "));
		KEXPECT_STR_CONTAINS(t, text, " / /sub rw - mntfix");
		render(&mounts_op, text, sizeof(text), g.root());
		KEXPECT_STR_CONTAINS(t, text, "rootfs / rootfs rw 0 0\nmntfix /mnt mntfix rw 0 0\nmntfix /sub mntfix");
		KEXPECT_EQ(t, umount_root(below, 0), 0);
		dput(sub);
	}
	render(&mounts_op, text, sizeof(text));
	KEXPECT(t, strcmp(text, "rootfs / rootfs rw 0 0\n") == 0);
	KEXPECT_EQ(t, fixture_live, 0);
}

void refused_grafts_leave_nothing(struct ktest *t)
{
	grafted g("mnt", t);
	struct path root = g.root();
	// the filesystem on its own root again
	KEXPECT_EQ(t, do_add_mount(mount_clone(g.mnt, g.mnt->mnt_root, 0), &root, 0, nullptr), -EBUSY);
	// a filesystem that may not be attached to the tree
	KEXPECT_EQ(t, do_add_mount(new_fixture((int)MS_NOUSER), &root, 0, nullptr), -EINVAL);
	KEXPECT(t, list_empty(&g.mnt->mnt_mounts));
	KEXPECT_EQ(t, fixture_live, 1);
	struct path at = {ns()->root, g.dir};
	KEXPECT_EQ(t, mount_new(&at, (char *)"nosuchfs", 0, 0, (char *)"x", nullptr), -ENODEV);
}

void ramfs_mounts_take_the_lowest_free_minors(struct ktest *t)
{
	static char text[1024];
	struct dentry *dir = rootfs_dir("mnt");
	struct path at = {ns()->root, dir};
	char type[] = "ramfs", rootfs[] = "rootfs";
	KEXPECT_EQ(t, mount_new(&at, type, 0, 0, type, nullptr), 0);
	render(&mounts_op, text, sizeof(text));
	KEXPECT(t, strcmp(text, "rootfs / rootfs rw 0 0\nramfs /mnt ramfs rw 0 0\n") == 0);
	KEXPECT_EQ(t, mount_new(&at, type, 0, 0, type, nullptr), 0); // on top of the first
	struct vfsmount *a = lookup_mnt(ns()->root, dir);
	struct vfsmount *b = lookup_mnt(a, a->mnt_root);
	KEXPECT(t, a && b);
	u32 da = a->mnt_sb->s_dev, db = b->mnt_sb->s_dev;
	KEXPECT(t, MAJOR(da) == 0 && MAJOR(db) == 0 && da != db);
	mntput(a);
	mntput(b);
	KEXPECT_EQ(t, umount_root(a, 0), -EBUSY); // b is mounted on it
	KEXPECT_EQ(t, umount_root(b, 0), 0);
	KEXPECT_EQ(t, umount_root(a, 0), 0);
	KEXPECT_EQ(t, mount_new(&at, type, 0, 0, type, nullptr), 0);
	a = lookup_mnt(ns()->root, dir);
	KEXPECT_EQ(t, a->mnt_sb->s_dev, da < db ? da : db);
	mntput(a);
	KEXPECT_EQ(t, umount_root(a, 0), 0);
	KEXPECT_EQ(t, mount_new(&at, rootfs, 0, 0, rootfs, nullptr), -EINVAL);
	KEXPECT(t, !d_mountpoint(dir));
	dput(dir);
}

// A new entry under dir the way a path walk and then mkdir or create make
// it: a failed lookup leaves a negative entry, the operation fills it.
struct dentry *ramfs_make(struct ktest *t, struct dentry *dir, const char *name, int mode)
{
	struct inode *inode = dir->d_inode;
	struct dentry *d = d_alloc_name(dir, name);
	KEXPECT(t, d);
	if (!d)
		return nullptr;
	mutex_lock(&inode->i_mutex);
	KEXPECT(t, inode->i_op->lookup(inode, d, nullptr) == nullptr);
	KEXPECT(t, !d->d_inode && !d_unhashed(d));
	int err = S_ISDIR(mode) ? inode->i_op->mkdir(inode, d, mode & 07777)
				: inode->i_op->create(inode, d, mode & 07777, nullptr);
	mutex_unlock(&inode->i_mutex);
	KEXPECT_EQ(t, err, 0);
	KEXPECT(t, d->d_inode && (d->d_inode->i_mode & S_IFMT) == (mode & S_IFMT));
	return d; // the caller's reference; ramfs pins its own
}

// The file table's aio slots with a synchronous request: the entry points
// a read or write call reaches. Its read and write slots are stand-ins for
// now, so the request goes to the page-cache bodies behind them.
ssize_t file_rw(struct file *f, void *buf, size_t len, loff_t pos, bool write)
{
	struct iovec iov = {buf, len};
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, f);
	kiocb.position = pos;
	ssize_t n = write ? f->f_op->aio_write(&kiocb, &iov, 1, pos) : f->f_op->aio_read(&kiocb, &iov, 1, pos);
	if (n == -EIOCBQUEUED)
		n = wait_on_sync_kiocb(&kiocb);
	return n;
}

unsigned char pattern_byte(size_t i) { return (unsigned char)(i * 7 % 251 + 1); }

void ramfs_keeps_written_data_through_truncation_and_invalidation(struct ktest *t)
{
	struct vfsmount *mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	struct kstatfs st = {};
	KEXPECT_EQ(t, vfs_statfs(mnt->mnt_root, &st), 0);
	KEXPECT_EQ(t, st.f_type, 0x858458f6l);

	const size_t size = 10000;
	auto *out = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
	auto *in = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
	struct dentry *dir = ramfs_make(t, mnt->mnt_root, "d", S_IFDIR | 0755);
	struct dentry *fd = dir ? ramfs_make(t, dir, "f", S_IFREG | 0644) : nullptr;
	struct file *f = fd ? alloc_file(mnt, fd, FILE_MODE_READ | FILE_MODE_WRITE, fd->d_inode->i_fop) : nullptr;
	KEXPECT(t, out && in && f);
	if (!out || !in || !f) {
		if (fd && !f)
			dput(fd);
		goto out;
	}
	{
		struct inode *inode = fd->d_inode;
		struct address_space *mapping = f->f_mapping;
		atomic_inc(&inode->i_writecount); // as an open for writing takes it
		file_ra_state_init(&f->f_ra, mapping);
		KEXPECT(t, mapping->backing_dev_info->readahead_pages == 0);
		KEXPECT_EQ(t, S_ISDIR(dir->d_inode->i_mode) ? dir->d_inode->i_nlink : 0u, 2u);

		for (size_t i = 0; i < size; i++)
			out[i] = pattern_byte(i);
		KEXPECT_EQ(t, file_rw(f, out, size, 0, true), (ssize_t)size);
		KEXPECT_EQ(t, inode->i_size, (loff_t)size);
		KEXPECT_EQ(t, mapping->nr_pages, 3ul);
		struct kstat stat = {};
		KEXPECT_EQ(t, inode->i_op->getattr(mnt, fd, &stat), 0);
		KEXPECT_EQ(t, (unsigned long)stat.blocks, 24ul);
		memset(in, 0, size);
		KEXPECT_EQ(t, file_rw(f, in, size, 0, false), (ssize_t)size);
		KEXPECT(t, memcmp(in, out, size) == 0);
		KEXPECT_EQ(t, file_rw(f, in, size, (loff_t)size, false), 0);

		// vmtruncate is the address-space owner's; its stand-in truncates the cache alone
		KEXPECT_EQ(t, vmtruncate(inode, 5000), 0);
		KEXPECT_EQ(t, mapping->nr_pages, 2ul);
		struct page *page = find_get_page(mapping, 1);
		KEXPECT(t, page);
		if (page) {
			const unsigned char *bytes = static_cast<const unsigned char *>(page_address(page));
			size_t nonzero = 0;
			for (size_t i = 904; i < PAGE_SIZE; i++)
				nonzero += bytes[i] != 0;
			KEXPECT_EQ(t, nonzero, 0ul);
			KEXPECT(t, memcmp(bytes, out + PAGE_SIZE, 904) == 0);
			put_page(page);
		}

		// what drop_caches and an invalidation ask for: ramfs pages are
		// dirty and have nowhere else to live, so none may go
		KEXPECT(t, PageDirty(find_get_page(mapping, 0)));
		put_page(find_get_page(mapping, 0));
		KEXPECT_EQ(t, invalidate_mapping_pages(mapping, 0, ~0ul), 0ul);
		KEXPECT_EQ(t, invalidate_inode_pages2(mapping), -EBUSY);
		drop_caches_apply(3);
		KEXPECT_EQ(t, mapping->nr_pages, 2ul);
		memset(in, 0, size);
		KEXPECT_EQ(t, file_rw(f, in, size, 0, false), 5000l);
		KEXPECT(t, memcmp(in, out, 5000) == 0);
		fput(f);
	}
out:
	if (dir)
		dput(dir);
	kfree(in);
	kfree(out);
	mntput(mnt); // the last: the super block and its pinned entries go
}

void unmount_refuses_a_busy_mount_and_detaches_a_lazy_one(struct ktest *t)
{
	{
		grafted g("mnt", t);
		struct vfsmount *held = mntget(g.mnt); // as an open file holds it
		KEXPECT_EQ(t, g.umount(0), -EBUSY);
		KEXPECT(t, g.mnt->mnt_ns == ns() && d_mountpoint(g.dir));
		mntput(held);
		KEXPECT_EQ(t, g.umount(0), 0);
		KEXPECT(t, !d_mountpoint(g.dir));
	}
	KEXPECT_EQ(t, fixture_live, 0);
	struct dentry *dir = rootfs_dir("mnt"); // made before the counts are taken
	long dentries = dcache_counters.nr_dentry, inodes = icache_counters.nr_inodes;
	{
		grafted g("mnt", t);
		struct vfsmount *held = mntget(g.mnt);
		KEXPECT_EQ(t, g.umount(MNT_DETACH), 0);
		KEXPECT(t, !held->mnt_ns && held->mnt_parent == held && !d_mountpoint(g.dir));
		KEXPECT(t, held->mnt_root->d_inode && S_ISDIR(held->mnt_root->d_inode->i_mode));
		KEXPECT_EQ(t, fixture_live, 1); // still usable by its holder
		mntput(held);
	}
	KEXPECT_EQ(t, fixture_live, 0);
	KEXPECT_EQ(t, (long)dcache_counters.nr_dentry, dentries);
	KEXPECT_EQ(t, (long)icache_counters.nr_inodes, inodes);
	dput(dir);
}

void read_only_remount_waits_for_writers(struct ktest *t)
{
	grafted g("mnt", t);
	struct path root = g.root();
	KEXPECT_EQ(t, mnt_want_write(g.mnt), 0); // a file open for writing
	KEXPECT_EQ(t, mount_remount(&root, (int)(MS_BIND | MS_RDONLY), MOUNT_READONLY, nullptr), -EBUSY);
	KEXPECT(t, !__mnt_is_readonly(g.mnt));
	mnt_drop_write(g.mnt);
	KEXPECT_EQ(t, mount_remount(&root, (int)(MS_BIND | MS_RDONLY), MOUNT_READONLY, nullptr), 0);
	KEXPECT_EQ(t, mnt_want_write(g.mnt), -EROFS);
	KEXPECT_EQ(t, mount_remount(&root, (int)MS_BIND, 0, nullptr), 0);
	KEXPECT_EQ(t, mnt_want_write(g.mnt), 0);
	mnt_drop_write(g.mnt);
}

// The emergency remount's forced form: a file open for writing keeps
// running, but without its write mode or the write access it held.
void forced_read_only_remount_takes_write_access_from_open_files(struct ktest *t)
{
	struct vfsmount *mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	struct super_block *sb = mnt->mnt_sb;
	struct dentry *fd = ramfs_make(t, mnt->mnt_root, "f", S_IFREG | 0644);
	struct file *w = fd ? dentry_open(dget(fd), mntget(mnt), O_RDWR) : nullptr;
	struct file *r = fd ? dentry_open(dget(fd), mntget(mnt), O_RDONLY) : nullptr;
	KEXPECT(t, w && !IS_ERR(w) && r && !IS_ERR(r));
	if (w && !IS_ERR(w) && r && !IS_ERR(r)) {
		struct inode *inode = fd->d_inode;
		KEXPECT_EQ(t, atomic_read(&inode->i_writecount), 1);
		KEXPECT_EQ(t, remount_super(sb, MS_RDONLY, nullptr, 0), -EBUSY);
		KEXPECT(t, !(sb->s_flags & MS_RDONLY));
		KEXPECT_EQ(t, remount_super(sb, MS_RDONLY, nullptr, 1), 0);
		KEXPECT(t, sb->s_flags & MS_RDONLY);
		KEXPECT(t, !(w->f_mode & FILE_MODE_WRITE) && (w->f_mode & FILE_MODE_READ));
		KEXPECT(t, r->f_mode & FILE_MODE_READ);
		KEXPECT_EQ(t, atomic_read(&inode->i_writecount), 0);
		KEXPECT_EQ(t, remount_super(sb, 0, nullptr, 0), 0);
		KEXPECT_EQ(t, files_may_remount_ro(sb), 1); // no writer left
		fput(w);
		fput(r);
		KEXPECT_EQ(t, atomic_read(&inode->i_writecount), 0); // nothing given back twice
	}
	if (fd)
		dput(fd);
	mntput(mnt);
}

void expiry_takes_two_requests_with_no_use_between(struct ktest *t)
{
	grafted g("mnt", t);
	KEXPECT_EQ(t, g.umount(MNT_EXPIRE), -EAGAIN);
	mntput(mntget(g.mnt)); // a use in between starts over
	KEXPECT_EQ(t, g.umount(MNT_EXPIRE), -EAGAIN);
	KEXPECT_EQ(t, g.umount(MNT_EXPIRE | MNT_DETACH), -EINVAL);
	struct vfsmount *held = mntget(g.mnt);
	KEXPECT_EQ(t, g.umount(MNT_EXPIRE), -EBUSY);
	mntput(held);
	KEXPECT_EQ(t, g.umount(MNT_EXPIRE), -EAGAIN);
	KEXPECT_EQ(t, g.umount(MNT_EXPIRE), 0);
	KEXPECT_EQ(t, fixture_live, 0);
}

void expiry_list_drops_a_mount_unused_between_two_passes(struct ktest *t)
{
	LIST_HEAD(expiring);
	struct dentry *dir = rootfs_dir("mnt");
	struct vfsmount *m = new_fixture();
	struct path at = {ns()->root, dir};
	KEXPECT_EQ(t, do_add_mount(m, &at, 0, &expiring), 0);
	mark_mounts_for_expiry(&expiring);
	KEXPECT(t, d_mountpoint(dir));
	mntput(mntget(m)); // a use: the next pass only marks it again
	mark_mounts_for_expiry(&expiring);
	KEXPECT(t, d_mountpoint(dir));
	struct vfsmount *held = mntget(m);
	mark_mounts_for_expiry(&expiring);
	mark_mounts_for_expiry(&expiring); // marked, but busy
	KEXPECT(t, d_mountpoint(dir));
	mntput_no_expire(held);
	mark_mounts_for_expiry(&expiring);
	KEXPECT(t, !d_mountpoint(dir) && list_empty(&expiring));
	KEXPECT_EQ(t, fixture_live, 0);
	dput(dir);
}

void mount_below_a_shared_mount_appears_at_its_bind(struct ktest *t)
{
	grafted g("mnt", t);
	struct path mnt_root = g.root();
	KEXPECT_EQ(t, mount_change_type(&mnt_root, MS_SHARED), 0);
	KEXPECT_EQ(t, g.mnt->mnt_group_id, 1);
	KEXPECT_EQ(t, mount_change_type(&mnt_root, MS_SHARED), 0);
	KEXPECT_EQ(t, g.mnt->mnt_group_id, 1);

	struct dentry *b = mkdir_in(ns()->root->mnt_root, "b");
	struct path at_b = {ns()->root, b};
	KEXPECT_EQ(t, mount_bind(&at_b, &mnt_root, 0), 0);
	struct vfsmount *bound = lookup_mnt(ns()->root, b);
	KEXPECT(t, bound && bound->mnt_group_id == 1 && bound->mnt_share.next == &g.mnt->mnt_share);

	struct dentry *x = mkdir_in(g.mnt->mnt_root, "x");
	struct vfsmount *xm = new_fixture();
	struct path at_x = {g.mnt, x};
	KEXPECT_EQ(t, do_add_mount(xm, &at_x, 0, nullptr), 0);
	struct vfsmount *copy = lookup_mnt(bound, x);
	KEXPECT(t, copy && copy->mnt_sb == xm->mnt_sb);

	// held only through the copy
	KEXPECT_EQ(t, umount_root(xm, 0), -EBUSY);
	mntput(copy);
	KEXPECT_EQ(t, umount_root(xm, 0), 0);
	KEXPECT(t, !lookup_mnt(bound, x) && !lookup_mnt(g.mnt, x));
	KEXPECT_EQ(t, fixture_live, 1);

	// the last shared member made private gives its id back
	struct path bound_root = {bound, bound->mnt_root};
	KEXPECT_EQ(t, mount_change_type(&bound_root, MS_PRIVATE), 0);
	KEXPECT_EQ(t, g.mnt->mnt_group_id, 1);
	KEXPECT_EQ(t, mount_change_type(&mnt_root, MS_PRIVATE), 0);
	KEXPECT_EQ(t, g.mnt->mnt_group_id, 0);
	KEXPECT_EQ(t, mount_change_type(&bound_root, MS_SHARED), 0);
	KEXPECT_EQ(t, bound->mnt_group_id, 1);
	KEXPECT_EQ(t, mount_change_type(&bound_root, MS_PRIVATE), 0);

	mntput(bound);
	KEXPECT_EQ(t, umount_root(bound, 0), 0);
	dput(x);
	dput(b);
}

void slave_receives_its_masters_mounts_and_sends_none(struct ktest *t)
{
	grafted g("mnt", t);
	struct path mnt_root = g.root();
	KEXPECT_EQ(t, mount_change_type(&mnt_root, MS_SHARED), 0);
	struct dentry *b = rootfs_dir("b");
	struct path at_b = {ns()->root, b};
	KEXPECT_EQ(t, mount_bind(&at_b, &mnt_root, 0), 0);
	struct vfsmount *bound = lookup_mnt(ns()->root, b);
	struct path bound_root = {bound, bound->mnt_root};
	KEXPECT_EQ(t, mount_change_type(&bound_root, MS_SLAVE), 0);
	KEXPECT(t, bound->mnt_master == g.mnt && !mount_is_shared(bound) && !bound->mnt_group_id);

	struct dentry *x = mkdir_in(g.mnt->mnt_root, "x");
	struct dentry *y = mkdir_in(g.mnt->mnt_root, "y");
	struct vfsmount *xm = new_fixture(), *ym = new_fixture();
	struct path at_x = {g.mnt, x}, at_y = {bound, y};
	KEXPECT_EQ(t, do_add_mount(xm, &at_x, 0, nullptr), 0);
	KEXPECT_EQ(t, do_add_mount(ym, &at_y, 0, nullptr), 0);
	struct vfsmount *copy = lookup_mnt(bound, x);
	KEXPECT(t, copy && copy->mnt_master == xm);
	mntput(copy);
	KEXPECT(t, !lookup_mnt(g.mnt, y));
	KEXPECT_EQ(t, fixture_live, 3);

	KEXPECT_EQ(t, umount_root(ym, 0), 0);
	KEXPECT_EQ(t, umount_root(xm, 0), 0);
	KEXPECT(t, !lookup_mnt(bound, x));
	mntput(bound);
	KEXPECT_EQ(t, umount_root(bound, 0), 0);
	KEXPECT_EQ(t, mount_change_type(&mnt_root, MS_PRIVATE), 0);
	KEXPECT_EQ(t, fixture_live, 1);
	dput(x);
	dput(y);
	dput(b);
}

void move_refuses_a_loop_and_moves_a_tree(struct ktest *t)
{
	grafted g("mnt", t);
	struct dentry *sub = mkdir_in(g.mnt->mnt_root, "sub");
	struct dentry *c = rootfs_dir("c");
	struct path into_itself = {g.mnt, sub}, to_c = {ns()->root, c}, src = g.root();
	KEXPECT_EQ(t, mount_move(&into_itself, &src), -ELOOP);
	struct path not_root = {g.mnt, sub};
	KEXPECT_EQ(t, mount_move(&to_c, &not_root), -EINVAL);
	KEXPECT_EQ(t, mount_move(&to_c, &src), 0);
	KEXPECT(t, !d_mountpoint(g.dir) && d_mountpoint(c) && g.mnt->mnt_mountpoint == c);
	struct vfsmount *found = lookup_mnt(ns()->root, c);
	KEXPECT(t, found == g.mnt);
	mntput(found);
	dput(sub);
	dput(c);
}

void namespace_copy_has_its_own_tree(struct ktest *t)
{
	grafted g("mnt", t);
	// a task whose root is rootfs and whose working directory is /mnt
	struct fs_struct fs = {};
	fs.root = {mntget(ns()->root), dget(ns()->root->mnt_root)};
	fs.pwd = {mntget(g.mnt), dget(g.mnt->mnt_root)};
	struct mnt_namespace *copy = mount_ns_copy(CLONE_NEWNS, ns(), &fs);
	KEXPECT(t, !IS_ERR(copy) && copy != ns());
	KEXPECT(t, fs.root.mnt == copy->root && fs.pwd.mnt->mnt_ns == copy && fs.pwd.mnt->mnt_sb == g.mnt->mnt_sb);
	KEXPECT(t, copy->root != ns()->root && copy->root->mnt_sb == ns()->root->mnt_sb);
	struct vfsmount *m;
	int mounts = 0;
	list_for_each_entry(m, &copy->list, mnt_list) {
		KEXPECT(t, m->mnt_ns == copy);
		mounts++;
	}
	KEXPECT_EQ(t, mounts, 2);
	struct vfsmount *copied = lookup_mnt(copy->root, g.dir);
	KEXPECT(t, copied != nullptr);
	if (copied)
		mntput(copied);
	path_put(&fs.root);
	path_put(&fs.pwd);
	put_mnt_ns(copy);
	KEXPECT_EQ(t, fixture_live, 1);
	KEXPECT(t, mount_ns_copy(0, ns(), nullptr) == ns());
	put_mnt_ns(ns());
}

void pivot_root_refuses_the_current_root_mount(struct ktest *t)
{
	grafted g("mnt", t);
	struct path root = {ns()->root, ns()->root->mnt_root};
	struct path on_root = {ns()->root, g.dir};
	struct path new_root = g.root();
	KEXPECT_EQ(t, mount_pivot_root(&on_root, &new_root, &root), -EBUSY);
	// the current root, rootfs, has no parent
	KEXPECT_EQ(t, mount_pivot_root(&new_root, &new_root, &root), -EINVAL);
	KEXPECT(t, ns()->root->mnt_parent == ns()->root && g.mnt->mnt_parent == ns()->root);
}

// A thread with a place of its own in the tree, rooted and working at
// `at` until the pivot has been made, then reporting where it stands.
struct rooted_thread {
	struct path at, expect;
	struct completion ready, pivoted;
	bool moved;
};

void swap_fs(struct fs_struct *fs, struct fs_struct **old)
{
	spin_guard g(current->alloc_lock);
	*old = current->fs;
	current->fs = fs;
}

int rooted_thread_fn(void *data)
{
	auto *r = static_cast<struct rooted_thread *>(data);
	struct fs_struct *own = copy_fs_struct(current->fs), *shared;
	if (own) {
		fs_set_root(own, &r->at);
		fs_set_pwd(own, &r->at);
		swap_fs(own, &shared);
	}
	complete(&r->ready);
	wait_for_completion(&r->pivoted);
	const bool made = own != nullptr;
	if (own) {
		r->moved = own->root.mnt == r->expect.mnt && own->root.dentry == r->expect.dentry &&
			   own->pwd.mnt == r->expect.mnt && own->pwd.dentry == r->expect.dentry;
		swap_fs(shared, &own);
		put_fs_struct(own);
	}
	// A thread that ended first would leave kthread_stop waiting for good.
	ktest_wait_until_stopped();
	return made ? 0 : -ENOMEM;
}

void pivot_root_moves_the_threads_rooted_at_the_old_root(struct ktest *t)
{
	grafted old_root("mnt", t), new_root("c", t);
	struct dentry *put_old = mkdir_in(new_root.mnt->mnt_root, "old");
	struct rooted_thread r = {old_root.root(), new_root.root(), {}, {}, false};
	init_completion(&r.ready);
	init_completion(&r.pivoted);
	struct task_struct *k = kthread_run(rooted_thread_fn, &r, "pivot_rooted");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k)) {
		dput(put_old);
		return;
	}
	wait_for_completion(&r.ready);
	struct path at_old = {new_root.mnt, put_old}, from = old_root.root(), to = new_root.root();
	KEXPECT_EQ(t, mount_pivot_root(&to, &at_old, &from), 0);
	complete(&r.pivoted);
	KEXPECT_EQ(t, kthread_stop(k), 0);
	KEXPECT(t, r.moved);
	KEXPECT(t, new_root.mnt->mnt_mountpoint == old_root.dir && old_root.mnt->mnt_parent == new_root.mnt);
	// a task rooted elsewhere stays
	KEXPECT(t, init_fs.root.mnt == ns()->root && init_fs.root.dentry == ns()->root->mnt_root);
	// the old root, now below the new one, first
	KEXPECT_EQ(t, old_root.umount(0), 0);
	dput(put_old);
	KEXPECT_EQ(t, new_root.umount(0), 0);
	KEXPECT_EQ(t, fixture_live, 0);
}

} // namespace

KTEST_SUITE(vfs, "vfs", KTEST_LATE,
	    {"mount data is cut at a page or the first unreadable byte",
	     mount_data_is_cut_at_a_page_or_the_first_unreadable_byte},
	    {"rootfs is the root, alone in the namespace", rootfs_is_the_root_alone_in_the_namespace},
	    {"a grafted mount shows in the mounts table", grafted_mount_shows_in_the_mounts_table},
	    {"refused grafts leave nothing", refused_grafts_leave_nothing},
	    {"ramfs mounts take the lowest free minors", ramfs_mounts_take_the_lowest_free_minors},
	    {"ramfs keeps written data through truncation and invalidation",
	     ramfs_keeps_written_data_through_truncation_and_invalidation},
	    {"unmount refuses a busy mount and detaches a lazy one",
	     unmount_refuses_a_busy_mount_and_detaches_a_lazy_one},
	    {"a read-only remount waits for writers", read_only_remount_waits_for_writers},
	    {"a forced read-only remount takes write access from open files",
	     forced_read_only_remount_takes_write_access_from_open_files},
	    {"expiry takes two requests with no use between", expiry_takes_two_requests_with_no_use_between},
	    {"an expiry list drops a mount unused between two passes",
	     expiry_list_drops_a_mount_unused_between_two_passes},
	    {"a mount below a shared mount appears at its bind", mount_below_a_shared_mount_appears_at_its_bind},
	    {"a slave receives its master's mounts and sends none",
	     slave_receives_its_masters_mounts_and_sends_none},
	    {"move refuses a loop and moves a tree", move_refuses_a_loop_and_moves_a_tree},
	    {"a namespace copy has its own tree", namespace_copy_has_its_own_tree},
	    {"pivot_root refuses the current root mount", pivot_root_refuses_the_current_root_mount},
	    {"pivot_root moves the threads rooted at the old root",
	     pivot_root_moves_the_threads_rooted_at_the_old_root});

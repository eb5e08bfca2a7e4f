// The dentry and inode caches in the running kernel, over a small super
// block of the suite's own (no filesystem is mounted yet): negative
// entries, the shrinkers, the locked inode lookups, unmount eviction, bad
// inodes and special inodes.
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include "../vfs_internal.h"

namespace {

const struct super_operations fixture_sops = {};

// A super block on the global list, so the dentry pruner sees it, with a
// directory root.
struct fixture {
	struct super_block sb;
	struct dentry *root;

	fixture()
	{
		memset(&sb, 0, sizeof(sb));
		INIT_LIST_HEAD(&sb.s_inodes);
		INIT_LIST_HEAD(&sb.s_dentry_lru);
		INIT_LIST_HEAD(&sb.s_dirty);
		INIT_LIST_HEAD(&sb.s_io);
		INIT_LIST_HEAD(&sb.s_more_io);
		INIT_LIST_HEAD(&sb.s_files);
		init_rwsem(&sb.s_umount);
		sb.s_op = &fixture_sops;
		sb.s_flags = MS_ACTIVE;
		sb.s_blocksize_bits = 12;
		sb.s_time_gran = 1;
		struct inode *dir = new_inode(&sb);
		dir->i_mode = S_IFDIR | 0755;
		root = d_alloc_root(dir);
		sb.s_root = root;
		spin_lock(&sb_lock);
		list_add(&sb.s_list, &super_blocks);
		spin_unlock(&sb_lock);
	}
	~fixture()
	{
		spin_lock(&sb_lock);
		list_del_init(&sb.s_list);
		spin_unlock(&sb_lock);
		shrink_dcache_sb(&sb);
		dput(root);
		(void)invalidate_inodes(&sb);
	}
	struct dentry *add(const char *name, unsigned short mode)
	{
		struct dentry *d = d_alloc_name(root, name);
		struct inode *inode = new_inode(&sb);
		inode->i_mode = mode;
		d_add(d, inode);
		return d;
	}
	struct dentry *lookup(const char *name)
	{
		struct qstr q = {0, (u32)strlen(name), (const unsigned char *)name};
		q.hash = full_name_hash(q.name, q.len);
		return d_lookup(root, &q);
	}
};

void d_delete_by_the_only_holder_leaves_a_hashed_negative_entry(struct ktest *t)
{
	fixture f;
	struct dentry *only = f.add("only", S_IFREG | 0644);
	d_delete(only);
	KEXPECT(t, !only->d_inode);
	KEXPECT(t, !d_unhashed(only));
	struct dentry *again = f.lookup("only");
	KEXPECT(t, again == only); // cached as missing
	dput(again);
	dput(only);

	struct dentry *shared = f.add("shared", S_IFREG | 0644);
	struct dentry *other = dget(shared);
	d_delete(shared);
	KEXPECT(t, d_unhashed(shared));
	KEXPECT(t, shared->d_inode); // the other holder keeps the inode
	KEXPECT(t, !f.lookup("shared"));
	dput(other);
	dput(shared);
}

void dput_keeps_a_hashed_entry_cached_and_the_shrinker_frees_it(struct ktest *t)
{
	fixture f;
	int allocated = dcache_counters.nr_dentry;
	struct dentry *d = f.add("kept", S_IFREG | 0644);
	dput(d);
	KEXPECT_EQ(t, f.sb.s_nr_dentry_unused, 1);
	KEXPECT_EQ(t, dcache_counters.nr_dentry, allocated + 1);

	// Without leave to enter a filesystem the shrinkers scan nothing.
	KEXPECT_EQ(t, dcache_shrink_callback(10, 0x50), -1);
	KEXPECT_EQ(t, icache_shrink_callback(10, 0x50), -1);
	KEXPECT_EQ(t, f.sb.s_nr_dentry_unused, 1);

	// A second chance first: it entered the list referenced.
	KEXPECT(t, dcache_shrink_callback(1000, GFP_KERNEL) >= 0);
	KEXPECT(t, dcache_shrink_callback(1000, GFP_KERNEL) >= 0);
	KEXPECT_EQ(t, f.sb.s_nr_dentry_unused, 0);
	KEXPECT_EQ(t, dcache_counters.nr_dentry, allocated);
	KEXPECT(t, !f.lookup("kept"));
}

void d_invalidate_refuses_a_busy_directory(struct ktest *t)
{
	fixture f;
	struct dentry *dir = f.add("dir", S_IFDIR | 0755);
	struct dentry *held = dget(dir);
	KEXPECT_EQ(t, d_invalidate(dir), -EBUSY);
	KEXPECT(t, !d_unhashed(dir));
	dput(held);
	KEXPECT_EQ(t, d_invalidate(dir), 0);
	KEXPECT(t, d_unhashed(dir));
	dput(dir);
}

void shrink_dcache_parent_frees_the_unused_entries_below(struct ktest *t)
{
	fixture f;
	int allocated = dcache_counters.nr_dentry;
	struct dentry *dir = f.add("d", S_IFDIR | 0755);
	struct dentry *sub = d_alloc_name(dir, "sub");
	struct inode *inode = new_inode(&f.sb);
	inode->i_mode = S_IFDIR | 0755;
	d_add(sub, inode);
	struct dentry *leaf = d_alloc_name(sub, "leaf");
	d_add(leaf, nullptr);
	struct dentry *held = d_alloc_name(dir, "held");
	d_add(held, nullptr);
	KEXPECT_EQ(t, have_submounts(dir), 0);
	held->d_mounted = 1;
	KEXPECT_EQ(t, have_submounts(dir), 1);
	held->d_mounted = 0;
	dput(leaf);
	dput(sub);
	shrink_dcache_parent(dir);
	KEXPECT_EQ(t, dcache_counters.nr_dentry, allocated + 2); // dir and the held entry stay
	KEXPECT(t, list_empty(&f.sb.s_dentry_lru));
	dput(held);
	dput(dir);
}

struct second_lookup {
	struct super_block *sb;
	struct inode *got;
	struct completion done;
};

int look_up_42(void *data)
{
	auto *s = static_cast<second_lookup *>(data);
	s->got = iget_locked(s->sb, 42);
	complete(&s->done);
	return 0;
}

void two_iget_locked_share_one_inode_and_the_second_waits(struct ktest *t)
{
	fixture f;
	struct inode *first = iget_locked(&f.sb, 42);
	KEXPECT(t, first && (first->i_state & (I_NEW | I_LOCK)) == (I_NEW | I_LOCK));
	second_lookup s = {&f.sb, nullptr, {}};
	init_completion(&s.done);
	struct task_struct *k = kthread_run(look_up_42, &s, "iget_second");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	msleep(50);
	KEXPECT(t, !completion_done(&s.done)); // asleep on the locked bit
	unlock_new_inode(first);
	wait_for_completion(&s.done);
	KEXPECT(t, s.got == first);
	KEXPECT_EQ(t, atomic_read(&first->i_count), 2);
	iput(s.got);
	iput(first);
}

int test_any(struct inode *inode, void *data) { return inode->i_ino == *(unsigned long *)data; }
int set_fails(struct inode *inode, void *data) { return -ENOMEM; }

void failing_iget5_set_hashes_nothing(struct ktest *t)
{
	fixture f;
	int before = icache_counters.nr_inodes;
	unsigned long key = 77;
	KEXPECT(t, !iget5_locked(&f.sb, key, test_any, set_fails, &key));
	KEXPECT(t, !ilookup5(&f.sb, key, test_any, &key));
	KEXPECT_EQ(t, icache_counters.nr_inodes, before);
}

void invalidate_inodes_reports_a_referenced_inode(struct ktest *t)
{
	fixture f;
	struct inode *held = iget_locked(&f.sb, 5);
	unlock_new_inode(held);
	struct inode *unused = iget_locked(&f.sb, 6);
	unlock_new_inode(unused);
	iput(unused); // hashed on an active super block: kept, unused
	int before = icache_counters.nr_inodes;
	KEXPECT_EQ(t, invalidate_inodes(&f.sb), 1);
	KEXPECT_EQ(t, icache_counters.nr_inodes, before - 1); // the unused one went
	KEXPECT(t, !ilookup(&f.sb, 6));
	iput(held);
}

void bad_inode_operations_fail_with_eio(struct ktest *t)
{
	fixture f;
	struct inode *inode = iget_locked(&f.sb, 9);
	iget_failed(inode); // bad, unhashed, and the reference gone
	KEXPECT(t, !ilookup(&f.sb, 9));

	struct inode *bad = new_inode(&f.sb);
	make_bad_inode(bad);
	KEXPECT(t, is_bad_inode(bad));
	KEXPECT_EQ(t, bad->i_mode, S_IFREG);
	KEXPECT_EQ(t, bad->i_op->mkdir(bad, f.root, 0755), -EIO);
	KEXPECT_EQ(t, PTR_ERR(bad->i_op->lookup(bad, f.root, nullptr)), -EIO);
	KEXPECT_EQ(t, bad->i_op->getattr(nullptr, f.root, nullptr), -EIO);
	KEXPECT_EQ(t, bad->i_fop->read(nullptr, nullptr, 1, nullptr), -EIO);
	KEXPECT_EQ(t, bad->i_fop->open(bad, nullptr), -EIO);
	KEXPECT_EQ(t, bad->i_fop->llseek(nullptr, 0, 0), -EIO);
	KEXPECT_EQ(t, bad->i_fop->poll(nullptr, nullptr), 8u);
	KEXPECT(t, !is_bad_inode(f.root->d_inode));
	iput(bad);
}

void init_special_inode_reports_a_bogus_mode(struct ktest *t)
{
	fixture f;
	struct inode *inode = new_inode(&f.sb);
	const struct file_operations *before = inode->i_fop;
	int level = console_loglevel;
	console_loglevel = 8; // the report is a debug line
	ktest_capture_start();
	init_special_inode(inode, S_IFREG | 0644, 0);
	const char *log = ktest_capture_stop();
	console_loglevel = level;
	KEXPECT_STR_CONTAINS(t, log, "init_special_inode: bogus i_mode (100644)");
	KEXPECT(t, inode->i_fop == before);

	init_special_inode(inode, S_IFCHR | 0600, MKDEV(4, 1));
	KEXPECT_EQ(t, inode->i_rdev, MKDEV(4, 1));
	KEXPECT(t, inode->i_fop != before);
	iput(inode);
}

void long_names_get_their_own_buffer(struct ktest *t)
{
	fixture f;
	char name[37];
	memset(name, 'n', 36);
	name[36] = 0;
	struct dentry *longer = d_alloc_name(f.root, name);
	name[35] = 0;
	struct dentry *inline_name = d_alloc_name(f.root, name);
	KEXPECT(t, inline_name->d_name.name == inline_name->d_iname);
	KEXPECT(t, longer->d_name.name != longer->d_iname);
	KEXPECT_EQ(t, longer->d_name.len, 36u);
	KEXPECT_EQ(t, longer->d_name.name[36], 0);
	dput(longer);
	dput(inline_name);
}

} // namespace

KTEST_SUITE(vfs_cache, "vfs_cache", KTEST_LATE,
	    {"d_delete by the only holder leaves a hashed negative entry",
	     d_delete_by_the_only_holder_leaves_a_hashed_negative_entry},
	    {"dput keeps a hashed entry cached and the shrinker frees it",
	     dput_keeps_a_hashed_entry_cached_and_the_shrinker_frees_it},
	    {"d_invalidate refuses a busy directory", d_invalidate_refuses_a_busy_directory},
	    {"shrink_dcache_parent frees the unused entries below",
	     shrink_dcache_parent_frees_the_unused_entries_below},
	    {"two iget_locked share one inode and the second waits",
	     two_iget_locked_share_one_inode_and_the_second_waits},
	    {"a failing iget5_locked set hashes nothing", failing_iget5_set_hashes_nothing},
	    {"invalidate_inodes reports a referenced inode", invalidate_inodes_reports_a_referenced_inode},
	    {"bad inode operations fail with EIO", bad_inode_operations_fail_with_eio},
	    {"init_special_inode reports a bogus mode", init_special_inode_reports_a_bogus_mode},
	    {"long names get their own buffer", long_names_get_their_own_buffer});

// Dirty inodes and sync over a small filesystem of the suite's own whose
// write-inode operation records each call: the order of the dirty list,
// waiting write-backs, an inode dirtied again while it is written, whole
// passes, the block_dump line and the file sync calls' refusals.
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/mount.h>
#include <quarn/printk.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/writeback.h>
#include "../vfs_internal.h"

namespace {

struct written {
	struct inode *inode;
	int wait;
};
written writes[16];
int nr_writes;
struct inode *redirty_on_write; // dirtied again from inside its own write

int fixture_write_inode(struct inode *inode, int wait)
{
	if (nr_writes < (int)ARRAY_SIZE(writes))
		writes[nr_writes] = {inode, wait};
	nr_writes++;
	// Under write-back the sync bit is set and the dirty bits are clear.
	if ((inode->i_state & (I_SYNC | I_DIRTY_SYNC)) != I_SYNC)
		writes[nr_writes - 1].wait = -1;
	if (inode == redirty_on_write)
		mark_inode_dirty_sync(inode);
	return 0;
}

const struct super_operations fixture_sops = {.write_inode = fixture_write_inode};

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
	return 0;
}

int fixture_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
		   struct vfsmount *mnt)
{
	return get_sb_nodev(type, flags, data, fixture_fill_super, mnt);
}

struct file_system_type fixture_type = {.name = "syncfix",
					.get_sb = fixture_get_sb,
					.kill_sb = kill_anon_super,
					.fs_supers = LIST_HEAD_INIT(fixture_type.fs_supers)};

// A mounted instance with a few hashed regular inodes, all put back and
// the instance gone at the end of the case.
struct fixture {
	struct ktest *t;
	struct vfsmount *mnt;
	struct super_block *sb = nullptr;
	struct inode *inodes[3] = {};

	explicit fixture(struct ktest *t_) : t(t_), mnt(vfs_kern_mount(&fixture_type, 0, "syncfix", nullptr))
	{
		nr_writes = 0;
		redirty_on_write = nullptr;
		KEXPECT(t, !IS_ERR(mnt));
		if (IS_ERR(mnt))
			return;
		sb = mnt->mnt_sb;
		for (auto &inode : inodes) {
			inode = new_inode(sb);
			KEXPECT(t, inode);
			if (!inode)
				continue;
			inode->i_mode = S_IFREG | 0644;
			insert_inode_hash(inode);
		}
	}
	~fixture()
	{
		if (IS_ERR(mnt))
			return;
		for (auto inode : inodes)
			if (inode)
				iput(inode);
		mntput(mnt);
	}
	bool ready() const { return !IS_ERR(mnt) && inodes[0] && inodes[1] && inodes[2]; }
	// Position on the dirty list counted from its head (the newest), or -1.
	int dirty_position(struct inode *inode) const
	{
		int i = 0;
		struct inode *pos;
		list_for_each_entry(pos, &sb->s_dirty, i_list) {
			if (pos == inode)
				return i;
			i++;
		}
		return -1;
	}
};

void dirtying_again_keeps_the_first_time_and_place(struct ktest *t)
{
	fixture f(t);
	if (!f.ready())
		return;
	struct inode *a = f.inodes[0], *b = f.inodes[1];
	mark_inode_dirty_sync(a);
	const unsigned long first = a->dirtied_when;
	schedule_timeout_uninterruptible(2);
	mark_inode_dirty_sync(b);
	__mark_inode_dirty(a, I_DIRTY_DATASYNC);
	KEXPECT_EQ(t, a->dirtied_when, first);
	KEXPECT(t, b->dirtied_when != first);
	KEXPECT_EQ(t, f.dirty_position(b), 0);
	KEXPECT_EQ(t, f.dirty_position(a), 1);
	KEXPECT_EQ(t, a->i_state & I_DIRTY, (unsigned long)(I_DIRTY_SYNC | I_DIRTY_DATASYNC));
	KEXPECT(t, sb_has_dirty_inodes(f.sb));

	// An unhashed inode takes the bits but joins no list.
	struct inode *loose = new_inode(f.sb);
	KEXPECT(t, loose);
	if (loose) {
		loose->i_mode = S_IFREG | 0644;
		mark_inode_dirty_sync(loose);
		KEXPECT(t, loose->i_state & I_DIRTY_SYNC);
		KEXPECT_EQ(t, f.dirty_position(loose), -1);
		loose->i_state &= ~I_DIRTY;
		iput(loose);
	}
	KEXPECT_EQ(t, write_inode_now(a, 1), 0);
	KEXPECT_EQ(t, write_inode_now(b, 1), 0);
	KEXPECT(t, !sb_has_dirty_inodes(f.sb));
}

void a_waiting_write_finishes_and_cleans_the_inode(struct ktest *t)
{
	fixture f(t);
	if (!f.ready())
		return;
	struct inode *a = f.inodes[0];
	mark_inode_dirty_sync(a);
	KEXPECT_EQ(t, write_inode_now(a, 1), 0);
	KEXPECT_EQ(t, nr_writes, 1);
	KEXPECT(t, writes[0].inode == a && writes[0].wait == 1);
	KEXPECT_EQ(t, a->i_state & (I_DIRTY | I_SYNC), 0ul);
	KEXPECT_EQ(t, f.dirty_position(a), -1);
	KEXPECT(t, !sb_has_dirty_inodes(f.sb));

	// Clean: another write reaches no write-inode operation.
	KEXPECT_EQ(t, write_inode_now(a, 1), 0);
	KEXPECT_EQ(t, nr_writes, 1);
}

void an_inode_dirtied_while_written_is_queued_again(struct ktest *t)
{
	fixture f(t);
	if (!f.ready())
		return;
	struct inode *a = f.inodes[0];
	redirty_on_write = a;
	mark_inode_dirty_sync(a);
	KEXPECT_EQ(t, write_inode_now(a, 1), 0);
	KEXPECT_EQ(t, nr_writes, 1);
	KEXPECT(t, a->i_state & I_DIRTY_SYNC);
	KEXPECT_EQ(t, f.dirty_position(a), 0);
	redirty_on_write = nullptr;
	KEXPECT_EQ(t, write_inode_now(a, 1), 0);
	KEXPECT_EQ(t, f.dirty_position(a), -1);
}

void sync_writes_every_dirty_inode_once_oldest_first(struct ktest *t)
{
	fixture f(t);
	if (!f.ready())
		return;
	for (int i = 2; i >= 0; i--)
		mark_inode_dirty_sync(f.inodes[i]);
	KEXPECT_EQ(t, sys_sync(), 0l);
	KEXPECT_EQ(t, nr_writes, 3);
	for (int i = 0; i < 3 && i < nr_writes; i++)
		KEXPECT(t, writes[i].inode == f.inodes[2 - i] && writes[i].wait == 0);
	KEXPECT(t, !sb_has_dirty_inodes(f.sb));

	// A pass over all super blocks within a budget of no pages still
	// writes the fields of the inode it takes, then stops.
	mark_inode_dirty_sync(f.inodes[0]);
	mark_inode_dirty_sync(f.inodes[1]);
	nr_writes = 0;
	struct writeback_control wbc = {.sync_mode = WB_SYNC_NONE, .pages_to_write = 0, .range_end = __LONG_MAX__};
	sync_all_inodes(&wbc);
	KEXPECT_EQ(t, nr_writes, 1);
	KEXPECT(t, wbc.more_io);
	KEXPECT(t, sb_has_dirty_inodes(f.sb));
	sb_inodes_sync(f.sb, 1);
	KEXPECT_EQ(t, nr_writes, 2);
	KEXPECT(t, !sb_has_dirty_inodes(f.sb));
}

void block_dump_logs_a_named_inode(struct ktest *t)
{
	fixture f(t);
	if (!f.ready())
		return;
	struct dentry *d = d_alloc_name(f.sb->s_root, "dumped");
	KEXPECT(t, d);
	if (!d)
		return;
	d_instantiate(d, igrab(f.inodes[0]));
	char want[96];
	snprintf(want, sizeof(want), "%s(%d): dirtied inode %lu (dumped) on syncfix\n", current->comm, current->pid,
		 f.inodes[0]->i_ino);
	const int saved_level = console_loglevel;
	console_loglevel = 8; // the line is a debug message
	block_dump = 1;
	ktest_capture_start();
	mark_inode_dirty_sync(f.inodes[0]);
	mark_inode_dirty_sync(f.inodes[0]); // already dirty: no second line
	const char *text = ktest_capture_stop();
	block_dump = 0;
	console_loglevel = saved_level;
	KEXPECT_STR_CONTAINS(t, text, want);
	const char *first = strstr(text, "dirtied inode");
	KEXPECT(t, first && !strstr(first + 1, "dirtied inode"));
	dput(d);
	KEXPECT_EQ(t, write_inode_now(f.inodes[0], 1), 0);
}

void file_sync_calls_refuse_bad_requests(struct ktest *t)
{
	// Flags and ranges are checked before the descriptor (this thread has
	// no descriptor table).
	const struct {
		long long offset, nbytes;
		unsigned int flags;
	} bad[] = {
	    {0, 0, 8}, {-1, 0, SYNC_FILE_RANGE_WRITE}, {0, -2, SYNC_FILE_RANGE_WRITE},
	    {__LONG_LONG_MAX__, 2, SYNC_FILE_RANGE_WRITE},
	};
	for (const auto &c : bad)
		KEXPECT_EQ(t, sys_sync_file_range(1000000, c.offset, c.nbytes, c.flags), -EINVAL);

	fixture f(t);
	if (!f.ready())
		return;
	struct dentry *d = d_alloc_name(f.sb->s_root, "nofsync");
	KEXPECT(t, d);
	if (!d)
		return;
	static const struct file_operations no_fsync = {};
	d_instantiate(d, igrab(f.inodes[1]));
	struct file *file = alloc_file(f.mnt, d, FILE_MODE_READ, &no_fsync);
	KEXPECT(t, file);
	if (!file) {
		dput(d);
		return;
	}
	KEXPECT_EQ(t, fsync_file(file, 0), -EINVAL);
	KEXPECT_EQ(t, do_sync_mapping_range(nullptr, 0, 0, SYNC_FILE_RANGE_WRITE), -EINVAL);
	KEXPECT_EQ(t, do_sync_mapping_range(file->f_mapping, 0, __LONG_LONG_MAX__, 7), 0);
	fput(file);
}

} // namespace

KTEST_SUITE(inode_sync, "inode_sync", KTEST_LATE,
	    {"dirtying again keeps the first time and place", dirtying_again_keeps_the_first_time_and_place},
	    {"a waiting write finishes and cleans the inode", a_waiting_write_finishes_and_cleans_the_inode},
	    {"an inode dirtied while written is queued again", an_inode_dirtied_while_written_is_queued_again},
	    {"sync writes every dirty inode once, oldest first", sync_writes_every_dirty_inode_once_oldest_first},
	    {"block_dump logs a named inode", block_dump_logs_a_named_inode},
	    {"file sync calls refuse bad requests", file_sync_calls_refuse_bad_requests});

// ext3 files on a RAM disk unit, where only the journal can tell: which
// writes and syncs commit, the journalled write end's short copies, and
// the switch of one file to journalled data; and file handles, there as
// ext3 and as ext2. Each case writes a fresh filesystem from the test
// archive onto the unit and mounts it.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/jbd.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>

#include "../ext3_internal.h"

namespace {

// A unit the other suites leave alone.
constexpr u32 RAM_MAJOR = 1, UNIT = 10;
constexpr const char *NODE = "/ktest_ext3f", *DIR = "/ktest_ext3f_mnt", *FILE_PATH = "/ktest_ext3f_mnt/f";
constexpr unsigned SETFLAGS = 0x40086602, JOURNAL_DATA_FL = 0x4000;
// Commits come only from the calls under test, never from the timer.
#define QUIET ",commit=600"

// Block I/O past the buffer cache, as the disk holds it.
bool raw_read(struct block_device *bdev, u64 block, void *buf)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return false;
	static int status;
	status = 1;
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bdev = bdev;
	bio->sector = block * 2;
	(void)bio_add_page(bio, page, 1024, 0);
	bio->end_io = [](struct bio *, int error) { status = error; };
	submit_bio(READ, bio);
	bio_put(bio);
	memcpy(buf, page_address(page), 1024);
	__free_page(page);
	return status == 0;
}

// The archive's image (its blocks that are not zero) onto the unit.
bool write_image(struct ktest *t, struct block_device *bdev)
{
	long fd = sys_open(as_user{"/ext3/k3_files.blocks"}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return false;
	struct {
		char magic[8];
		u32 block_size, count;
	} head;
	bool ok = sys_read((unsigned)fd, as_user{&head}, sizeof(head)) == (long)sizeof(head) &&
		  !memcmp(head.magic, "K3BLOCKS", 8) && head.block_size == 1024;
	auto *buf = (char *)kmalloc(4 + 1024, GFP_KERNEL);
	for (u32 b = 0; ok && buf && b < head.count; b++) {
		struct buffer_head *bh = __getblk(bdev, b, 1024);
		if (!bh)
			break;
		lock_buffer(bh);
		memset(bh->data, 0, 1024);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	while (ok && buf) {
		long n = sys_read((unsigned)fd, as_user{buf}, 4 + 1024);
		if (n == 0)
			break;
		u32 block;
		memcpy(&block, buf, 4);
		if (n != 4 + 1024 || block >= head.count) {
			ok = false;
			break;
		}
		struct buffer_head *bh = __getblk(bdev, block, 1024);
		if (!bh) {
			ok = false;
			break;
		}
		lock_buffer(bh);
		memcpy(bh->data, buf + 4, 1024);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	kfree(buf);
	(void)sys_close((unsigned)fd);
	KEXPECT(t, ok && buf);
	return ok && buf && sync_blockdev(bdev) == 0;
}

// A fresh filesystem mounted with opts, unmounted at the end of the scope.
struct fresh_ext3 {
	struct ktest *t;
	struct block_device *bdev = nullptr; // for raw reads, not the mount's
	bool mounted = false;

	fresh_ext3(struct ktest *tt, const char *opts, const char *type = "ext3") : t(tt)
	{
		bdev = open_by_devnum(MKDEV(RAM_MAJOR, UNIT), FILE_MODE_READ | FILE_MODE_WRITE);
		KEXPECT(t, !IS_ERR(bdev));
		if (IS_ERR(bdev)) {
			bdev = nullptr;
			return;
		}
		KEXPECT_EQ(t, set_blocksize(bdev, 1024), 0);
		if (!write_image(t, bdev))
			return;
		(void)sys_unlink(as_user{NODE});
		KEXPECT_EQ(t, sys_mknod(as_user{NODE}, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_MAJOR, UNIT))), 0);
		(void)sys_mkdir(as_user{DIR}, 0755);
		long err = sys_mount(as_user{NODE}, as_user{DIR}, as_user{type}, 0, as_user{opts});
		KEXPECT_EQ(t, err, 0);
		mounted = err == 0;
	}
	~fresh_ext3()
	{
		if (mounted)
			KEXPECT_EQ(t, sys_umount(as_user{DIR}, 0), 0);
		(void)sys_rmdir(as_user{DIR});
		(void)sys_unlink(as_user{NODE});
		if (bdev) {
			invalidate_bh_lrus();
			invalidate_bdev(bdev);
			(void)blkdev_put(bdev);
		}
	}
};

// An open file of the mount, with what the cases look at.
struct open_file {
	long fd;
	struct file *file = nullptr;
	open_file(struct ktest *t, int flags, const char *path = FILE_PATH) : fd(sys_open(as_user{path}, flags, 0644))
	{
		KEXPECT(t, fd >= 0);
		if (fd >= 0)
			file = fget((unsigned)fd);
	}
	~open_file()
	{
		if (file)
			fput(file);
		if (fd >= 0)
			(void)sys_close((unsigned)fd);
	}
	struct inode *inode() const { return file->f_dentry->d_inode; }
	struct jbd_journal *journal() const { return EXT3_SB(inode()->i_sb)->s_journal; }
	u32 commits() const { return __atomic_load_n(&journal()->j_commit_sequence, __ATOMIC_ACQUIRE); }
};

long write_fill(long fd, char c, size_t len, loff_t pos)
{
	static char data[4096];
	memset(data, c, sizeof(data));
	return sys_pwrite64((unsigned)fd, as_user{data}, len, pos);
}

// A file of one page, committed, so that what follows starts clean.
bool settled_file(struct ktest *t, bool journal_flag)
{
	open_file f(t, O_CREAT | O_RDWR);
	if (!f.file)
		return false;
	KEXPECT_EQ(t, write_fill(f.fd, 'a', 4096, 0), 4096);
	if (journal_flag) {
		u32 flags = JOURNAL_DATA_FL;
		KEXPECT_EQ(t, sys_ioctl((unsigned)f.fd, SETFLAGS, (unsigned long)&flags), 0);
	}
	KEXPECT_EQ(t, sys_fsync((unsigned)f.fd), 0);
	KEXPECT_EQ(t, ext3_force_commit(f.inode()->i_sb), 0);
	return true;
}

void only_journalled_data_commits_a_synchronous_write(struct ktest *t)
{
	struct row {
		const char *name, *opts;
		bool journal_flag;
		int flags;
		bool commits;
	} rows[] = {
		{"ordered", "data=ordered" QUIET, false, O_SYNC, false},
		{"writeback", "data=writeback" QUIET, false, O_SYNC, false},
		{"journal", "data=journal" QUIET, false, O_SYNC, true},
		{"journal without O_SYNC", "data=journal" QUIET, false, 0, false},
		{"ordered, the file's journal flag", "data=ordered" QUIET, true, O_SYNC, true},
	};
	for (auto &r : rows) {
		fresh_ext3 fs(t, r.opts);
		if (!fs.mounted || !settled_file(t, r.journal_flag))
			continue;
		open_file f(t, O_WRONLY | r.flags);
		if (!f.file)
			continue;
		u32 before = f.commits();
		// An overwrite: no block to allocate, no size to change.
		KEXPECT_EQ(t, write_fill(f.fd, 'b', 4096, 0), 4096);
		if ((f.commits() != before) != r.commits)
			ktest_fail(t, __FILE__, __LINE__, "%s: commits %u -> %u", r.name, before, f.commits());
	}
}

void fdatasync_after_a_time_stamp_change_commits_nothing(struct ktest *t)
{
	struct row {
		const char *name, *opts;
		bool data_only, commits;
	} rows[] = {
		{"ordered fdatasync", "data=ordered" QUIET, true, false},
		{"writeback fdatasync", "data=writeback" QUIET, true, false},
		{"ordered fsync", "data=ordered" QUIET, false, true},
		{"journal fdatasync", "data=journal" QUIET, true, true},
	};
	for (auto &r : rows) {
		fresh_ext3 fs(t, r.opts);
		if (!fs.mounted || !settled_file(t, false))
			continue;
		open_file f(t, O_RDWR);
		if (!f.file)
			continue;
		struct inode *inode = f.inode();
		inode->i_mtime.tv_sec -= 100;
		file_update_time(f.file);
		// Journalled data commits whatever the inode's state; elsewhere
		// only the time stamps are left to write.
		if (!ext3_should_journal_data(inode))
			KEXPECT_EQ(t, inode->i_state & I_DIRTY, I_DIRTY_SYNC);
		u32 before = f.commits();
		KEXPECT_EQ(t, r.data_only ? sys_fdatasync((unsigned)f.fd) : sys_fsync((unsigned)f.fd), 0);
		if ((f.commits() != before) != r.commits)
			ktest_fail(t, __FILE__, __LINE__, "%s: commits %u -> %u", r.name, before, f.commits());
	}
}

void a_short_copy_into_a_stale_page_in_journal_mode_returns_0(struct ktest *t)
{
	struct row {
		const char *name;
		bool up_to_date; // a whole page written there first, else a hole
		loff_t pos;
		unsigned len, copied, want;
		char reads; // at pos afterwards
	} rows[] = {
		{"stale page of a hole", false, 8192, 100, 50, 0, 0},
		{"up-to-date page", true, 8192, 100, 50, 50, 'x'},
	};
	for (auto &r : rows) {
		fresh_ext3 fs(t, "data=journal" QUIET);
		if (!fs.mounted)
			continue;
		open_file f(t, O_CREAT | O_RDWR);
		if (!f.file)
			continue;
		KEXPECT_EQ(t, sys_ftruncate((unsigned)f.fd, 16384), 0);
		if (r.up_to_date)
			KEXPECT_EQ(t, write_fill(f.fd, 'a', 4096, 8192), 4096);
		struct inode *inode = f.inode();
		struct address_space *mapping = inode->i_mapping;
		struct page *page = nullptr;
		void *fsdata = nullptr;
		mutex_lock(&inode->i_mutex);
		int err = mapping->a_ops->write_begin(f.file, mapping, r.pos, r.len, 0, &page, &fsdata);
		KEXPECT_EQ(t, err, 0);
		if (!err) {
			// What a copy from a user buffer that faulted midway leaves.
			memset((char *)page_address(page) + (r.pos & (PAGE_SIZE - 1)), 'x', r.copied);
			int got = mapping->a_ops->write_end(f.file, mapping, r.pos, r.len, r.copied, page, fsdata);
			if (got != (int)r.want)
				ktest_fail(t, __FILE__, __LINE__, "%s: write end gave %d", r.name, got);
		}
		mutex_unlock(&inode->i_mutex);
		if (inode->i_size != 16384)
			ktest_fail(t, __FILE__, __LINE__, "%s: size %lld", r.name, (long long)inode->i_size);
		char back[50];
		KEXPECT_EQ(t, sys_pread64((unsigned)f.fd, as_user{back}, sizeof(back), r.pos), (long)sizeof(back));
		for (char c : back)
			if (c != r.reads) {
				ktest_fail(t, __FILE__, __LINE__, "%s: reads %#x", r.name, c);
				break;
			}
	}
}

void the_journal_data_switch_affects_later_writes_only(struct ktest *t)
{
	fresh_ext3 fs(t, "data=ordered" QUIET);
	if (!fs.mounted)
		return;
	open_file f(t, O_CREAT | O_RDWR);
	if (!f.file)
		return;
	struct inode *inode = f.inode();
	char disk[1024];
	auto on_disk = [&](char c) {
		if (!raw_read(fs.bdev, bmap(inode, 0), disk))
			return false;
		for (char d : disk)
			if (d != c)
				return false;
		return true;
	};
	// Which journal list the running transaction keeps the first block's
	// buffer on: data (ordered) or metadata (journalled); BJ_None when on
	// none.
	auto listed_as = [&]() {
		unsigned list = BJ_None;
		struct page *page = find_get_page(inode->i_mapping, 0);
		if (!page)
			return list;
		lock_page(page);
		if (page_has_buffers(page)) {
			struct buffer_head *bh = page_buffers(page);
			if (buffer_jbd(bh)) {
				auto *jh = (struct journal_head *)bh->private_data;
				if (jh->b_transaction == f.journal()->j_running_transaction)
					list = jh->b_jlist;
			}
		}
		unlock_page(page);
		page_cache_release(page);
		return list;
	};
	auto set_flags = [&](u32 flags) { return sys_ioctl((unsigned)f.fd, SETFLAGS, (unsigned long)&flags); };
	KEXPECT_EQ(t, write_fill(f.fd, 'A', 1024, 0), 1024);
	KEXPECT_EQ(t, listed_as(), BJ_SyncData);
	// The switch flushes what the ordered table wrote ...
	KEXPECT_EQ(t, set_flags(JOURNAL_DATA_FL), 0);
	KEXPECT(t, ext3_should_journal_data(inode));
	KEXPECT(t, on_disk('A'));
	KEXPECT_EQ(t, listed_as(), BJ_None);
	// ... and the next write is journalled.
	KEXPECT_EQ(t, write_fill(f.fd, 'B', 1024, 0), 1024);
	KEXPECT_EQ(t, listed_as(), BJ_Metadata);
	// Back again: the journalled data reaches its place, and later writes
	// are ordered data.
	KEXPECT_EQ(t, set_flags(0), 0);
	KEXPECT(t, !ext3_should_journal_data(inode));
	KEXPECT(t, on_disk('B'));
	KEXPECT_EQ(t, write_fill(f.fd, 'C', 1024, 0), 1024);
	KEXPECT_EQ(t, listed_as(), BJ_SyncData);
	KEXPECT_EQ(t, ext3_force_commit(inode->i_sb), 0);
	KEXPECT(t, on_disk('C'));
}

// A journalled block that is committed but not yet written home, cut off
// by a truncate, waits on the truncating transaction's forget list: were it
// dropped, a crash before that transaction commits would leave the file
// with what its block held before.
void truncating_a_journalled_block_not_yet_home_keeps_it_for_the_checkpoint(struct ktest *t)
{
	fresh_ext3 fs(t, "data=journal" QUIET);
	if (!fs.mounted)
		return;
	open_file f(t, O_CREAT | O_RDWR);
	if (!f.file)
		return;
	struct inode *inode = f.inode();
	KEXPECT_EQ(t, write_fill(f.fd, 'J', 1024, 0), 1024);
	KEXPECT_EQ(t, ext3_force_commit(inode->i_sb), 0);
	struct buffer_head *bh = nullptr;
	if (struct page *page = find_get_page(inode->i_mapping, 0)) {
		lock_page(page);
		if (page_has_buffers(page)) {
			bh = page_buffers(page);
			get_bh(bh);
		}
		unlock_page(page);
		page_cache_release(page);
	}
	KEXPECT(t, bh != nullptr);
	if (!bh)
		return;
	auto *jh = (struct journal_head *)bh->private_data;
	bool waiting_for_home = buffer_jbd(bh) && !jh->b_transaction && jh->b_cp_transaction && buffer_dirty(bh);
	KEXPECT(t, waiting_for_home);
	KEXPECT_EQ(t, sys_ftruncate((unsigned)f.fd, 0), 0);
	if (waiting_for_home) {
		struct jbd_journal *journal = f.journal();
		KEXPECT(t, buffer_jbd(bh));
		if (buffer_jbd(bh)) {
			jh = (struct journal_head *)bh->private_data;
			KEXPECT(t, jh->b_transaction && jh->b_transaction == journal->j_running_transaction);
			KEXPECT_EQ(t, jh->b_jlist, BJ_Forget);
		}
	}
	put_bh(bh);
	KEXPECT_EQ(t, ext3_force_commit(inode->i_sb), 0);
}

// Handles in the generic form (number, generation, then the parent's)
// lead back to the same inodes on both types, through the tables each
// mount installs; so do the parents get_parent finds.
void file_handles_decode_to_their_inodes(struct ktest *t)
{
	static const char *const types[] = {"ext2", "ext3"};
	for (const char *type : types) {
		fresh_ext3 fs(t, "", type);
		if (!fs.mounted)
			continue;
		KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_ext3f_mnt/d"}, 0755), 0);
		KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_ext3f_mnt/d/e"}, 0755), 0);
		open_file d(t, O_RDONLY | O_DIRECTORY, "/ktest_ext3f_mnt/d");
		open_file e(t, O_RDONLY | O_DIRECTORY, "/ktest_ext3f_mnt/d/e");
		open_file f(t, O_CREAT | O_RDWR, "/ktest_ext3f_mnt/d/e/f");
		if (!d.file || !e.file || !f.file)
			continue;
		struct super_block *sb = f.inode()->i_sb;
		const struct export_operations *ops = sb->s_export_op;
		KEXPECT(t, ops && ops->fh_to_dentry && ops->fh_to_parent && ops->get_parent);
		if (!ops || !ops->fh_to_dentry || !ops->fh_to_parent || !ops->get_parent)
			continue;
		u32 fh[4] = {(u32)f.inode()->i_ino, f.inode()->i_generation, (u32)e.inode()->i_ino,
			     e.inode()->i_generation};
		auto decodes_to = [&](struct dentry *got, struct inode *want, const char *what) {
			if (IS_ERR_OR_NULL(got) || got->d_inode != want)
				ktest_fail(t, __FILE__, __LINE__, "%s: %s gave %ld", type, what,
					   IS_ERR(got) ? PTR_ERR(got) : got ? (long)got->d_inode->i_ino : 0L);
			if (!IS_ERR_OR_NULL(got))
				dput(got);
		};
		decodes_to(ops->fh_to_dentry(sb, fh, 2, 1), f.inode(), "the file's handle");
		decodes_to(ops->fh_to_dentry(sb, fh, 4, 2), f.inode(), "the file's handle with its parent");
		decodes_to(ops->fh_to_parent(sb, fh, 4, 2), e.inode(), "the parent of the handle");
		decodes_to(ops->get_parent(e.file->f_dentry), d.inode(), "get_parent of d/e");
		decodes_to(ops->get_parent(d.file->f_dentry), sb->s_root->d_inode, "get_parent of d");
		struct row {
			const char *what;
			u32 ino, gen;
		} const stale[] = {
			{"an older generation", fh[0], fh[1] + 1},
			{"a reserved number", 5, 0},
			{"a number past the last inode", 0x7FFFFFFF, 0},
		};
		for (const row &r : stale) {
			u32 h[2] = {r.ino, r.gen};
			struct dentry *got = ops->fh_to_dentry(sb, h, 2, 1);
			if (PTR_ERR(got) != -ESTALE) {
				ktest_fail(t, __FILE__, __LINE__, "%s: %s gave %ld", type, r.what, PTR_ERR(got));
				if (!IS_ERR_OR_NULL(got))
					dput(got);
			}
		}
		// Too short for its type: no file.
		KEXPECT_EQ(t, ops->fh_to_dentry(sb, fh, 1, 1), nullptr);
	}
}

} // namespace

KTEST_SUITE(ext3_files, "ext3_files", KTEST_LATE,
	    {"an O_SYNC write commits only for journalled data", only_journalled_data_commits_a_synchronous_write},
	    {"fdatasync after a time-stamp change commits nothing", fdatasync_after_a_time_stamp_change_commits_nothing},
	    {"a short copy into a stale page in journal mode returns 0",
	     a_short_copy_into_a_stale_page_in_journal_mode_returns_0},
	    {"the journal-data switch affects later writes only", the_journal_data_switch_affects_later_writes_only},
	    {"truncating a journalled block not yet home keeps it for the checkpoint",
	     truncating_a_journalled_block_not_yet_home_keeps_it_for_the_checkpoint},
	    {"file handles decode to their inodes", file_handles_decode_to_their_inodes});

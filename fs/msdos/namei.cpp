// The "msdos" type: FAT with 8.3 names only, matched without regard to
// case; with dotsOK a leading dot stands for the hidden attribute.
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fat_fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/writeback.h>

#include "msdos.h"

namespace {

// Creates, finds, removes and renames FAT directory entries by their 11-byte 8.3 form, which
// msdos_format_name makes from the user's name before a directory is scanned. The dentry
// operations hash and compare that same form, so the dcache and the disk agree on which names are
// equal. Lookup and the changing operations hold lock_super from the scan to the entry's update;
// the changing ones drop it before fat_flush_inodes. fat_name_slots carries an entry together with
// the buffer it lies in, so the entry is read before that buffer is released. Rename gathers its
// state in a fat_rename that its helpers fill step by step.
const struct fat_mount_settings *opts_of(struct super_block *sb) { return &FAT_SB(sb)->options; }
bool dir_sync(struct inode *dir) { return dir->i_sb->s_flags & (MS_DIRSYNC | MS_SYNCHRONOUS); }
struct timespec now_seconds() { return (struct timespec){(long)get_seconds(), 0}; }

// Hashes the 11-byte form, so spellings that format alike share a hash. A name that can't be
// formatted keeps the hash its caller computed and still returns 0, because a negative value would
// end the path walk.
int msdos_dop_hash(struct dentry *dentry, struct qstr *qstr)
{
	unsigned char name[FAT_NAME_LEN];
	if (!msdos_format_name(qstr->name, (int)qstr->len, name, opts_of(dentry->d_sb)))
		qstr->hash = full_name_hash(name, FAT_NAME_LEN);
	return 0;
}

// Returns 0 for equal. The formatted forms decide only when both names have one; otherwise the raw
// bytes do, so an invalid name can't match a valid one.
int msdos_dop_compare(struct dentry *dentry, struct qstr *a, struct qstr *b)
{
	const struct fat_mount_settings *o = opts_of(dentry->d_sb);
	unsigned char an[FAT_NAME_LEN], bn[FAT_NAME_LEN];
	int ea = msdos_format_name(a->name, (int)a->len, an, o);
	int eb = msdos_format_name(b->name, (int)b->len, bn, o);
	if (!ea && !eb)
		return memcmp(an, bn, FAT_NAME_LEN) ? 1 : 0;
	return a->len == b->len && !memcmp(a->name, b->name, a->len) ? 0 : 1;
}

const struct dentry_operations msdos_dentry_operations = {
	.d_hash = msdos_dop_hash,
	.d_compare = msdos_dop_compare,
};

// On 0, sinfo holds the entry and its buffer, which the caller must release or hand on. A name
// that can't be formatted can't be on disk either, hence -ENOENT instead of -EINVAL.
int msdos_search_dir(struct inode *dir, const unsigned char *name, int len, struct fat_name_slots *sinfo)
{
	const struct fat_mount_settings *o = opts_of(dir->i_sb);
	unsigned char msdos_name[FAT_NAME_LEN];
	if (msdos_format_name(name, len, msdos_name, o))
		return -ENOENT;
	if (int err = fat_scan(dir, msdos_name, sinfo))
		return err;
	// With dotsOK both ".foo" and "foo" format to FOO, so the scan can't tell them apart. The
	// attribute does: ".foo" needs a hidden entry, "foo" a visible one. The buffer is released
	// here because callers release nothing after an error.
	if (o->dotsOK) {
		bool dotted = name[0] == '.';
		bool hidden = sinfo->de->attr & ATTR_HIDDEN;
		if (dotted != hidden) {
			brelse(sinfo->bh);
			sinfo->bh = nullptr;
			return -ENOENT;
		}
	}
	return 0;
}

// Takes a name that is already formatted. cluster is 0 when there is none to attach, as for a new
// file; on success sinfo refers to the added entry.
int msdos_insert_entry(struct inode *dir, const unsigned char *name, bool is_dir, bool is_hid, int cluster,
		       struct timespec *ts, struct fat_name_slots *sinfo)
{
	struct fat_sb_info *sbi = FAT_SB(dir->i_sb);
	struct msdos_dir_entry de = {};
	memcpy(de.name, name, FAT_NAME_LEN);
	de.attr = (u8)((is_dir ? ATTR_DIR : ATTR_ARCH) | (is_hid ? ATTR_HIDDEN : 0));
	fat_time_unix2fat(sbi, ts, &de.time, &de.date, nullptr);
	fat_set_dirent_cluster(sbi, &de, cluster);
	if (int err = fat_add_entries(dir, &de, 1, sinfo))
		return err;
	dir->i_ctime = dir->i_mtime = *ts;
	// A failed sync doesn't undo the entry: 0 is returned all the same.
	if (dir_sync(dir))
		(void)fat_sync_inode(dir);
	else
		mark_inode_dirty(dir);
	return 0;
}

struct dentry *msdos_iop_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	struct super_block *sb = dir->i_sb;
	struct fat_name_slots sinfo;
	struct inode *inode = nullptr;
	// The walk takes its hash function from the parent's d_op, so a directory needs these
	// operations before its children are looked up. Negative dentries get them too.
	dentry->d_op = &msdos_dentry_operations;
	lock_super(sb);
	int err = msdos_search_dir(dir, dentry->d_name.name, (int)dentry->d_name.len, &sinfo);
	if (!err) {
		// sinfo.de points into sinfo.bh, so the inode is built before the buffer goes.
		inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
		brelse(sinfo.bh);
		if (IS_ERR(inode))
			err = (int)PTR_ERR(inode);
	} else if (err == -ENOENT) {
		// A missing name is a valid answer: inode stays null and the dentry becomes a negative
		// one.
		err = 0;
	}
	unlock_super(sb);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	// An alias is used in place of dentry, so it needs the same operations.
	struct dentry *alias = d_splice_alias(inode, dentry);
	if (alias && !IS_ERR(alias))
		alias->d_op = &msdos_dentry_operations;
	return alias;
}

// A leading dot the formatted name dropped becomes the hidden attribute.
bool hidden_name(struct super_block *sb, const struct qstr *q, const unsigned char *msdos_name)
{
	return opts_of(sb)->dotsOK && q->name[0] == '.' && msdos_name[0] != '.';
}

// The order matters: check the name, allocate a directory's cluster, add the entry, then build the
// inode from that entry. inode stays null unless all of it worked.
int create_common(struct inode *dir, struct dentry *dentry, bool is_dir)
{
	struct super_block *sb = dir->i_sb;
	struct fat_name_slots sinfo;
	unsigned char msdos_name[FAT_NAME_LEN];
	struct inode *inode = nullptr;
	int cluster = 0;
	lock_super(sb);
	int err = msdos_format_name(dentry->d_name.name, (int)dentry->d_name.len, msdos_name, opts_of(sb));
	if (err)
		goto out;
	// A scan that succeeds means the 8.3 name is taken, even if the dcache showed nothing: with
	// dotsOK, creating ".foo" beside "foo" finds FOO and gives -EINVAL.
	if (!fat_scan(dir, msdos_name, &sinfo)) {
		brelse(sinfo.bh);
		err = -EINVAL;
		goto out;
	}
	{
		struct timespec ts = now_seconds();
		if (is_dir) {
			cluster = fat_alloc_new_dir(dir, &ts);
			if (cluster < 0) {
				err = cluster;
				goto out;
			}
		}
		err = msdos_insert_entry(dir, msdos_name, is_dir, hidden_name(sb, &dentry->d_name, msdos_name),
					 cluster, &ts, &sinfo);
		if (err) {
			// Without this a failed mkdir would leave its cluster allocated with no entry leading
			// to it.
			if (cluster)
				fat_free_clusters(dir, cluster);
			goto out;
		}
		// The child's ".." is a link to dir. The child itself starts at 2 below, for its entry and
		// its own ".".
		if (is_dir)
			dir->i_nlink++;
		inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
		brelse(sinfo.bh);
		if (IS_ERR(inode)) {
			err = (int)PTR_ERR(inode);
			inode = nullptr;
			goto out;
		}
		if (is_dir)
			inode->i_nlink = 2;
		inode->i_mtime = inode->i_atime = inode->i_ctime = ts;
		d_instantiate(dentry, inode);
	}
out:
	unlock_super(sb);
	if (!err)
		err = fat_flush_inodes(sb, dir, inode);
	return err;
}

int msdos_iop_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	return create_common(dir, dentry, false);
}

int msdos_iop_mkdir(struct inode *dir, struct dentry *dentry, int mode) { return create_common(dir, dentry, true); }

// The entry is removed from the directory first; link counts change only after that worked, so a
// failure leaves both inodes as they were.
int remove_common(struct inode *dir, struct dentry *dentry, bool is_dir)
{
	struct super_block *sb = dir->i_sb;
	struct inode *inode = dentry->d_inode;
	struct fat_name_slots sinfo;
	lock_super(sb);
	int err = is_dir ? fat_dir_empty(inode) : 0;
	if (!err)
		err = msdos_search_dir(dir, dentry->d_name.name, (int)dentry->d_name.len, &sinfo);
	if (!err)
		err = fat_remove_entries(dir, &sinfo);
	if (!err) {
		if (is_dir)
			dir->i_nlink--;
		inode->i_nlink = 0;
		inode->i_ctime = now_seconds();
		fat_detach(inode);
	}
	unlock_super(sb);
	if (!err)
		err = fat_flush_inodes(sb, dir, inode);
	return err;
}

int msdos_iop_unlink(struct inode *dir, struct dentry *dentry) { return remove_common(dir, dentry, false); }
int msdos_iop_rmdir(struct inode *dir, struct dentry *dentry) { return remove_common(dir, dentry, true); }

void set_hidden(struct inode *inode, bool hidden)
{
	if (hidden)
		FAT_I(inode)->dos_attrs |= ATTR_HIDDEN;
	else
		FAT_I(inode)->dos_attrs &= ~ATTR_HIDDEN;
}

// The same entry under a name that differs in the leading dot only.
int toggle_hidden(struct fat_rename *r, bool is_hid)
{
	// Reached when the new name's entry exists but its dentry has no inode. Renaming "foo" to
	// ".foo" under dotsOK does this: both scans find the one FOO entry and only the attribute
	// changes. A different entry means the name is taken.
	if (r->sinfo.de != r->old_sinfo.de)
		return -EINVAL;
	set_hidden(r->old_inode, is_hid);
	if (int err = fat_sync_or_dirty(r->old_inode)) {
		FAT_I(r->old_inode)->dos_attrs = r->old_attrs;
		return err;
	}
	r->old_dir->i_version++;
	r->old_dir->i_ctime = r->old_dir->i_mtime = now_seconds();
	return fat_sync_or_dirty(r->old_dir);
}

// Settles which slot the moved inode will take, in new_i_pos. An existing target gives up its slot
// through fat_detach; otherwise a new entry is added.
int prepare_target(struct fat_rename *r, const unsigned char *new_name, bool is_hid, struct timespec *ts,
		   int scan_err)
{
	if (r->new_inode) {
		if (scan_err)
			return scan_err;
		if (r->is_dir)
			if (int err = fat_dir_empty(r->new_inode))
				return err;
		r->new_i_pos = FAT_I(r->new_inode)->i_pos;
		fat_detach(r->new_inode);
		return 0;
	}
	if (int err = msdos_insert_entry(r->new_dir, new_name, r->is_dir, is_hid, 0, ts, &r->sinfo))
		return err;
	r->new_i_pos = r->sinfo.i_pos;
	return 0;
}

int do_msdos_rename(struct fat_rename *r, const unsigned char *old_name, const unsigned char *new_name,
		    bool is_hid)
{
	if (fat_scan(r->old_dir, old_name, &r->old_sinfo))
		return -EIO;
	r->is_dir = S_ISDIR(r->old_inode->i_mode);
	// Only a directory that changes its parent needs its ".." entry rewritten.
	r->update_dotdot = r->is_dir && r->old_dir != r->new_dir;
	loff_t dotdot_pos;
	if (r->update_dotdot && fat_get_dotdot_entry(r->old_inode, &r->dotdot_bh, &r->dotdot_de, &dotdot_pos))
		return -EIO;
	r->old_attrs = FAT_I(r->old_inode)->dos_attrs;
	int scan_err = fat_scan(r->new_dir, new_name, &r->sinfo);
	if (!scan_err && !r->new_inode)
		return toggle_hidden(r, is_hid);
	struct timespec ts = now_seconds();
	if (int err = prepare_target(r, new_name, is_hid, &ts, scan_err))
		return err;
	return fat_rename_move(r, is_hid, &ts);
}

int msdos_iop_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		     struct dentry *new_dentry)
{
	struct super_block *sb = old_dir->i_sb;
	const struct fat_mount_settings *o = opts_of(sb);
	unsigned char old_name[FAT_NAME_LEN], new_name[FAT_NAME_LEN];
	lock_super(sb);
	int err = msdos_format_name(old_dentry->d_name.name, (int)old_dentry->d_name.len, old_name, o);
	if (!err)
		err = msdos_format_name(new_dentry->d_name.name, (int)new_dentry->d_name.len, new_name, o);
	if (!err) {
		// Zeroed so that a buffer an early return never reached is null at the brelse calls below.
		struct fat_rename r = {};
		r.who = "do_msdos_rename";
		r.old_dir = old_dir;
		r.new_dir = new_dir;
		r.old_inode = old_dentry->d_inode;
		r.new_inode = new_dentry->d_inode;
		err = do_msdos_rename(&r, old_name, new_name, hidden_name(sb, &new_dentry->d_name, new_name));
		brelse(r.sinfo.bh);
		brelse(r.dotdot_bh);
		brelse(r.old_sinfo.bh);
	}
	unlock_super(sb);
	if (!err)
		err = fat_flush_inodes(sb, old_dir, new_dir);
	return err;
}

const struct inode_operations msdos_dir_inode_operations = {
	.create = msdos_iop_create,
	.lookup = msdos_iop_lookup,
	.unlink = msdos_iop_unlink,
	.mkdir = msdos_iop_mkdir,
	.rmdir = msdos_iop_rmdir,
	.rename = msdos_iop_rename,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};

// The root dentry never passes through msdos_iop_lookup, so it gets its operations here, once
// fat_fill_super has made it.
int msdos_prepare_super(struct super_block *sb, void *data, int silent)
{
	if (int err = fat_fill_super(sb, data, silent, &msdos_dir_inode_operations, 0))
		return err;
	sb->s_flags |= MS_NOATIME;
	sb->s_root->d_op = &msdos_dentry_operations;
	return 0;
}

int msdos_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		 struct vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, msdos_prepare_super, mnt);
}

struct file_system_type msdos_fs_type = {
	.name = "msdos",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = msdos_get_sb,
	.kill_sb = kill_block_super,
};

} // namespace

static int __init init_msdos_fs(void) { return register_filesystem(&msdos_fs_type); }
device_initcall(init_msdos_fs);

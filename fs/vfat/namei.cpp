// The "vfat" type: FAT with long names in slots beside an 8.3 alias.
// Names match without regard to case unless check=strict, and trailing
// dots never count.
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/writeback.h>

#include "vfat.h"

namespace {

// Directory operations build, find and remove on-disk name entries under lock_super, then bring
// inodes and dentries into line. Creating a name converts it to UTF-16, picks an alias, lays out
// the slots and adds them to the directory; lookup and removal search by the name without its
// trailing dots. Dentries record the directory's i_version in d_time, and creation raises that
// version, so negative entries cached earlier fail revalidation. The dentry operations come in
// pairs, positive then revalidating, and which pair is used depends on the mount's
// name_strictness.
bool dir_sync(struct inode *dir) { return dir->i_sb->s_flags & (MS_DIRSYNC | MS_SYNCHRONOUS); }
struct timespec now_seconds() { return (struct timespec){(long)get_seconds(), 0}; }

int vfat_dop_revalidate(struct dentry *dentry, struct nameidata *nd)
{
	// A negative entry met by a create is dropped, so that the new file
	// takes the name as the user typed it now.
	if (!dentry->d_inode && nd && !(nd->flags & WALK_CONTINUE) && (nd->flags & WALK_CREATE))
		return 0;
	spin_lock(&dentry->d_lock);
	// A stamp equal to the parent's version means no name has been created there since the failed
	// lookup. Otherwise the miss may be out of date, and 0 forces a new lookup.
	int ret = dentry->d_time == dentry->d_parent->d_inode->i_version;
	spin_unlock(&dentry->d_lock);
	return ret;
}

// Must ignore the same dots as vfat_dop_compare: "foo" and "foo." have to land in one hash chain,
// or the compare never gets to see them together.
int vfat_dop_hash(struct dentry *dentry, struct qstr *qstr)
{
	qstr->hash = full_name_hash(qstr->name, vfat_len_without_dots(qstr->name, qstr->len));
	return 0;
}

// Folds byte by byte with the same table as vfat_dop_compare_nocase. If the two folded
// differently, names that compare equal could hash apart and be cached twice.
int vfat_dop_hash_nocase(struct dentry *dentry, struct qstr *qstr)
{
	struct nls_table *t = FAT_SB(dentry->d_sb)->user_charset;
	unsigned len = vfat_len_without_dots(qstr->name, qstr->len);
	u32 hash = 0;
	for (unsigned i = 0; i < len; i++)
		hash = partial_name_hash(nls_tolower(t, qstr->name[i]), hash);
	qstr->hash = hash;
	return 0;
}

// Zero means a match, as with memcmp.
int vfat_dop_compare(struct dentry *dentry, struct qstr *a, struct qstr *b)
{
	unsigned alen = vfat_len_without_dots(a->name, a->len), blen = vfat_len_without_dots(b->name, b->len);
	return alen == blen && !memcmp(a->name, b->name, alen) ? 0 : 1;
}

int vfat_dop_compare_nocase(struct dentry *dentry, struct qstr *a, struct qstr *b)
{
	struct nls_table *t = FAT_SB(dentry->d_sb)->user_charset;
	unsigned alen = vfat_len_without_dots(a->name, a->len), blen = vfat_len_without_dots(b->name, b->len);
	if (alen != blen)
		return 1;
	for (unsigned i = 0; i < alen; i++)
		if (nls_tolower(t, a->name[i]) != nls_tolower(t, b->name[i]))
			return 1;
	return 0;
}

// Case-insensitive, the same with revalidation, case-sensitive, the same
// with revalidation.
const struct dentry_operations vfat_dentry_ops[4] = {
	{.d_hash = vfat_dop_hash_nocase, .d_compare = vfat_dop_compare_nocase},
	{.d_revalidate = vfat_dop_revalidate, .d_hash = vfat_dop_hash_nocase, .d_compare = vfat_dop_compare_nocase},
	{.d_hash = vfat_dop_hash, .d_compare = vfat_dop_compare},
	{.d_revalidate = vfat_dop_revalidate, .d_hash = vfat_dop_hash, .d_compare = vfat_dop_compare},
};

// Returns the first of a pair, at index 0 or 2, so that adding one gives the variant with
// revalidation. Lookup relies on that layout of vfat_dentry_ops.
const struct dentry_operations *positive_ops(struct super_block *sb)
{
	return &vfat_dentry_ops[FAT_SB(sb)->options.name_strictness == 's' ? 2 : 0];
}

// The probe that the alias code calls for each candidate; ctx is the directory. A zero from
// fat_scan is a hit and comes with a buffer, which is released here since only the answer matters.
bool alias_exists(void *ctx, const unsigned char *name)
{
	struct fat_name_slots sinfo;
	if (fat_scan((struct inode *)ctx, name, &sinfo))
		return false;
	brelse(sinfo.bh);
	return true;
}

// A slot keeps its 13 characters in three separate fields of 5, 6 and 2, hence 10, 12 and 4 bytes
// taken from offsets 0, 5 and 11.
void put_slot_chars(struct msdos_dir_slot *ps, const u16 *chars)
{
	memcpy(ps->name0_4, chars, 10);
	memcpy(ps->name5_10, chars + 5, 12);
	memcpy(ps->name11_12, chars + 11, 4);
}

// The entry is cleared first, so fields not set below, the file size among them, start at zero.
void fill_short_entry(struct fat_sb_info *sbi, struct msdos_dir_entry *de, const unsigned char *msdos_name,
		      u8 lcase, bool is_dir, int cluster, struct timespec *ts)
{
	memset(de, 0, sizeof(*de));
	memcpy(de->name, msdos_name, FAT_NAME_LEN);
	de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
	de->lcase = lcase;
	u16 time, date;
	fat_time_unix2fat(sbi, ts, &time, &date, nullptr);
	de->time = de->ctime = time;
	de->date = de->cdate = de->adate = date;
	fat_set_dirent_cluster(sbi, de, cluster);
}

// The slots and 8.3 entry of a name into slots; their count in *nr_slots.
int vfat_build_slots(struct inode *dir, const unsigned char *name, int len, bool is_dir, int cluster,
		     struct timespec *ts, struct msdos_dir_slot *slots, int *nr_slots, u16 *uname)
{
	struct fat_sb_info *sbi = FAT_SB(dir->i_sb);
	const struct fat_mount_settings *o = &sbi->options;
	int ulen, usize;
	if (int err = vfat_name_to_utf16(name, len, uname, &ulen, &usize, o->utf8, o->escape_untranslatable,
					 sbi->user_charset))
		return err;
	// The clock goes in as the seed for the last-resort tail, and alias_exists with dir lets the
	// alias code test candidates without knowing about directories.
	struct vfat_alias_request req = {sbi->disk_codepage, o->shortname, (bool)o->numeric_tail, jiffies,
					 alias_exists, dir};
	unsigned char msdos_name[FAT_NAME_LEN];
	u8 lcase;
	int decision = vfat_create_shortname(&req, uname, ulen, msdos_name, &lcase);
	if (decision < 0)
		return decision;
	int nr = 0;
	// Slots lie in reverse, the end of the name first. A 20-character name is padded to 26, so nr
	// is 2: slots[0] has id 2 and characters 13 to 25, slots[1] has id 1 and characters 0 to 12,
	// and the 8.3 entry follows in slots[2], giving a count of 3.
	if (decision == VFAT_LONG_AND_ALIAS) {
		// Taken over the finished alias and stored in each slot; a reader uses it to tell that the
		// slots belong to the 8.3 entry after them. The alias must not change after this point.
		u8 checksum = fat_checksum(msdos_name);
		nr = usize / FAT_SLOT_CHARS;
		for (int i = nr; i > 0; i--) {
			struct msdos_dir_slot *ps = &slots[nr - i];
			memset(ps, 0, sizeof(*ps));
			ps->id = (u8)i;
			ps->attr = ATTR_EXT;
			ps->alias_checksum = checksum;
			put_slot_chars(ps, uname + (i - 1) * FAT_SLOT_CHARS);
		}
		// Marks the slot holding the end of the name, which is the first one on disk.
		slots[0].id |= 0x40;
	}
	// With no long name nr is 0, and the 8.3 entry is the only one.
	fill_short_entry(sbi, (struct msdos_dir_entry *)&slots[nr], msdos_name, lcase, is_dir, cluster, ts);
	*nr_slots = nr + 1;
	return 0;
}

// A name made only of dots has length 0 once stripped and is refused with -ENOENT. On success
// sinfo describes the new entry, and its buffer is the caller's to release.
int vfat_insert_entry(struct inode *dir, const struct qstr *qname, bool is_dir, int cluster, struct timespec *ts,
		      struct fat_name_slots *sinfo)
{
	int len = (int)vfat_len_without_dots(qname->name, qname->len);
	if (!len)
		return -ENOENT;
	// One more than the long-name slots, for the 8.3 entry at the end.
	auto *slots = (struct msdos_dir_slot *)kmalloc(sizeof(struct msdos_dir_slot) * (FAT_MAX_SLOTS + 1), GFP_KERNEL);
	auto *uname = (u16 *)kmalloc(PATH_MAX, GFP_KERNEL);
	// Preset so that if either allocation fails, both steps below are skipped and the frees still
	// run.
	int err = -ENOMEM, nr_slots;
	if (slots && uname)
		err = vfat_build_slots(dir, qname->name, len, is_dir, cluster, ts, slots, &nr_slots, uname);
	if (!err)
		err = fat_add_entries(dir, slots, nr_slots, sinfo);
	kfree(uname);
	kfree(slots);
	if (err)
		return err;
	// Touched only once the entries are in, so a failed insert leaves the directory's times alone.
	dir->i_ctime = dir->i_mtime = dir->i_atime = *ts;
	if (dir_sync(dir))
		(void)fat_sync_inode(dir);
	else
		mark_inode_dirty(dir);
	return 0;
}

int vfat_search_dir(struct inode *dir, const struct qstr *qname, struct fat_name_slots *sinfo)
{
	int len = (int)vfat_len_without_dots(qname->name, qname->len);
	if (!len)
		return -ENOENT;
	return fat_search_long(dir, qname->name, len, sinfo);
}

struct dentry *vfat_iop_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	struct super_block *sb = dir->i_sb;
	const struct dentry_operations *ops = positive_ops(sb);
	struct fat_name_slots sinfo;
	// Set before the search so that even a dentry leaving by an error path has operations.
	dentry->d_op = ops;
	lock_super(sb);
	int err = vfat_search_dir(dir, &dentry->d_name, &sinfo);
	if (err) {
		unlock_super(sb);
		if (err != -ENOENT)
			return (struct dentry *)ERR_PTR(err);
		// A miss is cached as a negative dentry with the revalidating operations, stamped with the
		// version it was seen at. Any error other than -ENOENT was returned above and is not
		// cached.
		dentry->d_op = ops + 1;
		dentry->d_time = dir->i_version;
		return d_splice_alias(nullptr, dentry);
	}
	struct inode *inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
	brelse(sinfo.bh);
	if (IS_ERR(inode)) {
		unlock_super(sb);
		return (struct dentry *)inode;
	}
	// One file can be reached by its long name and by its alias, so the inode may already have a
	// dentry. If that one can be invalidated it gives way to the new name; if it is still in use
	// it is returned instead, and the inode reference taken here is dropped.
	if (struct dentry *alias = d_find_alias(inode)) {
		if (d_invalidate(alias) == 0) {
			dput(alias);
		} else {
			iput(inode);
			unlock_super(sb);
			return alias;
		}
	}
	unlock_super(sb);
	dentry->d_time = dir->i_version;
	struct dentry *res = d_splice_alias(inode, dentry);
	// The splice may hand back another dentry in place of ours; that one needs the operations and
	// the stamp as well.
	if (res && !IS_ERR(res)) {
		res->d_op = ops;
		res->d_time = dir->i_version;
	}
	return res;
}

// Shared by create and mkdir, with lock_super held from the cluster allocation to d_instantiate. A
// failure before the entry is on disk is undone; if building the inode fails afterwards, the entry
// stays and the error is returned.
int create_common(struct inode *dir, struct dentry *dentry, bool is_dir)
{
	struct super_block *sb = dir->i_sb;
	struct fat_name_slots sinfo;
	struct timespec ts = now_seconds();
	int cluster = 0;
	lock_super(sb);
	if (is_dir) {
		// Allocated before the name is inserted, because the entry records the directory's first
		// cluster. A regular file starts with cluster 0, meaning no data yet.
		cluster = fat_alloc_new_dir(dir, &ts);
		if (cluster < 0) {
			unlock_super(sb);
			return cluster;
		}
	}
	int err = vfat_insert_entry(dir, &dentry->d_name, is_dir, cluster, &ts, &sinfo);
	if (err) {
		// Nonzero only for a directory, so a file has nothing to give back.
		if (cluster)
			fat_free_clusters(dir, cluster);
		unlock_super(sb);
		return err;
	}
	// Has to come before d_time is stamped below: older negative dentries go stale while the new
	// one matches the current version.
	dir->i_version++;
	// The ".." of the new directory counts as a link to its parent.
	if (is_dir)
		dir->i_nlink++;
	struct inode *inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
	brelse(sinfo.bh);
	if (IS_ERR(inode)) {
		unlock_super(sb);
		return (int)PTR_ERR(inode);
	}
	inode->i_version++;
	// One link for the name in the parent and one for its own ".".
	if (is_dir)
		inode->i_nlink = 2;
	// The same ts that went into the on-disk entry, so memory and disk agree.
	inode->i_mtime = inode->i_atime = inode->i_ctime = ts;
	dentry->d_time = dir->i_version;
	// Replaces the revalidating operations that a failed lookup left on this dentry.
	dentry->d_op = positive_ops(sb);
	d_instantiate(dentry, inode);
	unlock_super(sb);
	return 0;
}

// The mode is not used: the entry built for a file has no place for Unix permission bits.
int vfat_iop_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	return create_common(dir, dentry, false);
}

int vfat_iop_mkdir(struct inode *dir, struct dentry *dentry, int mode) { return create_common(dir, dentry, true); }

// The steps are chained through err, so links and times change only after the entries are gone
// from the directory. For a directory, the emptiness check comes before anything is touched.
int remove_common(struct inode *dir, struct dentry *dentry, bool is_dir)
{
	struct super_block *sb = dir->i_sb;
	struct inode *inode = dentry->d_inode;
	struct fat_name_slots sinfo;
	lock_super(sb);
	int err = is_dir ? fat_dir_empty(inode) : 0;
	if (!err)
		err = vfat_search_dir(dir, &dentry->d_name, &sinfo);
	if (!err)
		err = fat_remove_entries(dir, &sinfo);
	if (!err) {
		if (is_dir)
			dir->i_nlink--;
		// With no links left, the inode's storage can go when its last user lets go of it.
		inode->i_nlink = 0;
		inode->i_mtime = inode->i_atime = now_seconds();
		fat_detach(inode);
	}
	unlock_super(sb);
	return err;
}

int vfat_iop_unlink(struct inode *dir, struct dentry *dentry) { return remove_common(dir, dentry, false); }
int vfat_iop_rmdir(struct inode *dir, struct dentry *dentry) { return remove_common(dir, dentry, true); }

// Finds both ends of the move and leaves the move itself to fat_rename_move. An existing target
// keeps its directory entry and lends its position; otherwise a new entry is inserted and its
// position is used.
int do_vfat_rename(struct fat_rename *r, struct dentry *old_dentry, struct dentry *new_dentry)
{
	if (vfat_search_dir(r->old_dir, &old_dentry->d_name, &r->old_sinfo))
		return -EIO;
	r->is_dir = S_ISDIR(r->old_inode->i_mode);
	// A directory's ".." names its parent, so it needs rewriting only when the parent changes.
	r->update_dotdot = r->is_dir && r->old_dir != r->new_dir;
	loff_t dotdot_pos;
	if (r->update_dotdot && fat_get_dotdot_entry(r->old_inode, &r->dotdot_bh, &r->dotdot_de, &dotdot_pos))
		return -EIO;
	struct timespec ts = now_seconds();
	if (r->new_inode) {
		if (r->is_dir)
			if (int err = fat_dir_empty(r->new_inode))
				return err;
		r->new_i_pos = FAT_I(r->new_inode)->i_pos;
		fat_detach(r->new_inode);
	} else {
		// Cluster 0, since no data belongs to this entry yet.
		if (int err = vfat_insert_entry(r->new_dir, &new_dentry->d_name, r->is_dir, 0, &ts, &r->sinfo))
			return err;
		r->new_i_pos = r->sinfo.i_pos;
	}
	return fat_rename_move(r, -1, &ts);
}

int vfat_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	struct super_block *sb = old_dir->i_sb;
	// Zeroed, so buffers that were not obtained are null when the releases below run on success
	// and failure alike.
	struct fat_rename r = {};
	r.who = "vfat_rename";
	r.old_attrs = -1;
	r.old_dir = old_dir;
	r.new_dir = new_dir;
	r.old_inode = old_dentry->d_inode;
	r.new_inode = new_dentry->d_inode;
	lock_super(sb);
	int err = do_vfat_rename(&r, old_dentry, new_dentry);
	brelse(r.sinfo.bh);
	brelse(r.dotdot_bh);
	brelse(r.old_sinfo.bh);
	unlock_super(sb);
	return err;
}

const struct inode_operations vfat_dir_inode_operations = {
	.create = vfat_iop_create,
	.lookup = vfat_iop_lookup,
	.unlink = vfat_iop_unlink,
	.mkdir = vfat_iop_mkdir,
	.rmdir = vfat_iop_rmdir,
	.rename = vfat_rename,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};

// The root dentry does not come from vfat_iop_lookup, so it is given its operations here. That has
// to wait for fat_fill_super, which sets up s_root and the options that positive_ops reads.
int vfat_fill_super(struct super_block *sb, void *data, int silent)
{
	if (int err = fat_fill_super(sb, data, silent, &vfat_dir_inode_operations, 1))
		return err;
	sb->s_root->d_op = positive_ops(sb);
	return 0;
}

int vfat_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		struct vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, vfat_fill_super, mnt);
}

// Mounts go through get_sb_bdev, so a block device is required, and kill_block_super is its
// counterpart at unmount.
struct file_system_type vfat_fs_type = {
	.name = "vfat",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = vfat_get_sb,
	.kill_sb = kill_block_super,
};

} // namespace

static int __init init_vfat_fs(void) { return register_filesystem(&vfat_fs_type); }
device_initcall(init_vfat_fs);

// Directories: the $I30 index walked in its root and allocation blocks
// for listings and for lookups by name.
#include "ntfs.h"
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/libfs.h>
#include <quarn/nls.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

namespace {

constexpr u32 FILE_ATTR_DIRECTORY_INDEX = 0x10000000;

// Called for each entry with a name; a non-zero result stops the walk.
typedef int (*entry_fn)(void *arg, const u8 *ie, u64 ordinal);

int corrupt_block(struct inode *dir, s64 vcn)
{
	ntfs_error(dir->i_sb, "Directory index record with vcn 0x%llx is corrupt.  Corrupt inode 0x%lx.  Run chkdsk.",
		   (unsigned long long)vcn, dir->i_ino);
	return -EIO;
}

// The entries after an index header; every entry and key inside [hdr,
// limit). The end entry reaches fn too when ends is set.
int walk_entries(struct inode *dir, const u8 *hdr, const u8 *limit, s64 vcn, entry_fn fn, void *arg, u64 *ordinal,
		 bool ends = false)
{
	u32 first = le32(hdr), used = le32(hdr + 4);
	if (first < 0x10 || first > used || hdr + used > limit)
		return corrupt_block(dir, vcn);
	const u8 *end = hdr + used;
	for (const u8 *ie = hdr + first;;) {
		if (ie + 0x10 > end)
			return corrupt_block(dir, vcn);
		u16 len = le16(ie + 8), key_len = le16(ie + 10), flags = le16(ie + 12);
		if (len < 0x10 || (len & 7) || ie + len > end || ((flags & INDEX_ENTRY_NODE) && len < 0x18))
			return corrupt_block(dir, vcn);
		if (flags & INDEX_ENTRY_END)
			return ends ? fn(arg, ie, *ordinal) : 0;
		// The key holds the name it claims.
		if (key_len < 0x42 || key_len < 0x42 + 2u * ie[0x10 + 0x40] || 0x10u + key_len > len)
			return corrupt_block(dir, vcn);
		int r = fn(arg, ie, (*ordinal)++);
		if (r)
			return r;
		ie += len;
	}
}

// The index block of a VCN, checked: 0 or -EIO.
int read_index_block(struct inode *dir, s64 vcn, u8 *blk)
{
	struct ntfs_volume *vol = NTFS_SB(dir->i_sb);
	struct ntfs_inode_info *ni = NTFS_I(dir);
	u32 bs = ni->index_block_size;
	if (vcn < 0)
		return corrupt_block(dir, vcn);
	s64 byte = vcn << (bs >= vol->cluster_size ? vol->cluster_size_bits : NTFS_BLOCK_BITS);
	if (byte >> 40 || byte + bs > ni->data_size)
		return corrupt_block(dir, vcn);
	int r = ntfs_read_runs(vol, &ni->runs, byte, blk, bs);
	if (r)
		return r;
	if (memcmp(blk, "INDX", 4) || mst_fixup_after_read(blk, bs) || (s64)le64(blk + 0x10) != vcn)
		return corrupt_block(dir, vcn);
	return 0;
}

int walk_index(struct inode *dir, entry_fn fn, void *arg)
{
	struct ntfs_volume *vol = NTFS_SB(dir->i_sb);
	struct ntfs_inode_info *ni = NTFS_I(dir);
	u64 ordinal = 0;
	const u8 *root = ni->resident;
	int r = walk_entries(dir, root + 0x10, root + ni->resident_len, -1, fn, arg, &ordinal);
	if (r || !ni->non_resident)
		return r;
	u32 bs = ni->index_block_size;
	u8 *blk = (u8 *)kmalloc(bs, GFP_NOFS);
	if (!blk)
		return -ENOMEM;
	s64 nblocks = ni->data_size / bs;
	for (s64 b = 0; b < nblocks && !r; b++) {
		if ((u64)b >= 8ull * ni->index_bitmap_len)
			break;
		if (!(ni->index_bitmap[b >> 3] & (1 << (b & 7))))
			continue;
		s64 vcn = bs >= vol->cluster_size ? (b * bs) >> vol->cluster_size_bits : (b * bs) >> NTFS_BLOCK_BITS;
		r = read_index_block(dir, vcn, blk);
		if (r)
			break;
		r = walk_entries(dir, blk + 0x18, blk + bs, vcn, fn, arg, &ordinal);
	}
	kfree(blk);
	return r < 0 ? r : 0;
}

const u16 *entry_name(const u8 *ie, u32 *len)
{
	*len = ie[0x10 + 0x40];
	return (const u16 *)(ie + 0x10 + 0x42);
}

struct listing {
	struct inode *dir;
	void *dirent;
	filldir_t filldir;
	u64 skip;
	unsigned char *name;
	loff_t *pos;
	bool full;
};

int list_one(void *arg, const u8 *ie, u64 ordinal)
{
	auto *l = (struct listing *)arg;
	if (ordinal < l->skip)
		return 0;
	struct ntfs_volume *vol = NTFS_SB(l->dir->i_sb);
	u64 mref = le64(ie);
	const u8 *fn = ie + 0x10;
	*l->pos = 2 + (loff_t)ordinal;
	// DOS names are the second names of entries listed once.
	if (fn[0x41] == FILE_NAME_DOS)
		goto next;
	if (MREF(mref) < FILE_first_user && !vol->show_sys_files)
		goto next;
	if (MREF(mref) == FILE_root)
		goto next;
	{
		u32 len;
		const u16 *name = entry_name(ie, &len);
		u16 tmp[NTFS_MAX_NAME_LEN];
		memcpy(tmp, name, 2 * len);
		int n = ntfs_ucstonls(vol->nls_map, tmp, (int)len, l->name, NTFS_MAX_NAME_LEN * 6 + 1);
		if (n < 0) {
			ntfs_warning(l->dir->i_sb, "Skipping unrepresentable inode 0x%llx.", (unsigned long long)MREF(mref));
			goto next;
		}
		unsigned type = le32(fn + 0x38) & FILE_ATTR_DIRECTORY_INDEX ? 4 : 8;
		if (l->filldir(l->dirent, (const char *)l->name, n, *l->pos, MREF(mref), type) < 0) {
			l->full = true;
			return 1;
		}
	}
next:
	*l->pos = 3 + (loff_t)ordinal;
	return 0;
}

u64 parent_ino(struct file *filp)
{
	struct dentry *d = filp->f_path.dentry;
	spin_lock(&d->d_lock);
	u64 ino = d->d_parent->d_inode->i_ino;
	spin_unlock(&d->d_lock);
	return ino;
}

int ntfs_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *dir = filp->f_path.dentry->d_inode;
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, 0, dir->i_ino, 4) < 0)
			return 0;
		filp->f_pos = 1;
	}
	if (filp->f_pos == 1) {
		if (filldir(dirent, "..", 2, 1, parent_ino(filp), 4) < 0)
			return 0;
		filp->f_pos = 2;
	}
	unsigned char *name = (unsigned char *)kmalloc(NTFS_MAX_NAME_LEN * 6 + 1, GFP_NOFS);
	if (!name)
		return -ENOMEM;
	loff_t pos = filp->f_pos;
	struct listing l = {dir, dirent, filldir, (u64)(filp->f_pos - 2), name, &pos, false};
	int r = walk_index(dir, list_one, &l);
	filp->f_pos = pos;
	kfree(name);
	return r < 0 ? r : 0;
}

struct search {
	struct ntfs_volume *vol;
	const u16 *name;
	u32 len;
	u64 exact, nocase, dos; // record references, 0 for none
	u16 nocase_name[NTFS_MAX_NAME_LEN];
	u32 nocase_len;
	s64 child; // the block to descend into, -1 for none
};

// A name equal but for case is a candidate, unless POSIX names it.
void note_candidate(struct search *s, const u8 *ie, const u16 *name, u32 len)
{
	u8 space = ie[0x10 + 0x41];
	if (s->vol->case_sensitive || space == FILE_NAME_POSIX)
		return;
	if (space == FILE_NAME_DOS) {
		if (!s->dos)
			s->dos = le64(ie);
		return;
	}
	if (s->nocase)
		return;
	s->nocase = le64(ie);
	memcpy(s->nocase_name, name, 2 * len);
	s->nocase_len = len;
}

// The entry that sorts after the name: descend into its child.
int go_down(struct search *s, const u8 *ie)
{
	if (le16(ie + 12) & INDEX_ENTRY_NODE)
		s->child = (s64)le64(ie + le16(ie + 8) - 8);
	return 1;
}

// One step of the descent through a node's sorted entries.
int node_step(void *arg, const u8 *ie, u64)
{
	auto *s = (struct search *)arg;
	if (le16(ie + 12) & INDEX_ENTRY_END)
		return go_down(s, ie);
	u32 len;
	const u16 *name = entry_name(ie, &len);
	const u16 *uc = s->vol->upcase;
	u32 ul = s->vol->upcase_len;
	if (ntfs_names_equal(s->name, s->len, name, len, 0, uc, ul)) {
		if (ie[0x10 + 0x41] != FILE_NAME_DOS) {
			s->exact = le64(ie);
			return 1;
		}
		if (!s->dos)
			s->dos = le64(ie);
	} else if (ntfs_names_equal(s->name, s->len, name, len, 1, uc, ul)) {
		note_candidate(s, ie, name, len);
	}
	int rc = ntfs_names_collate(s->name, s->len, name, len, 1, 1, uc, ul);
	if (rc == -1)
		return go_down(s, ie);
	if (rc == 1)
		return 0;
	rc = ntfs_names_collate(s->name, s->len, name, len, 1, 0, uc, ul);
	return rc == -1 ? go_down(s, ie) : 0;
}

// Deeper trees than this are loops.
constexpr int max_index_depth = 32;

int descend(struct inode *dir, struct search *s)
{
	struct ntfs_inode_info *ni = NTFS_I(dir);
	const u8 *hdr = ni->resident + 0x10, *limit = ni->resident + ni->resident_len;
	u8 *blk = nullptr;
	s64 vcn = -1;
	int r;
	for (int depth = 0;; depth++) {
		u64 ordinal = 0;
		s->child = -1;
		r = walk_entries(dir, hdr, limit, vcn, node_step, s, &ordinal, true);
		if (r < 0 || s->exact || s->child == -1) {
			r = r < 0 ? r : 0;
			break;
		}
		if (depth >= max_index_depth || !ni->non_resident) {
			r = corrupt_block(dir, s->child);
			break;
		}
		if (!blk)
			blk = (u8 *)kmalloc(ni->index_block_size, GFP_NOFS);
		if (!blk) {
			r = -ENOMEM;
			break;
		}
		vcn = s->child;
		r = read_index_block(dir, vcn, blk);
		if (r)
			break;
		hdr = blk + 0x18;
		limit = blk + ni->index_block_size;
	}
	kfree(blk);
	return r;
}

// The long name of the entry for a record found by its DOS name.
int find_long_name(void *arg, const u8 *ie, u64)
{
	auto *s = (struct search *)arg;
	if (MREF(le64(ie)) != MREF(s->dos) || ie[0x10 + 0x41] == FILE_NAME_DOS)
		return 0;
	u32 len;
	const u16 *name = entry_name(ie, &len);
	s->nocase = le64(ie);
	memcpy(s->nocase_name, name, 2 * len);
	s->nocase_len = len;
	return 1;
}

struct dentry *case_alias(struct inode *dir, struct dentry *dentry, struct inode *inode, struct search *s)
{
	unsigned char *buf = (unsigned char *)kmalloc(NTFS_MAX_NAME_LEN * 6 + 1, GFP_NOFS);
	if (!buf) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	int n = ntfs_ucstonls(s->vol->nls_map, s->nocase_name, (int)s->nocase_len, buf, NTFS_MAX_NAME_LEN * 6 + 1);
	if (n < 0) {
		kfree(buf);
		iput(inode);
		return (struct dentry *)ERR_PTR(n);
	}
	struct qstr q = {};
	q.name = buf;
	q.len = (unsigned)n;
	q.hash = full_name_hash(buf, (unsigned)n);
	struct dentry *d = d_add_ci(dentry, inode, &q);
	kfree(buf);
	return d;
}

struct dentry *ntfs_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	struct ntfs_volume *vol = NTFS_SB(dir->i_sb);
	auto *s = (struct search *)kzalloc(sizeof(struct search) + 2 * (NTFS_MAX_NAME_LEN + 1), GFP_NOFS);
	if (!s)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	u16 *uname = (u16 *)(s + 1);
	int n = ntfs_nlstoucs(vol->nls_map, (const char *)dentry->d_name.name, (int)dentry->d_name.len, uname);
	struct dentry *res;
	if (n < 0) {
		res = (struct dentry *)ERR_PTR(n);
		goto out;
	}
	s->vol = vol;
	s->name = uname;
	s->len = (u32)n;
	n = descend(dir, s);
	if (n >= 0 && !s->exact && !s->nocase && s->dos)
		n = walk_index(dir, find_long_name, s);
	if (n < 0) {
		res = (struct dentry *)ERR_PTR(n);
		goto out;
	}
	{
		u64 mref = s->exact ? s->exact : s->nocase ? s->nocase : s->dos;
		if (!mref) {
			d_add(dentry, nullptr);
			res = nullptr;
			goto out;
		}
		struct inode *inode = ntfs_iget(dir->i_sb, (unsigned long)MREF(mref));
		if (IS_ERR(inode)) {
			res = (struct dentry *)inode;
			goto out;
		}
		if (s->exact || !s->nocase)
			res = d_splice_alias(inode, dentry);
		else
			res = case_alias(dir, dentry, inode, s);
	}
out:
	kfree(s);
	return res;
}

} // namespace

extern "C" int ntfs_lookup_inode_by_name(struct inode *dir, const u16 *uname, u32 len, u64 *mref)
{
	auto *s = (struct search *)kzalloc(sizeof(struct search), GFP_NOFS);
	if (!s)
		return -ENOMEM;
	s->vol = NTFS_SB(dir->i_sb);
	s->name = uname;
	s->len = len;
	int err = descend(dir, s);
	*mref = s->exact ? s->exact : s->nocase ? s->nocase : s->dos;
	kfree(s);
	return err < 0 ? err : *mref ? 0 : -ENOENT;
}

const struct inode_operations ntfs_dir_inode_ops = {
	.lookup = ntfs_lookup,
};

const struct file_operations ntfs_dir_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ntfs_readdir,
};

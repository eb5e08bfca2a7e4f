// Directories: the $I30 index walked in its root and allocation blocks
// for listings and for lookups by name.
#include "ntfs.h"
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/nls.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <quarn/writeback.h>
#include <quarn/blockdev.h>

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
// limit). The end entry reaches fn too when ends is set. An entry out of
// bounds is reported by bad (the block's own report by default).
int walk_entries(struct inode *dir, const u8 *hdr, const u8 *limit, s64 vcn, entry_fn fn, void *arg, u64 *ordinal,
		 bool ends = false, int (*bad)(struct inode *, s64) = corrupt_block)
{
	u32 first = le32(hdr), used = le32(hdr + 4);
	if (first < 0x10 || first > used || hdr + used > limit)
		return bad(dir, vcn);
	const u8 *end = hdr + used;
	for (const u8 *ie = hdr + first;;) {
		if (ie + 0x10 > end)
			return bad(dir, vcn);
		u16 len = le16(ie + 8), key_len = le16(ie + 10), flags = le16(ie + 12);
		if (len < 0x10 || (len & 7) || ie + len > end || ((flags & INDEX_ENTRY_NODE) && len < 0x18))
			return bad(dir, vcn);
		if (flags & INDEX_ENTRY_END)
			return ends ? fn(arg, ie, *ordinal) : 0;
		// The key holds the name it claims.
		if (key_len < 0x42 || key_len < 0x42 + 2u * ie[0x10 + 0x40] || 0x10u + key_len > len)
			return bad(dir, vcn);
		int r = fn(arg, ie, (*ordinal)++);
		if (r)
			return r;
		ie += len;
	}
}

// The index block of vcn read whole into blk and checked, each fault with
// its own report under the listing's or the lookup's name.
int read_dir_block(struct inode *dir, s64 vcn, u8 *blk, bool listing);

int fill_attr_page(void *, struct page *page) { return ntfs_read_attr_page(nullptr, page); }

// The index's bitmap, read a page at a time through its attribute inode
// (nothing writes a directory's index here, so its pages stay right).
struct index_bitmap {
	struct inode *vi;
	struct page *page;
	s64 bytes;
};

int open_index_bitmap(struct inode *dir, struct index_bitmap *bm, const char *fn)
{
	bm->page = nullptr;
	bm->vi = ntfs_get_attr_inode(dir, AT_BITMAP, I30, 4);
	if (IS_ERR(bm->vi)) {
		ntfs_error_in(dir->i_sb, fn, "Failed to get bitmap attribute.");
		return (int)PTR_ERR(bm->vi);
	}
	read_lock_guard<irq_mode::save> g(NTFS_I(bm->vi)->size_lock);
	bm->bytes = bm->vi->i_size;
	return 0;
}

void close_index_bitmap(struct index_bitmap *bm)
{
	if (bm->page)
		page_cache_release(bm->page);
	iput(bm->vi);
}

// Bit b: 1 set, 0 clear or past the bitmap, -EIO when its page cannot be read.
int index_bit(struct index_bitmap *bm, s64 b, const char *fn)
{
	if ((u64)b >= 8ull * (u64)bm->bytes)
		return 0;
	unsigned long idx = (unsigned long)(b >> (PAGE_SHIFT + 3));
	if (!bm->page || bm->page->index != idx) {
		if (bm->page)
			page_cache_release(bm->page);
		bm->page = read_cache_page(bm->vi->i_mapping, idx, fill_attr_page, nullptr);
		if (IS_ERR(bm->page)) {
			bm->page = nullptr;
			ntfs_error_in(bm->vi->i_sb, fn, "Reading index bitmap failed.");
			return -EIO;
		}
	}
	const u8 *p = (const u8 *)page_address(bm->page);
	return p[(b >> 3) & (PAGE_SIZE - 1)] >> (b & 7) & 1;
}

const u16 *entry_name(const u8 *ie, u32 *len)
{
	*len = ie[0x10 + 0x40];
	return (const u16 *)(ie + 0x10 + 0x42);
}

// A listing resumes by position: an entry's offset in the root value, or
// the record size plus its offset in the index allocation.
struct listing {
	struct inode *dir;
	void *dirent;
	filldir_t filldir;
	unsigned char *name;
	loff_t *pos;
	const u8 *base; // the node being walked and the position of its start
	loff_t base_pos;
	bool full;
};

int ntfs_filldir(void *arg, const u8 *ie, u64)
{
	auto *l = (struct listing *)arg;
	loff_t at = l->base_pos + (ie - l->base);
	if (at < *l->pos)
		return 0;
	struct ntfs_mount_info *vol = NTFS_SB(l->dir->i_sb);
	u64 mref = le64(ie);
	const u8 *fn = ie + 0x10;
	*l->pos = at;
	// DOS names are the second names of entries listed once.
	if (fn[0x41] == FILE_NAME_DOS || (MREF(mref) < FILE_first_user && !NVolTest(vol, NV_ShowSystemFiles)) ||
	    MREF(mref) == FILE_root)
		goto next;
	{
		u32 len;
		const u16 *name = entry_name(ie, &len);
		u16 tmp[NTFS_MAX_NAME_LEN];
		memcpy(tmp, name, 2 * len);
		unsigned char *out = l->name;
		int n = ntfs_ucstonls(vol, tmp, (int)len, &out, NTFS_MAX_NAME_LEN * 6 + 1);
		if (n <= 0) {
			ntfs_warning(l->dir->i_sb, "Skipping unrepresentable inode 0x%llx.", (unsigned long long)MREF(mref));
			goto next;
		}
		unsigned type = le32(fn + 0x38) & FILE_ATTR_DIRECTORY_INDEX ? 4 : 8;
		if (l->filldir(l->dirent, (const char *)l->name, n, at, MREF(mref), type) < 0) {
			l->full = true;
			return 1;
		}
	}
next:
	// Past this entry: the next one starts at least an entry header later.
	*l->pos = at + 1;
	return 0;
}

// The index blocks from the one holding *pos on, in the bitmap's order.
int list_blocks(struct inode *dir, struct listing *l)
{
	struct ntfs_mount_info *vol = NTFS_SB(dir->i_sb);
	struct ntfs_inode_info *ni = NTFS_I(dir);
	u32 bs = ni->index_block_size, block_log2 = (u32)__builtin_ctz(bs);
	s64 b = (*l->pos - vol->mft_record_bytes) >> block_log2;
	struct index_bitmap bm = {};
	int r = open_index_bitmap(dir, &bm, "ntfs_readdir");
	if (r)
		return r;
	if ((u64)b >= 8ull * (u64)bm.bytes) {
		ntfs_error_in(dir->i_sb, "ntfs_readdir", "Current index allocation position exceeds index bitmap size.");
		close_index_bitmap(&bm);
		return -EIO;
	}
	u8 *blk = (u8 *)kmalloc(bs, GFP_NOFS);
	if (!blk) {
		close_index_bitmap(&bm);
		return -ENOMEM;
	}
	for (s64 nblocks = ni->data_size / bs; b < nblocks && (u64)b < 8ull * (u64)bm.bytes && !r; b++) {
		if ((r = index_bit(&bm, b, "ntfs_readdir")) <= 0)
			continue;
		s64 vcn = bs >= vol->cluster_bytes ? (b * bs) >> vol->cluster_log2 : (b * bs) >> NTFS_BLOCK_BITS;
		r = read_dir_block(dir, vcn, blk, true);
		if (r)
			break;
		l->base = blk;
		l->base_pos = vol->mft_record_bytes + b * bs;
		u64 ordinal = 0;
		r = walk_entries(dir, blk + 0x18, blk + bs, vcn, ntfs_filldir, l, &ordinal);
	}
	kfree(blk);
	close_index_bitmap(&bm);
	return r;
}

// The root's value copied from the record and the record let go: an entry
// emitted may look names up in this directory.
u8 *copy_index_root(struct inode *dir, u32 *len)
{
	struct ntfs_inode_info *ni = NTFS_I(dir);
	u8 *rec = map_mft_record(ni);
	if (IS_ERR(rec))
		return rec;
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
	int err = -ENOMEM;
	u8 *copy = nullptr;
	if (ctx) {
		err = ntfs_find_inode_attr(AT_INDEX_ROOT, I30, 4, CASE_SENSITIVE, 0, nullptr, 0, ctx);
		// The root was checked at inode load; a record changed since is corrupt.
		if (!err && (ctx->attr[8] || le32(ctx->attr + 0x10) < 0x20))
			err = -EIO;
		if (err)
			ntfs_error_in(dir->i_sb, "ntfs_readdir", "Index root attribute missing in directory inode 0x%lx.",
				      dir->i_ino);
	}
	if (!err) {
		*len = le32(ctx->attr + 0x10);
		copy = (u8 *)kmalloc(*len, GFP_NOFS);
		if (copy)
			memcpy(copy, ctx->attr + le16(ctx->attr + 0x14), *len);
		else
			err = -ENOMEM;
	}
	if (ctx)
		ntfs_attr_ctx_free(ctx);
	release_mft_record(ni);
	return err ? (u8 *)ERR_PTR(err) : copy;
}

int list_index(struct inode *dir, struct listing *l)
{
	struct ntfs_mount_info *vol = NTFS_SB(dir->i_sb);
	struct ntfs_inode_info *ni = NTFS_I(dir);
	loff_t end = dir->i_size + vol->mft_record_bytes;
	if (*l->pos >= end)
		return 0;
	if (*l->pos < vol->mft_record_bytes) {
		u64 ordinal = 0;
		u32 len = 0;
		u8 *root = copy_index_root(dir, &len);
		if (IS_ERR(root))
			return (int)PTR_ERR(root);
		l->base = root;
		l->base_pos = 0;
		int r = walk_entries(dir, root + 0x10, root + len, -1, ntfs_filldir, l, &ordinal);
		kfree(root);
		if (r)
			return r < 0 ? r : 0;
		*l->pos = ni->non_resident ? vol->mft_record_bytes : end;
		if (!ni->non_resident)
			return 0;
	}
	int r = list_blocks(dir, l);
	if (!r)
		*l->pos = end;
	return r < 0 ? r : 0;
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
	loff_t fpos = filp->f_pos;
	struct listing l = {dir, dirent, filldir, name, &fpos, nullptr, 0, false};
	int r = list_index(dir, &l);
	filp->f_pos = fpos;
	kfree(name);
	return r < 0 ? r : 0;
}

struct search {
	struct ntfs_mount_info *vol;
	struct inode *dir;
	const u16 *name;
	u32 len;
	u64 found; // the record reference, 0 for none yet
	struct ntfs_name_match *match;
	s64 child; // the block to descend into, when has_child
	bool has_child;
	bool in_block;
	bool leaf; // the block's header says it has no children
	int err;
};

// A match record for the entry (DOS: no name); reused when one is held.
int hold_match(struct search *s, const u8 *ie, const u16 *name, u32 len, bool reuse)
{
	u8 space = ie[0x10 + 0x41];
	if (space == FILE_NAME_DOS)
		len = 0;
	if (!reuse || !s->match) {
		kfree(s->match);
		s->match = (struct ntfs_name_match *)kmalloc(offsetof(struct ntfs_name_match, name) + 2 * len, GFP_NOFS);
		if (!s->match)
			return -ENOMEM;
	}
	s->match->mref = le64(ie);
	s->match->type = space;
	s->match->len = (u8)len;
	memcpy(s->match->name, name, 2 * len);
	return 0;
}

// A name equal but for case: the one candidate, unless POSIX names it.
int note_candidate(struct search *s, const u8 *ie, const u16 *name, u32 len)
{
	if (s->match) {
		ntfs_error_in(s->vol->sb, "ntfs_lookup_inode_by_name",
			      "Found already allocated name in phase %d. Please run chkdsk and if that doesn't find any "
			      "errors please report you saw this message to " NTFS_REPORT_ADDRESS ".",
			      s->in_block ? 2 : 1);
		ntfs_error_in(s->vol->sb, "ntfs_lookup_inode_by_name", "Corrupt directory.  Aborting lookup.");
		return -EIO;
	}
	return hold_match(s, ie, name, len, false);
}

// The entry that sorts after the name: descend into its child.
int go_down(struct search *s, const u8 *ie)
{
	if (le16(ie + 12) & INDEX_ENTRY_NODE) {
		s->child = (s64)le64(ie + le16(ie + 8) - 8);
		s->has_child = true;
	}
	return 1;
}

// One step of the descent through a node's sorted entries.
int node_step(void *arg, const u8 *ie, u64)
{
	auto *s = (struct search *)arg;
	if (s->in_block && s->leaf && (le16(ie + 12) & INDEX_ENTRY_NODE)) {
		ntfs_error_in(s->vol->sb, "ntfs_lookup_inode_by_name",
			      "Index entry with child node found in a leaf node in directory inode 0x%lx.", s->dir->i_ino);
		return s->err = -EIO;
	}
	if (le16(ie + 12) & INDEX_ENTRY_END)
		return go_down(s, ie);
	u32 len;
	const u16 *name = entry_name(ie, &len);
	const u16 *uc = s->vol->upcase;
	u32 ul = s->vol->upcase_entries;
	u8 space = ie[0x10 + 0x41];
	if (ntfs_names_equal(s->name, s->len, name, len, 0, uc, ul)) {
		if (space == FILE_NAME_DOS)
			s->err = hold_match(s, ie, name, len, true);
		else {
			kfree(s->match);
			s->match = nullptr;
		}
		s->found = le64(ie);
		return s->err ? s->err : 1;
	}
	if (!NVolTest(s->vol, NV_CaseSensitive) && space != FILE_NAME_POSIX &&
	    ntfs_names_equal(s->name, s->len, name, len, 1, uc, ul)) {
		s->err = note_candidate(s, ie, name, len);
		if (s->err)
			return s->err;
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

int root_entry_out_of_bounds(struct inode *dir, s64)
{
	ntfs_error_in(dir->i_sb, "ntfs_lookup_inode_by_name", "Corrupt directory.  Aborting lookup.");
	return -EIO;
}

int block_entry_out_of_bounds(struct inode *dir, s64)
{
	ntfs_error_in(dir->i_sb, "ntfs_lookup_inode_by_name", "Index entry out of bounds in directory inode 0x%lx.",
		      dir->i_ino);
	return -EIO;
}

// The block is read whole into its own buffer, so it never crosses a page.
int read_dir_block(struct inode *dir, s64 vcn, u8 *blk, bool listing)
{
	const char *fn = listing ? "ntfs_readdir" : "ntfs_lookup_inode_by_name";
	struct ntfs_mount_info *vol = NTFS_SB(dir->i_sb);
	struct ntfs_inode_info *ni = NTFS_I(dir);
	u32 bs = ni->index_block_size;
	s64 byte = vcn << ni->index_vcn_log2;
	if (byte >> 40 || byte + bs > ni->data_size) {
		ntfs_error_in(dir->i_sb, fn, "Out of bounds check failed. Corrupt directory inode 0x%lx or driver bug.",
			      dir->i_ino);
		return -EIO;
	}
	u8 bits = vol->cluster_log2;
	down_read(&ni->runlist_lock);
	int r = ntfs_attr_map_range_nolock(ni, byte >> bits, ((byte + bs - 1) >> bits) + 1, false);
	if (!r)
		r = ntfs_read_runs(vol, &ni->runs, byte, blk, bs);
	up_read(&ni->runlist_lock);
	if (r && listing) {
		ntfs_error_in(dir->i_sb, fn, "Reading index allocation data failed.");
		return r;
	}
	if (r) {
		ntfs_error_in(dir->i_sb, fn, "Failed to map directory index page, error %ld.", (long)-r);
		return r;
	}
	if (memcmp(blk, "INDX", 4) || mst_fixup_after_read(blk, bs)) {
		ntfs_error_in(dir->i_sb, fn,
			      "Directory index record with vcn 0x%llx is corrupt.  Corrupt inode 0x%lx.  Run chkdsk.",
			      (unsigned long long)vcn, dir->i_ino);
		return -EIO;
	}
	if ((s64)le64(blk + 0x10) != vcn) {
		ntfs_error_in(dir->i_sb, fn,
			      "Actual VCN (0x%llx) of index buffer is different from expected VCN (0x%llx). Directory "
			      "inode 0x%lx is corrupt or driver bug.%s",
			      (unsigned long long)le64(blk + 0x10), (unsigned long long)vcn, dir->i_ino,
			      listing ? " " : "");
		return -EIO;
	}
	u32 size = le32(blk + 0x18 + 8) + 0x18;
	if (size != bs) {
		ntfs_error_in(dir->i_sb, fn,
			      "Index buffer (VCN 0x%llx) of directory inode 0x%lx has a size (%u) differing from the "
			      "directory specified size (%u). Directory inode is corrupt or driver bug.",
			      (unsigned long long)vcn, dir->i_ino, size, bs);
		return -EIO;
	}
	if (le32(blk + 0x18 + 4) + 0x18 > bs) {
		ntfs_error_in(dir->i_sb, fn, "Size of index buffer (VCN 0x%llx) of directory inode 0x%lx exceeds maximum size.",
			      (unsigned long long)vcn, dir->i_ino);
		return -EIO;
	}
	return 0;
}

// The directory's record mapped and its index root found in it; the
// context holds both until the root is walked.
struct ntfs_attr_ctx *map_index_root(struct inode *dir)
{
	struct ntfs_inode_info *ni = NTFS_I(dir);
	const char *fn = "ntfs_lookup_inode_by_name";
	u8 *rec = map_mft_record(ni);
	if (IS_ERR(rec)) {
		ntfs_error_in(dir->i_sb, fn, "map_mft_record() failed with error code %ld.", -PTR_ERR(rec));
		return (struct ntfs_attr_ctx *)rec;
	}
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
	int err = ctx ? ntfs_find_inode_attr(AT_INDEX_ROOT, I30, 4, CASE_SENSITIVE, 0, nullptr, 0, ctx) : -ENOMEM;
	// The root was checked at inode load; a record changed since is corrupt.
	if (!err && (ctx->attr[8] || le32(ctx->attr + 0x10) < 0x20))
		err = -ENOENT;
	if (err == -ENOENT) {
		ntfs_error_in(dir->i_sb, fn, "Index root attribute missing in directory inode 0x%lx.", dir->i_ino);
		err = -EIO;
	}
	if (!err)
		return ctx;
	if (ctx)
		ntfs_attr_ctx_free(ctx);
	release_mft_record(ni);
	return (struct ntfs_attr_ctx *)ERR_PTR(err);
}

void unmap_index_root(struct inode *dir, struct ntfs_attr_ctx **ctx)
{
	if (!*ctx)
		return;
	ntfs_attr_ctx_free(*ctx);
	release_mft_record(NTFS_I(dir));
	*ctx = nullptr;
}

int descend(struct inode *dir, struct search *s)
{
	struct ntfs_inode_info *ni = NTFS_I(dir);
	struct ntfs_attr_ctx *ctx = map_index_root(dir);
	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	const u8 *root = ctx->attr + le16(ctx->attr + 0x14);
	const u8 *hdr = root + 0x10, *limit = root + le32(ctx->attr + 0x10);
	u8 *blk = nullptr;
	s64 vcn = -1;
	int r;
	for (int depth = 0;; depth++) {
		u64 ordinal = 0;
		s->has_child = false;
		s->in_block = vcn != -1;
		s->leaf = s->in_block && !(hdr[12] & 1);
		r = walk_entries(dir, hdr, limit, vcn, node_step, s, &ordinal, true,
				 s->in_block ? block_entry_out_of_bounds : root_entry_out_of_bounds);
		// Nothing of the root is kept past its walk.
		unmap_index_root(dir, &ctx);
		if (r < 0 || s->found || !s->has_child) {
			r = r < 0 ? r : 0;
			break;
		}
		if (!ni->non_resident) {
			ntfs_error_in(dir->i_sb, "ntfs_lookup_inode_by_name",
				      "No index allocation attribute but index entry requires one. Directory inode 0x%lx is "
				      "corrupt or driver bug.",
				      dir->i_ino);
			r = -EIO;
			break;
		}
		if (s->child < 0) {
			ntfs_error_in(dir->i_sb, "ntfs_lookup_inode_by_name", "Negative child node vcn in directory inode 0x%lx.",
				      dir->i_ino);
			r = -EIO;
			break;
		}
		if (depth >= max_index_depth) {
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
		r = read_dir_block(dir, vcn, blk, false);
		if (r)
			break;
		hdr = blk + 0x18;
		limit = blk + ni->index_block_size;
	}
	kfree(blk);
	return r;
}

// The WIN32 name of a record found by its DOS name, from the record's own
// $FILE_NAME attributes.
struct win32_name {
	u32 len;
	bool bad;
	u16 name[NTFS_MAX_NAME_LEN];
};

int take_win32_name(void *arg, const u8 *a)
{
	auto *w = (struct win32_name *)arg;
	u32 vlen = le32(a + 0x10), voff = le16(a + 0x14);
	if (a[8] || le16(a + 0xC) || voff + vlen > le32(a + 4) || vlen < 0x42 || 2u * a[voff + 0x40] + 0x42 > vlen) {
		w->bad = true;
		return 1;
	}
	const u8 *fn = a + voff;
	if (fn[0x41] != FILE_NAME_WIN32)
		return 0;
	w->len = fn[0x40];
	memcpy(w->name, fn + 0x42, 2 * w->len);
	return 1;
}

struct dentry *case_alias(struct inode *dir, struct dentry *dentry, struct inode *inode, const u16 *name, u32 len)
{
	unsigned char *buf = nullptr;
	int n = ntfs_ucstonls(NTFS_SB(dir->i_sb), name, (int)len, &buf, 0);
	if (n < 0) {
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

// A record found by another spelling or by its DOS name, presented under
// its stored long name.
struct dentry *spelled_alias(struct inode *dir, struct dentry *dentry, struct inode *inode,
			     const struct ntfs_name_match *m)
{
	if (m->type != FILE_NAME_DOS)
		return case_alias(dir, dentry, inode, m->name, m->len);
	struct ntfs_inode_info *ni = NTFS_I(inode);
	auto *w = (struct win32_name *)kzalloc(sizeof(struct win32_name), GFP_NOFS);
	u8 *rec = w ? map_mft_record(ni) : (u8 *)ERR_PTR(-ENOMEM);
	int err = IS_ERR(rec) ? (int)PTR_ERR(rec) : 0;
	if (!err) {
		struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
		err = ctx ? ntfs_for_each_attr(ctx, AT_FILE_NAME, nullptr, 0, take_win32_name, w) : -ENOMEM;
		if (ctx)
			ntfs_attr_ctx_free(ctx);
		release_mft_record(ni);
		if (err >= 0 && !w->bad && !w->len) {
			ntfs_error_in(dir->i_sb, "ntfs_lookup",
				      "Inode corrupt: No WIN32 namespace counterpart to DOS file name. Run chkdsk.");
			err = -EIO;
		} else if (err > 0 && w->bad) {
			ntfs_error_in(dir->i_sb, "ntfs_lookup", "Illegal file name attribute. Run chkdsk.");
			err = -EIO;
		} else if (err < 0) {
			ntfs_error_in(dir->i_sb, "ntfs_lookup",
				      "Inode corrupt: No WIN32 namespace counterpart to DOS file name. Run chkdsk.");
		} else {
			err = 0;
		}
	}
	struct dentry *d;
	if (err) {
		iput(inode);
		d = (struct dentry *)ERR_PTR(err);
	} else {
		d = case_alias(dir, dentry, inode, w->name, w->len);
	}
	kfree(w);
	return d;
}

// The record a name refers to, checked against the reference's sequence
// number; an error pointer.
struct inode *referred_inode(struct inode *dir, u64 mref)
{
	unsigned long ino = (unsigned long)MREF(mref);
	struct inode *inode = ntfs_iget(dir->i_sb, ino);
	if (IS_ERR(inode)) {
		ntfs_error_in(dir->i_sb, "ntfs_lookup", "ntfs_iget(0x%lx) failed with error code %li.", ino,
			      PTR_ERR(inode));
		return inode;
	}
	u16 seq = NTFS_I(inode)->record_seq;
	if (ino && MSEQNO(mref) != seq) {
		ntfs_error_in(dir->i_sb, "ntfs_lookup",
			      "Found stale reference to inode 0x%lx (reference sequence number = 0x%x, inode sequence "
			      "number = 0x%x), returning -EIO. Run chkdsk.",
			      ino, MSEQNO(mref), seq);
		iput(inode);
		return (struct inode *)ERR_PTR(-EIO);
	}
	return inode;
}

struct dentry *ntfs_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	struct ntfs_mount_info *vol = NTFS_SB(dir->i_sb);
	u16 *uname = nullptr;
	int n = ntfs_nlstoucs(vol, (const char *)dentry->d_name.name, (int)dentry->d_name.len, &uname);
	if (n < 0) {
		if (n != -ENAMETOOLONG)
			ntfs_error(dir->i_sb, "Failed to convert name to Unicode.");
		return (struct dentry *)ERR_PTR(n);
	}
	struct ntfs_name_match *m = nullptr;
	u64 mref = ntfs_lookup_inode_by_name(dir, uname, (u32)n, &m);
	kmem_cache_free(ntfs_name_cache, uname);
	if (IS_ERR_MREF(mref)) {
		s64 err = MREF_ERR(mref);
		if (err == -ENOENT) {
			d_add(dentry, nullptr);
			return nullptr;
		}
		ntfs_error(dir->i_sb, "ntfs_lookup_ino_by_name() failed with error code %i.", (int)-err);
		return (struct dentry *)ERR_PTR(err);
	}
	struct inode *inode = referred_inode(dir, mref);
	struct dentry *res;
	if (IS_ERR(inode)) {
		res = (struct dentry *)inode;
	} else {
		res = m ? spelled_alias(dir, dentry, inode, m) : d_splice_alias(inode, dentry);
		if (IS_ERR(res))
			ntfs_error(dir->i_sb, "Failed, returning error code %i.", (int)-PTR_ERR(res));
	}
	kfree(m);
	return res;
}

int ntfs_dir_fsync(struct file *filp, struct dentry *dentry, int datasync)
{
	struct inode *vi = dentry->d_inode;
	int err = write_inode_now(vi, !datasync);
	int err2 = sync_blockdev(vi->i_sb->s_bdev);
	if (!err)
		err = err2;
	if (err)
		ntfs_warning(vi->i_sb, "Failed to f%ssync inode 0x%lx.  Error %u.", datasync ? "data" : "", vi->i_ino,
			     (unsigned)-err);
	return err;
}

} // namespace

extern "C" u64 ntfs_lookup_inode_by_name(struct inode *dir, const u16 *uname, u32 len, struct ntfs_name_match **res)
{
	auto *s = (struct search *)kzalloc(sizeof(struct search), GFP_NOFS);
	if (!s)
		return (u64)(s64)-ENOMEM;
	s->vol = NTFS_SB(dir->i_sb);
	s->dir = dir;
	s->name = uname;
	s->len = len;
	int err = descend(dir, s);
	u64 mref = s->found ? s->found : s->match ? s->match->mref : 0;
	if (err < 0 || !mref) {
		kfree(s->match);
		s->match = nullptr;
		mref = (u64)(s64)(err < 0 ? err : -ENOENT);
	}
	if (res)
		*res = s->match;
	else
		kfree(s->match);
	kfree(s);
	return mref;
}

const struct inode_operations ntfs_dir_inode_ops = {
	.lookup = ntfs_lookup,
};

const struct file_operations ntfs_dir_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ntfs_readdir,
	.fsync = ntfs_dir_fsync,
};

// Keyed look-ups in a view index (the quota indexes, say): its root read
// once, its blocks through its index inode, the B+tree descended by the
// index's collation.
#include "ntfs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

constexpr u32 COLLATION_BINARY = 0, COLLATION_NTOFS_ULONG = 0x10;
// Deeper trees than this are loops.
constexpr int max_index_depth = 32;

#define index_error(idx, fmt, ...) ntfs_error_in((idx)->vol->sb, "ntfs_index_lookup", fmt, ##__VA_ARGS__)

// Callback of ntfs_walk_attrs: copies the resident $INDEX_ROOT value, so that the index can
// outlive the record buffer that ntfs_index_open frees. A second matching attribute finds root
// already set and fails with -EIO.
int take_root(void *arg, const u8 *a)
{
	auto *idx = (struct ntfs_index *)arg;
	u32 alen = le32(a + 4), vlen = le32(a + 0x10);
	u16 voff = le16(a + 0x14);
	// voff is compared first, so that alen - voff can't wrap. The minimum of 0x20 covers the 0x10
	// bytes before the index header and the header that walk_node reads.
	if (a[8] || voff > alen || vlen > alen - voff || vlen < 0x20 || idx->root)
		return -EIO;
	idx->root = (u8 *)kmalloc(vlen, GFP_NOFS);
	if (!idx->root)
		return -ENOMEM;
	memcpy(idx->root, a + voff, vlen);
	idx->root_len = vlen;
	return 0;
}

// The index's inode: its root checked, its blocks' runs mapped as used.
int open_index_inode(struct ntfs_index *idx, const u16 *name, u32 name_len)
{
	struct inode *base = ntfs_iget(idx->vol->sb, idx->mft_no);
	if (IS_ERR(base))
		return (int)PTR_ERR(base);
	struct inode *vi = ntfs_get_index_inode(base, name, name_len);
	// The index inode pins its base itself (attach_to_base), so this reference can go whether or
	// not vi is an error.
	iput(base);
	if (IS_ERR(vi))
		return (int)PTR_ERR(vi);
	idx->idx_vi = vi;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	idx->has_alloc = ni->non_resident;
	{
		read_lock_guard<irq_mode::save> g(ni->size_lock);
		idx->alloc_size = ni->data_size;
	}
	idx->collation_kind = ni->collation_kind;
	idx->block_size = ni->index_block_size;
	idx->vcn_log2 = ni->index_vcn_log2;
	return 0;
}

} // namespace

// Returns the index or an error pointer, not null. The inode, the record and the root are read in
// that order; a failure skips the rest and ends in ntfs_index_close.
extern "C" struct ntfs_index *ntfs_index_open(struct ntfs_mount_info *vol, unsigned long mft_no, const u16 *name,
					       u32 name_len)
{
	// Zeroed because take_root reads a null root as "not yet seen", and ntfs_index_close may run
	// before root and idx_vi are set.
	auto *idx = (struct ntfs_index *)kzalloc(sizeof(struct ntfs_index), GFP_NOFS);
	if (!idx)
		return (struct ntfs_index *)ERR_PTR(-ENOMEM);
	idx->vol = vol;
	idx->mft_no = mft_no;
	idx->name = (u16 *)kmalloc(2 * (name_len + 1), GFP_NOFS);
	if (!idx->name) {
		kfree(idx);
		return (struct ntfs_index *)ERR_PTR(-ENOMEM);
	}
	memcpy(idx->name, name, 2 * name_len);
	idx->name_len = name_len;
	int err = open_index_inode(idx, name, name_len);
	// A failed inode step becomes an error pointer here, so IS_ERR(rec) alone tells below whether
	// there is a record buffer to free.
	u8 *rec = err ? (u8 *)ERR_PTR(err) : ntfs_read_mft_record(vol, mft_no);
	err = IS_ERR(rec) ? (int)PTR_ERR(rec) : 0;
	if (!err)
		err = ntfs_walk_attrs(vol, rec, mft_no, AT_INDEX_ROOT, name, name_len, take_root, idx);
	if (!err && !idx->root) {
		ntfs_error_in(vol->sb, "ntfs_index_lookup", "Index root attribute missing in inode 0x%lx.", mft_no);
		err = -EIO;
	}
	if (!IS_ERR(rec))
		kfree(rec);
	if (err) {
		ntfs_index_close(idx);
		return (struct ntfs_index *)ERR_PTR(err);
	}
	return idx;
}

// Entries found in the root point into idx->root, so the results of earlier look-ups must not be
// used after this.
extern "C" void ntfs_index_close(struct ntfs_index *idx)
{
	if (!idx)
		return;
	iput(idx->idx_vi);
	kfree(idx->root);
	kfree(idx->name);
	kfree(idx);
}

extern "C" struct ntfs_index_ctx *ntfs_index_ctx_alloc(struct ntfs_index *idx)
{
	auto *ictx = (struct ntfs_index_ctx *)kmem_cache_zalloc(ntfs_index_ctx_cache, GFP_NOFS);
	if (ictx)
		ictx->index_inode = idx;
	return ictx;
}

extern "C" void ntfs_index_ctx_free(struct ntfs_index_ctx *ictx)
{
	if (!ictx)
		return;
	kfree(ictx->index_block_buf);
	kmem_cache_free(ntfs_index_ctx_cache, ictx);
}

namespace {

// Orders a against b as -1, 0 or 1. As numbers 1 comes before 256, but as bytes 01 00 00 00 sorts
// after 00 01 00 00. The numeric branch reads four bytes from both keys; walk_node refuses other
// lengths first.
int collate(const struct ntfs_index *idx, const u8 *a, u32 alen, const u8 *b, u32 blen)
{
	if (idx->collation_kind == COLLATION_NTOFS_ULONG) {
		u32 x = le32(a), y = le32(b);
		return x < y ? -1 : x > y;
	}
	u32 n = alen < blen ? alen : blen;
	int r = memcmp(a, b, n);
	if (r)
		return r < 0 ? -1 : 1;
	return alen < blen ? -1 : alen > blen;
}

// The node's entries from hdr, inside [lo, hdr + index length): the entry
// the key stops at in *ie; 1 for a match, 0 for none, -EIO out of bounds.
int walk_node(const struct ntfs_index *idx, const u8 *lo, const u8 *hdr, const u8 *limit, const void *key,
	      u32 key_len, const u8 **ie)
{
	const u8 *end = hdr + le32(hdr + 4);
	if (end > limit || le32(hdr) < 0x10)
		return -EIO;
	for (const u8 *e = hdr + le32(hdr);; e += le16(e + 8)) {
		// The 0x10-byte entry header must lie before end before its length is read. The loop steps
		// by that length, so a zero one would keep it on the same entry for good.
		if (e < lo || e + 0x10 > end || e + le16(e + 8) > end || le16(e + 8) < 0x10)
			return -EIO;
		u16 flags = le16(e + 12), klen = le16(e + 10), len = le16(e + 8);
		*ie = e;
		// The end entry has no key: reaching it means that the key sorts after the others in the
		// node. With a child it needs 0x18 bytes, the header and an 8-byte VCN.
		if (flags & INDEX_ENTRY_END)
			return (flags & INDEX_ENTRY_NODE) && len < 0x18 ? -EIO : 0;
		// The key is at 0x10, the data no earlier than the key's end. A 4-byte key thus needs its
		// data at 0x14 or later and, with a child VCN, an entry of at least 0x1c bytes.
		if (le16(e) < 0x10u + klen || (u32)le16(e) + le16(e + 2) > len || 0x10u + klen > len ||
		    ((flags & INDEX_ENTRY_NODE) && len < 0x18 + klen))
			return -EIO;
		if (idx->collation_kind == COLLATION_NTOFS_ULONG && (klen != 4 || key_len != 4))
			return -EIO;
		if (klen == key_len && !memcmp(e + 0x10, key, key_len))
			return 1;
		// The walk stops at the first entry that sorts after the key, as the key can then lie only
		// below that entry. Looking for 7 among 5, 10 and the end entry returns 0 with *ie at 10.
		int r = collate(idx, (const u8 *)key, key_len, e + 0x10, klen);
		if (r < 0)
			return 0;
		if (!r)
			return 1;
	}
}

// Sets pointers into the root copy or the block buffer, so they last until the context's next
// block read or the index's close. It also runs when nothing matched; entry is then where the
// search stopped.
void fill(struct ntfs_index_ctx *ictx, const u8 *ie, bool in_root)
{
	ictx->entry = (u8 *)ie;
	ictx->data = (u8 *)ie + le16(ie);
	ictx->data_len = le16(ie + 2);
	ictx->found_in_root = in_root;
	ictx->root_value = in_root ? ictx->index_inode->root : nullptr;
}

int fill_index_page(void *, struct page *page) { return ntfs_read_attr_page(nullptr, page); }

// The index inode's page holding the block at pos, read with its records'
// fixups undone (a torn one marked "BAAD"), or an error pointer. Blocks
// are read and changed in these pages, so that what write-back has yet to
// write is what the next look-up finds.
struct page *index_page(struct ntfs_index *idx, s64 pos)
{
	struct page *page = read_cache_page(idx->idx_vi->i_mapping, (unsigned long)(pos >> PAGE_SHIFT), fill_index_page,
					    nullptr);
	if (!IS_ERR(page) && PageError(page)) {
		page_cache_release(page);
		page = (struct page *)ERR_PTR(-EIO);
	}
	return page;
}

// The block at vcn into the context's buffer, checked; 0 or -EIO.
int read_block(struct ntfs_index_ctx *ictx, s64 vcn)
{
	struct ntfs_index *idx = ictx->index_inode;
	u32 bs = idx->block_size;
	if (!ictx->index_block_buf && !(ictx->index_block_buf = (u8 *)kmalloc(bs, GFP_NOFS)))
		return -ENOMEM;
	u8 *b = ictx->index_block_buf;
	s64 pos = vcn << idx->vcn_log2;
	// VCNs of 2^40 and up are refused before pos is used, so a shift that wrapped can't pass as a
	// position inside the allocation. With vcn_log2 9, VCN 8 is byte 4096.
	if (vcn >> 40 || pos + bs > idx->alloc_size) {
		index_error(idx, "Index record with vcn 0x%llx is corrupt.  Corrupt inode 0x%lx.  Run chkdsk.",
			    (unsigned long long)vcn, idx->mft_no);
		return -EIO;
	}
	struct page *page = index_page(idx, pos);
	if (IS_ERR(page)) {
		index_error(idx, "Failed to map index page, error %ld.", PTR_ERR(page));
		return (int)PTR_ERR(page);
	}
	// A VCN finer than the block size can place a block across the page's
	// end: only the page's part is taken, and the block is refused below.
	u32 ofs = (u32)(pos & (PAGE_SIZE - 1));
	bool crosses = ofs + bs > PAGE_SIZE;
	memcpy(b, (u8 *)page_address(page) + ofs, crosses ? PAGE_SIZE - ofs : bs);
	page_cache_release(page);
	if (memcmp(b, "INDX", 4)) {
		index_error(idx, "Index record with vcn 0x%llx is corrupt.  Corrupt inode 0x%lx.  Run chkdsk.",
			    (unsigned long long)vcn, idx->mft_no);
		return -EIO;
	}
	// ntfs_index_entry_mark_dirty finds the block's position from this field alone, so it must
	// agree with the place the block was read from.
	if (this_block_vcn(b) != vcn) {
		index_error(idx,
			    "Actual VCN (0x%llx) of index buffer is different from expected VCN (0x%llx).  Inode 0x%lx is "
			    "corrupt or driver bug.",
			    (unsigned long long)this_block_vcn(b), (unsigned long long)vcn, idx->mft_no);
		return -EIO;
	}
	// The field counts from 0x18, where the index header starts: for a 4096-byte block it must be
	// 4072.
	if (le32(b + 0x18 + 8) + 0x18 != bs) {
		index_error(idx,
			    "Index buffer (VCN 0x%llx) of inode 0x%lx has a size (%u) differing from the index specified "
			    "size (%u).  Inode is corrupt or driver bug.",
			    (unsigned long long)vcn, idx->mft_no, le32(b + 0x18 + 8) + 0x18, bs);
		return -EIO;
	}
	if (crosses) {
		index_error(idx,
			    "Index buffer (VCN 0x%llx) of inode 0x%lx crosses page boundary.  Impossible!  Cannot access!  "
			    "This is probably a bug in the driver.",
			    (unsigned long long)vcn, idx->mft_no);
		return -EIO;
	}
	// Added in 64 bits: in 32, a length of 0xfffffff0 would wrap to 8 and pass.
	if (0x18 + (u64)le32(b + 0x18 + 4) > bs) {
		index_error(idx, "Size of index buffer (VCN 0x%llx) of inode 0x%lx exceeds maximum size.",
			    (unsigned long long)vcn, idx->mft_no);
		return -EIO;
	}
	return 0;
}

// The entry's child block, checked; -EIO.
s64 child_vcn(struct ntfs_index_ctx *ictx, const u8 *ie, bool in_root)
{
	struct ntfs_index *idx = ictx->index_inode;
	if (in_root && !idx->has_alloc) {
		index_error(idx, "No index allocation attribute but index entry requires one.  Inode 0x%lx is corrupt or "
				 "driver bug.", idx->mft_no);
		return -EIO;
	}
	if (!in_root && !(ictx->index_block_buf[0x18 + 12] & 1)) {
		index_error(idx, "Index entry with child node found in a leaf node in inode 0x%lx.", idx->mft_no);
		return -EIO;
	}
	// The VCN fills the entry's last 8 bytes: it is at 0x18 in an entry 0x20 long.
	s64 vcn = (s64)le64(ie + le16(ie + 8) - 8);
	if (vcn < 0) {
		index_error(idx, "Negative child node vcn in inode 0x%lx.", idx->mft_no);
		return -EIO;
	}
	return vcn;
}

} // namespace

// Returns 0 for a match and -ENOENT for none, with the context filled in both cases, or another
// error. A failed look-up may have overwritten the block that the previous result points into.
extern "C" int ntfs_index_lookup(const void *key, int key_len, struct ntfs_index_ctx *ictx)
{
	struct ntfs_index *idx = ictx->index_inode;
	if (idx->collation_kind != COLLATION_BINARY && idx->collation_kind != COLLATION_NTOFS_ULONG) {
		index_error(idx, "Index uses unsupported collation rule 0x%x.  Aborting lookup.", idx->collation_kind);
		return -EOPNOTSUPP;
	}
	if (!key || key_len <= 0)
		return -EINVAL;
	const u8 *ie, *lo = idx->root, *hdr = idx->root + 0x10, *limit = idx->root + idx->root_len;
	for (int depth = 0;; depth++) {
		bool in_root = !depth;
		int r = walk_node(idx, lo, hdr, limit, key, (u32)key_len, &ie);
		if (r < 0) {
			if (in_root)
				index_error(idx, "Corrupt index.  Aborting lookup.");
			else
				index_error(idx, "Index entry out of bounds in inode 0x%lx.", idx->mft_no);
			return -EIO;
		}
		if (r || !(le16(ie + 12) & INDEX_ENTRY_NODE)) {
			fill(ictx, ie, in_root);
			return r ? 0 : -ENOENT;
		}
		// Taken from ie before read_block reuses the buffer that ie may point into.
		s64 vcn = child_vcn(ictx, ie, in_root);
		if (vcn < 0)
			return (int)vcn;
		// Depth 0 is the root, so at most 32 blocks are read before a loop of child pointers ends
		// in -EIO.
		if (depth >= max_index_depth) {
			index_error(idx, "Index record with vcn 0x%llx is corrupt.  Corrupt inode 0x%lx.  Run chkdsk.",
				    (unsigned long long)vcn, idx->mft_no);
			return -EIO;
		}
		if (int err = read_block(ictx, vcn))
			return err;
		lo = ictx->index_block_buf;
		hdr = lo + 0x18;
		limit = lo + idx->block_size;
	}
}

namespace {

struct root_place {
	const u8 *rec;
	u32 rec_size;
	long value; // the value's offset in rec, or -1
};

int find_root(void *arg, const u8 *a)
{
	auto *p = (struct root_place *)arg;
	// Only a root in the base record can be written back here.
	if (a < p->rec || a >= p->rec + p->rec_size || a[8])
		return -EIO;
	p->value = (a - p->rec) + le16(a + 0x14);
	return le32(a + 0x10) ? 0 : -EIO;
}

// Rereads the record and replaces the whole root value with idx->root, changes included. The
// length is the one taken at open, so entries may be changed in place but not grown.
int write_root(struct ntfs_index *idx)
{
	struct ntfs_mount_info *vol = idx->vol;
	u8 *rec = ntfs_read_mft_record(vol, idx->mft_no);
	if (IS_ERR(rec))
		return (int)PTR_ERR(rec);
	struct root_place p = {rec, vol->mft_record_bytes, -1};
	int err = ntfs_walk_attrs(vol, rec, idx->mft_no, AT_INDEX_ROOT, idx->name, idx->name_len, find_root, &p);
	// The root read at open must still be the one in the record.
	if (!err && (p.value < 0 || (u64)p.value + idx->root_len > vol->mft_record_bytes))
		err = -EIO;
	if (!err) {
		memcpy(rec + p.value, idx->root, idx->root_len);
		err = ntfs_write_mft_record(vol, idx->mft_no, rec);
	}
	kfree(rec);
	return err;
}

} // namespace

// Writes back an entry that the caller changed in place; it has to come before the context's next
// look-up, which may reuse the block buffer. A root goes to its record at once, a block into its
// page for later write-back.
extern "C" int ntfs_index_entry_mark_dirty(struct ntfs_index_ctx *ictx)
{
	struct ntfs_index *idx = ictx->index_inode;
	if (!ictx->entry)
		return -EINVAL;
	if (ictx->found_in_root)
		return write_root(idx);
	// The changed block into its page, whose write-back applies the fixups.
	s64 pos = this_block_vcn(ictx->index_block_buf) << idx->vcn_log2;
	struct page *page = index_page(idx, pos);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	// The page lock keeps write-back from seeing a half-copied block. The copy fits in the page
	// because read_block refused blocks that cross its end.
	lock_page(page);
	u32 ofs = (u32)(pos & (PAGE_SIZE - 1));
	memcpy((u8 *)page_address(page) + ofs, ictx->index_block_buf, idx->block_size);
	dirty_record_buffers(page, ofs);
	unlock_page(page);
	page_cache_release(page);
	return 0;
}

// Inodes from $MFT records: times, sizes, $DATA (resident, non-resident,
// sparse, compressed) and a directory's index attributes, and the page
// reads of file data.
#include "ntfs.h"
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>


namespace {

struct load {
	struct ntfs_mount_info *vol;
	struct ntfs_inode_info *ni;
	bool found;
	struct ntfs_attr_ctx *ctx;
};

int take_std_info(void *arg, const u8 *a)
{
	auto *l = (struct load *)arg;
	struct inode *vi = VFS_I(l->ni);
	// Too short to hold the four times and the attributes.
	if (a[8] || le32(a + 0x10) < 0x20) {
		ntfs_error(vi->i_sb, "Corrupt standard information attribute in inode 0x%lx.", vi->i_ino);
		return -EIO;
	}
	const u8 *v = a + le16(a + 0x14);
	vi->i_mtime = ntfs2utc((s64)le64(v + 8));
	vi->i_ctime = ntfs2utc((s64)le64(v + 0x10));
	vi->i_atime = ntfs2utc((s64)le64(v + 0x18));
	l->found = true;
	return 1;
}

// A resident value copied, or a non-resident one's sizes and runs.
int take_value(struct load *l, const u8 *a)
{
	struct ntfs_inode_info *ni = l->ni;
	if (!a[8]) {
		if (l->found)
			return -EIO;
		u32 len = le32(a + 0x10);
		ni->resident = (u8 *)kmalloc(len ? len : 1, GFP_NOFS);
		if (!ni->resident)
			return -ENOMEM;
		memcpy(ni->resident, a + le16(a + 0x14), len);
		ni->resident_len = len;
		ni->data_size = ni->initialized_size = len;
		ni->allocated_bytes = (len + 7) & ~7u;
		l->found = true;
		return 0;
	}
	if (!l->found) {
		if (le64(a + 0x10))
			return -EIO;
		u16 flags = le16(a + 0xC);
		ni->non_resident = true;
		ni->compressed = flags & ATTR_COMPRESSION_MASK;
		ni->encrypted = flags & ATTR_IS_ENCRYPTED;
		ni->sparse = flags & ATTR_IS_SPARSE;
		ni->compression_unit = a[0x22];
		ni->allocated_bytes = (s64)le64(a + 0x28);
		ni->data_size = (s64)le64(a + 0x30);
		ni->initialized_size = (s64)le64(a + 0x38);
		if (ni->data_size < 0 || ni->initialized_size < 0 || ni->initialized_size > ni->data_size ||
		    ni->allocated_bytes < 0)
			return -EIO;
		if (ni->compressed && (ni->compression_unit != 4 || l->vol->cluster_bytes > 4096)) {
			ntfs_error(l->vol->sb, "Found unsupported compression unit or cluster size in inode 0x%lx.",
				   ni->mft_no);
			return -EOPNOTSUPP;
		}
		l->found = true;
	} else if (!ni->non_resident) {
		return -EIO;
	}
	// The first extent only: the others are mapped when first used, unless
	// it leaves them no unmapped run to go into (a highest VCN of 0).
	int err = ntfs_rl_decompress_into(l->vol, a, &ni->runs);
	if (err)
		return err;
	const struct runlist_entry *end = &ni->runs.runs[ni->runs.count];
	return end->vcn < ni->allocated_bytes >> l->vol->cluster_log2 ? 0 : 1;
}

int take_data(void *arg, const u8 *a) { return take_value((struct load *)arg, a); }

int take_index_root(void *arg, const u8 *a)
{
	auto *l = (struct load *)arg;
	if (a[8] || le32(a + 0x10) < 0x20)
		return -EIO;
	l->found = false;
	int err = take_value(l, a);
	if (err)
		return err;
	struct ntfs_inode_info *ni = l->ni;
	const u8 *v = ni->resident;
	ni->index_block_size = le32(v + 8);
	u32 bs = ni->index_block_size;
	if (bs < NTFS_BLOCK_SIZE || (bs & (bs - 1)) || bs > 65536 || le32(v) != AT_FILE_NAME)
		return -EIO;
	return 1;
}

int take_bitmap(void *arg, const u8 *a)
{
	auto *l = (struct load *)arg;
	struct ntfs_inode_info *ni = l->ni;
	u32 len;
	if (!a[8]) {
		len = le32(a + 0x10);
		ni->index_bitmap = (u8 *)kmalloc(len ? len : 1, GFP_NOFS);
		if (!ni->index_bitmap)
			return -ENOMEM;
		memcpy(ni->index_bitmap, a + le16(a + 0x14), len);
		ni->index_bitmap_len = len;
		return 1;
	}
	s64 size = (s64)le64(a + 0x30);
	if (size < 0 || size > (1 << 20))
		return -EIO;
	struct ntfs_runlist rl = {};
	int err = ntfs_attr_runs(a, &rl);
	ni->index_bitmap = err ? nullptr : (u8 *)kmalloc((size_t)size + 1, GFP_NOFS);
	if (!err && !ni->index_bitmap)
		err = -ENOMEM;
	if (!err)
		err = ntfs_read_runs(l->vol, &rl, 0, ni->index_bitmap, (u32)size);
	ntfs_rl_free(&rl);
	ni->index_bitmap_len = (u32)size;
	return err ? err : 1;
}

int load_directory(struct load *l)
{
	struct ntfs_inode_info *ni = l->ni;
	int err = ntfs_for_each_attr(l->ctx, AT_INDEX_ROOT, I30, 4, take_index_root, l);
	if (err <= 0)
		return err ? err : -EIO;
	u8 *root = ni->resident;
	u32 root_len = ni->resident_len;
	ni->resident = nullptr;
	l->found = false;
	ni->type = AT_INDEX_ALLOCATION, ni->name = I30, ni->name_len = 4;
	err = ntfs_for_each_attr(l->ctx, AT_INDEX_ALLOCATION, I30, 4, take_data, l);
	ni->resident = root;
	ni->resident_len = root_len;
	if (err < 0)
		return err;
	if (l->found && !ni->non_resident)
		return -EIO;
	if (l->found) {
		err = ntfs_for_each_attr(l->ctx, AT_BITMAP, I30, 4, take_bitmap, l);
		if (err <= 0)
			return err ? err : -EIO;
	} else {
		ni->data_size = ni->initialized_size = ni->allocated_bytes = 0;
	}
	return 0;
}

int take_parent(void *arg, const u8 *a)
{
	if (a[8] || le32(a + 0x10) < 0x42)
		return 0;
	*(u64 *)arg = le64(a + le16(a + 0x14));
	return 1;
}

// $Secure and the files of $Extend keep their data in named streams and
// indexes: they read as empty. Any other file without $DATA is corrupt.
int no_data(struct load *l)
{
	struct ntfs_mount_info *vol = l->vol;
	struct ntfs_inode_info *ni = l->ni;
	u64 parent = 0;
	if (ni->mft_no != FILE_Secure &&
	    (ntfs_for_each_attr(l->ctx, AT_FILE_NAME, nullptr, 0, take_parent, &parent) <= 0 ||
	     MREF(parent) != FILE_Extend)) {
		ntfs_error(vol->sb, "$DATA attribute is missing.");
		return -EIO;
	}
	ni->resident = (u8 *)kmalloc(1, GFP_NOFS);
	if (!ni->resident)
		return -ENOMEM;
	ni->resident_len = 0;
	ni->data_size = ni->initialized_size = ni->allocated_bytes = 0;
	return 0;
}

void set_mode(struct inode *vi, bool dir)
{
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	vi->i_uid = vol->uid;
	vi->i_gid = vol->gid;
	vi->i_mode = dir ? (S_IFDIR | (0777 & ~vol->dmask)) : (S_IFREG | (0777 & ~vol->fmask));
}

} // namespace

extern "C" int ntfs_load_attr_list(struct ntfs_inode_info *ni, struct ntfs_attr_ctx *ctx)
{
	struct super_block *sb = ni->vol->sb;
	ntfs_attr_ctx_rewind(ctx);
	int err = ntfs_attr_find(AT_ATTRIBUTE_LIST, nullptr, 0, CASE_SENSITIVE, nullptr, 0, ctx);
	if (err) {
		if (err != -ENOENT)
			ntfs_error(sb, "Failed to lookup attribute list attribute.");
		return err == -ENOENT ? 0 : err;
	}
	const u8 *a = ctx->attr;
	u16 flags = le16(a + 0xC);
	if (flags & ATTR_COMPRESSION_MASK) {
		ntfs_error(sb, "Attribute list attribute is compressed.");
		return -EIO;
	}
	if (flags & (ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
		if (a[8]) {
			ntfs_error(sb, "Non-resident attribute list attribute is encrypted/sparse.");
			return -EIO;
		}
		ntfs_warning(sb, "Resident attribute list attribute in inode 0x%lx is marked encrypted/sparse which is not "
				 "true.  However, Windows allows this and chkdsk does not detect or correct it so we will "
				 "just ignore the invalid flags and pretend they are not set.",
			     ni->mft_no);
	}
	s64 size = a[8] ? (s64)le64(a + 0x30) : le32(a + 0x10);
	// No list is larger than the largest an attribute list may be.
	if (size < 0 || size > 0x40000)
		return -EIO;
	ni->attr_list_buf = (u8 *)kmalloc(size ? (size_t)size : 1, GFP_NOFS);
	if (!ni->attr_list_buf) {
		ntfs_error(sb, "Not enough memory to allocate buffer for attribute list.");
		return -ENOMEM;
	}
	ni->attr_list_bytes = (u32)size;
	set_bit(NI_AttrList, &ni->state);
	if (!a[8]) {
		memcpy(ni->attr_list_buf, a + le16(a + 0x14), (size_t)size);
		return 0;
	}
	set_bit(NI_AttrListNonResident, &ni->state);
	if (le64(a + 0x10)) {
		ntfs_error(sb, "Attribute list has non zero lowest_vcn.");
		return -EIO;
	}
	struct ntfs_runlist rl = {};
	err = ntfs_attr_runs(a, &rl);
	if (err)
		ntfs_error(sb, "Mapping pairs decompression failed.");
	s64 init = (s64)le64(a + 0x38);
	if (!err && size && (err = load_attribute_list(ni->vol, &rl, ni->attr_list_buf, size, init < size ? init : size)))
		ntfs_error(sb, "Failed to load attribute list attribute.");
	ntfs_rl_free(&rl);
	return err;
}

namespace {

int read_record(struct inode *vi, struct load *l, const u8 *rec)
{
	struct ntfs_mount_info *vol = l->vol;
	struct ntfs_inode_info *ni = l->ni;
	u16 flags = le16(rec + 0x16);
	if (!(flags & MFT_RECORD_IN_USE) || MREF(le64(rec + 0x20)))
		return -ENOENT;
	ni->record_seq = le16(rec + 0x10);
	vi->i_generation = ni->record_seq;
	vi->i_nlink = le16(rec + 0x12) ? le16(rec + 0x12) : 1;
	int err = ntfs_load_attr_list(ni, l->ctx);
	if (err)
		return err;
	err = ntfs_for_each_attr(l->ctx, AT_STANDARD_INFORMATION, nullptr, 0, take_std_info, l);
	if (err <= 0)
		return err ? err : -EIO;
	l->found = false;
	if (flags & MFT_RECORD_IS_DIRECTORY) {
		set_mode(vi, true);
		err = load_directory(l);
		vi->i_size = ni->data_size;
		vi->i_op = &ntfs_dir_inode_ops;
		vi->i_fop = &ntfs_dir_ops;
	} else {
		set_mode(vi, false);
		ni->type = AT_DATA;
		err = ntfs_for_each_attr(l->ctx, AT_DATA, nullptr, 0, take_data, l);
		err = err > 0 ? 0 : err;
		if (!err && !l->found)
			err = no_data(l);
		if (!err && ni->non_resident && ni->runs.count &&
		    ni->runs.runs[ni->runs.count - 1].vcn + ni->runs.runs[ni->runs.count - 1].length <
			    (ni->allocated_bytes >> vol->cluster_log2))
			err = -EIO;
		vi->i_size = ni->data_size;
		vi->i_op = &ntfs_regular_inode_ops;
		vi->i_fop = &ntfs_regular_file_ops;
		vi->i_data.a_ops = &ntfs_normal_page_ops;
	}
	vi->i_blocks = (u64)ni->allocated_bytes >> 9;
	return err;
}

int ntfs_read_locked_inode(struct inode *vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	u8 *rec = map_mft_record(ni);
	if (IS_ERR(rec))
		return (int)PTR_ERR(rec);
	struct load l = {ni->vol, ni, false, ntfs_attr_ctx_alloc(ni, rec)};
	int err = l.ctx ? read_record(vi, &l, rec) : -ENOMEM;
	if (l.ctx)
		ntfs_attr_ctx_free(l.ctx);
	release_mft_record(ni);
	return err;
}

} // namespace

extern "C" int ntfs_fill_page(struct inode *vi, s64 pos, u8 *dst)
{
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	struct ntfs_inode_info *ni = NTFS_I(vi);
	s64 init = ni->initialized_size;
	if (!ni->non_resident) {
		u32 n = pos < ni->resident_len ? (u32)(ni->resident_len - pos) : 0;
		n = n < PAGE_SIZE ? n : PAGE_SIZE;
		memcpy(dst, ni->resident + pos, n);
		memset(dst + n, 0, PAGE_SIZE - n);
		return 0;
	}
	if (ni->encrypted)
		return -EACCES;
	memset(dst, 0, PAGE_SIZE);
	if (pos >= init)
		return 0;
	u32 n = init - pos < (s64)PAGE_SIZE ? (u32)(init - pos) : PAGE_SIZE;
	// Compressed pages are read by ntfs_read_compressed_block, and
	// writes to compressed files are refused before they get here.
	if (ni->compressed)
		return -EOPNOTSUPP;
	u8 bits = vol->cluster_log2;
	int err = ntfs_attr_map_range_nolock(ni, pos >> bits, ((pos + n - 1) >> bits) + 1, false);
	return err ? err : ntfs_read_runs(vol, &ni->runs, pos, dst, n);
}

extern "C" struct inode *ntfs_iget(struct super_block *sb, unsigned long mft_no)
{
	struct inode *vi = iget_locked(sb, mft_no);
	if (!vi)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(vi->i_state & I_NEW))
		return vi;
	NTFS_I(vi)->mft_no = mft_no;
	int err = ntfs_read_locked_inode(vi);
	if (err) {
		// A corrupt record keeps the volume dirty at umount.
		if (err == -EIO) {
			ntfs_error(sb, "Failed with error code %i.  Marking corrupt inode 0x%lx as bad.  Run chkdsk.", err,
				   mft_no);
			NVolSetErrors(NTFS_SB(sb));
		}
		iget_failed(vi);
		return (struct inode *)ERR_PTR(err);
	}
	unlock_new_inode(vi);
	return vi;
}

extern "C" void ntfs_inode_init_fields(struct super_block *sb, struct ntfs_inode_info *ni)
{
	ni->mft_no = 0;
	ni->record_seq = 0;
	atomic_set(&ni->count, 1);
	ni->vol = NTFS_SB(sb);
	ni->state = 0;
	ni->non_resident = ni->compressed = ni->encrypted = ni->sparse = ni->truncate_failed = false;
	ni->compression_unit = 0;
	ni->data_size = ni->initialized_size = ni->allocated_bytes = 0;
	rwlock_init(&ni->size_lock.raw);
	ni->runs = {};
	ni->resident = ni->index_bitmap = nullptr;
	ni->resident_len = ni->index_bitmap_len = ni->index_block_size = 0;
	ni->attr_list_bytes = 0;
	ni->attr_list_buf = nullptr;
	mutex_init(&ni->mrec_lock);
	ni->page = nullptr;
	ni->record_page_offset = 0;
	mutex_init(&ni->extent_lock);
	ni->extent_count = 0;
	ni->extent_inodes = nullptr;
	ni->type = 0;
	ni->name = nullptr;
	ni->name_len = 0;
}

extern "C" struct ntfs_inode_info *ntfs_alloc_extent_inode(struct super_block *sb, unsigned long mft_no)
{
	struct ntfs_inode_info *ni = (struct ntfs_inode_info *)kmem_cache_alloc(ntfs_inode_cache, GFP_NOFS);
	if (!ni) {
		ntfs_error(nullptr, "Allocation of NTFS inode structure failed.");
		return nullptr;
	}
	ntfs_inode_init_fields(sb, ni);
	init_rwsem(&ni->runlist_lock);
	ni->mft_no = mft_no;
	ni->extent_count = -1;
	return ni;
}

extern "C" void ntfs_clear_extent_inode(struct ntfs_inode_info *ni)
{
	BUG_ON(test_bit(NI_AttrInode, &ni->state) || ni->extent_count != -1);
	if (test_bit(NI_Dirty, &ni->state))
		ntfs_error(ni->vol->sb, "Clearing dirty extent inode!  Losing data!  This is a BUG!!!");
	ntfs_rl_free(&ni->runs);
	BUG_ON(ni->page || !atomic_dec_and_test(&ni->count));
	kmem_cache_free(ntfs_inode_cache, ni);
}

extern "C" void ntfs_drop_extents(struct ntfs_inode_info *ni)
{
	mutex_lock(&ni->extent_lock);
	for (int i = 0; i < ni->extent_count; i++)
		ntfs_clear_extent_inode(ni->extent_inodes[i]);
	kfree(ni->extent_inodes);
	ni->extent_inodes = nullptr;
	ni->extent_count = 0;
	mutex_unlock(&ni->extent_lock);
}

extern "C" void ntfs_inode_free_fields(struct ntfs_inode_info *ni)
{
	down_write(&ni->runlist_lock);
	ntfs_rl_free(&ni->runs);
	up_write(&ni->runlist_lock);
	kfree(ni->resident);
	kfree(ni->index_bitmap);
	kfree(ni->attr_list_buf);
	ni->resident = ni->index_bitmap = ni->attr_list_buf = nullptr;
}

extern "C" void ntfs_clear_big_inode(struct inode *vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	ntfs_drop_extents(ni);
	ntfs_inode_free_fields(ni);
}

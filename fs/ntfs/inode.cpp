// Inodes from $MFT records: times, sizes, $DATA (resident, non-resident,
// sparse, compressed) and a directory's index attributes; attribute and
// index inodes of a record's other attributes; and the page reads of file
// data.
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
#include <quarn/writeback.h>


namespace {

// Carries state between ntfs_read_locked_inode, which fills it, and the attribute callbacks, which
// get it as their void pointer. It lives for one record read; what must last goes into ni.
struct load {
	struct ntfs_mount_info *vol;
	struct ntfs_inode_info *ni;
	// Set by take_std_info, then cleared by read_record before $DATA, where it tells take_value
	// the first extent from the later ones.
	bool found;
	struct ntfs_attr_ctx *ctx;
	u16 links; // the record's own link count
	bool value_err; // an error was the value's, not the lookup's
	s64 compressed_size; // -1 when the value has none
};

const char *const read_fn = "ntfs_read_locked_inode";

// Returns 1 to end the walk at the first such attribute; read_record takes a 0 from the walk to
// mean that there was none. Of the value's four times the first, at offset 0, is not used.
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

// The first $DATA extent's compression, sparse and encryption flags.
int data_flags(struct load *l, u16 flags)
{
	struct ntfs_inode_info *ni = l->ni;
	struct super_block *sb = l->vol->sb;
	if (flags & ATTR_COMPRESSION_MASK) {
		ni->compressed = true;
		// Compressed files on clusters over 4096 bytes are refused as unsupported, not corrupt, so
		// ntfs_read_locked_inode does not set the volume's error flag for them.
		if (l->vol->cluster_bytes > 4096) {
			ntfs_error_in(sb, read_fn, "Found compressed data but compression is disabled due to cluster size "
						   "(%i) > 4kiB.", (int)l->vol->cluster_bytes);
			return -EOPNOTSUPP;
		}
		if ((flags & ATTR_COMPRESSION_MASK) != 1) {
			ntfs_error_in(sb, read_fn, "Found unknown compression method or corrupt file.");
			return -EIO;
		}
	}
	ni->sparse = flags & ATTR_IS_SPARSE;
	if (flags & ATTR_IS_ENCRYPTED) {
		if (flags & ATTR_COMPRESSION_MASK) {
			ntfs_error_in(sb, read_fn, "Found encrypted and compressed data.");
			return -EIO;
		}
		// Not an error at this point: the inode loads, and ntfs_fill_page turns down reads of
		// non-resident encrypted data with -EACCES.
		ni->encrypted = true;
	}
	return 0;
}

// A resident value copied, or a non-resident one's sizes and runs.
int take_value(struct load *l, const u8 *a)
{
	// Runs for one $DATA extent after another until it returns non-zero. The first sets flags,
	// sizes and residence; a later one may just add runs, and being resident, or following a
	// resident one, makes it corrupt.
	struct ntfs_inode_info *ni = l->ni;
	struct super_block *sb = l->vol->sb;
	if (!l->found) {
		if (int err = data_flags(l, le16(a + 0xC)))
			return err;
	}
	if (!a[8]) {
		if (l->found)
			return -EIO;
		u32 len = le32(a + 0x10);
		if (le16(a + 0x14) > le32(a + 4) || len > le32(a + 4) - le16(a + 0x14)) {
			ntfs_error_in(sb, read_fn, "Resident data attribute is corrupt (size exceeds allocation).");
			return -EIO;
		}
		// An empty value still gets one byte, so that resident is not null and a null can be taken
		// as a failed allocation.
		ni->resident = (u8 *)kmalloc(len ? len : 1, GFP_NOFS);
		if (!ni->resident)
			return -ENOMEM;
		memcpy(ni->resident, a + le16(a + 0x14), len);
		ni->resident_len = len;
		ni->data_size = ni->initialized_size = len;
		// Rounded up to a multiple of 8: 13 bytes count as 16.
		ni->allocated_bytes = (len + 7) & ~7u;
		l->found = true;
		return 0;
	}
	if (!l->found) {
		ni->non_resident = true;
		ni->compression_unit = a[0x22];
		if (ni->compressed && ni->compression_unit != 4) {
			ntfs_error_in(sb, read_fn, "Found non-standard compression unit (%u instead of 4).  Cannot handle this.",
				      (unsigned)ni->compression_unit);
			return -EOPNOTSUPP;
		}
		if (le64(a + 0x10)) {
			ntfs_error_in(sb, read_fn, "First extent of $DATA attribute has non zero lowest_vcn.");
			return -EIO;
		}
		ni->allocated_bytes = (s64)le64(a + 0x28);
		ni->data_size = (s64)le64(a + 0x30);
		ni->initialized_size = (s64)le64(a + 0x38);
		// The compressed size at 0x40 is read only from a compressed or sparse attribute long
		// enough to hold it, hence the test for 0x48 bytes. read_record bases i_blocks on it.
		if ((ni->compressed || ni->sparse) && le32(a + 4) >= 0x48)
			l->compressed_size = (s64)le64(a + 0x40);
		// initialized_size may not exceed data_size: ntfs_fill_page reads up to it from disk and
		// zeroes the rest.
		if (ni->data_size < 0 || ni->initialized_size < 0 || ni->initialized_size > ni->data_size ||
		    ni->allocated_bytes < 0)
			return -EIO;
		l->found = true;
	} else if (!ni->non_resident) {
		return -EIO;
	}
	// The first extent only: the others are mapped when first used, unless
	// it leaves them no unmapped run to go into (a highest VCN of 0).
	int err = ntfs_rl_decompress_into(l->vol, a, &ni->runs);
	if (err)
		return err;
	// An empty array (a value truncated to nothing) leaves no runlist at all.
	s64 mapped = ni->runs.runs ? ni->runs.runs[ni->runs.count].vcn : 0;
	// The terminating run holds the VCN where the list ends. With 100 clusters allocated, a list
	// ending at 100 returns 1 and stops the walk; one ending at 40 returns 0, so that the next
	// extent is taken too.
	return mapped < ni->allocated_bytes >> l->vol->cluster_log2 ? 0 : 1;
}

// Records where a failure came from, so that read_record logs its look-up message for failures of
// the walk alone.
int take_data(void *arg, const u8 *a)
{
	auto *l = (struct load *)arg;
	int r = take_value(l, a);
	l->value_err = r < 0;
	return r;
}

struct name_walk {
	struct super_block *sb;
	u32 names;
};

// 1 for a name whose parent is $Extend, -EIO for a damaged name.
int take_extend_name(void *arg, const u8 *a)
{
	auto *w = (struct name_walk *)arg;
	const char *fn = "ntfs_is_extended_system_file";
	const char *bad = a[8]			  ? "Non-resident file name. You should run chkdsk."
			  : le32(a + 0x10) < 0x42 ? "Corrupt file name attribute. You should run chkdsk."
			  : le16(a + 0xC)	  ? "File name with invalid flags. You should run chkdsk."
			  : !(a[0x16] & 1)	  ? "Unindexed file name. You should run chkdsk."
						  : nullptr;
	if (bad) {
		ntfs_error_in(w->sb, fn, "%s", bad);
		return -EIO;
	}
	w->names++;
	// The value begins with the parent directory's reference, and MREF drops its sequence number.
	// A 1 ends the walk, so names is a full count only when no name matched.
	return MREF(le64(a + le16(a + 0x14))) == FILE_Extend;
}

// 1 for a file of $Extend, 0 for any other, or an error.
int ntfs_is_extended_system_file(struct load *l)
{
	struct name_walk w = {l->vol->sb, 0};
	int r = ntfs_for_each_attr(l->ctx, AT_FILE_NAME, nullptr, 0, take_extend_name, &w);
	if (r)
		return r;
	// Reached when the whole walk found no parent in $Extend. The count is compared with the
	// record's raw link count, not with i_nlink, which read_record raises from 0 to 1.
	if (w.names != l->links) {
		ntfs_error_in(w.sb, "ntfs_is_extended_system_file", "Inode hard link count doesn't match number of name "
								    "attributes. You should run chkdsk.");
		return -EIO;
	}
	return 0;
}

// $Secure and the files of $Extend keep their data in named streams and
// indexes: they read as empty. Any other file without $DATA is corrupt.
int no_data(struct load *l)
{
	struct ntfs_mount_info *vol = l->vol;
	struct ntfs_inode_info *ni = l->ni;
	if (ni->mft_no != FILE_Secure) {
		int r = ntfs_is_extended_system_file(l);
		if (r < 0)
			return r;
		if (!r) {
			ntfs_error_in(vol->sb, read_fn, "$DATA attribute is missing.");
			return -EIO;
		}
	}
	// A resident value of length 0: ntfs_fill_page then returns zeroed pages without a special
	// case.
	ni->resident = (u8 *)kmalloc(1, GFP_NOFS);
	if (!ni->resident)
		return -ENOMEM;
	ni->resident_len = 0;
	ni->data_size = ni->initialized_size = ni->allocated_bytes = 0;
	return 0;
}

int load_directory(struct load *l);

void set_mode(struct inode *vi, bool dir)
{
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	vi->i_uid = vol->uid;
	vi->i_gid = vol->gid;
	// With a dmask of 022 a directory gets 0777 & ~022 = 0755, or 0555 on a read-only mount.
	unsigned short perm = vi->i_sb->s_flags & MS_RDONLY ? 0555 : 0777;
	vi->i_mode = dir ? (S_IFDIR | (perm & ~vol->dmask)) : (S_IFREG | (perm & ~vol->fmask));
}

} // namespace

namespace {

#define MFT_LIST_TAIL "  Not allowed.  $MFT is corrupt.  You should run chkdsk."

// $MFT's own list is read at mount, before any other inode: its faults
// say so.
int load_attr_list(struct ntfs_inode_info *ni, struct ntfs_attr_ctx *ctx, bool mft)
{
	// Leaves the list in ni->attr_list_buf, or returns 0 with it still unset when the record has
	// none. The buffer belongs to the inode from the start, so the error paths here leave it to
	// ntfs_inode_free_fields.
	struct super_block *sb = ni->vol->sb;
	const char *fn = mft ? "ntfs_read_inode_mount" : "ntfs_load_attr_list";
	ntfs_attr_ctx_rewind(ctx);
	int err = ntfs_attr_find(AT_ATTRIBUTE_LIST, nullptr, 0, CASE_SENSITIVE, nullptr, 0, ctx);
	if (err) {
		if (err != -ENOENT)
			ntfs_error_in(sb, fn, mft ? "Failed to lookup attribute list attribute. You should run chkdsk."
					   : "Failed to lookup attribute list attribute.");
		return err == -ENOENT ? 0 : err;
	}
	const u8 *a = ctx->attr;
	u16 flags = le16(a + 0xC);
	if (flags & ATTR_COMPRESSION_MASK) {
		ntfs_error_in(sb, fn, "Attribute list attribute is compressed.%s", mft ? MFT_LIST_TAIL : "");
		return -EIO;
	}
	// Residence decides whether these flags matter: the clusters of a non-resident list could hold
	// encrypted data or holes, while a resident list is copied straight from the record.
	if (flags & (ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
		if (a[8]) {
			ntfs_error_in(sb, fn, "Non-resident attribute list attribute is encrypted/sparse.%s", mft ? MFT_LIST_TAIL : "");
			return -EIO;
		}
		if (mft)
			ntfs_warning_in(sb, fn, "Resident attribute list attribute in $MFT system file is marked encrypted/sparse "
					 "which is not true.  However, Windows allows this and chkdsk does not detect or "
					 "correct it so we will just ignore the invalid flags and pretend they are not set.");
		else
			ntfs_warning_in(sb, fn, "Resident attribute list attribute in inode 0x%lx is marked encrypted/sparse which "
					 "is not true.  However, Windows allows this and chkdsk does not detect or correct it "
					 "so we will just ignore the invalid flags and pretend they are not set.",
				     ni->mft_no);
	}
	s64 size = a[8] ? (s64)le64(a + 0x30) : le32(a + 0x10);
	// No list is larger than the largest an attribute list may be.
	if (size < 0 || size > 0x40000)
		return -EIO;
	if (!a[8] && le16(a + 0x14) + size > le32(a + 4)) {
		ntfs_error_in(sb, fn, mft ? "Corrupt attribute list attribute." : "Corrupt attribute list in inode.");
		return -EIO;
	}
	ni->attr_list_buf = (u8 *)kmalloc(size ? (size_t)size : 1, GFP_NOFS);
	if (!ni->attr_list_buf) {
		ntfs_error_in(sb, fn, "Not enough memory to allocate buffer for attribute list.");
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
		ntfs_error_in(sb, fn, mft ? "Attribute list has non zero lowest_vcn. $MFT is corrupt. You should run chkdsk."
				   : "Attribute list has non zero lowest_vcn.");
		return -EIO;
	}
	struct ntfs_runlist rl = {};
	err = ntfs_attr_runs(a, &rl);
	if (err && mft)
		ntfs_error_in(sb, fn, "Mapping pairs decompression failed with error code %i.", -err);
	else if (err)
		ntfs_error_in(sb, fn, "Mapping pairs decompression failed.");
	s64 init = (s64)le64(a + 0x38);
	// Bytes past the initialized size aren't valid on disk, so the smaller of the two sizes is
	// passed as the initialized part. An empty list needs no read.
	if (!err && size && (err = load_attribute_list(ni->vol, &rl, ni->attr_list_buf, size, init < size ? init : size))) {
		if (mft)
			ntfs_error_in(sb, fn, "Failed to load attribute list attribute with error code %i.", -err);
		else
			ntfs_error_in(sb, fn, "Failed to load attribute list attribute.");
	}
	ntfs_rl_free(&rl);
	return err;
}

} // namespace

extern "C" int ntfs_load_attr_list(struct ntfs_inode_info *ni, struct ntfs_attr_ctx *ctx)
{
	return load_attr_list(ni, ctx, false);
}

extern "C" int ntfs_load_mft_attr_list(struct ntfs_inode_info *ni, struct ntfs_attr_ctx *ctx)
{
	return load_attr_list(ni, ctx, true);
}

namespace {

// The order is fixed: the attribute list first, since the other attributes may lie in extent
// records that it names; then the standard information; then the index or $DATA. A failure in that
// last step still sets the inode's size and operations before err is returned.
int read_record(struct inode *vi, struct load *l, const u8 *rec)
{
	struct ntfs_mount_info *vol = l->vol;
	struct ntfs_inode_info *ni = l->ni;
	u16 flags = le16(rec + 0x16);
	// A non-zero base reference marks a record that holds further attributes of another file and
	// can't be an inode by itself.
	const char *bad = !(flags & MFT_RECORD_IN_USE) ? "Inode is not in use!"
			  : MREF(le64(rec + 0x20))      ? "Inode is an extent inode!"
							: nullptr;
	if (bad) {
		ntfs_error_in(vol->sb, read_fn, "%s", bad);
		return -EIO;
	}
	ni->record_seq = le16(rec + 0x10);
	vi->i_generation = ni->record_seq;
	l->links = le16(rec + 0x12);
	vi->i_nlink = l->links ? l->links : 1;
	int err = ntfs_load_attr_list(ni, l->ctx);
	if (err)
		return err;
	err = ntfs_for_each_attr(l->ctx, AT_STANDARD_INFORMATION, nullptr, 0, take_std_info, l);
	if (!err)
		ntfs_error_in(vol->sb, read_fn, "$STANDARD_INFORMATION attribute is missing.");
	// Here 1 means found, so 0, none present, is turned into -EIO as well.
	if (err <= 0)
		return err ? err : -EIO;
	l->found = false;
	if (flags & MFT_RECORD_IS_DIRECTORY) {
		set_mode(vi, true);
		vi->i_nlink = 1;
		err = load_directory(l);
		vi->i_size = ni->data_size;
		vi->i_op = &ntfs_dir_inode_ops;
		vi->i_fop = &ntfs_dir_ops;
	} else {
		set_mode(vi, false);
		ni->type = AT_DATA;
		err = ntfs_for_each_attr(l->ctx, AT_DATA, nullptr, 0, take_data, l);
		if (err < 0 && err != -ENOMEM && !l->value_err)
			ntfs_error_in(vol->sb, read_fn, "Failed to lookup $DATA attribute.");
		err = err > 0 ? 0 : err;
		if (!err && !l->found)
			err = no_data(l);
		// After the walk the runs must reach the allocated size: 100 clusters allocated with runs
		// ending at 40 means that an extent is missing.
		if (!err && ni->non_resident && ni->runs.count &&
		    ni->runs.runs[ni->runs.count - 1].vcn + ni->runs.runs[ni->runs.count - 1].length <
			    (ni->allocated_bytes >> vol->cluster_log2))
			err = -EIO;
		vi->i_size = ni->data_size;
		vi->i_op = &ntfs_regular_inode_ops;
		vi->i_fop = &ntfs_regular_file_ops;
		vi->i_data.a_ops = &ntfs_normal_page_ops;
	}
	// i_blocks counts 512-byte units on disk: 1 MiB allocated but compressed to 64 KiB gives 128.
	// A compressed_size of -1 falls back to the allocated size.
	s64 bytes = !S_ISDIR(vi->i_mode) && l->compressed_size >= 0 ? l->compressed_size : ni->allocated_bytes;
	vi->i_blocks = (u64)bytes >> 9;
	return err;
}

int check_index_bitmap(struct inode *vi, const char *fn);

// Leaves the inode itself to ntfs_iget on failure. The context is freed before the record that it
// was made for is released.
int ntfs_read_locked_inode(struct inode *vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	u8 *rec = map_mft_record(ni);
	int err = IS_ERR(rec) ? (int)PTR_ERR(rec) : 0;
	if (!err) {
		struct load l = {ni->vol, ni, false, ntfs_attr_ctx_alloc(ni, rec), 0, false, -1};
		err = l.ctx ? read_record(vi, &l, rec) : -ENOMEM;
		if (l.ctx)
			ntfs_attr_ctx_free(l.ctx);
		release_mft_record(ni);
	}
	// The bitmap's inode maps this record again: not while it is held.
	if (!err && S_ISDIR(vi->i_mode) && ni->non_resident)
		err = check_index_bitmap(vi, read_fn);
	if (err) {
		ntfs_error_in(vi->i_sb, read_fn, "Failed with error code %i.  Marking corrupt inode 0x%lx as bad.  Run chkdsk.",
			      err, vi->i_ino);
		// A corrupt record keeps the volume dirty at umount.
		if (err != -EOPNOTSUPP && err != -ENOMEM)
			NVolSetErrors(ni->vol);
	}
	return err;
}

} // namespace

// Fills a whole page at dst with the data from byte pos on, and with zeros where there is none, so
// that stale memory can't reach the reader.
extern "C" int ntfs_fill_page(struct inode *vi, s64 pos, u8 *dst)
{
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	struct ntfs_inode_info *ni = NTFS_I(vi);
	s64 init;
	{
		read_lock_guard<irq_mode::save> g(ni->size_lock);
		init = ni->initialized_size;
	}
	if (!ni->non_resident) {
		// A 700-byte value at pos 0 gives 700 bytes and 3396 zeros in a 4096-byte page; at pos
		// 4096 it gives zeros alone.
		u32 n = pos < ni->resident_len ? (u32)(ni->resident_len - pos) : 0;
		n = n < PAGE_SIZE ? n : PAGE_SIZE;
		memcpy(dst, ni->resident + pos, n);
		memset(dst + n, 0, PAGE_SIZE - n);
		return 0;
	}
	if (ni->encrypted)
		return -EACCES;
	// Cleared up front, so that a page wholly past the initialized size needs no disk read and a
	// partly covered one has a zero tail.
	memset(dst, 0, PAGE_SIZE);
	if (pos >= init)
		return 0;
	u32 n = init - pos < (s64)PAGE_SIZE ? (u32)(init - pos) : PAGE_SIZE;
	// Compressed pages are read by ntfs_read_compressed_block, and
	// writes to compressed files are refused before they get here.
	if (ni->compressed)
		return -EOPNOTSUPP;
	u8 bits = vol->cluster_log2;
	// The range runs from the first cluster to one past the last: pos 8192 with n 4096 and
	// 4096-byte clusters asks for 2 up to, but not including, 3.
	int err = ntfs_attr_map_range_nolock(ni, pos >> bits, ((pos + n - 1) >> bits) + 1, false);
	return err ? err : ntfs_read_runs(vol, &ni->runs, pos, dst, n);
}

namespace {

// What the inode cache tells inodes of one record apart by.
struct ntfs_attr_key {
	unsigned long mft_no;
	u32 type; // 0: the record's own inode
	// Borrowed from the caller for the length of the iget5_locked call; ntfs_setup_new_inode makes
	// the inode's own copy unless it is I30.
	const u16 *name;
	u32 name_len;
};

// One record can have several inodes in the cache under the same number: its own, with key type 0,
// and one per attribute type and name. Names are compared byte by byte, so case counts.
int ntfs_inode_matches(struct inode *vi, void *data)
{
	auto *k = (const struct ntfs_attr_key *)data;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	if (vi->i_ino != k->mft_no)
		return 0;
	if (!test_bit(NI_AttrInode, &ni->state))
		return !k->type;
	if (ni->type != k->type || ni->name_len != k->name_len)
		return 0;
	return !k->name_len || !memcmp(ni->name, k->name, 2 * k->name_len);
}

// Runs under the inode cache's lock: no sleeping allocation.
int ntfs_setup_new_inode(struct inode *vi, void *data)
{
	// Must set what ntfs_inode_matches compares, or a second look-up would miss this inode and
	// build another for the same attribute.
	auto *k = (const struct ntfs_attr_key *)data;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	vi->i_ino = k->mft_no;
	ni->mft_no = k->mft_no;
	ni->type = k->type;
	ni->name = nullptr;
	ni->name_len = 0;
	if (k->type == AT_INDEX_ALLOCATION)
		set_bit(NI_MstProtected, &ni->state);
	if (!k->type) {
		BUG_ON(k->name || k->name_len);
		return 0;
	}
	set_bit(NI_AttrInode, &ni->state);
	// I30 is shared and kept by pointer; other names are copied. ntfs_inode_free_fields uses the
	// same pointer test to decide what to free.
	if (k->name_len && k->name != I30) {
		u16 *n = (u16 *)kmalloc(2 * (k->name_len + 1), GFP_ATOMIC);
		if (!n)
			return -ENOMEM;
		memcpy(n, k->name, 2 * k->name_len);
		n[k->name_len] = 0;
		ni->name = n;
	} else {
		ni->name = k->name_len ? I30 : nullptr;
	}
	// Set after the name is in place: if the allocation fails, the length stays 0 and
	// ntfs_inode_free_fields frees no name.
	ni->name_len = k->name_len;
	return 0;
}

// An attribute inode takes what it can of its base and pins it.
void attach_to_base(struct inode *vi, struct inode *base_vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi), *base = NTFS_I(base_vi);
	vi->i_uid = base_vi->i_uid;
	vi->i_gid = base_vi->i_gid;
	vi->i_nlink = base_vi->i_nlink;
	vi->i_mtime = base_vi->i_mtime;
	vi->i_ctime = base_vi->i_ctime;
	vi->i_atime = base_vi->i_atime;
	vi->i_generation = base_vi->i_generation;
	// Permission bits alone, so an attribute inode of a directory doesn't pass S_ISDIR.
	vi->i_mode = base_vi->i_mode & 0777;
	ni->record_seq = base->record_seq;
	ni->vol = base->vol;
	(void)igrab(base_vi);
	// The reference that igrab took goes with this pointer; ntfs_clear_big_inode drops it.
	ni->base_inode = base;
	ni->extent_count = -1;
}

#define REPORT_TAIL "  Please report you saw this message to " NTFS_REPORT_ADDRESS "."

// The attribute's compression, sparse and encryption flags taken: 0 or -EIO.
int ntfs_read_locked_attr_inode_flags(struct ntfs_inode_info *ni, const u8 *a)
{
	const char *fn = "ntfs_read_locked_attr_inode";
	struct ntfs_mount_info *vol = ni->vol;
	struct super_block *sb = vol->sb;
	u16 flags = le16(a + 0xC);
	// Such an attribute's blocks carry fixups in place, which is why compression, holes and
	// encryption are refused for it below.
	bool mst = test_bit(NI_MstProtected, &ni->state) && ni->type != AT_INDEX_ROOT;
	if (flags & ATTR_COMPRESSION_MASK) {
		ni->compressed = true;
		if (ni->type != AT_DATA || ni->name_len) {
			ntfs_error_in(sb, fn, "Found compressed non-data or named data attribute." REPORT_TAIL);
			return -EIO;
		}
		if (vol->cluster_bytes > 4096) {
			ntfs_error_in(sb, fn, "Found compressed attribute but compression is disabled due to cluster size (%i) > "
					      "4kiB.", (int)vol->cluster_bytes);
			return -EIO;
		}
		if ((flags & ATTR_COMPRESSION_MASK) != 1) {
			ntfs_error_in(sb, fn, "Found unknown compression method.");
			return -EIO;
		}
	}
	if (mst && (flags & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE))) {
		ntfs_error_in(sb, fn, "Found mst protected attribute but the attribute is %s." REPORT_TAIL,
			      flags & ATTR_COMPRESSION_MASK ? "compressed" : "sparse");
		return -EIO;
	}
	ni->sparse = flags & ATTR_IS_SPARSE;
	if (flags & ATTR_IS_ENCRYPTED) {
		if (flags & ATTR_COMPRESSION_MASK) {
			ntfs_error_in(sb, fn, "Found encrypted and compressed data.");
			return -EIO;
		}
		if (mst) {
			ntfs_error_in(sb, fn, "Found mst protected attribute but the attribute is encrypted." REPORT_TAIL);
			return -EIO;
		}
		if (ni->type != AT_DATA) {
			ntfs_error_in(sb, fn, "Found encrypted non-data attribute.");
			return -EIO;
		}
		ni->encrypted = true;
	}
	return 0;
}

// The attribute's value: a resident one copied, a non-resident one's sizes
// and first extent (the others are mapped when used).
int ntfs_read_locked_attr_inode_value(struct inode *vi, const u8 *a)
{
	// Relies on the flags having been taken first, as it reads ni->compressed and ni->sparse. It
	// also serves $INDEX_ALLOCATION, where vi may be the directory's own inode.
	const char *fn = "ntfs_read_locked_attr_inode";
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct super_block *sb = vi->i_sb;
	u32 alen = le32(a + 4);
	u16 name_ofs = le16(a + 0xA);
	if (!a[8]) {
		u16 voff = le16(a + 0x14);
		u32 vlen = le32(a + 0x10);
		// a[9] is the name's length. A name has to come before the value, or the two could
		// overlap.
		if (a[9] && name_ofs >= voff) {
			ntfs_error_in(sb, fn, "Attribute name is placed after the attribute value.");
			return -EIO;
		}
		if (test_bit(NI_MstProtected, &ni->state)) {
			ntfs_error_in(sb, fn, "Found mst protected attribute but the attribute is resident." REPORT_TAIL);
			return -EIO;
		}
		if (voff > alen || vlen > alen - voff) {
			ntfs_error_in(sb, fn, "Resident attribute is corrupt (size exceeds allocation).");
			return -EIO;
		}
		ni->resident = (u8 *)kmalloc(vlen ? vlen : 1, GFP_NOFS);
		if (!ni->resident)
			return -ENOMEM;
		memcpy(ni->resident, a + voff, vlen);
		ni->resident_len = vlen;
		write_lock_guard<irq_mode::save> g(ni->size_lock);
		ni->data_size = ni->initialized_size = vlen;
		ni->allocated_bytes = alen - voff;
		vi->i_size = vlen;
		return 0;
	}
	ni->non_resident = true;
	if (a[9] && name_ofs >= le16(a + 0x20)) {
		ntfs_error_in(sb, fn, "Attribute name is placed after the mapping pairs array.");
		return -EIO;
	}
	if (ni->compressed || ni->sparse) {
		ni->compression_unit = a[0x22];
		if (ni->compressed && a[0x22] != 4) {
			ntfs_error_in(sb, fn, "Found non-standard compression unit (%u instead of 4).  Cannot handle this.",
				      a[0x22]);
			return -EOPNOTSUPP;
		}
	}
	if (le64(a + 0x10)) {
		ntfs_error_in(sb, fn, "First extent of attribute has non-zero lowest_vcn.");
		return -EIO;
	}
	// Checked as locals before they are stored, so that a reader of the inode doesn't see sizes
	// that break init <= size.
	s64 alloc = (s64)le64(a + 0x28), size = (s64)le64(a + 0x30), init = (s64)le64(a + 0x38);
	if (size < 0 || init < 0 || init > size || alloc < 0)
		return -EIO;
	{
		// The sizes change together, so a reader under the lock gets a matching set. The scope
		// ends before the runs are decoded.
		write_lock_guard<irq_mode::save> g(ni->size_lock);
		ni->allocated_bytes = alloc;
		ni->data_size = size;
		ni->initialized_size = init;
		vi->i_size = size;
	}
	return ntfs_rl_decompress_into(ni->vol, a, &ni->runs);
}

// The attribute of the base's record the new inode stands for.
int ntfs_read_locked_attr_inode(struct inode *base_vi, struct inode *vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi), *base = NTFS_I(base_vi);
	// Attached before the first step that can fail: NI_AttrInode is set already, and
	// ntfs_clear_big_inode takes base_inode from such an inode even after a failed read.
	attach_to_base(vi, base_vi);
	u8 *m = map_mft_record(base);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(base, m);
	int err = ctx ? ntfs_find_inode_attr(ni->type, ni->name, ni->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx)
		      : -ENOMEM;
	if (!err)
		err = ntfs_read_locked_attr_inode_flags(ni, ctx->attr);
	if (!err)
		err = ntfs_read_locked_attr_inode_value(vi, ctx->attr);
	if (ctx)
		ntfs_attr_ctx_free(ctx);
	release_mft_record(base);
	if (err)
		return err;
	// Protected blocks need their fixups undone on reading and applied on writing, which is why
	// they get page operations of their own.
	vi->i_mapping->a_ops = test_bit(NI_MstProtected, &ni->state) ? &ntfs_mst_page_ops : &ntfs_normal_page_ops;
	s64 bytes = (ni->compressed || ni->sparse) && ni->type != AT_INDEX_ROOT ? ni->data_size : ni->allocated_bytes;
	vi->i_blocks = (u64)bytes >> 9;
	return 0;
}

// A new attribute or index inode that could not be read: bad, let go.
struct inode *attr_inode_failed(struct inode *vi, int err, bool set_errors)
{
	// Done before iget_failed, which marks the inode bad and gives up the reference, so vi must
	// not be used after it.
	if (set_errors)
		NVolSetErrors(NTFS_SB(vi->i_sb));
	iget_failed(vi);
	return (struct inode *)ERR_PTR(err);
}

} // namespace

// Returns a referenced inode, cached or new, or an error pointer; the caller drops it with iput.
// type must not be 0, which stands for the record's own inode.
extern "C" struct inode *ntfs_get_attr_inode(struct inode *base_vi, u32 type, const u16 *name, u32 name_len)
{
	// An index is opened as one, with its root and bitmap.
	BUG_ON(type == AT_INDEX_ALLOCATION);
	struct ntfs_attr_key key = {base_vi->i_ino, type, name, name_len};
	struct inode *vi = iget5_locked(base_vi->i_sb, key.mft_no, ntfs_inode_matches, ntfs_setup_new_inode, &key);
	if (!vi)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// An inode without I_NEW came from the cache already read; a new one stays locked until
	// unlock_new_inode, so others wait for it.
	if (!(vi->i_state & I_NEW))
		return vi;
	int err = ntfs_read_locked_attr_inode(base_vi, vi);
	if (err) {
		ntfs_error(vi->i_sb, "Failed with error code %i while reading attribute inode (mft_no 0x%lx, type 0x%x, "
				     "name_len %i).  Marking corrupt inode and base inode 0x%lx as bad.  Run chkdsk.",
			   err, vi->i_ino, type, (int)name_len, base_vi->i_ino);
		// Lack of memory says nothing about the disk, so it doesn't mark the volume as having
		// errors.
		return attr_inode_failed(vi, err, err != -ENOMEM);
	}
	unlock_new_inode(vi);
	return vi;
}

namespace {

// The index's block size and the unit its VCNs count in, from its root.
int index_geometry(struct ntfs_inode_info *ni, const u8 *root, const char *fn)
{
	struct ntfs_mount_info *vol = ni->vol;
	struct super_block *sb = vol->sb;
	u32 bs = le32(root + 8);
	// 4096 & 4095 is 0, while 6144 & 6143 leaves 4096. Zero passes that test, hence the second
	// one. check_index_bitmap turns the size into a shift, which needs a power of two.
	if (bs & (bs - 1) || !bs) {
		ntfs_error_in(sb, fn, "Index block size (%u) is not a power of two.", bs);
		return -EIO;
	}
	if (bs > PAGE_SIZE) {
		ntfs_error_in(sb, fn, "Index block size (%u) > PAGE_CACHE_SIZE (%ld) is not supported.  Sorry.", bs,
			      (long)PAGE_SIZE);
		return -EOPNOTSUPP;
	}
	if (bs < NTFS_BLOCK_SIZE) {
		ntfs_error_in(sb, fn, "Index block size (%u) < NTFS_BLOCK_SIZE (%i) is not supported.  Sorry.", bs,
			      NTFS_BLOCK_SIZE);
		return -EOPNOTSUPP;
	}
	ni->index_block_size = bs;
	// VCNs count clusters if a block holds at least one, else units of NTFS_BLOCK_SIZE. With
	// 4096-byte blocks, 4096-byte clusters are the unit themselves; a 65536-byte cluster would
	// hold 16 blocks, so the finer unit is needed.
	ni->index_vcn_log2 = vol->cluster_bytes <= bs ? vol->cluster_log2 : NTFS_BLOCK_BITS;
	return 0;
}

// The index's $INDEX_ROOT checked; 1 when it has index blocks.
int ntfs_read_locked_index_root(struct ntfs_inode_info *ni, const u8 *a)
{
	const char *fn = "ntfs_read_locked_index_inode";
	struct super_block *sb = ni->vol->sb;
	if (a[8]) {
		ntfs_error_in(sb, fn, "$INDEX_ROOT attribute is not resident.");
		return -EIO;
	}
	u16 voff = le16(a + 0x14);
	u32 alen = le32(a + 4), vlen = le32(a + 0x10);
	if (a[9] && le16(a + 0xA) >= voff) {
		ntfs_error_in(sb, fn, "$INDEX_ROOT attribute name is placed after the attribute value.");
		return -EIO;
	}
	if (le16(a + 0xC) & 0xC0FF) {
		ntfs_error_in(sb, fn, "Found compressed/encrypted/sparse index root attribute.");
		return -EIO;
	}
	if (voff > alen || vlen > alen - voff || vlen < 0x20) {
		ntfs_error_in(sb, fn, "$INDEX_ROOT attribute is corrupt.");
		return -EIO;
	}
	const u8 *root = a + voff;
	// The length counts from the index header, 0x10 into the root, as walk_node counts it.
	if (0x10 + (u64)le32(root + 0x14) > vlen) {
		ntfs_error_in(sb, fn, "Index is corrupt.");
		return -EIO;
	}
	// Directories, whose type is AT_FILE_NAME, go through ntfs_read_locked_dir_root; this path
	// takes indexes of no attribute type.
	if (le32(root)) {
		ntfs_error_in(sb, fn, "Index type is not 0 (type is 0x%x).", le32(root));
		return -EIO;
	}
	ni->collation_kind = le32(root + 4);
	int err = index_geometry(ni, root, fn);
	return err ? err : root[0x1C] & 1;
}

// The index's $INDEX_ALLOCATION: sizes and its first extent.
int ntfs_read_locked_index_alloc(struct inode *vi, struct ntfs_attr_ctx *ctx, const char *fn)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct super_block *sb = vi->i_sb;
	// The context was last used to find $INDEX_ROOT, so the search starts over.
	ntfs_attr_ctx_rewind(ctx);
	int err = ntfs_find_inode_attr(AT_INDEX_ALLOCATION, ni->name, ni->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx);
	if (err) {
		if (err == -ENOENT)
			ntfs_error_in(sb, fn, "$INDEX_ALLOCATION attribute is not present but $INDEX_ROOT indicated it is.");
		else
			ntfs_error_in(sb, fn, "Failed to lookup $INDEX_ALLOCATION attribute.");
		return -EIO;
	}
	const u8 *a = ctx->attr;
	u16 flags = le16(a + 0xC);
	const char *bad = !a[8] ? "$INDEX_ALLOCATION attribute is resident."
			  : a[9] && le16(a + 0xA) >= le16(a + 0x20)
				  ? "$INDEX_ALLOCATION attribute name is placed after the mapping pairs array."
			  : flags & ATTR_IS_ENCRYPTED	   ? "$INDEX_ALLOCATION attribute is encrypted."
			  : flags & ATTR_IS_SPARSE	   ? "$INDEX_ALLOCATION attribute is sparse."
			  : flags & ATTR_COMPRESSION_MASK ? "$INDEX_ALLOCATION attribute is compressed."
			  : le64(a + 0x10) ? "First extent of $INDEX_ALLOCATION attribute has non zero lowest_vcn."
					   : nullptr;
	if (bad) {
		ntfs_error_in(sb, fn, "%s", bad);
		return -EIO;
	}
	ni->non_resident = true;
	return ntfs_read_locked_attr_inode_value(vi, a);
}

// The index's $BITMAP must cover every block of its allocation.
int check_index_bitmap(struct inode *vi, const char *fn)
{
	// Must run with the base's record not mapped, as ntfs_get_attr_inode maps it to read the
	// bitmap's attribute. A directory is its own base.
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct super_block *sb = vi->i_sb;
	struct inode *base = test_bit(NI_AttrInode, &ni->state) ? VFS_I(ni->base_inode) : vi;
	struct inode *bvi = ntfs_get_attr_inode(base, AT_BITMAP, ni->name, ni->name_len);
	if (IS_ERR(bvi)) {
		ntfs_error_in(sb, fn, "Failed to get bitmap attribute.");
		return (int)PTR_ERR(bvi);
	}
	struct ntfs_inode_info *bni = NTFS_I(bvi);
	int err = 0;
	if (bni->compressed || bni->encrypted || bni->sparse) {
		ntfs_error_in(sb, fn, "$BITMAP attribute is compressed and/or encrypted and/or sparse.");
		err = -EIO;
	} else {
		read_lock_guard<irq_mode::save> g(bni->size_lock);
		// An 8-byte bitmap has 64 bits, enough for 262144 bytes of 4096-byte blocks; a 65th block
		// would make it too small.
		s64 bits = bvi->i_size << 3, blocks = vi->i_size >> __builtin_ctz(ni->index_block_size);
		if (bits < blocks) {
			ntfs_error_in(sb, fn, "Index bitmap too small (0x%llx) for index allocation (0x%llx).",
				      (unsigned long long)bits, (unsigned long long)blocks);
			err = -EIO;
		}
	}
	iput(bvi);
	return err;
}

int ntfs_read_locked_index_inode(struct inode *base_vi, struct inode *vi)
{
	const char *fn = "ntfs_read_locked_index_inode";
	struct ntfs_inode_info *ni = NTFS_I(vi), *base = NTFS_I(base_vi);
	attach_to_base(vi, base_vi);
	u8 *m = map_mft_record(base);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(base, m);
	int err = ctx ? ntfs_find_inode_attr(AT_INDEX_ROOT, ni->name, ni->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx)
		      : -ENOMEM;
	if (err && err != -ENOMEM) {
		ntfs_error_in(vi->i_sb, fn, err == -ENOENT ? "$INDEX_ROOT attribute is missing."
							   : "Failed to lookup $INDEX_ROOT attribute.");
		err = -EIO;
	}
	// large is negative for an error, 0 when the root holds the whole index, 1 when blocks follow.
	// Passing err on keeps a failed look-up from reading ctx->attr.
	int large = err ? err : ntfs_read_locked_index_root(ni, ctx->attr);
	err = large < 0 ? large : large ? ntfs_read_locked_index_alloc(vi, ctx, fn) : 0;
	if (ctx)
		ntfs_attr_ctx_free(ctx);
	release_mft_record(base);
	if (!err && large)
		err = check_index_bitmap(vi, fn);
	if (err)
		return err;
	vi->i_mapping->a_ops = &ntfs_mst_page_ops;
	vi->i_blocks = (u64)ni->allocated_bytes >> 9;
	return 0;
}

} // namespace

// The key's type is AT_INDEX_ALLOCATION even for an index without blocks, so that one inode stands
// for the index in either form; its non_resident tells which.
extern "C" struct inode *ntfs_get_index_inode(struct inode *base_vi, const u16 *name, u32 name_len)
{
	struct ntfs_attr_key key = {base_vi->i_ino, AT_INDEX_ALLOCATION, name, name_len};
	struct inode *vi = iget5_locked(base_vi->i_sb, key.mft_no, ntfs_inode_matches, ntfs_setup_new_inode, &key);
	if (!vi)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(vi->i_state & I_NEW))
		return vi;
	int err = ntfs_read_locked_index_inode(base_vi, vi);
	if (err) {
		ntfs_error(vi->i_sb, "Failed with error code %i while reading index inode (mft_no 0x%lx, name_len %i.", err,
			   vi->i_ino, (int)name_len);
		// -EOPNOTSUPP is left out too: an index block size that isn't supported is no sign of
		// damage.
		return attr_inode_failed(vi, err, err != -ENOMEM && err != -EOPNOTSUPP);
	}
	unlock_new_inode(vi);
	return vi;
}

namespace {

// A directory's $INDEX_ROOT "$I30" checked and copied; 1 when it has
// index blocks.
int ntfs_read_locked_dir_root(struct ntfs_inode_info *ni, const u8 *a)
{
	const char *fn = "ntfs_read_locked_inode";
	struct super_block *sb = ni->vol->sb;
	u16 voff = le16(a + 0x14), flags = le16(a + 0xC);
	u32 alen = le32(a + 4), vlen = le32(a + 0x10);
	const char *bad = a[8]				? "$INDEX_ROOT attribute is not resident."
			  : a[9] && le16(a + 0xA) >= voff ? "$INDEX_ROOT attribute name is placed after the attribute value."
			  : (flags & ATTR_IS_ENCRYPTED) && (flags & ATTR_COMPRESSION_MASK)
				  ? "Found encrypted and compressed attribute."
			  : voff > alen || vlen > alen - voff || vlen < 0x20 ? "$INDEX_ROOT attribute is corrupt."
									       : nullptr;
	const u8 *root = a + voff;
	// root is formed before the checks but read only while bad is still null, that is, with the
	// value known to lie inside the attribute.
	if (!bad && 0x10 + (u64)le32(root + 0x14) > vlen)
		bad = "Directory index is corrupt.";
	else if (!bad && le32(root) != AT_FILE_NAME)
		bad = "Indexed attribute is not $FILE_NAME.";
	else if (!bad && le32(root + 4) != 1)
		bad = "Index collation rule is not COLLATION_FILE_NAME.";
	if (bad) {
		ntfs_error_in(sb, fn, "%s", bad);
		return -EIO;
	}
	ni->compressed = flags & ATTR_COMPRESSION_MASK;
	ni->encrypted = flags & ATTR_IS_ENCRYPTED;
	ni->sparse = flags & ATTR_IS_SPARSE;
	if (int err = index_geometry(ni, root, fn))
		return err;
	ni->resident = (u8 *)kmalloc(vlen, GFP_NOFS);
	if (!ni->resident)
		return -ENOMEM;
	memcpy(ni->resident, root, vlen);
	ni->resident_len = vlen;
	ni->collation_kind = 1;
	set_bit(NI_MstProtected, &ni->state);
	// The directory's own inode stands for its index: check_index_bitmap looks the bitmap up by
	// this name. NI_AttrInode stays clear, so I30 isn't freed.
	ni->type = AT_INDEX_ALLOCATION, ni->name = I30, ni->name_len = 4;
	return root[0x1C] & 1;
}

int load_directory(struct load *l)
{
	struct inode *vi = VFS_I(l->ni);
	ntfs_attr_ctx_rewind(l->ctx);
	int err = ntfs_find_inode_attr(AT_INDEX_ROOT, I30, 4, CASE_SENSITIVE, 0, nullptr, 0, l->ctx);
	if (err) {
		if (err == -ENOENT)
			ntfs_error_in(vi->i_sb, "ntfs_read_locked_inode", "$INDEX_ROOT attribute is missing.");
		return err == -ENOMEM ? err : -EIO;
	}
	int large = ntfs_read_locked_dir_root(l->ni, l->ctx->attr);
	// A 0 ends the load here: the entries are in the copied root, and the sizes stay 0, which
	// read_record puts in i_size.
	if (large <= 0)
		return large;
	return ntfs_read_locked_index_alloc(vi, l->ctx, "ntfs_read_locked_inode");
}

} // namespace

// Finds or reads a record's own inode. ntfs_read_locked_inode has logged the error and flagged the
// volume where needed, so a failed inode is just let go.
extern "C" struct inode *ntfs_iget(struct super_block *sb, unsigned long mft_no)
{
	struct ntfs_attr_key key = {mft_no, 0, nullptr, 0};
	struct inode *vi = iget5_locked(sb, mft_no, ntfs_inode_matches, ntfs_setup_new_inode, &key);
	if (!vi)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(vi->i_state & I_NEW))
		return vi;
	int err = ntfs_read_locked_inode(vi);
	if (err) {
		iget_failed(vi);
		return (struct inode *)ERR_PTR(err);
	}
	unlock_new_inode(vi);
	return vi;
}

// Sets even the zero fields, as memory from kmem_cache_alloc isn't cleared. runlist_lock is not
// among them: ntfs_alloc_extent_inode initializes it itself.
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
	ni->resident = nullptr;
	ni->resident_len = ni->index_block_size = 0;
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
	ni->collation_kind = 0;
	ni->index_vcn_log2 = 0;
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
	// -1 marks an inode that has a base elsewhere and so no extents of its own;
	// ntfs_clear_extent_inode asserts it.
	ni->extent_count = -1;
	return ni;
}

extern "C" void ntfs_clear_extent_inode(struct ntfs_inode_info *ni)
{
	BUG_ON(test_bit(NI_AttrInode, &ni->state) || ni->extent_count != -1);
	if (test_bit(NI_Dirty, &ni->state))
		ntfs_error(ni->vol->sb, "Clearing dirty extent inode!  Losing data!  This is a BUG!!!");
	ntfs_rl_free(&ni->runs);
	// The count starts at 1 and must fall to 0 here: a record that someone still has mapped would
	// trip this.
	BUG_ON(ni->page || !atomic_dec_and_test(&ni->count));
	kmem_cache_free(ntfs_inode_cache, ni);
}

extern "C" void ntfs_drop_extents(struct ntfs_inode_info *ni)
{
	// The lock is held until array and count are reset, so the next holder sees no extents instead
	// of pointers to freed ones.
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
	kfree(ni->attr_list_buf);
	ni->resident = ni->attr_list_buf = nullptr;
	if (test_bit(NI_AttrInode, &ni->state) && ni->name_len && ni->name != I30)
		kfree((void *)ni->name);
	ni->name = nullptr;
	ni->name_len = 0;
}

extern "C" int ntfs_sync_write_inode(struct inode *vi)
{
	// A bad inode reports success and writes nothing; the 1 makes write_inode_now wait for the
	// I/O.
	return is_bad_inode(vi) ? 0 : write_inode_now(vi, 1);
}

// A record still dirty when its inode goes is written now, or its changes
// are lost and the user is told.
static void commit_dirty_record(struct inode *vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	// An attribute inode has no record of its own: the record is its base's, which is committed
	// when the base goes.
	if (test_bit(NI_AttrInode, &ni->state) || !test_bit(NI_Dirty, &ni->state))
		return;
	// Remembered because mapping or flushing may mark the inode bad: the message is for changes
	// lost here, not for an inode that was bad before.
	bool was_bad = is_bad_inode(vi);
	if (!was_bad) {
		u8 *m = map_mft_record(ni);
		if (!IS_ERR(m)) {
			(void)flush_mft_record(ni, m, true);
			release_mft_record(ni);
		}
	}
	if (!was_bad && (is_bad_inode(vi) || test_bit(NI_Dirty, &ni->state)))
		ntfs_error(vi->i_sb, "Failed to commit dirty inode 0x%lx.  Losing data!", ni->mft_no);
}

extern "C" void ntfs_clear_big_inode(struct inode *vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	// Comes first, while the extents and runs that writing the record may need still exist.
	commit_dirty_record(vi);
	// An attribute inode's union names its base, not extents of its own.
	struct ntfs_inode_info *base = test_bit(NI_AttrInode, &ni->state) ? ni->base_inode : nullptr;
	if (!base)
		ntfs_drop_extents(ni);
	ntfs_inode_free_fields(ni);
	// Dropped last, as it may be the base's last reference.
	if (base)
		iput(VFS_I(base));
}

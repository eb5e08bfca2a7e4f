// Regular files: the write path (allocation grown first, the gap up to the
// write zeroed through the page cache, then the copy), truncation in both
// directions, attribute changes (times only), the inode written back into
// its record, and fsync.
#include "ntfs.h"
#include <quarn/aio.h>
#include <quarn/backing-dev.h>
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/writeback.h>

namespace {

constexpr s64 align8(s64 v) { return (v + 7) & ~(s64)7; }
constexpr int sign(s64 v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// Sizes change under size_lock: the read completion takes it in interrupts.
template <class F> void change_sizes(struct ntfs_inode_info *ni, F &&f)
{
	rw_lock_guard<true, irq_mode::save> g(ni->size_lock);
	f();
}

s64 cluster_round_up(const struct ntfs_mount_info *vol, s64 v)
{
	return (v + vol->cluster_bytes - 1) & ~(s64)(vol->cluster_bytes - 1);
}

#define extend_error(quiet, ni, fmt, ...)                                                                          \
	do {                                                                                                       \
		if (!(quiet))                                                                                      \
			ntfs_error_in((ni)->vol->sb, "ntfs_attr_extend_allocation", "Cannot extend allocation of inode " \
				      "0x%lx, attribute type 0x%x, because " fmt, (ni)->mft_no, AT_DATA, ##__VA_ARGS__); \
	} while (0)

// Why a resident value could not go out to clusters, as the callers say it.
int conversion_failed(struct ntfs_inode_info *ni, const char *fn, const char *what, int err, bool quiet)
{
	if (quiet)
		return err == -EPERM || err == -ENOSPC ? -EOPNOTSUPP : err == -ENOMEM ? err : -EIO;
	struct super_block *sb = ni->vol->sb;
	if (err == -EPERM) {
		ntfs_error_in(sb, fn, "This attribute type may not be non-resident.  This case is not implemented yet.");
		return -EOPNOTSUPP;
	}
	if (err == -ENOSPC) {
		ntfs_error_in(sb, fn, "Not enough space in the mft record/on disk for the non-resident attribute value.  "
				      "This case is not implemented yet.");
		return -EOPNOTSUPP;
	}
	ntfs_error_in(sb, fn, "Cannot %s inode 0x%lx, attribute type 0x%x, because the conversion from resident to "
			      "non-resident attribute failed with error code %i.",
		      what, ni->mft_no, AT_DATA, err);
	return err == -ENOMEM ? err : -EIO;
}

// A non-resident value's data size raised and stored; the caller holds
// the runlist lock for writing.
int store_data_size(struct ntfs_inode_info *ni, s64 new_size)
{
	if (new_size <= ni->data_size)
		return 0;
	s64 old = ni->data_size;
	change_sizes(ni, [&] { ni->data_size = new_size; });
	mutex_lock(&ni->vol->lcnbmp_lock);
	int err = ntfs_update_record(ni, true);
	mutex_unlock(&ni->vol->lcnbmp_lock);
	if (err)
		change_sizes(ni, [&] { ni->data_size = old; });
	return err;
}

#define EXT_FN "ntfs_attr_extend_allocation"

// Where an extension stands, for its undo.
struct extension {
	struct ntfs_inode_info *ni;
	struct ntfs_attr_ctx *ctx;
	s64 old_vcns, new_vcns, lowest;
	u32 old_len;
	bool mp_rebuilt;
};

int find_extent(struct extension *x, s64 vcn)
{
	struct ntfs_inode_info *ni = x->ni;
	ntfs_attr_ctx_rewind(x->ctx);
	int err = ntfs_find_own_attr(ni, vcn, x->ctx);
	if (!err && (!x->ctx->attr[8] || le16(x->ctx->attr + 0x20) >= le32(x->ctx->attr + 4)))
		err = -EIO;
	return err == -ENOENT ? -EIO : err;
}

// The last extent's mapping pairs, from its lowest VCN to the runlist's end
// (to old_vcns when restoring), into its record.
int extent_pairs(struct extension *x, bool restore)
{
	struct ntfs_mount_info *vol = x->ni->vol;
	u8 *m = x->ctx->search_record, *a = x->ctx->attr;
	u32 mp_off = le16(a + 0x20);
	s64 last = (restore ? x->old_vcns : x->new_vcns) - 1;
	s64 stop;
	if (restore) {
		if (ntfs_resize_attr_record(m, a, x->old_len))
			return 1;
		memset(a + mp_off, 0, x->old_len - mp_off);
		// An extent that had no clusters: the terminator alone.
		if (last < x->lowest)
			return 0;
		return ntfs_mapping_pairs_encode(vol, a + mp_off, (int)(x->old_len - mp_off), &x->ni->runs, x->lowest,
						 last, &stop) ? 2 : 0;
	}
	int size = ntfs_mapping_pairs_size(vol, &x->ni->runs, x->lowest, last);
	if (size <= 0)
		return size ? size : -EIO;
	int err = ntfs_resize_attr_record(m, a, mp_off + (u32)size);
	if (err) {
		BUG_ON(err != -ENOSPC);
		return 1;
	}
	x->mp_rebuilt = true;
	memset(a + mp_off, 0, le32(a + 4) - mp_off);
	return ntfs_mapping_pairs_encode(vol, a + mp_off, (int)(le32(a + 4) - mp_off), &x->ni->runs, x->lowest, last,
					 &stop);
}

// The clusters past old_vcns given back, the runlist cut there and the
// last extent's record as it was; what cannot be undone marks the volume.
void undo_extension(struct extension *x)
{
	struct ntfs_inode_info *ni = x->ni;
	struct ntfs_mount_info *vol = ni->vol;
	struct super_block *sb = vol->sb;
	if (ntfs_release_clusters(ni, x->old_vcns, -1, x->ctx) < 0) {
		ntfs_error_in(sb, EXT_FN, "Failed to release allocated cluster(s) in error code path.  Run chkdsk to "
			      "recover the lost cluster(s).");
		NVolSetErrors(vol);
	}
	int err = ntfs_rl_truncate_nolock(&ni->runs, x->old_vcns);
	bool lost = IS_ERR_OR_NULL(x->ctx->search_record) || !x->ctx->attr;
	if (err || lost) {
		ntfs_error_in(sb, EXT_FN, "Failed to %s in error code path.  Run chkdsk to recover.",
			      err ? "truncate attribute runlist" : "restore attribute search context");
		NVolSetErrors(vol);
		return;
	}
	if (!x->mp_rebuilt)
		return;
	int r = extent_pairs(x, true);
	if (r == 1)
		ntfs_error_in(sb, EXT_FN, "Failed to restore attribute record in error code path.  Run chkdsk to "
			      "recover.");
	else if (r)
		ntfs_error_in(sb, EXT_FN, "Failed to restore mapping pairs array in error code path.  Run chkdsk to "
			      "recover.");
	if (r)
		NVolSetErrors(vol);
	set_mft_record_dirty(x->ctx->mapped_inode);
}

// The new allocation in the inode and in the first extent's record.
void store_allocation(struct extension *x, u8 *a, s64 new_data_size)
{
	struct ntfs_inode_info *ni = x->ni;
	u8 bits = ni->vol->cluster_log2;
	rw_lock_guard<true, irq_mode::save> g(ni->size_lock);
	ni->allocated_bytes = x->new_vcns << bits;
	if (a)
		put_le64(a + 0x28, (u64)ni->allocated_bytes);
	s64 blocks = ni->allocated_bytes;
	if ((ni->sparse || ni->compressed) && a && (le16(a + 0x0C) & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE))) {
		blocks = (s64)le64(a + 0x40) + ((x->new_vcns - x->old_vcns) << bits);
		put_le64(a + 0x40, (u64)blocks);
	}
	VFS_I(ni)->i_blocks = (u64)blocks >> 9;
	if (a && new_data_size > (s64)le64(a + 0x30)) {
		put_le64(a + 0x30, (u64)new_data_size);
		ni->data_size = new_data_size;
	}
}

// The record steps of an extension: the last extent takes the new runs,
// the first the new sizes. The caller holds lcnbmp_lock, the record mapped.
int extend_records(struct extension *x, s64 new_data_size, bool quiet)
{
	struct ntfs_inode_info *ni = x->ni;
	struct super_block *sb = ni->vol->sb;
	int err = find_extent(x, x->old_vcns);
	if (err)
		return err;
	u8 *a = x->ctx->attr;
	s64 left;
	x->lowest = (s64)le64(a + 0x10);
	x->old_len = le32(a + 4);
	if (x->lowest > x->old_vcns || ntfs_rl_vcn_to_lcn(&ni->runs, x->lowest, &left) < LCN_HOLE)
		return -EIO;
	err = extent_pairs(x, false);
	if (err) {
		if (err == 1) {
			if (!quiet)
				ntfs_error_in(sb, EXT_FN, "Not enough space in the mft record for the extended attribute "
					      "record.  This case is not implemented yet.");
			err = -EOPNOTSUPP;
		} else if (!x->mp_rebuilt) {
			extend_error(quiet, ni, "determining the size for the mapping pairs failed with error code %i.", err);
			err = -EIO;
		} else {
			extend_error(quiet, ni, "building the mapping pairs failed with error code %i.", err);
			err = -EIO;
		}
		undo_extension(x);
		return err;
	}
	put_le64(a + 0x18, (u64)(x->new_vcns - 1));
	if (x->lowest) {
		set_mft_record_dirty(x->ctx->mapped_inode);
		if ((err = find_extent(x, 0))) {
			if (!quiet)
				ntfs_error_in(sb, EXT_FN, "Cannot complete extension of allocation of inode 0x%lx, attribute "
					      "type 0x%x, because lookup of first attribute extent failed with error code %i.",
					      ni->mft_no, ntfs_value_type(ni), err);
			if (find_extent(x, x->old_vcns)) {
				ntfs_error_in(sb, EXT_FN, "Failed to find last attribute extent of attribute in error code "
					      "path.  Run chkdsk to recover.");
				store_allocation(x, nullptr, -1);
				NVolSetErrors(ni->vol);
				return err;
			}
			put_le64(x->ctx->attr + 0x18, (u64)(x->old_vcns - 1));
			undo_extension(x);
			return err;
		}
	}
	store_allocation(x, x->ctx->attr, new_data_size);
	set_mft_record_dirty(x->ctx->mapped_inode);
	return 0;
}

// The clusters of [allocated size, new_alloc) taken and written into the
// records; the caller holds the runlist lock for writing.
int extend_non_resident(struct ntfs_inode_info *ni, s64 new_alloc, s64 new_data_size, bool quiet)
{
	struct ntfs_mount_info *vol = ni->vol;
	u8 bits = vol->cluster_log2;
	if (ni->allocated_bytes >= new_alloc)
		return new_data_size >= 0 ? store_data_size(ni, new_data_size) : 0;
	struct extension x = {ni, nullptr, ni->allocated_bytes >> bits, new_alloc >> bits, 0, 0, false};
	// The last extent's runs, for the hint and its new mapping pairs.
	int err = x.old_vcns ? ntfs_attr_map_range_nolock(ni, x.old_vcns - 1, x.old_vcns, true) : 0;
	if (err) {
		extend_error(quiet, ni, "the mapping of a runlist fragment failed with error code %i.", err);
		return err == -ENOMEM ? err : -EIO;
	}
	// The runlist takes the new range first, as a hole the allocation fills.
	if ((err = ntfs_rl_truncate_nolock(&ni->runs, x.new_vcns))) {
		extend_error(quiet, ni, "the runlist merge failed with error code %i.", err);
		return err == -ENOMEM ? err : -EIO;
	}
	// Past the initialized size new clusters read as zeros, so none
	// needs zeroing here.
	err = ntfs_attr_alloc_clusters(ni, x.old_vcns, x.new_vcns - x.old_vcns, new_alloc, new_alloc);
	if (err) {
		extend_error(quiet, ni, "the allocation of clusters failed with error code %i.", err);
		return err == -ENOMEM || err == -ENOSPC ? err : -EIO;
	}
	mutex_lock(&vol->lcnbmp_lock);
	u8 *m = map_mft_record(ni);
	err = IS_ERR(m) ? (int)PTR_ERR(m) : 0;
	if (!err && !(x.ctx = ntfs_attr_ctx_alloc(ni, m)))
		err = -ENOMEM;
	if (!err)
		err = extend_records(&x, new_data_size, quiet);
	else {
		// No record to change: the new clusters go back.
		if (ntfs_cluster_free(vol, &ni->runs, x.old_vcns, -1) < 0) {
			ntfs_error_in(vol->sb, EXT_FN, "Failed to release allocated cluster(s) in error code path.  Run "
				      "chkdsk to recover the lost cluster(s).");
			NVolSetErrors(vol);
		}
		(void)ntfs_rl_truncate_nolock(&ni->runs, x.old_vcns);
	}
	if (x.ctx)
		ntfs_attr_ctx_free(x.ctx);
	if (!IS_ERR(m))
		release_mft_record(ni);
	mutex_unlock(&vol->lcnbmp_lock);
	return err == -ENOENT ? -EIO : err;
}

} // namespace

extern "C" s64 ntfs_attr_extend_allocation(struct ntfs_inode_info *ni, s64 new_alloc, s64 new_data_size,
					   s64 data_start)
{
	struct ntfs_mount_info *vol = ni->vol;
	for (;;) {
		if (ni->non_resident) {
			if (data_start > 0)
				data_start &= ~(s64)(vol->cluster_bytes - 1);
			new_alloc = cluster_round_up(vol, new_alloc);
		}
		BUG_ON(new_data_size >= 0 && new_data_size > new_alloc);
		down_read(&ni->runlist_lock);
		s64 allocated = ni->allocated_bytes;
		up_read(&ni->runlist_lock);
		// A caller that can still write part of its range cuts it short.
		bool quiet = data_start >= 0 && data_start < allocated;
		int err = ntfs_attr_size_within_limits(vol, AT_DATA, new_alloc);
		if (err == -ERANGE) {
			extend_error(quiet, ni, "the new allocation would exceed the maximum allowed size for this attribute "
						"type.");
			return -EFBIG;
		}
		if (err) {
			extend_error(quiet, ni, "this attribute type is not defined on the NTFS volume.  Possible "
						"corruption!  You should run chkdsk!");
			return -EIO;
		}
		down_write(&ni->runlist_lock);
		if (ni->non_resident) {
			err = extend_non_resident(ni, new_alloc, new_data_size, quiet);
			s64 now = ni->allocated_bytes;
			up_write(&ni->runlist_lock);
			return err ? err : now;
		}
		// A resident value keeps its room in the record; one the record
		// cannot hold goes out to clusters before the write.
		if (new_alloc < vol->mft_record_bytes) {
			if (new_data_size > ni->resident_len)
				err = ntfs_resident_resize(ni, (u32)new_data_size, nullptr, 0, 0);
			if (!err && ni->non_resident) {
				up_write(&ni->runlist_lock);
				continue;
			}
			if (!err && new_alloc > ni->allocated_bytes)
				err = ntfs_resident_reserve(ni, (u32)new_alloc);
			if (err != -ENOSPC) {
				s64 room = ni->allocated_bytes;
				up_write(&ni->runlist_lock);
				return err ? err : room;
			}
		}
		err = ntfs_attr_make_non_resident(ni, ni->resident_len);
		up_write(&ni->runlist_lock);
		if (err)
			return conversion_failed(ni, "ntfs_attr_extend_allocation", "extend allocation of", err, quiet);
	}
}

namespace {

#define TE "  Leaving file length out of sync with i_size."

// The truncate's time update, on success and after a growth.
void truncate_times(struct inode *vi)
{
	if (vi->i_flags & INODE_NOCMTIME || vi->i_sb->s_flags & MS_RDONLY)
		return;
	struct timespec now = current_fs_time(vi->i_sb);
	if (vi->i_mtime.tv_sec == now.tv_sec && vi->i_mtime.tv_nsec == now.tv_nsec &&
	    vi->i_ctime.tv_sec == now.tv_sec && vi->i_ctime.tv_nsec == now.tv_nsec)
		return;
	vi->i_mtime = vi->i_ctime = now;
	mark_inode_dirty(vi);
}

// The new size checked against $AttrDef; 0, or the size put back.
int truncate_limits(struct ntfs_inode_info *ni, s64 old_size, s64 new_size)
{
	struct inode *vi = VFS_I(ni);
	int err = ntfs_attr_size_within_limits(ni->vol, AT_DATA, new_size);
	if (!err)
		return 0;
	if (err == -ERANGE) {
		ntfs_error(vi->i_sb, "Truncate would cause the inode 0x%lx to %simum size for its attribute type (0x%x).  "
				     "Aborting truncate.",
			   ni->mft_no, new_size > old_size ? "exceed the max" : "go under the min", AT_DATA);
		err = -EFBIG;
	} else {
		ntfs_error(vi->i_sb, "Inode 0x%lx has unknown attribute type 0x%x.  Aborting truncate.", ni->mft_no,
			   AT_DATA);
		err = -EIO;
	}
	vi->i_size = old_size;
	return err;
}

// A non-resident value cut or grown inside its allocation; the caller
// holds the runlist lock for writing.
int truncate_in_allocation(struct ntfs_inode_info *ni, s64 new_size)
{
	if (new_size > ni->data_size)
		return store_data_size(ni, new_size);
	return ntfs_attr_shrink(ni, new_size);
}

// The open attribute must still be in the record before its sizes change.
int truncate_lookup(struct ntfs_inode_info *ni)
{
	struct super_block *sb = VFS_I(ni)->i_sb;
	u8 *rec = map_mft_record(ni);
	if (IS_ERR(rec)) {
		int err = (int)PTR_ERR(rec);
		ntfs_error_in(sb, "ntfs_truncate", "Failed to map mft record for inode 0x%lx (error code %d).%s",
			      ni->mft_no, err, TE);
		return err;
	}
	int err;
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
	if (!ctx) {
		ntfs_error_in(sb, "ntfs_truncate",
			      "Failed to allocate a search context for inode 0x%lx (not enough memory).%s", ni->mft_no,
			      TE);
		err = -ENOMEM;
	} else {
		err = ntfs_find_own_attr(ni, 0, ctx);
		if (err == -ENOENT) {
			ntfs_error_in(sb, "ntfs_truncate",
				      "Open attribute is missing from mft record.  Inode 0x%lx is corrupt.  Run chkdsk.%s",
				      ni->mft_no, TE);
			err = -EIO;
		} else if (err) {
			ntfs_error_in(sb, "ntfs_truncate", "Failed to lookup attribute in inode 0x%lx (error code %d).%s",
				      ni->mft_no, err, TE);
		}
		ntfs_attr_ctx_free(ctx);
	}
	release_mft_record(ni);
	return err;
}

int truncate_failed(struct inode *vi, s64 old_size, int err)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	// Allocation failures leave the metadata as it was.
	if (err != -ENOMEM && err != -EOPNOTSUPP && err != -ENOSPC)
		NVolSetErrors(ni->vol);
	if (err == -EOPNOTSUPP)
		vi->i_size = old_size;
	else
		ni->truncate_failed = true;
	return err;
}

} // namespace

extern "C" int ntfs_truncate(struct inode *vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = ni->vol;
	BUG_ON(S_ISDIR(vi->i_mode) || ni->extent_count < 0);
	for (;;) {
		down_write(&ni->runlist_lock);
		if (int err = truncate_lookup(ni)) {
			up_write(&ni->runlist_lock);
			return truncate_failed(vi, vi->i_size, err);
		}
		s64 new_size = vi->i_size;
		s64 old_size = ni->non_resident ? ni->data_size : ni->resident_len;
		s64 new_alloc = ni->non_resident ? cluster_round_up(vol, new_size) : align8(new_size);
		int size_change = sign(new_size - old_size), alloc_change = sign(new_alloc - ni->allocated_bytes);
		int err = 0;
		if (!size_change && !alloc_change)
			goto done;
		if (size_change && (err = truncate_limits(ni, old_size, new_size))) {
			up_write(&ni->runlist_lock);
			return err;
		}
		if (ni->compressed || ni->encrypted) {
			ntfs_warning(vi->i_sb, "Changes in inode size are not supported yet for %s files, ignoring.",
				     ni->compressed ? "compressed" : "encrypted");
			up_write(&ni->runlist_lock);
			return truncate_failed(vi, old_size, -EOPNOTSUPP);
		}
		if (!ni->non_resident && new_size < vol->mft_record_bytes) {
			err = ntfs_resident_resize(ni, (u32)new_size, nullptr, 0, 0);
			// Only the move out to clusters gives these.
			if (err == -EPERM || err == -ENOSPC)
				err = conversion_failed(ni, "ntfs_truncate", "truncate", err, false);
			goto done;
		}
		if (!ni->non_resident) {
			err = ntfs_attr_make_non_resident(ni, ni->resident_len);
			up_write(&ni->runlist_lock);
			if (err)
				return truncate_failed(vi, old_size,
						       conversion_failed(ni, "ntfs_truncate", "truncate", err, false));
			continue;
		}
		if (size_change >= 0 && alloc_change > 0) {
			up_write(&ni->runlist_lock);
			s64 r = ntfs_attr_extend_allocation(ni, new_size, size_change > 0 ? new_size : -1, -1);
			if (r < 0)
				return truncate_failed(vi, old_size, (int)r);
			truncate_times(vi);
			ni->truncate_failed = false;
			return 0;
		}
		err = truncate_in_allocation(ni, new_size);
	done:
		up_write(&ni->runlist_lock);
		if (err)
			return truncate_failed(vi, old_size, err);
		truncate_times(vi);
		ni->truncate_failed = false;
		return 0;
	}
}

namespace {

void ntfs_truncate_inode_op(struct inode *vi) { (void)ntfs_truncate(vi); }

int ntfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *vi = dentry->d_inode;
	int err = inode_change_ok(vi, attr);
	if (err)
		return err;
	if (attr->ia_valid & (IATTR_MODE | IATTR_UID | IATTR_GID)) {
		ntfs_warning(vi->i_sb, "Changes in user/group/mode are not supported yet, ignoring.");
		return -EOPNOTSUPP;
	}
	if (attr->ia_valid & IATTR_SIZE) {
		struct ntfs_inode_info *ni = NTFS_I(vi);
		if (attr->ia_size != vi->i_size) {
			if (S_ISDIR(vi->i_mode))
				return -EISDIR;
			if (ni->compressed || ni->encrypted) {
				ntfs_warning(vi->i_sb, "Changes in inode size are not supported yet for %s files, ignoring.",
					     ni->compressed ? "compressed" : "encrypted");
				return -EOPNOTSUPP;
			}
			// The record first: the page cache is cut only once the
			// size has changed on disk, and a refusal reaches the caller.
			s64 old_size = vi->i_size;
			vi->i_size = attr->ia_size;
			err = ntfs_truncate(vi);
			if (err) {
				vi->i_size = old_size;
				return err;
			}
			vi->i_size = old_size;
			err = vmtruncate(vi, attr->ia_size);
			if (err || attr->ia_valid == IATTR_SIZE)
				return err;
		} else {
			attr->ia_valid |= IATTR_MTIME | IATTR_CTIME;
		}
	}
	struct timespec now = current_fs_time(vi->i_sb);
	if (attr->ia_valid & IATTR_ATIME)
		vi->i_atime = attr->ia_valid & IATTR_ATIME_SET ? attr->ia_atime : now;
	if (attr->ia_valid & IATTR_MTIME)
		vi->i_mtime = attr->ia_valid & IATTR_MTIME_SET ? attr->ia_mtime : now;
	if (attr->ia_valid & IATTR_CTIME)
		vi->i_ctime = attr->ia_ctime;
	mark_inode_dirty(vi);
	return 0;
}

} // namespace

namespace {

int fill_page(void *, struct page *page) { return page->mapping->ops->readpage(nullptr, page); }

// The resident value's zero-filled growth to new_size.
int grow_resident(struct ntfs_inode_info *ni, s64 new_size)
{
	struct inode *vi = VFS_I(ni);
	down_write(&ni->runlist_lock);
	int err = ntfs_resident_resize(ni, (u32)new_size, nullptr, 0, 0);
	if (!err)
		change_sizes(ni, [&] { vi->i_size = new_size; });
	up_write(&ni->runlist_lock);
	if (!err)
		mark_inode_dirty(vi);
	return err;
}

} // namespace

extern "C" int ntfs_grow_initialized_size(struct ntfs_inode_info *ni, s64 new_init_size)
{
	struct inode *vi = VFS_I(ni);
	BUG_ON(new_init_size > ni->allocated_bytes && ni->non_resident);
	if (!ni->non_resident)
		return new_init_size > ni->resident_len ? grow_resident(ni, new_init_size) : 0;
	down_write(&ni->runlist_lock);
	s64 old_init = ni->initialized_size;
	int err = new_init_size > vi->i_size ? ntfs_attr_store_sizes(ni, -1, new_init_size) : 0;
	up_write(&ni->runlist_lock);
	if (err)
		return err;
	// The pages of the gap, zeroed by their fill and dirtied, so the bytes
	// below the new initialized size are zeros on disk too.
	unsigned long end = (unsigned long)((new_init_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	for (unsigned long idx = (unsigned long)(old_init >> PAGE_SHIFT); idx < end; idx++) {
		struct page *page = read_cache_page(vi->i_mapping, idx, fill_page, nullptr);
		err = IS_ERR(page) ? (int)PTR_ERR(page) : PageError(page) ? -EIO : 0;
		if (err) {
			if (!IS_ERR(page))
				page_cache_release(page);
			down_write(&ni->runlist_lock);
			change_sizes(ni, [&] { ni->initialized_size = old_init; });
			up_write(&ni->runlist_lock);
			return err;
		}
		s64 next = (s64)(idx + 1) << PAGE_SHIFT;
		down_write(&ni->runlist_lock);
		change_sizes(ni, [&] { ni->initialized_size = next < new_init_size ? next : new_init_size; });
		up_write(&ni->runlist_lock);
		(void)set_page_dirty(page);
		page_cache_release(page);
		balance_dirty_pages_ratelimited_nr(vi->i_mapping, 1);
		cond_resched();
	}
	BUG_ON(ni->initialized_size != new_init_size);
	down_write(&ni->runlist_lock);
	err = ntfs_attr_store_sizes(ni, new_init_size, -1);
	if (err)
		change_sizes(ni, [&] { ni->initialized_size = old_init; });
	up_write(&ni->runlist_lock);
	if (!err)
		mark_inode_dirty(vi);
	return err;
}

namespace {

#define write_error(vi, fmt, ...)                                                                                  \
	ntfs_error_in((vi)->i_sb, "ntfs_file_buffered_write", "Cannot perform write to inode 0x%lx, attribute type "  \
		      "0x%x, because " fmt, NTFS_I(vi)->mft_no, AT_DATA, ##__VA_ARGS__)

// A truncate that failed half-way, finished before anything else.
int repeat_failed_truncate(struct inode *vi)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	if (!ni->truncate_failed)
		return 0;
	down_write(&vi->i_alloc_sem);
	int err = ntfs_truncate(vi);
	up_write(&vi->i_alloc_sem);
	if (err || ni->truncate_failed) {
		err = err ? err : -EIO;
		write_error(vi, "ntfs_truncate() failed (error code %i).", err);
	}
	return err;
}

// The allocation for [pos, pos + *count), the count cut to what could be
// had; 0 or the error.
int extend_for_write(struct inode *vi, s64 pos, size_t *count)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	s64 end = pos + (s64)*count;
	down_read(&ni->runlist_lock);
	s64 allocated = ni->allocated_bytes;
	up_read(&ni->runlist_lock);
	if (end <= allocated)
		return 0;
	s64 r = ntfs_attr_extend_allocation(ni, end, -1, pos);
	if (r >= 0) {
		BUG_ON(r <= pos);
		if (r < end)
			*count = (size_t)(r - pos);
		return 0;
	}
	down_read(&ni->runlist_lock);
	allocated = ni->allocated_bytes;
	up_read(&ni->runlist_lock);
	if (pos < allocated) {
		*count = (size_t)(allocated - pos);
		return 0;
	}
	write_error(vi, "extending the allocation failed (error code %i).", (int)r);
	return (int)r;
}

// Segment bytes from iov_ofs on into dst, stopping at the first fault.
size_t copy_segments(u8 *dst, const struct iovec *iov, size_t iov_ofs, size_t bytes, bool atomic)
{
	size_t done = 0;
	for (; done < bytes; iov++, iov_ofs = 0) {
		size_t n = iov->iov_len - iov_ofs < bytes - done ? iov->iov_len - iov_ofs : bytes - done;
		const u8 *src = (const u8 *)iov->iov_base + iov_ofs;
		unsigned long left = atomic ? __copy_from_user_inatomic(dst + done, src, n) : copy_from_user(dst + done, src, n);
		done += n - left;
		if (left)
			break;
	}
	return done;
}

// The page at idx locked, from the cache or added to it; a page added is
// queued in lru, and a page allocated but not added stays in *spare.
int ntfs_lock_write_pages(struct address_space *mapping, unsigned long idx, struct page **pagep,
			  struct page **spare, struct pagevec *lru)
{
	for (;;) {
		if ((*pagep = find_lock_page(mapping, idx)))
			return 0;
		if (!*spare && !(*spare = alloc_page(mapping_gfp_mask(mapping))))
			return -ENOMEM;
		struct page *page = *spare;
		__SetPageLocked(page);
		int err = add_to_page_cache_locked(page, mapping, idx, GFP_KERNEL);
		if (!err) {
			*spare = nullptr;
			*pagep = page;
			get_page(page);
			if (!pagevec_add(lru, page))
				__pagevec_lru_add(lru);
			return 0;
		}
		__ClearPageLocked(page);
		if (err != -EEXIST)
			return err;
	}
}

// The user's bytes into a locked page at ofs: first without sleeping, then
// with. A short copy into a page that was not up to date reads back what
// the bytes after the fault overwrote and copies the bytes before it again,
// so no byte of the file past them is lost.
int copy_into_page(struct inode *vi, struct page *page, const struct iov_iter *iter, unsigned ofs, size_t bytes,
		   size_t *copied)
{
	u8 *dst = (u8 *)page_address(page) + ofs;
	size_t done = ntfs_copy_from_iovec_atomic(dst, iter->segments, iter->seg_offset, bytes);
	if (done < bytes) {
		struct iov_iter rest = *iter;
		iov_iter_advance(&rest, done);
		done += copy_segments(dst + done, rest.segments, rest.seg_offset, bytes - done, false);
	}
	*copied = done;
	if (done == bytes || PageUptodate(page))
		return 0;
	*copied = 0;
	if (!done)
		return 0;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	s64 at = ((s64)page->index << PAGE_SHIFT) + ofs;
	int err;
	if (ni->non_resident) {
		// As a write of the copied bytes: the block the fault lies in is
		// read, the blocks after it stay out of the commit.
		err = ntfs_prepare_pages_for_write(&page, 1, at, done);
	} else {
		down_read(&ni->runlist_lock);
		err = ntfs_fill_page(vi, (s64)page->index << PAGE_SHIFT, (u8 *)page_address(page));
		up_read(&ni->runlist_lock);
		if (!err)
			SetPageUptodate(page);
	}
	if (!err)
		*copied = copy_segments(dst, iter->segments, iter->seg_offset, done, false);
	return err;
}

struct write_state {
	struct page *spare;
	struct pagevec lru;
	s64 last_vcn, last_lcn; // the cluster looked up last, for holes
};

void release_locked_pages(struct page **pages, unsigned nr)
{
	while (nr--) {
		unlock_page(pages[nr]);
		mark_page_accessed(pages[nr]);
		page_cache_release(pages[nr]);
	}
}

// A pass whose preparation failed: what it added past the size goes again.
void cut_back(struct inode *vi, loff_t end)
{
	if (end <= vi->i_size)
		return;
	truncate_inode_pages(vi->i_mapping, vi->i_size);
	down_write(&vi->i_alloc_sem);
	(void)ntfs_truncate(vi);
	up_write(&vi->i_alloc_sem);
}

// The user's bytes [pos, pos + bytes) across the locked pages from first.
int copy_into_pages(struct inode *vi, struct page **pages, unsigned long first, const struct iov_iter *iter,
		    loff_t pos, size_t bytes, size_t *copied)
{
	struct iov_iter it = *iter;
	*copied = 0;
	for (unsigned i = (unsigned)((unsigned long)(pos >> PAGE_SHIFT) - first); *copied < bytes; i++) {
		unsigned ofs = (unsigned)((pos + *copied) & (PAGE_SIZE - 1));
		size_t n = PAGE_SIZE - ofs < bytes - *copied ? PAGE_SIZE - ofs : bytes - *copied, c;
		int err = copy_into_page(vi, pages[i], &it, ofs, n, &c);
		*copied += c;
		iov_iter_advance(&it, c);
		if (err || c < n)
			return err;
	}
	return 0;
}

// One pass of the write over nr pages from first: the bytes it took, or the error.
ssize_t write_pass(struct inode *vi, struct iov_iter *iter, loff_t pos, size_t bytes, unsigned long first,
		   unsigned nr, struct write_state *st)
{
	if (iov_iter_fault_in_readable(iter, bytes))
		return -EFAULT;
	struct page *pages[NTFS_MAX_CLUSTER_SIZE / PAGE_SIZE];
	for (unsigned i = 0; i < nr; i++) {
		if (int err = ntfs_lock_write_pages(vi->i_mapping, first + i, &pages[i], &st->spare, &st->lru)) {
			release_locked_pages(pages, i);
			return err;
		}
	}
	if (int err = ntfs_prepare_pages_for_write(pages, nr, pos, bytes)) {
		release_locked_pages(pages, nr);
		cut_back(vi, pos + (loff_t)bytes);
		return err;
	}
	size_t copied;
	int err = copy_into_pages(vi, pages, first, iter, pos, bytes, &copied);
	if (!err && copied)
		err = ntfs_commit_pages_after_write(pages, nr, pos, copied);
	release_locked_pages(pages, nr);
	if (err)
		return err;
	return copied ? (ssize_t)copied : -EFAULT;
}

// A pass's pages: one, or for a hole in a cluster larger than a page all
// the cluster's pages, whose buffers the hole's filling readies at once.
int pass_range(struct inode *vi, loff_t pos, size_t *bytes, unsigned long *first, unsigned *nr,
	       struct write_state *st)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = ni->vol;
	*first = (unsigned long)(pos >> PAGE_SHIFT);
	*nr = 1;
	*bytes = PAGE_SIZE - (size_t)(pos & (PAGE_SIZE - 1));
	if (!ni->non_resident || vol->cluster_bytes <= PAGE_SIZE)
		return 0;
	s64 vcn = pos >> vol->cluster_log2;
	if (vcn != st->last_vcn) {
		down_read(&ni->runlist_lock);
		st->last_lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, false);
		up_read(&ni->runlist_lock);
		st->last_vcn = vcn;
	}
	if (st->last_lcn < LCN_HOLE) {
		if (st->last_lcn == LCN_ENOMEM)
			return -ENOMEM;
		write_error(vi, "the attribute is corrupt.");
		return -EIO;
	}
	if (st->last_lcn == LCN_HOLE) {
		*first = (unsigned long)((vcn << vol->cluster_log2) >> PAGE_SHIFT);
		*bytes = vol->cluster_bytes - (size_t)(pos & vol->cluster_offset_mask);
		*nr = vol->cluster_bytes >> PAGE_SHIFT;
		// Filled by this pass.
		st->last_vcn = -1;
	}
	return 0;
}

// The copy pass by pass; the bytes written if any, else the error.
ssize_t write_pages(struct inode *vi, const struct iovec *iov, unsigned long nr_segs, loff_t pos, size_t count)
{
	struct iov_iter iter = {.segments = iov, .nr_segments = nr_segs, .seg_offset = 0, .count = count};
	struct write_state st = {};
	st.last_vcn = -1;
	pagevec_init(&st.lru, 0);
	ssize_t written = 0, status = 0;
	while (iter.count) {
		size_t bytes;
		unsigned long first;
		unsigned nr;
		if ((status = pass_range(vi, pos, &bytes, &first, &nr, &st)))
			break;
		bytes = bytes < iter.count ? bytes : iter.count;
		status = write_pass(vi, &iter, pos, bytes, first, nr, &st);
		if (status <= 0)
			break;
		iov_iter_advance(&iter, (size_t)status);
		pos += status;
		written += status;
		if ((size_t)status < bytes) {
			status = -EFAULT;
			break;
		}
		balance_dirty_pages_ratelimited_nr(vi->i_mapping, 1);
		cond_resched();
	}
	if (st.spare)
		page_cache_release(st.spare);
	if (pagevec_count(&st.lru))
		__pagevec_lru_add(&st.lru);
	return written ? written : status;
}

} // namespace

extern "C" size_t ntfs_copy_from_iovec_atomic(u8 *dst, const struct iovec *iov, size_t iov_ofs, size_t bytes)
{
	return copy_segments(dst, iov, iov_ofs, bytes, true);
}

extern "C" ssize_t ntfs_file_buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
					    loff_t pos, loff_t *ppos, size_t count)
{
	struct file *file = iocb->file;
	struct inode *vi = file->f_mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	if (!count)
		return 0;
	if (ni->encrypted)
		return -EACCES;
	if (ni->compressed) {
		ntfs_error(vi->i_sb, "Writing to compressed files is not implemented yet.  Sorry.");
		return -EOPNOTSUPP;
	}
	if (int err = repeat_failed_truncate(vi))
		return err;
	if (int err = extend_for_write(vi, pos, &count))
		return err;
	down_read(&ni->runlist_lock);
	bool past_init = ni->non_resident ? pos > ni->initialized_size : pos > ni->resident_len;
	up_read(&ni->runlist_lock);
	if (past_init) {
		if (int err = ntfs_grow_initialized_size(ni, pos)) {
			write_error(vi, "extending the initialized size failed (error code %i).", err);
			return err;
		}
	}
	ssize_t written = write_pages(vi, iov, nr_segs, pos, count);
	if (written > 0)
		*ppos = pos + written;
	// A request that is not waited for is synchronised here; the entry
	// points synchronise the range of a waited one.
	if (written > 0 && ((file->f_flags & O_SYNC) || inode_needs_sync(vi)) && !is_sync_kiocb(iocb)) {
		int err = generic_osync_inode(vi, file->f_mapping, OSYNC_METADATA | OSYNC_DATA);
		if (err)
			written = err;
	}
	return written;
}

namespace {

ssize_t ntfs_file_write_body(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t *ppos)
{
	struct file *file = iocb->file;
	struct address_space *mapping = file->f_mapping;
	struct inode *vi = mapping->host;
	size_t count;
	if (int err = generic_segment_checks(iov, &nr_segs, &count, VERIFY_READ))
		return err;
	while (vi->i_sb->s_frozen >= 1)
		wait_event(vi->i_sb->s_wait_unfrozen, vi->i_sb->s_frozen < 1);
	struct backing_dev_info *outer = current->backing_dev_info;
	current->backing_dev_info = mapping->bdi;
	loff_t pos = *ppos;
	ssize_t written = generic_write_checks(file, &pos, &count, 0);
	if (!written && count)
		written = file_remove_suid(file);
	if (!written && count) {
		file_update_time(file);
		written = ntfs_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count);
	}
	current->backing_dev_info = outer;
	return written;
}

// The range written, synchronised when the file or volume asks for it.
ssize_t sync_written(struct file *file, loff_t pos, ssize_t written)
{
	struct inode *vi = file->f_mapping->host;
	if (written <= 0 || !((file->f_flags & O_SYNC) || inode_needs_sync(vi)))
		return written;
	int err = sync_page_range(vi, file->f_mapping, pos, written);
	return err < 0 ? err : written;
}

ssize_t ntfs_file_async_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct inode *vi = iocb->file->f_mapping->host;
	BUG_ON(iocb->position != pos);
	mutex_lock(&vi->i_mutex);
	ssize_t written = ntfs_file_write_body(iocb, iov, nr_segs, &iocb->position);
	mutex_unlock(&vi->i_mutex);
	return sync_written(iocb->file, pos, written);
}

ssize_t ntfs_file_plain_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct inode *vi = file->f_mapping->host;
	struct iovec iov = {(void *)buf, count};
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.position = *ppos;
	kiocb.nbytes = count;
	kiocb.bytes_left = count;
	loff_t pos = *ppos;
	mutex_lock(&vi->i_mutex);
	ssize_t written = ntfs_file_write_body(&kiocb, &iov, 1, &kiocb.position);
	mutex_unlock(&vi->i_mutex);
	if (written == -EIOCBQUEUED)
		written = wait_on_sync_kiocb(&kiocb);
	*ppos = kiocb.position;
	return sync_written(file, pos, written);
}

int ntfs_file_fsync(struct file *file, struct dentry *dentry, int datasync)
{
	struct inode *vi = dentry->d_inode;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	BUG_ON(S_ISDIR(vi->i_mode));
	(void)file;
	int err = 0;
	// A data-only request of a non-resident file leaves the record alone
	// (its data lives outside it), unless the record has changes: an
	// append's new size is what finds the data again.
	spin_lock(&icache_lock);
	bool record_dirty = vi->i_state & I_DIRTY_DATASYNC;
	spin_unlock(&icache_lock);
	if (!datasync || !ni->non_resident)
		err = ntfs_write_inode(vi, 1);
	else if (record_dirty)
		err = write_inode_now(vi, 1);
	int ret = datasync ? filemap_fdatawrite(vi->i_mapping) : filemap_write_and_wait(vi->i_mapping);
	if (!err)
		err = ret;
	ret = sync_blockdev(vi->i_sb->s_bdev);
	if (!err)
		err = ret;
	if (err)
		ntfs_warning(vi->i_sb, "Failed to f%ssync inode 0x%lx.  Error %u.", datasync ? "data" : "", ni->mft_no,
			     -err);
	// A volume with errors cannot promise that the data is whole.
	return err ? err : NVolTest(ni->vol, NV_Errors) ? -EIO : 0;
}

} // namespace
// The base's extent records with changes not yet written, written; the
// first error, a later one in place of -ENOMEM.
static int write_dirty_extents(struct ntfs_inode_info *ni, int wait)
{
	int err = 0;
	mutex_guard g(ni->extent_lock);
	for (int i = 0; i < ni->extent_count; i++) {
		struct ntfs_inode_info *eni = ni->extent_inodes[i];
		if (!test_bit(NI_Dirty, &eni->state))
			continue;
		u8 *m = map_mft_record(eni);
		int e = IS_ERR(m) ? (int)PTR_ERR(m) : flush_mft_record(eni, m, wait);
		if (!IS_ERR(m))
			release_mft_record(eni);
		if (e && (!err || err == -ENOMEM))
			err = e;
	}
	return err;
}

extern "C" int ntfs_write_inode(struct inode *vi, int wait)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	// Their records are their base's: written through it.
	if (test_bit(NI_AttrInode, &ni->state)) {
		clear_bit(NI_Dirty, &ni->state);
		return 0;
	}
	if (S_ISDIR(vi->i_mode) || vi->i_sb->s_flags & MS_RDONLY || vi->i_ino < FILE_first_user)
		return 0;
	down_read(&ni->runlist_lock);
	mutex_lock(&vol->lcnbmp_lock);
	int err = ntfs_update_record(ni, !ni->compressed && !ni->encrypted);
	mutex_unlock(&vol->lcnbmp_lock);
	up_read(&ni->runlist_lock);
	if (int e = write_dirty_extents(ni, wait); e && (!err || err == -ENOMEM))
		err = e;
	if (err == -ENOMEM) {
		ntfs_warning(vi->i_sb, "Not enough memory to write inode.  Marking the inode dirty again, so the VFS "
				       "retries later.");
		mark_inode_dirty(vi);
	} else if (err) {
		ntfs_error(vi->i_sb, "Failed (error %i):  Run chkdsk.", -err);
		NVolSetErrors(vol);
	}
	return err;
}

extern "C" int ntfs_sync_fs(struct super_block *sb, int wait)
{
	(void)wait;
	return sync_blockdev(sb->s_bdev);
}

const struct file_operations ntfs_regular_file_ops = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = ntfs_file_plain_write,
	.aio_read = generic_file_aio_read,
	.aio_write = ntfs_file_async_write,
	.mmap = generic_file_mmap,
	.open = generic_file_open,
	.fsync = ntfs_file_fsync,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations ntfs_regular_inode_ops = {
	.truncate = ntfs_truncate_inode_op,
	.setattr = ntfs_setattr,
};

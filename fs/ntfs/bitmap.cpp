// Runs of bits in an on-disk bitmap ($Bitmap, a bitmap of records): set or
// cleared a chunk at a time, undone when a later chunk cannot be read.
#include "ntfs.h"
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

constexpr u32 CHUNK = 4096;

void change_bits(u8 *buf, s64 first, s64 n, u8 value)
{
	for (s64 b = first; b < first + n;) {
		if (!(b & 7) && first + n - b >= 8) {
			buf[b >> 3] = value ? 0xFF : 0;
			b += 8;
			continue;
		}
		if (value)
			buf[b >> 3] |= (u8)(1 << (b & 7));
		else
			buf[b >> 3] &= (u8)~(1 << (b & 7));
		b++;
	}
}

// One chunk's bits [start, start + n) changed on disk.
int change_chunk(struct ntfs_mount_info *vol, const struct ntfs_runlist *bm, s64 start, s64 n, u8 value, u8 *buf)
{
	s64 byte0 = start >> 3;
	u32 len = (u32)(((start + n + 7) >> 3) - byte0);
	int err = ntfs_bitmap_io(vol, bm, byte0, buf, len, false);
	if (err)
		return err;
	change_bits(buf, start - (byte0 << 3), n, value);
	return ntfs_bitmap_io(vol, bm, byte0, buf, len, true);
}

} // namespace

extern "C" int ntfs_bitmap_io(struct ntfs_mount_info *vol, const struct ntfs_runlist *bm, s64 byte, u8 *buf, u32 len,
			      bool write)
{
	if (bm)
		return write ? ntfs_write_runs(vol, bm, byte, buf, len, false) : ntfs_read_runs(vol, bm, byte, buf, len);
	if (!len)
		return 0;
	struct ntfs_inode_info *ni = NTFS_I(vol->cluster_bitmap_inode);
	u8 bits = vol->cluster_log2;
	// Readers of the $Bitmap file map extents too: the runs may move
	// under us unless the lock is held across the I/O.
	down_read(&ni->runlist_lock);
	int err = ntfs_attr_map_range_nolock(ni, byte >> bits, ((byte + len - 1) >> bits) + 1, false);
	if (!err)
		err = write ? ntfs_write_runs(vol, &ni->runs, byte, buf, len, false)
			    : ntfs_read_runs(vol, &ni->runs, byte, buf, len);
	up_read(&ni->runlist_lock);
	return err;
}

namespace {

// The messages of a failed change, none while rolling back.
void report(struct ntfs_mount_info *vol, int err, s64 done, int undo)
{
	if (!done)
		ntfs_error_in(vol->sb, "__ntfs_bitmap_set_bits_in_run", "Failed to map first page (error %i), aborting.",
			      err);
	else if (undo) {
		ntfs_error_in(vol->sb, "__ntfs_bitmap_set_bits_in_run",
			      "Failed to map subsequent page (error %i) and rollback failed (error %i).  Aborting and "
			      "leaving inconsistent metadata.  Unmount and run chkdsk.",
			      err, undo);
		NVolSetErrors(vol);
	} else
		ntfs_error_in(vol->sb, "__ntfs_bitmap_set_bits_in_run", "Failed to map subsequent page (error %i), aborting.",
			      err);
}

} // namespace

extern "C" int __ntfs_bitmap_set_bits_in_run(struct ntfs_mount_info *vol, const struct ntfs_runlist *bm, s64 bm_size,
					     s64 start, s64 count, u8 value, bool is_rollback)
{
	if (start < 0 || count < 0 || value > 1)
		return -EINVAL;
	if (!count)
		return 0;
	if (start + count < start || (start + count + 7) >> 3 > bm_size)
		return -EINVAL;
	u8 *buf = (u8 *)kmalloc(CHUNK + 1, GFP_NOFS);
	if (!buf)
		return -ENOMEM;
	int err = 0;
	s64 done = 0;
	while (done < count) {
		s64 at = start + done;
		// To the end of this chunk of the bitmap's bytes.
		s64 n = (((at >> 3) / CHUNK + 1) * CHUNK << 3) - at;
		if (n > count - done)
			n = count - done;
		err = change_chunk(vol, bm, at, n, value, buf);
		if (err)
			break;
		done += n;
	}
	kfree(buf);
	if (err && !is_rollback) {
		int undo = done ? __ntfs_bitmap_set_bits_in_run(vol, bm, bm_size, start, done, !value, true) : 0;
		report(vol, err, done, undo);
	}
	return err;
}

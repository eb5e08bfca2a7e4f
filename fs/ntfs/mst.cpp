// Multi-sector transfer fixups: the last two bytes of every 512-byte
// stride of a record hold the update sequence number, the real bytes
// wait in the update sequence array. And the layout of an empty record.
#include "ntfs.h"
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>

extern "C" int mst_fixup_after_read(u8 *rec, u32 size)
{
	u16 usa_ofs = le16(rec + 4), usa_count = le16(rec + 6);
	// The whole array must lie inside the record, not just its start.
	if (size & (NTFS_BLOCK_SIZE - 1) || usa_ofs & 1 || usa_count == 0 ||
	    (u32)usa_count - 1 != size >> NTFS_BLOCK_BITS || (u32)usa_ofs + 2u * usa_count > size)
		return -EINVAL;
	const u8 *usa = rec + usa_ofs;
	u16 usn = le16(usa);
	for (u32 i = 1; i < usa_count; i++) {
		u8 *tail = rec + i * NTFS_BLOCK_SIZE - 2;
		if (le16(tail) != usn) {
			// Marked so a later reader sees the record as torn.
			rec[0] = 'B', rec[1] = 'A', rec[2] = 'A', rec[3] = 'D';
			return -EINVAL;
		}
	}
	for (u32 i = 1; i < usa_count; i++) {
		u8 *tail = rec + i * NTFS_BLOCK_SIZE - 2;
		tail[0] = usa[2 * i];
		tail[1] = usa[2 * i + 1];
	}
	return 0;
}

extern "C" int mst_fixup_before_write(u8 *rec, u32 size)
{
	u16 usa_ofs = le16(rec + 4), usa_count = le16(rec + 6);
	if (!memcmp(rec, "BAAD", 4) || !memcmp(rec, "HOLE", 4))
		return -EINVAL;
	if (size & (NTFS_BLOCK_SIZE - 1) || usa_ofs & 1 || usa_count == 0 ||
	    (u32)usa_count - 1 != size >> NTFS_BLOCK_BITS || (u32)usa_ofs + 2u * usa_count > size)
		return -EINVAL;
	u8 *usa = rec + usa_ofs;
	u16 usn = le16(usa);
	// Neither 0 nor 0xFFFF is ever a valid sequence number.
	usn = usn >= 0xFFFE ? 1 : (u16)(usn + 1);
	usa[0] = (u8)usn, usa[1] = (u8)(usn >> 8);
	for (u32 i = 1; i < usa_count; i++) {
		u8 *tail = rec + i * NTFS_BLOCK_SIZE - 2;
		usa[2 * i] = tail[0], usa[2 * i + 1] = tail[1];
		tail[0] = usa[0], tail[1] = usa[1];
	}
	return 0;
}

extern "C" void mst_fixup_after_write(u8 *rec)
{
	u16 usa_ofs = le16(rec + 4), usa_count = le16(rec + 6);
	const u8 *usa = rec + usa_ofs;
	for (u32 i = 1; i < usa_count; i++) {
		u8 *tail = rec + i * NTFS_BLOCK_SIZE - 2;
		tail[0] = usa[2 * i], tail[1] = usa[2 * i + 1];
	}
}

extern "C" int ntfs_mft_record_layout(const struct ntfs_mount_info *vol, u64 mft_no, u8 *rec)
{
	if (mft_no > 0xFFFFFFFFULL) {
		ntfs_error(vol->sb, "Mft record number 0x%llx exceeds maximum of 2^32.", (unsigned long long)mft_no);
		return -ERANGE;
	}
	u32 size = vol->mft_record_bytes;
	memset(rec, 0, size);
	bool old = vol->version_major < 3 || (vol->version_major == 3 && vol->version_minor == 0);
	u16 usa_ofs = old ? 0x2A : 0x30;
	u16 usa_count = (u16)(size / NTFS_BLOCK_SIZE + 1);
	if (size < NTFS_BLOCK_SIZE) {
		usa_count = 1;
		ntfs_warning(vol->sb, "Sector size is bigger than mft record size.  Setting usa_count to 1.  If chkdsk "
				      "reports this as corruption, please email " NTFS_REPORT_ADDRESS " stating that you "
				      "saw this message and that the modified filesystem created was corrupt.  Thank you.");
	}
	if (!old)
		put_le32(rec + 0x2C, (u32)mft_no);
	memcpy(rec, "FILE", 4);
	put_le16(rec + 4, usa_ofs);
	put_le16(rec + 6, usa_count);
	put_le16(rec + usa_ofs, 1);
	put_le16(rec + 0x10, 1);
	u16 first = (u16)((usa_ofs + 2 * usa_count + 7) & ~7);
	put_le16(rec + 0x14, first);
	put_le32(rec + 0x18, first + 8u);
	put_le32(rec + 0x1C, size);
	put_le32(rec + first, AT_END);
	return 0;
}

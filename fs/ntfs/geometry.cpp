// The boot sector's checks and the geometry taken from it, and the zone
// kept for $MFT to grow into.
#include "ntfs.h"
#include <quarn/fs.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// A clusters-per-record byte: 1..64 clusters, or -9..-31 for 2^n bytes.
bool record_byte_valid(u8 c)
{
	s8 v = (s8)c;
	return v > 0 ? v <= 64 && !(v & (v - 1)) : v <= -9 && v >= -31;
}

u32 record_size(s8 c, u32 cluster_size) { return c > 0 ? cluster_size * (u32)c : 1u << -c; }

} // namespace

extern "C" bool is_boot_sector_ntfs(struct super_block *sb, const u8 *b, bool silent)
{
	if (!silent && le32(b + 0x50)) {
		u32 sum = 0;
		for (u32 i = 0; i < 0x50; i += 4)
			sum += le32(b + i);
		if (sum != le32(b + 0x50))
			ntfs_warning(sb, "Invalid boot sector checksum.");
	}
	u32 bps = le16(b + 0x0B), spc = b[0x0D];
	if (memcmp(b + 3, "NTFS    ", 8) || bps < 256 || bps > 4096 || (bps & (bps - 1)))
		return false;
	if (!spc || spc > 128 || (spc & (spc - 1)) || bps * spc > NTFS_MAX_CLUSTER_SIZE)
		return false;
	// Fields a FAT volume uses: zero on NTFS.
	if (le16(b + 0x0E) || b[0x10] || le16(b + 0x11) || le16(b + 0x13) || le16(b + 0x16) || le32(b + 0x20))
		return false;
	if (!record_byte_valid(b[0x40]) || !record_byte_valid(b[0x44]))
		return false;
	if (!silent && le16(b + 0x1FE) != 0xAA55)
		ntfs_warning(sb, "Invalid end of sector marker.");
	return true;
}

extern "C" bool parse_ntfs_boot_sector(struct ntfs_volume *vol, const u8 *b)
{
	struct super_block *sb = vol->sb;
	u32 bps = le16(b + 0x0B), spc = b[0x0D];
	vol->sector_size = bps;
	if (bps < sb->s_blocksize) {
		ntfs_error(sb, "Sector size (%i) is smaller than the device block size (%lu).  This is not supported.  "
			       "Sorry.", bps, (unsigned long)sb->s_blocksize);
		return false;
	}
	vol->cluster_size = bps * spc;
	vol->cluster_size_bits = (u8)__builtin_ctz(vol->cluster_size);
	u32 mrs = record_size((s8)b[0x40], vol->cluster_size), irs = record_size((s8)b[0x44], vol->cluster_size);
	if (mrs > 4096) {
		ntfs_error(sb, "Mft record size (%i) exceeds the PAGE_CACHE_SIZE on your system (%lu).  This is not "
			       "supported.  Sorry.", mrs, 4096ul);
		return false;
	}
	if (mrs < bps) {
		ntfs_error(sb, "Mft record size (%i) is smaller than the sector size (%i).  This is not supported.  Sorry.",
			   mrs, bps);
		return false;
	}
	if (irs < bps) {
		ntfs_error(sb, "Index record size (%i) is smaller than the sector size (%i).  This is not supported.  "
			       "Sorry.", irs, bps);
		return false;
	}
	vol->mft_record_size = mrs;
	vol->mft_record_size_bits = (u8)__builtin_ctz(mrs);
	vol->index_record_size = irs;
	s64 sectors = (s64)le64(b + 0x28);
	vol->total_clusters = sectors >> __builtin_ctz(spc);
	if ((u64)vol->total_clusters > 0xFFFFFFFFull) {
		ntfs_error(sb, "Cannot handle 64-bit clusters.  Sorry.");
		return false;
	}
	vol->mft_lcn = (s64)le64(b + 0x30);
	vol->mftmirr_lcn = (s64)le64(b + 0x38);
	// Negative LCNs are past the end too: both are used as addresses.
	if (vol->mft_lcn < 0 || vol->mft_lcn >= vol->total_clusters) {
		ntfs_error(sb, "MFT LCN (%lli, 0x%llx) is beyond end of volume.  Weird.", (long long)vol->mft_lcn,
			   (unsigned long long)vol->mft_lcn);
		return false;
	}
	if (vol->mftmirr_lcn < 0 || vol->mftmirr_lcn >= vol->total_clusters) {
		ntfs_error(sb, "MFTMirr LCN (%lli, 0x%llx) is beyond end of volume.  Weird.", (long long)vol->mftmirr_lcn,
			   (unsigned long long)vol->mftmirr_lcn);
		return false;
	}
	vol->mirror_records = vol->cluster_size > 4 * mrs ? vol->cluster_size / mrs : 4;
	vol->serial_no = le64(b + 0x48);
	return true;
}

extern "C" void ntfs_setup_mft_zone(struct ntfs_volume *vol)
{
	s64 total = vol->total_clusters, zone;
	switch (vol->mft_zone_multiplier) {
	case 4:
		zone = total >> 1;
		break;
	case 3:
		zone = (total + (total >> 1)) >> 2;
		break;
	case 2:
		zone = total >> 2;
		break;
	default:
		zone = total >> 3;
	}
	vol->mft_zone_begin = vol->mft_zone_cursor = vol->mft_lcn;
	s64 cs = vol->cluster_size, j = (2 * cs + 8191) / cs;
	if (j * cs <= 16383)
		j = (cs + 16383) / cs;
	if (vol->mft_lcn <= j)
		vol->mft_zone_begin = 0;
	vol->mft_zone_limit = vol->mft_lcn + zone;
	while (vol->mft_zone_limit >= total && zone > 0) {
		zone >>= 1;
		vol->mft_zone_limit = vol->mft_lcn + zone;
	}
	vol->upper_data_cursor = vol->mft_zone_limit;
	vol->lower_data_cursor = 0;
	vol->mft_scan_start = 24;
}

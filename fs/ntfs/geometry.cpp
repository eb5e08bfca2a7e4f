// The boot sector's checks and the geometry taken from it, and the zone
// kept for $MFT to grow into.
#include "ntfs.h"
#include <quarn/fs.h>
#include <quarn/printk.h>
#include <quarn/string.h>

// The fields of the first sector the checks and the geometry read.
struct [[gnu::packed]] ntfs_boot_sector {
	u8 jump[3];
	char oem_id[8];
	u16 bytes_per_sector;
	u8 sectors_per_cluster;
	u16 reserved_sectors;
	u8 fats;
	u16 root_entries;
	u16 sectors;
	u8 media_type;
	u16 sectors_per_fat;
	u8 bios[8];
	u32 large_sectors;
	u8 bios2[4];
	s64 number_of_sectors;
	s64 mft_lcn;
	s64 mftmirr_lcn;
	s8 clusters_per_mft_record;
	u8 pad1[3];
	s8 clusters_per_index_record;
	u8 pad2[3];
	u64 volume_serial_number;
	u32 checksum;
	u8 code[426];
	u16 end_of_sector_marker;
};
static_assert(sizeof(struct ntfs_boot_sector) == NTFS_BLOCK_SIZE);
static_assert(offsetof(struct ntfs_boot_sector, bytes_per_sector) == 0x0B);
static_assert(offsetof(struct ntfs_boot_sector, sectors_per_fat) == 0x16);
static_assert(offsetof(struct ntfs_boot_sector, large_sectors) == 0x20);
static_assert(offsetof(struct ntfs_boot_sector, number_of_sectors) == 0x28);
static_assert(offsetof(struct ntfs_boot_sector, clusters_per_mft_record) == 0x40);
static_assert(offsetof(struct ntfs_boot_sector, clusters_per_index_record) == 0x44);
static_assert(offsetof(struct ntfs_boot_sector, volume_serial_number) == 0x48);
static_assert(offsetof(struct ntfs_boot_sector, checksum) == 0x50);
static_assert(offsetof(struct ntfs_boot_sector, end_of_sector_marker) == 0x1FE);

namespace {

// A clusters-per-record byte: 1..64 clusters, or -9..-31 for 2^n bytes.
bool record_byte_valid(s8 v)
{
	// Positive counts must be powers of two. Zero drops to the negative branch and fails there.
	// The -31 floor keeps the shift in record_size inside 32 bits.
	return v > 0 ? v <= 64 && !(v & (v - 1)) : v <= -9 && v >= -31;
}

// A positive byte scales with the cluster, so 2 with 4096-byte clusters gives 8192. A negative one
// ignores cluster size: -10 gives 1 << 10 = 1024.
u32 record_size(s8 c, u32 cluster_size) { return c > 0 ? cluster_size * (u32)c : 1u << -c; }

} // namespace

extern "C" bool is_boot_sector_ntfs(struct super_block *sb, const u8 *b, bool silent)
{
	// The caller must supply a full 512 bytes at b. Working on a local copy means b needs no
	// particular alignment.
	struct ntfs_boot_sector bs;
	memcpy(&bs, b, sizeof(bs));
	// A stored checksum of zero counts as absent. Otherwise the 20 little-endian words before the
	// field are summed modulo 2^32, and a mismatch only warns without rejecting the volume.
	if (!silent && bs.checksum) {
		u32 sum = 0;
		for (u32 i = 0; i < offsetof(struct ntfs_boot_sector, checksum); i += 4)
			sum += le32(b + i);
		if (sum != bs.checksum)
			ntfs_warning(sb, "Invalid boot sector checksum.");
	}
	u32 bps = bs.bytes_per_sector, spc = bs.sectors_per_cluster;
	if (memcmp(bs.oem_id, "NTFS    ", 8) || bps < 256 || bps > 4096 || (bps & (bps - 1)))
		return false;
	// Zero needs its own test because 0 & (0 - 1) is 0 and would pass as a power of two. For bps
	// the lower bound of 256 already excludes it.
	if (!spc || spc > 128 || (spc & (spc - 1)) || bps * spc > NTFS_MAX_CLUSTER_SIZE)
		return false;
	// Fields a FAT volume uses: zero on NTFS.
	if (bs.reserved_sectors || bs.fats || bs.root_entries || bs.sectors || bs.sectors_per_fat || bs.large_sectors)
		return false;
	if (!record_byte_valid(bs.clusters_per_mft_record) || !record_byte_valid(bs.clusters_per_index_record))
		return false;
	// A wrong marker is reported but does not change the result.
	if (!silent && bs.end_of_sector_marker != 0xAA55)
		ntfs_warning(sb, "Invalid end of sector marker.");
	return true;
}

// Relies on the sector having passed is_boot_sector_ntfs: __builtin_ctz is undefined for zero, and
// the log2 values are exact only for powers of two. On failure vol keeps whatever was filled in so
// far.
extern "C" bool parse_ntfs_boot_sector(struct ntfs_mount_info *vol, const u8 *b)
{
	struct super_block *sb = vol->sb;
	struct ntfs_boot_sector bs;
	memcpy(&bs, b, sizeof(bs));
	u32 bps = bs.bytes_per_sector, spc = bs.sectors_per_cluster;
	vol->sector_bytes = bps;
	vol->sector_log2 = (u8)__builtin_ctz(bps);
	if (bps < sb->s_blocksize) {
		ntfs_error(sb, "Sector size (%i) is smaller than the device block size (%lu).  This is not supported.  "
			       "Sorry.", bps, (unsigned long)sb->s_blocksize);
		return false;
	}
	// With 512-byte sectors and 8 per cluster this gives 4096 bytes, log2 12 and mask 0xFFF.
	vol->cluster_bytes = bps * spc;
	vol->cluster_log2 = (u8)__builtin_ctz(vol->cluster_bytes);
	vol->cluster_offset_mask = vol->cluster_bytes - 1;
	u32 mrs = record_size(bs.clusters_per_mft_record, vol->cluster_bytes),
	    irs = record_size(bs.clusters_per_index_record, vol->cluster_bytes);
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
	vol->mft_record_bytes = mrs;
	vol->mft_record_log2 = (u8)__builtin_ctz(mrs);
	vol->mft_record_offset_mask = mrs - 1;
	vol->index_record_bytes = irs;
	vol->index_record_log2 = (u8)__builtin_ctz(irs);
	vol->index_record_offset_mask = irs - 1;
	// Sectors become clusters rounded down, so 1003 sectors at 8 per cluster give 125 and the
	// partial tail is dropped. A negative sector count stays negative and turns huge in the
	// unsigned comparison below, which refuses it.
	vol->total_clusters = bs.number_of_sectors >> __builtin_ctz(spc);
	if ((u64)vol->total_clusters > 0xFFFFFFFFull) {
		ntfs_error(sb, "Cannot handle 64-bit clusters.  Sorry.");
		return false;
	}
	vol->mft_start_lcn = bs.mft_lcn;
	vol->mirror_start_lcn = bs.mftmirr_lcn;
	// Negative LCNs are past the end too: both are used as addresses.
	if (vol->mft_start_lcn < 0 || vol->mft_start_lcn >= vol->total_clusters) {
		ntfs_error(sb, "MFT LCN (%lli, 0x%llx) is beyond end of volume.  Weird.", (long long)vol->mft_start_lcn,
			   (unsigned long long)vol->mft_start_lcn);
		return false;
	}
	if (vol->mirror_start_lcn < 0 || vol->mirror_start_lcn >= vol->total_clusters) {
		ntfs_error(sb, "MFTMirr LCN (%lli, 0x%llx) is beyond end of volume.  Weird.", (long long)vol->mirror_start_lcn,
			   (unsigned long long)vol->mirror_start_lcn);
		return false;
	}
	// At least four records are mirrored, more when a cluster holds more: 8192-byte clusters with
	// 1024-byte records give 8.
	vol->mirror_records = vol->cluster_bytes > 4 * mrs ? vol->cluster_bytes / mrs : 4;
	vol->volume_serial = bs.volume_serial_number;
	return true;
}

// Call after parse_ntfs_boot_sector has succeeded, since the cluster size, total and $MFT start
// are read from vol.
extern "C" void ntfs_setup_mft_zone(struct ntfs_mount_info *vol)
{
	s64 total = vol->total_clusters, zone;
	switch (vol->mft_zone_multiplier) {
	case 4:
		zone = total >> 1;
		break;
	case 3:
		// Three eighths of the volume: 1000 clusters give (1000 + 500) >> 2 = 375.
		zone = (total + (total >> 1)) >> 2;
		break;
	case 2:
		zone = total >> 2;
		break;
	default:
		zone = total >> 3;
	}
	vol->mft_zone_begin = vol->mft_zone_cursor = vol->mft_start_lcn;
	// For small clusters j ends up as the cluster at byte 16384: 4096-byte clusters give 3 first,
	// then 4, because 3 * 4096 is under 16 KiB. With 8192 bytes or more it stays 2. An $MFT
	// starting at or below j has its zone stretched down to cluster 0, while the cursor stays at
	// the $MFT start.
	s64 cs = vol->cluster_bytes, j = (2 * cs + 8191) / cs;
	if (j * cs <= 16383)
		j = (cs + 16383) / cs;
	if (vol->mft_start_lcn <= j)
		vol->mft_zone_begin = 0;
	vol->mft_zone_limit = vol->mft_start_lcn + zone;
	// Halves the zone until it ends inside the volume. With 1000 clusters, a start of 900 and a
	// zone of 250, the limit goes 1150, 1025, 962. If the zone shrinks to 0, the limit is the $MFT
	// start itself, already checked to be below total.
	while (vol->mft_zone_limit >= total && zone > 0) {
		zone >>= 1;
		vol->mft_zone_limit = vol->mft_start_lcn + zone;
	}
	// Data allocation above the zone begins right at its end, and below it at cluster 0.
	vol->upper_data_cursor = vol->mft_zone_limit;
	vol->lower_data_cursor = 0;
	vol->mft_scan_start = 24;
}

// The boot sector's checks and the volume geometry derived from it: the
// parts of the mount that read no device, kept apart so tests can feed
// them patched sectors.
#include <quarn/errno.h>
#include <quarn/fat_fs.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// Decides from raw boot sector bytes whether a volume is acceptable as FAT, then works out where
// its root directory and data area start and how many clusters it holds. fat_check_boot_fields has
// to pass first, because fat_boot_geometry_from divides by the sectors per cluster without testing
// for zero. The silent flag mutes the messages but leaves the -EINVAL result unchanged.
unsigned get16(const u8 *p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }
unsigned long get32(const u8 *p) { return get16(p) | (unsigned long)get16(p + 2) << 16; }
bool is_power_of_2(unsigned long n) { return n && !(n & (n - 1)); }

int bogus(int silent, const char *fmt, unsigned value)
{
	if (!silent)
		printk(fmt, value);
	return -EINVAL;
}

// Clusters a FAT of that many bytes can describe, for the width.
long fat_capacity(unsigned long fat_bytes, unsigned width) { return (long)(fat_bytes * 8 / width) - 2; }

} // namespace

int fat_check_boot_fields(const u8 *bs, int silent)
{
	if (!get16(bs + 0x0E))
		return bogus(silent, KERN_ERR "FAT: bogus number of reserved sectors\n", 0);
	if (!bs[0x10])
		return bogus(silent, KERN_ERR "FAT: bogus number of FAT structure\n", 0);
	unsigned media = bs[0x15];
	if (media != 0xF0 && media < 0xF8)
		return bogus(silent, KERN_ERR "FAT: invalid media value (0x%02x)\n", media);
	unsigned ss = get16(bs + 0x0B);
	if (!is_power_of_2(ss) || ss < 512 || ss > 4096)
		return bogus(silent, KERN_ERR "FAT: bogus logical sector size %u\n", ss);
	unsigned spc = bs[0x0D];
	if (!is_power_of_2(spc))
		return bogus(silent, KERN_ERR "FAT: bogus sectors per cluster %u\n", spc);
	return 0;
}

int fat_boot_geometry_from(const u8 *bs, unsigned blocksize, struct fat_boot_geometry *g, int silent)
{
	memset(g, 0, sizeof(*g));
	g->logical_sector_size = get16(bs + 0x0B);
	g->sectors_per_cluster = bs[0x0D];
	g->reserved = get16(bs + 0x0E);
	g->fats = bs[0x10];
	g->media = bs[0x15];
	g->fat_sectors = get16(bs + 0x16);
	// A zero 16-bit FAT length with a nonzero 32-bit one selects FAT32. Setting the width here
	// keeps the cluster count below from choosing 12 or 16.
	if (!g->fat_sectors && get32(bs + 0x24)) {
		g->fat_width = 32;
		g->fat_sectors = get32(bs + 0x24);
		g->root_dir_cluster = get32(bs + 0x2C);
		g->fsinfo_sector = get16(bs + 0x30) ? get16(bs + 0x30) : 1;
	}
	const unsigned per_block = blocksize / FAT_DIR_ENTRY_SIZE;
	g->root_dir_sector = g->reserved + (unsigned long)g->fats * g->fat_sectors;
	g->root_entries = get16(bs + 0x11);
	// The root entries must fill whole blocks, or the division below would round their space down.
	// With 512-byte blocks and 32-byte entries the count must be a multiple of 16.
	if (g->root_entries & (per_block - 1))
		return bogus(silent, KERN_ERR "FAT: bogus directroy-entries per block (%u)\n", (unsigned)g->root_entries);
	g->first_data_sector = g->root_dir_sector + g->root_entries * FAT_DIR_ENTRY_SIZE / blocksize;
	g->total_sectors = get16(bs + 0x13) ? get16(bs + 0x13) : get32(bs + 0x20);
	// A data area that starts past the end holds no cluster at all.
	unsigned long clusters = g->total_sectors > g->first_data_sector
					 ? (g->total_sectors - g->first_data_sector) / g->sectors_per_cluster
					 : 0;
	if (g->fat_width != 32)
		g->fat_width = clusters < 0xFF5 ? 12 : 16;
	// A FAT too short for the data area lowers the count. Take 2880 sectors, one per cluster, with
	// 1 reserved, two 9-sector FATs and 224 root entries: data starts at 33, leaving 2847
	// clusters, below the cap of 4608 * 8 / 12 - 2 = 3070.
	long cap = fat_capacity(g->fat_sectors * blocksize, g->fat_width);
	if ((long)clusters > cap)
		clusters = cap > 0 ? (unsigned long)cap : 0;
	const unsigned long most = g->fat_width == 12 ? 0xFF4 : g->fat_width == 16 ? 0xFFF4 : 0x0FFFFFF6;
	if (clusters > most) {
		if (!silent)
			printk(KERN_ERR "FAT: count of clusters too big (%u)\n", (unsigned)clusters);
		return -EINVAL;
	}
	g->clusters = clusters;
	return 0;
}

u8 fat_checksum(const u8 *name)
{
	u8 s = 0;
	// The sum rotates right by one bit before each byte is added, so 0x01 becomes 0x80 and the
	// order of the bytes matters.
	for (int i = 0; i < FAT_NAME_LEN; i++)
		s = (u8)((((s & 1) << 7) | (s >> 1)) + name[i]);
	return s;
}

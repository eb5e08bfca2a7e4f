// The bit layouts of FAT entries in the three widths. A 12-bit entry
// shares a byte with its neighbour, so its two bytes are passed apart:
// they may lie in different sectors.
#include <quarn/fat_fs.h>

int fat12_ent_decode(const u8 *p0, const u8 *p1, int entry)
{
	int next = (entry & 1) ? (*p0 >> 4) | (*p1 << 4) : *p0 | ((*p1 & 0x0F) << 8);
	return next >= 0xFF7 ? FAT_EOF : next;
}

void fat12_ent_encode(u8 *p0, u8 *p1, int entry, int value)
{
	if (value == FAT_EOF)
		value = 0xFFF;
	if (entry & 1) {
		*p0 = (u8)((value << 4) | (*p0 & 0x0F));
		*p1 = (u8)(value >> 4);
	} else {
		*p0 = (u8)(value & 0xFF);
		*p1 = (u8)((*p1 & 0xF0) | (value >> 8));
	}
}

int fat16_ent_decode(u16 raw) { return raw >= 0xFFF7 ? FAT_EOF : raw; }

int fat32_ent_decode(u32 raw)
{
	int next = (int)(raw & 0x0FFFFFFF);
	return next >= 0x0FFFFFF7 ? FAT_EOF : next;
}

// The top four bits are reserved and kept as found.
u32 fat32_ent_encode(u32 old, int value) { return (old & 0xF0000000u) | ((u32)value & 0x0FFFFFFFu); }

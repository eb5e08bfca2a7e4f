#pragma once
// What a RAM disk image is, from its first two 512-byte pieces: the one at
// its start block and the one a kilobyte on, where the superblocks of minix
// and ext2 lie. Pure, so that the host checks it on real images.
#include <quarn/types.h>

enum rd_image_kind { RD_NONE, RD_GZIP, RD_ROMFS, RD_CRAMFS, RD_MINIX, RD_EXT2 };

struct rd_image {
	enum rd_image_kind kind;
	unsigned long kib; // the image's size in 1 KiB blocks, rounded up
};

static inline u32 rd_be32(const unsigned char *p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static inline u32 rd_le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static inline u32 rd_le16(const unsigned char *p) { return p[0] | p[1] << 8; }

static inline struct rd_image rd_identify(const unsigned char *first, const unsigned char *second)
{
	struct rd_image r = {RD_NONE, 0};
	if (first[0] == 0x1f && (first[1] == 0x8b || first[1] == 0x9e)) {
		r.kind = RD_GZIP;
		return r;
	}
	static const char romfs_magic[] = "-rom1fs-";
	bool romfs = true;
	for (int i = 0; i < 8; i++)
		romfs = romfs && first[i] == (unsigned char)romfs_magic[i];
	if (romfs) {
		r.kind = RD_ROMFS;
		r.kib = ((u64)rd_be32(first + 8) + 1023) >> 10;
		return r;
	}
	if (rd_le32(first) == 0x28cd3d45) {
		r.kind = RD_CRAMFS;
		r.kib = ((u64)rd_le32(first + 4) + 1023) >> 10;
		return r;
	}
	u32 minix_magic = rd_le16(second + 16);
	if (minix_magic == 0x137f || minix_magic == 0x138f) {
		// a hostile shift would be undefined: bounded to what fits
		unsigned log_zone = rd_le16(second + 10);
		r.kind = RD_MINIX;
		r.kib = log_zone < 32 ? (unsigned long)rd_le16(second + 2) << log_zone : 0;
		return r;
	}
	if (rd_le16(second + 56) == 0xef53) {
		unsigned log_block = rd_le32(second + 24);
		r.kind = RD_EXT2;
		r.kib = log_block < 32 ? (unsigned long)rd_le32(second + 4) << log_block : 0;
		return r;
	}
	return r;
}

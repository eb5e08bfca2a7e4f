#pragma once
// The SCSI disk driver's arithmetic: names and numbers of disks, the
// READ/WRITE command forms, and the bytes a failed command still did.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define SD_MAJORS 16
#define SD_MINORS 16
#define SD_MAX_DISKS (26 + 26 * 26 + 26 * 26 * 26)

// The block major of a disk index.
static inline int sd_major(unsigned index)
{
	unsigned k = (index & 0xf0) >> 4;
	return k == 0 ? 8 : k <= 7 ? 64 + k : 120 + k;
}

static inline unsigned sd_first_minor(unsigned index) { return ((index & 0xf) << 4) | (index & 0xfff00); }

// "sd" and one to three letters; buf holds at least 6 bytes.
static inline void sd_disk_name(unsigned k, char *buf)
{
	char *p = buf;
	*p++ = 's';
	*p++ = 'd';
	if (k < 26) {
		*p++ = 'a' + k;
	} else if (k < 702) {
		*p++ = 'a' + k / 26 - 1;
		*p++ = 'a' + k % 26;
	} else {
		*p++ = 'a' + (k / 26 - 1) / 26 - 1;
		*p++ = 'a' + (k / 26 - 1) % 26;
		*p++ = 'a' + k % 26;
	}
	*p = 0;
}

// The megabytes the capacity message shows (decimal, rounded).
static inline u64 sd_capacity_mb(u64 hw_sectors, unsigned sector_size)
{
	u64 sz = (hw_sectors / 2) * (sector_size / 256);
	return (sz - sz / 625 + 974) / 1950;
}

struct sd_rw_request {
	u64 block;	     // 512-byte units
	unsigned count;	     // 512-byte units
	bool write;
	bool fua;
	unsigned sector_size;
	u64 capacity;	     // 512-byte units
	bool last_sector_bug;
	bool use_10_for_rw;
	bool protection;     // the unit supports protection information
	unsigned char protect; // byte 1 bits the host can handle
};

// The command of a request: its length (6, 10 or 16) and the hardware
// sectors it covers, or 0 when the request must be killed (why in *why:
// 1 bad block number, 2 FUA on 6-byte commands).
static inline int sd_build_rw_cdb(const struct sd_rw_request *r, unsigned char cdb[16], unsigned *hw_count, int *why)
{
	u64 block = r->block;
	u64 count = r->count;
	unsigned ss = r->sector_size;
	*why = 0;
	if (r->last_sector_bug) {
		u64 threshold = r->capacity - 8 * (ss / 512);
		if (block + count > threshold)
			count = block < threshold ? threshold - block : ss / 512;
	}
	if (ss == 1024 || ss == 2048 || ss == 4096) {
		unsigned per = ss / 512;
		if ((block & (per - 1)) || (r->count & (per - 1))) {
			*why = 1;
			return 0;
		}
		block /= per;
		count /= per;
	}
	for (int i = 0; i < 16; i++)
		cdb[i] = 0;
	unsigned char op = r->write ? 0x0a : 0x08;
	cdb[1] = r->protect;
	int len;
	if (block > 0xffffffffull) {
		cdb[0] = op + 0x80;
		cdb[1] |= r->fua ? 0x08 : 0;
		for (int i = 0; i < 8; i++)
			cdb[2 + i] = block >> (56 - 8 * i);
		for (int i = 0; i < 4; i++)
			cdb[10 + i] = count >> (24 - 8 * i);
		len = 16;
	} else if (count > 0xff || block > 0x1fffff || r->protection || r->use_10_for_rw) {
		if (count > 0xffff)
			count = 0xffff;
		cdb[0] = op + 0x20;
		cdb[1] |= r->fua ? 0x08 : 0;
		for (int i = 0; i < 4; i++)
			cdb[2 + i] = block >> (24 - 8 * i);
		cdb[7] = count >> 8;
		cdb[8] = count;
		len = 10;
	} else {
		if (r->fua) {
			*why = 2;
			return 0;
		}
		cdb[0] = op;
		cdb[1] |= (block >> 16) & 0x1f;
		cdb[2] = block >> 8;
		cdb[3] = block;
		cdb[4] = count;
		len = 6;
	}
	*hw_count = count;
	return len;
}

// Bytes before the bad block of a command over [start, start + data_len)
// (start in 512-byte units), 0 when the bad block lies outside.
static inline unsigned sd_good_bytes_of(u64 start, unsigned data_len, unsigned sector_size, u64 bad)
{
	if (data_len <= sector_size)
		return 0;
	u64 end = start + data_len / 512;
	if (sector_size >= 512) {
		start /= sector_size / 512;
		end /= sector_size / 512;
	} else {
		start *= 2;
		end *= 2;
	}
	if (bad < start || bad >= end)
		return 0;
	return (bad - start) * sector_size;
}

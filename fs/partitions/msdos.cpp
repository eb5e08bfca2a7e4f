// The MS-DOS partition table: four entries in sector 0, extended partitions
// as chains of boot records. Everything read is disk input: entries are
// bounded by the slots and the chain by a link count.
#include <quarn/printk.h>
#include <quarn/types.h>

#include "check.h"

namespace {

// Reads the MS-DOS partition table from sector 0 into the scan state's slots.
// msdos_partition_parse first rules out sectors that only resemble a table, then puts the four
// entries in slots 1 to 4 and has msdos_extended_parse follow each extended one. Logical
// partitions share the counter state->next, which starts at 5 and runs on across chains. Positions
// are scaled by sector_factor to 512-byte sectors, and each sector read is released on every way
// out.
constexpr unsigned TABLE_OFFSET = 0x1be;
constexpr int MAX_EMPTY_LINKS = 100;

struct mbr_entry {
	u8 boot_ind;
	u8 start_chs[3];
	u8 type;
	u8 end_chs[3];
	u32 start; // little-endian on disk
	u32 count;
};

// Assembles the numbers byte by byte, since the entries start at offset 446 and their words are
// not aligned: bytes 00 08 00 00 give 2048. The CHS fields stay unset.
mbr_entry entry_at(const unsigned char *sector, int i)
{
	const unsigned char *p = sector + TABLE_OFFSET + 16 * i;
	mbr_entry e;
	e.boot_ind = p[0];
	e.type = p[4];
	e.start = p[8] | p[9] << 8 | p[10] << 16 | (u32)p[11] << 24;
	e.count = p[12] | p[13] << 8 | p[14] << 16 | (u32)p[15] << 24;
	return e;
}

bool has_signature(const unsigned char *s) { return s[510] == 0x55 && s[511] == 0xaa; }

bool is_extended(u8 type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// The mark in sector 0 is not enough: an entry of a listed type vetoes it, and sector 7 must carry
// a second mark. If sector 7 cannot be read, the disk is parsed as an ordinary table.
bool is_aix_label(struct partition_scan_state *state, const unsigned char *s)
{
	if (!(s[0] == 0xc9 && s[1] == 0xc2 && s[2] == 0xd4 && s[3] == 0xc1))
		return false;
	for (int i = 0; i < 4; i++) {
		u8 t = entry_at(s, i).type;
		if (t == 0x82 || t == 0xfd || t == 0x83 || t == 0x8e || is_extended(t))
			return false;
	}
	void *holder;
	const unsigned char *d = state->read_sector(state->ctx, 7, &holder);
	if (!d)
		return false;
	bool lvm = d[0] == 0x5f && d[1] == 0x4c && d[2] == 0x56 && d[3] == 0x4d;
	state->put_sector(holder);
	return lvm;
}

bool looks_like_fat(const unsigned char *s)
{
	unsigned reserved = s[0x0e] | s[0x0f] << 8;
	u8 media = s[0x15];
	return reserved && s[0x10] && (media == 0xf0 || media >= 0xf8);
}

// Partition starts count from the record that holds them, links from the first record. With first
// 1000 and factor 1, a link of 500 leads to sector 1500, where an entry starting at 63 means
// sector 1563.
void msdos_extended_parse(struct partition_scan_state *state, u32 first, u32 first_size)
{
	u32 this_sector = first, this_size = first_size;
	const u32 f = state->sector_factor;
	int loops = 0;
	for (;;) {
		if (++loops > MAX_EMPTY_LINKS || state->next == state->limit)
			return;
		void *holder;
		const unsigned char *s = state->read_sector(state->ctx, this_sector, &holder);
		if (!s)
			return;
		if (!has_signature(s)) {
			state->put_sector(holder);
			return;
		}
		for (int i = 0; i < 4; i++) {
			mbr_entry e = entry_at(s, i);
			if (!e.count || is_extended(e.type))
				continue;
			u32 offs = e.start * f, size = e.count * f, next = this_sector + offs;
			// Entries 2 and 3 are believed only if they fit inside both this record's range and
			// the whole extended partition.
			if (i >= 2 && (offs + size > this_size || next < first || next + size > first + first_size))
				continue;
			partition_put_slot(state, state->next, next, size);
			if (e.type == 0xfd)
				state->parts[state->next].flags = PART_RAID;
			// The limit is on links in a row that yield no partition, so a long but populated
			// chain is followed on.
			loops = 0;
			if (++state->next == state->limit) {
				state->put_sector(holder);
				return;
			}
		}
		int link = -1;
		for (int i = 0; i < 4; i++) {
			mbr_entry e = entry_at(s, i);
			if (e.count && is_extended(e.type)) {
				link = i;
				break;
			}
		}
		if (link < 0) {
			state->put_sector(holder);
			return;
		}
		mbr_entry e = entry_at(s, link);
		this_sector = first + e.start * f;
		this_size = e.count * f;
		state->put_sector(holder);
	}
}

} // namespace

EXTERN_C_BEGIN

void partition_put_slot(struct partition_scan_state *state, int n, u64 from, u64 size)
{
	if (n < state->limit && n < SCAN_SLOTS) {
		state->parts[n].from = from;
		state->parts[n].size = size;
		printk(" %s%d", state->name, n);
	}
}

int msdos_partition_parse(struct partition_scan_state *state)
{
	const u32 f = state->sector_factor;
	void *holder;
	const unsigned char *s = state->read_sector(state->ctx, 0, &holder);
	if (!s)
		return -1;
	if (!has_signature(s)) {
		state->put_sector(holder);
		return 0;
	}
	if (is_aix_label(state, s)) {
		state->put_sector(holder);
		printk(" [AIX]");
		return 0;
	}
	for (int i = 0; i < 4; i++) {
		u8 b = entry_at(s, i).boot_ind;
		if (b == 0 || b == 0x80)
			continue;
		// Decided before the sector is released, as the test reads its bytes.
		bool fat = i == 0 && looks_like_fat(s);
		state->put_sector(holder);
		if (fat) {
			printk("\n");
			return 1;
		}
		return 0;
	}

	state->next = 5;
	for (int slot = 1; slot <= 4; slot++) {
		mbr_entry e = entry_at(s, slot - 1);
		if (!e.count)
			continue;
		// With 4096-byte sectors f is 8, so an entry starting at 256 becomes sector 2048.
		u32 start = e.start * f, size = e.count * f;
		if (is_extended(e.type)) {
			// only the first sectors stay reachable: nothing can be built on it
			partition_put_slot(state, slot, start, size == 1 ? 1 : 2);
			printk(" <");
			msdos_extended_parse(state, start, size);
			printk(" >");
			continue;
		}
		partition_put_slot(state, slot, start, size);
		// partition_put_slot silently drops slots at or past the limit, so the flag must not be
		// set there either.
		if (e.type == 0xfd && slot < state->limit)
			state->parts[slot].flags = PART_RAID;
		if (e.type == 0x54)
			printk("[DM]");
		if (e.type == 0x55)
			printk("[EZD]");
	}
	printk("\n");
	// sub-partitioned types (0xa5, 0xa9, 0xa6, 0x81, 0x63, 0x82, 0xbf) have
	// no handlers here
	state->put_sector(holder);
	return 1;
}

EXTERN_C_END

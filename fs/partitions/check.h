#pragma once
// One partition-table scan: the slots a parser fills and how it reads the
// disk. The parsers are pure over the sector reader, so that the host runs
// them on images.
#include <quarn/compiler.h>
#include <quarn/types.h>

constexpr int SCAN_SLOTS = 256;

// slot flags
constexpr int PART_RAID = 1;
constexpr int PART_WHOLE_DISK = 2;

struct partition_slot {
	u64 from; // sectors
	u64 size;
	int flags;
};

struct partition_scan_state {
	char name[32];
	struct partition_slot parts[SCAN_SLOTS]; // slot 0 unused
	int next;
	int limit; // the disk's minors
	// 512 bytes of sector n, the page that holds them in *holder; null
	// when it cannot be read
	const unsigned char *(*read_sector)(void *ctx, u64 n, void **holder);
	void (*put_sector)(void *holder);
	void *ctx;
	unsigned sector_factor; // hardware sector size / 512
};

EXTERN_C_BEGIN
// 1: a table (or a recognised disk without one), 0: not this format,
// -1: sector 0 unreadable.
int msdos_partition_parse(struct partition_scan_state *state);
void partition_put_slot(struct partition_scan_state *state, int n, u64 from, u64 size);
EXTERN_C_END

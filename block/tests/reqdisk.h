#pragma once
// "reqdisk%d": a request-based memory disk for the test image, standing in
// for a SCSI disk. Units come from the boot option "reqdisk=" (units
// separated by ';', each a ','-separated list of key=value) or from
// reqdisk_add.
#include <quarn/blkdev.h>
#include <quarn/genhd.h>

struct reqdisk_config {
	u64 sectors = 8192;	       // 512-byte sectors
	unsigned sector_size = 512;    // logical block size
	int tags = 0;		       // tag depth, 0: untagged
	unsigned barrier = 0;	       // barrier mode
	bool flush = false;	       // a cache-flush hook
	bool bidi = false;	       // bidirectional requests
	long defer_sector = -1;	       // the prep hook defers a request starting here...
	int defer_times = 0;	       // ...this many times
	long kill_sector = -1;	       // the prep hook kills a request starting here
	u64 bounce_limit = 0;	       // highest reachable address, 0: all
	bool fail_flush = false;       // SYNCHRONIZE CACHE fails
	unsigned drain = 0;	       // drain buffer bytes
	unsigned max_sectors = 0;      // 0: the default
	unsigned short max_segments = 0; // physical and hardware segments, 0: the default
};

// What the unit saw, for the cases to compare with what they expect.
#define REQDISK_LOG 64
struct reqdisk_cmd_log {
	unsigned char op; // 0x28 read, 0x2a write, 0x35 flush, 0x00.. packet commands
	u64 sector;
	unsigned sectors;
	u32 flags;
	u16 phys_segments;
};

struct reqdisk {
	struct reqdisk_config cfg;
	int index;
	struct gendisk *disk;
	struct request_queue *queue;
	irq_spinlock_t lock;
	unsigned char *data;
	unsigned long hook_calls; // request hook runs
	int defers_left;
	int nlog;
	struct reqdisk_cmd_log log[REQDISK_LOG];
	bool hold; // the hook takes nothing while set
	unsigned long max_pfn_seen; // highest page frame a request handed over
};

#define REQDISK_MINORS 16

EXTERN_C_BEGIN
extern int reqdisk_major;
struct reqdisk *reqdisk_add(const struct reqdisk_config *cfg);
void reqdisk_remove(struct reqdisk *rd);
struct reqdisk *reqdisk_unit(int index);
EXTERN_C_END

#pragma once
// The memory-management view of the device behind a mapping: its readahead
// window, congestion state and what it accounts and writes back.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/percpu_counter.h>
#include <quarn/proportions.h>

struct page;
struct address_space;

// backing_dev_info.state
#define BDI_WRITEBACK_RUNNING 0
#define BDI_WRITE_CONGESTED 1
#define BDI_READ_CONGESTED 2

// backing_dev_info.capabilities
#define BDI_CAP_NO_ACCT_DIRTY 0x1u
#define BDI_CAP_NO_WRITEBACK 0x2u
#define BDI_CAP_MAP_COPY 0x4u
#define BDI_CAP_NO_ACCT_WB 0x80u

#define BDI_RECLAIMABLE 0
#define BDI_WRITEBACK 1
#define NR_BDI_STAT_ITEMS 2

struct device;

struct backing_dev_info {
	unsigned long readahead_pages; // in pages; read_ahead_kb / 4
	unsigned long state;
	unsigned int capabilities;
	int (*congested)(void *data, int bits); // replaces the state bits
	void *congested_data;
	void (*unplug)(struct backing_dev_info *bdi, struct page *page);
	void *unplug_data;
	struct percpu_counter counters[NR_BDI_STAT_ITEMS];
	struct prop_local_percpu completions; // share of recent write-out completions
	int dirty_exceeded;
	unsigned int min_ratio, max_ratio; // percent
	unsigned int max_prop_frac; // max_ratio scaled to 32768
	struct device *dev;
	void *debug_dir, *debug_stats;
};

// What a write-out pass is asked to do.
#define WB_SYNC_NONE 0
#define WB_SYNC_ALL 1
struct writeback_control {
	struct backing_dev_info *bdi; // only this device, or any
	int sync_mode;
	unsigned long *older_than_this; // cut-off in jiffies, or none
	long pages_to_write;
	long pages_skipped;
	long range_start, range_end; // bytes, inclusive
	unsigned nonblocking : 1;
	unsigned encountered_congestion : 1;
	unsigned for_kupdate : 1; // a periodic pass
	unsigned for_reclaim : 1;
	unsigned for_writepages : 1; // inside mapping_write_pages
	unsigned range_cyclic : 1; // from the mapping's cursor, wrapping once
	unsigned more_io : 1; // inodes were left for another pass
	unsigned range_cont : 1; // range_start is moved past what was written
};

EXTERN_C_BEGIN
extern struct backing_dev_info default_backing_dev_info;
// Given to the mappings of character devices mapped straight onto memory.
extern struct backing_dev_info directly_mappable_cdev_bdi;
void default_unplug_io_fn(struct backing_dev_info *bdi, struct page *page);
[[nodiscard]] int bdi_init(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);
void bdi_unregister(struct backing_dev_info *bdi);
void set_bdi_congested(struct backing_dev_info *bdi, int rw);
void clear_bdi_congested(struct backing_dev_info *bdi, int rw);
long congestion_wait(int rw, long timeout);
int bdi_writeback_busy(struct backing_dev_info *bdi);
// read_ahead_kb: "%lld\n" into buf; a store takes a decimal with at most one
// newline after it and returns count or -EINVAL.
bool bdi_attr_parse(const char *buf, unsigned long count, unsigned long *value);
// The batch in which each processor folds its part of a device counter in:
// 8 x (1 + log2 of the processors), so a cheap read is off by at most the
// batch per processor.
s32 bdi_stat_batch(void);
long bdi_read_ahead_kb_show(struct backing_dev_info *bdi, char *buf);
[[nodiscard]] long bdi_read_ahead_kb_store(struct backing_dev_info *bdi, const char *buf, unsigned long count);
[[nodiscard]] int default_bdi_init(void);
// Class "bdi": the device under parent named by the format, with its
// debugfs statistics. 0 or the class-device error.
[[nodiscard]] int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
// Named "major:minor" of the device number (major = dev >> 20).
[[nodiscard]] int bdi_register_dev(struct backing_dev_info *bdi, u32 dev);
// Share limits of the dirty threshold, in percent: 0 or -EINVAL.
[[nodiscard]] int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
[[nodiscard]] int bdi_min_ratio_set(struct backing_dev_info *bdi, unsigned int min_ratio);
[[nodiscard]] int mapping_write_pages(struct address_space *mapping, struct writeback_control *wbc);
void balance_dirty_pages_ratelimited_nr(struct address_space *mapping, unsigned long nr);
EXTERN_C_END

static inline int bdi_congested(struct backing_dev_info *bdi, int bits)
{
	if (bdi->congested)
		return bdi->congested(bdi->congested_data, bits);
	return (int)(__atomic_load_n(&bdi->state, __ATOMIC_RELAXED) & (unsigned long)bits);
}
static inline int bdi_read_congested(struct backing_dev_info *bdi) { return bdi_congested(bdi, 1 << BDI_READ_CONGESTED); }
static inline int bdi_write_congested(struct backing_dev_info *bdi) { return bdi_congested(bdi, 1 << BDI_WRITE_CONGESTED); }
static inline bool bdi_cap_writeback_dirty(struct backing_dev_info *bdi) { return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK); }
static inline bool bdi_cap_account_dirty(struct backing_dev_info *bdi) { return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY); }

static inline void bdi_stat_add(struct backing_dev_info *bdi, int item, s64 delta)
{
	__percpu_counter_add(&bdi->counters[item], delta, bdi_stat_batch());
}

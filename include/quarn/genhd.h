#pragma once
// Disks and their partitions: what a block driver registers, how device
// numbers find them, their statistics and read-only policy.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/device.h>
#include <quarn/kobj_map.h>
#include <quarn/workqueue.h>

struct block_device;
struct file;
struct inode;
struct module;
struct request_queue;
struct seq_file;
struct timing_state;

// The geometry record of the get-geometry ioctl.
struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};
static_assert(sizeof(struct hd_geometry) == 16, "user layout");

struct block_device_operations {
	int (*open)(struct inode *inode, struct file *file);
	int (*release)(struct inode *inode, struct file *file);
	// called with the big kernel lock held
	int (*ioctl)(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	// A sector's kernel address and page frame (execute in place).
	long (*direct_access)(struct block_device *bdev, u64 sector, void **kaddr, unsigned long *pfn);
	int (*media_changed)(struct gendisk *disk);
	int (*revalidate_disk)(struct gendisk *disk);
	int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
	struct module *owner;
};

// Per processor; what is shown is the sum over all possible processors.
struct disk_io_stats {
	unsigned long sector_count[2]; // 0 read, 1 write
	unsigned long io_count[2];
	unsigned long merge_count[2];
	unsigned long io_time[2]; // jiffies
	unsigned long busy_ticks;
	unsigned long queue_ticks;
};

struct disk_partition {
	u64 start;  // sectors on the disk
	u64 length; // 0: an emptied record
	struct device dev;
	struct kobject *holders_dir;
	int read_only;
	int number; // 1: the first
	unsigned long stats_stamp;
	int active_requests;
	struct disk_io_stats *stats; // per processor
};

// gendisk.flags
#define GENHD_FL_REMOVABLE 0x01
#define GENHD_FL_DRIVERFS 0x02 // registered with a parent device
#define GENHD_FL_UP 0x10
#define GENHD_FL_SUPPRESS_PARTITION_INFO 0x20

#define DISK_NAME_LEN 32

struct gendisk {
	int major;
	int minor_base;
	int minors; // 1: cannot be partitioned
	char name[DISK_NAME_LEN];
	struct disk_partition **partitions; // slot n: partition n + 1
	const struct block_device_operations *ops;
	struct request_queue *queue;
	void *private_data;
	u64 capacity; // 512-byte sectors
	int flags;
	struct device *parent_dev;
	struct device dev; // in the class "block", of the disk type
	struct kobject *holders_dir, *slaves_dir;
	struct timing_state *entropy;
	int read_only;
	unsigned long stats_stamp;
	int active_requests;
	struct disk_io_stats *stats; // per processor
	struct work_struct media_change_work;
};

static inline u64 get_capacity(const struct gendisk *disk) { return disk->capacity; }
static inline void set_capacity(struct gendisk *disk, u64 size) { disk->capacity = size; }
static inline struct gendisk *dev_to_disk(struct device *dev)
{
	return (struct gendisk *)((char *)dev - __builtin_offsetof(struct gendisk, dev));
}
static inline struct disk_partition *dev_to_part(struct device *dev)
{
	return (struct disk_partition *)((char *)dev - __builtin_offsetof(struct disk_partition, dev));
}

// Sum of one statistic over every processor's copy.
#define disk_stat_read(disk, field)                                                \
	({                                                                         \
		unsigned long __s = 0;                                             \
		for (int __c = 0; __c < NR_CPUS; __c++)                            \
			__s += (disk)->stats[__c].field;                           \
		__s;                                                               \
	})

EXTERN_C_BEGIN
extern struct dev_class block_class;
extern const struct device_type disk_type;
// Guards the major table and the walks over the block class.
extern struct mutex disk_class_mutex;

// Majors
[[nodiscard]] int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
void blkdev_major_show(struct seq_file *f, long offset);

// Device numbers
[[nodiscard]] int blk_register_region(u32 first, unsigned long count, struct module *module,
				      kobj_probe_t *probe, kobj_lock_t *lock, void *data);
void blk_unregister_region(u32 first, unsigned long count);
// The disk whose region holds number, with the partition index in *partno.
struct gendisk *disk_for_number(u32 number, int *partno);
static inline struct gendisk *get_gendisk(u32 number, int *partno) { return disk_for_number(number, partno); }
// The number of a disk's partition (0: the whole disk) by the disk's name, or 0.
u32 blk_lookup_devt(const char *name, int partition);
// The same, encoded as device nodes store numbers.
u32 disk_lookup_by_name(const char *name, int partition);

// Disks
struct gendisk *alloc_disk(int minors);
struct gendisk *alloc_disk_node(int minors, int node);
void add_disk(struct gendisk *disk);
// Zeroes every processor's copy of a disk's or partition's statistics.
void disk_stats_zero(struct disk_io_stats *stats);
void del_gendisk(struct gendisk *disk);
struct kobject *get_disk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
int invalidate_partition(struct gendisk *disk, int number);
// One line per partition of every disk, for the root-mount failure report.
void print_all_partitions(void);

// Read-only policy
void set_device_ro(struct block_device *bdev, int flag);
void set_disk_ro(struct gendisk *disk, int flag);
int bdev_read_only(struct block_device *bdev);

// Statistics (counted for file-system requests)
void disk_round_stats(struct gendisk *disk);
void partition_round_stats(struct disk_partition *part);
// The partition holding sector, or none.
struct disk_partition *disk_partition_of_sector(struct gendisk *disk, u64 sector);

// Partitions, built by the block devices' side
[[nodiscard]] int partition_add(struct gendisk *disk, int number, u64 start, u64 length, int flags);
void partition_delete(struct gendisk *disk, int number);
void disk_register_partitions(struct gendisk *disk);
char *disk_partition_name(struct gendisk *disk, int part, char *buf);
EXTERN_C_END

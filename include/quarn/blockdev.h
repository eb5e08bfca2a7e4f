#pragma once
// One record per block device number in use. It lives at the start of an
// inode of the internal "bdev" file system, so a device's cached blocks are
// that inode's page cache.
#include <quarn/compiler.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/semaphore.h>
#include <quarn/types.h>

struct gendisk;
struct disk_partition;
struct kobject;
struct super_block;
struct backing_dev_info;

struct block_device {
	u32 dev_number;	     // major << 20 | minor
	struct inode *inode; // of the bdev file system; its pages are the device's blocks
	// under bd_mutex:
	int openers;
	struct mutex bd_mutex; // "&bdev->bd_mutex": open, close, claims by disk, rescans
	struct semaphore mount_sem; // held while frozen
	// under bdev_lock:
	struct list_head device_inodes; // device-file inodes bound here, by i_devices
	void *holder;
	int holders;
	// under bd_mutex:
	struct list_head holder_links; // bd_holder records
	struct block_device *contains; // the whole disk (itself for one); null while closed
	u32 block_size;		       // soft block size in bytes
	struct disk_partition *part;   // for a partition, while open
	u32 part_count;		       // opens made for partitions of this disk
	int invalidated;	       // re-read the partition table at the next open
	struct gendisk *disk;	       // while open
	// under bdev_lock:
	struct list_head all_link;
	struct backing_dev_info *saved_backing_info;
	unsigned long private_word; // the claimant's own
};

// A claim by a disk, with its sysfs holder and slave links.
struct bd_holder {
	struct list_head list;
	int count;
	struct kobject *sdir;	 // the claiming disk's "slaves" directory
	struct kobject *hdev;	 // the claiming disk's device object
	struct kobject *hdir;	 // the claimed device's "holders" directory
	struct kobject *sdev;	 // the claimed device's own object
};

// Open modes carried to blkdev_get (as a file's f_mode).
constexpr unsigned BDEV_MODE_READ = 1;
constexpr unsigned BDEV_MODE_WRITE = 2;

EXTERN_C_BEGIN
extern const struct file_operations blkdev_file_ops;
extern const struct address_space_operations blkdev_aops;

// Start-up: registers and mounts the bdev file system; panics on failure.
void bdev_fs_setup(void);

struct block_device *bdget(u32 dev);
void bdput(struct block_device *bdev);
struct block_device *I_BDEV(struct inode *inode);
struct block_device *bdev_acquire(struct inode *inode);
void bdev_inode_forget(struct inode *inode);
// Error pointers: -EINVAL, a lookup error, -ENOTBLK, -EACCES, -ENOMEM.
struct block_device *lookup_bdev(const char *path);
[[nodiscard]] int blkdev_get(struct block_device *bdev, unsigned mode, unsigned flags);
int blkdev_put(struct block_device *bdev);
struct block_device *open_by_devnum(u32 dev, unsigned mode);
struct block_device *open_bdev_excl(const char *path, int mount_flags, void *holder);
void close_bdev_excl(struct block_device *bdev);
[[nodiscard]] int bd_claim(struct block_device *bdev, void *holder);
void bd_release(struct block_device *bdev);
[[nodiscard]] int bd_claim_by_disk(struct block_device *bdev, void *holder, struct gendisk *disk);
void bd_release_from_disk(struct block_device *bdev, struct gendisk *disk);
void bd_set_size(struct block_device *bdev, loff_t size);
[[nodiscard]] int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);
int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg);
int sync_blockdev(struct block_device *bdev);
int fsync_bdev(struct block_device *bdev);
struct super_block *freeze_bdev(struct block_device *bdev);
void thaw_bdev(struct block_device *bdev, struct super_block *sb);
void invalidate_bdev(struct block_device *bdev);
int __invalidate_device(struct block_device *bdev);
int check_disk_change(struct block_device *bdev);
unsigned long blockdev_page_total(void);
// The device's soft block size in bytes and its log2.
static inline unsigned block_size(const struct block_device *bdev) { return bdev->block_size; }

// Super blocks on block devices.
int get_sb_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		int (*fill_super)(struct super_block *, void *, int), struct vfsmount *mnt);
void kill_block_super(struct super_block *sb);
struct super_block *get_super(struct block_device *bdev);

// Partition tables: re-reads the whole disk's table (-EBUSY while
// partitions are open); and the device's name ("sda1") into buf.
[[nodiscard]] int partition_rescan(struct gendisk *disk, struct block_device *bdev);
const char *bdevname(struct block_device *bdev, char *buf);
const char *__bdevname(u32 dev, char *buf);
EXTERN_C_END

#pragma once
// Character devices: ranges of device numbers reserved by name, the cdev
// record a driver embeds or allocates for some of them, and the connection
// of opened inodes to it.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kobject.h>

struct file;
struct file_operations;
struct inode;
struct module;
struct mutex;
struct seq_file;

// Range chains, by major modulo this; also the bound of dynamic majors
// (254 down to 1).
#define CHRDEV_MAJOR_HASH_SIZE 255
#define CHRDEV_NAME_LEN 64

// One reserved range within one major, under the registry mutex.
struct char_device_struct {
	struct char_device_struct *next; // in its chain: by major, then by first minor
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[CHRDEV_NAME_LEN]; // cut to 63 bytes
	struct cdev *cdev; // register_chrdev's, else none
};

struct cdev {
	struct kobject kobj; // its release disconnects every inode
	struct module *owner; // pinned by each open file
	const struct file_operations *ops;
	struct list_head list; // the inodes connected (i_devices), under the cdev lock
	u32 dev;
	unsigned int count;
};

EXTERN_C_BEGIN
// The placeholder table of every character-device inode: only open.
extern const struct file_operations def_chr_fops;
// The registry mutex; also the lock of the device-number map.
extern struct mutex chrdevs_lock;

[[nodiscard]] int register_chrdev_region(u32 from, unsigned int count, const char *name);
[[nodiscard]] int alloc_chrdev_region(u32 *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(u32 from, unsigned int count);
// 0 for a given major, the chosen one for major 0, or a negated error.
[[nodiscard]] int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
void unregister_chrdev(unsigned int major, const char *name);

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
[[nodiscard]] int cdev_add(struct cdev *p, u32 dev, unsigned int count);
void cdev_del(struct cdev *p);
// A reference and a pin on the owner, or null when the owner is going.
struct kobject *cdev_get(struct cdev *p);
void cdev_put(struct cdev *p);

int chrdev_open(struct inode *inode, struct file *filp);
// The inode is being cleared: it leaves its device's list.
void cdev_forget_inode(struct inode *inode);
// The map's fallback for a number nobody registered: asks for a module.
struct kobject *chrdev_probe(u32 dev, int *index, void *data);
// The ranges of one chain as /proc/devices lines; slots from 255 print nothing.
void chrdev_list_show(struct seq_file *f, long slot);
// The device-number map, at the VFS caches step.
void chrdev_map_setup(void);
EXTERN_C_END

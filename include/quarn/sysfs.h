#pragma once
// sysfs: kernel objects as directories, their attributes as small text
// files of one page, binary files, groups of files and links between
// objects. Every call into an object's show, store or binary operation
// runs inside the node's active references, so removal waits for it.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct kobject;
struct module;
struct sysfs_dirent;
struct vm_area_struct;
typedef long loff_t; // as the VFS has it

// Supplied by callers and referenced, never copied.
struct attribute {
	const char *name;
	struct module *owner;
	u16 mode;
};

struct attribute_group {
	const char *name; // none: the files go straight into the object's directory
	// Extra mode bits for attribute i, 0 to hide it; optional.
	u16 (*is_visible)(struct kobject *kobj, struct attribute *attr, int index);
	struct attribute **attrs;
};

struct bin_attribute {
	struct attribute attr;
	size_t size; // 0: unbounded
	void *private_data;
	ssize_t (*read)(struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off, size_t count);
	ssize_t (*write)(struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off, size_t count);
	int (*mmap)(struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma);
};

struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

#define SYSFS_MAGIC 0x62656572

EXTERN_C_BEGIN
[[nodiscard]] int sysfs_init(void);

// Directories of kernel objects.
[[nodiscard]] int sysfs_dir_create(struct kobject *kobj);
void sysfs_dir_remove(struct kobject *kobj);
[[nodiscard]] int sysfs_dir_rename(struct kobject *kobj, const char *new_name);
[[nodiscard]] int sysfs_dir_move(struct kobject *kobj, struct kobject *new_parent);
[[nodiscard]] int sysfs_subdir_create(struct kobject *kobj, const char *name, struct sysfs_dirent **p_sd);
void sysfs_subdir_remove(struct sysfs_dirent *sd);
struct sysfs_dirent *sysfs_dirent_lookup_get(struct sysfs_dirent *parent, const char *name);
void sysfs_dirent_put(struct sysfs_dirent *sd);
// The node's dentry, looked up from the root down (under the move mutex);
// a reference, or an error pointer.
struct dentry *sysfs_dirent_dentry(struct sysfs_dirent *sd);

// Files, groups and links.
[[nodiscard]] int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);
[[nodiscard]] int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
[[nodiscard]] int sysfs_chmod_file(struct kobject *kobj, struct attribute *attr, u16 mode);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
[[nodiscard]] int sysfs_create_bin_file(struct kobject *kobj, struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, struct bin_attribute *attr);
[[nodiscard]] int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
[[nodiscard]] int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
[[nodiscard]] int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_quiet(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
[[nodiscard]] int sysfs_schedule_callback(struct kobject *kobj, void (*func)(void *), void *data,
					  struct module *owner);
EXTERN_C_END

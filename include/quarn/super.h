#pragma once
// Filesystem types, super blocks and the helpers with which simple
// filesystems build theirs.
#include <quarn/fs.h>
#include <quarn/statfs.h>
#include <generated/syscall_handlers.h>

// file_system_type.fs_flags beyond FS_REQUIRES_DEV
#define FS_BINARY_MOUNTDATA 2
#define FS_HAS_SUBTYPE 4

// s_flags used by the super-block code
#define MS_SILENT 0x8000
#define MS_KERNMOUNT 0x400000
// The only bits a remount changes.
#define MS_RMT_MASK (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK)

// An active super block's s_count carries this on top of the walkers'
// references.
#define S_BIAS 0x40000000

// Anonymous device numbers are minors of major 0, 20 bits of them.
#define ANON_DEV_LIMIT (1 << MINORBITS)

// /proc/filesystems: no line starts at or past this length (a page less 80).
#define FS_LIST_TEXT_CUT 4016

// The user record of ustat.
struct ustat {
	int f_tfree;
	unsigned long f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct ustat) == 32 && __builtin_offsetof(struct ustat, f_fname) == 16);

EXTERN_C_BEGIN
// The type registry.
[[nodiscard]] int register_filesystem(struct file_system_type *fs);
[[nodiscard]] int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name); // with a module reference
void fs_type_put(struct file_system_type *fs);
int filesystem_list_format(char *page);
int proc_filesystems_read(char *page, char **start, loff_t off, int count, int *eof, void *data);

// Super blocks. sget returns with s_umount held for writing and one active
// reference, or an error pointer.
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), void *data);
void deactivate_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
[[nodiscard]] int set_anon_super(struct super_block *sb, void *data);
int super_match_any(struct super_block *sb, void *data);
void lock_super(struct super_block *sb);
void unlock_super(struct super_block *sb);
struct super_block *super_by_dev(u32 dev);
// ustat's figures for an encoded device, into kernel memory.
[[nodiscard]] int ustat_fill(unsigned int dev, struct ustat *out);
void drop_super(struct super_block *sb);
// Queues a read-only remount of every filesystem (the sysrq key).
void remount_emergency(void);
[[nodiscard]] int remount_super(struct super_block *sb, int flags, void *data, int force);
void anon_dev_ids_init(void);
// The anonymous-id map alone: an id below ANON_DEV_LIMIT, or -EMFILE,
// -ENOMEM or -EAGAIN; and giving one back.
[[nodiscard]] int anon_dev_id_get(void);
void anon_dev_id_put(int id);

// The get_sb helpers: 0 with the instance in mnt and its s_umount held for
// writing, or an error with nothing held.
typedef int (*fill_super_t)(struct super_block *sb, void *data, int silent);
[[nodiscard]] int get_sb_nodev(struct file_system_type *type, int flags, void *data, fill_super_t fill,
			       struct vfsmount *mnt);
[[nodiscard]] int get_sb_single(struct file_system_type *type, int flags, void *data, fill_super_t fill,
				struct vfsmount *mnt);

// The mount code's: binds a mount to an instance and its root.
int simple_set_mnt(struct vfsmount *mnt, struct super_block *sb);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);

// The statistics of a filesystem, asked of its root.
[[nodiscard]] int vfs_statfs(struct dentry *dentry, struct kstatfs *buf);
EXTERN_C_END

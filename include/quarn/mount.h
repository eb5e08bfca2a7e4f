#pragma once
// The mount tree: mount records, their hash and references, write access,
// the mount requests after their path lookups, unmounting, expiry and
// propagation between mounts.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/path.h>
#include <quarn/spinlock.h>
#include <quarn/super.h>
#include <quarn/user_ptr.h>

struct vfsmount;
struct path;
struct dentry;
struct super_block;
struct file_system_type;
struct list_head;
struct seq_file;
struct seq_operations;
struct mnt_namespace;

// The mount system call's flag word (unsigned long); bits not named here
// pass to the filesystem unchanged.
#define MS_NOSUID 2
#define MS_NODEV 4
#define MS_NOEXEC 8
#define MS_REMOUNT 32
#define MS_BIND 4096
#define MS_MOVE 8192
#define MS_REC 16384
#define MS_UNBINDABLE (1ul << 17)
#define MS_PRIVATE (1ul << 18)
#define MS_SLAVE (1ul << 19)
#define MS_SHARED (1ul << 20)
#define MS_RELATIME (1ul << 21)
// The old calling convention's tag in the word's top 16 bits.
#define MS_MGC_MSK 0xffff0000ul
#define MS_MGC_VAL 0xc0ed0000ul
// What a user request may not pass on to the filesystem.
#define MS_PER_MOUNT_BITS 0x40600c0eul

// Per-mount flags beyond fs.h's.
#define MOUNT_NOSUID 1
#define MOUNT_NODEV 2
#define MOUNT_SHRINKABLE 0x100
#define MOUNT_WRITE_HOLD 0x200 // the writer-count imbalance was reported
#define MOUNT_SHARED 0x1000
#define MOUNT_UNBINDABLE 0x2000
#define MOUNT_PROPAGATION_FLAGS (MOUNT_SHARED | MOUNT_UNBINDABLE)

// umount2 flags
#define MNT_FORCE 1
#define MNT_DETACH 2
#define MNT_EXPIRE 4

// Clone flags of mount_clone.
#define CL_EXPIRE 1
#define CL_SLAVE 2
#define CL_COPY_ALL 4
#define CL_MAKE_SHARED 8
#define CL_PROPAGATION 16
#define CL_PRIVATE 32

// Mount data and names are copied in one page each; the last byte of the
// data page is always NUL.
#define MOUNT_PAGE_SIZE 4096

// A user mount word split into what the mount keeps and what the
// filesystem sees.
struct mount_word {
	unsigned long sb_flags;
	int mnt_flags;
};

// What a reader of the mount tables shows: the namespace, the reader's root.
struct mounts_table {
	struct mnt_namespace *ns;
	struct vfsmount *root_mnt;
	struct dentry *root;
};

EXTERN_C_BEGIN
// Guards the mount tree: parents, mount points and children.
extern spinlock_t vfsmount_lock;
struct vfsmount *mntget(struct vfsmount *mnt); // none stays none
void mntput(struct vfsmount *mnt);
void mntput_no_expire(struct vfsmount *mnt);
void mnt_pin(struct vfsmount *mnt);
void mnt_unpin(struct vfsmount *mnt);
// 0, or -EROFS when the mount or its filesystem is read-only.
[[nodiscard]] int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int __mnt_is_readonly(struct vfsmount *mnt);
// A mount and entry reference each.
void path_get(struct path *path);
void path_put(struct path *path);

// Records and the hash.
struct vfsmount *alloc_vfsmnt(const char *name); // null without memory
void free_vfsmnt(struct vfsmount *mnt);
struct vfsmount *mount_lookup(struct vfsmount *mnt, struct dentry *dentry); // with a reference
struct vfsmount *lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct vfsmount *mount_hash_find(struct vfsmount *mnt, struct dentry *dentry, int from_head);
struct vfsmount *mount_tree_next(struct vfsmount *p, struct vfsmount *root);
// Steps a path across a mount boundary: 1 when it moved, 0 at the edge.
int follow_up(struct path *path);
int follow_down(struct vfsmount **mnt, struct dentry **dentry);

// Internal mounts (vfs_kern_mount and simple_set_mnt: <quarn/super.h>).
struct vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
#define kern_mount(type) kern_mount_data((type), nullptr)

// The mount word's rules, before anything looks at it.
struct mount_word mount_word_split(unsigned long flags);
// A user name or data block copied into a fresh page (*where, 0 for an
// empty pointer): up to a page, up to the first unreadable byte, the rest
// zeroed; -EFAULT when not one byte could be read.
[[nodiscard]] int mount_options_copy_in(user_in<u8> data, unsigned long *where);
// Forces the last byte of a data page to NUL (data over a page is cut).
void mount_data_terminate(char *page);

// The mount calls after their lookups: path is the looked-up directory;
// source, for a bind or a move, the looked-up device name.
[[nodiscard]] long mount_request(char *dev_name, struct path *path, char *type_page, unsigned long flags,
				 void *data_page, struct path *source);
[[nodiscard]] int mount_bind(struct path *path, struct path *source, int recursive);
[[nodiscard]] int mount_move(struct path *path, struct path *source);
[[nodiscard]] int mount_remount(struct path *path, int flags, int mnt_flags, void *data);
[[nodiscard]] int mount_new(struct path *path, char *type, int flags, int mnt_flags, char *name, void *data);
[[nodiscard]] int do_add_mount(struct vfsmount *newmnt, struct path *path, int mnt_flags, struct list_head *fslist);
// umount2 after the lookup of its name: steps 2 to 9. The path's references
// are the call's; they go without clearing the expiry mark.
[[nodiscard]] int mount_umount(struct path *path, int flags);
// pivot_root after both lookups; root is the caller's root.
[[nodiscard]] long mount_pivot_root(struct path *new_root, struct path *put_old, struct path *root);
void mark_mounts_for_expiry(struct list_head *mounts);
int may_umount_tree(struct vfsmount *mnt);
int may_umount(struct vfsmount *mnt);

// The mount tables, over a seq_file whose priv is a struct mounts_table.
extern const struct seq_operations mounts_op;
extern const struct seq_operations mountinfo_op;
extern const struct seq_operations mountstats_op;
void save_mount_options(struct super_block *sb, char *options);
int generic_show_options(struct seq_file *m, struct vfsmount *mnt);

// Propagation.
[[nodiscard]] int mount_change_type(struct path *path, unsigned long flag);
void propagation_change(struct vfsmount *mnt, unsigned long type);
int propagation_mount_busy(struct vfsmount *mnt, int refcnt);
int propagation_dominating_id(struct vfsmount *mnt, const struct path *root);

// Start-up: the record cache, the hash and the first namespace on rootfs.
void mnt_init(void);
EXTERN_C_END

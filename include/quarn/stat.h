#pragma once
// Attribute records as user programs receive them, byte for byte, and the
// calls that fill them.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/fs.h>
#include <quarn/user_ptr.h>

// The 64-bit record of stat, fstat, lstat and newfstatat.
struct stat {
	u64 st_dev;
	u64 st_ino;
	u64 st_nlink;
	u32 st_mode;
	u32 st_uid;
	u32 st_gid;
	u32 pad0;
	u64 st_rdev;
	s64 st_size;
	s64 st_blksize;
	s64 st_blocks; // 512-byte units
	u64 st_atime;
	u64 st_atime_nsec;
	u64 st_mtime;
	u64 st_mtime_nsec;
	u64 st_ctime;
	u64 st_ctime_nsec;
	s64 reserved[3];
};
static_assert(sizeof(struct stat) == 144);
static_assert(__builtin_offsetof(struct stat, st_mode) == 24 && __builtin_offsetof(struct stat, st_rdev) == 40);
static_assert(__builtin_offsetof(struct stat, st_blocks) == 64 && __builtin_offsetof(struct stat, st_atime) == 72);
static_assert(__builtin_offsetof(struct stat, st_ctime_nsec) == 112 && __builtin_offsetof(struct stat, reserved) == 120);

// The old 32-byte record, for 32-bit programs' first stat calls.
struct old_stat {
	u16 st_dev;
	u16 st_ino;
	u16 st_mode;
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u16 st_rdev;
	u16 pad0;
	u32 st_size;
	u32 st_atime;
	u32 st_mtime;
	u32 st_ctime;
};
static_assert(sizeof(struct old_stat) == 32);
static_assert(__builtin_offsetof(struct old_stat, st_rdev) == 12 && __builtin_offsetof(struct old_stat, st_size) == 16);
static_assert(__builtin_offsetof(struct old_stat, st_ctime) == 28);

// A device number as the 64-bit record shows it: the low byte of the
// minor, the major, then the rest of the minor.
static inline u32 new_encode_dev(u32 dev)
{
	u32 major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
// And as the old record does, in 16 bits.
static inline u16 old_encode_dev(u32 dev) { return (u16)((MAJOR(dev) << 8) | MINOR(dev)); }

EXTERN_C_BEGIN
[[nodiscard]] int vfs_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
[[nodiscard]] int vfs_fstat(unsigned int fd, struct kstat *stat);
// By name from the working directory, following a final link or not.
[[nodiscard]] int vfs_stat(user_in<char> filename, struct kstat *stat);
[[nodiscard]] int vfs_lstat(user_in<char> filename, struct kstat *stat);
// By name relative to a directory descriptor.
[[nodiscard]] int stat_at_follow(int dfd, user_in<char> filename, struct kstat *stat);
[[nodiscard]] int stat_at_nofollow(int dfd, user_in<char> filename, struct kstat *stat);
// The records built in kernel memory: 0, or -EOVERFLOW when the old
// record cannot hold the inode number or the link count.
void stat_fill_new(const struct kstat *stat, struct stat *out);
[[nodiscard]] int stat_fill_old(const struct kstat *stat, struct old_stat *out);
// Built and copied out: 0, -EOVERFLOW or -EFAULT. The old form warns of
// its use, at most five times.
[[nodiscard]] int stat_copy_new(const struct kstat *stat, user_out<struct stat> statbuf);
[[nodiscard]] int stat_copy_old(const struct kstat *stat, user_out<struct old_stat> statbuf);
EXTERN_C_END

#pragma once
// Directory entries as getdents and getdents64 write them: records of
// varying length, each padded to a multiple of 8 bytes.
#include <quarn/compiler.h>
#include <quarn/fs.h>
#include <quarn/user_ptr.h>

struct dirent {
	u64 d_ino;
	u64 d_off; // where the next entry starts
	u16 d_reclen;
	char d_name[]; // zero-terminated; the type is the record's last byte
};
static_assert(__builtin_offsetof(struct dirent, d_name) == 18);

struct dirent64 {
	u64 d_ino;
	s64 d_off;
	u16 d_reclen;
	u8 d_type;
	char d_name[]; // zero-terminated
};
static_assert(__builtin_offsetof(struct dirent64, d_name) == 19);

// Both layouts take 18 or 19 bytes of header, the name, its zero (and the
// old layout's type byte), rounded up to 8.
static inline unsigned int dirent_reclen(int namelen) { return (unsigned int)(namelen + 27) & ~7u; }

EXTERN_C_BEGIN
[[nodiscard]] int vfs_readdir(struct file *file, filldir_t filler, void *buf);

// Where the next record goes and where the last one went (null before
// the first): both filldir forms fill one of these.
struct getdents_callback {
	user_out<char> current_dir;
	user_out<char> previous;
	int count; // bytes left
	int error;
};
int filldir(void *buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type);
int filldir64(void *buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type);
EXTERN_C_END

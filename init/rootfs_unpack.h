#pragma once
// Unpacking the image's built-in archive into the root filesystem: cpio
// archives in the newc format, bare or in gzip members, separated by NUL
// padding. Entries are made through a table of file calls, so that the
// reader runs the same over the kernel's calls and over a test's fakes.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct rootfs_file_calls {
	long (*open)(const char *name, int flags, int mode);
	long (*write)(int fd, const void *buf, unsigned long count);
	long (*close)(int fd);
	long (*mkdir)(const char *name, int mode);
	long (*mknod)(const char *name, int mode, unsigned int dev);
	long (*symlink)(const char *target, const char *name);
	long (*link)(const char *old_name, const char *new_name);
	long (*unlink)(const char *name);
	long (*rmdir)(const char *name);
	long (*chown)(const char *name, u32 uid, u32 gid);
	long (*lchown)(const char *name, u32 uid, u32 gid);
	long (*chmod)(const char *name, int mode);
	// The file type bits of what exists at name, without following a
	// final link, or a negated error.
	long (*file_type)(const char *name);
};

// Sizes of the reader's buffers.
#define ROOTFS_HEADER_SIZE 110
#define ROOTFS_NAME_MAX 4096
#define ROOTFS_SYMLINK_BUF 16384
#define ROOTFS_NAME_BUF 8192

EXTERN_C_BEGIN
// Unpacks data[0..len) through calls: null, or the first failure's message.
// The buffers are the caller's: header 110 bytes, symlink 16384, name 8192
// and a 32768-byte window.
const char *rootfs_unpack(const struct rootfs_file_calls *calls, const u8 *data, unsigned long len, char *header,
			  char *symlink_buf, char *name_buf, u8 *window);
// The length the name of a header with name size n takes with its padding
// (header and name together end on a multiple of 4).
unsigned long rootfs_padded_name_len(unsigned long namesize);
EXTERN_C_END

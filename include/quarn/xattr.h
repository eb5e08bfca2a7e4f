#pragma once
// Extended attributes: the VFS entry points behind the twelve calls, and
// the dispatch by name prefix that filesystems plug their handlers into.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct dentry;
struct inode;

#define XATTR_CREATE 0x1  // fail if the name exists
#define XATTR_REPLACE 0x2 // fail if it does not

#define XATTR_NAME_MAX 255    // bytes of a name, without its NUL
#define XATTR_SIZE_MAX 65536  // bytes of a value
#define XATTR_LIST_MAX 65536  // bytes of a list of names

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

// One namespace of a filesystem's attributes; the super block's s_xattr
// is an array of these ending with an empty pointer. The names the
// handlers see have the prefix taken off; a remove is a set with no value,
// size 0 and XATTR_REPLACE.
struct xattr_handler {
	const char *prefix;
	// Bytes this entry's name takes in a list (with prefix and NUL); with
	// a list, writes it when it fits in list_size.
	size_t (*list)(struct inode *inode, char *list, size_t list_size, const char *name, size_t name_len);
	int (*get)(struct inode *inode, const char *name, void *buffer, size_t size);
	int (*set)(struct inode *inode, const char *name, const void *value, size_t size, int flags);
};

EXTERN_C_BEGIN
[[nodiscard]] int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
[[nodiscard]] ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
[[nodiscard]] int vfs_removexattr(struct dentry *dentry, const char *name);
// The security module's text form of "security." + name.
[[nodiscard]] ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);

// The inode operations of a filesystem whose super block has s_xattr.
[[nodiscard]] int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
[[nodiscard]] ssize_t generic_listxattr(struct dentry *dentry, char *list, size_t size);
[[nodiscard]] int generic_removexattr(struct dentry *dentry, const char *name);
EXTERN_C_END

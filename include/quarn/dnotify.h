#pragma once
// Directory-change requests: what the file code sends to them.
#include <quarn/compiler.h>

struct dentry;
struct inode;
struct file;
struct files_struct;

// Event bits.
#define DN_ACCESS 0x00000001 // a file in the directory read
#define DN_MODIFY 0x00000002 // a file in the directory written
#define DN_DELETE 0x00000008 // an entry removed
// namespace and attribute changes:
#define DN_ACCESS 0x00000001 // a file read
#define DN_MODIFY 0x00000002 // a file written or its size changed
#define DN_CREATE 0x00000004 // an entry made
#define DN_RENAME 0x00000010 // an entry renamed within the directory
#define DN_ATTRIB 0x00000020 // owner, mode or times changed

EXTERN_C_BEGIN
// To the requests on the directory holding the entry.
void dnotify_parent(struct dentry *dentry, unsigned long event);
// To the requests on the directory itself.
void __inode_dir_notify(struct inode *inode, unsigned long event);
// At a close: the owner's request made through the file goes.
void dnotify_flush(struct file *filp, struct files_struct *id);
// F_NOTIFY: a directory-change request through the descriptor.
[[nodiscard]] int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
EXTERN_C_END

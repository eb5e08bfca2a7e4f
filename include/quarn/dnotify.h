#pragma once
// Directory-change requests: what the file code sends to them.
#include <quarn/compiler.h>

struct dentry;
struct file;

// Event bits.
#define DN_DELETE 0x00000008 // an entry removed

EXTERN_C_BEGIN
// To the requests on the directory holding the entry.
void dnotify_parent(struct dentry *dentry, unsigned long event);
// F_NOTIFY: a directory-change request through the descriptor.
[[nodiscard]] int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
EXTERN_C_END

#pragma once
// Directory-change requests: what the file code sends to them.
#include <quarn/compiler.h>

struct dentry;
struct file;
struct files_struct;

// Event bits.
#define DN_ACCESS 0x00000001 // a file in the directory read
#define DN_MODIFY 0x00000002 // a file in the directory written
#define DN_DELETE 0x00000008 // an entry removed

EXTERN_C_BEGIN
// To the requests on the directory holding the entry.
void dnotify_parent(struct dentry *dentry, unsigned long event);
// At a close: the owner's request made through the file goes.
void dnotify_flush(struct file *filp, struct files_struct *id);
EXTERN_C_END

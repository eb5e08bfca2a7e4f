#pragma once
// Path names and opening by name; the open code's entry points.
#include <quarn/compiler.h>
#include <quarn/dcache.h>
#include <quarn/path.h>
#include <quarn/types.h>

struct file;

EXTERN_C_BEGIN
// Consumes the caller's dentry and mount references (kept on a null mount).
struct file *dentry_open(struct dentry *dentry, struct vfsmount *mnt, int flags);
EXTERN_C_END

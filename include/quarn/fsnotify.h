#pragma once
// Change notifications the generic file code sends to watchers.
#include <quarn/compiler.h>

struct file;

EXTERN_C_BEGIN
// At the last close: close-write or close-nowrite to the parent and the inode.
void fsnotify_close(struct file *file);
EXTERN_C_END

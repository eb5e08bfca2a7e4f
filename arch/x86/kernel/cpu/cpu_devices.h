#pragma once
// What the MSR and CPUID devices share.
#include <quarn/compiler.h>
#include <quarn/fs.h>

struct file;
EXTERN_C_BEGIN
// Origin 0 sets the position, 1 moves it; others are -EINVAL.
loff_t cpu_dev_llseek(struct file *file, loff_t offset, int whence);
EXTERN_C_END

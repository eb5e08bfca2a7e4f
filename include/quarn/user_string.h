#pragma once
// Copies of strings from user space.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// A kernel copy of the user string at s, of at most n - 1 characters:
// -EFAULT when it cannot be read, -EINVAL when it is longer, -ENOMEM.
// Freed with kfree.
char *strndup_user(const char *s, long n);
EXTERN_C_END

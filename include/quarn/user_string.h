#pragma once
// Copies of strings from user space.
#include <quarn/compiler.h>
#include <quarn/user_ptr.h>

EXTERN_C_BEGIN
// A kernel copy of the user string at s, of at most n - 1 characters:
// -EFAULT when it cannot be read, -EINVAL when it is longer, -ENOMEM.
// Freed with kfree.
char *strndup_user(user_in<char> s, long n);
EXTERN_C_END

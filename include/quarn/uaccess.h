#pragma once
// Copies between kernel and user memory. Each returns the number of bytes
// NOT copied: 0 means all went through.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Whether the n bytes at p are within the current thread's address limit.
int access_ok(const void *p, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
EXTERN_C_END

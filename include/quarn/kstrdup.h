#pragma once
// Copies of strings and byte ranges in fresh general allocations.
#include <quarn/compiler.h>
#include <quarn/gfp.h>

EXTERN_C_BEGIN
// A copy of s with its terminating zero; null when s is null or memory is short.
char *kstrdup(const char *s, gfp_t gfp);
// A terminated copy of at most max characters of s; null as for kstrdup.
char *kstrndup(const char *s, size_t max, gfp_t gfp);
// A copy of len bytes at src, or null when memory is short.
void *kmemdup(const void *src, size_t len, gfp_t gfp);
EXTERN_C_END

#pragma once
// Copies of strings and byte ranges, and formatted strings, in fresh
// general allocations.
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <stdarg.h>

EXTERN_C_BEGIN
// A copy of s with its terminating zero; null when s is null or memory is short.
char *kstrdup(const char *s, gfp_t gfp);
// A terminated copy of at most max characters of s; null as for kstrdup.
char *kstrndup(const char *s, size_t max, gfp_t gfp);
// A copy of len bytes at src, or null when memory is short.
void *kmemdup(const void *src, size_t len, gfp_t gfp);
// The formatted text in a string of its own size, or null when memory is short.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
EXTERN_C_END

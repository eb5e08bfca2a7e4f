#pragma once
// The architecture's block-memory routines; memcpy, memmove, memset and
// memcmp are declared with the strings. The compiler may call those four
// from any file, so they are plain C functions built without builtins
// (they must not turn back into calls to themselves).
// Lengths are 64-bit throughout: a 32-bit count would silently truncate
// copies of 4 GiB and more.
#include <quarn/string.h>

EXTERN_C_BEGIN
void *__memcpy(void *dst, const void *src, size_t n);

// The string-instruction forms, which the start-up patching selects on
// processors whose repeated string moves are fast ("rep_good").
void *memcpy_rep(void *dst, const void *src, size_t n);
void *memset_rep(void *dst, int c, size_t n);
void clear_page_rep(void *page);
void copy_page_rep(void *to, const void *from);

// Whole 4096-byte pages; both addresses page aligned.
void clear_page(void *page);
void copy_page(void *to, const void *from);

// Copies to and from device memory, in 4-byte moves where possible.
void *memset_io(volatile void *dst, int c, size_t n);
void __memcpy_fromio(void *dst, const volatile void *src, size_t n);
void __memcpy_toio(volatile void *dst, const void *src, size_t n);
void __iowrite32_copy(volatile void *to, const void *from, size_t count);
void __iowrite64_copy(volatile void *to, const void *from, size_t count);
EXTERN_C_END

#pragma once
// In-place heap sort.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Not stable; no allocation and no recursion, so any context may sort.
// A null swap exchanges 4-byte elements as words, others byte by byte.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, size_t size));
EXTERN_C_END

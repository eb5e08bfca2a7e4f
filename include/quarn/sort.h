#pragma once
// In-place heap sort, and the exception table it keeps in order.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Not stable; no allocation and no recursion, so any context may sort.
// A null swap exchanges 4-byte elements as words, others byte by byte.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, size_t size));
EXTERN_C_END

// One fixup: a kernel instruction that may fault on a user address and
// where to resume when it does. Entries are emitted by assembly as two
// quads, so the layout is fixed.
struct exception_table_entry {
	unsigned long insn;
	unsigned long fixup;
};
static_assert(sizeof(struct exception_table_entry) == 16);
static_assert(__builtin_offsetof(struct exception_table_entry, fixup) == 8);

EXTERN_C_BEGIN
// Orders [start, finish) by instruction address.
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
// The entry of [first, last] (last included) for address value, or null.
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value);
EXTERN_C_END

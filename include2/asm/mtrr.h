#pragma once
// Memory type range registers: the caching type of every physical address,
// kept alike on all processors. Drivers add and remove variable ranges
// (reference counted); the page-attribute code asks for a range's type.
// User programs reach the same through /proc/mtrr and its ioctls.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define MTRR_TYPE_UNCACHABLE 0
#define MTRR_TYPE_WRCOMB 1
#define MTRR_TYPE_WRTHROUGH 4
#define MTRR_TYPE_WRPROT 5
#define MTRR_TYPE_WRBACK 6
#define MTRR_NUM_TYPES 7
// mtrr_lookup_type: a range across a variable range's edge, and no answer.
#define MTRR_TYPE_STRADDLE 0xfe
#define MTRR_TYPE_INVALID 0xff

#include <quarn/mtrr_ioctl.h>

static_assert(sizeof(struct mtrr_sentry) == 16);
static_assert(sizeof(struct mtrr_gentry) == 24);
static_assert(sizeof(struct mtrr_sentry32) == 12);
static_assert(sizeof(struct mtrr_gentry32) == 16);
static_assert(MTRRIOC_ADD_ENTRY == 0x40104d00 && MTRRIOC_GET_ENTRY == 0xc0184d03);
static_assert(MTRRIOC32_ADD_ENTRY == 0x400c4d00 && MTRRIOC32_GET_ENTRY == 0xc0104d03);

EXTERN_C_BEGIN
// Byte forms: a register number or a negated error.
[[nodiscard]] int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
[[nodiscard]] int mtrr_del(int reg, unsigned long base, unsigned long size);
// Page forms.
[[nodiscard]] int mtrr_add_range(unsigned long base, unsigned long size, unsigned int type, bool increment);
[[nodiscard]] int mtrr_remove_range(int reg, unsigned long base, unsigned long size);
// The type of [start, end) in bytes, or MTRR_TYPE_STRADDLE / _INVALID.
u8 mtrr_lookup_type(u64 start, u64 end);
void mtrr_boot_init(void);
int mtrr_trim_memory(unsigned long end_pfn);
void mtrr_cpu_init(void);
void mtrr_save_fixed_ranges_on_cpu0(void);
EXTERN_C_END

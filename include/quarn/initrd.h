#pragma once
// The boot loader's RAM disk: not unpacked, only kept reserved for a
// driver, which gives it back when done.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Its direct-map range, or 0 and 0 without one.
extern unsigned long pakel_start, pakel_end;
// Set by whoever placed the disk below the kernel's usable memory on
// purpose: the start-up check then keeps it.
extern int initrd_below_start_ok;
// Zeroes and frees the whole pages of [start, end) that lie in the RAM
// disk, once; a second call and the part of a range outside it are
// refused with a warning.
void free_pakel_mem(unsigned long start, unsigned long end);
EXTERN_C_END

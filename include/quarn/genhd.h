#pragma once
// Disks and their partitions, as the rest of the kernel finds them.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// The encoded device number of a disk's partition (0: the whole disk) by
// the disk's name, or 0.
u32 disk_lookup_by_name(const char *name, int partition);
// One line per partition of every disk, for the root-mount failure report.
void print_all_partitions(void);
EXTERN_C_END

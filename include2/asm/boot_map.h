#pragma once
// Shared by the boot entry and the secondary processors' trampoline: where
// the image is linked and the flags of a boot page-table entry.
#define START_MAP 0xffffffff80000000
#define PTE_TABLE 0x063

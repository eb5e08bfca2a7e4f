// The kernel's own page tables.
#include <quarn/compiler.h>
#include <asm/processor.h>
#include <asm/setup.h>

EXTERN_C_BEGIN
extern u64 kernel_l2_table[512];
extern char _text[], _end[];
EXTERN_C_END

// Only the image itself stays mapped in the 512 MiB image window.
extern "C" void __init trim_image_mapping(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	unsigned long end = ((unsigned long)_end + (1ul << 21) - 1) & ~((1ul << 21) - 1);
	for (int i = 0; i < 512; i++, vaddr += 1ul << 21) {
		if (vaddr + (1ul << 21) <= (unsigned long)_text || vaddr >= end)
			kernel_l2_table[i] = 0;
	}
}

// The start-up check that the boot loader's RAM disk still lies in memory
// the kernel hands out: below it, the disk was overwritten by the time the
// kernel looks.
#include <quarn/bootmem.h>
#include <quarn/init.h>
#include <quarn/initrd.h>
#include <quarn/printk.h>
#include <asm/page.h>
#include <asm/setup.h>
#include "start_steps.h"

int initrd_below_start_ok;

void __init check_initrd(void)
{
	if (!initrd_area_start || initrd_below_start_ok)
		return;
	unsigned long pfn = __pa((void *)initrd_area_start) >> PAGE_SHIFT;
	unsigned long lowest = bootmem_node_data[0].start_pfn;
	if (pfn < lowest) {
		printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn, lowest);
		initrd_area_start = initrd_area_end = 0;
	}
}

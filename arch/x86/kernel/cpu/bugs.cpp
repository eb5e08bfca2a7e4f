// The processor checks of the start-up sequence: full identification of
// the boot processor, the patching of the kernel text for it, and the
// first 2 MiB of the direct mapping in 4 KiB pages.
#include <quarn/compiler.h>
#include <quarn/init.h>
#include <asm/alternative.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "cpu.h"

extern "C" void __init check_bugs(void)
{
	identify_boot_cpu();
	patch_kernel_text();
	// The first megabyte's firmware areas take other cache types than the
	// RAM above them; one large page cannot carry both.
	if (!directmap_gbpages)
		(void)set_memory_4k((unsigned long)__va(0), 1); // a failed split only costs speed
}

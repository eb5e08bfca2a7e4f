// The processor checks of the start-up sequence: full identification of
// the boot processor, then the patching of the kernel text for it.
#include <quarn/compiler.h>
#include <quarn/init.h>
#include <asm/alternative.h>
#include "cpu.h"

extern "C" void __init check_bugs(void)
{
	identify_boot_cpu();
	patch_kernel_text();
}

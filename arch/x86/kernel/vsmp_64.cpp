// ScaleMP vSMP machines: many boards joined into one by a device at
// 00:1f.0; their CPUs' clocks do not run in step.
#include <quarn/bug.h>
#include <quarn/compiler.h>
#include <asm/pci_x86.h>
#include <asm/setup.h>

#define VSMP_ID 0x10108686u // device 0x1010 of vendor 0x8686

static int vsmp = -1;

extern "C" void vsmp_detect(void)
{
	vsmp = 0;
	if (early_pci_conf1_enabled() && early_pci_conf1_read32(0, 0x1f, 0, 0) == VSMP_ID)
		vsmp = 1;
}

extern "C" int is_vsmp_box(void)
{
	if (vsmp == -1) {
		// Asked before the machine set-up looked.
		static bool warned;
		if (once_due(&warned))
			warn_on_slowpath("arch/x86/kernel/vsmp_64", 134);
		return 0;
	}
	return vsmp;
}

// Reaching the firmware's tables: through the direct map when they lie in
// mapped RAM, else through the boot-time mapping slots for the time of a read.
#include <quarn/acpi.h>
#include <asm/e820.h>
#include <asm/ioremap.h>
#include <asm/page.h>

extern "C" void *acpi_os_map_memory(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	if (phys + size <= low_mapped_end_pfn << PAGE_SHIFT)
		return __va(phys);
	return early_ioremap(phys, size);
}

extern "C" void acpi_os_unmap_memory(void *virt, unsigned long size)
{
	unsigned long v = (unsigned long)virt;
	if (!virt || (v >= (unsigned long)__va(0) && v < (unsigned long)__va(low_mapped_end_pfn << PAGE_SHIFT)))
		return;
	early_iounmap(virt, size);
}

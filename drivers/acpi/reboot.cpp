// The reset the firmware describes: one value written to one register.
#include <quarn/acpi.h>
#include <quarn/acpi_ns.h>
#include <quarn/pci.h>
#include <quarn/printk.h>

extern "C" void acpi_reboot(void)
{
	if (acpi_disabled)
		return;
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	// A table of the first revision ends before the register: it reads as zero.
	const struct acpi_generic_address &r = f.reset_register;
	if (r.bit_width != 8 || r.bit_offset || !r.address)
		return;
	switch (r.space_id) {
	case ACPI_ADR_SPACE_SYSTEM_IO:
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		printk(KERN_DEBUG "ACPI MEMORY or I/O RESET_REG.\n");
		if (r.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
			acpi_os_write_port((unsigned long)r.address, f.reset_value, 8);
		else
			acpi_os_write_memory((unsigned long)r.address, f.reset_value, 8);
		break;
	case ACPI_ADR_SPACE_PCI_CONFIG: {
		struct pci_bus *bus0 = pci_find_bus(0, 0);
		if (!bus0)
			return;
		printk(KERN_DEBUG "Resetting with ACPI PCI RESET_REG.");
		unsigned int devfn = (unsigned int)(((r.address >> 32) & 0x1f) << 3 | ((r.address >> 16) & 7));
		(void)pci_bus_write_config_byte(bus0, devfn, (int)(r.address & 0xffff), f.reset_value);
		break;
	}
	default: break;
	}
}

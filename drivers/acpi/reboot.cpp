// The reset the firmware describes: one value written to one register.
#include <quarn/acpi.h>
#include <asm/io.h>
#include <asm/page.h>

// FADT flags: the reset register is filled in and may be used.
#define ACPI_FADT_RESET_REGISTER (1u << 10)

extern "C" void acpi_reboot(void)
{
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	// The register arrived with the second revision of the table.
	if (f.header.revision < 2 || !(f.flags & ACPI_FADT_RESET_REGISTER))
		return;
	const struct acpi_generic_address &r = f.reset_register;
	if (r.bit_width != 8 || r.bit_offset || !r.address)
		return;
	switch (r.space_id) {
	case ACPI_ADR_SPACE_SYSTEM_IO:
		outb(f.reset_value, (u16)r.address);
		break;
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		*(volatile u8 *)phys_to_virt(r.address) = f.reset_value;
		break;
	default:
		// PCI configuration space needs the bus code; the caller goes on
		// with the keyboard controller.
		break;
	}
}

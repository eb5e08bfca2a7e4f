// The choice of the APIC driver, the UV platform check, and the encoding of
// one inter-processor interrupt that the drivers share.
#include <quarn/acpi.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/mpspec.h>

// The FADT flag that forces physical destinations (revision 4 on).
#define ACPI_FADT_APIC_PHYSICAL (1u << 19)

struct genapic *genapic = &flat_apic_driver;
int uv_system_type;

bool is_uv_system(void) { return uv_system_type != 0; }
int apic_uv_system_type(void) { return uv_system_type; }

int uv_acpi_madt_oem_check(const char *oem_id, const char *oem_table_id)
{
	if (!strncmp(oem_id, "SGI", 3)) {
		if (!strncmp(oem_table_id, "UVL", 3))
			uv_system_type = 1;
		else if (!strncmp(oem_table_id, "UVX", 3))
			uv_system_type = 2;
		else if (!strncmp(oem_table_id, "UVH", 3))
			uv_system_type = 3;
	}
	return 0;
}

// The ACPI code's name for the check.
extern "C" void acpi_madt_oem_check(const char *oem_id, const char *oem_table_id)
{
	(void)uv_acpi_madt_oem_check(oem_id, oem_table_id);
}

void setup_apic_routing(void)
{
	if (uv_system_type == 3)
		genapic = &uv_apic_driver;
	else if (acpi_gbl_FADT.header.revision > 3 && (acpi_gbl_FADT.flags & ACPI_FADT_APIC_PHYSICAL))
		genapic = &physflat_apic_driver;
	// Logical flat mode names at most eight processors.
	else if (max_apic_id > 7)
		genapic = &physflat_apic_driver;
	else
		genapic = &flat_apic_driver;
	printk(KERN_INFO "Setting APIC routing to %s\n", genapic->name);
}

void send_ipi_to_destination(u32 dest, int vector, u32 dest_logical)
{
	// An NMI may be sent to a processor that hangs with interrupts off:
	// the wait for the previous one is bounded.
	if (vector == NMI_VECTOR)
		(void)wait_apic_icr_idle_bounded();
	else
		wait_apic_icr_idle();
	apic_write(APIC_ICR2, dest << 24);
	u32 low = dest_logical | (vector == NMI_VECTOR ? APIC_DM_NMI : (u32)vector);
	apic_write(APIC_ICR, low);
}

void send_ipi_self(int vector)
{
	wait_apic_icr_idle();
	apic_write(APIC_ICR, APIC_DEST_SELF | (vector == NMI_VECTOR ? APIC_DM_NMI : (u32)vector));
}

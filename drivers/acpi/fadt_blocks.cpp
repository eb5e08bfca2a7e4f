// The fixed table's register blocks claimed in the resource trees, so
// that no driver is handed the ports and memory the ACPI hardware
// decodes.
#include <quarn/acpi.h>
#include <quarn/init.h>
#include <quarn/ioport.h>

namespace {

#define ACPI_SPACE_MEM 0
#define ACPI_SPACE_IO 1

// Claimed once for good: the name lives as long as the claim.
void reserve_block(const char *name, const struct acpi_generic_address &x, u32 legacy, unsigned int length)
{
	u8 space = x.address ? x.space_id : ACPI_SPACE_IO;
	u64 address = x.address ? x.address : legacy;
	if (!address || !length)
		return;
	if (space == ACPI_SPACE_IO)
		(void)request_region(address, length, name);
	else if (space == ACPI_SPACE_MEM)
		(void)request_mem_region(address, length, name);
}

} // namespace

extern "C" int __init acpi_reserve_fadt_blocks(void)
{
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	reserve_block("ACPI PM1a_EVT_BLK", f.xpm1a_event_block, f.pm1a_event_block, f.pm1_event_length);
	reserve_block("ACPI PM1b_EVT_BLK", f.xpm1b_event_block, f.pm1b_event_block, f.pm1_event_length);
	reserve_block("ACPI PM1a_CNT_BLK", f.xpm1a_control_block, f.pm1a_control_block, f.pm1_control_length);
	reserve_block("ACPI PM1b_CNT_BLK", f.xpm1b_control_block, f.pm1b_control_block, f.pm1_control_length);
	if (f.pm_timer_length == 4)
		reserve_block("ACPI PM_TMR", f.xpm_timer_block, f.pm_timer_block, 4);
	reserve_block("ACPI PM2_CNT_BLK", f.xpm2_control_block, f.pm2_control_block, f.pm2_control_length);
	// A block of general-purpose events is two registers of equal length.
	if (!(f.gpe0_block_length & 1))
		reserve_block("ACPI GPE0_BLK", f.xgpe0_block, f.gpe0_block, f.gpe0_block_length);
	if (!(f.gpe1_block_length & 1))
		reserve_block("ACPI GPE1_BLK", f.xgpe1_block, f.gpe1_block, f.gpe1_block_length);
	return 0;
}
fs_initcall(acpi_reserve_fadt_blocks);

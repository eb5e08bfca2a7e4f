// "ktest_fw=": damages the firmware's APIC table in memory before start-up
// reads it (the checksum made good again unless the checksum is the damage),
// so that boot checks see each fallback.
#include <quarn/acpi.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>

static void fix_checksum(struct acpi_table_header *t)
{
	t->checksum = 0;
	t->checksum = (u8)-acpi_byte_sum(t, t->length);
}

static int __init ktest_fw_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (acpi_table_init() < 0)
		return 0;
	struct acpi_table_header *t = acpi_get_table("APIC", 0);
	if (!t) {
		acpi_table_reset();
		return 0;
	}
	u8 *end = (u8 *)t + t->length;
	bool first = true;
	for (u8 *e = (u8 *)t + ACPI_MADT_HEADER_SIZE; e + 2 <= end && e[1]; e += e[1]) {
		if (e[0] != ACPI_MADT_TYPE_LOCAL_APIC)
			continue;
		if (!strcmp(arg, "madt-nocpu"))
			e[0] = 0x7f;
		else if (!strcmp(arg, "madt-short-entry") && first)
			e[1] = 7;
		first = false;
		if (e[1] == 7)
			break;
	}
	if (!strcmp(arg, "madt-checksum"))
		t->checksum = (u8)(t->checksum + 1);
	else
		fix_checksum(t);
	printk(KERN_INFO "ktest_fw: %s applied\n", arg);
	acpi_put_table(t);
	acpi_table_reset();
	return 0;
}
early_param("ktest_fw", ktest_fw_setup);

// The machine identity the firmware gave this boot: prints every slot and
// device record for the boot checks to compare with QEMU's options, and
// checks that the later walk sees the table the start-up scan decoded.
#include <quarn/dmi.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/string.h>

// Checks the booted machine's DMI data through the public lookups. The first two tests print slots
// and device records and assert that related lookups agree with each other. The last walks the
// table again with a counting callback and compares the counts with dmi_available and the decoded
// slots.
static void identity_slots(struct ktest *t)
{
	for (int f = 1; f < DMI_STRING_MAX; f++) {
		const char *s = dmi_get_system_info(f);
		if (s)
			printk(KERN_INFO "dmi: slot %d: \"%s\"\n", f, s);
		else
			printk(KERN_INFO "dmi: slot %d: null\n", f);
	}
	KEXPECT(t, !dmi_get_system_info(DMI_NONE));
	KEXPECT(t, !dmi_get_system_info(DMI_STRING_MAX));
	// A missing date must give -1, and a date that is set must give zero or more.
	int year = dmi_get_year(DMI_BIOS_DATE);
	KEXPECT(t, dmi_get_system_info(DMI_BIOS_DATE) ? year >= 0 : year == -1);
}

static void device_list(struct ktest *t)
{
	int n = 0;
	// The cap ends the loop even if the records never run out; n is then 256 and the check below
	// fails.
	for (const struct dmi_device *d = nullptr; (d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, d)) && n < 256; n++) {
		printk(KERN_INFO "dmi: device %d: type %d \"%s\"\n", n, d->type, d->name);
		// The search restarts at the head and may find an earlier equal record, so contents are
		// compared, not pointers.
		const struct dmi_device *same = dmi_find_device(d->type, d->name, nullptr);
		KEXPECT(t, same && same->type == d->type && !strcmp(same->name, d->name));
		KEXPECT(t, (d->type == DMI_DEV_TYPE_IPMI) == (d->device_data != nullptr));
	}
	KEXPECT(t, n < 256);
	printk(KERN_INFO "dmi: %d devices\n", n);
}

// The walk's callback takes only the header, so the counts live in globals that are reset before
// the walk.
static int walked;
static int walked_system;
static void count_structure(const struct dmi_header *dm)
{
	walked++;
	walked_system += dm->type == 1;
}

static void walk_sees_the_table(struct ktest *t)
{
	walked = walked_system = 0;
	int ret = dmi_walk(count_structure);
	printk(KERN_INFO "dmi: walk %d: %d structures\n", ret, walked);
	if (!dmi_available) {
		KEXPECT(t, ret == -1 && walked == 0);
		KEXPECT(t, !dmi_get_system_info(DMI_BIOS_VENDOR));
		return;
	}
	KEXPECT(t, ret == 0 && walked > 0);
	KEXPECT(t, (walked_system > 0) == (dmi_get_system_info(DMI_SYS_VENDOR) != nullptr));
}

KTEST_SUITE(dmi, "dmi", KTEST_LATE, {"identity slots", identity_slots}, {"device list", device_list},
	    {"walk sees the table", walk_sees_the_table});

// The Simple Boot Flag in CMOS memory (index from the firmware's BOOT
// table): the firmware reads it at the next start, so it is left valid,
// saying only whether a plug-and-play system runs.
#include <quarn/acpi.h>
#include <quarn/compiler.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <asm/cmos.h>

#define SBF_RESERVED 0x78
#define SBF_PNPOS 0x01
#define SBF_PARITY 0x80

static bool odd_parity(u8 v) { return __builtin_popcount(v) & 1; }

extern "C" bool sbf_value_valid(u8 v) { return !(v & SBF_RESERVED) && odd_parity(v); }

// Only the plug-and-play bit stays; bit 7 makes the parity odd.
extern "C" u8 sbf_new_value(u8 old)
{
	u8 v = old & SBF_PNPOS;
	if (!odd_parity(v))
		v |= SBF_PARITY;
	return v;
}

static int __init sbf_init(void)
{
	if (sbf_port == -1)
		return 0;
	u8 v;
	{
		irqsave_guard guard(rtc_lock);
		v = rtc_cmos_read((u8)sbf_port);
	}
	if (!sbf_value_valid(v))
		printk(KERN_WARNING "Simple Boot Flag value 0x%x read from CMOS RAM was invalid\n", v);
	v = sbf_new_value(v);
	printk(KERN_INFO "Simple Boot Flag at 0x%x set to 0x%x\n", sbf_port, v);
	irqsave_guard guard(rtc_lock);
	rtc_cmos_write(v, (u8)sbf_port);
	return 0;
}
device_initcall(sbf_init);

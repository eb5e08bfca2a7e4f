// The appliance board's one-time reset of its embedded USB flash, through
// the board's programmable logic.
#include <quarn/delay.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <asm/io.h>
#include <asm/ioremap.h>

static constexpr unsigned long cpld_base = 0xfed40000;
static constexpr unsigned long cpld_size = 192;
static constexpr unsigned long cpld_reset_control = 0x1c;
static constexpr u32 cpld_eusb_reset = 0x2;

static bool board_reset_done;

extern "C" int __init board_eusb_reset(void)
{
	if (board_reset_done)
		return 0;
	void *cpld = ioremap_nocache(cpld_base, cpld_size);
	if (!cpld) {
		printk("KVT: ioremap for cpld failed\n");
		return -1;
	}
	volatile void *reg = (char *)cpld + cpld_reset_control;
	u32 value = readl(reg);
	printk(KERN_DEBUG "KVT: cpld reset control %08x at %p\n", value, cpld);
	writel(value | cpld_eusb_reset, reg);
	mdelay(1);
	writel(value, reg);
	// The flash needs this long before it answers again.
	for (int i = 0; i < 400; i++)
		mdelay(1);
	printk("KVT: cpld eusb reset done\n");
	iounmap(cpld);
	board_reset_done = true;
	return 1;
}

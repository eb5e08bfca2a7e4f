// The CMOS clock as the platform device "rtc_cmos", unless a PnP device
// describes it already (its driver then binds through PnP).
#include <quarn/err.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/platform_device.h>
#include <quarn/pnp.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>

namespace {

bool pnp_describes_rtc(void)
{
	static constexpr const char *ids[] = {"PNP0b00", "PNP0b01", "PNP0b02"};
	spin_guard g(pnp_lock);
	struct pnp_dev *dev;
	list_for_each_entry(dev, &pnp_global, global_list)
		for (const char *id : ids)
			if (pnp_id_compare(dev, id))
				return true;
	return false;
}

struct resource rtc_resources[] = {
	{.start = 0x70, .end = 0x71, .name = nullptr, .flags = IORESOURCE_IO},
	{.start = 8, .end = 8, .name = nullptr, .flags = IORESOURCE_IRQ},
};

} // namespace

extern "C" int __init rtc_cmos_device_init(void)
{
	if (pnp_describes_rtc())
		return 0;
	struct platform_device *pd = platform_device_register_simple("rtc_cmos", -1, rtc_resources, 2);
	if (!IS_ERR_OR_NULL(pd))
		printk(KERN_INFO "%s %s: registered platform RTC device (no PNP device found)\n",
		       dev_driver_string(&pd->dev), dev_name(&pd->dev));
	return 0;
}
device_initcall(rtc_cmos_device_init);

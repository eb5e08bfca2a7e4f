// The PC speaker as the platform device "pcspkr", for its driver to bind.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/platform_device.h>

static int __init pcspkr_register(void)
{
	struct platform_device *pd = platform_device_alloc("pcspkr", -1);
	if (!pd)
		return -ENOMEM;
	if (int err = platform_device_add(pd); err) {
		platform_device_put(pd);
		return err;
	}
	return 0;
}
device_initcall(pcspkr_register);

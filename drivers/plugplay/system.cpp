// The system board's PnP devices: the ranges they list are claimed so
// that nothing else is given them, but left claimable by drivers.
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/pnp.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "pnp_internal.h"

namespace {

const struct pnp_device_id pnp_dev_table[] = {
	{"PNP0c01", 0}, // memory controller
	{"PNP0c02", 0}, // motherboard resources
	{"", 0},
};

void reserve_range(struct pnp_dev *dev, u64 start, u64 end, int port)
{
	char *regionid = static_cast<char *>(kmalloc(16, GFP_KERNEL));
	if (!regionid)
		return;
	snprintf(regionid, 16, "pnp %s", dev_name(&dev->dev));
	struct resource *res = port ? request_region(start, end - start + 1, regionid)
				    : request_mem_region(start, end - start + 1, regionid);
	if (res)
		res->flags &= ~IORESOURCE_BUSY;
	else
		kfree(regionid);
	pnp_printk(KERN_INFO, dev, "%s range 0x%lx-0x%lx %s reserved\n", port ? "ioport" : "iomem", start, end,
		   res ? "has been" : "could not be");
}

int system_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id)
{
	struct pnp_resource *r;
	list_for_each_entry(r, &dev->resources, list) {
		struct resource *res = &r->res;
		if (res->flags & IORESOURCE_DISABLED)
			continue;
		switch (res->flags & IORESOURCE_TYPE_BITS) {
		case IORESOURCE_IO:
			// Below 0x100 lie the legacy devices that their own drivers claim.
			if (res->start > 0xff && res->end >= res->start)
				reserve_range(dev, res->start, res->end, 1);
			break;
		case IORESOURCE_MEM:
			if (res->end >= res->start)
				reserve_range(dev, res->start, res->end, 0);
			break;
		}
	}
	return 0;
}

struct pnp_driver system_pnp_driver = {
	.name = "system",
	.id_table = pnp_dev_table,
	.flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
	.probe = system_pnp_probe,
};

} // namespace

EXTERN_C_BEGIN
int __init pnp_system_init(void) { return pnp_register_driver(&system_pnp_driver); }
fs_initcall(pnp_system_init);
EXTERN_C_END

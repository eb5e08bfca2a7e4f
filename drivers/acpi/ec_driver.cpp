// The ACPI driver "ec" of PNP0C09 devices, and their /proc "info" files.
#include "aml.h"
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/acpi_ec.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>

extern struct proc_dir_entry *acpi_root_dir;

namespace {

constinit struct proc_dir_entry *ec_dir;

int ec_read_info(char *page, char **, loff_t off, int count, int *eof, void *data)
{
	char buf[160];
	int len = acpi_ec_info((struct acpi_ec *)data, buf, sizeof(buf));
	*eof = 1;
	if (off >= len)
		return 0;
	int n = len - (int)off < count ? len - (int)off : count;
	memcpy(page, buf + off, n);
	return n;
}

int acpi_ec_add(struct acpi_device *device)
{
	if (!device)
		return -EINVAL;
	strlcpy(device->device_name, "Embedded Controller", sizeof(device->device_name));
	strlcpy(device->device_class, "embedded_controller", sizeof(device->device_class));
	struct acpi_ec *ec;
	if (boot_ec && (boot_ec->handle == device->handle || boot_ec->handle == acpi_gbl_root_node)) {
		ec = boot_ec;
		boot_ec = nullptr;
	} else {
		ec = make_acpi_ec();
		if (!ec)
			return -ENOMEM;
		if (ACPI_FAILURE(ec_parse_device(device->handle, ec)) || !ec->data_addr || !ec->command_addr) {
			kfree(ec);
			return -EINVAL;
		}
	}
	ec->handle = device->handle;
	(void)acpi_ec_register_query_methods(ec);
	device->driver_data = ec;
	if (!first_ec)
		first_ec = ec;
	// The /proc files are a convenience: the driver works without them.
	if (ec_dir && !device->dir)
		device->dir = proc_mkdir(device->bus_id, ec_dir);
	if (device->dir)
		(void)create_proc_read_entry("info", 0444, device->dir, ec_read_info, ec);
	printk(KERN_INFO "ACPI: EC: GPE = 0x%lx, I/O: command/status = 0x%lx, data = 0x%lx\n", ec->gpe,
	       ec->command_addr, ec->data_addr);
	printk(KERN_INFO "ACPI: EC: driver started in %s mode\n",
	       test_bit(EC_FLAGS_GPE_MODE, &ec->flags) ? "interrupt" : "poll");
	return 0;
}

int acpi_ec_remove(struct acpi_device *device, int)
{
	if (!device || !device->driver_data)
		return -EINVAL;
	auto *ec = (struct acpi_ec *)device->driver_data;
	ec_remove_handlers(ec);
	{
		mutex_guard g(ec->lock);
		struct acpi_ec_query_handler *h, *tmp;
		list_for_each_entry_safe(h, tmp, &ec->list, node) {
			list_del(&h->node);
			kfree(h);
		}
	}
	if (device->dir) {
		remove_proc_entry("info", device->dir);
		remove_proc_entry(device->bus_id, ec_dir);
		device->dir = nullptr;
	}
	device->driver_data = nullptr;
	if (ec == first_ec)
		first_ec = nullptr;
	kfree(ec);
	return 0;
}

int acpi_ec_start(struct acpi_device *device)
{
	if (!device || !device->driver_data)
		return -EINVAL;
	auto *ec = (struct acpi_ec *)device->driver_data;
	int ret = ec_install_handlers(ec);
	// Queries may run from now on.
	clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
	return ret;
}

const struct acpi_device_id ec_ids[] = {{"PNP0C09"}, {""}};

struct acpi_driver acpi_ec_driver = {
	.name = "ec",
	.dev_class = "embedded_controller",
	.ids = ec_ids,
	.ops = {.add = acpi_ec_add, .remove = acpi_ec_remove, .start = acpi_ec_start},
	.drv = {},
};

} // namespace

extern "C" int acpi_ec_init(void)
{
	if (acpi_disabled)
		return 0;
	if (acpi_root_dir)
		ec_dir = proc_mkdir("embedded_controller", acpi_root_dir);
	return acpi_bus_register_driver(&acpi_ec_driver);
}

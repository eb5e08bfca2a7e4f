// The ACPI driver "ec" of PNP0C09 devices, and their /proc "info" files.
#include "aml.h"
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/acpi_ec.h>
#include <quarn/bitops.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Sets up an embedded controller early in boot and later ties it to its ACPI device.
// acpi_boot_ec_probe fills boot_ec from the ECDT or, without a usable one, from a walk of the
// namespace; acpi_boot_ec_start installs handlers for a record that was kept without them. When a
// matching device is bound, acpi_ec_add takes over boot_ec or builds a new record, and driver_data
// holds that record until acpi_ec_remove frees it. first_ec may point at the same record all
// along.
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
	// The text is built afresh for each call and cut to the window asked for: with 100 bytes of
	// text, offset 90 and count 50, n is 10.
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
	// A boot record whose ECDT path did not resolve still has the root as its handle, so it
	// matches whichever device is added first. Clearing boot_ec hands the record over and keeps a
	// second device from sharing it.
	if (boot_ec && (boot_ec->handle == device->handle || boot_ec->handle == acpi_gbl_root_node)) {
		ec = boot_ec;
		boot_ec = nullptr;
	} else {
		ec = make_acpi_ec();
		if (!ec)
			return -ENOMEM;
		// A zero port address counts as not found, even if the parse itself succeeded.
		if (ACPI_FAILURE(ec_parse_device(device->handle, ec)) || !ec->data_addr || !ec->command_addr) {
			kfree(ec);
			return -EINVAL;
		}
	}
	// For an adopted boot record this replaces a handle that may still be the root, and it has to
	// happen before the query methods are registered.
	ec->handle = device->handle;
	(void)acpi_ec_register_query_methods(ec);
	device->driver_data = ec;
	if (!first_ec)
		first_ec = ec;
	// The /proc files are a convenience: the driver works without them.
	if (ec_dir && !device->dir)
		device->dir = proc_mkdir(device->bus_id, ec_dir);
	// The file keeps the raw ec pointer as its data, so it must be gone before ec is freed.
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
	// Stop removes them first on the bus's way out.
	if (test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
		ec_remove_handlers(ec);
	{
		mutex_guard g(ec->lock);
		struct acpi_ec_query_handler *h, *tmp;
		// The _safe form is needed because each entry is freed inside the loop.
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
	// first_ec may be this very record; clearing it before the kfree leaves no dangling pointer.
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
	// A failure is returned to the caller, but the pending bit is cleared either way.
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
	.ops = {.add = acpi_ec_add,
		.remove = acpi_ec_remove,
		.start = acpi_ec_start,
		.stop = acpi_ec_stop,
		.suspend = acpi_ec_suspend,
		.resume = acpi_ec_resume},
	.drv = {},
};

// The ECDT's fixed part: then a NUL-terminated namespace path.
struct ecdt {
	struct acpi_table_header header;
	struct acpi_generic_address control;
	struct acpi_generic_address data;
	u32 uid;
	u8 gpe;
	char id[];
} __attribute__((packed));
// The parts add up without padding: 36 bytes of header, two addresses of 12, 4 for uid and 1 for
// gpe make 65, which is where the path starts.
static_assert(sizeof(struct ecdt) == 65);

// Only reports the match; the swap itself is done in acpi_boot_ec_probe when dmi_check_system
// returns non-zero.
int ec_flip_ports(const struct dmi_system_id *id)
{
	printk(KERN_NOTICE "ACPI: EC: %s detected - ECDT has exchanged control/data I/O address\n", id->ident);
	return 0;
}

const struct dmi_system_id ec_dmi_table[] = {
	{.callback = ec_flip_ports,
	 .ident = "Asus L4R",
	 .matches = {DMI_MATCH(DMI_BIOS_VERSION, "1008.006"), DMI_MATCH(DMI_PRODUCT_NAME, "L4R"),
		     DMI_MATCH(DMI_BOARD_NAME, "L4R")}},
	{.callback = ec_flip_ports,
	 .ident = "Asus M6R",
	 .matches = {DMI_MATCH(DMI_BIOS_VERSION, "0207"), DMI_MATCH(DMI_PRODUCT_NAME, "M6R"),
		     DMI_MATCH(DMI_BOARD_NAME, "M6R")}},
	{}};

// The first PNP0C09 device with usable ports fills the record and ends the walk.
acpi_status find_ec_device(acpi_handle h, u32, void *context, void **)
{
	auto *ec = (struct acpi_ec *)context;
	if (!acpi_hid_is(h, "PNP0C09"))
		return AE_OK;
	if (ACPI_FAILURE(ec_parse_device(h, ec)) || !ec->command_addr || !ec->data_addr) {
		// acpi_boot_ec_probe reads a non-null handle as success, so a rejected device must not
		// leave its own behind.
		ec->handle = nullptr;
		return AE_OK;
	}
	return AE_CTRL_TERMINATE;
}

} // namespace

// The controller the ECDT describes, usable before the namespace scan.
extern "C" int acpi_boot_ec_probe(void)
{
	boot_ec = make_acpi_ec();
	if (!boot_ec)
		return -ENOMEM;
	auto *t = (struct ecdt *)acpi_get_table("ECDT", 1);
	if (!t || t->header.length < sizeof(struct ecdt)) {
		printk(KERN_DEBUG "ACPI: EC: Look up EC in DSDT\n");
		if (ACPI_FAILURE(acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_ec_device,
						     boot_ec, nullptr)) ||
		    !boot_ec->handle) {
			kfree(boot_ec);
			boot_ec = nullptr;
			return -ENODEV;
		}
		// Only these machines need their EC before the namespace scan; elsewhere
		// the driver takes the kept record when it binds.
		acpi_handle ini;
		// This -ENODEV keeps boot_ec allocated, unlike the other failures here: acpi_ec_add or
		// acpi_boot_ec_start picks it up later.
		if (!dmi_name_in_vendors("ASUS") || acpi_get_handle(boot_ec->handle, "_INI", &ini) != AE_OK)
			return -ENODEV;
		if (ec_install_handlers(boot_ec)) {
			kfree(boot_ec);
			boot_ec = nullptr;
			return -ENODEV;
		}
		first_ec = boot_ec;
		return 0;
	}
	printk(KERN_INFO "ACPI: EC: EC description table is found, configuring boot EC\n");
	boot_ec->command_addr = (unsigned long)t->control.address;
	boot_ec->data_addr = (unsigned long)t->data.address;
	if (dmi_check_system(ec_dmi_table)) {
		unsigned long c = boot_ec->command_addr;
		boot_ec->command_addr = boot_ec->data_addr;
		boot_ec->data_addr = c;
	}
	boot_ec->gpe = t->gpe;
	// The path must end inside the table; otherwise the root stands for it.
	boot_ec->handle = acpi_gbl_root_node;
	// The length check above keeps this from wrapping below zero. A table of 79 bytes leaves 14,
	// just enough for a 13-character path and its NUL.
	u32 room = t->header.length - (u32)sizeof(struct ecdt);
	if (room && memchr(t->id, 0, room)) {
		acpi_handle h;
		if (acpi_get_handle(nullptr, t->id, &h) == AE_OK)
			boot_ec->handle = h;
	}
	// Command and data need separate ports, so equal addresses, two zeros included, are refused
	// before any handler is installed.
	if (boot_ec->command_addr != boot_ec->data_addr && !ec_install_handlers(boot_ec)) {
		first_ec = boot_ec;
		return 0;
	}
	kfree(boot_ec);
	boot_ec = nullptr;
	return -ENODEV;
}

// The bus's start-up: a boot controller found without its handlers gets them now.
extern "C" int acpi_boot_ec_start(void)
{
	if (!boot_ec || test_bit(EC_FLAGS_HANDLERS_INSTALLED, &boot_ec->flags))
		return 0;
	if (ec_install_handlers(boot_ec))
		return -EFAULT;
	first_ec = boot_ec;
	return 0;
}

extern "C" int acpi_ec_init(void)
{
	if (acpi_disabled)
		return 0;
	if (acpi_root_dir)
		ec_dir = proc_mkdir("embedded_controller", acpi_root_dir);
	if (acpi_bus_register_driver(&acpi_ec_driver) < 0) {
		if (ec_dir)
			remove_proc_entry("embedded_controller", acpi_root_dir);
		ec_dir = nullptr;
		return -ENODEV;
	}
	return 0;
}

// The boot options "netdev=" and "ether=": interrupt, I/O base and memory
// range for a named device, kept for its driver to look up.
#include <quarn/netdevice.h>
#include <net/net_namespace.h>
#include <quarn/cmdline.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/string.h>

namespace {

struct netdev_boot_entry {
	// The first character also tells whether the slot is in use: 0 or a space means free.
	char name[IFNAMSIZ];
	struct ifmap_record map;
};
netdev_boot_entry boot_entries[8];

int netdev_boot_setup(char *str)
{
	// get_options puts the number of values in ints[0] and the values after it, so five slots hold
	// four. "5,0x300,eth0" gives 2, 5, 0x300 and leaves "eth0" as the name: irq 5, base 0x300, no
	// memory range.
	int ints[5] = {};
	char *name = get_options(str, 5, ints);
	if (!name || !*name)
		return 0;
	for (auto &e : boot_entries) {
		if (e.name[0] != 0 && e.name[0] != ' ')
			continue;
		e = {};
		if (ints[0] > 0)
			e.map.irq = (unsigned char)ints[1];
		if (ints[0] > 1)
			e.map.base_addr = (unsigned short)ints[2];
		if (ints[0] > 2)
			e.map.mem_start = (unsigned long)ints[3];
		if (ints[0] > 3)
			e.map.mem_end = (unsigned long)ints[4];
		strlcpy(e.name, name, IFNAMSIZ);
		return 1;
	}
	// With all eight slots taken, a further option is not kept.
	return 0;
}

} // namespace

__setup("netdev=", netdev_boot_setup);
__setup_param("ether=", ether_boot_setup, netdev_boot_setup, 0);

EXTERN_C_BEGIN

int netdev_boot_setup_check(struct netdevice *dev)
{
	for (auto &e : boot_entries) {
		if (e.name[0] == 0 || e.name[0] == ' ' || strncmp(e.name, dev->name, IFNAMSIZ))
			continue;
		dev->irq_line = e.map.irq;
		dev->io_base = e.map.base_addr;
		dev->io_mem_start = e.map.mem_start;
		dev->io_mem_end = e.map.mem_end;
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(netdev_boot_setup_check);

unsigned long netdev_boot_base_lookup(const char *prefix, int unit)
{
	char name[IFNAMSIZ];
	snprintf(name, sizeof(name), "%s%d", prefix, unit);
	// The result 1 is no address: it says that a device of this name already exists. 0 means no
	// entry, or one without a base.
	if (__dev_get_by_name(&init_net, name))
		return 1;
	for (auto &e : boot_entries)
		if (!strcmp(name, e.name))
			return e.map.base_addr;
	return 0;
}
EXPORT_SYMBOL(netdev_boot_base_lookup);

EXTERN_C_END

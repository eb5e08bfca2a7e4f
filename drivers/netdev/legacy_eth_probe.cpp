// Old Ethernet cards without a bus to enumerate them are found by unit:
// each of eth0 to eth7 that neither exists nor is configured at boot is
// offered to the probe tables of such cards. This machine has none, so
// every table is empty and no device comes of it.
#include <quarn/netdevice.h>
#include <quarn/errno.h>
#include <quarn/init.h>

namespace {

// A probe builds and registers the card's device for the unit, or fails.
using legacy_probe = int (*)(int unit);

// Five tables, one per family of such cards, each ending with an empty
// slot; none of them has a card to probe here.
constexpr legacy_probe no_probes[] = {nullptr};
constexpr const legacy_probe *legacy_tables[] = {no_probes, no_probes, no_probes, no_probes, no_probes};

int probe_unit(int unit)
{
	for (const legacy_probe *table : legacy_tables)
		for (const legacy_probe *p = table; *p; p++)
			if ((*p)(unit) == 0)
				return 0;
	return -ENODEV;
}

int legacy_eth_probe_init(void)
{
	for (int unit = 0; unit < 8; unit++) {
		if (netdev_boot_base_lookup("eth", unit))
			continue;
		(void)probe_unit(unit);
	}
	return 0;
}

} // namespace

late_initcall(legacy_eth_probe_init);

// What the PnP conflict checks learn from PCI on QEMU's pc machine: the
// e1000's IRQ and BARs, and the PIIX IDE controller (00:01.1, legacy
// mode) on IRQs 14 and 15.
#include <quarn/pci.h>
#include <quarn/pnp.h>
#include <quarn/ktest.h>
#include <quarn/string.h>

namespace {

struct range_seen {
	u64 start, end;
	bool found;
};

void note_range(void *data, unsigned long type, u64 start, u64 end, int bar, const char *name)
{
	auto *r = static_cast<range_seen *>(data);
	if (type == IORESOURCE_MEM && start == r->start && end == r->end && !strcmp(name, "0000:00:03.0") && bar == 0)
		r->found = true;
}

void pci_users_are_seen(struct ktest *t)
{
	struct pci_dev *nic = pci_get_device(0x8086, 0x100e, nullptr);
	KEXPECT(t, nic && nic->irq);
	if (!nic)
		return;
	const char *user = pnp_pci_irq_user(nic->irq);
	KEXPECT(t, user != nullptr);
	KEXPECT_EQ(t, pnp_pci_irq_user(0), (const char *)nullptr);
	const char *ide = pnp_pci_legacy_ide_user(14);
	KEXPECT(t, ide && !strcmp(ide, "0000:00:01.1"));
	range_seen r = {nic->resource[0].start, nic->resource[0].end, false};
	pnp_pci_for_each_range(&r, note_range);
	KEXPECT(t, r.found);
	pci_dev_put(nic);
}

} // namespace

KTEST_SUITE_EXPLICIT(pnp_pci, "pnp_pci", KTEST_LATE, {"pci_users_are_seen", pci_users_are_seen});

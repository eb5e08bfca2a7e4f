// The processor northbridges that carry a GART: found by early
// configuration reads at boot and as PCI functions once the bus is
// scanned, with the flush of their translation caches.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <asm/gart.h>
#include <asm/irqflags.h>
#include <asm/pci_x86.h>

namespace {

constexpr u32 k8_nb_ids[] = {0x11031022u, 0x12031022u}; // device << 16 | vendor

bool is_k8_nb(u32 id)
{
	for (u32 k : k8_nb_ids)
		if (k == id)
			return true;
	return false;
}

// The cache-control word each northbridge was found with.
u32 *flush_words;
DEFINE_IRQ_SPINLOCK(gart_flush_lock);

struct slot_range {
	u8 bus, first, last;
};
constexpr slot_range early_slots[] = {{0, 24, 31}, {255, 0, 31}, {254, 0, 31}};

} // namespace

EXTERN_C_BEGIN
int num_k8_northbridges;
struct pci_dev **k8_northbridges;
EXPORT_SYMBOL(num_k8_northbridges);
EXPORT_SYMBOL(k8_northbridges);

bool k8_early_northbridge(int i, u8 *bus, u8 *slot)
{
	if (!early_pci_conf1_enabled())
		return false;
	for (const slot_range &r : early_slots)
		for (unsigned int s = r.first; s <= r.last; s++) {
			if (!is_k8_nb(early_pci_conf1_read32(r.bus, (u8)s, 3, 0x00)))
				continue;
			if (i-- == 0) {
				*bus = r.bus;
				*slot = (u8)s;
				return true;
			}
		}
	return false;
}

int cache_k8_northbridges(void)
{
	if (num_k8_northbridges)
		return 0;
	int n = 0;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (is_k8_nb((u32)dev->device << 16 | dev->vendor))
			n++;
	if (!n)
		return 0;
	// One block: the list, its terminator, then the cache-control words.
	auto **list = (struct pci_dev **)kzalloc((n + 1) * sizeof(struct pci_dev *) + n * sizeof(u32), GFP_KERNEL);
	if (!list)
		return -ENOMEM;
	auto *words = (u32 *)(list + n + 1);
	int i = 0;
	while (i < n && (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (!is_k8_nb((u32)dev->device << 16 | dev->vendor))
			continue;
		list[i] = pci_dev_get(dev);
		(void)pci_read_config_dword(dev, GART_CACHE_CTL, &words[i]);
		i++;
	}
	pci_dev_put(dev);
	k8_northbridges = list;
	flush_words = words;
	num_k8_northbridges = i;
	return 0;
}
EXPORT_SYMBOL(cache_k8_northbridges);

// The flush bit clears itself once the northbridge has dropped its cached
// entries; every northbridge is started before any is waited for.
void k8_flush_garts(void)
{
	irqsave_guard guard(gart_flush_lock);
	if (!num_k8_northbridges) {
		printk("nothing to flush?\n");
		return;
	}
	for (int i = 0; i < num_k8_northbridges; i++)
		(void)pci_write_config_dword(k8_northbridges[i], GART_CACHE_CTL, flush_words[i] | GART_CACHE_FLUSH);
	for (int i = 0; i < num_k8_northbridges; i++) {
		for (;;) {
			u32 w = 0;
			(void)pci_read_config_dword(k8_northbridges[i], GART_CACHE_CTL, &w);
			if (!(w & GART_CACHE_FLUSH))
				break;
			cpu_relax();
		}
	}
}
EXPORT_SYMBOL(k8_flush_garts);

void gart_enable_translation(struct pci_dev *nb, u64 table_phys)
{
	(void)pci_write_config_dword(nb, GART_TABLE_BASE, (u32)((table_phys >> 12) << 4));
	u32 ctl = 0;
	(void)pci_read_config_dword(nb, GART_APERTURE_CTL, &ctl);
	ctl |= GART_CTL_ENABLE;
	ctl &= ~(GART_CTL_DISABLE_CPU | GART_CTL_DISABLE_IO);
	(void)pci_write_config_dword(nb, GART_APERTURE_CTL, ctl);
}
EXPORT_SYMBOL(gart_enable_translation);
EXTERN_C_END

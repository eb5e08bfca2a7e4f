// Power states and transfer limits on QEMU's q35 e1000e (8086:10d3, with
// power-management and Express capabilities): D3hot and back with the
// configuration header lost in between and restored, the sleep helpers'
// choices, and the read request size.
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>

namespace {

#define PM_CTRL 4

u16 pmcsr(struct pci_dev *dev)
{
	u16 v = 0xffff;
	(void)pci_read_config_word(dev, dev->pm_cap_pos + PM_CTRL, &v);
	return v;
}

void header_of(struct pci_dev *dev, u32 *h)
{
	for (int i = 0; i < 16; i++)
		(void)pci_read_config_dword(dev, i * 4, &h[i]);
}

void d3hot_and_back_restores_registers(struct ktest *t)
{
	struct pci_dev *dev = pci_get_device(0x8086, 0x10d3, nullptr);
	KEXPECT(t, dev && dev->pm_cap_pos);
	if (!dev || !dev->pm_cap_pos) {
		pci_dev_put(dev);
		return;
	}
	KEXPECT_EQ(t, pci_enable_device(dev), 0);
	pci_set_master(dev);
	u32 before[16], after[16];
	header_of(dev, before);
	KEXPECT_EQ(t, pci_save_state(dev), 0);

	KEXPECT_EQ(t, pci_set_power_state(dev, PCI_D3hot), 0);
	KEXPECT_EQ(t, dev->power_state, PCI_D3hot);
	KEXPECT_EQ(t, pmcsr(dev) & 3, 3);
	// What a reset on the way out of D3hot takes: decoding, the BARs, the
	// interrupt line and the cache-line size.
	(void)pci_write_config_word(dev, PCI_COMMAND, 0);
	for (int i = 0; i < 6; i++)
		(void)pci_write_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * i, 0);
	(void)pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 0);
	(void)pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, 0);

	KEXPECT_EQ(t, pci_set_power_state(dev, PCI_D0), 0);
	KEXPECT_EQ(t, dev->power_state, PCI_D0);
	KEXPECT_EQ(t, pmcsr(dev) & 3, 0);
	KEXPECT_EQ(t, pci_restore_state(dev), 0);
	header_of(dev, after);
	for (int i = 0; i < 16; i++)
		if (after[i] != before[i])
			ktest_fail(t, __FILE__, __LINE__, "offset %#x: %#x, saved %#x", i * 4, after[i], before[i]);
	pci_disable_device(dev);
	pci_dev_put(dev);
}

// Not allowed to wake the system: no PME#, a D3hot sleep, D0 after it.
void sleep_helpers_pick_d3hot_and_come_back(struct ktest *t)
{
	struct pci_dev *dev = pci_get_device(0x8086, 0x10d3, nullptr);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	KEXPECT_EQ(t, pci_enable_device(dev), 0);
	bool may = dev->dev.power.should_wakeup;
	dev->dev.power.should_wakeup = 0;
	KEXPECT_EQ(t, pci_choose_state(dev, pm_message_t{PM_EVENT_SUSPEND}), PCI_D3hot);
	KEXPECT_EQ(t, pci_target_state(dev), PCI_D3hot);
	KEXPECT_EQ(t, pci_enable_wake(dev, PCI_D3hot, 1), -EINVAL);
	KEXPECT_EQ(t, pci_save_state(dev), 0);
	KEXPECT_EQ(t, pci_prepare_to_sleep(dev), 0);
	KEXPECT_EQ(t, pmcsr(dev) & 3, 3);
	KEXPECT_EQ(t, pmcsr(dev) & 0x100, 0); // PME# stays off
	KEXPECT_EQ(t, pci_back_from_sleep(dev), 0);
	KEXPECT_EQ(t, pmcsr(dev) & 3, 0);
	KEXPECT_EQ(t, pci_restore_state(dev), 0);
	KEXPECT_EQ(t, pci_set_pcie_reset_state(dev, 0), -EINVAL);
	dev->dev.power.should_wakeup = may;
	pci_disable_device(dev);
	pci_dev_put(dev);
}

void read_request_size_is_set_and_checked(struct ktest *t)
{
	struct pci_dev *dev = pci_get_device(0x8086, 0x10d3, nullptr);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	// The device keeps the field read-only at 128 bytes: the write is
	// made and the size stays.
	KEXPECT_EQ(t, pcie_get_readrq(dev), 128);
	KEXPECT_EQ(t, pcie_set_readrq(dev, 256), 0);
	KEXPECT_EQ(t, pcie_set_readrq(dev, 100), -EINVAL);
	KEXPECT_EQ(t, pcie_set_readrq(dev, 8192), -EINVAL);
	KEXPECT_EQ(t, pcie_set_readrq(dev, 128), 0);
	KEXPECT_EQ(t, pcie_get_readrq(dev), 128);
	// No PCI-X capability on an Express function.
	KEXPECT_EQ(t, pcix_get_max_mmrbc(dev), -EINVAL);
	KEXPECT_EQ(t, pcix_get_mmrbc(dev), -EINVAL);
	KEXPECT_EQ(t, pcix_set_mmrbc(dev, 1024), -EINVAL);
	KEXPECT_EQ(t, pci_set_dma_max_seg_size(dev, 0x10000), 0);
	KEXPECT_EQ(t, pci_set_dma_seg_boundary(dev, 0xffffffff), 0);
	KEXPECT_EQ(t, dev->dma_limits.max_segment_size, 0x10000u);
	pci_dev_put(dev);
}

} // namespace

KTEST_SUITE_EXPLICIT(pci_pm, "pci_pm", KTEST_LATE, {"d3hot_and_back_restores_registers", d3hot_and_back_restores_registers},
		     {"sleep_helpers_pick_d3hot_and_come_back", sleep_helpers_pick_d3hot_and_come_back},
		     {"read_request_size_is_set_and_checked", read_request_size_is_set_and_checked});

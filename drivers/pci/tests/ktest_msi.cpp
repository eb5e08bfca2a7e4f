// Message interrupts on QEMU's q35 with an edu function (1234:11e8) and an
// e1000e (8086:10d3): edu's raised interrupts all arrive through MSI and it
// gets its INTx number back; MSI-X refuses bad tables and shuts MSI out.
#include <quarn/pci.h>
#include <quarn/msi.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/iomap.h>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/io.h>
#include <asm/ioremap.h>

namespace {

// Drives message interrupts on real device models from enabling to teardown and checks the state
// left behind. The edu test raises one interrupt at a time and waits for its handler to count it,
// with the register mapping and the counter shared through a static edu_state. The managed test
// binds a small driver and checks that unregistering it reverses the probe. The MSI-X test passes
// bad entry tables first, then a good one, and tries MSI while MSI-X is on.
#define EDU_ID 0x00
#define EDU_IRQ_STATUS 0x24
#define EDU_IRQ_RAISE 0x60
#define EDU_IRQ_ACK 0x64

struct edu_state {
	volatile u8 *regs;
	// Volatile because the test loop polls it while the handler changes it.
	volatile unsigned int count;
};

irqreturn_t edu_interrupt(int irq, void *data)
{
	auto *s = (struct edu_state *)data;
	u32 status = readl(s->regs + EDU_IRQ_STATUS);
	if (!status)
		return 0;
	// The acknowledgement comes before the count. The test raises the next interrupt as soon as it
	// sees the count move, and a later acknowledgement could wipe out that new raise.
	writel(status, s->regs + EDU_IRQ_ACK);
	s->count = s->count + 1;
	return IRQ_HANDLED;
}

void edu_counts_every_msi_and_gets_intx_back(struct ktest *t)
{
	struct pci_dev *edu = pci_get_device(0x1234, 0x11e8, nullptr);
	KEXPECT(t, edu != nullptr);
	if (!edu)
		return;
	KEXPECT_EQ(t, pci_enable_device(edu), 0);
	static struct edu_state s;
	s.regs = (volatile u8 *)ioremap_nocache((unsigned long)edu->resource[0].start, 0x1000);
	KEXPECT(t, s.regs != nullptr);
	if (!s.regs)
		return;
	KEXPECT_EQ(t, readl(s.regs + EDU_ID), 0x010000ed);
	pci_set_master(edu); // a message is a write to memory
	// Kept for the end of the test: enabling MSI replaces edu->irq, and disabling it must bring
	// this number back.
	unsigned int intx = edu->irq;
	KEXPECT_EQ(t, pci_enable_msi(edu), 0);
	KEXPECT(t, edu->msi_on);
	KEXPECT(t, edu->irq != intx);
	KEXPECT(t, irq_desc[edu->irq].chip && !strcmp(irq_desc[edu->irq].chip->name, "PCI-MSI"));
	s.count = 0;
	KEXPECT_EQ(t, request_irq(edu->irq, edu_interrupt, 0, "edu", &s), 0);
	// The message may be taken on a processor the host holds up, so
	// only a hang gives up on it.
	for (unsigned int i = 1; i <= 1000; i++) {
		// One raise is outstanding at a time, so interrupts cannot merge and the count must equal
		// i after each round. A lost one ends the loop, and the total of 1000 below then fails.
		writel(1, s.regs + EDU_IRQ_RAISE);
		const unsigned long give_up = jiffies + KTEST_HANG_TICKS;
		while (s.count < i && time_before(jiffies, give_up))
			udelay(1);
		if (s.count < i)
			break;
	}
	KEXPECT_EQ(t, s.count, 1000);
	// The handler goes first, while edu->irq still holds the MSI number it was requested on;
	// pci_disable_msi puts the INTx number back.
	free_irq(edu->irq, &s);
	pci_disable_msi(edu);
	KEXPECT_EQ(t, edu->irq, intx);
	KEXPECT(t, !edu->msi_on);
	iounmap(s.regs);
	pci_disable_device(edu);
	pci_dev_put(edu);
}

void msix_refuses_bad_tables_and_excludes_msi(struct ktest *t)
{
	struct pci_dev *nic = pci_get_device(0x8086, 0x10d3, nullptr);
	KEXPECT(t, nic != nullptr);
	if (!nic)
		return;
	KEXPECT_EQ(t, pci_enable_device(nic), 0);
	struct msix_entry e[6];
	for (int i = 0; i < 6; i++)
		e[i] = {0, (u16)i};
	// Six entries are refused but the first five are accepted further down, so the refusal is
	// about the size of the request.
	KEXPECT_EQ(t, pci_enable_msix(nic, e, 6), -EINVAL);
	KEXPECT_EQ(t, pci_enable_msix(nic, e, 0), -ERANGE);
	// Entries 0 and 1 now both name table slot 0, and the duplicate must be refused. The entry is
	// put right afterwards for the good request.
	e[1].entry = 0;
	KEXPECT_EQ(t, pci_enable_msix(nic, e, 2), -EINVAL);
	e[1].entry = 1;
	KEXPECT(t, !nic->msix_on);
	KEXPECT_EQ(t, pci_enable_msix(nic, e, 5), 0);
	KEXPECT(t, nic->msix_on);
	for (int i = 0; i < 5; i++)
		for (int j = i + 1; j < 5; j++)
			KEXPECT(t, e[i].vector != e[j].vector);
	// The refusal is also checked by its message, so the log is captured around the call.
	ktest_capture_start();
	KEXPECT_EQ(t, pci_enable_msi(nic), -EINVAL);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "can't enable MSI (MSI-X already enabled)");
	pci_disable_msix(nic);
	KEXPECT(t, !nic->msix_on);
	pci_disable_device(nic);
	pci_dev_put(nic);
}

// A managed binding of edu: enable, a region, INTx off and MSI, each undone
// when the driver goes.
int managed_probe(struct pci_dev *dev, const struct pci_id_entry *)
{
	if (int err = pcim_enable_device(dev); err)
		return err;
	if (int err = pci_request_region(dev, 0, "edu-managed"); err)
		return err;
	pci_intx(dev, 0);
	// The result of enabling MSI is the result of the probe, so a failure here fails the binding.
	return pci_enable_msi(dev);
}

const struct pci_id_entry managed_ids[] = {{0x1234, 0x11e8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};

void managed_unbind_undoes_what_probe_did(struct ktest *t)
{
	static struct pci_driver drv;
	// The driver object is static and is cleared so that a repeated run starts fresh. It sets no
	// remove callback, so the undoing checked below does not come from the driver.
	drv = {};
	drv.name = "edu-managed";
	drv.id_list = managed_ids;
	drv.probe = managed_probe;
	struct pci_dev *edu = pci_get_device(0x1234, 0x11e8, nullptr);
	KEXPECT(t, edu != nullptr);
	if (!edu)
		return;
	u16 cmd = 0;
	(void)pci_read_config_word(edu, PCI_COMMAND, &cmd);
	// INTx must start out enabled, or the same check after unbinding would not show that it was
	// restored.
	KEXPECT(t, !(cmd & PCI_COMMAND_INTX_DISABLE));
	KEXPECT_EQ(t, pci_register_driver(&drv), 0);
	KEXPECT(t, edu->driver == &drv);
	KEXPECT(t, edu->msi_on);
	// Bit 0 stands for BAR 0, the region the probe requested.
	KEXPECT(t, pci_find_managed_record(edu) && (pci_find_managed_record(edu)->claimed_bars & 1));
	pci_unregister_driver(&drv);
	KEXPECT(t, !edu->msi_on);
	KEXPECT_EQ(t, atomic_read(&edu->enable_count), 0);
	(void)pci_read_config_word(edu, PCI_COMMAND, &cmd);
	KEXPECT(t, !(cmd & PCI_COMMAND_INTX_DISABLE));
	// The region is free again.
	KEXPECT_EQ(t, pci_request_region(edu, 0, "edu-again"), 0);
	pci_release_region(edu, 0);
	pci_dev_put(edu);
}

} // namespace

KTEST_SUITE_EXPLICIT(msi, "msi", KTEST_LATE, {"edu_counts_every_msi_and_gets_intx_back", edu_counts_every_msi_and_gets_intx_back},
		     {"managed_unbind_undoes_what_probe_did", managed_unbind_undoes_what_probe_did},
		     {"msix_refuses_bad_tables_and_excludes_msi", msix_refuses_bad_tables_and_excludes_msi});

// libata on the running kernel, over the disk that ata_boot.py puts on
// q35's own AHCI controller: host suspend and resume, and the PCI pair,
// bring the link back and the disk reads the host's sector again.
#include <quarn/ahci.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/libata.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/scsi.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

struct ata_host *q35_host(struct ktest *t)
{
	struct pci_dev *pdev = pci_get_device(0x8086, 0x2922, nullptr);
	KEXPECT(t, pdev != nullptr);
	if (!pdev)
		return nullptr;
	auto *host = static_cast<struct ata_host *>(dev_get_drvdata(&pdev->dev));
	pci_dev_put(pdev);
	KEXPECT(t, host != nullptr);
	return host;
}

// Whether LBA 2048 holds the pattern the host wrote there.
bool reads_host_sector(struct ktest *t, struct ata_device *dev)
{
	if (!dev->sdev)
		return false;
	unsigned char cmd[10] = {READ_10, 0, 0, 0, 0x08, 0x00, 0, 0, 1, 0};
	auto *buf = static_cast<char *>(kzalloc(512, GFP_KERNEL));
	if (!buf)
		return false;
	int res = scsi_execute(dev->sdev, cmd, DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 3, 0);
	KEXPECT_EQ(t, res, 0);
	bool ok = res == 0 && memcmp(buf, "QUARN LBA 0000000000000800 ", 27) == 0;
	kfree(buf);
	return ok;
}

void host_suspend_and_resume_bring_the_link_back(struct ktest *t)
{
	struct ata_host *host = q35_host(t);
	if (!host)
		return;
	struct ata_port *ap = host->ports[0];
	struct ata_device *dev = &ap->link.device[0];
	KEXPECT(t, reads_host_sector(t, dev));
	KEXPECT_EQ(t, ata_host_suspend(host, 2), 0);
	KEXPECT(t, ap->pflags & ATA_PFLAG_SUSPENDED);
	ata_host_resume(host);
	ata_port_wait_eh(ap);
	KEXPECT(t, !(ap->pflags & ATA_PFLAG_SUSPENDED));
	KEXPECT(t, ata_link_online(&ap->link));
	KEXPECT(t, ata_dev_enabled(dev));
	KEXPECT(t, reads_host_sector(t, dev));
}

void pci_suspend_and_resume_reset_the_controller(struct ktest *t)
{
	struct ata_host *host = q35_host(t);
	if (!host)
		return;
	struct pci_dev *pdev = to_pci_dev(host->dev);
	struct ata_port *ap = host->ports[0];
	struct pci_driver *drv = pdev->driver;
	KEXPECT(t, drv && drv->suspend && drv->resume);
	if (!drv || !drv->suspend || !drv->resume)
		return;
	pm_message_t msg = {2};
	KEXPECT_EQ(t, drv->suspend(pdev, msg), 0);
	pdev->dev.power.power_state = msg;
	KEXPECT_EQ(t, drv->resume(pdev), 0);
	ata_port_wait_eh(ap);
	KEXPECT(t, ata_link_online(&ap->link));
	KEXPECT(t, reads_host_sector(t, &ap->link.device[0]));
}

} // namespace

KTEST_SUITE_EXPLICIT(ata, "ata", KTEST_LATE,
		     {"host_suspend_and_resume_bring_the_link_back", host_suspend_and_resume_bring_the_link_back},
		     {"pci_suspend_and_resume_reset_the_controller", pci_suspend_and_resume_reset_the_controller});

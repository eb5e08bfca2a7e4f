// PCI glue shared by the PCI host-controller drivers: their probe,
// remove and shutdown. Each PCI ID row carries the controller's hc_driver.
#include "usb_core.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/ioport.h>
#include <quarn/irq.h>
#include <asm/ioremap.h>

namespace {

// Binds a USB host controller to its PCI function and carries it through its life. Probe enables
// the function, claims BAR 0 or an I/O range and registers the hcd; failures unwind in reverse
// through the err labels. Remove, shutdown, suspend and resume find that hcd again in the device's
// driver data and leave early when there is none. Suspend ends in pci_glue_power_down, which calls
// resume to undo its work when the power state cannot be changed.
constexpr int PCI_STD_RESOURCES = 6;

// The end address is inclusive, so 0xe000 to 0xe01f gives 0x20 bytes; a range with both ends zero
// counts as empty, not as one byte.
u64 resource_len(const struct resource *r) { return r->start == 0 && r->end == 0 ? 0 : r->end - r->start + 1; }

// The controller sits suspended with its bus: save the function and,
// unless the image is only being frozen, put it into D3hot.
int pci_glue_power_down(struct pci_dev *dev, struct usb_hcd *hcd, pm_message_t message, bool has_pm)
{
	// Without power management a function never leaves D0, though its
	// state reads unknown: its configuration must still be saved, or
	// resume would restore stale registers.
	if (dev->power_state == PCI_D0 || (dev->power_state == PCI_UNKNOWN && !has_pm)) {
		(void)pci_save_state(dev);
		pci_disable_device(dev);
	}
	// These cases stop here, with no change of power state and no wake setup.
	if (message.event == PM_EVENT_FREEZE || message.event == PM_EVENT_PRETHAW || !has_pm)
		return 0;
	int retval = pci_set_power_state(dev, PCI_D3hot);
	// The function may already be disabled, so a failed power change is rolled back by a resume;
	// the caller still gets the first error.
	if (retval != 0) {
		(void)usb_hcd_pci_resume(dev);
		return retval;
	}
	struct usb_device *rh = hcd->self.root_hub;
	// Wake is 1 when the root hub is capable of it and the controller's own setting permits it;
	// with 0 the two calls disarm it.
	int wake = rh && device_can_wakeup(&rh->dev) && device_may_wakeup(hcd->self.controller);
	(void)pci_enable_wake(dev, PCI_D3hot, wake);
	(void)pci_enable_wake(dev, PCI_D3cold, wake);
	return 0;
}

} // namespace

extern "C" {

int usb_hcd_pci_probe(struct pci_dev *dev, const struct pci_id_entry *id)
{
	if (usb_disabled())
		return -ENODEV;
	if (!id)
		return -EINVAL;
	auto *driver = reinterpret_cast<const struct hc_driver *>(id->driver_data);
	if (!driver)
		return -EINVAL;

	if (pci_enable_device(dev) < 0)
		return -ENODEV;

	struct usb_hcd *hcd = nullptr;
	int retval;
	if (!dev->irq) {
		dev_printk(KERN_ERR, &dev->dev, "Found HC with no IRQ.  Check BIOS/PCI %s setup!\n", pci_name(dev));
		retval = -ENODEV;
		goto err1;
	}

	hcd = usb_create_hcd(driver, &dev->dev, pci_name(dev));
	if (!hcd) {
		retval = -ENOMEM;
		goto err1;
	}

	// The flag chooses between memory registers and I/O ports here, and decides again in the
	// unwind and in remove how the range is given back.
	if (driver->flags & HCD_MEMORY) {
		hcd->rsrc_start = dev->resource[0].start;
		hcd->rsrc_len = resource_len(&dev->resource[0]);
		if (!request_mem_region(hcd->rsrc_start, hcd->rsrc_len, driver->description)) {
			retval = -EBUSY;
			goto err2;
		}
		hcd->regs = ioremap_nocache(hcd->rsrc_start, hcd->rsrc_len);
		if (!hcd->regs) {
			retval = -EFAULT;
			goto err3;
		}
	} else {
		int region;
		for (region = 0; region < PCI_STD_RESOURCES; region++) {
			if (!(dev->resource[region].flags & IORESOURCE_IO))
				continue;
			hcd->rsrc_start = dev->resource[region].start;
			hcd->rsrc_len = resource_len(&dev->resource[region]);
			if (request_region(hcd->rsrc_start, hcd->rsrc_len, driver->description))
				break;
		}
		// The loop ran off the end: there is no I/O range, or none could be claimed.
		if (region == PCI_STD_RESOURCES) {
			retval = -EBUSY;
			goto err2;
		}
	}

	// The controller needs bus mastering for DMA, so it is on before usb_add_hcd.
	pci_set_master(dev);
	retval = usb_add_hcd(hcd, dev->irq, IRQA_IRQS_OFF | IRQA_SHARED);
	if (retval != 0)
		goto err4;
	return retval;

// With HCD_MEMORY, err4 undoes the mapping and then the region; err3 enters the same branch one
// step later because no mapping exists yet.
err4:
	if (driver->flags & HCD_MEMORY) {
		iounmap(hcd->regs);
err3:
		release_mem_region(hcd->rsrc_start, hcd->rsrc_len);
	} else
		release_region(hcd->rsrc_start, hcd->rsrc_len);
err2:
	usb_put_hcd(hcd);
err1:
	pci_disable_device(dev);
	dev_printk(KERN_ERR, &dev->dev, "init %s fail, %d\n", pci_name(dev), retval);
	return retval;
}
EXPORT_SYMBOL(usb_hcd_pci_probe);

void usb_hcd_pci_remove(struct pci_dev *dev)
{
	auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&dev->dev));
	if (!hcd)
		return;
	// The controller is taken down before its registers are unmapped, and the hcd is released
	// after its range fields have been read.
	usb_remove_hcd(hcd);
	if (hcd->driver->flags & HCD_MEMORY) {
		iounmap(hcd->regs);
		release_mem_region(hcd->rsrc_start, hcd->rsrc_len);
	} else
		release_region(hcd->rsrc_start, hcd->rsrc_len);
	usb_put_hcd(hcd);
	pci_disable_device(dev);
}
EXPORT_SYMBOL(usb_hcd_pci_remove);

void usb_hcd_pci_shutdown(struct pci_dev *dev)
{
	auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&dev->dev));
	if (hcd && hcd->driver->shutdown)
		hcd->driver->shutdown(hcd);
}
EXPORT_SYMBOL(usb_hcd_pci_shutdown);

int usb_hcd_pci_suspend(struct pci_dev *dev, pm_message_t message)
{
	auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&dev->dev));
	if (!hcd)
		return -ENODEV;
	if (hcd->state != HC_STATE_SUSPENDED && hcd->state != HC_STATE_HALT)
		return -EBUSY;
	if (hcd->driver->pci_suspend) {
		int retval = hcd->driver->pci_suspend(hcd, message);
		if (retval != 0)
			return retval;
	}
	// Waits for a running interrupt handler to finish before the function loses power.
	if (hcd->irq >= 0)
		synchronize_irq(hcd->irq);
	bool has_pm = pci_find_capability(dev, PCI_CAP_ID_PM) != 0;
	if (hcd->state == HC_STATE_HALT)
		return 0;
	// The state was checked on entry, but the pci_suspend hook may have changed it since.
	if (hcd->state != HC_STATE_SUSPENDED) {
		dev_printk(KERN_WARNING, &dev->dev, "suspend in state %d at %s:%d\n", hcd->state, __FILE__, __LINE__);
		return -EINVAL;
	}
	return pci_glue_power_down(dev, hcd, message, has_pm);
}
EXPORT_SYMBOL(usb_hcd_pci_suspend);

int usb_hcd_pci_resume(struct pci_dev *dev)
{
	auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&dev->dev));
	// A halted controller was not powered down by suspend, so there is nothing to bring back.
	if (!hcd || hcd->state != HC_STATE_SUSPENDED)
		return 0;
	if (dev->power_state != PCI_D0) {
		(void)pci_enable_wake(dev, dev->power_state, 0);
		(void)pci_enable_wake(dev, PCI_D3cold, 0);
	}
	int retval = pci_enable_device(dev);
	if (retval < 0) {
		dev_printk(KERN_ERR, &dev->dev, "can't re-enable after resume, %d!\n", retval);
		return retval;
	}
	pci_set_master(dev);
	(void)pci_restore_state(dev);
	clear_bit(HCD_FLAG_SAW_IRQ, &hcd->atomic_flags);
	if (hcd->driver->pci_resume) {
		retval = hcd->driver->pci_resume(hcd);
		// The function is running again but its driver failed, so the controller is declared dead
		// and the error is also returned.
		if (retval != 0) {
			dev_printk(KERN_ERR, &dev->dev, "PCI post-resume error %d!\n", retval);
			usb_hc_died(hcd);
		}
	}
	return retval;
}
EXPORT_SYMBOL(usb_hcd_pci_resume);

} // extern "C"

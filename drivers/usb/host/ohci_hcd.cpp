// The OHCI controller driver: the firmware take-over, the HCCA, reset and
// start, the interrupt, stop, PCI quirks and power management, and the
// driver's registration.
#include "ohci.h"
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/sched.h>
#include <quarn/string.h>

#undef MODULE_PARAM_PREFIX
// The prefix must be set before the two module_param_named lines expand, since it becomes part of
// their names: the first is spelled ohci_hcd.distrust_firmware on the kernel command line.
#define MODULE_PARAM_PREFIX "ohci_hcd."

int ohci_distrust_firmware = 1; // every controller's ports count as always powered
module_param_named(distrust_firmware, ohci_distrust_firmware, bool, 0);
int ohci_no_handshake; // leave a firmware-owned controller as it is
module_param_named(no_handshake, ohci_no_handshake, bool, 0);

// Only RWC survives, so the functional state field falls to zero, which is bus reset, and the list
// enables and interrupt routing go off too. The image in hc_control follows the register, because
// later writes are built from that image.
void ohci_usb_reset(struct ohci_hcd *ohci)
{
	ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL_REG) & OHCI_CTRL_RWC;
	ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
}

namespace {

// Works on a half-finished allocation: each pointer is tested before its release and cleared
// afterwards. ohci_init can therefore call it on failure, and a second call from ohci_stop finds
// nothing left to free.
void ohci_mem_free(struct ohci_hcd *ohci)
{
	if (ohci->td_cache)
		dma_pool_destroy(ohci->td_cache);
	if (ohci->ed_cache)
		dma_pool_destroy(ohci->ed_cache);
	ohci->td_cache = ohci->ed_cache = nullptr;
	if (ohci->hcca)
		dma_free_coherent(ohci_dev(ohci), sizeof(*ohci->hcca), ohci->hcca, ohci->hcca_dma);
	ohci->hcca = nullptr;
}

// Takes the controller from firmware that still owns it; -EBUSY.
int ohci_takeover(struct ohci_hcd *ohci)
{
	// IR set means that controller interrupts are routed to system management code, so firmware
	// still drives the hardware. When it is clear there is nothing to negotiate.
	if (ohci_no_handshake || !(ohci_readl(ohci, OHCI_CONTROL_REG) & OHCI_CTRL_IR_BIT))
		return 0;
	// The ownership-change interrupt is enabled before the request is raised, as that is the event
	// by which firmware learns of the request. It answers by clearing IR, which the loop below
	// waits for.
	ohci_writel(ohci, OHCI_INTR_OC, OHCI_INTRENABLE_REG);
	ohci_writel(ohci, OHCI_OCR_BIT, OHCI_CMDSTATUS_REG);
	// 500 sleeps of 10 ms give firmware about five seconds. The register is read once more after
	// the last sleep, and only then does the zero count end in -EBUSY.
	for (int tries = 500; ohci_readl(ohci, OHCI_CONTROL_REG) & OHCI_CTRL_IR_BIT; tries--) {
		if (tries == 0) {
			dev_printk(KERN_ERR, ohci_dev(ohci), "USB HC takeover failed!  (BIOS/SMM bug)\n");
			return -EBUSY;
		}
		msleep(10);
	}
	ohci_usb_reset(ohci);
	return 0;
}

} // namespace

// Runs at the first reset and again before each ohci_restart. A later call repeats the take-over
// and the interrupt masking but stops at the existing HCCA, so the memory and pools are allocated
// once. It may sleep, so the lock must not be held.
int ohci_init(struct ohci_hcd *ohci)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	if (ohci_distrust_firmware)
		ohci->flags |= OHCI_QUIRK_HUB_POWER;
	hcd->state = HC_STATE_HALT;
	ohci->regs = static_cast<u8 *>(hcd->regs);
	if (int ret = ohci_takeover(ohci); ret)
		return ret;
	ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE_REG);
	// RWC found set is remembered in the image, since the state changes in this driver mask
	// hc_control with that bit and would otherwise lose it.
	if (ohci_readl(ohci, OHCI_CONTROL_REG) & OHCI_CTRL_RWC)
		ohci->hc_control |= OHCI_CTRL_RWC;
	if (ohci->num_ports == 0)
		ohci->num_ports = roothub_a(ohci) & RH_A_NDP;
	// The change bitmap has room for 15 ports.
	if (ohci->num_ports > 15)
		ohci->num_ports = 15;
	if (ohci->hcca)
		return 0;
	if (ohci->flags & OHCI_QUIRK_ZFMICRO)
		ohci_zf_init(ohci);
	ohci->hcca = static_cast<struct ohci_hcca *>(
		dma_alloc_coherent(ohci_dev(ohci), sizeof(*ohci->hcca), &ohci->hcca_dma, 0));
	if (!ohci->hcca)
		return -ENOMEM;
	// The alignments are the hardware's: isochronous TDs must start on 32-byte boundaries and EDs
	// on 16-byte ones, because the controller does not use the low address bits as address.
	ohci->td_cache = dma_pool_create("ohci_td", ohci_dev(ohci), sizeof(struct td), 32, 0);
	ohci->ed_cache = dma_pool_create("ohci_ed", ohci_dev(ohci), sizeof(struct ed), 16, 0);
	if (!ohci->td_cache || !ohci->ed_cache) {
		ohci_mem_free(ohci);
		return -ENOMEM;
	}
	return 0;
}

namespace {

// Resets the controller and takes FmInterval and PeriodicStart; -1 when
// the reset never ends, -EOVERFLOW when the registers will not hold.
int ohci_reset_and_periodic(struct ohci_hcd *ohci)
{
	// At most two passes: the first failure to hold the registers sets OHCI_QUIRK_INITRESET and
	// tries again, and a failure with that flag already set gives up. The flag stays set, so later
	// restarts use the workaround at once. Entered with the lock held; success keeps it, while
	// both error returns have released it.
	for (;;) {
		ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS_REG);
		int temp = 30; // about 10 us are allowed
		while (ohci_readl(ohci, OHCI_CMDSTATUS_REG) & OHCI_HCR) {
			if (--temp == 0) {
				spin_unlock_irq(&ohci->lock);
				dev_printk(KERN_ERR, ohci_dev(ohci), "USB HC reset timed out!\n");
				return -1;
			}
			udelay(1);
		}
		if (ohci->flags & OHCI_QUIRK_INITRESET) {
			ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
			(void)ohci_readl(ohci, OHCI_CONTROL_REG);
		}
		ohci_writel(ohci, 0, OHCI_ED_CONTROLHEAD);
		ohci_writel(ohci, 0, OHCI_ED_BULKHEAD);
		ohci_writel(ohci, (u32)ohci->hcca_dma, OHCI_HCCA_REG);
		// Bit 31 is the frame interval toggle, which has to change whenever a new interval is
		// loaded so that the controller notices it. If it reads 0 it is written as 1, and the
		// other way round.
		u32 fit = ohci_readl(ohci, OHCI_FMINTERVAL) & (1u << 31);
		ohci_writel(ohci, (fit ^ (1u << 31)) | ohci->fminterval, OHCI_FMINTERVAL);
		// Periodic transfers begin when 90 % of the frame is still left. With an interval of 11999
		// bit times this gives 9 * 11999 / 10 = 10799.
		ohci_writel(ohci, ((9 * (ohci->fminterval & 0x3fff)) / 10) & 0x3fff, OHCI_PERIODICSTART);
		// Reading back nonzero values for the largest-packet field and for PeriodicStart is the
		// proof that the writes were kept.
		if ((ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3fff0000) && ohci_readl(ohci, OHCI_PERIODICSTART))
			return 0;
		if (ohci->flags & OHCI_QUIRK_INITRESET) {
			spin_unlock_irq(&ohci->lock);
			dev_printk(KERN_ERR, ohci_dev(ohci), "init err (%08x %04x)\n",
				   ohci_readl(ohci, OHCI_FMINTERVAL), ohci_readl(ohci, OHCI_PERIODICSTART));
			return -EOVERFLOW;
		}
		// Some controllers forget these over the reset: once more, with
		// the control image written after it.
		ohci->flags |= OHCI_QUIRK_INITRESET;
	}
}

// Root-hub power: the ports switched on as the board allows.
u32 ohci_rh_power_on(struct ohci_hcd *ohci)
{
	// Clearing both mode bits selects switching of all ports together and a common over-current
	// report, unless a quirk below overrides it.
	u32 a = roothub_a(ohci) & ~(RH_A_PSM | RH_A_OCPM);
	if (ohci->flags & OHCI_QUIRK_SUPERIO) {
		a |= RH_A_NOCP;
		a &= 0x00fffdff; // no power switching, no power-on delay
		ohci_writel(ohci, a, OHCI_RH_A);
	} else if (ohci->flags & (OHCI_QUIRK_AMD756 | OHCI_QUIRK_HUB_POWER)) {
		a |= RH_A_NPS;
		ohci_writel(ohci, a, OHCI_RH_A);
	}
	ohci_writel(ohci, RH_HS_LPSC, OHCI_RH_STATUS);
	// The upper half of this register selects per-port power control. It is set for all ports when
	// power is switched and zero when the ports are always powered.
	ohci_writel(ohci, (a & RH_A_NPS) ? 0 : 0xffff0000, OHCI_RH_B);
	(void)ohci_readl(ohci, OHCI_CONTROL_REG);
	return a;
}

} // namespace

namespace {

// Sleeps first, then resets and starts the controller under the lock, and returns with the lock
// released in either case. The caller must not hold it, and ohci_init must have provided the HCCA.
int ohci_start_controller(struct ohci_hcd *ohci)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	hcd->state = HC_STATE_HALT;
	// The interval is taken from the hardware once and reused by every restart. For fi = 11999 the
	// packet limit is (71994 - 1260) / 7 = 10104, or 0x2778, and the stored word is 0x27782edf.
	if (!ohci->fminterval) {
		u32 fi = ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3fff;
		ohci->fminterval = ((((fi * 6) - 1260) / 7) & 0x7fff) << 16 | fi; // largest data packet
	}
	if (ohci->hc_control & OHCI_CTRL_RWC)
		device_init_wakeup(hcd->self.controller, 1);

	unsigned int wait;
	// The bus is brought to a defined state before the controller reset: an operational one needs
	// no wait, a suspended one gets 10 ms of resume signalling, and anything else gets 50 ms of
	// bus reset.
	switch (ohci->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_OPER:
		wait = 0;
		break;
	case OHCI_USB_SUSPEND:
	case OHCI_USB_RESUME:
		ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_USB_RESUME;
		wait = 10;
		break;
	default:
		ohci->hc_control &= OHCI_CTRL_RWC;
		wait = 50;
		break;
	}
	ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
	(void)ohci_readl(ohci, OHCI_CONTROL_REG);
	msleep(wait);

	// The HCCA is cleared before its address is handed to the controller, so no stale interrupt
	// table entry or done list can be followed.
	memset(ohci->hcca, 0, sizeof(*ohci->hcca));
	// A controller reset leaves the bus suspended, and it must become operational within about 2
	// ms or devices would need a full resume. Holding the lock with interrupts off keeps that gap
	// short.
	spin_lock_irq(&ohci->lock);
	if (int ret = ohci_reset_and_periodic(ohci); ret)
		return ret; // the lock is dropped
	hcd->polling_driver = 1;
	hcd->poll_root_hub = 1;
	// No list enable bit is set here; only the frame counter and the root hub start running.
	ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_CTRL_CBSR | OHCI_USB_OPER;
	ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
	hcd->state = HC_STATE_RUNNING;
	ohci_writel(ohci, RH_HS_DRWE, OHCI_RH_STATUS);
	// Old status bits are cleared before the sources are enabled, or they would raise an interrupt
	// at once.
	ohci_writel(ohci, ~0u, OHCI_INTRSTATUS_REG);
	ohci_writel(ohci, OHCI_INTR_INIT, OHCI_INTRENABLE_REG);
	u32 a = ohci_rh_power_on(ohci);
	ohci->next_statechange = jiffies + msecs_to_jiffies(300);
	spin_unlock_irq(&ohci->lock);
	// The top byte counts units of 2 ms, and shifting by 23 instead of 24 doubles it: a byte of
	// 0x0a gives 20 ms. The SuperIO path has cleared that byte, so it waits for nothing.
	mdelay((a >> 23) & 0x1fe); // the ports' power-on to power-good time
	hcd->state = HC_STATE_RUNNING;
	return 0;
}

// Handles the enabled causes in turn: fatal error, root-hub change or resume, finished transfers,
// then pending unlinks. The status bits are acknowledged at the end, and only if the controller is
// still running.
irqreturn_t ohci_irq(struct usb_hcd *hcd)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	u32 ints = ohci_readl(ohci, OHCI_INTRSTATUS_REG);
	if (ints == ~0u) { // removed, or not clocked
		hcd->state = HC_STATE_HALT;
		return IRQ_HANDLED;
	}
	// Status bits are set even for disabled sources, so they are masked first. Nothing left means
	// that another device on a shared line raised the interrupt.
	ints &= ohci_readl(ohci, OHCI_INTRENABLE_REG);
	if (!ints)
		return IRQ_NONE;
	if (ints & OHCI_INTR_UE) {
		if (ohci->flags & OHCI_QUIRK_NEC) {
			dev_printk(KERN_ERR, ohci_dev(ohci), "OHCI Unrecoverable Error, scheduling NEC chip restart\n");
			// The source is masked so the error cannot fire again before the work runs. The
			// restart is deferred because ohci_init and ohci_start_controller sleep.
			ohci_writel(ohci, OHCI_INTR_UE, OHCI_INTRDISABLE_REG);
			schedule_work(&ohci->nec_work);
		} else {
			hcd->state = HC_STATE_HALT;
			dev_printk(KERN_ERR, ohci_dev(ohci), "OHCI Unrecoverable Error, disabled\n");
		}
		ohci_usb_reset(ohci);
	}
	if (ints & OHCI_INTR_RHSC) {
		ohci->next_statechange = jiffies + msecs_to_jiffies(300);
		// A connection change can raise resume-detect as well, so both are acknowledged here and
		// the resume branch is skipped.
		ohci_writel(ohci, OHCI_INTR_RD | OHCI_INTR_RHSC, OHCI_INTRSTATUS_REG);
		// Polled from here on until the change is taken.
		ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRDISABLE_REG);
		usb_hcd_poll_rh_status(hcd);
	} else if (ints & OHCI_INTR_RD) {
		ohci_writel(ohci, OHCI_INTR_RD, OHCI_INTRSTATUS_REG);
		hcd->poll_root_hub = 1;
		// An automatically stopped bus can be resumed right here, since ohci_rh_resume does not
		// sleep in that case. Any other suspend needs sleeps and is left to the hub code.
		if (ohci->autostop) {
			spin_lock_irqs_off(&ohci->lock);
			(void)ohci_rh_resume(ohci);
			spin_unlock_irqs_off(&ohci->lock);
		} else
			usb_hcd_resume_root_hub(hcd);
	}
	spin_lock_irqs_off(&ohci->lock);
	if (ints & OHCI_INTR_WDH)
		ohci_dl_done_list(ohci);
	if ((ohci->flags & OHCI_QUIRK_ZFMICRO) && (ints & OHCI_INTR_SF))
		ohci_zf_start_of_frame(ohci);
	if (ohci->ed_rm_list)
		ohci_finish_unlinks(ohci, ohci_frame_no(ohci));
	// Start-of-frame fires every millisecond, so it is turned off once no unlink or ED check waits
	// for it.
	if ((ints & OHCI_INTR_SF) && !ohci->ed_rm_list && !ohci->ed_to_check && HC_IS_RUNNING(hcd->state))
		ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRDISABLE_REG);
	spin_unlock_irqs_off(&ohci->lock);
	if (HC_IS_RUNNING(hcd->state)) {
		// Acknowledging done-head comes after the done list was taken, because the controller may
		// write a new list head into the HCCA as soon as that bit is clear.
		ohci_writel(ohci, ints, OHCI_INTRSTATUS_REG);
		ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRENABLE_REG);
		(void)ohci_readl(ohci, OHCI_CONTROL_REG);
	}
	return IRQ_HANDLED;
}

// The order matters: pending restart work finishes first, then the controller is silenced, and
// free_irq waits for a running handler. Only then may the memory that the handler and the
// controller use go. ohci_pci_start also calls this after a failed start.
void ohci_stop(struct usb_hcd *hcd)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	flush_scheduled_work();
	ohci_usb_reset(ohci);
	ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE_REG);
	if (hcd->irq >= 0)
		free_irq(hcd->irq, hcd);
	hcd->irq = -1;
	ohci_zf_stop(ohci);
	ohci_amd_stop(ohci);
	ohci_mem_free(ohci);
}

// Only silences the controller and stops its access to memory; nothing is freed.
void ohci_shutdown(struct usb_hcd *hcd)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE_REG);
	ohci_usb_reset(ohci);
	(void)ohci_readl(ohci, OHCI_CONTROL_REG);
}

int ohci_get_frame(struct usb_hcd *hcd) { return ohci_frame_no(hcd_to_ohci(hcd)); }

// Runs in process context after an unrecoverable error on a chip with OHCI_QUIRK_NEC. ohci_restart
// is tried only if ohci_init succeeds.
void ohci_nec_restart(struct work_struct *work)
{
	struct ohci_hcd *ohci = container_of(work, struct ohci_hcd, nec_work);
	int status = ohci_init(ohci);
	if (status) {
		dev_printk(KERN_ERR, ohci_dev(ohci), "Restarting NEC controller failed in %s, %d\n", "ohci_init",
			   status);
		return;
	}
	status = ohci_restart(ohci);
	if (status)
		dev_printk(KERN_ERR, ohci_dev(ohci), "Restarting NEC controller failed in %s, %d\n",
			   "ohci_restart", status);
}

// The chip quirks, by PCI ID; nonzero refuses the controller.
int ohci_pci_quirks(struct usb_hcd *hcd, struct pci_dev *pdev)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	switch (pdev->vendor) {
	case 0x1022:
		if (pdev->device == 0x740c) { // AMD-756: reserved root-hub bits may read set
			ohci->flags = OHCI_QUIRK_AMD756;
			device_init_wakeup(&hcd->self.root_hub->dev, 0);
		}
		break;
	case 0x100b: { // National Semiconductor: SuperIO parts have no power switching
		// Looks at function 1 of the same slot: the low three bits hold the function, so 0x62
		// becomes 0x61. The lookup takes a reference, which is dropped below whether or not the
		// device matches.
		struct pci_dev *b = pci_get_slot(pdev->bus, (pdev->dev_fn & ~7u) | 1);
		if (b && b->device == 0x000e && b->vendor == 0x100b)
			ohci->flags |= OHCI_QUIRK_SUPERIO;
		if (b)
			pci_dev_put(b);
		break;
	}
	case 0x0e11:
		if (pdev->device == 0xa0f8)
			ohci->flags |= OHCI_QUIRK_ZFMICRO;
		break;
	case 0x102f:
		if (pdev->device == 0x01b6) {
			dev_printk(KERN_ERR, ohci_dev(ohci), "unsupported big endian Toshiba quirk\n");
			return -ENXIO;
		}
		break;
	case 0x1033:
		if (pdev->device == 0x0035) // restarted after an unrecoverable error
			ohci->flags |= OHCI_QUIRK_NEC;
		break;
	case 0x10b9:
		if (pdev->device == 0x5237 && pdev->subsystem_vendor == 0x1179 && pdev->subsystem_device == 0x0004)
			device_init_wakeup(&hcd->self.root_hub->dev, 0);
		break;
	case 0x1283:
		if (pdev->device == 0x8152)
			device_init_wakeup(&hcd->self.root_hub->dev, 0);
		break;
	case 0x1002:
		if (pdev->device >= 0x4397 && pdev->device <= 0x4399)
			ohci_quirk_amd(ohci);
		break;
	}
	return 0;
}

// The quirks come first because ohci_init already acts on the flags. The lock, list and work item
// are set up before it too, so they are ready before anything can use them.
int ohci_pci_reset(struct usb_hcd *hcd)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	if (int ret = ohci_pci_quirks(hcd, to_pci_dev(hcd->self.controller)); ret)
		return ret;
	ohci->next_statechange = jiffies;
	irq_spin_lock_init(&ohci->lock);
	INIT_LIST_HEAD(&ohci->pending);
	INIT_WORK(&ohci->nec_work, ohci_nec_restart);
	int ret = ohci_init(ohci);
	if (ret)
		ohci_amd_stop(ohci); // no stop follows a failed reset
	return ret;
}

int ohci_pci_start(struct usb_hcd *hcd)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	if (device_can_wakeup(hcd->self.controller))
		ohci->hc_control |= OHCI_CTRL_RWC;
	int ret = ohci_start_controller(ohci);
	if (ret < 0) {
		dev_printk(KERN_ERR, ohci_dev(ohci), "can't start\n");
		ohci_stop(hcd);
	}
	return ret;
}

int ohci_pci_suspend(struct usb_hcd *hcd, pm_message_t message)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	irqsave_guard guard(ohci->lock);
	// The root hub must have been suspended beforehand; otherwise the request is refused with the
	// hardware untouched.
	if (hcd->state != HC_STATE_SUSPENDED)
		return -EINVAL;
	ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE_REG);
	(void)ohci_readl(ohci, OHCI_INTRDISABLE_REG);
	// Before a hibernation image is restored the controller is put into reset, so that
	// ohci_pci_resume recognises the lost state and restarts it instead of trusting what the
	// register shows.
	if (message.event == PM_EVENT_PRETHAW)
		ohci_usb_reset(ohci);
	clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	return 0;
}

int ohci_pci_resume(struct usb_hcd *hcd)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	u32 control = ohci_readl(ohci, OHCI_CONTROL_REG);
	u32 hcfs = control & OHCI_CTRL_HCFS;
	// A controller that kept its state is still suspended or resuming, with no lists enabled and
	// no firmware routing. Everything else counts as lost.
	if ((control & (OHCI_CTRL_IR_BIT | OHCI_SCHED_ENABLES)) || hcfs == OHCI_USB_OPER || hcfs == OHCI_USB_RESET) {
		// The controller lost its state: restart it, then suspend again.
		irqsave_guard guard(ohci->lock);
		// ohci_rh_resume treats a running controller as a duplicate resume unless the state is
		// RESUMING, so this must be set before the call.
		hcd->state = HC_STATE_RESUMING;
		(void)ohci_rh_resume(ohci);
		hcd->state = HC_STATE_QUIESCING;
		(void)ohci_rh_suspend(ohci, false);
		hcd->state = HC_STATE_SUSPENDED;
		return 0;
	}
	for (int i = 0; i < ohci->num_ports; i++)
		ohci_writel(ohci, RH_PS_PPS, OHCI_RH_PORT0 + 4 * i);
	ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRENABLE_REG);
	(void)ohci_readl(ohci, OHCI_INTRENABLE_REG);
	msleep(20);
	return 0;
}

} // namespace

// After a lost power or an unrecoverable error: every URB in flight is
// given back with -ESHUTDOWN and the controller starts again.
int ohci_restart(struct ohci_hcd *ohci)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	spin_lock_irq(&ohci->lock);
	hcd->state = HC_STATE_HALT;
	struct urb_priv *priv;
	list_for_each_entry(priv, &ohci->pending, pending)
	{
		struct ed *ed = priv->ed;
		// An ED with several queued URBs is met once for each of them; the state test lets only an
		// ED still in operation be unlinked.
		if (ed->state == ED_OPER)
			ohci_start_ed_unlink(ohci, ed);
		// The URB is reached through its first TD, so an entry without TDs has none to mark. A
		// status set by an earlier unlink is kept.
		struct urb *urb = priv->length ? priv->td[0]->urb : nullptr;
		if (urb && !urb->unlink_status)
			urb->unlink_status = -ESHUTDOWN;
	}
	ohci_finish_unlinks(ohci, 0);
	spin_unlock_irq(&ohci->lock);
	for (unsigned int i = 0; i < NUM_INTS; i++) {
		ohci->load[i] = 0;
		ohci->hcca->int_table[i] = 0;
	}
	// The tails must not outlive the emptied lists, since rh_resume_schedules walks back from them
	// to find the heads it gives to the controller.
	ohci->ed_rm_list = nullptr;
	ohci->ed_controltail = nullptr;
	ohci->ed_bulktail = nullptr;
	int status = ohci_start_controller(ohci);
	if (status)
		dev_printk(KERN_ERR, ohci_dev(ohci), "can't restart, %d\n", status);
	return status;
}

const struct hc_driver ohci_pci_hc_driver = {
	.description = "ohci_hcd",
	.product_desc = "OHCI Host Controller",
	.hcd_priv_size = sizeof(struct ohci_hcd),
	.irq = ohci_irq,
	.flags = HCD_MEMORY | HCD_USB11,
	.reset = ohci_pci_reset,
	.start = ohci_pci_start,
	.pci_suspend = ohci_pci_suspend,
	.pci_resume = ohci_pci_resume,
	.stop = ohci_stop,
	.shutdown = ohci_shutdown,
	.get_frame_number = ohci_get_frame,
	.urb_enqueue = ohci_urb_enqueue,
	.urb_dequeue = ohci_urb_dequeue,
	.endpoint_disable = ohci_endpoint_disable,
	.hub_status_data = ohci_hub_status_data,
	.hub_control = ohci_hub_control,
	.bus_suspend = ohci_bus_suspend,
	.bus_resume = ohci_bus_resume,
};

namespace {

// Matches by class alone, whatever the vendor: serial bus 0x0c, USB 0x03, OHCI interface 0x10,
// with all 24 bits compared. The last field carries the driver table to the probe, and the empty
// entry ends the list.
const struct pci_id_entry ohci_pci_ids[] = {
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0c0310, 0xffffff,
	 reinterpret_cast<unsigned long>(&ohci_pci_hc_driver)},
	{},
};

struct pci_driver ohci_pci_driver = {
	.name = "ohci_hcd",
	.id_list = ohci_pci_ids,
	.probe = usb_hcd_pci_probe,
	.remove = usb_hcd_pci_remove,
	.suspend = usb_hcd_pci_suspend,
	.resume = usb_hcd_pci_resume,
	.shutdown = usb_hcd_pci_shutdown,
};

int __init ohci_hcd_mod_init(void)
{
	if (usb_disabled())
		return -ENODEV;
	printk(KERN_DEBUG "%s: 2006 August 04 USB 1.1 'Open' Host Controller (OHCI) Driver\n", "ohci_hcd");
	// Set before registration, because that can probe controllers at once, and taken back if
	// registration fails.
	set_bit(USB_OHCI_LOADED, &usb_hcds_loaded);
	int retval = pci_register_driver(&ohci_pci_driver);
	if (retval < 0)
		clear_bit(USB_OHCI_LOADED, &usb_hcds_loaded);
	return retval;
}
// After "ehci_hcd": the high-speed driver takes the ports first.
device_initcall(ohci_hcd_mod_init);

} // namespace

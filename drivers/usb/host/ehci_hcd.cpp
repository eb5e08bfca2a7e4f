// The EHCI controller driver: reset and start, the interrupt, stop,
// PCI set-up with its chip quirks, PCI power management, the "companion"
// file, and the driver's registration.
#include "ehci.h"
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/iomap.h>
#include <asm/page.h>

#undef MODULE_PARAM_PREFIX
// Puts the driver's name before each parameter below, as in ehci_hcd.park=3 on the kernel command
// line.
#define MODULE_PARAM_PREFIX "ehci_hcd."

// ehci_command_image replaces a value outside 0-6 by 0. A value of 3 means 8 microframes, or 1 ms.
int ehci_log2_irq_thresh; // 2^n microframes between interrupts; 0-6
module_param_named(log2_irq_thresh, ehci_log2_irq_thresh, int, 0444);
unsigned int ehci_park; // 1-3: asynchronous park mode with that count
module_param_named(park, ehci_park, uint, 0444);
int ehci_ignore_oc; // over-current changes neither reported nor acted on
module_param_named(ignore_oc, ehci_ignore_oc, bool, 0444);

namespace {
constexpr const char *DRIVER_VERSION = "10 Dec 2004";
} // namespace

// Polls a register until the bits under mask equal done. The first read comes before any delay, so
// even usec 0 gets one look. usec counts 1 µs delays, and the register reads add to that. It spins
// and never sleeps, which lets callers use it under the lock.
int handshake(struct ehci_hcd *ehci, unsigned int off, u32 mask, u32 done, int usec)
{
	do {
		u32 result = ehci_readl(ehci, off);
		// A PCI device that no longer answers reads as all ones. This test has to precede the
		// mask: with mask and done both STS_HALT, all ones would pass for success.
		if (result == ~0u) // the controller is gone
			return -ENODEV;
		if ((result & mask) == done)
			return 0;
		udelay(1);
		usec--;
	} while (usec > 0);
	return -ETIMEDOUT;
}

// For waits whose failure means the controller can't be trusted any more. Setting HC_STATE_HALT
// makes later checks such as the one in ehci_stop treat it as not running. ehci_halt uses the
// plain handshake, so the two cannot recurse.
int handshake_on_error_set_halt(struct ehci_hcd *ehci, unsigned int off, u32 mask, u32 done, int usec)
{
	int error = handshake(ehci, off, mask, done, usec);
	if (error) {
		(void)ehci_halt(ehci);
		ehci_to_hcd(ehci)->state = HC_STATE_HALT;
		dev_printk(KERN_ERR, ehci_dev(ehci), "force halt; handhake %p %08x %08x -> %d\n", ehci->regs + off,
			   mask, done, error);
	}
	return error;
}

// Masks interrupts first, even when the controller has already halted. ehci->command is left as it
// was, so the image can still be written back later.
int ehci_halt(struct ehci_hcd *ehci)
{
	ehci_writel(ehci, 0, EHCI_USBINTR);
	u32 temp = ehci_readl(ehci, EHCI_USBSTS);
	if (temp & STS_HALT)
		return 0;
	ehci_writel(ehci, ehci_readl(ehci, EHCI_USBCMD) & ~CMD_RUN, EHCI_USBCMD);
	// 16 microframes of 125 µs, so at most about 2 ms.
	return handshake(ehci, EHCI_USBSTS, STS_HALT, STS_HALT, 16 * 125);
}

// EHCI leaves the reset of a running controller undefined, so a live one must be halted
// beforehand. The software state becomes HC_STATE_HALT before the wait and stays so if the wait
// fails.
int ehci_reset(struct ehci_hcd *ehci)
{
	ehci_writel(ehci, ehci_readl(ehci, EHCI_USBCMD) | CMD_RESET, EHCI_USBCMD);
	ehci_to_hcd(ehci)->state = HC_STATE_HALT;
	// A deadline of now has already passed for wait_statechange, so a suspend or resume after a
	// reset doesn't sleep for it.
	ehci->next_statechange = jiffies;
	// The controller clears CMD_RESET itself when it has finished. This may spin for up to 250 ms.
	int retval = handshake(ehci, EHCI_USBCMD, CMD_RESET, 0, 250 * 1000);
	if (retval)
		return retval;
	// The reset also loses the host mode selection, so it is made again.
	if (ehci->is_tdi_rh_tt)
		ehci_writel(ehci, ehci_readl(ehci, EHCI_USBMODE) | USBMODE_CM_HC, EHCI_USBMODE);
	return 0;
}

// Waits for the schedules' status to match their enables, then turns both off.
void ehci_quiesce(struct ehci_hcd *ehci)
{
	// The enables sit in bits 4 and 5 and their status in bits 14 and 15, hence the shift by 10:
	// CMD_ASE alone, 0x20, becomes 0x8000, which is STS_ASS. EHCI allows an enable to change only
	// while its status agrees with it.
	u32 temp = (ehci->command << 10) & (STS_ASS | STS_PSS);
	if (handshake_on_error_set_halt(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, temp, 16 * 125))
		return;
	// The image loses the bits too, or the next write of ehci->command would turn the schedules on
	// again.
	ehci->command &= ~(CMD_ASE | CMD_IAAD | CMD_PSE);
	ehci_writel(ehci, ehci_readl(ehci, EHCI_USBCMD) & ~(CMD_ASE | CMD_IAAD | CMD_PSE), EHCI_USBCMD);
	(void)handshake_on_error_set_halt(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, 0, 16 * 125);
}

namespace {

// Halts, drops every port's power and ownership, and gives the ports
// back to the companions.
void ehci_silence_controller(struct ehci_hcd *ehci)
{
	(void)ehci_halt(ehci);
	// A plain store, not an update: the ones clear the latched change bits, and the zeros
	// elsewhere drop PORT_POWER and PORT_OWNER.
	for (int port = HCS_N_PORTS(ehci->hcs_params); port-- > 0;)
		ehci_writel(ehci, PORT_RWC_BITS, portsc_off(port));
	// Zero routes the ports to the companions. The read after it forces the posted write out to
	// the controller.
	ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
	(void)ehci_readl(ehci, EHCI_CONFIGFLAG);
}

// The controller record's software state and memory; -ENOMEM.
int ehci_init(struct usb_hcd *hcd)
{
	// ehci_pci_setup calls ehci_mem_cleanup for failures after this function, but not for a
	// failure of this one.
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	u32 hcc_params = readl(ehci->caps + EHCI_HCCPARAMS);
	irq_spin_lock_init(&ehci->lock);
	ehci_timers_init(ehci);
	INIT_LIST_HEAD(&ehci->cached_itd_list);

	ehci->periodic_size = DEFAULT_I_TDPS;
	if (int retval = ehci_mem_init(ehci, GFP_KERNEL); retval < 0)
		return retval;
	// Isochronous descriptors closer to now than this belong to the controller.
	ehci->i_thresh = HCC_ISOC_CACHE(hcc_params) ? 8 : 2 + HCC_ISOC_THRES(hcc_params);
	ehci->reclaim = nullptr;
	ehci->next_uframe = -1;
	// Matches no real frame number, since those stay below periodic_size.
	ehci->clock_frame = ~0u;

	// Comes after ehci_mem_init, which therefore saw 1024 in periodic_size; the cut to 256 only
	// shortens the part in use. With threshold 0, park count 3 and a programmable list, the image
	// is 0x10000 | 0xb00 | 0x8 = 0x10b08.
	ehci->command = ehci_command_image(hcc_params, &ehci->periodic_size);
	return 0;
}

// The chip quirks found by PCI IDs; -EIO for a controller not to drive.
int ehci_pci_quirks(struct usb_hcd *hcd, struct pci_dev *pdev)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	switch (pdev->vendor) {
	case 0x1002: // ATI: SB600/SB700 lock up without this
		if (pdev->device == 0x4386 || pdev->device == 0x4396) {
			// The lookup takes a reference, dropped below whether or not the workaround applied.
			// Device 0x4386 needs only that the SMBus function exists, while 0x4396 also needs its
			// revision to be 0x3a or 0x3b.
			struct pci_dev *smbus = pci_get_device(0x1002, 0x4385, nullptr);
			if (smbus && (pdev->device == 0x4386 || smbus->revision == 0x3a || smbus->revision == 0x3b)) {
				dev_printk(KERN_INFO, ehci_dev(ehci), "applying AMD SB600/SB700 USB freeze workaround\n");
				u8 tmp;
				(void)pci_read_config_byte(pdev, 0x53, &tmp);
				(void)pci_write_config_byte(pdev, 0x53, tmp | (1 << 3));
			}
			if (smbus)
				pci_dev_put(smbus);
		}
		break;
	case 0x1022:
		if (pdev->device == 0x7463) {
			dev_printk(KERN_INFO, ehci_dev(ehci), "ignoring AMD8111 (errata)\n");
			// The error makes ehci_pci_setup free the schedules and fail, so the controller is
			// left undriven.
			return -EIO;
		}
		break;
	case 0x10de: // NVIDIA: early revisions lose selective suspend
		if (pdev->device == 0x0068 && pdev->revision <= 0xa3)
			ehci->no_selective_suspend = 1;
		break;
	case 0x1106: // VIA
		if (pdev->device == 0x3104 && (pdev->revision & 0xf0) == 0x60) {
			u8 tmp;
			(void)pci_read_config_byte(pdev, 0x4b, &tmp);
			if (!(tmp & 0x20))
				(void)pci_write_config_byte(pdev, 0x4b, tmp | 0x20);
		}
		break;
	case 0x191e: // TDI: the root hub has its own transaction translator
		if (pdev->device == 0x0101) {
			// This flag makes ehci_reset select host mode again and keeps ehci_run from creating
			// the companion file.
			ehci->is_tdi_rh_tt = 1;
			hcd->integrated_tt = 1;
		}
		break;
	}
	return 0;
}

// The debug port, and memory-write-invalidate.
void ehci_debug_port_and_mwi(struct ehci_hcd *ehci, struct pci_dev *pdev)
{
	int where = pci_find_capability(pdev, 0x0a);
	if (where) {
		u32 cap = 0;
		(void)pci_read_config_dword(pdev, where, &cap);
		// The upper half of the capability holds a BAR field in bits 13-14 and an offset below it.
		// A word of 0x20a0 gives BAR field 1 and offset 0xa0, counted from caps; other BAR values
		// are ignored.
		unsigned int word = cap >> 16;
		if (((word >> 13) & 3) == 1) {
			u32 *debug = reinterpret_cast<u32 *>(ehci->caps + (word & 0x1fff));
			bool in_use = readl(debug) & (1u << 28);
			dev_printk(KERN_INFO, ehci_dev(ehci), "debug port %d%s\n", HCS_DEBUG_PORT(ehci->hcs_params),
				   in_use ? " IN USE" : "");
			if (in_use)
				ehci->debug = debug;
		}
	}
	(void)pci_try_set_mwi(pdev);
}

} // namespace

// Goes through ehci_hub_control with 1-based port numbers, from the highest down to 1. It sleeps,
// so it must be called without ehci->lock. Controllers without port power switching return at once
// and skip the 20 ms.
void ehci_port_power(struct ehci_hcd *ehci, int is_on)
{
	if (!HCS_PPC(ehci->hcs_params))
		return;
	for (int port = HCS_N_PORTS(ehci->hcs_params); port > 0;)
		(void)ehci_hub_control(ehci_to_hcd(ehci), is_on ? SetPortFeature : ClearPortFeature,
				       USB_PORT_FEAT_POWER, port--, nullptr, 0);
	msleep(20);
}

namespace {

struct pci_dev *hcd_pdev(struct usb_hcd *hcd) { return to_pci_dev(hcd->self.controller); }

// Runs as the driver's reset hook and brings the controller from unknown to halted, reset and
// powered, but not running; ehci_run does the rest. The registers must be located first, and the
// halt must precede the reset.
int ehci_pci_setup(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	struct pci_dev *pdev = hcd_pdev(hcd);
	if (pdev->vendor == 0x102f && pdev->device == 0x01b5)
		dev_printk(KERN_WARNING, ehci_dev(ehci), "unsupported big endian Toshiba quirk\n");

	ehci->caps = static_cast<u8 *>(hcd->regs);
	// The low byte of the first capability register says where the operational registers begin:
	// 0x20 puts USBCMD at caps + 0x20.
	ehci->regs = ehci->caps + (readl(ehci->caps + EHCI_CAPLENGTH) & 0xff);
	// The mask keeps coherent memory below 2 GB, so it must be set before ehci_init allocates the
	// schedules. A failure is only reported.
	if (pdev->vendor == 0x10de && (pdev->device == 0x003c || pdev->device == 0x005b || pdev->device == 0x00d8 ||
				       pdev->device == 0x00e8))
		if (pci_set_consistent_dma_mask(pdev, 0x7fffffffull) < 0)
			dev_printk(KERN_WARNING, ehci_dev(ehci), "can't enable NVidia workaround for >2GB RAM\n");

	ehci->hcs_params = readl(ehci->caps + EHCI_HCSPARAMS);
	if (int retval = ehci_halt(ehci); retval)
		return retval;
	if (int retval = ehci_init(hcd); retval)
		return retval;
	if (int retval = ehci_pci_quirks(hcd, pdev); retval) {
		ehci_mem_cleanup(ehci);
		return retval;
	}
	if (ehci->is_tdi_rh_tt)
		ehci_writel(ehci, ehci_readl(ehci, EHCI_USBMODE) | USBMODE_CM_HC, EHCI_USBMODE);
	if (int retval = ehci_reset(ehci); retval) {
		ehci_mem_cleanup(ehci);
		return retval;
	}
	if (pdev->vendor == 0x17a0) { // Genesys: trust the companion count over the port count
		u32 hcs = ehci->hcs_params;
		// Three companions with two ports each give 6, so a port count of 8 becomes 6 and the port
		// loops stop there. A product of 0, or one not below the port count, changes nothing.
		unsigned int ports = (HCS_N_PCC(hcs) * HCS_N_CC(hcs)) & 0xf;
		if (ports && ports < HCS_N_PORTS(hcs))
			ehci->hcs_params = (hcs & ~0xfu) | ports;
	}

	(void)pci_read_config_byte(pdev, 0x60, &ehci->sbrn);
	if (!device_can_wakeup(&pdev->dev)) {
		u16 port_wake = 0;
		(void)pci_read_config_word(pdev, 0x62, &port_wake);
		if (port_wake & 1)
			device_init_wakeup(&pdev->dev, 1);
	}
	ehci_port_power(ehci, 1);
	ehci_debug_port_and_mwi(ehci, pdev);
	return 0;
}

ssize_t companion_show(struct device *dev, struct device_attribute *, char *buf);
ssize_t companion_store(struct device *dev, struct device_attribute *, const char *buf, size_t count);
DEVICE_ATTR(companion, 0644, companion_show, companion_store);

int ehci_run(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	hcd->polling_driver = 1;
	hcd->poll_root_hub = 1;
	// The reset returns the operational registers to their defaults, so the list addresses, the
	// command and CONFIGFLAG all have to be written after it.
	if (int retval = ehci_reset(ehci); retval) {
		ehci_mem_cleanup(ehci);
		return retval;
	}
	ehci_writel(ehci, (u32)ehci->periodic_dma, EHCI_PERIODICLISTBASE);
	ehci_writel(ehci, (u32)ehci->async->qh_dma, EHCI_ASYNCLISTADDR);
	if (HCC_64BIT_ADDR(readl(ehci->caps + EHCI_HCCPARAMS)))
		ehci_writel(ehci, 0, EHCI_CTRLDSSEGMENT);
	// The controller starts with both schedules off; only CMD_RUN is added to the settings from
	// ehci_init.
	ehci->command &= ~(CMD_LRESET | CMD_IAAD | CMD_PSE | CMD_ASE | CMD_RESET);
	ehci->command |= CMD_RUN;
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);

	// Port resets of the hub driver wait while the ports change hands.
	{
		write_guard guard(ehci_cf_port_reset_rwsem);
		hcd->state = HC_STATE_RUNNING;
		// Routes the ports to this controller. The read forces the write out before the 5 ms
		// begin, and the semaphore is held until they have passed.
		ehci_writel(ehci, 1, EHCI_CONFIGFLAG);
		(void)ehci_readl(ehci, EHCI_USBCMD);
		msleep(5);
	}

	// The version is in the upper half: 0x0100 prints as 1.00, and an sbrn of 0x20 as 2.0.
	u32 version = readl(ehci->caps + EHCI_CAPLENGTH) >> 16;
	dev_printk(KERN_INFO, ehci_dev(ehci), "USB %x.%x started, EHCI %x.%02x, driver %s%s\n", ehci->sbrn >> 4,
		   ehci->sbrn & 0xf, version >> 8, version & 0xff, DRIVER_VERSION,
		   ehci_ignore_oc ? ", overcurrent ignored" : "");
	// Interrupts come on only after the state and the port routing are set, because the handler
	// may run at once.
	ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);
	// Failing to create the file doesn't fail the start; the flag tells ehci_stop whether there is
	// one to remove.
	if (!ehci->is_tdi_rh_tt && device_create_file(ehci_dev(ehci), &dev_attr_companion) == 0)
		ehci->has_companion_file = 1;
	return 0;
}

// Port changes: remote wake-up needs 20+ ms of resume signalling, which
// GetPortStatus finishes once the deadline set here has passed.
void ehci_irq_port_change(struct usb_hcd *hcd, struct ehci_hcd *ehci)
{
	if (hcd->state == HC_STATE_SUSPENDED)
		usb_hcd_resume_root_hub(hcd);
	for (int i = HCS_N_PORTS(ehci->hcs_params); i-- > 0;) {
		u32 pstatus = ehci_readl(ehci, portsc_off(i));
		if (pstatus & PORT_OWNER)
			continue;
		// A nonzero reset_done means a deadline is already set, so further interrupts during the
		// same resume don't push it back.
		if (!(pstatus & PORT_RESUME) || ehci->reset_done[i] != 0)
			continue;
		ehci->reset_done[i] = jiffies + msecs_to_jiffies(25);
		mod_timer(&hcd->rh_timer, ehci->reset_done[i]);
	}
}

// Takes the lock without saving flags, so it must be entered with interrupts off. Completions are
// collected once at the end, after the unlink and port events, and a fatal error asks for that
// pass too.
irqreturn_t ehci_interrupt(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	bool bh = false, pcd = false;
	spin_lock_irqs_off(&ehci->lock);
	u32 status = ehci_readl(ehci, EHCI_USBSTS);
	// ehci_reset sets HC_STATE_HALT and then gives up on its first read, so this is quick despite
	// the long timeout. ehci_work thus runs against a halted controller.
	if (status == ~0u) { // the controller is gone
		(void)ehci_reset(ehci);
		ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
		ehci_work(ehci);
		spin_unlock_irqs_off(&ehci->lock);
		return IRQ_HANDLED;
	}
	status &= INTR_MASK;
	if (!status) { // a shared line's other user
		spin_unlock_irqs_off(&ehci->lock);
		return IRQ_NONE;
	}
	// Acknowledged before the work, so an event that arrives meanwhile raises a new interrupt and
	// isn't lost.
	ehci_writel(ehci, status, EHCI_USBSTS);
	u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
	if (status & (STS_INT | STS_ERR))
		bh = true;
	// The doorbell bit normally drops by itself; one still set is cleared so that the next ring
	// starts from zero. The unlink is finished only if one is pending.
	if (status & STS_IAA) {
		if (cmd & CMD_IAAD)
			ehci_writel(ehci, cmd & ~CMD_IAAD, EHCI_USBCMD);
		if (ehci->reclaim)
			end_unlink_async(ehci);
	}
	if (status & STS_PCD) {
		pcd = true;
		ehci_irq_port_change(hcd, ehci);
	}
	if (status & STS_FATAL) {
		dev_printk(KERN_ERR, ehci_dev(ehci), "fatal error\n");
		(void)ehci_halt(ehci);
		(void)ehci_reset(ehci);
		ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
		bh = true; // the framework kills the URBs once it sees the halt
	}
	if (bh)
		ehci_work(ehci);
	spin_unlock_irqs_off(&ehci->lock);
	// Left until after the unlock, because the framework may call back into this driver and the
	// lock isn't recursive.
	if (pcd)
		usb_hcd_poll_rh_status(hcd);
	return IRQ_HANDLED;
}

void ehci_stop(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	// del_timer_sync waits for a running handler, so it must come before the lock is taken: a
	// handler wanting the lock would never finish.
	del_timer_sync(&ehci->watchdog);
	del_timer_sync(&ehci->iaa_watchdog);
	{
		irqsave_guard guard(ehci->lock);
		if (HC_IS_RUNNING(hcd->state))
			ehci_quiesce(ehci);
		ehci_silence_controller(ehci);
		(void)ehci_reset(ehci);
	}
	if (ehci->has_companion_file)
		device_remove_file(ehci_dev(ehci), &dev_attr_companion);
	ehci->has_companion_file = 0;
	{
		// The controller is halted and reset by now, so this last pass collects what is left
		// before the schedule memory goes.
		irqsave_guard guard(ehci->lock);
		if (ehci->async)
			ehci_work(ehci);
	}
	ehci_mem_cleanup(ehci);
}

// Quiets the hardware and returns the ports, but leaves the software schedules and their memory in
// place.
void ehci_shutdown(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	del_timer_sync(&ehci->watchdog);
	del_timer_sync(&ehci->iaa_watchdog);
	irqsave_guard guard(ehci->lock);
	ehci_silence_controller(ehci);
}

int ehci_get_frame(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	// FRINDEX counts microframes, eight to a frame. A reading of 0x2345 is frame 1128, which in a
	// 256-entry list is 104.
	return (ehci_readl(ehci, EHCI_FRINDEX) >> 3) % ehci->periodic_size;
}

// Waits until next_statechange (or at most max_ms).
void wait_statechange(struct ehci_hcd *ehci, unsigned int max_ms)
{
	// Sleeps the whole max_ms if the deadline is still ahead, not just the time left. Both callers
	// do this before taking the lock.
	if (time_before(jiffies, ehci->next_statechange))
		msleep(max_ms);
}

int ehci_pci_suspend(struct usb_hcd *hcd, pm_message_t message)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	wait_statechange(ehci, 10);
	irqsave_guard guard(ehci->lock);
	// The root hub must be suspended first; otherwise nothing is changed.
	if (hcd->state != HC_STATE_SUSPENDED)
		return -EINVAL;
	ehci_writel(ehci, 0, EHCI_USBINTR);
	(void)ehci_readl(ehci, EHCI_USBINTR);
	// The reset clears CONFIGFLAG, so ehci_pci_resume will not mistake the controller for one that
	// kept its state and will take its full restart path.
	if (message.event == PM_EVENT_PRETHAW) {
		(void)ehci_halt(ehci);
		(void)ehci_reset(ehci);
	}
	clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	return 0;
}

int ehci_pci_resume(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	wait_statechange(ehci, 100);
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	bool wake = device_may_wakeup(&hcd->self.root_hub->dev);
	if (ehci_readl(ehci, EHCI_CONFIGFLAG) == 1) { // the controller kept its power
		// Without wake-up enabled, port changes stay masked: 0x37 becomes 0x33.
		ehci_writel(ehci, wake ? INTR_MASK : INTR_MASK & ~STS_PCD, EHCI_USBINTR);
		return 0;
	}
	usb_root_hub_lost_power(hcd->self.root_hub);
	(void)ehci_halt(ehci);
	(void)ehci_reset(ehci);
	ehci_debug_port_and_mwi(ehci, hcd_pdev(hcd));
	{
		irqsave_guard guard(ehci->lock);
		// The reset wiped out any doorbell in progress, so its interrupt won't come and the
		// pending unlink is finished by hand.
		if (ehci->reclaim)
			end_unlink_async(ehci);
		ehci_work(ehci); // aborts everything: the controller is halted
	}
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	ehci_writel(ehci, 1, EHCI_CONFIGFLAG);
	(void)ehci_readl(ehci, EHCI_USBCMD);
	ehci_port_power(ehci, 1);
	// Only the controller is back; its root hub still counts as suspended until the bus itself is
	// resumed.
	hcd->state = HC_STATE_SUSPENDED;
	return 0;
}

ssize_t companion_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct ehci_hcd *ehci = hcd_to_ehci(static_cast<struct usb_hcd *>(dev_get_drvdata(dev)));
	char *ptr = buf;
	size_t size = PAGE_SIZE;
	// Bits count from 0 and printed ports from 1, so a mask of 0x5 prints 1 and 3 on separate
	// lines. Fifteen ports need 36 bytes at most.
	for (unsigned int port = 0; port < HCS_N_PORTS(ehci->hcs_params); port++)
		if (test_bit(port, &ehci->companion_ports)) {
			int n = snprintf(ptr, size, "%d\n", port + 1);
			ptr += n;
			size -= n;
		}
	return ptr - buf;
}

ssize_t companion_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct ehci_hcd *ehci = hcd_to_ehci(static_cast<struct usb_hcd *>(dev_get_drvdata(dev)));
	int err = ehci_companion_store(ehci, buf);
	// Success reports the whole input as consumed, so the writer doesn't send a remainder.
	return err ? err : (ssize_t)count;
}

} // namespace

// The framework reaches the driver through this table. hcd_priv_size reserves the space behind
// struct usb_hcd that hcd_to_ehci casts to the controller record, and a static_assert in the
// header checks that the record fits.
const struct hc_driver ehci_pci_hc_driver = {
	.description = "ehci_hcd",
	.product_desc = "EHCI Host Controller",
	.hcd_priv_size = EHCI_PRIV_SIZE,
	.irq = ehci_interrupt,
	.flags = HCD_MEMORY | HCD_USB2,
	.reset = ehci_pci_setup,
	.start = ehci_run,
	.pci_suspend = ehci_pci_suspend,
	.pci_resume = ehci_pci_resume,
	.stop = ehci_stop,
	.shutdown = ehci_shutdown,
	.get_frame_number = ehci_get_frame,
	.urb_enqueue = ehci_urb_enqueue,
	.urb_dequeue = ehci_urb_dequeue,
	.endpoint_disable = ehci_endpoint_disable,
	.hub_status_data = ehci_hub_status_data,
	.hub_control = ehci_hub_control,
	.bus_suspend = ehci_bus_suspend,
	.bus_resume = ehci_bus_resume,
	.start_port_reset = nullptr,
	.relinquish_port = ehci_relinquish_port,
	.port_handed_over = ehci_port_handed_over,
};

namespace {

// Matches by PCI class, whatever the vendor, and hands the probe the table above as driver data.
// The empty entry ends the list.
const struct pci_id_entry ehci_pci_ids[] = {
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0c0320, 0xffffff,
	 reinterpret_cast<unsigned long>(&ehci_pci_hc_driver)},
	{},
};

struct pci_driver ehci_pci_driver = {
	.name = "ehci_hcd",
	.id_list = ehci_pci_ids,
	.probe = usb_hcd_pci_probe,
	.remove = usb_hcd_pci_remove,
	.suspend = usb_hcd_pci_suspend,
	.resume = usb_hcd_pci_resume,
	.shutdown = usb_hcd_pci_shutdown,
};

int __init ehci_hcd_init(void)
{
	// Set before registering, so companion drivers that start later can see it, and taken back if
	// registration fails. The order matters because a companion loaded first loses its ports when
	// ehci_run sets CONFIGFLAG.
	set_bit(USB_EHCI_LOADED, &usb_hcds_loaded);
	if (test_bit(USB_UHCI_LOADED, &usb_hcds_loaded) || test_bit(USB_OHCI_LOADED, &usb_hcds_loaded))
		printk(KERN_WARNING "Warning! ehci_hcd should always be loaded before uhci_hcd and ohci_hcd, not after\n");
	int retval = pci_register_driver(&ehci_pci_driver);
	if (retval < 0)
		clear_bit(USB_EHCI_LOADED, &usb_hcds_loaded);
	return retval;
}
device_initcall(ehci_hcd_init);

} // namespace

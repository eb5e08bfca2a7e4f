// The OHCI root hub: port status and features, the change bitmap with
// automatic stop of an idle bus, and root-hub suspend and resume.
#include "ohci.h"
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>

namespace {

// A read of all ones means the controller is gone.
u32 rh_read(struct ohci_hcd *ohci, unsigned int off, u32 must_be_zero)
{
	u32 temp;
	do {
		temp = ohci_readl(ohci, off);
		// This test has to come before the retry condition: all ones also sets the reserved bits,
		// and on an AMD-756 a vanished controller would keep the loop running forever.
		if (temp == ~0u) {
			ohci_to_hcd(ohci)->state = HC_STATE_HALT;
			return temp;
		}
		// The AMD-756 may show reserved bits set: read again.
	} while ((ohci->flags & OHCI_QUIRK_AMD756) && (temp & must_be_zero));
	return temp;
}

// Reaching the deadline exactly counts as passed, and the comparison stays right when jiffies
// wraps.
bool deadline_passed(unsigned long deadline) { return !time_before(jiffies, deadline); }

} // namespace

u32 roothub_a(struct ohci_hcd *ohci) { return rh_read(ohci, OHCI_RH_A, RH_A_MUST_BE_ZERO); }
u32 roothub_portstatus(struct ohci_hcd *ohci, int i)
{
	return rh_read(ohci, OHCI_RH_PORT0 + 4 * i, RH_PS_MUST_BE_ZERO);
}

// Writes bytes 0 to 10 whatever length it reports, so the buffer must hold at least 11. The length
// is 9 for up to 7 ports and 11 for 8 to 15, as the two bitmaps then need two bytes each.
void ohci_hub_descriptor(struct ohci_hcd *ohci, u8 *desc)
{
	u32 rh = roothub_a(ohci);
	unsigned int ports = ohci->num_ports;
	desc[0] = 9 + 2 * (ports / 8);
	desc[1] = USB_DT_HUB;
	desc[2] = ports;
	u16 temp = 0;
	if (rh & RH_A_NPS)
		temp |= 0x0002;
	if (rh & RH_A_PSM)
		temp |= 0x0001;
	// No over-current protection wins over the per-port reporting bit, which has no meaning
	// without it.
	if (rh & RH_A_NOCP)
		temp |= 0x0010;
	else if (rh & RH_A_OCPM)
		temp |= 0x0008;
	desc[3] = temp & 0xff;
	desc[4] = temp >> 8;
	// The register and the descriptor both count the power-good delay in units of 2 ms, so the
	// byte is copied unchanged.
	desc[5] = (u8)(rh >> 24);
	desc[6] = 0;
	// Fills both bitmaps with ones, then overwrites the removable-device part. With 7 ports or
	// fewer that part is byte 7 alone, and byte 8 stays 0xff as the power mask.
	memset(desc + 7, 0xff, 4);
	u32 b = ohci_readl(ohci, OHCI_RH_B);
	desc[7] = b & 0xff;
	if (ports > 7)
		desc[8] = (b >> 8) & 0xff;
}

namespace {

// The polling decision of hub_status_data; returns whether to keep polling.
bool rh_keep_polling(struct ohci_hcd *ohci, bool changed, bool any_connected, bool rhsc_status)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	bool rhsc_enable = ohci_readl(ohci, OHCI_INTRENABLE_REG) & OHCI_INTR_RHSC;
	struct device *rhdev = &hcd->self.root_hub->dev;
	bool may_wake = device_may_wakeup(rhdev);
	switch (ohci->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_OPER:
		// ohci_irq turned this interrupt off when a change arrived. It is enabled again only once
		// no change is left to report, and polling can then end.
		if (!rhsc_enable && !rhsc_status && !changed) {
			rhsc_enable = true;
			ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE_REG);
		}
		if (!ohci->autostop) {
			// With a device connected, or without permission to wake, the bus keeps running and is
			// polled only while the interrupt is off. Otherwise autostop is armed and the bus gets
			// one second to prove idle.
			if (any_connected || !may_wake)
				return !rhsc_enable;
			ohci->autostop = 1;
			ohci->next_statechange = jiffies + HZ;
			return true;
		}
		if (changed || any_connected) {
			ohci->autostop = 0;
			ohci->next_statechange = jiffies + msecs_to_jiffies(300);
			return true;
		}
		// An idle bus stops once it has been idle long enough.
		if (deadline_passed(ohci->next_statechange) && !ohci->ed_rm_list &&
		    !(ohci->hc_control & OHCI_SCHED_ENABLES)) {
			(void)ohci_rh_suspend(ohci, true);
			return !rhsc_enable;
		}
		return true;
	case OHCI_USB_SUSPEND:
	case OHCI_USB_RESUME:
		// An automatic stop is undone here directly, while a suspend that was asked for is resumed
		// through the hub code.
		if (changed) {
			if (ohci->autostop)
				(void)ohci_rh_resume(ohci);
			else
				usb_hcd_resume_root_hub(hcd);
			return true;
		}
		if (!ohci->autostop && !hcd->self.root_hub->do_remote_wakeup)
			return false;
		// From here the interrupt reports the next change, so polling can stop.
		if (!rhsc_enable && !rhsc_status) {
			ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE_REG);
			return false;
		}
		return !rhsc_enable;
	default:
		return true;
	}
}

} // namespace

// Fills the change bitmap and decides whether polling goes on. Returns the bitmap's length in
// bytes, or 0 when nothing changed or the hardware cannot be reached.
int ohci_hub_status_data(struct usb_hcd *hcd, char *buf)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	irqsave_guard guard(ohci->lock);
	if (!hardware_reachable(hcd))
		return 0;
	if (ohci->flags & OHCI_QUIRK_AMD756) {
		u32 ndp = roothub_a(ohci) & RH_A_NDP;
		if (ndp > 15) {
			dev_printk(KERN_WARNING, ohci_dev(ohci), "bogus NDP, rereads as NDP=%d\n",
				   ohci_readl(ohci, OHCI_RH_A) & RH_A_NDP);
			return 0;
		}
	}
	buf[0] = (ohci_readl(ohci, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) ? 1 : 0;
	int length = 1;
	if (ohci->num_ports > 7) {
		buf[1] = 0;
		length++;
	}
	// Cleared before the ports are read, so a change arriving during the scan sets the bit anew
	// instead of being lost. If it reads back set, rh_keep_polling does not take the bus for
	// quiet.
	ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRSTATUS_REG);
	bool rhsc_status = ohci_readl(ohci, OHCI_INTRSTATUS_REG) & OHCI_INTR_RHSC;
	bool changed = buf[0], any_connected = false;
	for (int i = 0; i < ohci->num_ports; i++) {
		u32 status = roothub_portstatus(ohci, i);
		any_connected |= status & RH_PS_CCS;
		if (status & RH_PS_CHANGES) {
			changed = true;
			// Bit 0 belongs to the hub itself, so ports start at bit 1: index 6 is bit 7 of the
			// first byte and index 7 is bit 0 of the second.
			if (i < 7)
				buf[0] |= 1 << (i + 1);
			else
				buf[1] |= 1 << (i - 7);
		}
	}
	hcd->poll_root_hub = rh_keep_polling(ohci, changed, any_connected, rhsc_status);
	return changed ? length : 0;
}

namespace {

// Starts reset signalling, twice if needed, for at least 10 frames.
int root_port_reset(struct ohci_hcd *ohci, unsigned int port)
{
	unsigned int reg = OHCI_RH_PORT0 + 4 * port;
	// The frame counter advances once per millisecond, so this marks a point about 10 ms ahead, in
	// 16 bits that may wrap.
	u16 reset_done = (u16)ohci_readl(ohci, OHCI_FMNUMBER) + 10;
	for (int round = 0; round < 2; round++) {
		u32 temp = 0;
		int limit;
		// Waits up to 20 * 500 us = 10 ms for a reset already in progress to end. A port still
		// busy after that ends the loop.
		for (limit = 20; limit > 0; limit--) {
			temp = ohci_readl(ohci, reg);
			if (temp == ~0u)
				return -ESHUTDOWN;
			if (!(temp & RH_PS_PRS))
				break;
			udelay(500);
		}
		if (!limit)
			break;
		if (!(temp & RH_PS_CCS)) // disconnected during the reset
			break;
		if (temp & RH_PS_PRSC)
			ohci_writel(ohci, RH_PS_PRSC, reg);
		ohci_writel(ohci, RH_PS_PRS, reg);
		// The sleep needs the lock released, so port and controller state may change meanwhile;
		// the next round reads the port again.
		spin_unlock_irq(&ohci->lock);
		msleep(10);
		spin_lock_irq(&ohci->lock);
		u16 now = (u16)ohci_readl(ohci, OHCI_FMNUMBER);
		// The signed difference survives the wrap: for a target of 0xfffe and a current frame of
		// 0x0003 it is 5, so the time is up.
		if ((s16)(now - reset_done) >= 0)
			break;
	}
	return 0;
}

int port_feature(struct ohci_hcd *ohci, bool set, u16 wValue, unsigned int port)
{
	u32 temp;
	if (set) {
		switch (wValue) {
		case USB_PORT_FEAT_SUSPEND:
			temp = RH_PS_PSS;
			break;
		case USB_PORT_FEAT_POWER:
			temp = RH_PS_PPS;
			break;
		case USB_PORT_FEAT_RESET:
			return root_port_reset(ohci, port);
		default:
			return -EPIPE;
		}
	} else {
		// Written bits act as commands here, not as the status they show when read: the CCS bit
		// disables the port, for example. Zero bits do nothing, so one bit is written alone.
		switch (wValue) {
		case USB_PORT_FEAT_ENABLE:
			temp = RH_PS_CCS;
			break;
		case USB_PORT_FEAT_SUSPEND:
			temp = RH_PS_POCI; // resume the port
			break;
		case USB_PORT_FEAT_POWER:
			temp = RH_PS_LSDA; // power off
			break;
		case USB_PORT_FEAT_C_CONNECTION:
		case USB_PORT_FEAT_C_ENABLE:
		case USB_PORT_FEAT_C_SUSPEND:
		case USB_PORT_FEAT_C_OVER_CURRENT:
		case USB_PORT_FEAT_C_RESET:
			// The change features are numbered like their register bits: C_CONNECTION is 16 and
			// gives 0x10000. Writing a one clears the change.
			temp = 1u << wValue;
			break;
		default:
			return -EPIPE;
		}
	}
	ohci_writel(ohci, temp, OHCI_RH_PORT0 + 4 * port);
	return 0;
}

void put_le32(char *buf, u32 v)
{
	// Stores the bytes in USB order whatever the CPU's order or the buffer's alignment: 0x00010100
	// becomes 00 01 01 00.
	for (int i = 0; i < 4; i++)
		buf[i] = (char)(v >> (8 * i));
}

} // namespace

int ohci_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	irqsave_guard guard(ohci->lock);
	if (!hardware_reachable(hcd))
		return -ESHUTDOWN;
	switch (typeReq) {
	case ClearHubFeature:
		if (wValue == C_HUB_OVER_CURRENT)
			ohci_writel(ohci, RH_HS_OCIC, OHCI_RH_STATUS);
		else if (wValue != C_HUB_LOCAL_POWER)
			return -EPIPE;
		return 0;
	case SetHubFeature:
		return wValue == C_HUB_LOCAL_POWER || wValue == C_HUB_OVER_CURRENT ? 0 : -EPIPE;
	case GetHubStatus: // the framework's buffer holds any of these replies
		// Bits 15 and 31 are the controller's own remote-wakeup controls and have no place in a
		// hub status reply.
		put_le32(buf, ohci_readl(ohci, OHCI_RH_STATUS) & 0x7fff7fff);
		return 0;
	case GetHubDescriptor:
		ohci_hub_descriptor(ohci, reinterpret_cast<u8 *>(buf));
		return 0;
	case GetPortStatus:
		// Ports are numbered from 1 in requests and from 0 in the register helpers. Zero and
		// numbers past the last port stall the request.
		if (!wIndex || wIndex > ohci->num_ports)
			return -EPIPE;
		put_le32(buf, roothub_portstatus(ohci, wIndex - 1));
		return 0;
	case ClearPortFeature:
	case SetPortFeature:
		if (!wIndex || wIndex > ohci->num_ports)
			return -EPIPE;
		return port_feature(ohci, typeReq == SetPortFeature, wValue, wIndex - 1);
	default:
		return -EPIPE;
	}
}

// Called with the lock held; drops it around its sleep.
int ohci_rh_suspend(struct ohci_hcd *ohci, bool autostop)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL_REG);
	switch (ohci->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_RESUME:
		ohci->hc_control &= ~OHCI_CTRL_HCFS;
		ohci->hc_control |= OHCI_USB_RESET;
		ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
		(void)ohci_readl(ohci, OHCI_CONTROL_REG);
		return -EBUSY;
	case OHCI_USB_RESET:
		return -EBUSY;
	case OHCI_USB_SUSPEND:
		// A bus that is really suspended needs nothing more. An automatically stopped one goes on,
		// so that its wakeup settings and autostop flag become those of a requested suspend.
		if (!ohci->autostop)
			return 0;
		break;
	default:
		break;
	}
	// The list enables take effect at a frame boundary, so the sleep gives the controller time to
	// finish the current frame and write back completed TDs. An automatic stop must not sleep and
	// is chosen only with the lists already off.
	if (!autostop && (ohci->hc_control & OHCI_SCHED_ENABLES)) {
		ohci->hc_control &= ~OHCI_SCHED_ENABLES;
		ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
		ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL_REG);
		ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS_REG);
		ohci->autostop = 0;
		spin_unlock_irq(&ohci->lock);
		msleep(8);
		spin_lock_irq(&ohci->lock);
	}
	// Finished and unlinked transfers are collected now, because no more frames will run to drive
	// them once the bus is suspended.
	ohci_dl_done_list(ohci);
	ohci_finish_unlinks(ohci, ohci_frame_no(ohci));
	if (autostop || hcd->self.root_hub->do_remote_wakeup)
		ohci->hc_control |= OHCI_CTRL_RWE;
	else {
		ohci_writel(ohci, OHCI_INTR_RHSC | OHCI_INTR_RD, OHCI_INTRDISABLE_REG);
		ohci->hc_control &= ~OHCI_CTRL_RWE;
	}
	ohci->hc_control &= ~OHCI_CTRL_HCFS;
	ohci->hc_control |= OHCI_USB_SUSPEND;
	ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
	(void)ohci_readl(ohci, OHCI_CONTROL_REG);
	if (!autostop) {
		// ohci_bus_resume looks at this time and sleeps before resuming a bus suspended less than
		// 5 ms ago.
		ohci->next_statechange = jiffies + msecs_to_jiffies(5);
		ohci->autostop = 0;
	}
	return 0;
}

namespace {

// Brings the lists and the periodic schedule back after a resume.
void rh_resume_schedules(struct ohci_hcd *ohci)
{
	u32 temp = 0;
	if (ohci->ed_rm_list)
		return;
	if (ohci->ed_controltail) {
		// Only the tail is stored, so the head is found by following ed_prev back to the ED that
		// has none.
		struct ed *head = ohci->ed_controltail;
		while (head->ed_prev)
			head = head->ed_prev;
		ohci_writel(ohci, (u32)head->dma, OHCI_ED_CONTROLHEAD);
		temp |= OHCI_CTRL_CLE;
	}
	if (ohci->ed_bulktail) {
		struct ed *head = ohci->ed_bulktail;
		while (head->ed_prev)
			head = head->ed_prev;
		ohci_writel(ohci, (u32)head->dma, OHCI_ED_BULKHEAD);
		temp |= OHCI_CTRL_BLE;
	}
	struct usb_bus *bus = &ohci_to_hcd(ohci)->self;
	if (bus->bandwidth_int_reqs || bus->bandwidth_isoc_reqs)
		temp |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
	if (temp) {
		ohci->hc_control |= temp;
		ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
		// Enabling a list is not enough: the controller skips the control and bulk lists until it
		// is told that they hold work.
		u32 cmd = (temp & OHCI_CTRL_CLE ? OHCI_CLF : 0) | (temp & OHCI_CTRL_BLE ? OHCI_BLF : 0);
		if (cmd)
			ohci_writel(ohci, cmd, OHCI_CMDSTATUS_REG);
		(void)ohci_readl(ohci, OHCI_CONTROL_REG);
	}
}

// A controller that lost its state: started again from scratch.
int rh_resume_power_lost(struct ohci_hcd *ohci)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	// ohci_init may sleep and ohci_restart takes the lock itself, so it is released here and taken
	// again for the caller. The core is told of the power loss even when the restart failed.
	spin_unlock_irq(&ohci->lock);
	int status = ohci_init(ohci);
	if (!status)
		status = ohci_restart(ohci);
	usb_root_hub_lost_power(hcd->self.root_hub);
	spin_lock_irq(&ohci->lock);
	return status;
}

} // namespace

// Called with the lock held; drops it around its sleeps.
int ohci_rh_resume(struct ohci_hcd *ohci)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	bool autostopped = ohci->autostop;
	ohci->autostop = 0;
	ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL_REG);
	// Enabled lists or firmware routing mean this is no longer the controller that was suspended.
	// Outside a resume it is simply running already; during one its state counts as lost.
	if (ohci->hc_control & (OHCI_CTRL_IR_BIT | OHCI_SCHED_ENABLES)) {
		if (hcd->state != HC_STATE_RESUMING)
			return 0; // a duplicate resume
		return autostopped ? -EBUSY : rh_resume_power_lost(ohci);
	}
	switch (ohci->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_SUSPEND:
		ohci->hc_control &= ~(OHCI_CTRL_HCFS | OHCI_SCHED_ENABLES);
		ohci->hc_control |= OHCI_USB_RESUME;
		ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
		(void)ohci_readl(ohci, OHCI_CONTROL_REG);
		break;
	case OHCI_USB_RESUME:
		break;
	default:
		return autostopped ? -EBUSY : rh_resume_power_lost(ohci);
	}
	// An automatically stopped controller kept its registers, and the caller may be the interrupt
	// handler, so the whole block with its sleep is skipped and the lock stays held.
	if (!autostopped) {
		spin_unlock_irq(&ohci->lock);
		// Devices need at least 20 ms of resume signalling; this leaves a margin.
		msleep(33);
		u32 temp = ohci_readl(ohci, OHCI_CONTROL_REG);
		if ((temp & OHCI_CTRL_HCFS) != OHCI_USB_RESUME) {
			dev_printk(KERN_ERR, ohci_dev(ohci), "controller won't resume\n");
			spin_lock_irq(&ohci->lock);
			return -EBUSY;
		}
		// The old list pointers are cleared before the bus runs again; rh_resume_schedules loads
		// the control and bulk heads afresh below.
		ohci_writel(ohci, 0, OHCI_ED_CONTROLHEAD);
		ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
		ohci_writel(ohci, 0, OHCI_ED_BULKHEAD);
		ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
		ohci_writel(ohci, 0, OHCI_ED_PERIODCURRENT);
		ohci_writel(ohci, (u32)ohci->hcca_dma, OHCI_HCCA_REG);
		u32 fit = ohci_readl(ohci, OHCI_FMINTERVAL) & (1u << 31);
		ohci_writel(ohci, (fit ^ (1u << 31)) | ohci->fminterval, OHCI_FMINTERVAL);
		ohci_writel(ohci, ((9 * (ohci->fminterval & 0x3fff)) / 10) & 0x3fff, OHCI_PERIODICSTART);
	}
	// Start-of-frame is needed only if unlinks are pending, since they are completed from the
	// interrupt of a later frame.
	ohci_writel(ohci, OHCI_INTR_INIT | (ohci->ed_rm_list ? OHCI_INTR_SF : 0), OHCI_INTRENABLE_REG);
	ohci_writel(ohci, OHCI_USB_OPER, OHCI_CONTROL_REG);
	(void)ohci_readl(ohci, OHCI_CONTROL_REG);
	if (!autostopped)
		msleep(3);
	ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_CTRL_CBSR | OHCI_USB_OPER;
	ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
	(void)ohci_readl(ohci, OHCI_CONTROL_REG);
	if (!autostopped) {
		// Devices get 10 ms to recover after a resume before the lists are enabled and traffic
		// reaches them.
		msleep(10);
		spin_lock_irq(&ohci->lock);
	}
	ohci->next_statechange = jiffies + msecs_to_jiffies(300);
	rh_resume_schedules(ohci);
	return 0;
}

int ohci_bus_suspend(struct usb_hcd *hcd)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	irqsave_guard guard(ohci->lock);
	if (!hardware_reachable(hcd))
		return -ESHUTDOWN;
	return ohci_rh_suspend(ohci, false);
}

int ohci_bus_resume(struct usb_hcd *hcd)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	if (time_before(jiffies, ohci->next_statechange))
		msleep(5);
	int rc;
	{
		irqsave_guard guard(ohci->lock);
		rc = hardware_reachable(hcd) ? ohci_rh_resume(ohci) : -ESHUTDOWN;
	}
	// The poll ends up in ohci_hub_status_data, which takes the lock itself, so the guard's scope
	// has to end first.
	if (rc == 0)
		usb_hcd_poll_rh_status(hcd);
	return rc;
}

// The EHCI root hub: port status and features as hub-class requests, the
// hand-over of full- and low-speed devices to the companion controllers,
// and bus suspend and resume.
#include "ehci.h"
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>

namespace {

// The comparison goes through time_before, so it still holds when jiffies wraps round; a deadline
// equal to the present jiffies counts as passed.
bool deadline_passed(unsigned long deadline) { return !time_before(jiffies, deadline); }

// Gives a port to the companion (new_owner PORT_OWNER) or takes it back;
// a port must be disabled before the owner bit moves, so it may take
// more than one try.
void set_owner(struct ehci_hcd *ehci, int portnum, u32 new_owner)
{
	for (int attempt = 4; attempt > 0; --attempt) {
		{
			// The lock covers one read-modify-write and is released before the sleep, so each try
			// starts from a newly read register. Because of that sleep, callers must not hold
			// ehci->lock.
			irqsave_guard guard(ehci->lock);
			u32 port_status = ehci_readl(ehci, portsc_off(portnum));
			// Nothing is left to do once the owner bit has the wanted value, or when the port is
			// neither owned nor connected. Setting attempt to 0 ends the loop and skips the msleep
			// as well.
			if ((port_status & PORT_OWNER) == new_owner || !(port_status & (PORT_OWNER | PORT_CONNECT)))
				attempt = 0;
			else {
				port_status ^= PORT_OWNER;
				// The bits in PORT_RWC_BITS are cleared by writing 1 to them. Writing back a value
				// as it was read would wipe out changes not yet reported, so port writes in this
				// driver mask them first.
				port_status &= ~(PORT_PE | PORT_RWC_BITS);
				ehci_writel(ehci, port_status, portsc_off(portnum));
			}
		}
		if (attempt > 1)
			msleep(5);
	}
}

void ehci_hub_descriptor(struct ehci_hcd *ehci, u8 *desc)
{
	unsigned int ports = HCS_N_PORTS(ehci->hcs_params);
	// Each bitmap has one bit per port plus a reserved bit 0. Seven ports fit in 1 byte, for a
	// length of 9; eight ports need 2 bytes, for a length of 11.
	unsigned int bytes = 1 + ports / 8;
	u16 characteristics = 0x0008 | (HCS_PPC(ehci->hcs_params) ? 0x0001 : 0x0002);
	desc[0] = 7 + 2 * bytes;
	desc[1] = USB_DT_HUB;
	desc[2] = ports;
	desc[3] = characteristics & 0xff;
	desc[4] = characteristics >> 8;
	desc[5] = 10; // 20 ms from power-on to power-good
	desc[6] = 0;
	memset(desc + 7, 0, bytes);	     // all removable
	memset(desc + 7 + bytes, 0xff, bytes); // the old power-control mask
}

// After a finished reset: a connected port left disabled holds a full-
// speed device, which the companion takes (there is none with a TDI TT).
u32 check_reset_complete(struct ehci_hcd *ehci, int index, u32 port_status)
{
	if (!(port_status & PORT_CONNECT) || (port_status & PORT_PE) || ehci->is_tdi_rh_tt)
		return port_status;
	port_status |= PORT_OWNER;
	port_status &= ~PORT_RWC_BITS;
	ehci_writel(ehci, port_status, portsc_off(index));
	// The caller goes on with this value, not with another register read. The change bits are
	// masked out of it, which loses nothing because get_port_status collected them earlier.
	return port_status;
}

// Runs under the lock taken by ehci_hub_control, with index counted from 0. Each case builds its
// write from the one snapshot in temp, with the change bits masked, so a request acknowledges at
// most the change it names.
int clear_port_feature(struct ehci_hcd *ehci, u16 wValue, int index)
{
	unsigned int reg = portsc_off(index);
	u32 temp = ehci_readl(ehci, reg);
	// The change bits are cleared even on a port the companion owns.
	switch (wValue) {
	case USB_PORT_FEAT_ENABLE:
		ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_PE), reg);
		break;
	case USB_PORT_FEAT_C_ENABLE:
		// With PORT_CSC and PORT_PEC both set, this write clears PORT_PEC alone; PORT_CSC is
		// written as 0 and stays pending for its own request.
		ehci_writel(ehci, (temp & ~PORT_RWC_BITS) | PORT_PEC, reg);
		break;
	case USB_PORT_FEAT_SUSPEND:
		if (temp & PORT_RESET)
			return -EPIPE;
		// Resuming a port that is not suspended succeeds without touching the hardware.
		if (ehci->no_selective_suspend || !(temp & PORT_SUSPEND))
			break;
		if (!(temp & PORT_PE))
			return -EPIPE;
		temp &= ~(PORT_RWC_BITS | PORT_WAKE_BITS);
		// This only starts the resume signal. It is ended by finish_resume, on the first
		// GetPortStatus after the 20 ms noted in reset_done.
		ehci_writel(ehci, temp | PORT_RESUME, reg);
		ehci->reset_done[index] = jiffies + msecs_to_jiffies(20);
		break;
	case USB_PORT_FEAT_C_SUSPEND:
		// The port register has no change bit for a finished resume, so this one is kept in
		// software: finish_resume sets it and this request clears it.
		clear_bit(index, &ehci->port_c_suspend);
		break;
	case USB_PORT_FEAT_POWER:
		if (HCS_PPC(ehci->hcs_params))
			ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_POWER), reg);
		break;
	case USB_PORT_FEAT_C_CONNECTION:
		ehci_writel(ehci, (temp & ~PORT_RWC_BITS) | PORT_CSC, reg);
		break;
	case USB_PORT_FEAT_C_OVER_CURRENT:
		ehci_writel(ehci, (temp & ~PORT_RWC_BITS) | PORT_OCC, reg);
		break;
	case USB_PORT_FEAT_C_RESET: // GetPortStatus finishes resets
		break;
	default:
		return -EPIPE;
	}
	(void)ehci_readl(ehci, EHCI_USBCMD); // flush the posted write
	return 0;
}

int set_port_feature(struct ehci_hcd *ehci, u16 wValue, int index, unsigned int selector)
{
	unsigned int reg = portsc_off(index);
	u32 temp = ehci_readl(ehci, reg);
	// The owner test comes before the switch, so on a port the companion holds every feature, even
	// an unknown one, reports success and changes nothing.
	if (temp & PORT_OWNER)
		return 0;
	temp &= ~PORT_RWC_BITS;
	switch (wValue) {
	case USB_PORT_FEAT_SUSPEND:
		if (ehci->no_selective_suspend)
			break;
		if (!(temp & PORT_PE) || (temp & PORT_RESET))
			return -EPIPE;
		ehci_writel(ehci, temp | PORT_SUSPEND, reg);
		break;
	case USB_PORT_FEAT_POWER:
		if (HCS_PPC(ehci->hcs_params))
			ehci_writel(ehci, temp | PORT_POWER, reg);
		break;
	case USB_PORT_FEAT_RESET:
		// Reset and resume share reset_done[index] as their deadline; a reset started now would
		// overwrite that of the running resume.
		if (temp & PORT_RESUME)
			return -EPIPE;
		// Line state K on a connected port: a low-speed device, for the companion.
		if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT && !ehci->is_tdi_rh_tt && PORT_USB11(temp))
			temp |= PORT_OWNER;
		else {
			temp |= PORT_RESET;
			// EHCI wants the enable bit written as 0 together with the reset bit; the controller
			// enables the port itself if a high-speed device answers. The reset runs until
			// get_port_status ends it, 50 ms or more from now.
			temp &= ~PORT_PE;
			ehci->reset_done[index] = jiffies + msecs_to_jiffies(50);
		}
		ehci_writel(ehci, temp, reg);
		break;
	case USB_PORT_FEAT_TEST:
		if (!selector || selector > 5)
			return -EPIPE;
		// Port test mode requires a halted controller, so the schedules are stopped first, then
		// the controller, and the selector is written last.
		ehci_quiesce(ehci);
		(void)ehci_halt(ehci);
		ehci_writel(ehci, temp | selector << 16, reg);
		break;
	default:
		return -EPIPE;
	}
	(void)ehci_readl(ehci, EHCI_USBCMD);
	return 0;
}

// Finishes a resume whose 20 ms have passed; -EPIPE if it would not end.
int finish_resume(struct ehci_hcd *ehci, int index, u32 *temp)
{
	unsigned int reg = portsc_off(index);
	if (!ehci->reset_done[index]) { // remote wake-up: signal for 20 ms
		ehci->reset_done[index] = jiffies + msecs_to_jiffies(20);
		// Nothing waits here: the root-hub timer is set to the same deadline. Until then
		// PORT_RESUME stays set in *temp and the port is still reported as suspended.
		mod_timer(&ehci_to_hcd(ehci)->rh_timer, ehci->reset_done[index]);
		return 0;
	}
	if (!deadline_passed(ehci->reset_done[index]))
		return 0;
	set_bit(index, &ehci->port_c_suspend);
	ehci->reset_done[index] = 0;
	u32 now = ehci_readl(ehci, reg);
	ehci_writel(ehci, now & ~(PORT_RWC_BITS | PORT_RESUME), reg);
	if (int retval = handshake(ehci, reg, PORT_RESUME, 0, 2000); retval) {
		dev_printk(KERN_ERR, ehci_dev(ehci), "port %d resume error %d\n", index + 1, retval);
		return -EPIPE;
	}
	*temp &= ~(PORT_SUSPEND | PORT_RESUME | 3u << 10);
	return 0;
}

// GetPortStatus: the port's status and change words, finishing a reset or
// resume whose time is up.
int get_port_status(struct ehci_hcd *ehci, int index, u8 *buf)
{
	unsigned int reg = portsc_off(index);
	u32 status = 0;
	u32 temp = ehci_readl(ehci, reg);
	// The change bits are taken from the first read, before the resume, reset and companion steps
	// below alter or replace temp.
	if (temp & PORT_CSC)
		status |= 1u << USB_PORT_FEAT_C_CONNECTION;
	if (temp & PORT_PEC)
		status |= 1u << USB_PORT_FEAT_C_ENABLE;
	if ((temp & PORT_OCC) && !ehci_ignore_oc) {
		status |= 1u << USB_PORT_FEAT_C_OVER_CURRENT;
		if (HCS_PPC(ehci->hcs_params)) // a hub drops power on over-current
			ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_POWER), reg);
	}
	if (temp & PORT_RESUME)
		if (finish_resume(ehci, index, &temp))
			return -EPIPE;
	// Before the deadline the port is just reported as in reset. Afterwards software must clear
	// PORT_RESET and wait for it to read 0; only then does PORT_PE tell whether a high-speed
	// device was found, hence the new read for check_reset_complete.
	if ((temp & PORT_RESET) && deadline_passed(ehci->reset_done[index])) {
		status |= 1u << USB_PORT_FEAT_C_RESET;
		ehci->reset_done[index] = 0;
		ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_RESET), reg);
		if (int retval = handshake(ehci, reg, PORT_RESET, 0, 750); retval) {
			dev_printk(KERN_ERR, ehci_dev(ehci), "port %d reset error %d\n", index + 1, retval);
			return -EPIPE;
		}
		temp = check_reset_complete(ehci, index, ehci_readl(ehci, reg));
	}
	// reset_done must be 0 when neither operation is running: finish_resume takes a nonzero value
	// for a resume already being timed, and ehci_bus_suspend can refuse with -EBUSY because of it.
	if (!(temp & (PORT_RESUME | PORT_RESET)))
		ehci->reset_done[index] = 0;
	// A port dedicated through ehci_companion_store is handed over once a device is connected. The
	// register is read again so that the status shows what the controller accepted.
	if ((temp & PORT_CONNECT) && test_bit(index, &ehci->companion_ports)) {
		temp &= ~PORT_RWC_BITS;
		temp |= PORT_OWNER;
		ehci_writel(ehci, temp, reg);
		temp = ehci_readl(ehci, reg);
	}
	if (temp & PORT_CONNECT) {
		status |= 1u << USB_PORT_FEAT_CONNECTION;
		// Without the built-in TT, slower devices go to the companion, so a connection is reported
		// as high speed. With it, bits 26 and 27 decide: 1 is low speed, 2 is high speed, and
		// other values set neither flag, which means full speed.
		if (!ehci->is_tdi_rh_tt)
			status |= 1u << USB_PORT_FEAT_HIGHSPEED;
		else if (((temp >> 26) & 3) == 1)
			status |= 1u << USB_PORT_FEAT_LOWSPEED;
		else if (((temp >> 26) & 3) == 2)
			status |= 1u << USB_PORT_FEAT_HIGHSPEED;
	}
	if (temp & PORT_PE)
		status |= 1u << USB_PORT_FEAT_ENABLE;
	if (temp & (PORT_SUSPEND | PORT_RESUME))
		status |= 1u << USB_PORT_FEAT_SUSPEND;
	if (temp & PORT_OC)
		status |= 1u << USB_PORT_FEAT_OVER_CURRENT;
	if (temp & PORT_RESET)
		status |= 1u << USB_PORT_FEAT_RESET;
	if (temp & PORT_POWER)
		status |= 1u << USB_PORT_FEAT_POWER;
	if (test_bit(index, &ehci->port_c_suspend))
		status |= 1u << USB_PORT_FEAT_C_SUSPEND;
	// Stored low byte first on any CPU: buf[0] and buf[1] carry the status word, buf[2] and buf[3]
	// the change word.
	for (int i = 0; i < 4; i++)
		buf[i] = (u8)(status >> (8 * i));
	return 0;
}

} // namespace

// Returns the length of the change bitmap, or 0 if no port needs attention. It only reads the
// ports, so a change is reported again on each poll until a ClearPortFeature request acknowledges
// it.
int ehci_hub_status_data(struct usb_hcd *hcd, char *buf)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (!HC_IS_RUNNING(hcd->state))
		return 0;
	unsigned int ports = HCS_N_PORTS(ehci->hcs_params);
	int retval = ports > 7 ? 2 : 1;
	buf[0] = 0;
	if (ports > 7)
		buf[1] = 0;
	u32 mask = PORT_CSC | PORT_PEC | (ehci_ignore_oc ? 0 : PORT_OCC);
	bool changed = false;
	irqsave_guard guard(ehci->lock);
	// Ports the companion owns report too: a device moved there by hand
	// must be seen to leave.
	for (unsigned int i = 0; i < ports; i++) {
		u32 temp = ehci_readl(ehci, portsc_off(i));
		if ((temp & mask) || ((temp & PORT_RESUME) && deadline_passed(ehci->reset_done[i]))) {
			// Bit 0 of the bitmap stands for the hub itself, so ports are shifted by one: index 6
			// is bit 7 of buf[0], and index 7 is bit 0 of buf[1].
			if (i < 7)
				buf[0] |= 1 << (i + 1);
			else
				buf[1] |= 1 << (i - 7);
			changed = true;
		}
	}
	return changed ? retval : 0;
}

int ehci_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	int ports = HCS_N_PORTS(ehci->hcs_params);
	unsigned int selector = wIndex >> 8;
	int port = wIndex & 0xff;
	// Held for the whole request. The helpers called below count on it and therefore must not
	// sleep or take the lock themselves.
	irqsave_guard guard(ehci->lock);
	switch (typeReq) {
	case ClearHubFeature:
	case SetHubFeature:
		return wValue == C_HUB_LOCAL_POWER || wValue == C_HUB_OVER_CURRENT ? 0 : -EPIPE;
	case GetHubDescriptor: // the framework's buffer holds any of these replies
		ehci_hub_descriptor(ehci, reinterpret_cast<u8 *>(buf));
		return 0;
	case GetHubStatus:
		memset(buf, 0, 4);
		return 0;
	case ClearPortFeature:
		if (!wIndex || wIndex > ports)
			return -EPIPE;
		return clear_port_feature(ehci, wValue, wIndex - 1);
	case GetPortStatus:
		if (!wIndex || wIndex > ports)
			return -EPIPE;
		return get_port_status(ehci, wIndex - 1, reinterpret_cast<u8 *>(buf));
	case SetPortFeature:
		// The high byte of wIndex carries the test selector here, so only the low byte is checked
		// as the port: 0x0402 means port 2 with selector 4. The helpers get the port counted from
		// 0.
		if (!port || port > ports)
			return -EPIPE;
		return set_port_feature(ehci, wValue, port - 1, selector);
	default:
		return -EPIPE;
	}
}

void ehci_relinquish_port(struct usb_hcd *hcd, int portnum)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (ehci->is_tdi_rh_tt)
		return;
	set_owner(ehci, --portnum, PORT_OWNER);
}

int ehci_port_handed_over(struct usb_hcd *hcd, int portnum)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (ehci->is_tdi_rh_tt || portnum < 1 || portnum > (int)HCS_N_PORTS(ehci->hcs_params))
		return 0;
	return !!(ehci_readl(ehci, portsc_off(portnum - 1)) & PORT_OWNER);
}

// "companion": a positive port number dedicates the port to the
// companion controller, a negative one gives it back.
int ehci_companion_store(struct ehci_hcd *ehci, const char *buf)
{
	char *end;
	long portnum = simple_strtol(buf, &end, 10);
	// A trailing newline is accepted: "-2\n" gives port 2 back to EHCI, while an empty string or
	// "2x" is -EINVAL. Zero parses but fails the range check with -ENOENT.
	if (end == buf || (*end && *end != '\n'))
		return -EINVAL;
	u32 new_owner = PORT_OWNER;
	if (portnum < 0) {
		portnum = -portnum;
		new_owner = 0;
	}
	if (portnum <= 0 || portnum > (long)HCS_N_PORTS(ehci->hcs_params))
		return -ENOENT;
	portnum--;
	// The bit changes before the owner does. If it were still set while a port is being taken
	// back, a GetPortStatus in between would hand the port over again.
	if (new_owner)
		set_bit(portnum, &ehci->companion_ports);
	else
		clear_bit(portnum, &ehci->companion_ports);
	set_owner(ehci, portnum, new_owner);
	return 0;
}

namespace {

// Suspends every enabled port and sets the wake-up bits as wanted;
// returns whether any port was suspended.
bool suspend_ports(struct ehci_hcd *ehci, bool wakeup)
{
	bool any = false;
	// Both maps are rebuilt on each suspend. ehci_bus_resume wakes only ports in bus_suspended, so
	// a port that was already suspended stays so; hand_back_owned_ports works from owned_ports.
	ehci->bus_suspended = 0;
	ehci->owned_ports = 0;
	for (int port = HCS_N_PORTS(ehci->hcs_params); port-- > 0;) {
		unsigned int reg = portsc_off(port);
		u32 t1 = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
		u32 t2 = t1;
		if (t1 & PORT_OWNER)
			set_bit(port, &ehci->owned_ports);
		else if ((t1 & PORT_PE) && !(t1 & PORT_SUSPEND)) {
			t2 |= PORT_SUSPEND;
			set_bit(port, &ehci->bus_suspended);
			any = true;
		}
		if (wakeup)
			t2 |= PORT_WAKE_BITS;
		else
			t2 &= ~PORT_WAKE_BITS;
		if (t1 != t2)
			ehci_writel(ehci, t2, reg);
	}
	return any;
}

} // namespace

int ehci_bus_suspend(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (time_before(jiffies, ehci->next_statechange))
		msleep(5);
	// The timers are stopped before the lock is taken, since del_timer_sync waits for a running
	// handler, and that wait would never end if the handler needed the lock held here.
	del_timer_sync(&ehci->watchdog);
	del_timer_sync(&ehci->iaa_watchdog);
	bool wakeup = device_may_wakeup(&hcd->self.root_hub->dev);

	irqsave_guard guard(ehci->lock);
	if (wakeup)
		for (int port = HCS_N_PORTS(ehci->hcs_params); port-- > 0;)
			if (ehci->reset_done[port])
				return -EBUSY; // a port is resuming or resetting
	if (HC_IS_RUNNING(hcd->state)) {
		ehci_quiesce(ehci);
		hcd->state = HC_STATE_QUIESCING;
	}
	// Saved before the halt, because ehci_bus_resume writes this value back to start the
	// controller again.
	ehci->command = ehci_readl(ehci, EHCI_USBCMD);
	ehci_work(ehci);
	if (suspend_ports(ehci, wakeup))
		udelay(150);
	(void)ehci_halt(ehci);
	hcd->state = HC_STATE_SUSPENDED;
	if (ehci->reclaim)
		end_unlink_async(ehci);
	// Without wake-up the port-change interrupt stays masked, so plugging in a device does not
	// interrupt while the bus is suspended.
	ehci_writel(ehci, wakeup ? INTR_MASK : INTR_MASK & ~STS_PCD, EHCI_USBINTR);
	(void)ehci_readl(ehci, EHCI_USBINTR);
	ehci->next_statechange = jiffies + msecs_to_jiffies(10);
	return 0;
}

namespace {

// Ports the companion owned before the suspend: reset those EHCI took
// back, so the companion sees them again.
void hand_back_owned_ports(struct ehci_hcd *ehci)
{
	if (!ehci->owned_ports)
		return;
	msleep(20);
	unsigned long resets = 0;
	for (int port = HCS_N_PORTS(ehci->hcs_params); port-- > 0;) {
		if (!test_bit(port, &ehci->owned_ports))
			continue;
		irqsave_guard guard(ehci->lock);
		u32 status = ehci_readl(ehci, portsc_off(port));
		if (status & PORT_OWNER)
			clear_bit(port, &ehci->owned_ports);
		else if (test_bit(port, &ehci->companion_ports))
			ehci_writel(ehci, status & ~(PORT_RWC_BITS | PORT_PE), portsc_off(port));
		else {
			// ehci_hub_control takes ehci->lock itself, so it has to be released first.
			guard.unlock();
			(void)ehci_hub_control(ehci_to_hcd(ehci), SetPortFeature, USB_PORT_FEAT_RESET, port + 1,
					       nullptr, 0);
			set_bit(port, &resets);
		}
	}
	if (resets) {
		// Longer than the 50 ms that set_port_feature allows a reset, so the GetPortStatus below
		// finds the deadline passed, ends the reset and lets check_reset_complete move the port.
		msleep(90);
		for (int port = HCS_N_PORTS(ehci->hcs_params); port-- > 0;) {
			if (!test_bit(port, &resets))
				continue;
			u8 buf[4];
			(void)ehci_hub_control(ehci_to_hcd(ehci), GetPortStatus, 0, port + 1,
					       reinterpret_cast<char *>(buf), 4);
			irqsave_guard guard(ehci->lock);
			u32 status = ehci_readl(ehci, portsc_off(port));
			// After a successful hand-over the connect change is acknowledged on the EHCI side;
			// otherwise the port is disabled and does not stay enabled under EHCI.
			if (status & PORT_OWNER)
				ehci_writel(ehci, (status & ~PORT_RWC_BITS) | PORT_CSC, portsc_off(port));
			else
				ehci_writel(ehci, status & ~(PORT_RWC_BITS | PORT_PE), portsc_off(port));
		}
	}
	ehci->owned_ports = 0;
}

} // namespace

int ehci_bus_resume(struct usb_hcd *hcd)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (time_before(jiffies, ehci->next_statechange))
		msleep(5);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags))
		return -ESHUTDOWN;
	int ports = HCS_N_PORTS(ehci->hcs_params);
	{
		irqsave_guard guard(ehci->lock);
		// Interrupts stay off until the ports are resumed and the state is running again. The list
		// addresses are restored before the command register, whose write can start the
		// controller.
		ehci_writel(ehci, 0, EHCI_USBINTR);
		ehci_writel(ehci, 0, EHCI_CTRLDSSEGMENT);
		ehci_writel(ehci, (u32)ehci->periodic_dma, EHCI_PERIODICLISTBASE);
		ehci_writel(ehci, (u32)ehci->async->qh_dma, EHCI_ASYNCLISTADDR);
		ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	}
	msleep(8);
	{
		irqsave_guard guard(ehci->lock);
		for (int i = ports; i-- > 0;) {
			u32 temp = ehci_readl(ehci, portsc_off(i)) & ~(PORT_RWC_BITS | PORT_WAKE_BITS);
			// A port that has left suspend by itself in the meantime gets no resume signal. The
			// write below still happens for each port, to drop the wake-up bits.
			if (test_bit(i, &ehci->bus_suspended) && (temp & PORT_SUSPEND)) {
				ehci->reset_done[i] = jiffies + msecs_to_jiffies(20);
				temp |= PORT_RESUME;
			}
			ehci_writel(ehci, temp, portsc_off(i));
		}
	}
	msleep(20);
	irqsave_guard guard(ehci->lock);
	for (int i = ports; i-- > 0;) {
		u32 temp = ehci_readl(ehci, portsc_off(i));
		if (test_bit(i, &ehci->bus_suspended) && (temp & PORT_SUSPEND)) {
			ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_RESUME), portsc_off(i));
			ehci->reset_done[i] = 0;
		}
	}
	u32 temp = 0;
	if (ehci->async->qh_next.qh)
		temp |= CMD_ASE;
	if (ehci->periodic_sched)
		temp |= CMD_PSE;
	if (temp) {
		ehci->command |= temp;
		ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	}
	ehci->next_statechange = jiffies + msecs_to_jiffies(5);
	hcd->state = HC_STATE_RUNNING;
	ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);
	// hand_back_owned_ports sleeps and takes the lock itself, so it can only run after the unlock.
	guard.unlock();
	hand_back_owned_ports(ehci);
	return 0;
}

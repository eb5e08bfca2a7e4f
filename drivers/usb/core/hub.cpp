// The hub driver, for external hubs and root hubs alike, and "khubd", the
// one thread that turns hubs' status changes into port work.
#include "hub.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/moduleparam.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/wait.h>

#undef MODULE_PARAM_PREFIX
// Turns hub status reports into port work. Activation starts a status URB; its completion,
// hub_irq, stores the change bitmap and puts the hub on hub_event_list, where khubd picks it up,
// locks the hub device and handles the flagged ports and then the hub itself. hub_quiesce stops
// this for suspend, reset and disconnect, and hub_activate starts it again after the first two.
// hub_event_lock guards the list and the gone flag, status_mutex the shared status buffer, and a
// kref keeps a hub alive while the thread works on it. Translator clears and indicator blinking
// run from work items outside that thread.
#define MODULE_PARAM_PREFIX "usbcore."

namespace {

// HUB_RESUME alone skips powering the ports and lets enabled ports with live children stay
// enabled; the other types start the ports afresh.
enum hub_activation_type { HUB_INIT, HUB_POST_RESET, HUB_RESUME, HUB_RESET_RESUME };
// Every type but HUB_SUSPEND makes hub_quiesce disconnect the children.
enum hub_quiescing_type { HUB_DISCONNECT, HUB_PRE_RESET, HUB_SUSPEND };

// Jiffies between two blink steps, two thirds of a second: with HZ at 250 this is 500 / 3 = 166.
constexpr unsigned long LED_CYCLE_PERIOD = (2 * HZ) / 3;

// The hubs waiting for the thread; the status completion adds to it.
constinit irq_spinlock_t hub_event_lock = __IRQ_SPIN_LOCK_UNLOCKED(hub_event_lock);
constinit LIST_HEAD(hub_event_list);
constinit DECLARE_WAIT_QUEUE_HEAD(khubd_wait);
constinit struct task_struct *khubd_task;

// A translator clear waiting to be sent.
struct usb_tt_clear {
	struct list_head clear_list;
	// Goes out as the request's index: the port behind its own translator, or 1 when the hub has a
	// single one.
	unsigned int tt;
	u16 devinfo;
};

// The last reference may be the thread's, dropped after hub_disconnect has finished, so the
// interface reference taken in probe is given back here and not there.
void hub_release(struct kref *kref)
{
	struct usb_hub *hub = container_of(kref, struct usb_hub, kref);
	usb_put_intf(to_usb_interface(hub->intfdev));
	kfree(hub);
}

// Tries three times and accepts nothing shorter than nine bytes: seven fixed ones and the two port
// bitmaps at their smallest. Any failure comes back as -EINVAL.
int get_hub_descriptor(struct usb_device *hdev, void *data, int size)
{
	for (int i = 0; i < 3; i++) {
		int ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN | USB_TYPE_CLASS,
					  USB_DT_HUB << 8, 0, data, size, USB_CTRL_GET_TIMEOUT);
		if (ret >= 9)
			return ret;
	}
	return -EINVAL;
}

int clear_hub_feature(struct usb_device *hdev, int feature)
{
	return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_TYPE_CLASS, feature, 0,
			       nullptr, 0, USB_STS_TIMEOUT);
}

// Only a timeout is retried, up to USB_STS_RETRIES attempts in all; another error or a byte count
// ends the loop.
int get_hub_status(struct usb_device *hdev, struct usb_hub_status *data)
{
	int status = -ETIMEDOUT;
	for (int i = 0; i < USB_STS_RETRIES && status == -ETIMEDOUT; i++)
		status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | USB_TYPE_CLASS,
					 0, 0, data, sizeof(*data), USB_STS_TIMEOUT);
	return status;
}

// The status buffer is shared with hub_port_status, so the mutex covers both the request and the
// copy out of it. On failure the caller's two values are left unwritten.
int hub_hub_status(struct usb_hub *hub, u16 *status, u16 *change)
{
	mutex_lock(&hub->status_mutex);
	int ret = get_hub_status(hub->hdev, &hub->status->hub);
	if (ret < 0)
		dev_printk(KERN_ERR, hub->intfdev, "%s failed (err = %d)\n", "hub_hub_status", ret);
	else {
		*status = hub->status->hub.wHubStatus;
		*change = hub->status->hub.wHubChange;
		ret = 0;
	}
	mutex_unlock(&hub->status_mutex);
	return ret;
}

int hub_clear_tt_buffer(struct usb_device *hdev, u16 devinfo, u16 tt)
{
	return usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), 8, USB_TYPE_CLASS | USB_RECIP_OTHER, devinfo, tt,
			       nullptr, 0, USB_STS_TIMEOUT);
}

// Sends the translator clears queued from completions, a bounded batch
// per run so one busy translator cannot hold the queue.
void hub_tt_kevent(struct work_struct *work)
{
	struct usb_hub *hub = container_of(work, struct usb_hub, tt.clear_work);
	int limit = 100;
	unsigned long flags;
	spin_lock_irqsave(&hub->tt.lock, flags);
	// The pre-decrement lets at most 99 clears go out in one run. The lock is dropped around each
	// request because a control transfer sleeps; the entry is unlinked first, so it belongs to
	// this function alone.
	while (--limit && !list_empty(&hub->tt.clear_list)) {
		auto *clear = list_entry(hub->tt.clear_list.next, struct usb_tt_clear, clear_list);
		list_del(&clear->clear_list);
		spin_unlock_irqrestore(&hub->tt.lock, flags);
		int status = hub_clear_tt_buffer(hub->hdev, clear->devinfo, clear->tt);
		if (status)
			dev_printk(KERN_ERR, &hub->hdev->dev, "clear tt %d (%04x) error %d\n", clear->tt, clear->devinfo,
				   status);
		kfree(clear);
		spin_lock_irqsave(&hub->tt.lock, flags);
	}
	spin_unlock_irqrestore(&hub->tt.lock, flags);
}

// One blink step of every port's indicator.
void led_work(struct work_struct *work)
{
	struct usb_hub *hub = container_of(work, struct usb_hub, leds.work);
	struct usb_device *hdev = hub->hdev;
	int changed = 0, cursor = -1;
	// Returning without rescheduling ends the blinking until hub_activate queues the work again.
	if (hdev->state != USB_STATE_CONFIGURED || hub->stopping)
		return;
	int nports = hub->descriptor->bNbrPorts;
	for (int i = 0; i < nports; i++) {
		int selector, mode;
		switch (hub->indicator[i]) {
		// The cycling port goes back to automatic control without counting as a change, so the
		// block after the loop can light the next port.
		case INDICATOR_CYCLE:
			cursor = i;
			selector = HUB_LED_AUTO;
			mode = INDICATOR_AUTO;
			break;
		case INDICATOR_GREEN_BLINK:
			selector = HUB_LED_GREEN;
			mode = INDICATOR_GREEN_BLINK_OFF;
			break;
		case INDICATOR_GREEN_BLINK_OFF:
			selector = HUB_LED_OFF;
			mode = INDICATOR_GREEN_BLINK;
			break;
		case INDICATOR_AMBER_BLINK:
			selector = HUB_LED_AMBER;
			mode = INDICATOR_AMBER_BLINK_OFF;
			break;
		case INDICATOR_AMBER_BLINK_OFF:
			selector = HUB_LED_OFF;
			mode = INDICATOR_AMBER_BLINK;
			break;
		case INDICATOR_ALT_BLINK:
			selector = HUB_LED_GREEN;
			mode = INDICATOR_ALT_BLINK_OFF;
			break;
		case INDICATOR_ALT_BLINK_OFF:
			selector = HUB_LED_AMBER;
			mode = INDICATOR_ALT_BLINK;
			break;
		default:
			continue;
		}
		if (selector != HUB_LED_AUTO)
			changed = 1;
		set_port_led(hub, i + 1, selector);
		hub->indicator[i] = mode;
	}
	// With no blink mode active, the green light moves on by one port: on four ports, cursor 3
	// becomes (3 + 1) % 4 = 0, which is port 1. Without a cycling port the cursor is -1 and port 1
	// is lit too.
	if (!changed && blinkenlights && nports > 0) {
		cursor = (cursor + 1) % nports;
		set_port_led(hub, cursor + 1, HUB_LED_GREEN);
		hub->indicator[cursor] = INDICATOR_CYCLE;
		changed = 1;
	}
	if (changed)
		schedule_delayed_work(&hub->leds, LED_CYCLE_PERIOD);
}

// The status URB's completion: the change bitmap becomes the hub's
// pending events; ten errors in a row ask the thread for a hub reset.
void hub_irq(struct urb *urb)
{
	auto *hub = static_cast<struct usb_hub *>(urb->context);
	int status = urb->status;
	switch (status) {
	// The URB was killed or the device is gone, so it is not submitted again.
	case -ENOENT:
	case -ECONNRESET:
	case -ESHUTDOWN:
		return;
	case 0:
		break;
	default:
		// The first nine errors in a row just resubmit. The tenth records last_error and wakes the
		// thread; while that is set, further errors go straight to the resubmit.
		if (++hub->error_count < 10 || hub->last_error)
			goto resubmit;
		hub->last_error = status;
		break;
	}
	{
		// Bytes arrive least significant first: 0x02 then 0x01 give 0x102, which flags ports 1 and
		// 8. Bit 0 stands for the hub itself.
		unsigned long bits = 0;
		int n = min_t(int, urb->actual_bytes, sizeof(*hub->buffer));
		for (int i = 0; i < n; i++)
			bits |= (unsigned long)(*hub->buffer)[i] << (i * 8);
		hub->pending_events[0] = bits;
	}
	hub->error_count = 0;
	kick_khubd(hub);

resubmit:
	if (hub->stopping)
		return;
	// A completion cannot sleep, hence GFP_ATOMIC. The two errors left out of the log are normal
	// while the hub is being stopped or removed.
	status = usb_submit_urb(hub->urb, GFP_ATOMIC);
	if (status != 0 && status != -ENODEV && status != -EPERM)
		dev_printk(KERN_ERR, hub->intfdev, "resubmit --> %d\n", status);
}

// Reads each port, clears what an earlier owner left enabled or changed,
// marks the ports the thread must look at, then starts the status URB.
void hub_activate(struct usb_hub *hub, enum hub_activation_type type)
{
	struct usb_device *hdev = hub->hdev;
	bool need_debounce_delay = false;

	// A plain resume takes the ports as still powered; the other types power them and wait for
	// them to settle.
	if (type != HUB_RESUME)
		hub_power_on(hub);
	for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
		struct usb_device *udev = hdev->children[port1 - 1];
		u16 portstatus = 0, portchange = 0;
		// An unreadable port is treated as empty, so a child recorded on it is handled as lost
		// further down.
		if (hub_port_status(hub, port1, &portstatus, &portchange) < 0)
			portstatus = portchange = 0;
		bool gone = !udev || udev->state == USB_STATE_NOTATTACHED;
		// An enabled port stays enabled only on a plain resume with a live child still connected.
		if ((portstatus & USB_PORT_STAT_ENABLE) &&
		    (type != HUB_RESUME || !(portstatus & USB_PORT_STAT_CONNECTION) || gone)) {
			(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
			portstatus &= ~USB_PORT_STAT_ENABLE;
		}
		if (portchange & USB_PORT_STAT_C_CONNECTION) {
			need_debounce_delay = true;
			(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
		}
		if (portchange & USB_PORT_STAT_C_ENABLE) {
			need_debounce_delay = true;
			(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
		}
		if (gone) {
			if (udev || (portstatus & USB_PORT_STAT_CONNECTION))
				set_bit(port1, hub->connect_recheck);
		} else if (portstatus & USB_PORT_STAT_ENABLE) {
			// The child kept its port through the resume; the thread looks again only if a change
			// bit was set.
			if (portchange)
				set_bit(port1, hub->connect_recheck);
		} else if (udev->persist) {
			// A persistent child is kept and marked for a reset on resume, where another child is
			// marked detached; the thread checks the port in both cases.
			udev->resume_by_reset = 1;
			set_bit(port1, hub->connect_recheck);
		} else {
			usb_set_device_state(udev, USB_STATE_NOTATTACHED);
			set_bit(port1, hub->connect_recheck);
		}
	}
	// One wait lets the connections on all changed ports settle together.
	if (need_debounce_delay)
		msleep(100);

	// Cleared before the submit, or an early completion could still see it set and not resubmit.
	hub->stopping = 0;
	int status = usb_submit_urb(hub->urb, GFP_NOIO);
	if (status < 0)
		dev_printk(KERN_ERR, hub->intfdev, "activate --> %d\n", status);
	if (hub->indicators && blinkenlights)
		schedule_delayed_work(&hub->leds, LED_CYCLE_PERIOD);
	// Kicked without waiting for a report, so ports marked for a recheck above are handled at
	// once.
	kick_khubd(hub);
}

void hub_quiesce(struct usb_hub *hub, enum hub_quiescing_type type)
{
	struct usb_device *hdev = hub->hdev;
	// Set first, so that completions stop resubmitting and led_work gives up while the rest is
	// shut down.
	hub->stopping = 1;
	if (type != HUB_SUSPEND)
		for (int i = 0; i < hdev->maxchild; ++i)
			if (hdev->children[i])
				usb_disconnect(&hdev->children[i]);
	usb_kill_urb(hub->urb);
	if (hub->indicators)
		cancel_delayed_work_sync(&hub->leds);
	// hub_setup_tt sets tt.hub after initialising the work, so a hub whose setup failed before
	// that skips the cancel.
	if (hub->tt.hub)
		cancel_work_sync(&hub->tt.clear_work);
}

// The power each port gets, from the hub's own supply or its parent's.
int hub_power_budget(struct usb_hub *hub)
{
	struct usb_device *hdev = hub->hdev;
	u16 hubstatus = 0;
	int ret = usb_get_status(hdev, USB_RECIP_DEVICE, 0, &hubstatus);
	// A complete status is two bytes; a shorter reply becomes -EIO.
	if (ret < 2)
		return ret < 0 ? ret : -EIO;
	if (hdev == hdev->bus->root_hub) {
		// For a root hub, zero or at least 500 mA means 500 for each port; a smaller figure, such
		// as 200, is passed on as it is and marks the hub as limited.
		if (hdev->available_mA == 0 || hdev->available_mA >= 500)
			hub->port_budget_mA = 500;
		else {
			hub->port_budget_mA = hdev->available_mA;
			hub->power_limited = 1;
		}
	} else if (!(hubstatus & (1 << USB_DEVICE_SELF_POWERED))) {
		hub->power_limited = 1;
		if (hdev->maxchild > 0) {
			// For example, 500 mA from the parent less 100 for the hub itself leaves 400: enough
			// for four ports at 100 mA, while seven would need 700 and bring the warning. The
			// budget is 100 either way.
			int remaining = hdev->available_mA - hub->descriptor->bHubContrCurrent;
			if (remaining < hdev->maxchild * 100)
				dev_printk(KERN_WARNING, hub->intfdev,
					   "insufficient power available to use all downstream ports\n");
		}
		hub->port_budget_mA = 100;
	} else
		hub->port_budget_mA = 500;
	return 0;
}

// The translator of a high-speed hub and its think time.
void hub_setup_tt(struct usb_hub *hub, u16 characteristics)
{
	struct usb_device *hdev = hub->hdev;
	irq_spin_lock_init(&hub->tt.lock);
	INIT_LIST_HEAD(&hub->tt.clear_list);
	INIT_WORK(&hub->tt.clear_work, hub_tt_kevent);
	switch (hdev->descriptor.bDeviceProtocol) {
	case 1:
		hub->tt.hub = hdev;
		break;
	case 2:
		// Alternate setting 1 gives each port its own translator; if it cannot be selected, the
		// hub carries on with a single one.
		if (int ret = usb_set_interface(hdev, 0, 1); ret == 0)
			hub->tt.multi = 1;
		else
			dev_printk(KERN_ERR, hub->intfdev, "Using single TT (err %d)\n", ret);
		hub->tt.hub = hdev;
		break;
	default:
		break;
	}
	switch (characteristics & HUB_CHAR_TTTT) {
	case 0x00:
		// Protocol 0 means a hub without a translator, so its think time stays zero here. Each
		// further step of the field adds another 666, up to 2664.
		if (hdev->descriptor.bDeviceProtocol != 0)
			hub->tt.think_time = 666;
		break;
	case 0x20:
		hub->tt.think_time = 1332;
		break;
	case 0x40:
		hub->tt.think_time = 1998;
		break;
	default:
		hub->tt.think_time = 2664;
		break;
	}
}

int hub_configure(struct usb_hub *hub, struct usb_endpoint_descriptor *endpoint)
{
	struct usb_device *hdev = hub->hdev;
	const char *message = "out of memory";
	int ret = -ENOMEM;
	u16 hubstatus, hubchange;

	// DMA memory whose bus address goes into the URB below, so the buffer needs no mapping at each
	// submission.
	hub->buffer = static_cast<u8(*)[8]>(usb_buffer_alloc(hdev, sizeof(*hub->buffer), GFP_KERNEL, &hub->buffer_dma));
	if (!hub->buffer) {
		message = "can't allocate hub irq buffer";
		goto fail;
	}
	hub->status = static_cast<decltype(hub->status)>(kmalloc(sizeof(*hub->status), GFP_KERNEL));
	if (!hub->status) {
		message = "can't kmalloc hub status buffer";
		goto fail;
	}
	mutex_init(&hub->status_mutex);
	hub->descriptor = static_cast<usb_hub_descriptor *>(kzalloc(sizeof(*hub->descriptor), GFP_KERNEL));
	if (!hub->descriptor) {
		message = "can't kmalloc hub descriptor";
		goto fail;
	}
	ret = get_hub_descriptor(hdev, hub->descriptor, sizeof(*hub->descriptor));
	if (ret < 0) {
		message = "can't read hub descriptor";
		goto fail;
	}
	// Refused before the count becomes maxchild, the bound of the loops over the children.
	if (hub->descriptor->bNbrPorts > USB_MAXCHILDREN) {
		message = "hub has too many ports!";
		ret = -ENODEV;
		goto fail;
	}
	hdev->maxchild = hub->descriptor->bNbrPorts;
	dev_printk(KERN_INFO, hub->intfdev, "%d port%s detected\n", hdev->maxchild, plural(hdev->maxchild));

	hub_setup_tt(hub, hub->descriptor->wHubCharacteristics);
	if (hub->descriptor->wHubCharacteristics & HUB_CHAR_PORTIND)
		hub->indicators = 1;
	if ((ret = hub_power_budget(hub)) < 0 || (ret = hub_hub_status(hub, &hubstatus, &hubchange)) < 0) {
		message = "can't get hub status";
		goto fail;
	}

	hub->urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!hub->urb) {
		message = "couldn't allocate interrupt urb";
		ret = -ENOMEM;
		goto fail;
	}
	{
		unsigned int pipe = usb_rcvintpipe(hdev, endpoint->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
		// Never longer than the buffer: a packet size of 64 is cut to 8.
		int maxp = min_t(int, usb_maxpacket(hdev, pipe, usb_pipeout(pipe)), sizeof(*hub->buffer));
		usb_fill_int_urb(hub->urb, hdev, pipe, *hub->buffer, maxp, hub_irq, hub, endpoint->bInterval);
		hub->urb->buffer_bus_address = hub->buffer_dma;
		hub->urb->flags |= dma_mapped;
	}
	// Gives led_work its starting point: on a hub with several ports the first step releases port
	// 1 and lights port 2.
	if (hub->indicators && blinkenlights)
		hub->indicator[0] = INDICATOR_CYCLE;
	hub_activate(hub, HUB_INIT);
	return 0;

// Nothing is freed here; hub_probe answers a failure by calling hub_disconnect.
fail:
	dev_printk(KERN_ERR, hub->intfdev, "config failed, %s (err %d)\n", message, ret);
	return ret;
}

void hub_disconnect(struct usb_interface *intf)
{
	auto *hub = static_cast<struct usb_hub *>(usb_get_intfdata(intf));
	struct usb_device *hdev = interface_to_usbdev(intf);
	{
		// Unlisting the hub and setting gone under one lock means that no later kick can list it
		// again.
		irqsave_guard guard(hub_event_lock);
		list_del_init(&hub->event_list);
		hub->gone = 1;
	}
	hub->last_error = 0;
	hub_quiesce(hub, HUB_DISCONNECT);
	// Must follow hub_quiesce, which uses maxchild to find the children to disconnect.
	hdev->maxchild = 0;
	usb_set_intfdata(intf, nullptr);
	if (hdev->speed == USB_SPEED_HIGH)
		highspeed_hubs--;
	// The URB has been killed by now, so hub_irq can no longer write to the buffer freed below.
	usb_free_urb(hub->urb);
	kfree(hub->descriptor);
	kfree(hub->status);
	usb_buffer_free(hdev, sizeof(*hub->buffer), hub->buffer, hub->buffer_dma);
	kref_put(&hub->kref, hub_release);
}

int hub_probe(struct usb_interface *intf, const struct usb_id_entry *)
{
	struct usb_altsetting *desc = intf->cur_altsetting;
	struct usb_device *hdev = interface_to_usbdev(intf);

	if (hdev->level == USB_MAXLEVEL) {
		dev_printk(KERN_ERR, &intf->dev, "Unsupported bus topology: hub nested too deep\n");
		return -E2BIG;
	}
	// A hub interface has exactly one endpoint, an interrupt IN one that carries the change
	// bitmap; anything else is refused.
	struct usb_endpoint_descriptor *endpoint = desc->desc.bNumEndpoints == 1 ? &desc->endpoint[0].desc : nullptr;
	if ((desc->desc.bInterfaceSubClass != 0 && desc->desc.bInterfaceSubClass != 1) || !endpoint ||
	    (endpoint->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) != USB_ENDPOINT_XFER_INT ||
	    !(endpoint->bEndpointAddress & USB_DIR_IN)) {
		dev_printk(KERN_ERR, &intf->dev, "bad descriptor, ignoring hub\n");
		return -EIO;
	}
	dev_printk(KERN_INFO, &intf->dev, "USB hub found\n");

	auto *hub = static_cast<struct usb_hub *>(kzalloc(sizeof(struct usb_hub), GFP_KERNEL));
	if (!hub)
		return -ENOMEM;
	kref_init(&hub->kref);
	INIT_LIST_HEAD(&hub->event_list);
	hub->intfdev = &intf->dev;
	hub->hdev = hdev;
	INIT_DELAYED_WORK(&hub->leds, led_work);
	usb_get_intf(intf);
	usb_set_intfdata(intf, hub);
	intf->needs_remote_wakeup = 1;
	// Counted before hub_configure, as is the interface data set, because the hub_disconnect that
	// follows a failure lowers the count and reads that data.
	if (hdev->speed == USB_SPEED_HIGH)
		highspeed_hubs++;
	if (hub_configure(hub, endpoint) >= 0)
		return 0;
	hub_disconnect(intf);
	return -ENODEV;
}

int hub_ioctl(struct usb_interface *intf, unsigned int code, void *user_data)
{
	struct usb_device *hdev = interface_to_usbdev(intf);
	if (code != USBDEVFS_HUB_PORTINFO)
		return -ENOSYS;
	auto *info = static_cast<struct usbdevfs_hub_portinfo *>(user_data);
	spin_irq_guard guard(device_state_lock);
	if (hdev->devnum <= 0)
		info->nports = 0;
	else {
		info->nports = hdev->maxchild;
		// Empty ports are reported as 0, which is not the number of any addressed device.
		for (int i = 0; i < info->nports; i++)
			info->port[i] = hdev->children[i] ? hdev->children[i]->devnum : 0;
	}
	// One more than the number of ports: a four-port hub returns 5, a device without an address 1.
	return info->nports + 1;
}

// A child that still accepts submissions is awake and needs its hub, so hub_suspend answers with
// -EBUSY.
bool hub_children_busy(struct usb_device *hdev)
{
	for (int i = 0; i < hdev->maxchild; i++)
		if (hdev->children[i] && hdev->children[i]->submit_allowed)
			return true;
	return false;
}

int hub_suspend(struct usb_interface *intf, pm_message_t)
{
	auto *hub = static_cast<struct usb_hub *>(usb_get_intfdata(intf));
	if (hub_children_busy(hub->hdev))
		return -EBUSY;
	hub_quiesce(hub, HUB_SUSPEND);
	return 0;
}

int hub_resume(struct usb_interface *intf)
{
	hub_activate(static_cast<struct usb_hub *>(usb_get_intfdata(intf)), HUB_RESUME);
	return 0;
}

int hub_reset_resume(struct usb_interface *intf)
{
	hub_activate(static_cast<struct usb_hub *>(usb_get_intfdata(intf)), HUB_RESET_RESUME);
	return 0;
}

// Runs before a device reset, including the one usb_hub_events asks for. The children are
// disconnected here, and hub_post_reset powers and scans the ports afresh.
int hub_pre_reset(struct usb_interface *intf)
{
	hub_quiesce(static_cast<struct usb_hub *>(usb_get_intfdata(intf)), HUB_PRE_RESET);
	return 0;
}

int hub_post_reset(struct usb_interface *intf)
{
	hub_activate(static_cast<struct usb_hub *>(usb_get_intfdata(intf)), HUB_POST_RESET);
	return 0;
}

// One port's changes: each change bit is acknowledged; a connection
// change (or a port found to need a fresh look) goes to enumeration.
void hub_port_events(struct usb_hub *hub, int port1)
{
	struct usb_device *hdev = hub->hdev;
	struct device *hub_dev = hub->intfdev;
	u16 portstatus, portchange;

	// Neither bit is cleared while the port is busy, so the change is still there for a later run.
	if (test_bit(port1, hub->ports_busy))
		return;
	bool connect_change = test_bit(port1, hub->connect_recheck);
	// The pending bit is consumed even when a recheck is due as well, and before the status is
	// read, so a change reported after that sets it again.
	if (!test_and_clear_bit(port1, hub->pending_events) && !connect_change)
		return;
	if (hub_port_status(hub, port1, &portstatus, &portchange) < 0)
		return;

	if (portchange & USB_PORT_STAT_C_CONNECTION) {
		(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
		connect_change = true;
	}
	if (portchange & USB_PORT_STAT_C_ENABLE) {
		(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
		// The port was disabled with no connection change while a child is recorded, so it is
		// handled like a new connection.
		if (!(portstatus & USB_PORT_STAT_ENABLE) && !connect_change && hdev->children[port1 - 1]) {
			dev_printk(KERN_ERR, hub_dev, "port %i disabled by hub (EMI?), re-enabling...\n", port1);
			connect_change = true;
		}
	}
	if (portchange & USB_PORT_STAT_C_SUSPEND) {
		(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_SUSPEND);
		if (struct usb_device *udev = hdev->children[port1 - 1]) {
			// Remote wakeup is not used: the child only needs a moment.
			msleep(10);
			// Taking the lock and releasing it at once waits for whoever holds the child at that
			// moment.
			usb_lock_device(udev);
			usb_unlock_device(udev);
		} else
			(void)hub_port_disable(hub, port1, 0);
	}
	if (portchange & USB_PORT_STAT_C_OVERCURRENT) {
		dev_printk(KERN_ERR, hub_dev, "over-current change on port %d\n", port1);
		(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_OVER_CURRENT);
		// Over-current may have switched port power off, so the ports are powered again.
		hub_power_on(hub);
	}
	if (portchange & USB_PORT_STAT_C_RESET)
		(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
	if (connect_change)
		hub_port_connect_change(hub, port1, portstatus, portchange);
}

// The hub's own changes: local power and over-current.
void hub_own_events(struct usb_hub *hub)
{
	u16 hubstatus, hubchange;
	if (!test_and_clear_bit(0, hub->pending_events))
		return;
	if (hub_hub_status(hub, &hubstatus, &hubchange) < 0) {
		dev_printk(KERN_ERR, hub->intfdev, "get_hub_status failed\n");
		return;
	}
	if (hubchange & HUB_CHANGE_LOCAL_POWER) {
		(void)clear_hub_feature(hub->hdev, C_HUB_LOCAL_POWER);
		// A set status bit means the local supply is lost, which leaves the hub on its parent's
		// limited power.
		hub->power_limited = (hubstatus & HUB_STATUS_LOCAL_POWER) ? 1 : 0;
	}
	if (hubchange & HUB_CHANGE_OVERCURRENT) {
		msleep(500);
		(void)clear_hub_feature(hub->hdev, C_HUB_OVER_CURRENT);
		hub_power_on(hub);
	}
}

// Events are handled before the first wait, as hubs may have been listed before the thread ran. A
// stop request takes effect once the list is empty.
int hub_thread(void *)
{
	do {
		usb_hub_events();
		wait_event_interruptible(khubd_wait, !list_empty(&hub_event_list) || kthread_should_stop());
	} while (!kthread_should_stop() || !list_empty(&hub_event_list));
	return 0;
}

// A hub matches by its device class or by the class of an interface; the empty entry ends the
// table.
constexpr struct usb_id_entry hub_id_table[] = {
	{.match_flags = USB_DEVICE_ID_MATCH_DEV_CLASS, .bDeviceClass = USB_CLASS_HUB},
	{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HUB},
	{},
};

} // namespace

extern "C" {

constinit struct usb_driver hub_driver = {
	.name = "hub",
	.probe = hub_probe,
	.disconnect = hub_disconnect,
	.ioctl = hub_ioctl,
	.suspend = hub_suspend,
	.resume = hub_resume,
	.reset_resume = hub_reset_resume,
	.pre_reset = hub_pre_reset,
	.post_reset = hub_post_reset,
	.id_table = hub_id_table,
	.may_autosuspend = 1,
};

constinit irq_spinlock_t device_state_lock = __IRQ_SPIN_LOCK_UNLOCKED(device_state_lock);
// High-speed hubs now bound: hub_probe raises it and hub_disconnect lowers it.
constinit int highspeed_hubs;
constinit int blinkenlights;
constinit int old_scheme_first;
constinit int use_both_schemes = 1;
// Read-only after loading, while the two scheme parameters below can also be changed at run time.
module_param(blinkenlights, bool, 0444);
module_param(old_scheme_first, bool, 0644);
module_param(use_both_schemes, bool, 0644);

// The EHCI driver holds it for writing while it hands ports to or takes
// them from companions; port resets hold it for reading.
constinit DECLARE_RWSEM(ehci_cf_port_reset_rwsem);
EXPORT_SYMBOL(ehci_cf_port_reset_rwsem);

// Null for a device that is missing, unconfigured or without hub data, as after hub_disconnect, so
// callers must test the result.
struct usb_hub *hdev_to_hub(struct usb_device *hdev)
{
	if (!hdev || !hdev->active_config || !hdev->active_config->interface[0])
		return nullptr;
	return static_cast<struct usb_hub *>(usb_get_intfdata(hdev->active_config->interface[0]));
}

int get_port_status(struct usb_device *hdev, int port1, struct usb_port_status *data)
{
	int status = -ETIMEDOUT;
	for (int i = 0; i < USB_STS_RETRIES && status == -ETIMEDOUT; i++)
		status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS,
					 USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_OTHER, 0, port1, data, sizeof(*data),
					 USB_STS_TIMEOUT);
	return status;
}

int hub_port_status(struct usb_hub *hub, int port1, u16 *status, u16 *change)
{
	mutex_lock(&hub->status_mutex);
	int ret = get_port_status(hub->hdev, port1, &hub->status->port);
	// Status and change take two bytes each, so a reply under four bytes is a failure and becomes
	// -EIO. The outputs are then left unwritten.
	if (ret < 4) {
		dev_printk(KERN_ERR, hub->intfdev, "%s failed (err = %d)\n", "hub_port_status", ret);
		if (ret >= 0)
			ret = -EIO;
	} else {
		*status = hub->status->port.wPortStatus;
		*change = hub->status->port.wPortChange;
		ret = 0;
	}
	mutex_unlock(&hub->status_mutex);
	return ret;
}

int set_port_feature(struct usb_device *hdev, int port1, int feature)
{
	return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_TYPE_CLASS | USB_RECIP_OTHER,
			       feature, port1, nullptr, 0, USB_STS_TIMEOUT);
}

int clear_port_feature(struct usb_device *hdev, int port1, int feature)
{
	return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_TYPE_CLASS | USB_RECIP_OTHER,
			       feature, port1, nullptr, 0, USB_STS_TIMEOUT);
}

// The selector travels in the high byte of the index, above the port: selector 2 on port 3 makes
// 0x203.
void set_port_led(struct usb_hub *hub, int port1, int selector)
{
	(void)set_port_feature(hub->hdev, (selector << 8) | port1, USB_PORT_FEAT_INDICATOR);
}

// Every port is powered, switched or not; then the hub's own settling time.
void hub_power_on(struct usb_hub *hub)
{
	for (int port1 = 1; port1 <= hub->descriptor->bNbrPorts; port1++)
		(void)set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
	// The descriptor counts in units of 2 ms, with 100 ms as the least wait: a value of 20 gives
	// 40 and so 100, a value of 150 gives 300.
	msleep(max(hub->descriptor->bPwrOn2PwrGood * 2, 100));
}

// Called from hub_irq too, so interrupts are saved and disabled. A hub already listed is not added
// twice; the run still to come sees its new bits.
void kick_khubd(struct usb_hub *hub)
{
	irqsave_guard guard(hub_event_lock);
	if (!hub->gone && list_empty(&hub->event_list)) {
		list_add_tail(&hub->event_list, &hub_event_list);
		wake_up(&khubd_wait);
	}
}

void usb_hub_kick(struct usb_device *hdev)
{
	if (struct usb_hub *hub = hdev_to_hub(hdev))
		kick_khubd(hub);
}

// With set_state, a recorded child is marked detached before its port goes down; hub_port_events
// passes 0 where no child is recorded.
int hub_port_disable(struct usb_hub *hub, int port1, int set_state)
{
	struct usb_device *hdev = hub->hdev;
	if (hdev->children[port1 - 1] && set_state)
		usb_set_device_state(hdev->children[port1 - 1], USB_STATE_NOTATTACHED);
	return clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
}

// The port is disabled and looked at again by the thread, which then
// disconnects what was there and enumerates it anew.
void hub_port_logical_disconnect(struct usb_hub *hub, int port1)
{
	(void)hub_port_disable(hub, port1, 1);
	// Set before the kick, so the thread finds it when it reaches the hub.
	set_bit(port1, hub->connect_recheck);
	kick_khubd(hub);
}

void usb_root_hub_lost_power(struct usb_device *rhdev)
{
	dev_printk(KERN_WARNING, &rhdev->dev, "root hub lost power or was reset\n");
	rhdev->resume_by_reset = 1;
}
EXPORT_SYMBOL(usb_root_hub_lost_power);

// Called from completions: the clear is sent later, by the hub's work.
void usb_hub_tt_clear_buffer(struct usb_device *udev, unsigned int pipe)
{
	struct usb_tt *tt = udev->translator;
	// Without memory the clear is dropped after a log message, since a completion cannot sleep to
	// wait for some.
	auto *clear = static_cast<usb_tt_clear *>(kmalloc(sizeof(usb_tt_clear), GFP_ATOMIC));
	if (!clear) {
		dev_printk(KERN_ERR, &udev->dev, "can't save CLEAR_TT_BUFFER state\n");
		return;
	}
	clear->tt = tt->multi ? udev->translator_port : 1;
	// Packs endpoint, device number, transfer type and direction into 16 bits. Bulk IN on endpoint
	// 2 of device 5 gives 0x0002 | 0x0050 | 0x1000 | 0x8000 = 0x9052; a control transfer adds no
	// type bits.
	clear->devinfo = usb_pipeendpoint(pipe);
	clear->devinfo |= udev->devnum << 4;
	clear->devinfo |= (usb_pipecontrol(pipe) ? USB_ENDPOINT_XFER_CONTROL : USB_ENDPOINT_XFER_BULK) << 11;
	if (usb_pipein(pipe))
		clear->devinfo |= 1 << 15;
	{
		irqsave_guard guard(tt->lock);
		list_add_tail(&clear->clear_list, &tt->clear_list);
	}
	// Scheduled once the entry is on the list, so that the run finds it.
	schedule_work(&tt->clear_work);
}
EXPORT_SYMBOL(usb_hub_tt_clear_buffer);

// The thread's loop body: every listed hub, one at a time, locked.
void usb_hub_events(void)
{
	for (;;) {
		struct usb_hub *hub;
		{
			// Unlisting and taking the reference under one lock keeps hub_disconnect from dropping
			// the last reference in between. The reinitialised entry lets the hub be listed again
			// while it is being worked on.
			spin_irq_guard guard(hub_event_lock);
			if (list_empty(&hub_event_list))
				return;
			hub = list_entry(hub_event_list.next, struct usb_hub, event_list);
			list_del_init(&hub->event_list);
			kref_get(&hub->kref);
		}
		struct usb_device *hdev = hub->hdev;
		usb_lock_device(hdev);
		// Tested under the device lock, as the hub may have been disconnected while the thread
		// waited for it.
		if (hub->gone)
			goto loop;
		if (hdev->state == USB_STATE_NOTATTACHED) {
			hub->last_error = -ENODEV;
			hub_quiesce(hub, HUB_DISCONNECT);
			goto loop;
		}
		// A suspended hub keeps its bits; hub_activate clears the flag and kicks it again.
		if (hub->stopping)
			goto loop;
		// If the reset fails, last_error stays set and the next kick tries again.
		if (hub->last_error) {
			if (usb_reset_device(hdev) != 0)
				goto loop;
			hub->error_count = 0;
			hub->last_error = 0;
		}
		for (int i = 1; i <= hub->descriptor->bNbrPorts; i++)
			hub_port_events(hub, i);
		hub_own_events(hub);
loop:
		// Unlocked first, since dropping the last reference also gives up the interface that
		// belongs to this device.
		usb_unlock_device(hdev);
		kref_put(&hub->kref, hub_release);
	}
}

int usb_hub_init(void)
{
	// Hubs bound before the thread exists wait on the list until it runs.
	if (usb_register_driver(&hub_driver, nullptr, "usbcore") < 0) {
		printk(KERN_ERR "%s: can't register hub driver\n", "usbcore");
		return -1;
	}
	khubd_task = kthread_run(hub_thread, nullptr, "khubd");
	if (!IS_ERR(khubd_task))
		return 0;
	usb_deregister(&hub_driver);
	printk(KERN_ERR "%s: can't start khubd\n", "usbcore");
	return -1;
}

void usb_hub_cleanup(void)
{
	// The thread goes first and empties the list on its way out; deregistering then disconnects
	// the hubs.
	kthread_stop(khubd_task);
	usb_deregister(&hub_driver);
}

} // extern "C"

// Enumeration on a hub's port: debounce, reset, address, descriptors,
// registration; the disconnect of a device and its subtree; a device's
// reset with the check of its identity; authorization.
#include "hub.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/kstrdup.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Timings, milliseconds.
constexpr int HUB_DEBOUNCE_STEP = 25, HUB_DEBOUNCE_STABLE = 100, HUB_DEBOUNCE_TIMEOUT = 1500;
constexpr unsigned int HUB_ROOT_RESET_TIME = 50, HUB_SHORT_RESET_TIME = 10, HUB_LONG_RESET_TIME = 200;
constexpr unsigned int HUB_RESET_TIMEOUT = 500;
constexpr int PORT_RESET_TRIES = 5, GET_DESCRIPTOR_TRIES = 2, SET_ADDRESS_TRIES = 2;
// Control pipes with the device and endpoint numbers left at zero, for talking to a device that
// has no address yet.
constexpr unsigned int ADDR0_OUT = PIPE_CONTROL << 30, ADDR0_IN = PIPE_CONTROL << 30 | USB_DIR_IN;
constexpr const char *unauthorized = "n/a (unauthorized)";

// Only one device anywhere answers at address 0 at a time.
constinit DEFINE_MUTEX(usb_address0_mutex);

// Two attempts for each scheme in use: 4 with use_both_schemes, otherwise 2.
int set_config_tries() { return 2 * (1 + (use_both_schemes ? 1 : 0)); }
// Attempts go in pairs. With old_scheme_first clear, attempts 0 and 1 use the newer scheme and 2
// and 3 the older; with it set, the pairs swap.
bool use_new_scheme(int i) { return i / 2 == (old_scheme_first ? 1 : 0); }

// Marks the whole subtree, children before their parent. The caller holds device_state_lock, as
// usb_set_device_state does, so the tree can't change during the recursion.
void recursively_mark_notattached(struct usb_device *udev)
{
	for (int i = 0; i < udev->maxchild && i < USB_MAXCHILDREN; ++i)
		if (udev->children[i])
			recursively_mark_notattached(udev->children[i]);
	if (udev->state == USB_STATE_SUSPENDED) {
		udev->disconnected_suspended = 1;
		udev->active_duration -= jiffies;
	}
	udev->state = USB_STATE_NOTATTACHED;
}

bool hub_is_wireless(struct usb_hub *hub) { return !hub->hdev->parent && bus_to_hcd(hub->hdev->bus)->wireless; }

// Gives 0 if the device already has its address, so a retry after success does no harm. Any state
// but default is otherwise refused, because only a freshly reset device listens at address 0.
int hub_set_address(struct usb_device *udev, int devnum)
{
	if (devnum <= 1)
		return -EINVAL;
	if (udev->state == USB_STATE_ADDRESS)
		return 0;
	if (udev->state != USB_STATE_DEFAULT)
		return -EINVAL;
	int retval = usb_control_msg(udev, ADDR0_OUT, USB_REQ_SET_ADDRESS, 0, devnum, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
	if (retval == 0) {
		// devnum changes only once the device has accepted the request, since later pipes are
		// built from it. Endpoint 0 is then set up again for the new address.
		if (!udev->wireless)
			udev->devnum = devnum;
		usb_set_device_state(udev, USB_STATE_ADDRESS);
		usb_ep0_reinit(udev);
	}
	return retval;
}

// Polls a port in reset until it comes out enabled; the speed it reports
// is the device's.
int hub_port_wait_reset(struct usb_hub *hub, int port1, struct usb_device *udev, unsigned int delay)
{
	// The wait grows after the first polls. Starting at 10 ms, delay_time runs 0, 10, 20, 220, 420
	// and then 620, which ends the loop: five polls, after waits of 10, 10, 10, 200 and 200 ms.
	for (unsigned int delay_time = 0; delay_time < HUB_RESET_TIMEOUT; delay_time += delay) {
		u16 portstatus, portchange;
		msleep(delay);
		if (int ret = hub_port_status(hub, port1, &portstatus, &portchange); ret < 0)
			return ret;
		// A connection change during the reset means the device left or was swapped, even if
		// something is connected now.
		if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
			return -ENOTCONN;
		if (!(portstatus & USB_PORT_STAT_RESET) && (portstatus & USB_PORT_STAT_ENABLE)) {
			if (hub_is_wireless(hub))
				udev->speed = USB_SPEED_VARIABLE;
			else if (portstatus & USB_PORT_STAT_HIGH_SPEED)
				udev->speed = USB_SPEED_HIGH;
			else if (portstatus & USB_PORT_STAT_LOW_SPEED)
				udev->speed = USB_SPEED_LOW;
			else
				udev->speed = USB_SPEED_FULL;
			return 0;
		}
		if (delay_time >= 2 * HUB_SHORT_RESET_TIME)
			delay = HUB_LONG_RESET_TIME;
	}
	return -EBUSY;
}

// The 64-byte read of the newer scheme: accepted when the packet size
// and type look like a device descriptor's.
int read_first_64(struct usb_device *udev)
{
	auto *buf = static_cast<struct usb_device_descriptor *>(kmalloc(64, GFP_NOIO));
	if (!buf)
		return -ENOMEM;
	int r = 0;
	for (int j = 0; j < 3; ++j) {
		// Cleared before each read, so that a failed transfer can't be judged by the size left
		// from the try before.
		buf->bMaxPacketSize0 = 0;
		r = usb_control_msg(udev, ADDR0_IN, USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf, 64,
				    USB_CTRL_GET_TIMEOUT);
		switch (buf->bMaxPacketSize0) {
		case 8:
		case 16:
		case 32:
		case 64:
		case 255:
			// A plausible answer counts as success even when the transfer itself returned an error
			// or a short count. This break leaves only the switch; the test of r below ends the
			// loop.
			if (buf->bDescriptorType == USB_DT_DEVICE) {
				r = 0;
				break;
			}
			[[fallthrough]];
		default:
			if (r == 0)
				r = -EPROTO;
			break;
		}
		if (r == 0)
			break;
	}
	// Stored on failure too. The caller must go by the return value, where anything other than 0
	// means the read failed.
	udev->descriptor.bMaxPacketSize0 = buf->bMaxPacketSize0;
	kfree(buf);
	return r;
}

int set_address_tries(struct usb_device *udev, int devnum)
{
	int retval = 0;
	for (int j = 0; j < SET_ADDRESS_TRIES; ++j) {
		retval = hub_set_address(udev, devnum);
		if (retval >= 0)
			break;
		// The pause comes between tries, not after the last one.
		if (j + 1 < SET_ADDRESS_TRIES)
			msleep(200);
	}
	if (retval < 0)
		dev_printk(KERN_ERR, &udev->dev, "device not accepting address %d, error %d\n", devnum, retval);
	return retval;
}

// The descriptor rounds of one enumeration attempt, up to the first 8
// bytes of the device descriptor and the address.
int hub_port_get_first_bytes(struct usb_hub *hub, struct usb_device *udev, int port1, int retry_counter,
			     unsigned int delay, int devnum)
{
	enum usb_device_speed oldspeed = udev->speed;
	int retval = 0;
	// The step expression holds the 100 ms pause, so each continue below waits as well.
	for (int i = 0; i < GET_DESCRIPTOR_TRIES; (++i, msleep(100))) {
		if (use_new_scheme(retry_counter)) {
			int r = read_first_64(udev);
			if (r == -ENOMEM) {
				retval = -ENOMEM;
				continue;
			}
			// The newer scheme resets the port again after its read, even a failed one, so the
			// device is back in the default state before it gets an address. A different speed
			// afterwards means it isn't the same device.
			if ((retval = hub_port_reset(hub, port1, udev, delay)) < 0)
				return retval;
			if (oldspeed != udev->speed)
				return -ENODEV;
			if (r) {
				dev_printk(KERN_ERR, &udev->dev, "device descriptor read/%s, error %d\n", "64", r);
				retval = -EMSGSIZE;
				continue;
			}
		}
		if (!udev->wireless) {
			if ((retval = set_address_tries(udev, devnum)) < 0)
				return retval;
			msleep(10);
			// The 64-byte read has already supplied bMaxPacketSize0, so the 8-byte read is left to
			// the older scheme.
			if (use_new_scheme(retry_counter))
				return 0;
		}
		retval = usb_get_device_descriptor(udev, 8);
		// The call returns a byte count. Fewer than 8 bytes would miss bMaxPacketSize0, the eighth
		// byte, so a short read is made an error.
		if (retval < 8) {
			dev_printk(KERN_ERR, &udev->dev, "device descriptor read/%s, error %d\n", "8", retval);
			if (retval >= 0)
				retval = -EMSGSIZE;
		} else
			return 0;
	}
	return retval;
}

const char *speed_word(enum usb_device_speed speed)
{
	switch (speed) {
	case USB_SPEED_LOW:
		return "low";
	case USB_SPEED_FULL:
		return "full";
	case USB_SPEED_HIGH:
		return "high";
	case USB_SPEED_VARIABLE:
		return "variable";
	default:
		return "?";
	}
}

// Reset, announce, read the first bytes and the whole device descriptor;
// the caller holds the address-0 mutex.
int hub_port_init_locked(struct usb_hub *hub, struct usb_device *udev, int port1, int retry_counter, int devnum)
{
	struct usb_device *hdev = hub->hdev;
	unsigned int delay = HUB_SHORT_RESET_TIME;
	enum usb_device_speed oldspeed = udev->speed;

	// Ports of a root hub get the longer first reset of 50 ms. A device last seen at low speed
	// gets 200 ms on either kind of hub.
	if (!hdev->parent) {
		delay = HUB_ROOT_RESET_TIME;
		if (port1 == hdev->bus->otg_port)
			hdev->bus->b_hnp_enable = 0;
	}
	if (oldspeed == USB_SPEED_LOW)
		delay = HUB_LONG_RESET_TIME;

	int retval = hub_port_reset(hub, port1, udev, delay);
	if (retval < 0)
		return retval;
	// A new device comes in with the speed unknown and may turn out to be anything. A device being
	// reset must come back at its former speed.
	if (oldspeed != USB_SPEED_UNKNOWN && oldspeed != udev->speed)
		return -ENODEV;

	int i;
	switch (udev->speed) {
	case USB_SPEED_VARIABLE:
		i = 512;
		break;
	case USB_SPEED_HIGH:
	case USB_SPEED_FULL:
		i = 64; // provisional at full speed
		break;
	case USB_SPEED_LOW:
		i = 8;
		break;
	default:
		return -ENODEV;
	}
	// A starting guess that lets endpoint 0 carry the first reads; the device's own value is
	// checked against it below.
	udev->ep0.desc.wMaxPacketSize = i;
	dev_printk(KERN_INFO, &udev->dev, "%s %s speed %sUSB device using %s and address %d\n",
		   udev->configs ? "reset" : "new", speed_word(udev->speed), udev->speed == USB_SPEED_VARIABLE ? "Wireless " : "",
		   bus_to_hcd(udev->bus)->driver->description, devnum);

	// A translator further up the tree is inherited. Otherwise, a slower device directly below a
	// high speed hub uses that hub's translator, with this port.
	if (hdev->translator) {
		udev->translator = hdev->translator;
		udev->translator_port = hdev->translator_port;
	} else if (udev->speed != USB_SPEED_HIGH && hdev->speed == USB_SPEED_HIGH) {
		udev->translator = &hub->tt;
		udev->translator_port = port1;
	}

	if ((retval = hub_port_get_first_bytes(hub, udev, port1, retry_counter, delay, devnum)) != 0)
		return retval;

	// 0xff stands for 512, the size assumed above for variable speed.
	i = udev->descriptor.bMaxPacketSize0 == 0xff ? 512 : udev->descriptor.bMaxPacketSize0;
	// Only full speed leaves the size open. A full speed device reporting 8 replaces the
	// provisional 64, and endpoint 0 is set up again; a high speed device reporting 8 is refused.
	if (udev->ep0.desc.wMaxPacketSize != i) {
		if (udev->speed != USB_SPEED_FULL || !(i == 8 || i == 16 || i == 32 || i == 64)) {
			dev_printk(KERN_ERR, &udev->dev, "ep0 maxpacket = %d\n", i);
			return -EMSGSIZE;
		}
		udev->ep0.desc.wMaxPacketSize = i;
		usb_ep0_reinit(udev);
	}
	// Read in full only now, with the address and the packet size settled. A short answer is
	// turned into -ENOMSG so that the caller never sees a positive count.
	retval = usb_get_device_descriptor(udev, USB_DT_DEVICE_SIZE);
	if (retval < (int)sizeof(udev->descriptor)) {
		dev_printk(KERN_ERR, &udev->dev, "device descriptor read/%s, error %d\n", "all", retval);
		return retval >= 0 ? -ENOMSG : retval;
	}
	return 0;
}

// A device that runs at full speed yet returns a complete qualifier descriptor could run at high
// speed elsewhere. This only informs: a failed allocation or read is passed over and enumeration
// goes on.
void check_highspeed(struct usb_hub *hub, struct usb_device *udev, int port1)
{
	auto *qual = static_cast<struct usb_qualifier_descriptor *>(kmalloc(sizeof(usb_qualifier_descriptor), GFP_KERNEL));
	if (!qual)
		return;
	if (usb_get_descriptor(udev, USB_DT_DEVICE_QUALIFIER, 0, qual, sizeof(*qual)) == sizeof(*qual)) {
		dev_printk(KERN_INFO, &udev->dev, "not running at top speed; connect to a high speed hub\n");
		if (hub->indicators) {
			hub->indicator[port1 - 1] = INDICATOR_GREEN_BLINK;
			schedule_delayed_work(&hub->leds, 0);
		}
	}
	kfree(qual);
}

// Returns what is left of the hub's current for its ports, or 0 for a hub with no power limit.
// Going over budget is logged but doesn't stop the device.
int hub_power_remaining(struct usb_hub *hub)
{
	struct usb_device *hdev = hub->hdev;
	if (!hub->power_limited)
		return 0;
	int remaining = hdev->available_mA - hub->descriptor->bHubContrCurrent;
	for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
		struct usb_device *udev = hdev->children[port1 - 1];
		if (!udev)
			continue;
		int delta;
		// bMaxPower counts in units of 2 mA. With 500 mA available, 100 mA for the hub itself and
		// one child at bMaxPower 250, the sum is 500 - 100 - 500 = -100: the warning says 100mA
		// and the result is 0.
		if (udev->active_config)
			delta = udev->active_config->desc.bMaxPower * 2;
		else if (port1 != udev->bus->otg_port || hdev->parent)
			delta = 100;
		else
			delta = 8;
		if (delta > (int)hub->port_budget_mA)
			dev_printk(KERN_WARNING, &udev->dev, "%dmA is over %umA budget for port %d!\n", delta,
				   hub->port_budget_mA, port1);
		remaining -= delta;
	}
	if (remaining < 0) {
		dev_printk(KERN_WARNING, hub->intfdev, "%dmA over power budget!\n", -remaining);
		remaining = 0;
	}
	return remaining;
}

// A bus-powered hub on a port that cannot feed its ports is refused.
int check_bus_powered_hub(struct usb_hub *hub, struct usb_device *udev, int port1)
{
	if (udev->descriptor.bDeviceClass != USB_CLASS_HUB || udev->available_mA > 100)
		return 0;
	u16 devstat = 0;
	int status = usb_get_status(udev, USB_RECIP_DEVICE, 0, &devstat);
	// The status word has two bytes, so a shorter answer can't be judged and is treated as an I/O
	// error.
	if (status < 2)
		return status < 0 ? status : -EIO;
	if (devstat & (1 << USB_DEVICE_SELF_POWERED))
		return 0;
	dev_printk(KERN_ERR, &udev->dev, "can't connect bus-powered hub to this port\n");
	if (hub->indicators) {
		hub->indicator[port1 - 1] = INDICATOR_AMBER_BLINK;
		schedule_delayed_work(&hub->leds, 0);
	}
	return -ENOTCONN;
}

// One enumeration attempt on a port; 0 when the device is registered.
// A device that could not even be allocated gives no_device.
int hub_port_try_enumerate(struct usb_hub *hub, int port1, int attempt, bool *no_device)
{
	struct usb_device *hdev = hub->hdev;
	struct usb_device *udev = usb_alloc_dev(hdev, hdev->bus, port1);
	if (!udev) {
		dev_printk(KERN_ERR, hub->intfdev, "couldn't allocate port %d usb_device\n", port1);
		*no_device = true;
		return -ENOMEM;
	}
	usb_set_device_state(udev, USB_STATE_POWERED);
	udev->speed = USB_SPEED_UNKNOWN;
	udev->available_mA = hub->port_budget_mA;
	udev->level = hdev->level + 1;
	udev->wireless = hub_is_wireless(hub);

	int status;
	// Tells the cleanup whether the port still has to be disabled. hub_port_init does that itself
	// when it fails, and without an address the port was never brought up.
	bool disable = true;
	if (choose_address(udev) <= 0) {
		// -ENOTCONN also ends the caller's retries, which would be pointless on a bus with no free
		// address.
		status = -ENOTCONN;
		disable = false;
		goto loop;
	}
	status = hub_port_init(hub, udev, port1, attempt);
	if (status < 0) {
		disable = false;
		if (hdev->state == USB_STATE_NOTATTACHED)
			status = -ENOTCONN; // the hub went: no attempt can reach the port
		goto loop;
	}
	if ((status = check_bus_powered_hub(hub, udev, port1)) < 0)
		goto loop;
	if (udev->descriptor.bcdUSB >= 0x0200 && udev->speed == USB_SPEED_FULL && highspeed_hubs != 0)
		check_highspeed(hub, udev, port1);

	{
		// The hub may have gone in the meantime. Testing its state and filling the slot under one
		// lock means that a disconnect either sees the child or prevents it from being entered.
		spin_irq_guard guard(device_state_lock);
		if (hdev->state == USB_STATE_NOTATTACHED)
			status = -ENOTCONN;
		else
			hdev->children[port1 - 1] = udev;
	}
	if (!status) {
		status = usb_new_device(udev);
		// The slot is emptied before the device is put below, so that no one reaches it through
		// the hub afterwards.
		if (status) {
			spin_irq_guard guard(device_state_lock);
			hdev->children[port1 - 1] = nullptr;
		}
	}
	if (!status) {
		(void)hub_power_remaining(hub);
		return 0;
	}
loop:
	if (disable)
		(void)hub_port_disable(hub, port1, 1);
	// Shared exit for every failure after allocation: pending traffic on endpoint 0 is flushed,
	// the address returns to the bus and the reference from usb_alloc_dev is dropped.
	usb_ep0_reinit(udev);
	release_address(udev);
	usb_put_dev(udev);
	return status;
}

// Whether the same device is still behind the port after a reset.
bool descriptors_changed(struct usb_device *udev, const struct usb_device_descriptor *old)
{
	// Comes first because it also proves that bNumConfigurations is unchanged, and the loops below
	// use that number to index the cached configurations.
	if (memcmp(&udev->descriptor, old, sizeof(*old)))
		return true;
	unsigned int len = 0, serial_len = 0;
	for (int index = 0; index < udev->descriptor.bNumConfigurations; index++)
		len = max_t(unsigned int, len, udev->configs[index].desc.wTotalLength);
	// One byte more than the cached serial, so a longer one shows.
	if (udev->serial)
		serial_len = strlen(udev->serial) + 1;
	// One buffer serves all the reads, so it has to hold the longest configuration as well as the
	// serial string.
	len = max_t(unsigned int, len, serial_len + 1);
	auto *buf = static_cast<char *>(kmalloc(len, GFP_NOIO));
	if (!buf) {
		dev_printk(KERN_ERR, &udev->dev, "no mem to re-read configs after reset\n");
		// When the comparison can't be made, the device counts as changed, which leads to a fresh
		// enumeration.
		return true;
	}
	bool changed = false;
	for (int index = 0; !changed && index < udev->descriptor.bNumConfigurations; index++) {
		int old_length = udev->configs[index].desc.wTotalLength;
		int length = usb_get_descriptor(udev, USB_DT_CONFIG, index, buf, old_length);
		changed = length != old_length || memcmp(buf, udev->raw_descriptors[index], old_length) != 0;
	}
	if (!changed && serial_len) {
		int length = usb_string(udev, udev->descriptor.iSerialNumber, buf, serial_len + 1);
		// serial_len includes the terminating zero and length does not. A cached "AB12" has
		// serial_len 5 and needs length 4; a longer serial returns at least 5 and is seen as
		// changed.
		changed = length + 1 != (int)serial_len || memcmp(buf, udev->serial, length) != 0;
	}
	kfree(buf);
	return changed;
}

// The configuration and the interfaces' settings sent again after a reset.
int restore_configuration(struct usb_device *udev)
{
	struct usb_config *config = udev->active_config;
	int value = config->desc.bConfigurationValue;
	// Sent as a raw request rather than through usb_set_configuration, so the interface structures
	// and their drivers stay as they are.
	int ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0, value, 0, nullptr, 0,
				  USB_CTRL_SET_TIMEOUT);
	if (ret < 0) {
		dev_printk(KERN_ERR, &udev->dev, "can't restore configuration #%d (error=%d)\n", value, ret);
		return ret;
	}
	usb_set_device_state(udev, USB_STATE_CONFIGURED);
	for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
		struct usb_interface *intf = config->interface[i];
		if (!intf)
			continue;
		// The current setting is still the one from before the reset, so this sends the device
		// back to it.
		struct usb_interface_descriptor *desc = &intf->cur_altsetting->desc;
		ret = usb_set_interface(udev, desc->bInterfaceNumber, desc->bAlternateSetting);
		if (ret < 0) {
			dev_printk(KERN_ERR, &udev->dev, "failed to restore interface %d altsetting %d (error=%d)\n",
				   desc->bInterfaceNumber, desc->bAlternateSetting, ret);
			return ret;
		}
	}
	return 0;
}

// The strings of a device, or the placeholders of one not authorized.
void cache_strings(struct usb_device *udev, bool placeholders)
{
	// Neither branch frees earlier strings. A caller that may have some must run free_strings
	// first.
	if (placeholders) {
		udev->product = kstrdup(unauthorized, GFP_KERNEL);
		udev->manufacturer = kstrdup(unauthorized, GFP_KERNEL);
		udev->serial = kstrdup(unauthorized, GFP_KERNEL);
		return;
	}
	udev->product = usb_cache_string(udev, udev->descriptor.iProduct);
	udev->manufacturer = usb_cache_string(udev, udev->descriptor.iManufacturer);
	udev->serial = usb_cache_string(udev, udev->descriptor.iSerialNumber);
}

void free_strings(struct usb_device *udev)
{
	kfree(udev->product);
	kfree(udev->manufacturer);
	kfree(udev->serial);
	// Cleared so that a second free, or a reader in between, finds null and not a dangling
	// pointer.
	udev->product = udev->manufacturer = udev->serial = nullptr;
}

bool intf_powered_on(struct usb_interface *intf) { return interface_to_usbdev(intf)->state != USB_STATE_SUSPENDED; }

// Releases an interface from its driver for a later rebind.
void usb_forced_unbind_intf(struct usb_interface *intf)
{
	// The interface must have a driver, as it is dereferenced here. The mark makes
	// usb_reset_device probe the interface again once the reset has succeeded.
	usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
	intf->rebind_pending = 1;
}

} // namespace

extern "C" {

// All the state changes here go through device_state_lock. Passing USB_STATE_NOTATTACHED marks the
// device and everything below it.
void usb_set_device_state(struct usb_device *udev, enum usb_device_state new_state)
{
	irqsave_guard guard(device_state_lock);
	// This state is final: a late change from some other path can't bring a removed device back.
	if (udev->state == USB_STATE_NOTATTACHED)
		return;
	if (new_state == USB_STATE_NOTATTACHED) {
		recursively_mark_notattached(udev);
		return;
	}
	// Wakeup ability follows the active configuration, so active_config must be set before the
	// state becomes configured. Root hubs and moves into or out of suspend leave it alone.
	if (udev->parent && udev->state != USB_STATE_SUSPENDED && new_state != USB_STATE_SUSPENDED) {
		int wakeup = new_state == USB_STATE_CONFIGURED && udev->active_config &&
			     (udev->active_config->desc.bmAttributes & USB_CONFIG_ATT_WAKEUP);
		device_init_wakeup(&udev->dev, wakeup);
	}
	// Subtracting on resume and adding on suspend leaves the active time as a sum. Resumed at 1000
	// and suspended at 1600, a device gains -1000 + 1600 = 600.
	if (udev->state == USB_STATE_SUSPENDED && new_state != USB_STATE_SUSPENDED)
		udev->active_duration -= jiffies;
	else if (new_state == USB_STATE_SUSPENDED && udev->state != USB_STATE_SUSPENDED)
		udev->active_duration += jiffies;
	udev->state = new_state;
}
EXPORT_SYMBOL(usb_set_device_state);

// The lowest free address from where the last search stopped, wrapping
// to 1; 0 when the bus has none left.
int choose_address(struct usb_device *udev)
{
	struct usb_bus *bus = udev->bus;
	int devnum;
	if (udev->wireless)
		devnum = udev->port_number + 1;
	else {
		// The search begins past the last address given out, so a number just released is not
		// reused at once. If 127 is given out, the next search starts at 1.
		devnum = find_next_zero_bit(bus->address_map, 128, bus->next_address);
		if (devnum >= 128)
			devnum = find_next_zero_bit(bus->address_map, 128, 1);
		bus->next_address = devnum >= 127 ? 1 : devnum + 1;
	}
	// A full map makes the search return 128, which fails this test and gives 0, with neither the
	// map nor devnum changed.
	if (devnum > 0 && devnum < 128) {
		set_bit(devnum, bus->address_map);
		udev->devnum = devnum;
		return devnum;
	}
	return 0;
}

void release_address(struct usb_device *udev)
{
	// Setting devnum to -1 makes a second call harmless and keeps it from freeing an address since
	// given to another device.
	if (udev->devnum > 0) {
		clear_bit(udev->devnum, udev->bus->address_map);
		udev->devnum = -1;
	}
}

// Returns the port status once the connection bit has held for 100 ms, or a negative error. A port
// that is steadily empty succeeds too, so the caller must test the bit.
int hub_port_debounce(struct usb_hub *hub, int port1)
{
	int stable_time = 0;
	u16 portchange, portstatus;
	// Matches no masked status, so the first poll only records the state. Without further changes,
	// the polls at 25, 50, 75 and 100 ms bring stable_time to 100.
	unsigned int connection = 0xffff;
	for (int total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
		if (int ret = hub_port_status(hub, port1, &portstatus, &portchange); ret < 0)
			return ret;
		if (!(portchange & USB_PORT_STAT_C_CONNECTION) &&
		    (portstatus & USB_PORT_STAT_CONNECTION) == connection) {
			stable_time += HUB_DEBOUNCE_STEP;
			if (stable_time >= HUB_DEBOUNCE_STABLE)
				break;
		} else {
			stable_time = 0;
			connection = portstatus & USB_PORT_STAT_CONNECTION;
		}
		// The change bit stays set until cleared; left alone, it would restart the count at every
		// poll.
		if (portchange & USB_PORT_STAT_C_CONNECTION)
			(void)clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
		if (total_time >= HUB_DEBOUNCE_TIMEOUT)
			break;
		msleep(HUB_DEBOUNCE_STEP);
	}
	if (stable_time < HUB_DEBOUNCE_STABLE)
		return -ETIMEDOUT;
	return portstatus;
}

// Tries up to five times. Success leaves the device in the default state and a vanished one marked
// not attached; other errors go round again with the long delay.
int hub_port_reset(struct usb_hub *hub, int port1, struct usb_device *udev, unsigned int delay)
{
	int status = 0;
	down_read(&ehci_cf_port_reset_rwsem);
	for (int i = 0; i < PORT_RESET_TRIES; i++) {
		status = set_port_feature(hub->hdev, port1, USB_PORT_FEAT_RESET);
		if (status)
			dev_printk(KERN_ERR, hub->intfdev, "cannot reset port %d (err = %d)\n", port1, status);
		else
			status = hub_port_wait_reset(hub, port1, udev, delay);
		if (status == 0) {
			// Gives the device time to recover before the first request. It has lost its address
			// in the reset, hence devnum 0.
			msleep(50);
			if (!udev->wireless)
				udev->devnum = 0;
		}
		if (status == 0 || status == -ENOTCONN || status == -ENODEV) {
			(void)clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_RESET);
			usb_set_device_state(udev, status ? USB_STATE_NOTATTACHED : USB_STATE_DEFAULT);
			up_read(&ehci_cf_port_reset_rwsem);
			return status;
		}
		delay = HUB_LONG_RESET_TIME;
	}
	dev_printk(KERN_ERR, hub->intfdev, "Cannot enable port %i.  Maybe the USB cable is bad?\n", port1);
	up_read(&ehci_cf_port_reset_rwsem);
	return status;
}

int hub_port_init(struct usb_hub *hub, struct usb_device *udev, int port1, int retry_counter)
{
	// Saved because the port reset sets devnum to 0. The number was already reserved in the bus
	// map and is the address to be assigned.
	int devnum = udev->devnum;
	mutex_lock(&usb_address0_mutex);
	int retval = hub_port_init_locked(hub, udev, port1, retry_counter, devnum);
	if (retval) {
		(void)hub_port_disable(hub, port1, 0);
		// Without this, release_address would see 0 and leave the address marked as used.
		udev->devnum = devnum; // for its release
	}
	mutex_unlock(&usb_address0_mutex);
	return retval;
}

void hub_port_connect_change(struct usb_hub *hub, int port1, u16 portstatus, u16 portchange)
{
	struct usb_device *hdev = hub->hdev;
	struct usb_hcd *hcd = bus_to_hcd(hdev->bus);

	if (hub->indicators) {
		set_port_led(hub, port1, HUB_LED_AUTO);
		hub->indicator[port1 - 1] = INDICATOR_AUTO;
	}
	struct usb_device *udev = hdev->children[port1 - 1];
	if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && udev->state != USB_STATE_NOTATTACHED) {
		usb_lock_device(udev);
		bool intact = portstatus & USB_PORT_STAT_ENABLE;
		usb_unlock_device(udev);
		// The port is still enabled and its device still known, so nothing has to be enumerated
		// again.
		if (intact) {
			clear_bit(port1, hub->connect_recheck);
			return;
		}
	}
	// From here on the old device is treated as gone, even if something is connected: whatever is
	// there now is enumerated as new.
	if (udev)
		usb_disconnect(&hdev->children[port1 - 1]);
	clear_bit(port1, hub->connect_recheck);

	if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
		int status = hub_port_debounce(hub, port1);
		if (status < 0) {
			if (printk_ratelimit())
				dev_printk(KERN_ERR, hub->intfdev, "connect-debounce failed, port %d disabled\n", port1);
			// A connection that won't settle is handled like an empty port.
			portstatus &= ~USB_PORT_STAT_CONNECTION;
		} else
			portstatus = status;
	}

	if (!(portstatus & USB_PORT_STAT_CONNECTION)) {
		if ((hub->descriptor->wHubCharacteristics & HUB_CHAR_LPSM) < 2 && !(portstatus & USB_PORT_STAT_POWER))
			(void)set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
		// An empty port that isn't enabled needs nothing more; one still enabled goes on to be
		// disabled below.
		if (!(portstatus & USB_PORT_STAT_ENABLE))
			return;
	} else {
		bool no_device = false;
		for (int i = 0; i < set_config_tries() && !no_device; i++) {
			int status = hub_port_try_enumerate(hub, port1, i, &no_device);
			if (status == 0)
				return;
			// These two errors won't improve with another attempt; others move on to the next
			// attempt and perhaps the other scheme.
			if (status == -ENOTCONN || status == -ENOTSUPP)
				break;
		}
		// No error is logged if the device couldn't be allocated, which has been reported already,
		// or if a root port was handed over to another controller.
		if (!no_device &&
		    (hdev->parent || !hcd->driver->port_handed_over || !hcd->driver->port_handed_over(hcd, port1)))
			dev_printk(KERN_ERR, hub->intfdev, "unable to enumerate USB device on port %d\n", port1);
	}
	(void)hub_port_disable(hub, port1, 1);
	if (hcd->driver->relinquish_port && !hdev->parent)
		hcd->driver->relinquish_port(hcd, port1);
}

int usb_new_device(struct usb_device *udev)
{
	usb_detect_quirks(udev);
	int err = usb_read_configs(udev);
	if (err < 0) {
		dev_printk(KERN_ERR, &udev->dev, "can't read configurations, error %d\n", err);
		goto fail;
	}
	cache_strings(udev, udev->wireless && !udev->authorized);
	udev->dev.groups = usb_device_groups;
	// Each bus has a block of 128 minors. Device 5 on bus 2 gets 1 * 128 + 4 = 132.
	udev->dev.devt = MKDEV(USB_DEVICE_MAJOR, (udev->bus->busnum - 1) * 128 + (udev->devnum - 1));
	err = device_add(&udev->dev);
	if (err) {
		dev_printk(KERN_ERR, &udev->dev, "can't device_add, error %d\n", err);
		goto fail;
	}
	// A registered device without its files is taken out again, so the
	// caller's put frees a node nothing else knows.
	err = usb_create_sysfs_dev_files(udev);
	if (err) {
		device_del(&udev->dev);
		goto fail;
	}
	return 0;
fail:
	usb_set_device_state(udev, USB_STATE_NOTATTACHED);
	return err;
}

// Takes the address of the parent's slot so that it can empty it. The slot's reference is dropped
// at the very end, after which udev may be freed.
void usb_disconnect(struct usb_device **pdev)
{
	struct usb_device *udev = *pdev;
	if (!udev)
		return;
	// Done first, so the whole subtree counts as gone before any teardown begins.
	usb_set_device_state(udev, USB_STATE_NOTATTACHED);
	dev_printk(KERN_INFO, &udev->dev, "USB disconnect, address %d\n", udev->devnum);

	usb_lock_device(udev);
	// Children go while their parent's lock is held, so locks are taken from the hub downwards.
	for (int i = 0; i < USB_MAXCHILDREN; i++)
		if (udev->children[i])
			usb_disconnect(&udev->children[i]);
	// Zero includes endpoint 0. The next call waits for unlinks still under way, so no URB is left
	// when the device is deleted.
	usb_disable_device(udev, 0);
	usb_hcd_synchronize_unlinks(udev);
	usb_unlock_device(udev);

	usb_remove_sysfs_dev_files(udev);
	device_del(&udev->dev);
	// Freed only after the device has been deleted, so a newcomer with the same number can't clash
	// with this one's name.
	release_address(udev);
	{
		spin_irq_guard guard(device_state_lock);
		*pdev = nullptr;
	}
	put_device(&udev->dev);
}

// Returns 0 only if the same device is back with its configuration restored. If the reset or the
// comparison fails, the port is logically disconnected, so the device is enumerated as new, and
// -ENODEV is returned.
int usb_reset_and_verify_device(struct usb_device *udev)
{
	struct usb_device *parent_hdev = udev->parent;
	if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED)
		return -EINVAL;
	if (!parent_hdev)
		return -EISDIR;
	struct usb_hub *parent_hub = hdev_to_hub(parent_hdev);
	if (!parent_hub)
		return -EINVAL;
	int port1 = udev->port_number;
	// hub_port_init overwrites the descriptor in udev, so the old one is copied for the
	// comparison.
	struct usb_device_descriptor descriptor = udev->descriptor;

	int ret = 0;
	set_bit(port1, parent_hub->ports_busy);
	for (int i = 0; i < set_config_tries(); ++i) {
		usb_ep0_reinit(udev);
		ret = hub_port_init(parent_hub, udev, port1, i);
		if (ret >= 0 || ret == -ENOTCONN || ret == -ENODEV)
			break;
	}
	clear_bit(port1, parent_hub->ports_busy);
	if (ret < 0)
		goto re_enumerate;
	if (descriptors_changed(udev, &descriptor)) {
		dev_printk(KERN_INFO, &udev->dev, "device firmware changed\n");
		// The old descriptor goes back because the cached configurations still belong to it, and
		// the teardown to come relies on the two agreeing.
		udev->descriptor = descriptor;
		goto re_enumerate;
	}
	if (!udev->active_config || restore_configuration(udev) == 0)
		return 0;
re_enumerate:
	hub_port_logical_disconnect(parent_hub, port1);
	return -ENODEV;
}

// Wraps the reset for the interface drivers. Those with both pre_reset and post_reset can stay
// bound across it; bound drivers lacking either are released first and probed again afterwards.
int usb_reset_device(struct usb_device *udev)
{
	if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED)
		return -EINVAL;
	struct usb_config *config = udev->active_config;
	int nintf = config ? min_t(int, config->desc.bNumInterfaces, USB_MAXINTERFACES) : 0;
	for (int i = 0; i < nintf; ++i) {
		struct usb_interface *cintf = config->interface[i];
		if (!cintf || !cintf->dev.driver)
			continue;
		struct usb_driver *drv = to_usb_driver(cintf->dev.driver);
		int unbind;
		// A nonzero result from pre_reset asks for the driver to be unbound.
		if (drv->pre_reset && drv->post_reset)
			unbind = drv->pre_reset(cintf);
		else
			unbind = cintf->condition == USB_INTERFACE_BOUND;
		if (unbind)
			usb_forced_unbind_intf(cintf);
	}

	int ret = usb_reset_and_verify_device(udev);

	// Goes in the reverse of the order used before the reset. post_reset is called even when the
	// reset failed, so that each pre_reset gets its counterpart.
	for (int i = nintf - 1; i >= 0; --i) {
		struct usb_interface *cintf = config->interface[i];
		if (!cintf)
			continue;
		int rebind = cintf->rebind_pending;
		if (!rebind && cintf->dev.driver) {
			struct usb_driver *drv = to_usb_driver(cintf->dev.driver);
			if (drv->post_reset)
				rebind = drv->post_reset(cintf);
			else
				rebind = cintf->condition == USB_INTERFACE_BOUND;
		}
		// After a failed reset the device is about to be enumerated anew, so nothing is bound
		// again.
		if (ret == 0 && rebind)
			usb_rebind_intf(cintf);
	}
	return ret;
}
EXPORT_SYMBOL(usb_reset_device);

void usb_rebind_intf(struct usb_interface *intf)
{
	if (intf->dev.driver)
		usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
	// While the device is suspended it can't be probed, so rebind_pending is left as it was.
	if (intf_powered_on(intf)) {
		intf->rebind_pending = 0;
		int rc = device_attach(&intf->dev);
		if (rc < 0)
			dev_printk(KERN_WARNING, &intf->dev, "rebind failed: %d\n", rc);
	}
}

// Checks that the port still holds a usable device after a sleep. If it lost its enable, the
// device is kept only when persist is set, and is then brought back by a reset that also verifies
// its identity.
int usb_port_resume(struct usb_device *udev)
{
	struct usb_hub *hub = hdev_to_hub(udev->parent);
	int port1 = udev->port_number;
	u16 portstatus = 0, portchange = 0;
	if (!hub)
		return -ENODEV;
	int status = hub_port_status(hub, port1, &portstatus, &portchange);
	if (status == 0) {
		if (!(portstatus & USB_PORT_STAT_CONNECTION) || !(portstatus & USB_PORT_STAT_POWER) ||
		    (portstatus & USB_PORT_STAT_SUSPEND))
			status = -ENODEV;
		else if (!(portstatus & USB_PORT_STAT_ENABLE) && !udev->resume_by_reset) {
			if (udev->persist)
				udev->resume_by_reset = 1;
			else
				status = -ENODEV;
		}
	}
	if (status) {
		// Lets the hub drop this device and look at the port again.
		hub_port_logical_disconnect(hub, port1);
		return status;
	}
	if (!udev->resume_by_reset)
		return 0;
	// Stale change bits would make the reset's poll take the device for a new connection and give
	// up.
	if (portchange & USB_PORT_STAT_C_CONNECTION)
		(void)clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
	if (portchange & USB_PORT_STAT_C_ENABLE)
		(void)clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_ENABLE);
	return usb_reset_and_verify_device(udev);
}

int usb_deauthorize_device(struct usb_device *udev)
{
	if (!udev->authorized)
		return 0;
	udev->authorized = 0;
	(void)usb_set_configuration(udev, -1);
	free_strings(udev);
	cache_strings(udev, true);
	usb_destroy_configs(udev);
	// Keeps the count in step with the destroyed configurations, so loops over them don't run.
	// usb_authorize_device reads the true number back.
	udev->descriptor.bNumConfigurations = 0;
	return 0;
}

int usb_authorize_device(struct usb_device *udev)
{
	if (udev->authorized)
		return 0;
	free_strings(udev);
	// Needed before the configurations are read, because deauthorizing set bNumConfigurations to
	// 0.
	int result = usb_get_device_descriptor(udev, sizeof(udev->descriptor));
	if (result < 0) {
		dev_printk(KERN_ERR, &udev->dev, "can't re-read device descriptor for authorization: %d\n", result);
		return result;
	}
	udev->authorized = 1;
	result = usb_read_configs(udev);
	if (result < 0) {
		dev_printk(KERN_ERR, &udev->dev, "can't read configurations, error %d\n", result);
		return result;
	}
	cache_strings(udev, false);
	int c = usb_choose_configuration(udev);
	// A device for which no configuration is chosen still counts as authorized, and a failure to
	// set one is only logged.
	if (c >= 0) {
		if (int err = usb_set_configuration(udev, c); err)
			dev_printk(KERN_ERR, &udev->dev, "can't set config #%d, error %d\n", c, err);
	}
	dev_printk(KERN_INFO, &udev->dev, "authorized to connect\n");
	return 0;
}

} // extern "C"

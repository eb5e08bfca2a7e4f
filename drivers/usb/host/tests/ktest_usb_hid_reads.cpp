// An interface driver of the test image's own, bound by class to the HID
// interfaces of QEMU's keyboard, mouse and tablet once the HID driver has
// let them go. It reads their interrupt reports directly, with no HID
// layer between, while the boot check types and moves through QEMU.
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/usb.h>
#include <quarn/usb_hcd.h>

namespace {

enum class kind { keyboard, mouse, tablet };

struct reader {
	kind what;
	struct urb *urb;
	u8 *buf;
	// What the reports said so far.
	bool saw_key_a;
	int dx, dy;
	int x, y;
	int reports;
};

constexpr int max_readers = 4;
DEFINE_IRQ_SPINLOCK(readers_lock);
struct reader *readers[max_readers];
int probes;

kind kind_of(struct usb_device *udev)
{
	const char *p = udev->product ? udev->product : "";
	if (strstr(p, "Keyboard"))
		return kind::keyboard;
	return strstr(p, "Tablet") ? kind::tablet : kind::mouse;
}

// QEMU's reports: keyboard modifiers, 0, six usages; mouse buttons, dx,
// dy, wheel; tablet buttons, x and y (16 bits each), wheel.
void take_report(struct reader *r, const u8 *b, unsigned int len)
{
	r->reports++;
	if (r->what == kind::keyboard) {
		for (unsigned int i = 2; i < len && i < 8; i++)
			if (b[i] == 0x04)
				r->saw_key_a = true;
	} else if (r->what == kind::mouse && len >= 3) {
		r->dx += static_cast<s8>(b[1]);
		r->dy += static_cast<s8>(b[2]);
	} else if (r->what == kind::tablet && len >= 5) {
		r->x = b[1] | b[2] << 8;
		r->y = b[3] | b[4] << 8;
	}
}

void report_done(struct urb *urb)
{
	auto *r = static_cast<struct reader *>(urb->context);
	if (urb->status)
		return; // killed at disconnect, or the device went
	{
		spin_lock_guard<irq_mode::save> g(readers_lock);
		take_report(r, r->buf, urb->actual_bytes);
	}
	(void)usb_submit_urb(urb, GFP_ATOMIC);
}

int reader_probe(struct usb_interface *intf, const struct usb_id_entry *)
{
	struct usb_device *udev = interface_to_usbdev(intf);
	struct usb_altsetting *alt = intf->cur_altsetting;
	if (alt->desc.bNumEndpoints < 1)
		return -ENODEV;
	const struct usb_endpoint_descriptor *ep = &alt->endpoint[0].desc;
	if (!(ep->bEndpointAddress & USB_DIR_IN) ||
	    (ep->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) != USB_ENDPOINT_XFER_INT)
		return -ENODEV;
	auto *r = static_cast<struct reader *>(kzalloc(sizeof(struct reader), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->what = kind_of(udev);
	r->buf = static_cast<u8 *>(kzalloc(8, GFP_KERNEL));
	r->urb = usb_alloc_urb(0, GFP_KERNEL);
	int err = !r->buf || !r->urb ? -ENOMEM : 0;
	if (!err) {
		unsigned int pipe = usb_rcvintpipe(udev, ep->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
		unsigned int len = ep->wMaxPacketSize < 8 ? ep->wMaxPacketSize : 8;
		usb_fill_int_urb(r->urb, udev, pipe, r->buf, len, report_done, r, ep->bInterval);
		err = usb_submit_urb(r->urb, GFP_KERNEL);
	}
	if (err) {
		usb_free_urb(r->urb);
		kfree(r->buf);
		kfree(r);
		return err;
	}
	usb_set_intfdata(intf, r);
	spin_lock_guard<irq_mode::save> g(readers_lock);
	if (probes < max_readers)
		readers[probes] = r;
	probes++;
	return 0;
}

void reader_disconnect(struct usb_interface *intf)
{
	auto *r = static_cast<struct reader *>(usb_get_intfdata(intf));
	usb_kill_urb(r->urb);
	usb_set_intfdata(intf, nullptr);
	spin_lock_guard<irq_mode::save> g(readers_lock);
	for (int i = 0; i < max_readers; i++)
		if (readers[i] == r)
			readers[i] = nullptr;
	usb_free_urb(r->urb);
	kfree(r->buf);
	kfree(r);
}

const struct usb_id_entry reader_ids[] = {
	{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = 3},
	{},
};

struct usb_driver reader_driver = {
	.name = "ktest_hid_reader",
	.probe = reader_probe,
	.disconnect = reader_disconnect,
	.id_table = reader_ids,
};

// Calls fn on each HID interface on a root port of any controller.
template <typename F> void for_each_hid_interface(F fn)
{
	for (struct pci_dev *pdev = nullptr; (pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev));) {
		auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&pdev->dev));
		if ((pdev->class_code != 0x0c0320 && pdev->class_code != 0x0c0310) || !hcd || !hcd->self.root_hub)
			continue;
		struct usb_device *rh = hcd->self.root_hub;
		for (int i = 0; i < rh->maxchild; i++) {
			struct usb_device *d = rh->children[i];
			struct usb_interface *intf = d && d->active_config ? d->active_config->interface[0] : nullptr;
			if (intf && intf->cur_altsetting->desc.bInterfaceClass == 3)
				fn(intf);
		}
	}
}

// The want HID interfaces, once the HID driver has bound them all (up to
// 20 s: khubd enumerates after the suites start), taken from it.
int release_hid_interfaces(struct usb_interface **out, int want)
{
	for (int waited = 0; waited < 20000; waited += 50) {
		int bound = 0;
		for_each_hid_interface([&bound](struct usb_interface *intf) { bound += intf->dev.driver != nullptr; });
		if (bound >= want)
			break;
		msleep(50);
	}
	int n = 0;
	for_each_hid_interface([&n, out](struct usb_interface *intf) {
		if (n < max_readers && intf->dev.driver) {
			device_release_driver(&intf->dev);
			out[n++] = intf;
		}
	});
	return n;
}

struct reader *reader_of(kind what)
{
	for (int i = 0; i < max_readers; i++)
		if (readers[i] && readers[i]->what == what)
			return readers[i];
	return nullptr;
}

// Polls up to 30 s for what the reports must have said.
template <typename F> bool wait_for(F said)
{
	for (int n = 0; n < 3000; n++) {
		{
			spin_lock_guard<irq_mode::save> g(readers_lock);
			if (said())
				return true;
		}
		msleep(10);
	}
	return false;
}

// Binds the reader, runs the case's part, unbinds it and gives the
// interfaces back to whichever driver wants them.
template <typename F> void with_readers(struct ktest *t, int want, F body)
{
	struct usb_interface *intfs[max_readers];
	int n = release_hid_interfaces(intfs, want);
	KEXPECT_EQ(t, n, want);
	probes = 0;
	KEXPECT_EQ(t, usb_register_driver(&reader_driver, nullptr, "ktest"), 0);
	KEXPECT_EQ(t, probes, n);
	for (int i = 0; i < n; i++)
		KEXPECT(t, intfs[i]->dev.driver == &reader_driver.drvwrap.driver);
	body();
	usb_deregister(&reader_driver);
	for (int i = 0; i < n; i++) {
		KEXPECT(t, intfs[i]->dev.driver == nullptr);
		(void)device_attach(&intfs[i]->dev);
	}
}

void key_and_mouse_reports_reach_a_class_driver(struct ktest *t)
{
	with_readers(t, 2, [t] {
		struct reader *kbd = reader_of(kind::keyboard), *mouse = reader_of(kind::mouse);
		KEXPECT(t, kbd && mouse);
		if (!kbd || !mouse)
			return;
		printk(KERN_INFO "ktest: usb_hid_reads: send a key\n");
		KEXPECT(t, wait_for([kbd] { return kbd->saw_key_a; }));
		printk(KERN_INFO "ktest: usb_hid_reads: move the mouse\n");
		KEXPECT(t, wait_for([mouse] { return mouse->dx == 10 && mouse->dy == -5; }));
		KEXPECT_EQ(t, mouse->dx, 10);
		KEXPECT_EQ(t, mouse->dy, -5);
	});
}

void tablet_reports_reach_a_class_driver(struct ktest *t)
{
	with_readers(t, 1, [t] {
		struct reader *tablet = reader_of(kind::tablet);
		KEXPECT(t, tablet != nullptr);
		if (!tablet)
			return;
		printk(KERN_INFO "ktest: usb_hid_reads: move the tablet\n");
		KEXPECT(t, wait_for([tablet] { return tablet->x == 0x4000 && tablet->y == 0x2000; }));
		KEXPECT_EQ(t, tablet->x, 0x4000);
		KEXPECT_EQ(t, tablet->y, 0x2000);
	});
}

} // namespace

KTEST_SUITE_EXPLICIT(usb_hid_reads, "usb_hid_reads", KTEST_LATE,
		     {"key_and_mouse_reports_reach_a_class_driver", key_and_mouse_reports_reach_a_class_driver});
KTEST_SUITE_EXPLICIT(usb_hid_tablet_reads, "usb_hid_tablet_reads", KTEST_LATE,
		     {"tablet_reports_reach_a_class_driver", tablet_reports_reach_a_class_driver});

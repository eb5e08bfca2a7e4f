// Binding a USB HID interface: its class and report descriptors, the
// parsed device, the transfer buffers and requests, the consumers that
// claim it; and the teardown at disconnect. Everything read from the
// device is checked before it sizes or indexes anything.
#include <quarn/bitops.h>
#include <quarn/hid.h>
#include <quarn/init.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/usb.h>
#include "usbhid.h"

extern "C" {
int usbhid_start_in(struct hid_device *hid);
void usbhid_init_io(struct usbhid_state *usbhid);
// These three getters return the completion handler as a function pointer, so the usb_fill calls
// below take the result of the call, not the function itself.
usb_complete_t usbhid_in_completion(void);
usb_complete_t usbhid_out_completion(void);
usb_complete_t usbhid_ctrl_completion(void);
int usbhid_input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
long usbhid_send_raw_report(struct hid_device *hid, const u8 *bytes, unsigned long count);
int usbhid_set_idle(struct usb_device *udev, int ifnum, int report, int duration);
}

static constexpr u8 hid_class_descriptor = 0x21;
// Serves twice: as the type byte looked for in the class descriptor's entries, and in the high
// byte of the request value when the descriptor itself is read.
static constexpr u8 hid_report_descriptor = 0x22;

// The report descriptor's length from the HID class descriptor: 0 when
// there is none. Only entries inside the descriptor's bLength count.
static int report_descriptor_size(struct usb_interface *intf, u32 *size, u16 *bcd, u8 *country)
{
	// The class descriptor is looked for among the interface's extra bytes first, then among those
	// of the first endpoint. The bNumEndpoints test keeps endpoint[0] from being touched on an
	// interface without endpoints.
	struct usb_altsetting *alt = intf->cur_altsetting;
	u8 *desc = nullptr;
	void *found = nullptr;
	if (__usb_get_extra_descriptor(alt->extra, static_cast<unsigned int>(alt->extralen), hid_class_descriptor,
				       &found) == 0)
		desc = static_cast<u8 *>(found);
	else if (alt->desc.bNumEndpoints &&
		 __usb_get_extra_descriptor(alt->endpoint[0].extra, static_cast<unsigned int>(alt->endpoint[0].extralen),
					    hid_class_descriptor, &found) == 0)
		desc = static_cast<u8 *>(found);
	// Nine bytes are the six fixed ones plus one three-byte entry. A shorter descriptor is
	// refused, which also keeps the subtraction for room below from wrapping.
	if (!desc || desc[0] < 9) {
		dbg_usbhid("%s: class descriptor not present\n");
		return -1;
	}
	*bcd = static_cast<u16>(desc[2] | desc[3] << 8);
	*country = desc[4];
	u32 entries = desc[5];
	// Caps the device's own entry count by what bLength can hold: a length of 9 leaves room for (9
	// - 6) / 3 = 1 entry, so a claimed count of 5 is cut to 1.
	u32 room = (desc[0] - 6u) / 3;
	if (entries > room)
		entries = room;
	*size = 0;
	for (u32 n = 0; n < entries; n++) {
		// An entry is a type byte and a little-endian length: 22 41 00 gives 0x0041, or 65 bytes.
		// If several entries have the report type, the last one sets the size.
		const u8 *e = desc + 6 + 3 * n;
		if (e[0] == hid_report_descriptor)
			*size = e[1] | e[2] << 8;
	}
	// Success with a size of 0 is possible when no entry matches; usbhid_parse refuses that case.
	return 0;
}

// Reads the report descriptor: up to four tries until one returns it all.
static u8 *read_report_descriptor(struct usb_device *udev, u32 ifnum, u32 size)
{
	// The caller owns the returned buffer and frees it; on failure it is freed here and null is
	// returned.
	auto *rdesc = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
	if (!rdesc) {
		dbg_usbhid("%s: couldn't allocate rdesc memory\n");
		return nullptr;
	}
	(void)usbhid_set_idle(udev, static_cast<int>(ifnum), 0, 0);
	int result = 0;
	for (int tries = 4; tries > 0; tries--) {
		// Cleared before each try, so that bytes left by an earlier partial read can't mix with
		// the new ones and the tail after a short read is zero.
		memset(rdesc, 0, size);
		result = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR,
					 USB_RECIP_INTERFACE | USB_DIR_IN, hid_report_descriptor << 8,
					 static_cast<u16>(ifnum), rdesc, static_cast<u16>(size), USB_CTRL_GET_TIMEOUT);
		// The cast keeps the comparison signed. Against an unsigned size, a negative error code
		// would convert to a huge number and end the retries as if all had been read.
		if (result >= static_cast<int>(size))
			break;
	}
	// Judges the last try alone. A count below size but not negative passes, and the rest of the
	// buffer stays zero.
	if (result < 0) {
		dbg_usbhid("%s: reading report descriptor failed\n");
		kfree(rdesc);
		return nullptr;
	}
	// Patches the bytes in place, before both the debug dump and the caller's parse, so the two
	// see the same corrected descriptor. The size is passed by value and does not change here.
	usbhid_fix_descriptor(udev->descriptor.idVendor, udev->descriptor.idProduct, rdesc, size,
			      usbhid_rdesc_quirks_param);
	if (hid_debug) {
		printk(KERN_DEBUG "%s: report descriptor (size %u, read %d) = ", usbhid_source, size, result);
		for (u32 n = 0; n < size; n++)
			printk(" %02x", rdesc[n]);
		printk("\n");
	}
	return rdesc;
}

// The byte length of the largest report of the types in mask, id included.
static u32 largest_report(struct hid_device *hid, unsigned int mask)
{
	u32 largest = 0;
	for (unsigned int type = 0; type < HID_REPORT_TYPES; type++) {
		if (!(mask & (1u << type)))
			continue;
		struct hid_report *report;
		list_for_each_entry(report, &hid->report_tables[type].report_list, link) {
			// Bits round up to whole bytes, and a nonzero id adds one: 12 bits with an id give (12
			// + 7) / 8 + 1 = 3. The 64-bit sum keeps a size_bits near the 32-bit limit from
			// wrapping to a small length that would pass the caller's check.
			u64 len = (static_cast<u64>(report->size_bits) + 7) / 8 + (report->id ? 1 : 0);
			if (len > largest)
				largest = len > 0xffffffffu ? 0xffffffffu : static_cast<u32>(len);
		}
	}
	return largest;
}

// Needs bufsize unchanged since alloc_buffers, as it is the size given back for three of the four
// buffers. The pointers are cleared because a failed alloc_buffers has already come through here
// when the probe's error path calls it again by way of free_transport.
static void free_buffers(struct usb_device *udev, struct usbhid_state *usbhid)
{
	usb_buffer_free(udev, usbhid->bufsize, usbhid->in_buffer, usbhid->in_dma);
	usb_buffer_free(udev, usbhid->bufsize, usbhid->out_buffer, usbhid->out_dma);
	usb_buffer_free(udev, 8, usbhid->ctrl_setup, usbhid->setup_dma);
	usb_buffer_free(udev, usbhid->bufsize, usbhid->ctrl_buffer, usbhid->ctrl_dma);
	usbhid->in_buffer = usbhid->out_buffer = usbhid->ctrl_buffer = nullptr;
	usbhid->ctrl_setup = nullptr;
}

// All or nothing: the four results are tested together, and one failure gives back whatever was
// obtained. The setup buffer is 8 bytes, the fixed length of a USB control setup packet.
static int alloc_buffers(struct usb_device *udev, struct usbhid_state *usbhid)
{
	usbhid->in_buffer = static_cast<u8 *>(usb_buffer_alloc(udev, usbhid->bufsize, GFP_ATOMIC, &usbhid->in_dma));
	usbhid->out_buffer = static_cast<u8 *>(usb_buffer_alloc(udev, usbhid->bufsize, GFP_ATOMIC, &usbhid->out_dma));
	usbhid->ctrl_setup =
		static_cast<struct usb_ctrlrequest *>(usb_buffer_alloc(udev, 8, GFP_ATOMIC, &usbhid->setup_dma));
	usbhid->ctrl_buffer = static_cast<u8 *>(usb_buffer_alloc(udev, usbhid->bufsize, GFP_ATOMIC, &usbhid->ctrl_dma));
	if (usbhid->in_buffer && usbhid->out_buffer && usbhid->ctrl_setup && usbhid->ctrl_buffer)
		return 0;
	free_buffers(udev, usbhid);
	return -1;
}

// Builds "manufacturer product", cut to the size of the name field. With one string missing the
// other stands alone without a space; with neither, the ids are used, as in "HID 1234:00ab".
static void set_name(struct hid_device *hid, struct usb_device *udev)
{
	hid->name[0] = 0;
	if (udev->manufacturer)
		strlcpy(hid->name, udev->manufacturer, sizeof(hid->name));
	if (udev->product) {
		if (udev->manufacturer)
			strlcat(hid->name, " ", sizeof(hid->name));
		strlcat(hid->name, udev->product, sizeof(hid->name));
	}
	if (!strlen(hid->name))
		snprintf(hid->name, sizeof(hid->name), "HID %04x:%04x", udev->descriptor.idVendor,
			 udev->descriptor.idProduct);
}

// The interrupt requests for the first IN and OUT endpoints.
static int setup_endpoints(struct hid_device *hid, struct usb_interface *intf, struct usb_device *udev)
{
	struct usbhid_state *usbhid = hid->transport;
	struct usb_altsetting *alt = intf->cur_altsetting;
	for (u32 n = 0; n < alt->desc.bNumEndpoints; n++) {
		struct usb_endpoint_descriptor *ep = &alt->endpoint[n].desc;
		// The low two bits of bmAttributes hold the transfer type; the rest is masked off before
		// comparing.
		if ((ep->bmAttributes & 3) != USB_ENDPOINT_XFER_INT)
			continue;
		int interval = ep->bInterval;
		// Example: a bInterval of 8 frames is 64 microframes, and fls(64) = 7, which stands for
		// 2^6 = 64 microframes again. A value of 10 gives fls(80) = 7 too, so it rounds down to 8
		// frames. Zero gives 0 and is raised to 1 below.
		if ((hid->quirks & HIDQ_FULLSPEED_INTERVAL) && udev->speed == USB_SPEED_HIGH) {
			// bInterval counted frames; high speed takes an exponent of
			// microframes, eight to a frame.
			interval = fls(ep->bInterval * 8u);
			printk(KERN_INFO "%s: Fixing fullspeed to highspeed interval: %d -> %d\n", hid->name,
			       ep->bInterval, interval);
		}
		// Looks at the first collection only; this usage is the one kind_text names "Mouse". A
		// nonzero parameter replaces the device's interval, including one just converted above, so
		// at high speed it is read as an exponent.
		if (hid->collection_count && hid->collections[0].usage == 0x00010002 && usbhid_mousepoll)
			interval = static_cast<int>(usbhid_mousepoll);
		// At high speed the request takes 2^(interval - 1) microframes:
		// an exponent from the device or the parameter stays in 1..16.
		if (udev->speed == USB_SPEED_HIGH)
			interval = interval < 1 ? 1 : interval > 16 ? 16 : interval;
		else if (interval < 1)
			interval = 1;
		// The top address bit is the direction and the low four bits are the number: 0x81 is IN
		// endpoint 1. Each direction keeps the first endpoint found, and later ones are passed
		// over.
		bool in = ep->bEndpointAddress & USB_DIR_IN;
		struct urb **slot = in ? &usbhid->urb_in : &usbhid->urb_out;
		if (*slot)
			continue;
		*slot = usb_alloc_urb(0, GFP_KERNEL);
		// A request already stored in the other slot is left there; the probe's error path frees
		// it through free_transport.
		if (!*slot)
			return -1;
		unsigned int addr = ep->bEndpointAddress & 0xf;
		if (in)
			usb_fill_int_urb(*slot, udev, usb_rcvintpipe(udev, addr), usbhid->in_buffer,
					 static_cast<int>(usbhid->insize), usbhid_in_completion(), hid, interval);
		else
			usb_fill_int_urb(*slot, udev, usb_sndintpipe(udev, addr), usbhid->out_buffer, 0,
					 usbhid_out_completion(), hid, interval);
		(*slot)->buffer_bus_address = in ? usbhid->in_dma : usbhid->out_dma;
		(*slot)->flags |= dma_mapped;
	}
	// Only the IN request is mandatory. An interface without an interrupt OUT endpoint is accepted
	// and leaves urb_out null.
	if (!usbhid->urb_in) {
		printk(KERN_ERR "%s: couldn't find an input interrupt endpoint\n", usbhid_source);
		return -1;
	}
	return 0;
}

// Copes with a transport that was set up only in part, or not at all. Requests go before the
// buffers they point to, and the state goes last because it holds all those pointers.
static void free_transport(struct usb_device *udev, struct hid_device *hid)
{
	struct usbhid_state *usbhid = hid->transport;
	if (!usbhid)
		return;
	usb_free_urb(usbhid->urb_in);
	usb_free_urb(usbhid->urb_out);
	usb_free_urb(usbhid->urb_ctrl);
	free_buffers(udev, usbhid);
	kfree(usbhid);
	hid->transport = nullptr;
}

// Parses the interface's report descriptor into a device with its quirks.
static struct hid_device *usbhid_parse(struct usb_interface *intf, u32 quirks)
{
	struct usb_device *udev = interface_to_usbdev(intf);
	u32 ifnum = intf->cur_altsetting->desc.bInterfaceNumber;
	u32 size = 0;
	u16 bcd = 0;
	u8 country = 0;
	if (report_descriptor_size(intf, &size, &bcd, &country))
		return nullptr;
	// Zero means no report entry was found. The upper limit bounds the allocation and the
	// transfer, since the size comes from the device.
	if (size == 0 || size > USBHID_MAX_BUFFER) {
		dbg_usbhid("%s: weird size of report descriptor (%u)\n", size);
		return nullptr;
	}
	u8 *rdesc = read_report_descriptor(udev, ifnum, size);
	if (!rdesc)
		return nullptr;
	struct hid_device *hid = hid_parse_report(rdesc, size);
	// The raw bytes are released whether or not parsing worked, so nothing in hid may point into
	// them.
	kfree(rdesc);
	if (!hid) {
		dbg_usbhid("%s: parsing report descriptor failed\n");
		return nullptr;
	}
	hid->quirks = quirks;
	hid->version = bcd;
	hid->country = country;
	return hid;
}

// The transfer side: buffers, requests, hooks. 0 or -1.
static int usbhid_setup_transport(struct hid_device *hid, struct usb_interface *intf)
{
	struct usb_device *udev = interface_to_usbdev(intf);
	auto *usbhid = static_cast<struct usbhid_state *>(kzalloc(sizeof(struct usbhid_state), GFP_KERNEL));
	if (!usbhid)
		return -1;
	// Attached before anything can fail. The error returns below clean up nothing themselves: the
	// probe calls free_transport, which finds the partial state through this pointer.
	hid->transport = usbhid;
	usbhid->device = hid;
	// Intake zero-fills a short report up to its full length inside
	// these buffers: a device declaring a longer report is refused.
	u32 largest = largest_report(hid, 7);
	if (largest > USBHID_MAX_BUFFER) {
		dbg_usbhid("%s: report too long\n");
		return -1;
	}
	// One size serves the input, output and control buffers, raised to the minimum for small
	// reports. insize covers type 0 alone, so it can't exceed bufsize.
	usbhid->bufsize = largest > USBHID_MIN_BUFFER ? largest : USBHID_MIN_BUFFER;
	usbhid->insize = largest_report(hid, 1);
	if (alloc_buffers(udev, usbhid))
		return -1;
	// The name comes before setup_endpoints, which prints it, and the buffers come before it too,
	// since the requests are filled with their addresses.
	set_name(hid, udev);
	if (setup_endpoints(hid, intf, udev))
		return -1;
	usbhid_init_io(usbhid);
	hid->parent = &intf->dev;
	hid->bus = BUS_USB;
	hid->vendor = udev->descriptor.idVendor;
	hid->product = udev->descriptor.idProduct;
	usbhid->interface = intf;
	usbhid->ifnum = intf->cur_altsetting->desc.bInterfaceNumber;
	snprintf(hid->phys, sizeof(hid->phys), "usb-%s-%s", udev->bus->bus_name, udev->port_path);
	if (strlen(hid->phys) < 63)
		snprintf(hid->phys + strlen(hid->phys), sizeof(hid->phys) - strlen(hid->phys), "/input%d",
			 intf->altsetting[0].desc.bInterfaceNumber);
	// A missing or unreadable serial number is no error; the unique string is just left empty.
	if (usb_string(udev, udev->descriptor.iSerialNumber, hid->uniq, 64) <= 0)
		hid->uniq[0] = 0;
	usbhid->urb_ctrl = usb_alloc_urb(0, GFP_KERNEL);
	if (!usbhid->urb_ctrl)
		return -1;
	usb_fill_control_urb(usbhid->urb_ctrl, udev, 0, reinterpret_cast<unsigned char *>(usbhid->ctrl_setup),
			     usbhid->ctrl_buffer, 1, usbhid_ctrl_completion(), hid);
	// A control request has two mapped areas, the setup packet and the data, so it carries two bus
	// addresses and two flags where the interrupt requests have one of each.
	usbhid->urb_ctrl->setup_bus_address = usbhid->setup_dma;
	usbhid->urb_ctrl->buffer_bus_address = usbhid->ctrl_dma;
	usbhid->urb_ctrl->flags |= dma_mapped | setup_dma_mapped;
	hid->input_event_hook = usbhid_input_event;
	hid->open_hook = usbhid_open_device;
	hid->close_hook = usbhid_close_device;
	hid->hiddev_event_hook = hiddev_hid_event;
	hid->hiddev_report_hook = hiddev_report_done;
	hid->raw_output_hook = usbhid_send_raw_report;
	return 0;
}

// Stops at the first output usage that matches: it is set to 0, the report holding it is queued
// once, and the remaining fields are not looked at.
static void reset_leds(struct hid_device *hid)
{
	struct hid_report *report;
	list_for_each_entry(report, &hid->report_tables[HID_OUTPUT_REPORT].report_list, link) {
		for (u32 i = 0; i < report->field_count; i++) {
			struct hid_field *f = report->fields[i];
			for (u32 j = 0; j < f->usage_count; j++) {
				if (f->usages[j].usage == 0x00080001) {
					(void)hid_set_field(f, j, 0);
					usbhid_queue_report(hid, report, USB_DIR_OUT);
					return;
				}
			}
		}
	}
}

// The reply is thrown away; sending the request is the point. Failure is logged and the probe
// carries on. The buffer comes from the heap because USB transfers must not use stack memory.
static void fixup_controller(struct hid_device *hid, struct usb_interface *intf)
{
	struct usb_device *udev = interface_to_usbdev(intf);
	auto *buf = static_cast<u8 *>(kmalloc(18, GFP_KERNEL));
	if (!buf)
		return;
	int rc = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), 1, USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE,
				 (3 << 8) | 0xf2, static_cast<u16>(hid->transport->ifnum), buf, 17,
				 USB_CTRL_GET_TIMEOUT);
	if (rc < 0)
		printk(KERN_ERR "%s: %s failed: %d\n\n", usbhid_source, "hid_fixup_sony_ps3_controller", rc);
	kfree(buf);
}

static const char *kind_text(struct hid_device *hid)
{
	static constexpr const char *kinds[9] = {"Device",   "Pointer",  "Mouse",  "Device",
						 "Joystick", "Gamepad",  "Keyboard", "Keypad",
						 "Multi-Axis Controller"};
	for (u32 i = 0; i < hid->collection_count; i++) {
		const struct hid_collection_entry *c = &hid->collections[i];
		// The bound of 8 matches the nine entries of kinds, so the usage can't index past the
		// table. The first application collection that fits decides: 0x00010006 gives "Keyboard".
		// Other pages and higher usages are skipped.
		if (c->type == HID_COLLECTION_APPLICATION && (c->usage >> 16) == 1 && (c->usage & 0xffff) <= 8)
			return kinds[c->usage & 0xffff];
	}
	return "Device";
}

// Consumers are joined by commas, with a comma put in only if something precedes, as in
// "input,hiddev0,hidraw1". The version is BCD, so printing it in hex gives the right digits:
// 0x0111 becomes v1.11.
static void print_summary(struct hid_device *hid, struct usb_device *udev)
{
	char consumers[64] = "";
	if (hid->claimed & HID_CLAIMED_INPUT)
		strlcat(consumers, "input", sizeof(consumers));
	if (hid->claimed & HID_CLAIMED_HIDDEV) {
		char part[24];
		snprintf(part, sizeof(part), "%shiddev%d", consumers[0] ? "," : "", hid->hiddev_minor);
		strlcat(consumers, part, sizeof(consumers));
	}
	if (hid->claimed & HID_CLAIMED_HIDRAW) {
		char part[24];
		snprintf(part, sizeof(part), "%shidraw%d", consumers[0] ? "," : "", hidraw_minor(hid));
		strlcat(consumers, part, sizeof(consumers));
	}
	char path[64];
	snprintf(path, sizeof(path), "usb-%s-%s", udev->bus->bus_name, udev->port_path);
	printk(KERN_INFO "%s: USB HID v%x.%02x %s [%s] on %s\n", consumers, hid->version >> 8, hid->version & 0xff,
	       kind_text(hid), hid->name, path);
}

// Each connect call returns 0 when it takes the device, and the claimed bits record which ones
// did; usbhid_disconnect detaches exactly those. The interface data is stored even if nobody
// claimed, because the probe then relies on usbhid_disconnect to find the device and free it.
static void offer_device(struct hid_device *hid, struct usb_interface *intf)
{
	if (!hidinput_connect(hid))
		hid->claimed |= HID_CLAIMED_INPUT;
	if (!hiddev_attach(hid))
		hid->claimed |= HID_CLAIMED_HIDDEV;
	if (!hidraw_connect(hid))
		hid->claimed |= HID_CLAIMED_HIDRAW;
	usb_set_intfdata(intf, hid);
}

extern "C" int usbhid_probe(struct usb_interface *intf, const struct usb_id_entry *id)
{
	(void)id;
	struct usb_device *udev = interface_to_usbdev(intf);
	const struct usb_interface_descriptor *d = &intf->cur_altsetting->desc;
	dbg_usbhid("%s: HID probe called for ifnum %d\n", d->bInterfaceNumber);
	u32 quirks = usbhid_lookup_quirk(udev->descriptor.idVendor, udev->descriptor.idProduct);
	// In the HID standard, subclass 1 marks a boot interface, with protocol 1 for a keyboard and 2
	// for a mouse. The flag is added to whatever the quirk lookup returned.
	if (d->bInterfaceSubClass == 1 && (d->bInterfaceProtocol == 1 || d->bInterfaceProtocol == 2))
		quirks |= HIDQ_NO_INITIAL_GET;
	if ((quirks & HIDQ_IGNORE_DEVICE) || ((quirks & HIDQ_IGNORE_MOUSE) && d->bInterfaceProtocol == 2))
		return -19;
	struct hid_device *hid = usbhid_parse(intf, quirks);
	if (!hid)
		return -19;
	if (usbhid_setup_transport(hid, intf)) {
		// usbhid_disconnect would do nothing here, as the interface data is not set until
		// offer_device. The transport must go first, since it is reached through hid.
		free_transport(udev, hid);
		hid_free_device(hid);
		return -19;
	}
	usbhid_fetch_initial_reports(hid);
	if (hid_debug)
		hid_dump_device(hid);
	if (hid->quirks & HIDQ_RESET_LEDS)
		reset_leds(hid);
	offer_device(hid, intf);
	if (!hid->claimed) {
		printk("HID device claimed by neither input, hiddev nor hidraw\n");
		usbhid_disconnect(intf);
		return -19;
	}
	// Force feedback is tried only with an input device present, and its failure does not fail the
	// probe.
	if (hid->claimed & HID_CLAIMED_INPUT)
		(void)hid_ff_init(hid);
	if (hid->quirks & HIDQ_CONTROLLER_INIT_REPORT)
		fixup_controller(hid, intf);
	print_summary(hid, udev);
	return 0;
}

extern "C" void usbhid_disconnect(struct usb_interface *intf)
{
	auto *hid = static_cast<struct hid_device *>(usb_get_intfdata(intf));
	// Null if the probe failed early or the device has already been torn down, so a second call
	// does nothing.
	if (!hid)
		return;
	struct usbhid_state *usbhid = hid->transport;
	struct usb_device *udev = interface_to_usbdev(intf);
	{
		// The pointer is cleared and the flag set under one hold of inlock, so code taking that
		// lock sees both changes or neither. Interrupts are off meanwhile.
		spin_lock_guard<irq_mode::save> g(usbhid->inlock);
		usb_set_intfdata(intf, nullptr);
		set_bit(USBHID_DISCONNECTED, &usbhid->io_flags);
	}
	// Requests, timer and work are all stopped before anything is freed: the timer and the work
	// item live inside usbhid, and the requests use its buffers. These calls wait for running
	// handlers, so this must run where sleeping is allowed.
	usb_kill_urb(usbhid->urb_in);
	usb_kill_urb(usbhid->urb_out);
	usb_kill_urb(usbhid->urb_ctrl);
	del_timer_sync(&usbhid->retry_timer);
	cancel_work_sync(&usbhid->reset_work);
	// Consumers are detached while the transport still exists, because the hooks they can call
	// lead back to it.
	if (hid->claimed & HID_CLAIMED_INPUT)
		hidinput_disconnect(hid);
	if (hid->claimed & HID_CLAIMED_HIDDEV)
		hiddev_detach(hid);
	if (hid->claimed & HID_CLAIMED_HIDRAW)
		hidraw_disconnect(hid);
	free_transport(udev, hid);
	hid_free_device(hid);
}

// Matches on interface class alone, so the probe sees HID interfaces of every vendor and sorts out
// the unwanted ones by quirk. The empty entry ends the table.
static constexpr struct usb_id_entry hid_usb_ids[] = {
	{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HID},
	{},
};

constinit static struct usb_driver hid_driver = {
	.name = "usbhid",
	.probe = usbhid_probe,
	.disconnect = usbhid_disconnect,
	.suspend = usbhid_suspend,
	.resume = usbhid_resume,
	.reset_resume = usbhid_post_reset,
	.pre_reset = usbhid_pre_reset,
	.post_reset = usbhid_post_reset,
	.id_table = hid_usb_ids,
};

static int __init usbhid_init(void)
{
	// Quirks and hiddev must be ready before the driver registers, since registration can probe
	// devices already plugged in, and the probe uses both.
	int rc = usbhid_quirks_init(usbhid_quirks_param);
	if (rc)
		return rc;
	rc = hiddev_driver_register();
	if (rc)
		goto free_quirks;
	rc = usb_register_driver(&hid_driver, nullptr, "usbhid");
	if (rc)
		goto no_hiddev;
	printk(KERN_INFO "usbhid: v2.6:USB HID core driver\n");
	return 0;
// The labels fall through, each undoing one earlier step: a failed driver registration undoes
// hiddev and then the quirks, a failed hiddev registration only the quirks.
no_hiddev:
	hiddev_driver_deregister();
free_quirks:
	usbhid_free_dynamic_quirks();
	return rc;
}
device_initcall(usbhid_init);

// The driver's end: start-up undone in reverse.
extern "C" void usbhid_exit(void)
{
	// Has to come first: deregistering disconnects the bound devices, and usbhid_disconnect may
	// still call into hiddev.
	usb_deregister(&hid_driver);
	hiddev_driver_deregister();
	usbhid_free_dynamic_quirks();
}

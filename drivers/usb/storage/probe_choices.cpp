// What probe decides about a device before it talks to it: its entry in
// the unusual-devices table, command protocol, transport, quirks and
// pipes.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/utsname.h>

#include "usb_storage.h"

namespace {

// For an id added at run time, which has no row of its own.
constexpr struct usb_stor_unusual_dev dynamic_id_entry = {nullptr, nullptr, US_SC_DEVICE, US_PR_DEVICE, nullptr};

// One row for each transport code. max_lun is the highest unit number, not a count: 7 allows units
// 0 to 7, and 0 a single unit.
struct transport_choice {
	u8 code;
	const char *name;
	usb_stor_transport_fn transport;
	usb_stor_reset_fn reset;
	u8 max_lun;
};

const struct transport_choice transports[] = {
	{US_PR_CB, "Control/Bulk", usb_stor_cb_transport, usb_stor_cb_reset, 7},
	{US_PR_CBI, "Control/Bulk/Interrupt", usb_stor_cbi_transport, usb_stor_cb_reset, 7},
	{US_PR_BULK, "Bulk", usb_stor_bulk_transport, usb_stor_bulk_reset, 0},
	{US_PR_USBAT, "Shuttle USBAT", usbat_transport, usb_stor_cb_reset, 1},
	{US_PR_EUSB_SDDR09, "EUSB/SDDR09", sddr09_transport, usb_stor_cb_reset, 0},
	{US_PR_SDDR55, "SDDR55", sddr55_transport, sddr55_reset, 0},
	{US_PR_DPCM_USB, "Control/Bulk-EUSB/SDDR09", dpcm_transport, usb_stor_cb_reset, 1},
	{US_PR_FREECOM, "Freecom", freecom_transport, freecom_reset, 0},
	{US_PR_DATAFAB, "Datafab Bulk-Only", datafab_transport, usb_stor_bulk_reset, 1},
	{US_PR_JUMPSHOT, "Lexar Jumpshot Control/Bulk", jumpshot_transport, usb_stor_bulk_reset, 1},
};

// One row for each command protocol. single_lun limits the device to unit 0 whatever the transport
// row allows.
struct protocol_choice {
	u8 code;
	const char *name;
	usb_stor_proto_fn handler;
	bool single_lun;
};

const struct protocol_choice protocols[] = {
	{US_SC_RBC, "Reduced Block Commands (RBC)", usb_stor_transparent_command, false},
	{US_SC_8020, "8020i", usb_stor_atapi_command, true},
	{US_SC_QIC, "QIC-157", usb_stor_qic157_command, true},
	{US_SC_UFI, "Uniform Floppy Interface (UFI)", usb_stor_ufi_command, false},
	{US_SC_8070, "8070i", usb_stor_atapi_command, true},
	{US_SC_SCSI, "Transparent SCSI", usb_stor_transparent_command, false},
};

} // namespace

// Fills in subclass, protocol and fflags, which the transport, protocol and pipe choices below
// read, so it has to run before them.
extern "C" int usb_stor_get_device_info(struct usb_stor_device *us, const struct usb_id_entry *id)
{
	const struct usb_interface_descriptor *idesc = &us->pusb_intf->cur_altsetting->desc;
	// The id table and the unusual-devices list run in parallel, so an id's position in the first
	// picks its row in the second: the id at index 5 belongs to us_unusual_dev_list[5].
	const long index = id - usb_storage_usb_ids;
	const bool in_table = index >= 0 && index < (long)us_unusual_dev_count;
	const struct usb_stor_unusual_dev *unusual = in_table ? &us_unusual_dev_list[index] : &dynamic_id_entry;
	us->unusual_dev = unusual;
	// US_SC_DEVICE and US_PR_DEVICE in a row mean that the interface descriptor decides; any other
	// value overrides what the device says.
	us->subclass = unusual->useProtocol == US_SC_DEVICE ? idesc->bInterfaceSubClass : unusual->useProtocol;
	us->protocol = unusual->useTransport == US_PR_DEVICE ? idesc->bInterfaceProtocol : unusual->useTransport;
	// Only the low 24 bits of driver_info are flags: 0x01000080 gives 0x80.
	us->fflags = id->driver_info & 0xffffff;
	if (us->fflags & US_FL_IGNORE_DEVICE) {
		printk(KERN_INFO "usb-storage: device ignored\n");
		return -ENODEV;
	}
	// Slowing down only helps high-speed devices that outrun themselves.
	if (us->pusb_dev->speed != USB_SPEED_HIGH)
		us->fflags &= ~US_FL_GO_SLOW;
	return 0;
}

extern "C" int usb_stor_get_transport(struct usb_stor_device *us)
{
	for (const auto &t : transports) {
		// A code without a row leaves the transport fields untouched and ends in -EIO.
		if (t.code != us->protocol)
			continue;
		us->transport_name = t.name;
		us->transport = t.transport;
		us->transport_reset = t.reset;
		us->max_lun = t.max_lun;
		// The flag is applied after the row's value, which would otherwise replace the 0.
		if (us->fflags & US_FL_SINGLE_LUN)
			us->max_lun = 0;
		return 0;
	}
	return -EIO;
}

// Has to run after usb_stor_get_transport, which sets max_lun without looking at the old value.
// With US_PR_CB and US_SC_8020 the limit is first 7 and then 0; in the other order it would end up
// as 7.
extern "C" int usb_stor_get_protocol(struct usb_stor_device *us)
{
	for (const auto &p : protocols) {
		if (p.code != us->subclass)
			continue;
		us->protocol_name = p.name;
		us->proto_handler = p.handler;
		if (p.single_lun)
			us->max_lun = 0;
		return 0;
	}
	return -EIO;
}

extern "C" int usb_stor_get_pipes(struct usb_stor_device *us)
{
	struct usb_altsetting *alt = us->pusb_intf->cur_altsetting;
	const struct usb_endpoint_descriptor *ep_in = nullptr, *ep_out = nullptr, *ep_int = nullptr;
	// The first endpoint of each kind is taken and later ones are passed over. Endpoint 0 is not
	// listed among the descriptors, so the control pipes below name it directly.
	for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++) {
		const struct usb_endpoint_descriptor *ep = &alt->endpoint[i].desc;
		const int type = ep->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
		const bool in = ep->bEndpointAddress & USB_DIR_IN;
		if (type == USB_ENDPOINT_XFER_BULK) {
			if (in && !ep_in)
				ep_in = ep;
			else if (!in && !ep_out)
				ep_out = ep;
		} else if (type == USB_ENDPOINT_XFER_INT && in && !ep_int) {
			ep_int = ep;
		}
	}
	// Both bulk directions are required whatever the protocol, while the interrupt endpoint is
	// required only for US_PR_CBI.
	if (!ep_in || !ep_out || (us->protocol == US_PR_CBI && !ep_int))
		return -EIO;
	struct usb_device *udev = us->pusb_dev;
	us->send_ctrl_pipe = usb_sndctrlpipe(udev, 0);
	us->recv_ctrl_pipe = usb_rcvctrlpipe(udev, 0);
	// The mask strips the direction bit, which the choice of pipe helper supplies instead: address
	// 0x81 becomes endpoint 1 of a receiving pipe.
	us->send_bulk_pipe = usb_sndbulkpipe(udev, ep_out->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
	us->recv_bulk_pipe = usb_rcvbulkpipe(udev, ep_in->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
	// Other protocols may have no interrupt endpoint; recv_intr_pipe and ep_bInterval then keep
	// their earlier values.
	if (ep_int) {
		us->recv_intr_pipe = usb_rcvintpipe(udev, ep_int->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
		us->ep_bInterval = ep_int->bInterval;
	}
	return 0;
}

// Asks for a table row to be dropped when the device says itself what
// the row forces.
extern "C" void usb_stor_report_unneeded_entry(struct usb_stor_device *us)
{
	const struct usb_interface_descriptor *idesc = &us->pusb_intf->cur_altsetting->desc;
	const struct usb_stor_unusual_dev *unusual = us->unusual_dev;
	// Starts at -1 so that the sums index the texts below: an unneeded subclass gives 0, an
	// unneeded protocol 1, both together 2. Still -1 means nothing to report.
	int msg = -1;
	// A row that leaves the value to the device always matches the descriptor, so only a row that
	// forces a value can count as unneeded.
	if (unusual->useProtocol != US_SC_DEVICE && us->subclass == idesc->bInterfaceSubClass)
		msg += 1;
	if (unusual->useTransport != US_PR_DEVICE && us->protocol == idesc->bInterfaceProtocol)
		msg += 2;
	// US_FL_NEED_OVERRIDE silences the message for a row that is kept although its values match
	// the descriptor.
	if (msg < 0 || (us->fflags & US_FL_NEED_OVERRIDE))
		return;
	static const char *const what[] = {"an unneeded SubClass entry", "an unneeded Protocol entry",
					   "unneeded SubClass and Protocol entries"};
	const struct usb_device_descriptor *ddesc = &us->pusb_dev->descriptor;
	printk(KERN_NOTICE "usb-storage: This device (%04x,%04x,%04x S %02x P %02x) has %s in unusual_devs "
			   "(kernel %s)\n",
	       ddesc->idVendor, ddesc->idProduct, ddesc->bcdDevice, idesc->bInterfaceSubClass,
	       idesc->bInterfaceProtocol, what[msg], utsname()->release);
	printk(KERN_NOTICE "usb-storage: Please send a copy of this message to the USB storage maintainers\n");
}

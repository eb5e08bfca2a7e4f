// Devices known to misbehave, by vendor and product.
#include "usb_core.h"

namespace {

struct usb_quirk_row {
	u16 idVendor, idProduct;
	u32 quirks;
};

constexpr usb_quirk_row usb_quirk_list[] = {
	{0x0204, 0x6025, USB_QUIRK_RESET_ON_RESUME},
	{0x03f0, 0x0701, USB_QUIRK_NO_255_STRING_FETCH},
	{0x041e, 0x3020, USB_QUIRK_RESET_ON_RESUME},
	{0x0471, 0x0155, USB_QUIRK_RESET_ON_RESUME},
	{0x0582, 0x0007, USB_QUIRK_RESET_ON_RESUME},
	{0x0582, 0x0027, USB_QUIRK_RESET_ON_RESUME},
	{0x05ac, 0x021a, USB_QUIRK_RESET_ON_RESUME},
	{0x0638, 0x0a13, USB_QUIRK_NO_255_STRING_FETCH},
	{0x08ec, 0x1000, USB_QUIRK_RESET_ON_RESUME},
	{0x0971, 0x2000, USB_QUIRK_NO_SET_INTERFACE},
	{0x10d6, 0x2200, USB_QUIRK_NO_255_STRING_FETCH},
	{0x1516, 0x8628, USB_QUIRK_RESET_ON_RESUME},
	{0x8086, 0xf1a5, USB_QUIRK_RESET_ON_RESUME},
};

} // namespace

extern "C" {

void usb_detect_quirks(struct usb_device *udev)
{
	for (const auto &row : usb_quirk_list)
		if (row.idVendor == udev->descriptor.idVendor && row.idProduct == udev->descriptor.idProduct) {
			udev->quirks = row.quirks;
			break;
		}
	udev->persist = 1; // every device keeps its identity across a lost bus supply
}

} // extern "C"

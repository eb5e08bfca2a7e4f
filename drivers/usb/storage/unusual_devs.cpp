// The driver's two parallel tables: the id table the USB core matches and,
// at the same index, what the driver does differently for that device.
#include "usb_storage.h"

// Bit 24 marks a row as ours in every entry; the quirks sit below it.
#define US_ID_MARK (1ul << 24)

#define UNUSUAL_DEV(vid, pid, lo, hi, vname, pname, sc, tr, init, flags)                                 \
	{.match_flags = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, \
	 .idVendor = vid,                                                                                     \
	 .idProduct = pid,                                                                                    \
	 .bcdDevice_lo = lo,                                                                                  \
	 .bcdDevice_hi = hi,                                                                                  \
	 .driver_info = US_ID_MARK | (flags)},
#define USUAL_DEV(sc, tr)                                   \
	{.match_flags = USB_DEVICE_ID_MATCH_INT_INFO,       \
	 .bInterfaceClass = USB_CLASS_MASS_STORAGE,         \
	 .bInterfaceSubClass = sc,                          \
	 .bInterfaceProtocol = tr,                          \
	 .driver_info = US_ID_MARK},

extern "C" const struct usb_id_entry usb_storage_usb_ids[] = {
#include "unusual_devs_list.h"
	{},
};

#undef UNUSUAL_DEV
#undef USUAL_DEV
#define UNUSUAL_DEV(vid, pid, lo, hi, vname, pname, sc, tr, init, flags) {vname, pname, sc, tr, init},
#define USUAL_DEV(sc, tr) {nullptr, nullptr, sc, tr, nullptr},

extern "C" const struct usb_stor_unusual_dev us_unusual_dev_list[] = {
#include "unusual_devs_list.h"
	{},
};

extern "C" const unsigned int us_unusual_dev_count = ARRAY_SIZE(us_unusual_dev_list) - 1;

static_assert(ARRAY_SIZE(usb_storage_usb_ids) == ARRAY_SIZE(us_unusual_dev_list));
static_assert(ARRAY_SIZE(usb_storage_usb_ids) == 295 + 1);

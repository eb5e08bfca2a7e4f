// The start-up requests some unusual devices need before they behave as
// mass storage: a feature or vendor request, a vendor command block, and
// the switch of modems that first show a driver disk.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "usb_storage.h"

// Turns on the storage function of devices that start as something else.
extern "C" int usb_stor_set_feature_init(struct usb_stor_device *us)
{
	us->iobuf[0] = 0x1;
	int result = usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_SET_FEATURE, USB_TYPE_STANDARD | USB_RECIP_DEVICE,
					  0x01, 0x0, us->iobuf, 0x1, HZ);
	return result == 0 ? -1 : 0;
}

extern "C" int usb_stor_euscsi_init(struct usb_stor_device *us)
{
	us->iobuf[0] = 0x1;
	// The result is dropped and the function returns 0, so a device that refuses the request is
	// still accepted.
	usb_stor_control_msg(us, us->send_ctrl_pipe, 0x0C, USB_RECIP_INTERFACE | USB_TYPE_VENDOR, 0x01, 0x0, us->iobuf,
			     0x1, 5 * HZ);
	return 0;
}

// A vendor command block, sent before the first real command.
extern "C" int usb_stor_ucr61s2b_init(struct usb_stor_device *us)
{
	// The bytes include a zero in the middle, so the length has to come from sizeof, less one for
	// the terminator: 13 - 1 = 12. strlen would stop at 3.
	static const unsigned char init_string[] = "\xec\x0a\x06\x00$PCCHIPS";
	auto *bcb = reinterpret_cast<struct bulk_cb_wrap *>(us->iobuf);
	bcb->Signature = US_BULK_CB_SIGN;
	bcb->Tag = 0;
	bcb->DataTransferLength = 0;
	bcb->Flags = bcb->Lun = 0;
	bcb->Length = sizeof(init_string) - 1;
	// The command fills only the first 12 bytes of the CDB; clearing it first keeps old iobuf
	// content out of the rest.
	memset(bcb->CDB, 0, sizeof(bcb->CDB));
	memcpy(bcb->CDB, init_string, sizeof(init_string) - 1);
	if (int res = usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, us->iobuf, US_BULK_CB_WRAP_LEN, nullptr))
		return res;
	unsigned int partial;
	// The command has no data phase, so the status wrapper comes next. Left unread, it would be
	// taken for the answer to the first real command.
	int res = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->iobuf, US_BULK_CS_WRAP_LEN, &partial);
	return res ? -1 : 0;
}

// ---- Modems that show a driver disk first ----

namespace {

constexpr int SWIMS_USB_REQUEST_SetSwocMode = 0x0b;
constexpr int SWIMS_USB_REQUEST_GetSwocInfo = 0x0a;
constexpr int SWIMS_SET_MODE_Modem = 0x0001;
// These two values of swi_tru_install override the modem; with any other value its SKU decides.
constexpr int TRU_FORCE_MS = 0x02;
constexpr int TRU_FORCE_MODEM = 0x03;

// The modem's answer is received straight into this layout. Unpacked, host_sku would move from
// offset 9 to 10 and the size would no longer be the 60 bytes asserted below.
struct swoc_info {
	u8 rev;
	u8 reserved[8];
	u16 host_sku;
	u16 host_version;
	u8 reserved2[47];
} __packed;
static_assert(sizeof(struct swoc_info) == 60);

int sierra_set_ms_mode(struct usb_device *udev, u16 mode)
{
	return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), SWIMS_USB_REQUEST_SetSwocMode,
			       USB_TYPE_VENDOR | USB_DIR_OUT, mode, 0, nullptr, 0, 5000);
}

// info is the transfer buffer itself, so it must be heap memory fit for DMA, as both users of this
// function allocate it.
int sierra_get_swoc_info(struct usb_device *udev, struct swoc_info *info)
{
	return usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), SWIMS_USB_REQUEST_GetSwocInfo,
			       USB_TYPE_VENDOR | USB_DIR_IN, 0, 0, info, sizeof(*info), 5000);
}

// Both ends of each range count: 0x2100 and 0x2fff keep storage, 0x20ff and 0x3000 do not.
bool sku_keeps_storage(u16 sku) { return (sku >= 0x2100 && sku <= 0x2fff) || (sku >= 0x7100 && sku <= 0x7fff); }

ssize_t truinst_show(struct device *dev, struct device_attribute *, char *buf)
{
	// In this mode the text is fixed and the modem is not asked; otherwise each read of the
	// attribute sends it a request.
	if (swi_tru_install == TRU_FORCE_MS)
		return scnprintf(buf, PAGE_SIZE, "Forced Mass Storage\n");
	auto *info = static_cast<struct swoc_info *>(kmalloc(sizeof(struct swoc_info), GFP_KERNEL));
	if (!info) {
		snprintf(buf, PAGE_SIZE, "Error\n");
		return -ENOMEM;
	}
	int result = sierra_get_swoc_info(interface_to_usbdev(to_usb_interface(dev)), info);
	if (result < 0) {
		kfree(info);
		snprintf(buf, PAGE_SIZE, "Error\n");
		return -EIO;
	}
	ssize_t n = scnprintf(buf, PAGE_SIZE, "REV=%02d SKU=%04X VER=%04X\n", info->rev, info->host_sku, info->host_version);
	kfree(info);
	return n;
}

struct device_attribute dev_attr_truinst = __ATTR(truinst, 0444, truinst_show, nullptr);

int create_truinst(struct usb_stor_device *us)
{
	// The file hangs on the interface's device, which truinst_show relies on when it converts dev
	// back to a USB interface.
	return device_create_file(&us->pusb_intf->dev, &dev_attr_truinst);
}

// The modem's information, read up to three times.
int read_swoc_info(struct usb_device *udev, struct swoc_info *info)
{
	// With a 5 second timeout for each request and a 2 second pause after each failure, the last
	// included, this can take about 21 seconds.
	for (int tries = 0; tries < 3; tries++) {
		if (sierra_get_swoc_info(udev, info) >= 0)
			return 0;
		schedule_timeout_uninterruptible(2 * HZ);
	}
	return -EIO;
}

} // namespace

extern "C" int sierra_ms_init(struct usb_stor_device *us)
{
	struct usb_device *udev = us->pusb_dev;
	// The switch is followed by -EIO even when it worked: a device turned into a modem must not go
	// on being set up as storage.
	if (swi_tru_install == TRU_FORCE_MODEM) {
		sierra_set_ms_mode(udev, SWIMS_SET_MODE_Modem);
		return -EIO;
	}
	if (swi_tru_install == TRU_FORCE_MS)
		return create_truinst(us);
	auto *info = static_cast<struct swoc_info *>(kmalloc(sizeof(struct swoc_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	int result = read_swoc_info(udev, info);
	// SKU 0x2200 stays a storage device and gets the attribute file, whose result becomes the
	// result of the start-up; SKU 0x1100 is switched to modem mode. If the information could not
	// be read, neither happens and the error is returned.
	if (result == 0 && sku_keeps_storage(info->host_sku)) {
		result = create_truinst(us);
	} else if (result == 0) {
		sierra_set_ms_mode(udev, SWIMS_SET_MODE_Modem);
		result = -EIO;
	}
	kfree(info);
	return result;
}

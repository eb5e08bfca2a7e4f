// Lexar Jumpshot CompactFlash readers: ATA task-file values in class
// control requests, data on the bulk pipes. The card is shown as a SCSI
// disk by cf_card.cpp.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "cf_card.h"

namespace {

constexpr u8 JUMPSHOT_OUT = USB_TYPE_CLASS | USB_RECIP_DEVICE | USB_DIR_OUT; // 0x20
constexpr u8 JUMPSHOT_IN = USB_TYPE_CLASS | USB_RECIP_DEVICE | USB_DIR_IN;   // 0xa0
constexpr u8 ATA_READY = 0x50; // ready, seek complete
// A write's status poll: 100 answers 50 ms apart.
constexpr int JUMPSHOT_WRITE_POLLS = 100;

// 0: a good status; 1: the drive answered something else; -1: no answer.
int read_status(struct usb_stor_device *us)
{
	if (usb_stor_ctrl_transfer(us, us->recv_ctrl_pipe, 0, JUMPSHOT_IN, 0, 7, us->iobuf, 1) != USB_STOR_XFER_GOOD)
		return -1;
	return us->iobuf[0] == ATA_READY ? 0 : 1;
}

int jumpshot_status(struct usb_stor_device *us, struct cf_card_info *)
{
	return read_status(us) == 0 ? USB_STOR_TRANSPORT_GOOD : USB_STOR_TRANSPORT_ERROR;
}

int send_request(struct usb_stor_device *us, u16 index, unsigned len)
{
	return usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, 0, JUMPSHOT_OUT, 0, index, us->iobuf, len) ==
			       USB_STOR_XFER_GOOD
		       ? USB_STOR_TRANSPORT_GOOD
		       : USB_STOR_TRANSPORT_ERROR;
}

int bulk(struct usb_stor_device *us, unsigned int pipe, u8 *buf, u32 len)
{
	if (!len)
		return USB_STOR_TRANSPORT_GOOD;
	return usb_stor_bulk_transfer_buf(us, pipe, buf, len, nullptr) == USB_STOR_XFER_GOOD ? USB_STOR_TRANSPORT_GOOD
											      : USB_STOR_TRANSPORT_ERROR;
}

int jumpshot_identify(struct usb_stor_device *us, struct cf_card_info *card)
{
	u8 *reply = static_cast<u8 *>(kmalloc(512, GFP_NOIO));
	if (!reply)
		return USB_STOR_TRANSPORT_ERROR;
	us->iobuf[0] = 0xe0;
	us->iobuf[1] = 0xec;
	int rc = send_request(us, 6, 2);
	if (rc == USB_STOR_TRANSPORT_GOOD)
		rc = bulk(us, us->recv_bulk_pipe, reply, 512);
	if (rc == USB_STOR_TRANSPORT_GOOD)
		card->sectors = cf_identify_sectors(reply);
	kfree(reply);
	return rc;
}

int sectors_request(struct usb_stor_device *us, u32 start, u8 n, u8 command)
{
	u8 *b = us->iobuf;
	b[0] = 0;
	b[1] = n;
	b[2] = start;
	b[3] = start >> 8;
	b[4] = start >> 16;
	b[5] = 0xe0 | ((start >> 24) & 0x0f);
	b[6] = command;
	return send_request(us, 1, 7);
}

int jumpshot_check_range(struct usb_stor_device *, struct cf_card_info *, u32 start, u32)
{
	return start > 0x0fffffff ? USB_STOR_TRANSPORT_ERROR : 0;
}

int jumpshot_read_chunk(struct usb_stor_device *us, struct cf_card_info *, u32 start, u8 n, u8 *buf, u32 len)
{
	int rc = sectors_request(us, start, n, 0x20);
	return rc == USB_STOR_TRANSPORT_GOOD ? bulk(us, us->recv_bulk_pipe, buf, len) : rc;
}

// The drive takes its time to commit a write: its status is polled, but
// not for ever, and a status that no longer comes ends it at once.
int jumpshot_write_chunk(struct usb_stor_device *us, struct cf_card_info *, u32 start, u8 n, u8 *buf, u32 len)
{
	int rc = sectors_request(us, start, n, 0x30);
	if (rc == USB_STOR_TRANSPORT_GOOD)
		rc = bulk(us, us->send_bulk_pipe, buf, len);
	if (rc != USB_STOR_TRANSPORT_GOOD)
		return rc;
	for (int polls = 0; polls < JUMPSHOT_WRITE_POLLS; polls++) {
		int status = read_status(us);
		if (status == 0)
			return USB_STOR_TRANSPORT_GOOD;
		if (status < 0)
			return USB_STOR_TRANSPORT_ERROR;
		msleep(50);
	}
	return USB_STOR_TRANSPORT_ERROR;
}

void jumpshot_info_destructor(void *) {}

const struct cf_card_ops jumpshot_ops = {
	.identify = jumpshot_identify,
	.test_unit_ready = jumpshot_status,
	.before_capacity = jumpshot_status,
	.check_range = jumpshot_check_range,
	.read_chunk = jumpshot_read_chunk,
	.write_chunk = jumpshot_write_chunk,
	.unknown_page_header_only = true,
};

} // namespace

extern "C" int jumpshot_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	if (!us->extra) {
		us->extra = kzalloc(sizeof(struct cf_card_info), GFP_NOIO);
		if (!us->extra)
			return USB_STOR_TRANSPORT_ERROR;
		us->extra_destructor = jumpshot_info_destructor;
	}
	return cf_card_command(srb, us, static_cast<struct cf_card_info *>(us->extra), &jumpshot_ops);
}

// Freecom's ATAPI bridge: the command block goes in a 64-byte packet on
// the bulk OUT pipe, the drive's status comes back in 4-byte packets on
// bulk IN, and data moves after a packet that announces its length.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>

#include "usb_storage.h"

namespace {

constexpr u8 FCM_PACKET_ATAPI = 0x21;
constexpr u8 FCM_PACKET_STATUS = 0x20;
constexpr u8 FCM_PACKET_INPUT = 0x81;
constexpr u8 FCM_PACKET_OUTPUT = 0x01;
constexpr unsigned FCM_PACKET_LENGTH = 64;
constexpr unsigned FCM_STATUS_PACKET_LENGTH = 4;

constexpr u8 ERR_STAT = 0x01;
constexpr u8 DRQ_STAT = 0x08;
constexpr u8 BUSY_STAT = 0x80;
constexpr u8 REASON_TO_HOST = 2;
constexpr u8 REASON_COMPLETE = 3;

int send_packet(struct usb_stor_device *us)
{
	return usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, us->iobuf, FCM_PACKET_LENGTH, nullptr);
}

void build_packet(struct usb_stor_device *us, u8 type)
{
	memset(us->iobuf, 0, FCM_PACKET_LENGTH);
	us->iobuf[0] = type;
}

int read_status(struct usb_stor_device *us, unsigned *partial)
{
	return usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->iobuf, FCM_STATUS_PACKET_LENGTH, partial);
}

// The drive's status after the command, waiting out its busy bit.
int command_status(struct usb_stor_device *us)
{
	unsigned partial = 0;
	if (read_status(us, &partial) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	// Unbounded as the bridge needs; an abort fails every transfer, which ends it.
	while (us->iobuf[0] & BUSY_STAT) {
		build_packet(us, FCM_PACKET_STATUS);
		if (send_packet(us) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		if (read_status(us, &partial) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
	}
	if (partial != FCM_STATUS_PACKET_LENGTH)
		return USB_STOR_TRANSPORT_ERROR;
	return us->iobuf[0] & ERR_STAT ? USB_STOR_TRANSPORT_FAILED : USB_STOR_TRANSPORT_GOOD;
}

int final_status(struct usb_stor_device *us)
{
	unsigned partial = 0;
	int result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->iobuf, FCM_PACKET_LENGTH, &partial);
	if (partial != FCM_STATUS_PACKET_LENGTH || result > USB_STOR_XFER_SHORT)
		return USB_STOR_TRANSPORT_ERROR;
	if (us->iobuf[0] & ERR_STAT)
		return USB_STOR_TRANSPORT_FAILED;
	if ((us->iobuf[1] & 0x03) != REASON_COMPLETE)
		return USB_STOR_TRANSPORT_FAILED;
	return USB_STOR_TRANSPORT_GOOD;
}

int data_phase(struct scsi_command *srb, struct usb_stor_device *us, u8 type, unsigned int pipe, unsigned length)
{
	build_packet(us, type);
	us->iobuf[2] = length;
	us->iobuf[3] = length >> 8;
	us->iobuf[4] = length >> 16;
	us->iobuf[5] = length >> 24;
	if (send_packet(us) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	int resid = 0;
	int result = usb_stor_bulk_transfer_sg(us, pipe, scsi_sglist(srb), length, scsi_sg_count(srb), &resid);
	scsi_set_resid(srb, scsi_bufflen(srb) - (length - resid));
	if (result > USB_STOR_XFER_SHORT)
		return USB_STOR_TRANSPORT_ERROR;
	return final_status(us);
}

} // namespace

extern "C" int freecom_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	build_packet(us, FCM_PACKET_ATAPI);
	memcpy(us->iobuf + 2, srb->cmnd, min_t(unsigned, srb->cmd_len, 12));
	if (send_packet(us) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (int rc = command_status(us); rc != USB_STOR_TRANSPORT_GOOD)
		return rc;
	unsigned length = scsi_bufflen(srb);
	switch (srb->cmnd[0]) {
	case INQUIRY:
	case REQUEST_SENSE:
	case MODE_SENSE:
	case MODE_SENSE_10:
		// The drive says how much it has.
		length = us->iobuf[2] | us->iobuf[3] << 8;
		break;
	}
	length = min(length, scsi_bufflen(srb));
	switch (srb->sc_data_direction) {
	case DMA_FROM_DEVICE:
		if (!length)
			return USB_STOR_TRANSPORT_GOOD;
		if (!(us->iobuf[0] & DRQ_STAT) || (us->iobuf[1] & 0x03) != REASON_TO_HOST)
			return USB_STOR_TRANSPORT_FAILED;
		return data_phase(srb, us, FCM_PACKET_INPUT, us->recv_bulk_pipe, length);
	case DMA_TO_DEVICE:
		if (!length)
			return USB_STOR_TRANSPORT_GOOD;
		return data_phase(srb, us, FCM_PACKET_OUTPUT, us->send_bulk_pipe, length);
	case DMA_NONE:
		return USB_STOR_TRANSPORT_GOOD;
	default:
		return USB_STOR_TRANSPORT_FAILED;
	}
}

extern "C" int freecom_reset(struct usb_stor_device *)
{
	printk(KERN_CRIT "freecom reset called\n");
	// The bridge has no reset: the core reports the device reset as failed.
	return -EIO;
}

extern "C" int freecom_init(struct usb_stor_device *us)
{
	usb_stor_control_msg(us, us->recv_ctrl_pipe, 0x4c, 0xc0, 0x4346, 0x0, us->iobuf, 0x20, 3 * HZ);
	usb_stor_control_msg(us, us->send_ctrl_pipe, 0x4d, 0x40, 0x24d8, 0x0, nullptr, 0x0, 3 * HZ);
	// The bridge wants these pauses after the two requests.
	msleep(250);
	usb_stor_control_msg(us, us->send_ctrl_pipe, 0x4d, 0x40, 0x24f8, 0x0, nullptr, 0x0, 3 * HZ);
	msleep(3000);
	return 0;
}

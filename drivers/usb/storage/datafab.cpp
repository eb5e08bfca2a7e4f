// Datafab CompactFlash readers: one or two slots (the two units) taking
// 8-byte ATA task-file blocks on the bulk OUT pipe, data on the bulk
// pipes. The card is shown as a SCSI disk by cf_card.cpp.
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "cf_card.h"

namespace {

// Drives a reader with two card slots by sending 8-byte blocks built in the shared us->iobuf and
// moving data on the bulk pipes. datafab_transport sets up one datafab_info on the first command
// and hands its card member to cf_card_command, which calls back through datafab_ops; info_of
// leads from that member to the whole structure again. The slot has to be known before a block is
// addressed to it: datafab_identify and datafab_check_range see to that through slot_known, and
// the chunk functions rely on the range check having run first.
struct datafab_info {
	struct cf_card_info card;
	s8 lun; // the slot with a card, -1 until found
};

datafab_info *info_of(struct cf_card_info *card) { return container_of(card, struct datafab_info, card); }

// Sends a task-file block built in iobuf.
int send_block(struct usb_stor_device *us, u8 count, u32 lba, u8 device, u8 command, u8 direction)
{
	u8 *b = us->iobuf;
	b[0] = 0;
	b[1] = count;
	// The sector number has 28 bits of room: 0x01234567 puts 0x67, 0x45 and 0x23 in b[2] to b[4]
	// and 0x01 in the low half of b[5], beside the device bits.
	b[2] = lba;
	b[3] = lba >> 8;
	b[4] = lba >> 16;
	b[5] = device | ((lba >> 24) & 0x0f);
	b[6] = command;
	b[7] = direction;
	return usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, b, 8, nullptr) == USB_STOR_XFER_GOOD
		       ? USB_STOR_TRANSPORT_GOOD
		       : USB_STOR_TRANSPORT_ERROR;
}

int receive(struct usb_stor_device *us, u8 *buf, u32 len)
{
	if (!len)
		return USB_STOR_TRANSPORT_GOOD;
	return usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buf, len, nullptr) == USB_STOR_XFER_GOOD
		       ? USB_STOR_TRANSPORT_GOOD
		       : USB_STOR_TRANSPORT_ERROR;
}

// Asks each slot for its card's identity, three rounds 20 ms apart.
int datafab_find_lun(struct usb_stor_device *us, struct datafab_info *info)
{
	u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_NOIO));
	if (!buf)
		return USB_STOR_TRANSPORT_ERROR;
	int rc = USB_STOR_TRANSPORT_ERROR;
	for (int round = 0; round < 3 && info->lun < 0; round++) {
		for (s8 slot = 0; slot < 2 && info->lun < 0; slot++) {
			// A block that cannot be sent ends the whole search, while a failed receive only moves
			// on to the next slot. Slot 0 wins when both answer.
			if (send_block(us, 1, 0, slot ? 0xb0 : 0xa0, 0xec, 0x01) != USB_STOR_TRANSPORT_GOOD)
				goto out;
			if (receive(us, buf, 512) == USB_STOR_TRANSPORT_GOOD)
				info->lun = slot;
		}
		if (info->lun < 0)
			msleep(20);
	}
	if (info->lun >= 0)
		rc = USB_STOR_TRANSPORT_GOOD;
out:
	kfree(buf);
	return rc;
}

int slot_known(struct usb_stor_device *us, struct datafab_info *info)
{
	// A slot once found is kept for later commands; the search runs only while lun is negative.
	return info->lun >= 0 ? USB_STOR_TRANSPORT_GOOD : datafab_find_lun(us, info);
}

int datafab_identify(struct usb_stor_device *us, struct cf_card_info *card)
{
	struct datafab_info *info = info_of(card);
	if (int rc = slot_known(us, info); rc != USB_STOR_TRANSPORT_GOOD)
		return rc;
	u8 *reply = static_cast<u8 *>(kmalloc(512, GFP_NOIO));
	if (!reply)
		return USB_STOR_TRANSPORT_ERROR;
	// The slot is bit 4 of the device byte: slot 1 gives 0xa0 | 0x10 = 0xb0, the value
	// datafab_find_lun uses.
	int rc = send_block(us, 1, 0, 0xa0 | info->lun << 4, 0xec, 0x01);
	if (rc == USB_STOR_TRANSPORT_GOOD)
		rc = receive(us, reply, 512);
	// The sector count is replaced only after a good reply, so a failed identify leaves the
	// previous one.
	if (rc == USB_STOR_TRANSPORT_GOOD)
		card->sectors = cf_identify_sectors(reply);
	kfree(reply);
	return rc;
}

int datafab_check_range(struct usb_stor_device *us, struct cf_card_info *card, u32 start, u32 count)
{
	// send_block drops the bits above 27, so a larger start would reach a different sector.
	if (count > 0x0fffffff || start > 0x0fffffff)
		return USB_STOR_TRANSPORT_ERROR;
	return slot_known(us, info_of(card)) == USB_STOR_TRANSPORT_GOOD ? 0 : USB_STOR_TRANSPORT_ERROR;
}

int datafab_read_chunk(struct usb_stor_device *us, struct cf_card_info *card, u32 start, u8 n, u8 *buf, u32 len)
{
	int rc = send_block(us, n, start, 0xe0 | info_of(card)->lun << 4, 0x20, 0x01);
	return rc == USB_STOR_TRANSPORT_GOOD ? receive(us, buf, len) : rc;
}

int datafab_write_chunk(struct usb_stor_device *us, struct cf_card_info *card, u32 start, u8 n, u8 *buf, u32 len)
{
	int rc = send_block(us, n, start, 0xe0 | info_of(card)->lun << 4, 0x30, 0x02);
	if (rc != USB_STOR_TRANSPORT_GOOD)
		return rc;
	if (len && usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, buf, len, nullptr) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	// The two-byte answer lands in iobuf over the block just sent. 0x51 with 0x04 fails the write;
	// 0x51 with 0x00 and 0x50 with 0x04 both pass.
	if (usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->iobuf, 2, nullptr) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	// The reader reports trouble only with a status and an error both set.
	if (us->iobuf[0] != 0x50 && us->iobuf[1] != 0)
		return USB_STOR_TRANSPORT_ERROR;
	return USB_STOR_TRANSPORT_GOOD;
}

// Nothing to release here: datafab_info holds plain values and owns no other memory.
void datafab_info_destructor(void *) {}

const struct cf_card_ops datafab_ops = {
	.identify = datafab_identify,
	.test_unit_ready = datafab_identify,
	.before_capacity = nullptr,
	.check_range = datafab_check_range,
	.read_chunk = datafab_read_chunk,
	.write_chunk = datafab_write_chunk,
	.unknown_page_header_only = false,
};

} // namespace

extern "C" int datafab_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	if (!us->extra) {
		auto *info = static_cast<struct datafab_info *>(kzalloc(sizeof(struct datafab_info), GFP_NOIO));
		if (!info)
			return USB_STOR_TRANSPORT_ERROR;
		// Zeroed memory would read as slot 0 already found, so the unknown state has to be set
		// before the first command uses it.
		info->lun = -1;
		us->extra = info;
		us->extra_destructor = datafab_info_destructor;
	}
	return cf_card_command(srb, us, &static_cast<struct datafab_info *>(us->extra)->card, &datafab_ops);
}

// The SCSI face of a CompactFlash card behind a USB reader: INQUIRY,
// REQUEST SENSE, MODE SENSE and READ CAPACITY answered from what the
// driver knows, reads and writes cut into bounce-buffer chunks of whole
// sectors for the reader's ATA transfers.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "cf_card.h"

namespace {

// Answers the SCSI commands sent to a card reader and calls the reader's own operations through
// cf_card_ops for work on the device. cf_card_command picks a branch by opcode; reads and writes
// go through read_write, which decodes the command block, to transfer, which moves the data. What
// has to outlast one command lives in cf_card_info: READ CAPACITY sets the sector size that
// transfer uses, and fail_with leaves the sense values that a later REQUEST SENSE reports.
constexpr u32 CF_MAX_SECTOR = 0x0fffffff; // 28-bit LBA
constexpr u32 CF_BOUNCE_SIZE = 65536;

constexpr u8 page_01[] = {0x01, 0x0A, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
constexpr u8 page_08[] = {0x08, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr u8 page_1b[] = {0x1B, 0x0A, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr u8 page_1c[] = {0x1C, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Stores the sense before returning the failed outcome, so a caller can refuse a command in a
// single return statement.
int fail_with(struct cf_card_info *info, u8 key, u8 asc)
{
	info->sense_key = key;
	info->sense_asc = asc;
	info->sense_ascq = 0;
	return USB_STOR_TRANSPORT_FAILED;
}

void put_be32(u8 *p, u32 v)
{
	p[0] = v >> 24;
	p[1] = v >> 16;
	p[2] = v >> 8;
	p[3] = v;
}

// Each byte is widened to u32 before its shift: as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
u32 be32_at(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

template <size_t N> size_t append(u8 *buf, size_t at, const u8 (&page)[N])
{
	memcpy(buf + at, page, N);
	return at + N;
}

int mode_sense(struct scsi_command *srb, struct cf_card_info *info, const struct cf_card_ops *ops)
{
	// Room for the longer header, 8 bytes, and all four pages: 12 + 12 + 12 + 8 = 44. A page added
	// to the 0x3f answer needs a larger buffer, as append copies without a bound.
	u8 buf[8 + 44] = {};
	const bool ten = srb->cmnd[0] == MODE_SENSE_10;
	size_t n = ten ? 8 : 4;
	switch (srb->cmnd[2] & 0x3f) {
	case 0x01:
		n = append(buf, n, page_01);
		break;
	case 0x08:
		n = append(buf, n, page_08);
		break;
	case 0x1b:
		n = append(buf, n, page_1b);
		break;
	case 0x1c:
		n = append(buf, n, page_1c);
		break;
	case 0x3f:
		n = append(buf, n, page_1c);
		n = append(buf, n, page_1b);
		n = append(buf, n, page_08);
		n = append(buf, n, page_01);
		break;
	case 0x00:
		return fail_with(info, ILLEGAL_REQUEST, 0x24);
	default:
		// With the flag set, n still counts the header alone, and that goes out as a good answer.
		if (!ops->unknown_page_header_only)
			return fail_with(info, ILLEGAL_REQUEST, 0x24);
	}
	// The length field does not count itself: page 0x08 after the 4-byte header makes n = 16 and a
	// length of 15, all pages after the 8-byte header make n = 52 and a length of 50.
	if (ten) {
		buf[0] = (n - 2) >> 8;
		buf[1] = n - 2;
	} else {
		buf[0] = n - 1;
	}
	usb_stor_set_xfer_buf(buf, n, srb);
	return USB_STOR_TRANSPORT_GOOD;
}

int read_capacity(struct scsi_command *srb, struct usb_stor_device *us, struct cf_card_info *info,
		  const struct cf_card_ops *ops)
{
	info->ssize = 512;
	if (ops->before_capacity) {
		if (int rc = ops->before_capacity(us, info); rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
	}
	if (int rc = ops->identify(us, info); rc != USB_STOR_TRANSPORT_GOOD)
		return rc;
	u8 answer[8];
	// The answer is the number of the last sector, not the count: 1000 sectors are reported as
	// 999.
	put_be32(answer, info->sectors - 1);
	put_be32(answer + 4, info->ssize);
	usb_stor_set_xfer_buf(answer, sizeof(answer), srb);
	return USB_STOR_TRANSPORT_GOOD;
}

// Moves count sectors from start in chunks of at most the bounce buffer.
int transfer(struct scsi_command *srb, struct usb_stor_device *us, struct cf_card_info *info,
	     const struct cf_card_ops *ops, u32 start, u32 count, bool write)
{
	if (int rc = ops->check_range(us, info, start, count); rc)
		return rc;
	// Before the first READ CAPACITY the size is not known yet: cards have 512.
	const u32 ssize = info->ssize ? info->ssize : 512;
	u32 remaining = count * ssize;
	const u32 alloc = min(remaining, CF_BOUNCE_SIZE);
	// GFP_NOIO keeps the allocator from starting disk I/O to free memory, which could end up
	// waiting for this very device. A count of zero skips the loop and succeeds.
	u8 *buf = static_cast<u8 *>(kmalloc(alloc ? alloc : 1, GFP_NOIO));
	if (!buf)
		return USB_STOR_TRANSPORT_ERROR;
	// These two keep the place in the command's buffer from chunk to chunk; reset inside the loop,
	// they would make every chunk use the first bytes again.
	struct scatterlist *sg = nullptr;
	unsigned int offset = 0;
	int rc = USB_STOR_TRANSPORT_GOOD;
	while (remaining && rc == USB_STOR_TRANSPORT_GOOD) {
		// 300 sectors of 512 bytes are 153600 bytes, cut into 65536, 65536 and 22528, so n is 128,
		// 128 and 44. A full bounce buffer is 128 sectors, which fits the byte.
		const u32 len = min(remaining, alloc);
		const u8 n = (u8)((len / ssize) & 0xff);
		if (write) {
			usb_stor_access_xfer_buf(buf, len, srb, &sg, &offset, FROM_XFER_BUF);
			rc = ops->write_chunk(us, info, start, n, buf, len);
		} else {
			rc = ops->read_chunk(us, info, start, n, buf, len);
			if (rc == USB_STOR_TRANSPORT_GOOD)
				usb_stor_access_xfer_buf(buf, len, srb, &sg, &offset, TO_XFER_BUF);
		}
		start += n;
		remaining -= len;
	}
	kfree(buf);
	return rc;
}

int read_write(struct scsi_command *srb, struct usb_stor_device *us, struct cf_card_info *info,
	       const struct cf_card_ops *ops)
{
	const u8 *cdb = srb->cmnd;
	const bool twelve = cdb[0] == 0xa8 || cdb[0] == 0xaa;
	const u32 start = be32_at(cdb + 2);
	// The 12-byte forms have a 32-bit count in bytes 6 to 9, the 10-byte forms a 16-bit one in
	// bytes 7 and 8.
	const u32 count = twelve ? be32_at(cdb + 6) : (u32)cdb[7] << 8 | cdb[8];
	return transfer(srb, us, info, ops, start, count, cdb[0] == WRITE_10 || cdb[0] == 0xaa);
}

int request_sense(struct scsi_command *srb, struct cf_card_info *info)
{
	u8 sense[18] = {};
	sense[0] = 0xf0;
	sense[2] = info->sense_key;
	sense[7] = 11;
	sense[12] = info->sense_asc;
	sense[13] = info->sense_ascq;
	usb_stor_set_xfer_buf(sense, sizeof(sense), srb);
	return USB_STOR_TRANSPORT_GOOD;
}

} // namespace

extern "C" unsigned long cf_identify_sectors(const u8 *reply)
{
	return (u32)reply[114] | (u32)reply[115] << 8 | (u32)reply[116] << 16 | (u32)reply[117] << 24;
}

extern "C" int cf_card_command(struct scsi_command *srb, struct usb_stor_device *us, struct cf_card_info *info,
			       const struct cf_card_ops *ops)
{
	switch (srb->cmnd[0]) {
	case INQUIRY: {
		u8 data[36] = {0x00, 0x80, 0x00, 0x01, 0x1f};
		usb_stor_fill_inquiry(us, data, sizeof(data));
		return USB_STOR_TRANSPORT_GOOD;
	}
	case READ_CAPACITY:
		return read_capacity(srb, us, info, ops);
	case MODE_SELECT_10:
		return USB_STOR_TRANSPORT_ERROR;
	case READ_10:
	case WRITE_10:
	case 0xa8: // READ(12)
	case 0xaa: // WRITE(12)
		return read_write(srb, us, info, ops);
	case TEST_UNIT_READY:
		return ops->test_unit_ready(us, info);
	case REQUEST_SENSE:
		return request_sense(srb, info);
	case MODE_SENSE:
	case MODE_SENSE_10:
		return mode_sense(srb, info, ops);
	case ALLOW_MEDIUM_REMOVAL:
		return USB_STOR_TRANSPORT_GOOD;
	case START_STOP: {
		// The start and eject bits of the command are not looked at: either way the card is
		// identified again.
		int rc = ops->identify(us, info);
		// A failed IDENTIFY after a card change leaves a unit attention.
		info->sense_key = rc == USB_STOR_TRANSPORT_GOOD ? NO_SENSE : UNIT_ATTENTION;
		return rc;
	}
	default:
		return fail_with(info, ILLEGAL_REQUEST, 0x20);
	}
}

#pragma once
// What the two CompactFlash readers (Datafab, Jumpshot) share: a card
// shown as a SCSI disk, with the commands answered here and reads and
// writes turned into ATA sector transfers by the reader's own operations.
#include "usb_storage.h"

struct cf_card_info {
	unsigned long sectors; // from IDENTIFY DEVICE
	unsigned long ssize;   // 512 once READ CAPACITY ran
	u8 sense_key;
	unsigned long sense_asc;
	unsigned long sense_ascq;
};

struct cf_card_ops {
	int (*identify)(struct usb_stor_device *us, struct cf_card_info *info);
	int (*test_unit_ready)(struct usb_stor_device *us, struct cf_card_info *info);
	int (*before_capacity)(struct usb_stor_device *us, struct cf_card_info *info); // optional
	// Checks a transfer's range before any I/O: 0 or a transport outcome.
	int (*check_range)(struct usb_stor_device *us, struct cf_card_info *info, u32 start, u32 count);
	int (*read_chunk)(struct usb_stor_device *us, struct cf_card_info *info, u32 start, u8 n, u8 *buf, u32 len);
	int (*write_chunk)(struct usb_stor_device *us, struct cf_card_info *info, u32 start, u8 n, u8 *buf, u32 len);
	bool unknown_page_header_only; // else unknown pages fail
};

EXTERN_C_BEGIN
int cf_card_command(struct scsi_command *srb, struct usb_stor_device *us, struct cf_card_info *info,
		    const struct cf_card_ops *ops);
// The 32-bit little-endian sector count at byte 114 of an IDENTIFY answer.
unsigned long cf_identify_sectors(const u8 *reply);
EXTERN_C_END

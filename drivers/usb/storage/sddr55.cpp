// The SDDR55 SmartMedia reader: 8-byte vendor commands on the bulk pipes.
// The reader computes ECC and spare areas itself; the driver keeps the
// logical-to-physical block map, which the reader hands over whole, picks
// a free block for a first write and learns where a rewrite went.
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "usb_storage.h"

namespace {

// Serves SCSI commands from a SmartMedia reader by turning them into 8-byte bulk commands, with
// the card's state kept in us->extra. sddr55_transport clears the old sense, has check_card
// confirm the card, then dispatches. READ_CAPACITY has to run before a card can be written,
// because it reads the geometry and then loads both block maps. Transfers are cut at block
// boundaries, and write_block updates the maps from the reader's reply. A failure leaves its sense
// in the state for the next REQUEST_SENSE.
constexpr u32 UNMAPPED = 0xffffffff;
// Compared with the raw map values. It is 1023, above the 0 to 999 a zone uses for logical blocks,
// so fill_maps does not take it for a mapping.
constexpr u32 PBA_FREE = 0x3ff;
// Set after a failed write. It differs from PBA_FREE, so free_block passes the block over.
constexpr u32 PBA_BAD = 0xffff;

struct sddr55_card_info {
	unsigned long capacity;
	// 250 logical blocks for every 256 physical ones, so it stays below nblocks and is a valid
	// bound for lba_to_pba.
	int max_log_blks;
	int pageshift;
	// Turns 512-byte sectors into pages: 1 for 256-byte pages, 0 for 512-byte pages.
	int smallpageshift;
	int blocksize;
	int blockshift;
	int blockmask;
	int read_only;
	// Set when the map contradicts itself. Unlike read_only, a good status read does not refresh
	// it; it lasts until a status read finds no card.
	int force_read_only;
	u32 *lba_to_pba;
	// Holds numbers within the zone (0 to 999) or a marker, not full logical block numbers.
	u32 *pba_to_lba;
	int nblocks; // entries of both maps
	// Set when the reader's choice of block contradicts the maps. Commands past the card check
	// then fail until a status read finds no card.
	int fatal_error;
	unsigned long last_access;
	u8 sense_data[18];
};

void set_sense(struct sddr55_card_info *info, u8 key, u8 asc, u8 ascq)
{
	info->sense_data[2] = key;
	info->sense_data[12] = asc;
	info->sense_data[13] = ascq;
}

int failed(struct sddr55_card_info *info, u8 key, u8 asc)
{
	set_sense(info, key, asc, 0);
	return USB_STOR_TRANSPORT_FAILED;
}

// The pointers and nblocks are cleared together: check_card and mapped take a null map as not
// loaded, and a second call does no harm.
void free_maps(struct sddr55_card_info *info)
{
	kfree(info->lba_to_pba);
	kfree(info->pba_to_lba);
	info->lba_to_pba = info->pba_to_lba = nullptr;
	info->nblocks = 0;
}

// The time stamp taken here lets check_card skip the status poll while the reader is busy.
int bulk(struct usb_stor_device *us, struct sddr55_card_info *info, unsigned int pipe, void *buf, unsigned len)
{
	if (len)
		info->last_access = jiffies;
	return usb_stor_bulk_transfer_buf(us, pipe, buf, len, nullptr);
}

// Bytes 5 and 7 are set after head is copied, so callers leave them 0. The command is built in
// us->iobuf, so an earlier reply held there must be used before this call.
int send_command(struct usb_stor_device *us, struct sddr55_card_info *info, u8 opcode, const u8 *head = nullptr)
{
	u8 *cmd = us->iobuf;
	memset(cmd, 0, 8);
	if (head)
		memcpy(cmd, head, 8);
	cmd[5] = 0xb0;
	cmd[7] = opcode;
	return bulk(us, info, us->send_bulk_pipe, cmd, 8);
}

int sddr55_status(struct usb_stor_device *us, struct sddr55_card_info *info)
{
	if (send_command(us, info, 0x80) != USB_STOR_XFER_GOOD) {
		set_sense(info, HARDWARE_ERROR, 0, 0);
		return USB_STOR_TRANSPORT_ERROR;
	}
	int result = bulk(us, info, us->recv_bulk_pipe, us->iobuf, 4);
	if (result == USB_STOR_XFER_SHORT || result == USB_STOR_XFER_STALLED) {
		// No card: what was known of it goes.
		free_maps(info);
		info->fatal_error = 0;
		info->force_read_only = 0;
		return failed(info, NOT_READY, 0x3a);
	}
	if (result != USB_STOR_XFER_GOOD)
		return failed(info, HARDWARE_ERROR, 0);
	// Taken before the next read, which overwrites the same buffer.
	info->read_only = us->iobuf[0] & 0x20;
	if (bulk(us, info, us->recv_bulk_pipe, us->iobuf, 2) != USB_STOR_XFER_GOOD)
		return failed(info, HARDWARE_ERROR, 0);
	return USB_STOR_TRANSPORT_GOOD;
}

struct card_geometry {
	u8 code;
	unsigned long size;
	bool small_pages;
	bool big_blocks; // 32 pages a block
};

constexpr struct card_geometry geometries[] = {
	{0x6e, 1ul << 20, true, false}, {0xe8, 1ul << 20, true, false}, {0xec, 1ul << 20, true, false},
	{0xea, 2ul << 20, true, false}, {0x64, 2ul << 20, true, false}, {0x5d, 2ul << 20, false, false},
	{0xe3, 4ul << 20, false, false}, {0xe5, 4ul << 20, false, false}, {0x6b, 4ul << 20, false, false},
	{0xd5, 4ul << 20, false, false}, {0xe6, 8ul << 20, false, false}, {0xd6, 8ul << 20, false, false},
	{0x73, 16ul << 20, false, true}, {0x75, 32ul << 20, false, true}, {0x76, 64ul << 20, false, true},
	{0x79, 128ul << 20, false, true},
};

// Reads the ID and sets the geometry: false for an unknown card.
bool read_geometry(struct usb_stor_device *us, struct sddr55_card_info *info)
{
	if (send_command(us, info, 0x84) != USB_STOR_XFER_GOOD)
		return false;
	if (bulk(us, info, us->recv_bulk_pipe, us->iobuf, 4) != USB_STOR_XFER_GOOD)
		return false;
	// Copied out first, because the two-byte read below reuses iobuf.
	const u8 manufacturer = us->iobuf[0], code = us->iobuf[1];
	if (manufacturer != 0xff)
		bulk(us, info, us->recv_bulk_pipe, us->iobuf, 2);
	for (const auto &g : geometries) {
		if (g.code != code)
			continue;
		info->capacity = g.size;
		info->pageshift = g.small_pages ? 8 : 9;
		info->smallpageshift = g.small_pages ? 1 : 0;
		info->blocksize = g.big_blocks ? 32 : 16;
		info->blockshift = g.big_blocks ? 5 : 4;
		info->blockmask = info->blocksize - 1;
		// For a 16 MB card: 16 MB >> (9 + 5) is 1024 blocks, / 256 * 250 gives 1000 logical
		// blocks.
		info->max_log_blks = (int)((info->capacity >> (info->pageshift + info->blockshift)) / 256 * 250);
		return true;
	}
	info->capacity = 0;
	return false;
}

void fill_maps(struct sddr55_card_info *info, const u8 *map, int n)
{
	// A zone has at most 1000 logical blocks; a smaller card has fewer, such as 250 of 256.
	const int highest = min(info->max_log_blks, 1000);
	for (int i = 0; i < n; i++) {
		const u32 v = map[2 * i] | map[2 * i + 1] << 8;
		info->pba_to_lba[i] = v;
		if (v >= (u32)highest)
			continue;
		// The reader numbers blocks within a zone of 1024 physical blocks. Entry i = 2050 with v =
		// 7 lies in zone 2 and becomes LBA 2007.
		const u32 lba = v + 1000 * (i / 1024);
		// A reported number past the card's logical blocks is ignored.
		if (lba >= (u32)info->max_log_blks)
			continue;
		// Two physical blocks claim one logical block. The later one wins for reads, and writes
		// are refused from then on. Testing force_read_only also limits the warning to one.
		if (info->lba_to_pba[lba] != UNMAPPED && !info->force_read_only) {
			printk(KERN_WARNING "sddr55: map inconsistency at LBA %04X\n", lba);
			info->force_read_only = 1;
		}
		info->lba_to_pba[lba] = i;
	}
}

int read_map(struct usb_stor_device *us, struct sddr55_card_info *info)
{
	if (!info->capacity)
		return -1;
	const int n = (int)(info->capacity >> (info->blockshift + info->pageshift));
	u8 *map = static_cast<u8 *>(kmalloc(n * 2, GFP_NOIO));
	if (!map)
		return -1;
	u8 head[8] = {};
	// The reply's size in units of 256 bytes: 1024 blocks take 2048 bytes, so 8.
	head[6] = (n * 2) / 256;
	int ok = send_command(us, info, 0x8a, head) == USB_STOR_XFER_GOOD &&
		 bulk(us, info, us->recv_bulk_pipe, map, n * 2) == USB_STOR_XFER_GOOD &&
		 bulk(us, info, us->recv_bulk_pipe, us->iobuf, 2) == USB_STOR_XFER_GOOD;
	if (!ok) {
		kfree(map);
		return -1;
	}
	free_maps(info);
	info->lba_to_pba = static_cast<u32 *>(kmalloc(n * sizeof(u32), GFP_NOIO));
	info->pba_to_lba = static_cast<u32 *>(kmalloc(n * sizeof(u32), GFP_NOIO));
	if (!info->lba_to_pba || !info->pba_to_lba) {
		free_maps(info);
		kfree(map);
		return -1;
	}
	info->nblocks = n;
	// Filling with 0xff bytes makes each entry equal to UNMAPPED, which fill_maps relies on to
	// detect duplicates.
	memset(info->lba_to_pba, 0xff, n * sizeof(u32));
	memset(info->pba_to_lba, 0xff, n * sizeof(u32));
	fill_maps(info, map, n);
	kfree(map);
	return 0;
}

u32 mapped(struct sddr55_card_info *info, u32 lba)
{
	return info->lba_to_pba && lba < (u32)info->nblocks ? info->lba_to_pba[lba] : UNMAPPED;
}

int read_data(struct scsi_command *srb, struct usb_stor_device *us, struct sddr55_card_info *info, u32 lba, u32 page,
	      u32 sectors)
{
	// One block's worth at most, since the loop refills the buffer for each block: 32 * 512 bytes,
	// or 8 * 512 with 256-byte pages.
	const u32 len = min(sectors, (u32)(info->blocksize >> info->smallpageshift)) * 512;
	u8 *buffer = static_cast<u8 *>(kmalloc(len, GFP_NOIO));
	if (!buffer)
		return USB_STOR_TRANSPORT_ERROR;
	struct scatterlist *sg = nullptr;
	unsigned int offset = 0;
	int rc = USB_STOR_TRANSPORT_GOOD;
	while (sectors && lba < (u32)info->max_log_blks && rc == USB_STOR_TRANSPORT_GOOD) {
		// Stops at the end of the block, because the next logical block may lie anywhere. Starting
		// at page 30 of 32 with 5 sectors left, this takes 2 pages and the next round 3.
		const u32 pages = min(sectors << info->smallpageshift, info->blocksize - page);
		const u32 length = pages << info->pageshift;
		const u32 pba = mapped(info, lba);
		if (pba == UNMAPPED) {
			memset(buffer, 0, length);
		} else {
			const u32 address = (pba << info->blockshift) + page;
			// A read counts in 256-byte units whatever the page size: 32 pages of 512 bytes give
			// 64, 16 pages of 256 bytes give 16.
			u8 head[8] = {0, (u8)(address >> 16), (u8)(address >> 8), (u8)address, 0, 0,
				      (u8)(pages << (1 - info->smallpageshift))};
			if (send_command(us, info, 0x85, head) != USB_STOR_XFER_GOOD ||
			    bulk(us, info, us->recv_bulk_pipe, buffer, length) != USB_STOR_XFER_GOOD ||
			    bulk(us, info, us->recv_bulk_pipe, us->iobuf, 2) != USB_STOR_XFER_GOOD) {
				rc = USB_STOR_TRANSPORT_ERROR;
				break;
			}
			if (us->iobuf[0] == 0xff && us->iobuf[1] == 0x4) {
				rc = failed(info, MEDIUM_ERROR, 0x11);
				break;
			}
		}
		usb_stor_access_xfer_buf(buffer, length, srb, &sg, &offset, TO_XFER_BUF);
		page = 0;
		lba++;
		sectors -= pages >> info->smallpageshift;
	}
	kfree(buffer);
	return rc;
}

// A free block of the logical block's zone for its first write: the
// eighteenth free one, or the last if there are fewer; UNMAPPED if none.
u32 free_block(struct sddr55_card_info *info, u32 lba)
{
	const u32 start = (lba / 1000) * 1024;
	// Small cards have one short zone: 250 logical blocks give 256 physical ones to search, 500
	// give 512, and larger cards search a full 1024.
	const u32 count = min((u32)(info->max_log_blks / 250) * 256, 1024u);
	u32 found = UNMAPPED;
	int seen = 0;
	for (u32 i = start; i < start + count && i < (u32)info->nblocks && seen < 18; i++) {
		if (info->pba_to_lba[i] == PBA_FREE) {
			found = i;
			seen++;
		}
	}
	return found;
}

// Writes one block's pages; the new place the reader chose goes in the maps.
int write_block(struct usb_stor_device *us, struct sddr55_card_info *info, u32 lba, u32 page, u32 pages, u8 *buffer)
{
	u32 pba = mapped(info, lba);
	u8 fresh = 0;
	if (pba == UNMAPPED) {
		pba = free_block(info, lba);
		if (pba == UNMAPPED)
			return failed(info, MEDIUM_ERROR, 0x31);
		fresh = 0x40;
	}
	const u32 address = (pba << info->blockshift) + page;
	// The reader wants the number within the zone, split over bytes 0 and 6: LBA 2999 becomes 999,
	// sent as 0xe7 and 3.
	const u32 zone_lba = lba % 1000;
	// A write counts in 512-byte sectors, at most 32, so the count never touches the 0x40 flag of
	// a first write.
	u8 head[8] = {(u8)zone_lba, (u8)(address >> 16), (u8)(address >> 8), (u8)address,
		      (u8)(fresh | (pages >> info->smallpageshift)), 0, (u8)(zone_lba >> 8)};
	if (send_command(us, info, 0x86, head) != USB_STOR_XFER_GOOD ||
	    bulk(us, info, us->send_bulk_pipe, buffer, pages << info->pageshift) != USB_STOR_XFER_GOOD ||
	    bulk(us, info, us->recv_bulk_pipe, us->iobuf, 6) != USB_STOR_XFER_GOOD)
		return failed(info, MEDIUM_ERROR, 0x03);
	// The reply gives a page address, low byte first. With 32-page blocks, 0x640 >> 5 is block 50.
	const u32 new_pba = (us->iobuf[3] | us->iobuf[4] << 8 | us->iobuf[5] << 16) >> info->blockshift;
	// The reader names the block; one outside the card is a disagreement too.
	const bool on_card = new_pba < (u32)info->nblocks;
	if (us->iobuf[0] == 0xff && us->iobuf[1] == 0x4) {
		if (on_card)
			info->pba_to_lba[new_pba] = PBA_BAD;
		return failed(info, MEDIUM_ERROR, 0x0c);
	}
	// The old block is marked free before the check below, so a reader that writes back to the
	// same block passes it.
	if (on_card && lba < (u32)info->nblocks) {
		info->lba_to_pba[lba] = new_pba;
		if (pba < (u32)info->nblocks)
			info->pba_to_lba[pba] = PBA_FREE;
	}
	if (!on_card || info->pba_to_lba[new_pba] != PBA_FREE) {
		printk(KERN_ERR "sddr55 error: new PBA %04X already in use for LBA %04X\n", new_pba,
		       on_card ? info->pba_to_lba[new_pba] : 0);
		info->fatal_error = 1;
		return failed(info, MEDIUM_ERROR, 0x31);
	}
	info->pba_to_lba[new_pba] = zone_lba;
	return USB_STOR_TRANSPORT_GOOD;
}

int write_data(struct scsi_command *srb, struct usb_stor_device *us, struct sddr55_card_info *info, u32 lba, u32 page,
	       u32 sectors)
{
	if (info->read_only || info->force_read_only)
		return failed(info, DATA_PROTECT, 0x27);
	if (!info->lba_to_pba)
		return failed(info, MEDIUM_ERROR, 0x31);
	const u32 len = min(sectors, (u32)(info->blocksize >> info->smallpageshift)) * 512;
	u8 *buffer = static_cast<u8 *>(kmalloc(len, GFP_NOIO));
	if (!buffer)
		return USB_STOR_TRANSPORT_ERROR;
	struct scatterlist *sg = nullptr;
	unsigned int offset = 0;
	int rc = USB_STOR_TRANSPORT_GOOD;
	while (sectors && lba < (u32)info->max_log_blks && rc == USB_STOR_TRANSPORT_GOOD) {
		const u32 pages = min(sectors << info->smallpageshift, info->blocksize - page);
		usb_stor_access_xfer_buf(buffer, pages << info->pageshift, srb, &sg, &offset, FROM_XFER_BUF);
		rc = write_block(us, info, lba, page, pages, buffer);
		page = 0;
		lba++;
		sectors -= pages >> info->smallpageshift;
	}
	kfree(buffer);
	return rc;
}

int read_capacity(struct scsi_command *srb, struct usb_stor_device *us, struct sddr55_card_info *info)
{
	if (!read_geometry(us, info))
		return failed(info, MEDIUM_ERROR, 0x30);
	// A 16 MB card has 16384000 usable bytes, or 32000 sectors, so the last one is 31999. This
	// agrees with max_log_blks, 1000 blocks of 32 sectors.
	const u32 last = (u32)((info->capacity / 256 * 250) / 512) - 1;
	u8 answer[8] = {(u8)(last >> 24), (u8)(last >> 16), (u8)(last >> 8), (u8)last, 0, 0, 2, 0};
	usb_stor_set_xfer_buf(answer, sizeof(answer), srb);
	read_map(us, info);
	return USB_STOR_TRANSPORT_GOOD;
}

int mode_sense(struct scsi_command *srb, struct sddr55_card_info *info)
{
	// Byte 1 counts the 18 bytes after the length field: the rest of the 8-byte header and a
	// 12-byte page 0x01.
	u8 answer[20] = {0x00, 0x12, 0x00, 0x00, 0, 0, 0, 0, 0x01, 0x0a};
	answer[3] = info->read_only || info->force_read_only ? 0x80 : 0x00;
	usb_stor_set_xfer_buf(answer, sizeof(answer), srb);
	const u8 page = srb->cmnd[2] & 0x3f;
	return page == 0x01 || page == 0x3f ? USB_STOR_TRANSPORT_GOOD : failed(info, ILLEGAL_REQUEST, 0x24);
}

int read_write(struct scsi_command *srb, struct usb_stor_device *us, struct sddr55_card_info *info)
{
	const u8 *c = srb->cmnd;
	// Sectors become pages first, so lba and the offset come from one shift and mask. With
	// 256-byte pages and 16-page blocks, sector 13 is page 26: block 1, page 10.
	const u32 page = ((u32)c[2] << 24 | (u32)c[3] << 16 | (u32)c[4] << 8 | c[5]) << info->smallpageshift;
	const u32 sectors = (u32)c[7] << 8 | c[8];
	// Zero until a READ_CAPACITY has recognised a card, as the state starts zeroed.
	if (!info->blocksize)
		return failed(info, ILLEGAL_REQUEST, 0x24);
	const u32 lba = page >> info->blockshift;
	if (lba >= (u32)info->max_log_blks)
		return failed(info, ILLEGAL_REQUEST, 0x24);
	if (c[0] == WRITE_10)
		return write_data(srb, us, info, lba, page & info->blockmask, sectors);
	return read_data(srb, us, info, lba, page & info->blockmask, sectors);
}

// Notices a card change: the command that finds it fails.
int check_card(struct usb_stor_device *us, struct sddr55_card_info *info)
{
	// Within half a second of the last transfer the card is taken as unchanged. Without a map the
	// status is read each time.
	if (info->lba_to_pba && !time_after(jiffies, info->last_access + HZ / 2))
		return USB_STOR_TRANSPORT_GOOD;
	if (sddr55_status(us, info) == USB_STOR_TRANSPORT_GOOD)
		return USB_STOR_TRANSPORT_GOOD;
	// The first status read dropped the old card's maps. If the second succeeds, a card is there
	// now and UNIT ATTENTION reports the change; otherwise the second read's own sense stays.
	if (sddr55_status(us, info) == USB_STOR_TRANSPORT_GOOD)
		set_sense(info, UNIT_ATTENTION, 0x28, 0);
	return USB_STOR_TRANSPORT_FAILED;
}

void sddr55_card_info_destructor(void *extra)
{
	if (extra)
		free_maps(static_cast<struct sddr55_card_info *>(extra));
}

} // namespace

// Sends nothing and keeps the maps.
extern "C" int sddr55_reset(struct usb_stor_device *) { return 0; }

extern "C" int sddr55_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	if (!us->extra) {
		us->extra = kzalloc(sizeof(struct sddr55_card_info), GFP_NOIO);
		if (!us->extra)
			return USB_STOR_TRANSPORT_ERROR;
		us->extra_destructor = sddr55_card_info_destructor;
	}
	auto *info = static_cast<struct sddr55_card_info *>(us->extra);
	// Answered before the sense is cleared and before the card check, either of which would lose
	// the previous command's failure. Reading it also clears it.
	if (srb->cmnd[0] == REQUEST_SENSE) {
		info->sense_data[0] = 0x70;
		info->sense_data[7] = 11;
		usb_stor_set_xfer_buf(info->sense_data, sizeof(info->sense_data), srb);
		memset(info->sense_data, 0, sizeof(info->sense_data));
		return USB_STOR_TRANSPORT_GOOD;
	}
	memset(info->sense_data, 0, sizeof(info->sense_data));
	if (srb->cmnd[0] == INQUIRY) {
		u8 data[36] = {0x00, 0x80, 0x00, 0x02, 0x1f};
		usb_stor_fill_inquiry(us, data, sizeof(data));
		return USB_STOR_TRANSPORT_GOOD;
	}
	if (int rc = check_card(us, info); rc != USB_STOR_TRANSPORT_GOOD)
		return rc;
	if (info->fatal_error)
		return failed(info, MEDIUM_ERROR, 0x31);
	switch (srb->cmnd[0]) {
	case READ_CAPACITY:
		return read_capacity(srb, us, info);
	case MODE_SENSE_10:
		return mode_sense(srb, info);
	case TEST_UNIT_READY:
	case START_STOP:
	case ALLOW_MEDIUM_REMOVAL:
		return USB_STOR_TRANSPORT_GOOD;
	case READ_10:
	case WRITE_10:
		return read_write(srb, us, info);
	default:
		return failed(info, ILLEGAL_REQUEST, 0x20);
	}
}

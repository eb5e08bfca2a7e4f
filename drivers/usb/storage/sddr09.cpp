// SDDR09 SmartMedia readers: vendor commands on the control pipe, raw
// NAND pages with their spare areas on the bulk pipes. The driver keeps
// the block map it reads from the spare areas, answers the SCSI commands
// of a disk itself and writes by rewriting whole blocks with fresh ECC.
// The dual reader's unit 1 is this, its unit 0 plain Control/Bulk.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "sddr09_ecc.h"
#include "usb_storage.h"

namespace {

// Serves a SmartMedia card as a disk: sddr09_transport answers some commands itself, turns READ_10
// and WRITE_10 into page transfers and forwards TEST UNIT READY and most REQUEST SENSE commands.
// READ CAPACITY has to come first, because it identifies the chip, sets the geometry and builds
// the two block maps; until then capacity is zero and transfers fail. An address field in the
// control areas ties a physical block to its logical one, at most 1000 logical blocks to a zone of
// 1024. Command blocks are built in us->iobuf, where short replies then overwrite them.
constexpr u32 UNDEF = 0xffffffff;
// A usable block past the first 1000 of its zone. take_free_block accepts UNDEF alone, so blocks
// marked SPARE or UNUSABLE are never handed out.
constexpr u32 SPARE = 0xfffffffe;
constexpr u32 UNUSABLE = 0xfffffffd;
constexpr int CONTROL_SIZE = 64;

// Zeroed at init and reached through us->extra. The geometry is filled in by read_capacity, and
// the maps belong to this struct.
struct sddr09_card_info {
	// Size of the whole chip in bytes, spares included; the host is told the smaller size that
	// follows from lbact.
	unsigned long capacity;
	int pagesize;
	int pageshift;
	int blocksize;
	int blockshift;
	int blockmask;
	u32 *lba_to_pba;
	// Holds a logical block number or one of the three markers above, while lba_to_pba holds a
	// physical block or UNDEF.
	u32 *pba_to_lba;
	int nblocks; // entries of both maps
	// Logical blocks offered to the host, summed over the zones by count_zones.
	int lbact;
	int flags; // bit 0: write-protected
	// Per card, so that one reader's sense never reaches another.
	bool have_fake_sense;
	u8 fake_sense_key;
	u8 fake_sense_asc;
	int last_pba; // zone-relative index of the last free block taken
};

// Sizes as powers of two: bytes in the chip, bytes in a page, pages in a block. Shifts of 24, 9
// and 5 mean 16 MB, 512-byte pages and 32-page blocks, so 2^(24 - 9 - 5) = 1024 blocks.
struct nand_flash_dev {
	u8 code;
	u8 chipshift, pageshift, blockshift;
};

constexpr struct nand_flash_dev nand_flash_ids[] = {
	{0x6e, 20, 8, 4}, {0xe8, 20, 8, 4}, {0xec, 20, 8, 4}, {0x64, 21, 8, 4}, {0xea, 21, 8, 4}, {0x6b, 22, 9, 4},
	{0xe3, 22, 9, 4}, {0xe5, 22, 9, 4}, {0xe6, 23, 9, 4}, {0x73, 24, 9, 5}, {0x75, 25, 9, 5}, {0x76, 26, 9, 5},
	{0x79, 27, 9, 5}, {0x5d, 21, 9, 4}, {0xd5, 22, 9, 4}, {0xd6, 23, 9, 4}, {0x57, 24, 9, 4}, {0x58, 25, 9, 4},
};

const struct nand_flash_dev *nand_find_id(u8 code)
{
	for (const auto &d : nand_flash_ids)
		if (d.code == code)
			return &d;
	return nullptr;
}

const char *manufacturer_name(u8 code)
{
	switch (code) {
	case 0x01:
		return "AMD";
	case 0x8f:
		return "NATSEMI";
	case 0x98:
		return "Toshiba";
	case 0xec:
		return "Samsung";
	default:
		return "unknown";
	}
}

// ---- Commands ----

int send_command(struct usb_stor_device *us, u8 request, bool in, void *data, u16 len)
{
	unsigned int pipe = in ? us->recv_ctrl_pipe : us->send_ctrl_pipe;
	u8 type = USB_TYPE_VENDOR | USB_RECIP_INTERFACE | (in ? USB_DIR_IN : 0);
	// A stall keeps a code of its own, so callers can tell it from other failures.
	switch (usb_stor_ctrl_transfer(us, pipe, request, type, 0, 0, data, len)) {
	case USB_STOR_XFER_GOOD:
		return 0;
	case USB_STOR_XFER_STALLED:
		return -EPIPE;
	default:
		return -EIO;
	}
}

// The 12-byte pass-through block built in iobuf.
int send_scsi_command(struct usb_stor_device *us) { return send_command(us, 0, false, us->iobuf, 12); }

int bulk_in(struct usb_stor_device *us, void *buf, unsigned len)
{
	return usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buf, len, nullptr) == USB_STOR_XFER_GOOD ? 0 : -EIO;
}

void put_be32(u8 *p, u32 v)
{
	p[0] = v >> 24;
	p[1] = v >> 16;
	p[2] = v >> 8;
	p[3] = v;
}

// Reads at a byte address: data pages (x 0), block control areas (1) or
// pages with their control areas (2).
int read_x(struct usb_stor_device *us, int x, unsigned long byte_address, u16 count, u8 *buf, unsigned len)
{
	u8 *c = us->iobuf;
	memset(c, 0, 12);
	c[0] = 0xe8;
	c[1] = 0x20 | x;
	// The reader takes the address halved, so byte 822272 goes out as 411136. The count is in
	// blocks for x 1 and in pages for x 0 and 2.
	put_be32(c + 2, (u32)(byte_address >> 1));
	c[10] = count >> 8;
	c[11] = count;
	if (int rc = send_scsi_command(us))
		return rc;
	return bulk_in(us, buf, len);
}

int write_block_in_place(struct usb_stor_device *us, unsigned long byte_address, u16 pages, u8 *buf, unsigned len)
{
	u8 *c = us->iobuf;
	memset(c, 0, 12);
	c[0] = 0xe9;
	c[1] = 0x20;
	put_be32(c + 2, (u32)(byte_address >> 1));
	// Both address fields name the same block, so it is rewritten where it stands.
	put_be32(c + 6, (u32)(byte_address >> 1));
	c[10] = pages >> 8;
	c[11] = pages;
	if (int rc = send_scsi_command(us))
		return rc;
	return usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, buf, len, nullptr) == USB_STOR_XFER_GOOD ? 0 : -EIO;
}

// A 64-byte reply of a two-byte command (status 0xec, ID 0xed) in iobuf.
int short_command(struct usb_stor_device *us, u8 opcode)
{
	// The reply lands on top of the command, so iobuf must hold at least 64 bytes and the caller
	// must copy what it wants to keep before the next command.
	memset(us->iobuf, 0, 12);
	us->iobuf[0] = opcode;
	us->iobuf[1] = 0x20;
	if (int rc = send_scsi_command(us))
		return rc;
	return bulk_in(us, us->iobuf, 64);
}

// ---- The map ----

void free_maps(struct sddr09_card_info *info)
{
	kfree(info->lba_to_pba);
	kfree(info->pba_to_lba);
	// Cleared pointers make a second call harmless and let lba_map answer UNDEF while there is no
	// map.
	info->lba_to_pba = info->pba_to_lba = nullptr;
	info->nblocks = 0;
}

bool all_bytes(const u8 *p, int n, u8 v)
{
	for (int i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

// Links physical block i from its control area, or marks it unusable.
void map_block(struct sddr09_card_info *info, u32 i, const u8 *ptr)
{
	// This holds for the first two blocks of the card, not of each zone, and whatever their
	// control areas say.
	if (i == 0 || i == 1) {
		info->pba_to_lba[i] = UNUSABLE;
		return;
	}
	if (all_bytes(ptr, 16, 0x00)) {
		info->pba_to_lba[i] = UNUSABLE;
		printk(KERN_WARNING "sddr09: PBA %d has no logical mapping\n", i);
		return;
	}
	// The entry keeps the UNDEF from sddr09_read_map, which is what take_free_block looks for.
	if (all_bytes(ptr, 16, 0xff))
		return; // never written: free
	int lead = 0;
	while (lead < 6 && ptr[lead] == 0xff)
		lead++;
	// Set before the remaining checks, so that each early return below leaves the block out of
	// use.
	info->pba_to_lba[i] = UNUSABLE;
	if (lead < 6) {
		printk(KERN_WARNING "sddr09: PBA %d has no logical mapping: reserved area = %02X%02X%02X%02X data status %02X block status %02X\n",
		       i, ptr[0], ptr[1], ptr[2], ptr[3], ptr[4], ptr[5]);
		return;
	}
	if ((ptr[6] >> 4) != 0x01) {
		printk(KERN_WARNING "sddr09: PBA %d has invalid address field %02X%02X/%02X%02X\n", i, ptr[6], ptr[7],
		       ptr[11], ptr[12]);
		return;
	}
	if (nand_ecc.parity[ptr[6] ^ ptr[7]]) {
		printk(KERN_WARNING "sddr09: Bad parity in LBA for block %d (%02X %02X)\n", i, ptr[6], ptr[7]);
		return;
	}
	// Undoes address_field: bytes 0x17 and 0xCE give 7 << 7 | 103 = 999. The lowest bit only
	// serves the parity and is shifted out.
	const u32 n = (u32)(ptr[6] & 0x07) << 7 | ptr[7] >> 1;
	if (n >= 1000) {
		printk(KERN_WARNING "sddr09: Bad low LBA %d for block %d\n", n, i);
		return;
	}
	// Numbers start again in each zone, so 999 found in physical block 1030, which lies in zone 1,
	// is logical block 1999.
	const u32 lba = n + 1000 * (i / 1024);
	// A chip with fewer than 1000 blocks can still carry a larger number in its field, which would
	// index past the map.
	if (lba >= (u32)info->nblocks)
		return;
	// The first block that claims a logical number keeps it; a later one stays unusable.
	if (info->lba_to_pba[lba] != UNDEF) {
		printk(KERN_WARNING "sddr09: LBA %d seen for PBA %d and %d\n", lba, info->lba_to_pba[lba], i);
		return;
	}
	info->pba_to_lba[i] = lba;
	info->lba_to_pba[lba] = i;
}

// Beyond 1000 usable blocks a zone's blocks are spares.
void count_zones(struct sddr09_card_info *info)
{
	info->lbact = 0;
	for (int z = 0; z < info->nblocks; z += 1024) {
		int ct = 0;
		for (int j = 0; j < 1024 && z + j < info->nblocks; j++) {
			if (info->pba_to_lba[z + j] == UNUSABLE)
				continue;
			// If only blocks 0 and 1 of a full first zone are unusable, 1022 remain: 1000 are
			// counted and the last 22 become SPARE.
			if (ct >= 1000)
				info->pba_to_lba[z + j] = SPARE;
			else
				ct++;
		}
		info->lbact += ct;
	}
}

int sddr09_read_map(struct usb_stor_device *us, struct sddr09_card_info *info)
{
	if (!info->capacity)
		return -1;
	// A 128 MB chip with 512-byte pages and 32-page blocks has 2^(27 - 14) = 8192 blocks, read in
	// eight chunks of 1024.
	const int blocks = (int)(info->capacity >> (info->blockshift + info->pageshift));
	const int chunk = min(blocks, 1024);
	u8 *buffer = static_cast<u8 *>(kmalloc(chunk * CONTROL_SIZE, GFP_NOIO));
	// READ CAPACITY may come again at any time, so the maps from the last scan are released before
	// new ones are allocated.
	free_maps(info);
	info->lba_to_pba = static_cast<u32 *>(kmalloc(blocks * sizeof(u32), GFP_NOIO));
	info->pba_to_lba = static_cast<u32 *>(kmalloc(blocks * sizeof(u32), GFP_NOIO));
	int rc = 0;
	if (!buffer || !info->lba_to_pba || !info->pba_to_lba) {
		printk(KERN_WARNING "sddr09_read_map: out of memory\n");
		rc = -1;
		goto done;
	}
	info->nblocks = blocks;
	// Bytes of 0xff make each entry UNDEF, the state that map_block starts from.
	memset(info->lba_to_pba, 0xff, blocks * sizeof(u32));
	memset(info->pba_to_lba, 0xff, blocks * sizeof(u32));
	for (int i = 0; i < blocks; i += chunk) {
		const int n = min(chunk, blocks - i);
		const unsigned long address = (unsigned long)i << (info->blockshift + info->pageshift);
		if (read_x(us, 1, address, n, buffer, n * CONTROL_SIZE)) {
			rc = -1;
			goto done;
		}
		for (int j = 0; j < n; j++)
			map_block(info, i + j, buffer + j * CONTROL_SIZE);
	}
	// Needs the finished map: a zone's count depends on which of its blocks were marked unusable.
	count_zones(info);
done:
	// A partly built map is dropped, and without a map sddr09_write_data refuses to write.
	if (rc)
		free_maps(info);
	kfree(buffer);
	return rc;
}

// ---- Data ----

u32 lba_map(struct sddr09_card_info *info, u32 lba)
{
	return info->lba_to_pba && lba < (u32)info->nblocks ? info->lba_to_pba[lba] : UNDEF;
}

int sddr09_read_data(struct scsi_command *srb, struct usb_stor_device *us, struct sddr09_card_info *info,
		     unsigned long address, unsigned int sectors)
{
	// The address counts pages. With 32-page blocks, page 70 is page 6 of logical block 2, and a
	// request for 40 pages is split into 26 and then 14.
	u32 lba = address >> info->blockshift;
	unsigned int page = address & info->blockmask;
	const u32 maxlba = info->capacity >> (info->pageshift + info->blockshift);
	// Before a successful chip lookup capacity is zero, so maxlba is zero and this refuses every
	// request.
	if (lba >= maxlba)
		return -EIO;
	// One pass of the loop moves at most one block, so the buffer need never be larger than that.
	const unsigned len = min(sectors, (unsigned)info->blocksize) * info->pagesize;
	u8 *buffer = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_NOIO));
	if (!buffer) {
		printk(KERN_WARNING "sddr09_read_data: Out of memory\n");
		return -ENOMEM;
	}
	struct scatterlist *sg = nullptr;
	unsigned int offset = 0;
	int rc = 0;
	while (sectors > 0) {
		const unsigned pages = min(sectors, info->blocksize - page);
		const unsigned n = pages << info->pageshift;
		// The check above covers only the first block; a long request can still run past the end
		// of the card.
		if (lba >= maxlba) {
			rc = -EIO;
			break;
		}
		const u32 pba = lba_map(info, lba);
		// A logical block that was never written has no physical one; it reads as zeros without a
		// command to the reader.
		if (pba == UNDEF || pba >= (u32)info->nblocks) {
			memset(buffer, 0, n);
		} else {
			// Physical block 50, page 6, with 32 pages of 512 bytes, lies at (50 * 32 + 6) * 512 =
			// 822272.
			const unsigned long byte_address = ((unsigned long)pba << info->blockshift | page) << info->pageshift;
			if ((rc = read_x(us, 0, byte_address, pages, buffer, n)))
				break;
		}
		// sg and offset keep the position in the scatter list between passes, so both must outlive
		// the loop body.
		usb_stor_access_xfer_buf(buffer, n, srb, &sg, &offset, TO_XFER_BUF);
		page = 0;
		lba++;
		sectors -= pages;
	}
	kfree(buffer);
	return rc;
}

// A free block of the logical block's zone, after the one taken last.
u32 take_free_block(struct sddr09_card_info *info, u32 lba)
{
	// The new block must lie in the matching zone, since map_block derives the thousands from the
	// physical position. On a chip of 8192 blocks, logical block 8000 would need zone 8, which
	// starts at 8192; zonesize is then 0 and the search finds nothing.
	const u32 zone = (lba / 1000) * 1024;
	const int zonesize = min(info->nblocks - (int)zone, 1024);
	// The first pass runs from the block after last_pba to the end of the zone, the second from
	// the zone's start through last_pba, so no block is tried twice.
	for (int pass = 0; pass < 2; pass++) {
		const int from = pass ? 0 : info->last_pba + 1;
		const int to = pass ? min(info->last_pba + 1, zonesize) : zonesize;
		for (int i = from; i < to; i++) {
			if (info->pba_to_lba[zone + i] == UNDEF) {
				info->last_pba = i;
				return zone + i;
			}
		}
	}
	return UNDEF;
}

u16 address_field(u32 lba)
{
	// Logical block 1999 gives 999 << 1 | 0x1000 = 0x17CE. The low bit is then set if needed to
	// pass the parity check in map_block.
	u16 w = (u16)(((lba % 1000) << 1) | 0x1000);
	if (nand_ecc.parity[(w & 0xff) ^ (w >> 8)])
		w |= 1;
	return w;
}

// The two ECCs of a page and its address field, into its control area.
void seal_page(struct sddr09_card_info *info, u8 *bptr, u16 w, bool always)
{
	u8 *cptr = bptr + info->pagesize;
	u8 ecc[3];
	nand_compute_ecc(bptr, ecc);
	// New data always gets a new code. For pages that were read back, the stored code is replaced
	// only if it does not match. The first half's code sits at 13, the second's at 8.
	if (always || !nand_compare_ecc(cptr + 13, ecc))
		memcpy(cptr + 13, ecc, 3);
	nand_compute_ecc(bptr + info->pagesize / 2, ecc);
	if (always || !nand_compare_ecc(cptr + 8, ecc))
		memcpy(cptr + 8, ecc, 3);
	// The address field is stored twice in each control area; map_block takes the number from the
	// copy at 6 and 7.
	cptr[6] = cptr[11] = w >> 8;
	cptr[7] = cptr[12] = w & 0xff;
}

int sddr09_write_lba(struct usb_stor_device *us, struct sddr09_card_info *info, u32 lba, unsigned page,
		     unsigned pages, const u8 *data, u8 *blockbuffer)
{
	const u16 w = address_field(lba);
	u32 pba = lba_map(info, lba);
	if (pba == UNDEF) {
		pba = take_free_block(info, lba);
		if (pba == UNDEF) {
			printk(KERN_WARNING "sddr09_write_lba: Out of unused blocks\n");
			return -ENOSPC;
		}
		// Both maps change together, so the next access finds this block and no other logical
		// block can be given it.
		info->pba_to_lba[pba] = lba;
		info->lba_to_pba[lba] = pba;
	}
	if (pba == 1) {
		// The card information sits in block 1.
		printk(KERN_WARNING "sddr09: avoid writing to pba 1\n");
		return 0;
	}
	const unsigned pagelen = info->pagesize + CONTROL_SIZE;
	const unsigned blocklen = pagelen << info->blockshift;
	const unsigned long address = (unsigned long)pba << (info->pageshift + info->blockshift);
	// The reader rewrites whole blocks, so the pages outside the request have to be read first and
	// sent back with the new ones.
	if (int rc = read_x(us, 2, address, info->blocksize, blockbuffer, blocklen))
		return rc;
	// Pages that keep their data are sealed too: a block just taken from the free ones has no
	// address field yet, and a later scan needs it.
	for (int i = 0; i < info->blocksize; i++)
		seal_page(info, blockbuffer + i * pagelen, w, false);
	for (unsigned i = 0; i < pages; i++) {
		u8 *bptr = blockbuffer + (page + i) * pagelen;
		memcpy(bptr, data + i * info->pagesize, info->pagesize);
		seal_page(info, bptr, w, true);
	}
	return write_block_in_place(us, address, info->blocksize, blockbuffer, blocklen);
}

int sddr09_write_data(struct scsi_command *srb, struct usb_stor_device *us, struct sddr09_card_info *info,
		      unsigned long address, unsigned int sectors)
{
	u32 lba = address >> info->blockshift;
	unsigned int page = address & info->blockmask;
	const u32 maxlba = info->capacity >> (info->pageshift + info->blockshift);
	if (lba >= maxlba || !info->lba_to_pba)
		return -EIO;
	// 256 bytes of slack: a small page's second ECC half reaches past it.
	const unsigned blocklen = ((info->pagesize + CONTROL_SIZE) << info->blockshift) + 256;
	const unsigned len = min(sectors, (unsigned)info->blocksize) * info->pagesize;
	// Zeroed, so the slack past the last page has a fixed content when an ECC is computed over it.
	u8 *blockbuffer = static_cast<u8 *>(kzalloc(blocklen, GFP_NOIO));
	u8 *buffer = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_NOIO));
	int rc = 0;
	if (!blockbuffer || !buffer) {
		printk(KERN_WARNING "sddr09_write_data: Out of memory\n");
		rc = -ENOMEM;
	}
	struct scatterlist *sg = nullptr;
	unsigned int offset = 0;
	while (!rc && sectors > 0) {
		const unsigned pages = min(sectors, info->blocksize - page);
		if (lba >= maxlba) {
			rc = -EIO;
			break;
		}
		usb_stor_access_xfer_buf(buffer, pages << info->pageshift, srb, &sg, &offset, FROM_XFER_BUF);
		rc = sddr09_write_lba(us, info, lba, page, pages, buffer, blockbuffer);
		page = 0;
		lba++;
		sectors -= pages;
	}
	kfree(buffer);
	kfree(blockbuffer);
	return rc;
}

// ---- SCSI commands ----

int fail_fake(struct sddr09_card_info *info, u8 key, u8 asc)
{
	// Key and code wait here until sddr09_transport returns them for the next REQUEST SENSE.
	info->fake_sense_key = key;
	info->fake_sense_asc = asc;
	info->have_fake_sense = true;
	return USB_STOR_TRANSPORT_FAILED;
}

void print_card(const u8 *id, const struct nand_flash_dev *cardinfo, bool wp)
{
	char line[160];
	int n = scnprintf(line, sizeof(line), "sddr09: Found Flash card, ID = %02X %02X %02X %02X", id[0], id[1], id[2],
			  id[3]);
	n += scnprintf(line + n, sizeof(line) - n, ": Manuf. %s", manufacturer_name(id[0]));
	if (cardinfo)
		n += scnprintf(line + n, sizeof(line) - n, ", %d MB", 1 << (cardinfo->chipshift - 20));
	else
		n += scnprintf(line + n, sizeof(line) - n, ", type unrecognized");
	if (id[2] == 0xa5)
		n += scnprintf(line + n, sizeof(line) - n, ", 128-bit ID");
	if (id[3] == 0xc0)
		n += scnprintf(line + n, sizeof(line) - n, ", extra cmd");
	if (wp)
		n += scnprintf(line + n, sizeof(line) - n, ", WP");
	printk(KERN_INFO "%s\n", line);
}

int read_capacity(struct scsi_command *srb, struct usb_stor_device *us, struct sddr09_card_info *info)
{
	if (short_command(us, 0xec) == 0 && !(us->iobuf[0] & 0x80))
		info->flags |= 1;
	u8 id[4] = {};
	if (short_command(us, 0xed) == 0)
		memcpy(id, us->iobuf, 4);
	else
		printk(KERN_WARNING "sddr09: could not read card info\n");
	// The second ID byte selects the chip. If the ID could not be read it is zero, which matches
	// no entry, and the command fails as not ready.
	const struct nand_flash_dev *cardinfo = nand_find_id(id[1]);
	print_card(id, cardinfo, info->flags & 1);
	if (!cardinfo)
		return fail_fake(info, NOT_READY, 0x3a);
	// The geometry has to be set before sddr09_read_map, which works out block count and addresses
	// from it.
	info->capacity = 1ul << cardinfo->chipshift;
	info->pageshift = cardinfo->pageshift;
	info->pagesize = 1 << info->pageshift;
	info->blockshift = cardinfo->blockshift;
	info->blocksize = 1 << info->blockshift;
	info->blockmask = info->blocksize - 1;
	if (sddr09_read_map(us, info))
		return fail_fake(info, NOT_READY, 0x3a);
	u8 answer[8];
	// READ CAPACITY returns the last sector, not the count: 8000 logical blocks of 32 pages give
	// 255999. A sector is one page.
	put_be32(answer, ((u32)info->lbact << info->blockshift) - 1);
	put_be32(answer + 4, info->pagesize);
	usb_stor_set_xfer_buf(answer, sizeof(answer), srb);
	return USB_STOR_TRANSPORT_GOOD;
}

int pass_through(struct scsi_command *srb, struct usb_stor_device *us)
{
	memset(us->iobuf, 0, 12);
	memcpy(us->iobuf, srb->cmnd, min_t(unsigned, srb->cmd_len, 12));
	// Whatever the caller had in byte 1, its LUN bits included, gives way to the 0x20 used in the
	// driver's own command blocks.
	us->iobuf[1] = 0x20;
	if (send_scsi_command(us))
		return USB_STOR_TRANSPORT_ERROR;
	if (!scsi_bufflen(srb))
		return USB_STOR_TRANSPORT_GOOD;
	if (srb->sc_data_direction != DMA_TO_DEVICE && srb->sc_data_direction != DMA_FROM_DEVICE)
		return USB_STOR_TRANSPORT_GOOD;
	unsigned int pipe = srb->sc_data_direction == DMA_TO_DEVICE ? us->send_bulk_pipe : us->recv_bulk_pipe;
	return usb_stor_bulk_srb(us, pipe, srb) == USB_STOR_XFER_GOOD ? USB_STOR_TRANSPORT_GOOD : USB_STOR_TRANSPORT_ERROR;
}

int answered_here(struct scsi_command *srb, struct usb_stor_device *us, struct sddr09_card_info *info, bool *done)
{
	*done = true;
	switch (srb->cmnd[0]) {
	case INQUIRY: {
		// Byte 4 counts the bytes after itself: 36 - 5 = 31, or 0x1f. usb_stor_fill_inquiry fills
		// in bytes 8 to 35.
		u8 data[36] = {0x00, 0x80, 0x00, 0x02, 0x1f};
		usb_stor_fill_inquiry(us, data, sizeof(data));
		return USB_STOR_TRANSPORT_GOOD;
	}
	case READ_CAPACITY:
		return read_capacity(srb, us, info);
	case MODE_SENSE_10: {
		const u8 page = srb->cmnd[2] & 0x3f;
		if (page != 0x01 && page != 0x3f)
			return fail_fake(info, ILLEGAL_REQUEST, 0x24);
		// The length 0x11 is 17, the 19 bytes less the two of the length field. Byte 3 reports
		// write protection.
		u8 answer[19] = {0x00, 0x11, 0x00, (u8)(info->flags & 1 ? 0x80 : 0x00), 0, 0, 0, 0x01, 0x0a};
		usb_stor_set_xfer_buf(answer, sizeof(answer), srb);
		return USB_STOR_TRANSPORT_GOOD;
	}
	case ALLOW_MEDIUM_REMOVAL:
		return USB_STOR_TRANSPORT_GOOD;
	}
	*done = false;
	return 0;
}

// Frees the maps only, not the struct that holds them.
void sddr09_card_info_destructor(void *extra)
{
	if (extra)
		free_maps(static_cast<struct sddr09_card_info *>(extra));
}

int sddr09_common_init(struct usb_stor_device *us)
{
	struct usb_device *udev = us->pusb_dev;
	if (!udev->active_config || udev->active_config->desc.bConfigurationValue != 1)
		return -EINVAL;
	int result = usb_reset_configuration(udev);
	// A stall on this request is tolerated; other errors end the init.
	if (result != 0 && result != -EPIPE)
		return -EINVAL;
	auto *info = static_cast<struct sddr09_card_info *>(kzalloc(sizeof(struct sddr09_card_info), GFP_NOIO));
	if (!info)
		return -ENOMEM;
	// The first search for a free block thus starts at block 2, past the two reserved ones.
	info->last_pba = 1;
	us->extra = info;
	us->extra_destructor = sddr09_card_info_destructor;
	return 0;
}

} // namespace

extern "C" int sddr09_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	auto *info = static_cast<struct sddr09_card_info *>(us->extra);
	if (!info)
		return USB_STOR_TRANSPORT_ERROR;
	// Stored sense is handed out once and then cleared, so a second REQUEST SENSE goes to the
	// reader.
	if (srb->cmnd[0] == REQUEST_SENSE && info->have_fake_sense) {
		u8 sense[18] = {0x70, 0, info->fake_sense_key, 0, 0, 0, 0, 11, 0, 0, 0, 0, info->fake_sense_asc};
		usb_stor_set_xfer_buf(sense, sizeof(sense), srb);
		info->have_fake_sense = false;
		info->fake_sense_key = info->fake_sense_asc = 0;
		return USB_STOR_TRANSPORT_GOOD;
	}
	// Set ahead of the commands answered here: the reader never sees them as such, so a REQUEST
	// SENSE that follows must be answered here as well.
	info->have_fake_sense = true;
	bool done;
	int rc = answered_here(srb, us, info, &done);
	if (done)
		return rc;
	// From here on the reader may do the work, so its own sense has to get through, unless
	// fail_fake sets the flag again.
	info->have_fake_sense = false;
	if (srb->cmnd[0] == READ_10 || srb->cmnd[0] == WRITE_10) {
		const u8 *c = srb->cmnd;
		// Big-endian sector number; as a sector is one page, it needs no conversion.
		const unsigned long page = (u32)c[2] << 24 | (u32)c[3] << 16 | (u32)c[4] << 8 | c[5];
		const unsigned pages = (unsigned)c[7] << 8 | c[8];
		rc = c[0] == READ_10 ? sddr09_read_data(srb, us, info, page, pages)
				     : sddr09_write_data(srb, us, info, page, pages);
		return rc ? USB_STOR_TRANSPORT_ERROR : USB_STOR_TRANSPORT_GOOD;
	}
	// Other commands are refused with the code for an invalid opcode and are not sent to the
	// reader.
	if (srb->cmnd[0] != TEST_UNIT_READY && srb->cmnd[0] != REQUEST_SENSE)
		return fail_fake(info, ILLEGAL_REQUEST, 0x20);
	return pass_through(srb, us);
}

extern "C" int dpcm_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	if (!srb)
		return USB_STOR_TRANSPORT_ERROR;
	switch (srb->device->lun) {
	case 0:
		return usb_stor_cb_transport(srb, us);
	case 1: {
		// The SmartMedia half knows itself as unit 0.
		srb->device->lun = 0;
		int rc = sddr09_transport(srb, us);
		// The LUN was changed only for the call; the command belongs to the SCSI core, which must
		// find its own number again.
		srb->device->lun = 1;
		return rc;
	}
	default:
		return USB_STOR_TRANSPORT_ERROR;
	}
}

extern "C" int sddr09_init(struct usb_stor_device *us) { return sddr09_common_init(us); }

extern "C" int sddr09_dpcm_init(struct usb_stor_device *us)
{
	if (int result = sddr09_common_init(us))
		return result;
	// The two-byte replies are not looked at; only a failed transfer ends the init.
	if (int result = send_command(us, 0x01, true, us->iobuf, 2))
		return result;
	if (int result = send_command(us, 0x08, true, us->iobuf, 2))
		return result;
	memset(us->iobuf, 0, 12);
	us->iobuf[0] = REQUEST_SENSE;
	us->iobuf[1] = 0x20;
	us->iobuf[4] = 18;
	// Sense is fetched for the log alone, and printed if byte 2, which holds the key, is not zero.
	// A failure here does not fail the init.
	if (send_scsi_command(us) == 0 && bulk_in(us, us->iobuf, 18) == 0 && us->iobuf[2]) {
		// Each of the 18 bytes takes a blank and two digits, 54 characters in all, which leaves
		// room for the terminator.
		char line[18 * 3 + 2];
		int n = 0;
		for (int i = 0; i < 18; i++)
			n += scnprintf(line + n, sizeof(line) - n, " %02X", us->iobuf[i]);
		printk(KERN_INFO "%s\n", line);
	}
	return 0;
}

// The USBAT USB-to-ATA/ATAPI bridge: the drive's task-file registers and
// user I/O lines through vendor control requests, data and register
// sequences through 8-byte bridge commands and the bulk pipes. Behind it
// sits a CompactFlash card (ATA sector commands) or an ATAPI CD writer
// (PACKET commands carrying the SCSI block).
#include <quarn/errno.h>
#include <quarn/libata.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "usb_storage.h"

namespace {

// Neither kind is 0, because usbat_info starts out zeroed and set_transport reads a devicetype of
// 0 as not decided yet.
constexpr int USBAT_DEV_HP8200 = 1;
constexpr int USBAT_DEV_FLASH = 2;

constexpr u8 USBAT_ATA = 0x40;
constexpr u8 USBAT_ATA_DATA = 0x10;
constexpr u8 USBAT_ATA_FEATURES = 0x11;
constexpr u8 USBAT_ATA_SECCNT = 0x12;
constexpr u8 USBAT_ATA_LBA_ME = 0x14;
constexpr u8 USBAT_ATA_LBA_HI = 0x15;
constexpr u8 USBAT_ATA_DEVICE = 0x16;
constexpr u8 USBAT_ATA_STATUS = 0x17;
constexpr u8 USBAT_ATA_CMD = 0x17;
constexpr u8 USBAT_ATA_ALTSTATUS = 0x0e;


// Enable bits and line levels are two groups that reuse the same numbers: 0x20 is UIO_OE1 in the
// first and UIO_1 in the second. write_user_io takes them as separate arguments.
constexpr u8 UIO_DRVRST = 0x80, UIO_ACKD = 0x40, UIO_OE1 = 0x20, UIO_OE0 = 0x10;
constexpr u8 UIO_EPAD = 0x80, UIO_1 = 0x20, UIO_0 = 0x10, UIO_UI0 = 0x02;

constexpr int USBAT_GOOD = USB_STOR_TRANSPORT_GOOD;
constexpr int USBAT_FAILED = USB_STOR_TRANSPORT_FAILED;
constexpr int USBAT_ERROR = USB_STOR_TRANSPORT_ERROR;

// Hangs off us->extra and persists from command to command. The sense fields keep the last refusal
// recorded by set_sense until another replaces it; reading them with REQUEST SENSE does not clear
// them.
struct usbat_info {
	int devicetype;
	unsigned long sectors;
	unsigned long ssize;
	u8 sense_key;
	unsigned long sense_asc;
	unsigned long sense_ascq;
};

usbat_info *info_of(struct usb_stor_device *us) { return static_cast<usbat_info *>(us->extra); }

// Flattens the finer transfer scale: a short transfer becomes USBAT_ERROR just like a failed one.
// cd_conditional has to tell these apart, so it calls usb_stor_bulk_transfer_sg itself.
int outcome(int xfer) { return xfer == USB_STOR_XFER_GOOD ? USBAT_GOOD : USBAT_ERROR; }

// The byte passes through iobuf[0] and overwrites whatever was built there. *value is stored even
// when the transfer fails, so it means something only after USBAT_GOOD.
int read_reg(struct usb_stor_device *us, u8 reg, u8 *value)
{
	int rc = outcome(usb_stor_ctrl_transfer(us, us->recv_ctrl_pipe, USBAT_ATA, 0xc0, reg, 0, us->iobuf, 1));
	*value = us->iobuf[0];
	return rc;
}

int write_reg(struct usb_stor_device *us, u8 reg, u8 value)
{
	// One 16-bit field carries the register in its low byte and the data in its high byte: writing
	// 0xa1 to register 0x17 sends 0xa117.
	return outcome(usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, USBAT_ATA | 0x01, 0x40, reg | value << 8, 0, nullptr, 0));
}

int read_user_io(struct usb_stor_device *us, u8 *flags)
{
	int rc = outcome(usb_stor_ctrl_transfer(us, us->recv_ctrl_pipe, 0x82, 0xc0, 0, 0, us->iobuf, 1));
	*flags = us->iobuf[0];
	return rc;
}

int write_user_io(struct usb_stor_device *us, u8 enable, u8 data)
{
	return outcome(usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, 0x82, 0x40, enable | data << 8, 0, nullptr, 0));
}

// Runs the bridge command built in iobuf.
int execute_command(struct usb_stor_device *us, unsigned len)
{
	// len is 8 for a single bridge command, or 16 for the two that cd_conditional chains.
	return outcome(usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, 0x80, 0x40, 0, 0, us->iobuf, len));
}

// Lays out one 8-byte command at c, which may lie further into iobuf behind an earlier command.
// The length goes low byte first: 2048 gives c[6] = 0x00 and c[7] = 0x08.
void block_command(u8 *c, u8 type, u8 op, u8 reg2, u8 reg3, u8 timeout, u8 qualifier, unsigned len)
{
	c[0] = type;
	c[1] = op;
	c[2] = reg2;
	c[3] = reg3;
	c[4] = timeout;
	c[5] = qualifier;
	c[6] = len; // 65536 is 0: the field has 16 bits
	c[7] = len >> 8;
}

int bulk(struct usb_stor_device *us, bool in, void *buf, unsigned len, int use_sg)
{
	// cd_other arrives here with 0 when the drive offers no data; that counts as success and
	// leaves the pipe alone.
	if (!len)
		return USBAT_GOOD;
	return outcome(usb_stor_bulk_transfer_sg(us, in ? us->recv_bulk_pipe : us->send_bulk_pipe, buf, len, use_sg, nullptr));
}

// The order matters: the bridge command first announces len bytes over the control pipe, then the
// bulk pipe carries them.
int read_block(struct usb_stor_device *us, void *buf, unsigned len, int use_sg)
{
	block_command(us->iobuf, 0xc0, 0x42, USBAT_ATA_DATA, 0, 0, 0, len);
	if (execute_command(us, 8) != USBAT_GOOD)
		return USBAT_ERROR;
	return bulk(us, true, buf, len, use_sg);
}

int write_block(struct usb_stor_device *us, const void *buf, unsigned len)
{
	block_command(us->iobuf, 0x40, 0x43, USBAT_ATA_DATA, 0, 0, 0, len);
	if (execute_command(us, 8) != USBAT_GOOD)
		return USBAT_ERROR;
	return bulk(us, false, const_cast<void *>(buf), len, 0);
}

// Polls the status until the drive is not busy, longer for slow commands.
int wait_not_busy(struct usb_stor_device *us, int minutes)
{
	// The first 1200 polls sleep 500 x 10 ms, 200 x 50 ms and 500 x 100 ms, 65 seconds together,
	// and each later poll sleeps one second. With minutes = 10 the sleeps add up to at least 665
	// seconds before the wait gives up with USBAT_FAILED.
	for (int i = 0; i < 1200 + minutes * 60; i++) {
		u8 status;
		if (read_reg(us, USBAT_ATA_STATUS, &status) != USBAT_GOOD)
			return USBAT_ERROR;
		if (status & ATA_ERR) {
			u8 err;
			(void)read_reg(us, USBAT_ATA_DATA, &err);
			return USBAT_FAILED;
		}
		if (status & ATA_DF)
			return USBAT_FAILED;
		if (!(status & ATA_BUSY))
			return USBAT_GOOD;
		msleep(i < 500 ? 10 : i < 700 ? 50 : i < 1200 ? 100 : 1000);
	}
	return USBAT_FAILED;
}

// Writes n (register, value) pairs in one bridge command.
int write_regs(struct usb_stor_device *us, const u8 *regs, const u8 *values, int n)
{
	// 32 pairs fill the 64 bytes of iobuf exactly; one more would run past its end.
	if (n > 32)
		return USBAT_ERROR;
	block_command(us->iobuf, 0x40, 0x47, 0, 0, 0, 0, n * 2);
	if (execute_command(us, 8) != USBAT_GOOD)
		return USBAT_ERROR;
	// The pairs reuse the bytes that held the bridge command, so the command has to be sent before
	// this loop.
	for (int i = 0; i < n; i++) {
		us->iobuf[2 * i] = regs[i];
		us->iobuf[2 * i + 1] = values[i];
	}
	if (bulk(us, false, us->iobuf, n * 2, 0) != USBAT_GOOD)
		return USBAT_ERROR;
	// Only a device already settled as the CD writer is polled; for a flash card the caller goes
	// straight on.
	return info_of(us)->devicetype == USBAT_DEV_HP8200 ? wait_not_busy(us, 0) : USBAT_GOOD;
}

int device_reset(struct usb_stor_device *us)
{
	// The reset is a pulse: the first write sets UIO_DRVRST and the second repeats the same lines
	// without it. Both are needed, or the drive would be left in reset.
	if (write_user_io(us, UIO_DRVRST | UIO_OE1 | UIO_OE0, UIO_EPAD | UIO_1) != USBAT_GOOD)
		return USBAT_ERROR;
	return write_user_io(us, UIO_OE1 | UIO_OE0, UIO_EPAD | UIO_1);
}

int enable_card_detect(struct usb_stor_device *us)
{
	return write_user_io(us, UIO_ACKD | UIO_OE1 | UIO_OE0, UIO_EPAD | UIO_1);
}

int select_and_test(struct usb_stor_device *us)
{
	static const u8 selectors[] = {0xa0, 0xb0};
	u8 v;
	// Goes through the same accesses for both device selectors. The || chain fixes their order and
	// stops at the first failed transfer. The bytes read are not compared with anything, so the
	// result depends on the transfers alone.
	for (u8 sel : selectors) {
		if (write_reg(us, USBAT_ATA_DEVICE, sel) != USBAT_GOOD || read_reg(us, USBAT_ATA_STATUS, &v) != USBAT_GOOD ||
		    read_reg(us, USBAT_ATA_DEVICE, &v) != USBAT_GOOD || read_reg(us, USBAT_ATA_LBA_ME, &v) != USBAT_GOOD ||
		    read_reg(us, USBAT_ATA_LBA_HI, &v) != USBAT_GOOD || write_reg(us, USBAT_ATA_LBA_ME, 0x55) != USBAT_GOOD ||
		    write_reg(us, USBAT_ATA_LBA_HI, 0xaa) != USBAT_GOOD || read_reg(us, USBAT_ATA_LBA_ME, &v) != USBAT_GOOD ||
		    read_reg(us, USBAT_ATA_LBA_ME, &v) != USBAT_GOOD)
			return USBAT_ERROR;
	}
	return USBAT_GOOD;
}

int set_transport(struct usb_stor_device *us, int kind);

// ---- Flash ----

int set_sense(usbat_info *info, u8 key, u8 asc)
{
	info->sense_key = key;
	info->sense_asc = asc;
	info->sense_ascq = 0;
	// The fixed USBAT_FAILED lets a caller record the reason and return in a single statement.
	return USBAT_FAILED;
}

int flash_media_check(struct usb_stor_device *us, usbat_info *info)
{
	u8 uio;
	if (read_user_io(us, &uio) != USBAT_GOOD)
		return USBAT_ERROR;
	// No card is present: sense code 0x3a stands for medium not present.
	if (uio & UIO_UI0)
		return set_sense(info, NOT_READY, 0x3a);
	if (uio & UIO_0) {
		// The card was swapped: reset the drive and look again.
		if (int rc = device_reset(us); rc != USBAT_GOOD)
			return rc;
		if (int rc = enable_card_detect(us); rc != USBAT_GOOD)
			return rc;
		msleep(50);
		if (read_user_io(us, &uio) != USBAT_GOOD)
			return USBAT_ERROR;
		// The command fails even though the reset went through, because code 0x28 has to tell the
		// host that the medium may have changed and that what it knew of the old card is stale.
		return set_sense(info, UNIT_ATTENTION, 0x28);
	}
	return USBAT_GOOD;
}

int flash_check_status(struct usb_stor_device *us)
{
	u8 status;
	if (read_reg(us, USBAT_ATA_STATUS, &status) != USBAT_GOOD)
		return USBAT_FAILED;
	// Of the statuses with the error bit set, only exactly 0x51 passes: 0x41 fails here, and so
	// does 0x71.
	if ((status & ATA_ERR) && status != 0x51)
		return USBAT_FAILED;
	return status & ATA_DF ? USBAT_FAILED : USBAT_GOOD;
}

int flash_capacity(struct scsi_command *srb, struct usb_stor_device *us, usbat_info *info)
{
	if (int rc = flash_media_check(us, info); rc != USBAT_GOOD)
		return rc;
	static const u8 regs[] = {USBAT_ATA_SECCNT, USBAT_ATA_DEVICE, USBAT_ATA_CMD};
	// The values pair up with regs by position, and the command byte has to be last: writing 0xec
	// starts IDENTIFY DEVICE, which needs the count and the device selector in place.
	static const u8 identify[] = {0x01, 0xa0, 0xec};
	if (write_regs(us, regs, identify, 3) != USBAT_GOOD)
		return USBAT_ERROR;
	u8 status;
	if (read_reg(us, USBAT_ATA_STATUS, &status) != USBAT_GOOD)
		return USBAT_ERROR;
	msleep(100);
	u8 *reply = static_cast<u8 *>(kmalloc(512, GFP_NOIO));
	if (!reply)
		return USBAT_ERROR;
	int rc = read_block(us, reply, 512, 0);
	if (rc == USBAT_GOOD) {
		info->sectors = (u32)reply[114] | (u32)reply[115] << 8 | (u32)reply[116] << 16 | (u32)reply[117] << 24;
		info->ssize = 512;
		// READ CAPACITY reports the last sector number, not the count, in big-endian order and
		// then the block size. Reply bytes 40 42 0f 00 give 1,000,000 sectors, so last is 999,999
		// and the answer is 00 0f 42 3f 00 00 02 00.
		const u32 last = info->sectors - 1;
		u8 answer[8] = {(u8)(last >> 24), (u8)(last >> 16), (u8)(last >> 8), (u8)last, 0, 0, 2, 0};
		usb_stor_set_xfer_buf(answer, sizeof(answer), srb);
	}
	kfree(reply);
	return rc;
}

int flash_rw(struct scsi_command *srb, struct usb_stor_device *us, usbat_info *info, u32 sector, u32 count, bool write)
{
	if (int rc = flash_media_check(us, info); rc != USBAT_GOOD)
		return rc;
	// The task file holds 28 address bits; a larger number would lose its top bits in the 0x0f
	// mask below.
	if (sector > 0x0fffffff)
		return USBAT_ERROR;
	// Before the first READ CAPACITY the size is not known yet: cards have 512.
	const u32 ssize = info->ssize ? info->ssize : 512;
	u32 remaining = count * ssize;
	// One buffer serves all the chunks. A request for 200 sectors of 512 bytes runs as 65536 bytes
	// with n = 128, then 36864 bytes with n = 72.
	const u32 alloc = min(remaining, 65536u);
	// A request for zero sectors still gets a one-byte buffer, skips the loop and succeeds.
	u8 *buffer = static_cast<u8 *>(kmalloc(alloc ? alloc : 1, GFP_NOIO));
	if (!buffer)
		return USBAT_ERROR;
	static const u8 regs[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
	struct scatterlist *sg = nullptr;
	unsigned int offset = 0;
	int rc = USBAT_GOOD;
	while (remaining && rc == USBAT_GOOD) {
		const u32 len = min(remaining, alloc);
		const u8 n = (u8)((len / ssize) & 0xff);
		// 0xe0 selects sector addressing and leaves four bits for address bits 24 to 27. Sector
		// 0x01234567 is sent as 0x67, 0x45, 0x23 and 0xe1. The last value starts the command, 0x30
		// to write or 0x20 to read.
		const u8 values[] = {0, n, (u8)sector, (u8)(sector >> 8), (u8)(sector >> 16),
				     (u8)(0xe0 | ((sector >> 24) & 0x0f)), (u8)(write ? 0x30 : 0x20)};
		rc = write_regs(us, regs, values, 7);
		if (rc != USBAT_GOOD)
			break;
		// Data to write has to be in the buffer before the bulk step, while data read is copied
		// out only after that step succeeds. sg and offset live outside the loop so that each
		// chunk continues where the last one stopped.
		if (write)
			usb_stor_access_xfer_buf(buffer, len, srb, &sg, &offset, FROM_XFER_BUF);
		block_command(us->iobuf, write ? 0x40 : 0xc0, write ? 0x45 : 0x44, USBAT_ATA_DATA, USBAT_ATA_STATUS, 0xfd,
			      0x20, len);
		rc = execute_command(us, 8);
		if (rc == USBAT_GOOD)
			rc = bulk(us, !write, buffer, len, 0);
		if (rc == USBAT_GOOD && !write)
			usb_stor_access_xfer_buf(buffer, len, srb, &sg, &offset, TO_XFER_BUF);
		sector += n;
		remaining -= len;
	}
	kfree(buffer);
	return rc == USBAT_GOOD ? USBAT_GOOD : USBAT_ERROR;
}

// The casts keep the shifts unsigned: a first byte of 0x80 or more would otherwise be shifted into
// the sign bit of an int.
u32 be32_at(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

} // namespace

// Turns SCSI commands into ATA sector commands for the card and answers INQUIRY, REQUEST SENSE and
// ALLOW MEDIUM REMOVAL without register access of its own.
extern "C" int usbat_flash_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	usbat_info *info = info_of(us);
	const u8 *c = srb->cmnd;
	switch (c[0]) {
	case INQUIRY: {
		// 0x80 marks the medium as removable, and 0x1f says that 31 bytes follow the first five,
		// which makes the 36 of the array.
		u8 data[36] = {0x00, 0x80, 0x00, 0x01, 0x1f};
		usb_stor_fill_inquiry(us, data, sizeof(data));
		return USBAT_GOOD;
	}
	case READ_CAPACITY:
		return flash_capacity(srb, us, info);
	case MODE_SELECT_10:
		return USBAT_ERROR;
	case READ_10:
	case WRITE_10:
		return flash_rw(srb, us, info, be32_at(c + 2), (u32)c[7] << 8 | c[8], c[0] == WRITE_10);
	case 0xa8: // READ(12)
	case 0xaa: // WRITE(12)
		return flash_rw(srb, us, info, be32_at(c + 2), be32_at(c + 6), c[0] == 0xaa);
	case TEST_UNIT_READY: {
		// The card check comes first so that a missing or swapped card leaves its own sense data
		// before the drive status is looked at.
		int rc = flash_media_check(us, info);
		return rc == USBAT_GOOD ? flash_check_status(us) : rc;
	}
	case REQUEST_SENSE: {
		u8 sense[18] = {0xf0, 0, info->sense_key, 0, 0, 0, 0, 11, 0, 0, 0, 0, (u8)info->sense_asc,
				(u8)info->sense_ascq};
		usb_stor_set_xfer_buf(sense, sizeof(sense), srb);
		return USBAT_GOOD;
	}
	case ALLOW_MEDIUM_REMOVAL:
		return USBAT_GOOD;
	default:
		// Code 0x20 reports an invalid operation code, so the host learns that the command itself
		// is not supported.
		return set_sense(info, ILLEGAL_REQUEST, 0x20);
	}
}

// ---- The CD writer ----

namespace {

// The register block of a PACKET command: the task file, then twelve
// writes of the data register that carry the CDB.
struct packet_regs {
	// Seven task-file registers and twelve CDB bytes make 19 pairs, or 38 bytes in iobuf.
	u8 regs[19];
	u8 values[19];
	void fill(const u8 *cdb, unsigned len)
	{
		static const u8 head[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
		memcpy(regs, head, 7);
		memset(regs + 7, USBAT_ATA_DATA, 12);
		// The fourth and fifth values are the 16-bit byte count, so len must stay below 65536;
		// 2048 becomes 0x00 and 0x08. The closing 0xa0 is the PACKET command, which has to reach
		// the drive before the CDB bytes that follow in the block.
		const u8 task[] = {0, 0, 0, (u8)len, (u8)(len >> 8), 0xb0, 0xa0};
		memcpy(values, task, 7);
		memcpy(values + 7, cdb, 12);
	}
};

// A conditional transfer with up to 20 attempts: the first sends the
// register block too.
int cd_conditional(struct usb_stor_device *us, struct packet_regs *p, bool in, void *buf, unsigned len, int use_sg,
		   int minutes)
{
	for (int attempt = 0; attempt < 20; attempt++) {
		u8 *c = us->iobuf;
		unsigned cmdlen = 8;
		if (attempt == 0) {
			// The first attempt chains two bridge commands in iobuf, the register block in bytes 0
			// to 7 and the data transfer in bytes 8 to 15. Later attempts send only the data
			// command, because the drive already has the CDB.
			block_command(c, 0x40, 0x47, 0x07, 0x17, 0xfc, 0xe7, 19 * 2);
			c += 8;
			cmdlen = 16;
		}
		block_command(c, in ? 0xc0 : 0x40, in ? 0x44 : 0x45, USBAT_ATA_DATA, USBAT_ATA_STATUS, 0xfd, 0x30, len);
		if (execute_command(us, cmdlen) != USBAT_GOOD)
			return USBAT_ERROR;
		if (attempt == 0) {
			// Overwrites both commands in iobuf, which is possible only because execute_command
			// has sent them by now.
			for (int i = 0; i < 19; i++) {
				us->iobuf[2 * i] = p->regs[i];
				us->iobuf[2 * i + 1] = p->values[i];
			}
			if (bulk(us, false, us->iobuf, 38, 0) != USBAT_GOOD)
				return USBAT_ERROR;
		}
		int xfer = usb_stor_bulk_transfer_sg(us, in ? us->recv_bulk_pipe : us->send_bulk_pipe, buf, len, use_sg,
						     nullptr);
		if (xfer == USB_STOR_XFER_GOOD)
			return wait_not_busy(us, minutes);
		// A short or stalled transfer may just mean that the drive was not ready, so it leads to a
		// status check and another attempt; other failures end the command.
		if (xfer != USB_STOR_XFER_SHORT && xfer != USB_STOR_XFER_STALLED)
			return USBAT_ERROR;
		if (in && attempt == 0 && usb_stor_clear_halt(us, us->send_bulk_pipe) < 0)
			return USBAT_ERROR;
		u8 status;
		if (read_reg(us, in ? USBAT_ATA_ALTSTATUS : USBAT_ATA_STATUS, &status) != USBAT_GOOD)
			return USBAT_ERROR;
		// An error reported by the drive itself makes further attempts pointless.
		if (status & (ATA_ERR | ATA_DF))
			return USBAT_FAILED;
	}
	return USBAT_FAILED;
}

// A READ(10) or READ CD too long for one transfer, in chunks of whole sectors.
int cd_split_read(struct scsi_command *srb, struct usb_stor_device *us)
{
	u8 *c = srb->cmnd;
	if (c[0] == 0xbe) {
		const u32 count = (u32)c[6] << 16 | (u32)c[7] << 8 | c[8];
		// Derives the sector size from the request, as READ CD sectors vary: 117600 bytes for 50
		// sectors give 2352. A count of zero skips the division.
		if (count)
			srb->transfersize = scsi_bufflen(srb) / count;
	}
	if (!srb->transfersize)
		srb->transfersize = 2048;
	const u32 ssize = srb->transfersize;
	// Rounds the 16-bit byte-count limit down to whole sectors: 31 x 2048 = 63488 bytes, or 27 x
	// 2352 = 63504. A sector size above 65535 gives 0 and is refused below.
	const u32 chunk_max = min(65535u / ssize * ssize, scsi_bufflen(srb));
	if (!chunk_max)
		return USBAT_FAILED;
	u8 *buffer = static_cast<u8 *>(kmalloc(chunk_max, GFP_NOIO));
	if (!buffer)
		return USBAT_FAILED;
	u8 cdb[12] = {};
	memcpy(cdb, c, min_t(unsigned, srb->cmd_len, 12));
	u32 sector = be32_at(cdb + 2);
	u32 remaining = scsi_bufflen(srb);
	struct scatterlist *sg = nullptr;
	unsigned int offset = 0;
	int rc = USBAT_GOOD;
	while (remaining && rc == USBAT_GOOD) {
		const u32 len = min(remaining, chunk_max);
		const u32 n = len / ssize;
		// Each chunk is a command of its own with its own start sector and count, patched into the
		// local copy so that the CDB in srb stays as it was.
		cdb[2] = sector >> 24;
		cdb[3] = sector >> 16;
		cdb[4] = sector >> 8;
		cdb[5] = sector;
		if (cdb[0] == 0xbe)
			cdb[6] = 0;
		// n never exceeds 65535, so two bytes hold it; READ CD has a third, higher count byte at
		// cdb[6], cleared above.
		cdb[7] = n >> 8;
		cdb[8] = n;
		struct packet_regs p;
		p.fill(cdb, len);
		rc = cd_conditional(us, &p, true, buffer, len, 0, 1);
		if (rc == USBAT_GOOD)
			usb_stor_access_xfer_buf(buffer, len, srb, &sg, &offset, TO_XFER_BUF);
		sector += n;
		remaining -= len;
	}
	kfree(buffer);
	return rc;
}

int cd_other(struct scsi_command *srb, struct usb_stor_device *us, const u8 *cdb, unsigned len)
{
	struct packet_regs p;
	p.fill(cdb, len);
	// Sends only the task file, ending with PACKET; the CDB follows as a separate data write and
	// the drive works on it during the wait below.
	if (write_regs(us, p.regs, p.values, 7) != USBAT_GOOD)
		return USBAT_FAILED;
	if (write_block(us, cdb, 12) != USBAT_GOOD)
		return USBAT_FAILED;
	// 0xa1 as a SCSI opcode is BLANK, and erasing a disc can take over an hour, hence 75 minutes
	// instead of 10.
	if (wait_not_busy(us, cdb[0] == 0xa1 ? 75 : 10) != USBAT_GOOD)
		return USBAT_FAILED;
	if (srb->sc_data_direction != DMA_FROM_DEVICE || !len)
		return USBAT_GOOD;
	// The drive says how much it has for us.
	u8 lo, hi = 0;
	if (read_reg(us, USBAT_ATA_LBA_ME, &lo) != USBAT_GOOD)
		return USBAT_ERROR;
	if (len > 0xff && read_reg(us, USBAT_ATA_LBA_HI, &hi) != USBAT_GOOD)
		return USBAT_ERROR;
	// Never reads more than the command's buffer holds. For len = 255 and a drive that offers 36
	// bytes, 36 are read and the residue is 219. The high byte stays 0 when len fits in one byte.
	const unsigned offered = min(len, (unsigned)(lo | hi << 8));
	int rc = read_block(us, scsi_sglist(srb), offered, scsi_sg_count(srb));
	scsi_set_resid(srb, scsi_bufflen(srb) - offered);
	return rc;
}

} // namespace

extern "C" int usbat_cd_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	const unsigned len = scsi_bufflen(srb);
	u8 cdb[12] = {};
	memcpy(cdb, srb->cmnd, min_t(unsigned, srb->cmd_len, 12));
	u8 status;
	// The status value is not used; the read shows whether the bridge still answers before a
	// command is started.
	if (read_reg(us, USBAT_ATA_STATUS, &status) != USBAT_GOOD)
		return USBAT_ERROR;
	if (srb->sc_data_direction == DMA_TO_DEVICE) {
		// Data for the drive is not split into chunks, so a length beyond the 16-bit byte count is
		// refused.
		if (len > 0xffff)
			return USBAT_ERROR;
		struct packet_regs p;
		p.fill(cdb, len);
		return cd_conditional(us, &p, false, scsi_sglist(srb), len, scsi_sg_count(srb), 10);
	}
	if (cdb[0] == READ_10 || cdb[0] == 0xbe) {
		if (len < 65536) {
			struct packet_regs p;
			p.fill(cdb, len);
			return cd_conditional(us, &p, true, scsi_sglist(srb), len, scsi_sg_count(srb), 1);
		}
		// Of the commands here, only READ(10) and READ CD can be cut up, because cd_split_read
		// knows where their sector and count fields are.
		return cd_split_read(srb, us);
	}
	if (len > 0xffff)
		return USBAT_ERROR;
	return cd_other(srb, us, cdb, len);
}

// ---- Kinds and start-up ----

namespace {

int identify_kind(struct usb_stor_device *us)
{
	if (device_reset(us) != USBAT_GOOD)
		return USBAT_ERROR;
	msleep(500);
	// Only an ATAPI drive takes IDENTIFY PACKET DEVICE.
	if (write_reg(us, USBAT_ATA_CMD, 0xa1) != USBAT_GOOD)
		return USBAT_ERROR;
	u8 status;
	if (read_reg(us, USBAT_ATA_STATUS, &status) != USBAT_GOOD)
		return USBAT_ERROR;
	// Status and command share register 0x17, so the opcode 0xa1 can be read back as the status.
	// Its lowest bit is the error bit, and without the first test that value would be taken for a
	// flash card.
	info_of(us)->devicetype = (status == 0xa1 || !(status & ATA_ERR)) ? USBAT_DEV_HP8200 : USBAT_DEV_FLASH;
	return USBAT_GOOD;
}

int set_transport(struct usb_stor_device *us, int kind)
{
	usbat_info *info = info_of(us);
	// The first decision sticks: kind counts only while devicetype is 0. If kind is 0 as well, the
	// drive is probed.
	if (!info->devicetype)
		info->devicetype = kind;
	if (!info->devicetype && identify_kind(us) != USBAT_GOOD)
		return USBAT_ERROR;
	switch (info->devicetype) {
	case USBAT_DEV_HP8200:
		us->transport = usbat_cd_transport;
		return USBAT_GOOD;
	case USBAT_DEV_FLASH:
		us->transport = usbat_flash_transport;
		return USBAT_GOOD;
	default:
		return USBAT_ERROR;
	}
}

int init_steps(struct usb_stor_device *us, int kind)
{
	u8 uio;
	if (write_user_io(us, UIO_OE1 | UIO_OE0, UIO_EPAD | UIO_1) != USBAT_GOOD)
		return USBAT_ERROR;
	msleep(2000);
	for (int i = 0; i < 3; i++)
		if (read_user_io(us, &uio) != USBAT_GOOD)
			return USBAT_ERROR;
	if (select_and_test(us) != USBAT_GOOD || read_user_io(us, &uio) != USBAT_GOOD || enable_card_detect(us) != USBAT_GOOD ||
	    read_user_io(us, &uio) != USBAT_GOOD)
		return USBAT_ERROR;
	msleep(1400);
	if (read_user_io(us, &uio) != USBAT_GOOD || select_and_test(us) != USBAT_GOOD)
		return USBAT_ERROR;
	// The kind has to be settled before the feature bytes are built, since the last two differ
	// between flash and CD.
	if (int rc = set_transport(us, kind); rc != USBAT_GOOD)
		return rc;
	const bool flash = info_of(us)->devicetype == USBAT_DEV_FLASH;
	const u8 features[] = {0x40, 0x81, 0x00, 0x83, 0x08, 0x88, (u8)(flash ? 0x00 : USBAT_ATA_LBA_ME),
			       (u8)(flash ? 0x02 : USBAT_ATA_LBA_HI)};
	// Filled in last because the register and user I/O reads above use iobuf too.
	memcpy(us->iobuf, features, sizeof(features));
	return execute_command(us, 8);
}

int init_usbat(struct usb_stor_device *us, int kind)
{
	// Must come before init_steps, which reaches the record through info_of. Zeroed memory gives
	// an undecided devicetype and an unknown sector size.
	us->extra = kzalloc(sizeof(struct usbat_info), GFP_NOIO);
	if (!us->extra)
		return 1;
	return init_steps(us, kind);
}

} // namespace

extern "C" int usbat_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	if (!us->extra || set_transport(us, 0) != USBAT_GOOD)
		return USBAT_ERROR;
	// This does not call itself again: when set_transport succeeds, it has stored the flash or the
	// CD transport in the pointer.
	return us->transport(srb, us);
}

extern "C" int usbat_flash_init(struct usb_stor_device *us) { return init_usbat(us, USBAT_DEV_FLASH); }
extern "C" int usbat_cd_init(struct usb_stor_device *us) { return init_usbat(us, USBAT_DEV_HP8200); }
extern "C" int usbat_probe_init(struct usb_stor_device *us) { return init_usbat(us, 0); }

// The SCSI side of libata: each port a SCSI host, each device slot a
// target with LUN 0. Commands are translated to ATA commands or answered
// from IDENTIFY data; ATA status becomes SCSI sense; the HDIO ioctls, the
// device hooks, scans, hot-plug and the sysfs attributes live here too.
#include <quarn/libata.h>
#include <quarn/blkdev.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/hdreg.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/scsi.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <quarn/uaccess.h>
#include <quarn/export.h>

namespace {

// Carries SCSI commands to ATA and ATAPI devices and brings the results back. A command enters
// through ata_scsi_queuecmd, which takes the port lock; a translator then fills the taskfile of a
// queued command, or, where there is none, ata_scsi_simulate answers from IDENTIFY data through
// one shared reply buffer. A translator returns 0 to go on to the issue step and 1 when it has
// already set the SCSI result. Completion turns an error into sense, calls the saved done function
// and frees the queued command. The rest keeps dev->sdev in step with the SCSI devices through
// scans and hot-plug work, and serves ioctls and sysfs.
constexpr unsigned ATA_SCSI_RBUF_SIZE = 4096;
// Guards ata_scsi_rbuf, which all ports share: ata_scsi_simulate holds it from filling the buffer
// until the reply is copied to the command.
DEFINE_IRQ_SPINLOCK(ata_scsi_rbuf_lock);
u8 ata_scsi_rbuf[ATA_SCSI_RBUF_SIZE];

// The host's private area holds just a pointer, stored by ata_scsi_add_hosts, and not the port
// itself.
struct ata_port *ata_shost_to_port(struct scsi_host *host)
{
	return *reinterpret_cast<struct ata_port **>(host->hostdata);
}

using ata_xlat_func_t = unsigned int (*)(struct ata_queued_cmd *qc);

void ata_scsi_invalid_field(struct scsi_command *cmd) { ata_scsi_set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x0); }

// SCSI fields are big-endian; storing them byte by byte works for either CPU byte order and at odd
// addresses.
void put_be16(u8 *p, u16 v)
{
	p[0] = v >> 8;
	p[1] = v;
}
void put_be32(u8 *p, u32 v)
{
	p[0] = v >> 24;
	p[1] = v >> 16;
	p[2] = v >> 8;
	p[3] = v;
}
void put_be64(u8 *p, u64 v)
{
	put_be32(p, v >> 32);
	put_be32(p + 4, (u32)v);
}

void scsi_10_lba_len(const u8 *cdb, u64 *plba, u32 *plen)
{
	*plba = (u64)cdb[2] << 24 | (u64)cdb[3] << 16 | (u64)cdb[4] << 8 | cdb[5];
	*plen = (u32)cdb[7] << 8 | cdb[8];
}
void scsi_16_lba_len(const u8 *cdb, u64 *plba, u32 *plen)
{
	u64 lba = 0;
	for (int i = 2; i <= 9; i++)
		lba = lba << 8 | cdb[i];
	*plba = lba;
	*plen = (u32)cdb[10] << 24 | (u32)cdb[11] << 16 | (u32)cdb[12] << 8 | cdb[13];
}
// The address has 21 bits, the top five in byte 1. A length of zero means 256 blocks in this form,
// while in the longer forms it means no transfer.
void scsi_6_lba_len(const u8 *cdb, u64 *plba, u32 *plen)
{
	*plba = (u64)(cdb[1] & 0x1f) << 16 | (u64)cdb[2] << 8 | cdb[3];
	*plen = cdb[4] ? cdb[4] : 256;
}

} // namespace

// Sets result and sense but does not complete the command; that stays with the caller.
extern "C" void ata_scsi_set_sense(struct scsi_command *cmd, u8 sk, u8 asc, u8 ascq)
{
	cmd->result = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
	scsi_build_sense_buffer(0, cmd->sense_buffer, sk, asc, ascq);
}

// Target ids index the device slots directly. The slot returned may hold no working device, so
// code that needs one uses ata_scsi_find_enabled_dev or tests it itself.
extern "C" struct ata_device *ata_scsi_find_dev(struct ata_port *ap, const struct scsi_device *sdev)
{
	if (sdev->channel != 0 || sdev->lun != 0)
		return nullptr;
	if (sdev->id >= ata_link_max_devices(&ap->link))
		return nullptr;
	return &ap->link.device[sdev->id];
}

namespace {

struct ata_device *ata_scsi_find_enabled_dev(struct ata_port *ap, const struct scsi_device *sdev)
{
	struct ata_device *dev = ata_scsi_find_dev(ap, sdev);
	if (!dev || !ata_dev_enabled(dev))
		return nullptr;
	return dev;
}

// When none of these holds, SYNCHRONIZE_CACHE gets no translator and is answered as good by
// ata_scsi_sim_reply.
bool ata_try_flush_cache(const struct ata_device *dev)
{
	const u16 *id = dev->id;
	return ata_id_wcache_enabled(id) || ata_id_has_flush(id) || ata_id_has_flush_ext(id);
}

// Translations

unsigned int ata_scsi_rw_xlat(struct ata_queued_cmd *qc)
{
	struct scsi_command *scmd = qc->scsicmd;
	const u8 *cdb = scmd->cmnd;
	unsigned tf_flags = 0;
	u64 block;
	u32 n_block;
	int rc;

	if (cdb[0] == WRITE_10 || cdb[0] == WRITE_6 || cdb[0] == WRITE_16)
		tf_flags |= ATA_TFLAG_WRITE;
	switch (cdb[0]) {
	case READ_10:
	case WRITE_10:
		// The length is tested before decoding because the decoders read fixed offsets without a
		// bound of their own.
		if (scmd->cmd_len < 10)
			goto invalid_fld;
		scsi_10_lba_len(cdb, &block, &n_block);
		// Bit 3 of byte 1 asks for the data to reach the medium. The six-byte form has no such
		// bit, as its byte 1 carries address bits.
		if (cdb[1] & (1 << 3))
			tf_flags |= ATA_TFLAG_FUA;
		break;
	case READ_6:
	case WRITE_6:
		if (scmd->cmd_len < 6)
			goto invalid_fld;
		scsi_6_lba_len(cdb, &block, &n_block);
		break;
	case READ_16:
	case WRITE_16:
		if (scmd->cmd_len < 16)
			goto invalid_fld;
		scsi_16_lba_len(cdb, &block, &n_block);
		if (cdb[1] & (1 << 3))
			tf_flags |= ATA_TFLAG_FUA;
		break;
	default:
		goto invalid_fld;
	}
	// Zero blocks is a valid request with nothing to move, so it succeeds without touching the
	// device. The six-byte form cannot get here with zero, since its decoder has made that 256.
	if (!n_block) {
		scmd->result = SAM_STAT_GOOD;
		return 1;
	}
	if (scmd->sc_data_direction != DMA_TO_DEVICE && scmd->sc_data_direction != DMA_FROM_DEVICE)
		goto invalid_fld;
	qc->flags |= ATA_QCFLAG_IO;
	qc->nbytes = n_block * ATA_SECT_SIZE;
	rc = ata_build_rw_tf(&qc->tf, qc->dev, block, n_block, tf_flags, qc->tag);
	if (likely(rc == 0))
		return 0;
	// A range error from the builder is reported as address out of range (0x21); its other errors
	// fall through to invalid field.
	if (rc == -ERANGE)
		goto out_of_range;
invalid_fld:
	ata_scsi_invalid_field(scmd);
	return 1;
out_of_range:
	ata_scsi_set_sense(scmd, ILLEGAL_REQUEST, 0x21, 0x0);
	return 1;
}

unsigned int ata_scsi_verify_xlat(struct ata_queued_cmd *qc)
{
	struct scsi_command *scmd = qc->scsicmd;
	struct ata_taskfile *tf = &qc->tf;
	struct ata_device *dev = qc->dev;
	u64 dev_sectors = dev->n_sectors;
	const u8 *cdb = scmd->cmnd;
	u64 block;
	u32 n_block;

	tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf->protocol = ATA_PROT_NODATA;
	if (cdb[0] == 0x2f) {
		if (scmd->cmd_len < 10)
			goto invalid_fld;
		scsi_10_lba_len(cdb, &block, &n_block);
	} else {
		if (scmd->cmd_len < 16)
			goto invalid_fld;
		scsi_16_lba_len(cdb, &block, &n_block);
	}
	if (!n_block)
		goto nothing_to_do;
	// Testing block alone first rejects a huge 64-bit address before the sum could wrap around to
	// a small number.
	if (block >= dev_sectors || block + n_block > dev_sectors)
		goto out_of_range;
	if (dev->flags & ATA_DFLAG_LBA) {
		tf->flags |= ATA_TFLAG_LBA;
		// The 28-bit command writes a count of 256 as 0 in its 8-bit register, and the 48-bit one
		// writes 65536 as 0 in 16 bits. The masks below produce exactly that.
		if (block + n_block < (1ull << 28) && n_block <= 256) {
			tf->command = ATA_CMD_VERIFY;
			tf->device |= (block >> 24) & 0xf;
		} else if (block + n_block - 1 < (1ull << 48) && n_block <= 65536) {
			if (!(dev->flags & ATA_DFLAG_LBA48))
				goto out_of_range;
			// The upper bytes go to the hob fields: block 0x123456789a gives hob_lbam 0x12 and
			// hob_lbal 0x34, then lbah 0x56, lbam 0x78 and lbal 0x9a.
			tf->flags |= ATA_TFLAG_LBA48;
			tf->command = ATA_CMD_VERIFY_EXT;
			tf->hob_nsect = (n_block >> 8) & 0xff;
			tf->hob_lbah = (block >> 40) & 0xff;
			tf->hob_lbam = (block >> 32) & 0xff;
			tf->hob_lbal = (block >> 24) & 0xff;
		} else {
			goto out_of_range;
		}
		tf->nsect = n_block & 0xff;
		tf->lbah = (block >> 16) & 0xff;
		tf->lbam = (block >> 8) & 0xff;
		tf->lbal = block & 0xff;
		tf->device |= ATA_LBA;
	} else {
		// Without LBA the address becomes cylinder, head and sector; a geometry of zero is refused
		// here because the divisions below would fault on it.
		if (!(block + n_block < (1ull << 28) && n_block <= 256) || !dev->sectors || !dev->heads)
			goto out_of_range;
		// With 63 sectors and 16 heads, block 1000 lies on track 15: cylinder 0, head 15 and
		// sector 1000 - 945 + 1 = 56, as sectors count from one.
		u32 track = (u32)block / dev->sectors;
		u32 cyl = track / dev->heads;
		u32 head = track % dev->heads;
		u32 sect = (u32)block % dev->sectors + 1;
		// The registers offer 16 bits for the cylinder, 4 for the head and 8 for the sector; a
		// larger value would be cut and verify the wrong place.
		if ((cyl >> 16) || (head >> 4) || (sect >> 8) || !sect)
			goto out_of_range;
		tf->command = ATA_CMD_VERIFY;
		tf->nsect = n_block & 0xff;
		tf->lbal = sect;
		tf->lbam = cyl;
		tf->lbah = cyl >> 8;
		tf->device |= head;
	}
	return 0;
invalid_fld:
	ata_scsi_invalid_field(scmd);
	return 1;
out_of_range:
	ata_scsi_set_sense(scmd, ILLEGAL_REQUEST, 0x21, 0x0);
	return 1;
nothing_to_do:
	scmd->result = SAM_STAT_GOOD;
	return 1;
}

unsigned int ata_scsi_flush_xlat(struct ata_queued_cmd *qc)
{
	struct ata_taskfile *tf = &qc->tf;
	tf->flags |= ATA_TFLAG_DEVICE;
	tf->protocol = ATA_PROT_NODATA;
	tf->command = (qc->dev->flags & ATA_DFLAG_FLUSH_EXT) ? ATA_CMD_FLUSH_EXT : ATA_CMD_FLUSH;
	qc->flags |= ATA_QCFLAG_IO;
	return 0;
}

// Lets the warning and the delay happen once. The single spindown_timer depends on this, since a
// second command must not set it up again while it is pending.
bool spindown_warned;
struct wheel_timer spindown_timer;

// The completion held back at power-off: the one queuecommand was handed,
// which the translation kept in the command.
void ata_delayed_done_timerfn(unsigned long arg)
{
	auto *scmd = reinterpret_cast<struct scsi_command *>(arg);
	scmd->scsi_done(scmd);
}

unsigned int ata_scsi_start_stop_xlat(struct ata_queued_cmd *qc)
{
	struct scsi_command *scmd = qc->scsicmd;
	struct ata_taskfile *tf = &qc->tf;
	const u8 *cdb = scmd->cmnd;
	// Byte 4 holds the bits tested below, so at least five bytes must be present.
	if (scmd->cmd_len < 5)
		goto invalid_fld;
	tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
	tf->protocol = ATA_PROT_NODATA;
	// Load or eject requests, and the power conditions in the upper half of byte 4, have no
	// translation here and are refused.
	if (cdb[4] & 0x2)
		goto invalid_fld;
	if (((cdb[4] >> 4) & 0xf) != 0)
		goto invalid_fld;
	// Starting the disk is done by verifying one sector, which needs the medium turning: address 0
	// with LBA, or sector 1 otherwise, because there sectors start at one.
	if (cdb[4] & 0x1) {
		tf->nsect = 1;
		if (qc->dev->flags & ATA_DFLAG_LBA) {
			tf->flags |= ATA_TFLAG_LBA;
			tf->lbah = tf->lbam = tf->lbal = 0;
			tf->device |= ATA_LBA;
		} else {
			tf->lbal = 0x1;
			tf->lbam = tf->lbah = 0;
		}
		tf->command = ATA_CMD_VERIFY;
	} else {
		// A disk already put in standby while the system halts or powers off is not sent the
		// command again; the request is just answered as good.
		if ((qc->dev->flags & ATA_DFLAG_SPUNDOWN) &&
		    (system_state == SYSTEM_HALT || system_state == SYSTEM_POWER_OFF)) {
			if (!spindown_warned) {
				spindown_warned = true;
				ata_dev_printk(qc->dev, KERN_WARNING,
					       "DISK MIGHT NOT BE SPUN DOWN PROPERLY. UPDATE SHUTDOWN UTILITY\n");
				ata_dev_printk(qc->dev, KERN_WARNING,
					       "the shutdown utility should stop the disk through the SCSI layer\n");
				scmd->result = SAM_STAT_GOOD;
				init_timer(&spindown_timer);
				spindown_timer.function = ata_delayed_done_timerfn;
				spindown_timer.data = (unsigned long)scmd;
				// The real completion is parked for the timer and replaced by an empty function,
				// because ata_scsi_translate calls qc->scsidone as soon as this returns 1. Without
				// the swap the command would complete at once and a second time after five
				// seconds.
				scmd->scsi_done = qc->scsidone;
				qc->scsidone = [](struct scsi_command *) {};
				mod_timer(&spindown_timer, jiffies + 5 * HZ);
				return 1;
			}
			scmd->result = SAM_STAT_GOOD;
			return 1;
		}
		tf->command = ATA_CMD_STANDBYNOW1;
	}
	return 0;
invalid_fld:
	ata_scsi_invalid_field(scmd);
	return 1;
}

int ata_scsi_map_proto(u8 byte1)
{
	// The protocol number sits in bits 1 to 4: byte 0x08 gives 4, a PIO transfer, and 0x06 gives
	// 3, no data. A number not listed makes the caller refuse the command.
	switch ((byte1 & 0x1e) >> 1) {
	case 3:
		return ATA_PROT_NODATA;
	case 6:
	case 10:
	case 11:
		return ATA_PROT_DMA;
	case 4:
	case 5:
		return ATA_PROT_PIO;
	}
	return ATA_PROT_UNKNOWN;
}

unsigned int ata_scsi_pass_thru(struct ata_queued_cmd *qc)
{
	struct ata_taskfile *tf = &qc->tf;
	struct scsi_command *scmd = qc->scsicmd;
	struct ata_device *dev = qc->dev;
	const u8 *cdb = scmd->cmnd;
	int p = ata_scsi_map_proto(cdb[1]);
	if (p == ATA_PROT_UNKNOWN)
		goto invalid_fld;
	tf->protocol = p;
	{
		// The command byte is at 14 in the form with opcode 0x85 and at 9 in the shorter one.
		// Commands 0x5c to 0x5f pass only when libata_allow_tpm is set.
		u8 ata_cmd = cdb[0] == 0x85 ? cdb[14] : cdb[9];
		if (ata_cmd >= 0x5c && ata_cmd <= 0x5f && !libata_allow_tpm)
			goto invalid_fld;
	}
	if (tf->protocol == ATA_PROT_DMA && dev->dma_mode == 0)
		goto invalid_fld;
	if (cdb[0] == 0x85) {
		// With bit 0 of byte 1 set, the odd bytes carry the upper halves of the 48-bit registers
		// whose lower halves are in the even bytes. The shorter form has no room for them.
		if (cdb[1] & 0x01) {
			tf->hob_feature = cdb[3];
			tf->hob_nsect = cdb[5];
			tf->hob_lbal = cdb[7];
			tf->hob_lbam = cdb[9];
			tf->hob_lbah = cdb[11];
			tf->flags |= ATA_TFLAG_LBA48;
		} else {
			tf->flags &= ~ATA_TFLAG_LBA48;
		}
		tf->feature = cdb[4];
		tf->nsect = cdb[6];
		tf->lbal = cdb[8];
		tf->lbam = cdb[10];
		tf->lbah = cdb[12];
		tf->device = cdb[13];
		tf->command = cdb[14];
	} else {
		tf->flags &= ~ATA_TFLAG_LBA48;
		tf->feature = cdb[3];
		tf->nsect = cdb[4];
		tf->lbal = cdb[5];
		tf->lbam = cdb[6];
		tf->lbah = cdb[7];
		tf->device = cdb[8];
		tf->command = cdb[9];
	}
	// The select bit follows the addressed slot, whatever the caller put in the device byte, so
	// the command cannot go to the other device on the cable.
	if (dev->devno)
		tf->device |= ATA_DEV1;
	else
		tf->device &= ~ATA_DEV1;
	switch (tf->command) {
	case ATA_CMD_READ_MULTI:
	case ATA_CMD_WRITE_MULTI:
	case ATA_CMD_READ_MULTI_EXT:
	case ATA_CMD_WRITE_MULTI_EXT:
	case ATA_CMD_WRITE_MULTI_FUA_EXT: {
		// The top three bits are a power of two: 3 means 8 sectors per block. A value differing
		// from the device's own setting draws a warning but does not stop the command; for
		// commands outside this group the bits must be zero.
		unsigned multi_count = 1u << (cdb[1] >> 5);
		if (multi_count != dev->multi_count)
			ata_dev_printk(dev, KERN_WARNING, "invalid multi_count %u ignored\n", multi_count);
		break;
	}
	default:
		if (cdb[1] & 0xe0)
			goto invalid_fld;
	}
	qc->sect_size = ATA_SECT_SIZE;
	switch (tf->command) {
	case 0x22:
	case 0x23:
	case 0x32:
	case 0x33:
		// These commands move a single block whose size need not be 512 bytes, so the sector size
		// is taken from the buffer length.
		if (tf->protocol != ATA_PROT_PIO || tf->nsect != 1)
			goto invalid_fld;
		qc->sect_size = scsi_bufflen(scmd);
	}
	// Changing the transfer mode here would leave libata's own record, such as dev->dma_mode, out
	// of step with the device.
	if (tf->command == ATA_CMD_SET_FEATURES && tf->feature == SETFEATURES_XFER)
		goto invalid_fld;
	// A data protocol without a buffer to move would reach the issue path
	// with nothing mapped.
	if (ata_is_data(tf->protocol) && scmd->sc_data_direction != DMA_TO_DEVICE &&
	    scmd->sc_data_direction != DMA_FROM_DEVICE)
		goto invalid_fld;
	tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	if (scmd->sc_data_direction == DMA_TO_DEVICE)
		tf->flags |= ATA_TFLAG_WRITE;
	qc->extrabytes = scmd->request ? scmd->request->extra_length : 0;
	qc->nbytes = scsi_bufflen(scmd) + qc->extrabytes;
	// The result registers are requested because ata_gen_passthru_sense builds its reply from
	// result_tf.
	qc->flags |= ATA_QCFLAG_RESULT_TF | ATA_QCFLAG_QUIET;
	return 0;
invalid_fld:
	ata_scsi_invalid_field(scmd);
	return 1;
}

void atapi_qc_complete(struct ata_queued_cmd *qc);

unsigned int atapi_xlat(struct ata_queued_cmd *qc)
{
	struct scsi_command *scmd = qc->scsicmd;
	struct ata_device *dev = qc->dev;
	int nodata = scmd->sc_data_direction == DMA_NONE;
	int using_pio = !nodata && (dev->flags & ATA_DFLAG_PIO);
	// The packet has the device's fixed length: a shorter command is padded with zeros and a
	// longer one is cut.
	memset(qc->cdb, 0, dev->cdb_len);
	memcpy(qc->cdb, scmd->cmnd, min((unsigned)scmd->cmd_len, dev->cdb_len));
	qc->complete_fn = atapi_qc_complete;
	qc->tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	if (scmd->sc_data_direction == DMA_TO_DEVICE)
		qc->tf.flags |= ATA_TFLAG_WRITE;
	qc->tf.command = ATA_CMD_PACKET;
	qc->extrabytes = scmd->request ? scmd->request->extra_length : 0;
	qc->nbytes = scsi_bufflen(scmd) + qc->extrabytes;
	if (!nodata && !using_pio) {
		// DMA is used only for lengths that are a multiple of 16, and only if the driver's
		// optional hook returns zero. Otherwise the command falls back to PIO.
		if ((qc->nbytes & 15) || (qc->ap->ops->check_atapi_dma && qc->ap->ops->check_atapi_dma(qc)))
			using_pio = 1;
	}
	// The byte count goes into two 8-bit registers. The cap of 64512 is 0xfc00, giving lbah 0xfc
	// and lbam 0; being even, it cannot be pushed higher by the rounding, which turns 13 into 14.
	// The cap touches just these registers, and qc->nbytes keeps the full length.
	unsigned nbytes = min(qc->nbytes - qc->extrabytes, 63u * 1024);
	if (nbytes & 1)
		nbytes++;
	qc->tf.lbam = nbytes & 0xff;
	qc->tf.lbah = nbytes >> 8;
	if (nodata)
		qc->tf.protocol = ATAPI_PROT_NODATA;
	else if (using_pio)
		qc->tf.protocol = ATAPI_PROT_PIO;
	else {
		qc->tf.protocol = ATAPI_PROT_DMA;
		qc->tf.feature |= 0x01;
		// Some devices must be told the direction of a DMA transfer; this bit marks one towards
		// the host.
		if ((dev->flags & ATA_DFLAG_DMADIR) && scmd->sc_data_direction != DMA_TO_DEVICE)
			qc->tf.feature |= 0x04;
	}
	return 0;
}

// Completion

void ata_gen_passthru_sense(struct ata_queued_cmd *qc)
{
	struct scsi_command *cmd = qc->scsicmd;
	struct ata_taskfile *tf = &qc->result_tf;
	u8 *sb = cmd->sense_buffer;
	u8 *desc = sb + 8;
	int verbose = qc->ap->ops->error_handler == nullptr;
	memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
	cmd->result = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
	// Without an error the key, code and qualifier stay zero. ata_task_result relies on that to
	// tell a good command that merely asked for its registers from a failed one.
	if (qc->err_mask || tf->command & (ATA_BUSY | ATA_DF | ATA_ERR | ATA_DRQ)) {
		ata_to_sense_error(qc->ap->print_id, tf->command, tf->feature, &sb[1], &sb[2], &sb[3], verbose);
		sb[1] &= 0x0f;
	}
	// Sense in descriptor format: an 8-byte header, then one 14-byte descriptor. Byte 7 counts
	// what follows the header, and desc[1] counts the 12 bytes after itself.
	sb[0] = 0x72;
	desc[0] = 0x09;
	sb[7] = 14;
	desc[1] = 12;
	desc[2] = 0x00;
	desc[3] = tf->feature;
	desc[5] = tf->nsect;
	desc[7] = tf->lbal;
	desc[9] = tf->lbam;
	desc[11] = tf->lbah;
	desc[12] = tf->device;
	desc[13] = tf->command;
	// The upper register halves go to the even offsets just before their lower halves, and bit 0
	// of desc[2] tells the reader they are there.
	if (tf->flags & ATA_TFLAG_LBA48) {
		desc[2] |= 0x01;
		desc[4] = tf->hob_nsect;
		desc[6] = tf->hob_lbal;
		desc[8] = tf->hob_lbam;
		desc[10] = tf->hob_lbah;
	}
}

void ata_gen_ata_sense(struct ata_queued_cmd *qc)
{
	struct ata_device *dev = qc->dev;
	struct scsi_command *cmd = qc->scsicmd;
	struct ata_taskfile *tf = &qc->result_tf;
	u8 *sb = cmd->sense_buffer;
	u8 *desc = sb + 8;
	int verbose = qc->ap->ops->error_handler == nullptr;
	memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
	cmd->result = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
	sb[0] = 0x72;
	if (qc->err_mask || tf->command & (ATA_BUSY | ATA_DF | ATA_ERR | ATA_DRQ)) {
		ata_to_sense_error(qc->ap->print_id, tf->command, tf->feature, &sb[1], &sb[2], &sb[3], verbose);
		sb[1] &= 0x0f;
	}
	// Reports the block at which the command failed, worked out from the result registers and the
	// device's addressing.
	u64 block = ata_tf_read_block(tf, dev);
	sb[7] = 12;
	desc[0] = 0x00;
	desc[1] = 10;
	// Marks the information field as valid. The field has eight bytes from desc[4]; the 48-bit
	// block fills the last six, highest byte first.
	desc[2] |= 0x80;
	desc[6] = block >> 40;
	desc[7] = block >> 32;
	desc[8] = block >> 24;
	desc[9] = block >> 16;
	desc[10] = block >> 8;
	desc[11] = block;
}

void ata_dump_status(unsigned id, struct ata_taskfile *tf)
{
	// In a result taskfile the command field holds the status register and the feature field the
	// error register.
	u8 stat = tf->command, err = tf->feature;
	printk(KERN_WARNING "ata%u: status=0x%02x { ", id, stat);
	// While the busy bit is set the other status bits have no meaning, so they are not printed.
	if (stat & ATA_BUSY) {
		printk("Busy }\n");
	} else {
		if (stat & 0x40)
			printk("DriveReady ");
		if (stat & 0x20)
			printk("DeviceFault ");
		if (stat & 0x10)
			printk("SeekComplete ");
		if (stat & 0x08)
			printk("DataRequest ");
		if (stat & 0x04)
			printk("CorrectedError ");
		if (stat & 0x02)
			printk("Index ");
		if (stat & 0x01)
			printk("Error ");
		printk("}\n");
		if (err) {
			printk(KERN_WARNING "ata%u: error=0x%02x { ", id, err);
			if (err & 0x04)
				printk("DriveStatusError ");
			// Bit 7 has two readings: with bit 2 also set it is a transfer checksum error, alone
			// it is a bad sector.
			if (err & 0x80)
				printk(err & 0x04 ? "BadCRC " : "Sector ");
			if (err & 0x40)
				printk("UncorrectableError ");
			if (err & 0x10)
				printk("SectorIdNotFound ");
			if (err & 0x02)
				printk("TrackZeroNotFound ");
			if (err & 0x01)
				printk("AddrMarkNotFound ");
			printk("}\n");
		}
	}
}

void ata_scsi_qc_complete(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	struct scsi_command *cmd = qc->scsicmd;
	const u8 *cdb = cmd->cmnd;
	int need_sense = qc->err_mask != 0;
	// A pass-through command gets its registers back when it failed, or when bit 5 of byte 2 asked
	// for them even on success. Other failures report the block instead.
	if (((cdb[0] == 0x85 || cdb[0] == 0xa1) && (cdb[2] & 0x20)) ||
	    ((cdb[0] == 0x85 || cdb[0] == 0xa1) && need_sense))
		ata_gen_passthru_sense(qc);
	else if (!need_sense)
		cmd->result = SAM_STAT_GOOD;
	else
		ata_gen_ata_sense(qc);
	// Remembers that the disk was stopped. A later command clears the mark, except during halt or
	// power-off, where it must last until ata_scsi_start_stop_xlat looks at it.
	if (qc->tf.command == ATA_CMD_STANDBY || qc->tf.command == ATA_CMD_STANDBYNOW1)
		qc->dev->flags |= ATA_DFLAG_SPUNDOWN;
	else if (likely(system_state != SYSTEM_HALT && system_state != SYSTEM_POWER_OFF))
		qc->dev->flags &= ~ATA_DFLAG_SPUNDOWN;
	if (need_sense && !ap->ops->error_handler)
		ata_dump_status(ap->print_id, &qc->result_tf);
	qc->scsidone(cmd);
	ata_qc_free(qc);
}

// The REQUEST SENSE sent for a packet command that failed on a port
// without error handling: the sense reaches the SCSI command's own buffer.
void atapi_sense_complete(struct ata_queued_cmd *qc)
{
	// When REQUEST SENSE itself fails with a device error, the sense prepared from the first
	// failure stays; another kind of failure replaces it. On the normal path the result is the one
	// set in atapi_qc_complete.
	if (qc->err_mask && !(qc->err_mask & AC_ERR_DEV))
		ata_gen_passthru_sense(qc);
	qc->scsidone(qc->scsicmd);
	ata_qc_free(qc);
}

// Reissues qc, whose packet command failed, as a REQUEST SENSE; what the
// device does not fill keeps the sense key of the error register.
void atapi_request_sense(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	struct scsi_command *cmd = qc->scsicmd;
	u8 *sb = cmd->sense_buffer;
	// This must come before ata_qc_reinit, while result_tf still belongs to the failed command.
	// The upper half of its error register is the sense key: 0x64 gives 6.
	memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
	sb[0] = 0x70;
	sb[2] = qc->result_tf.feature >> 4;

	ata_qc_reinit(qc);
	// Put back after the reinit, because atapi_sense_complete completes the SCSI command through
	// this pointer.
	qc->scsicmd = cmd;
	sg_init_one(&qc->sgent, sb, SCSI_SENSE_BUFFERSIZE);
	ata_sg_init(qc, &qc->sgent, 1);
	qc->dma_dir = DMA_FROM_DEVICE;

	memset(qc->cdb, 0, qc->dev->cdb_len);
	qc->cdb[0] = REQUEST_SENSE;
	qc->cdb[4] = SCSI_SENSE_BUFFERSIZE;
	qc->tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	qc->tf.command = ATA_CMD_PACKET;
	if (ap->flags & ATA_FLAG_PIO_DMA) {
		qc->tf.protocol = ATAPI_PROT_DMA;
		qc->tf.feature |= 0x01;
	} else {
		qc->tf.protocol = ATAPI_PROT_PIO;
		qc->tf.lbam = SCSI_SENSE_BUFFERSIZE;
		qc->tf.lbah = 0;
	}
	qc->nbytes = SCSI_SENSE_BUFFERSIZE;
	qc->complete_fn = atapi_sense_complete;
	ata_qc_issue(qc);
}

void atapi_qc_complete(struct ata_queued_cmd *qc)
{
	struct scsi_command *cmd = qc->scsicmd;
	unsigned err_mask = qc->err_mask;
	// With an error handler, valid sense may already be in the command's buffer; if the flag does
	// not say so, it is built from the registers.
	if (qc->ap->ops->error_handler && (err_mask || (qc->flags & ATA_QCFLAG_SENSE_VALID))) {
		if (!(qc->flags & ATA_QCFLAG_SENSE_VALID))
			ata_gen_passthru_sense(qc);
		// A failed door lock must not leave the device marked as locked, or SCSI error handling
		// would try to lock it again and could keep failing.
		if (qc->cdb[0] == ALLOW_MEDIUM_REMOVAL && qc->dev->sdev)
			qc->dev->sdev->locked = 0;
		qc->scsicmd->result = SAM_STAT_CHECK_CONDITION;
		qc->scsidone(cmd);
		ata_qc_free(qc);
		return;
	}
	if (unlikely(err_mask & AC_ERR_DEV)) {
		// The result is set now, since atapi_sense_complete does not set it on the normal path.
		// The return skips done and the free: qc is reused for REQUEST SENSE and finishes there.
		cmd->result = SAM_STAT_CHECK_CONDITION;
		atapi_request_sense(qc);
		return;
	}
	if (unlikely(err_mask)) {
		ata_gen_passthru_sense(qc);
	} else {
		if (cmd->cmnd[0] == INQUIRY && (cmd->cmnd[1] & 0x03) == 0) {
			unsigned long flags;
			spin_lock_irqsave(&ata_scsi_rbuf_lock, flags);
			u8 buf[4];
			sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, 4);
			// A standard INQUIRY reply that claims version zero is patched to version 5 with a
			// matching response format, so the SCSI layer treats the device as a modern one.
			if (buf[2] == 0) {
				buf[2] = 0x5;
				buf[3] = 0x32;
				sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, 4);
			}
			spin_unlock_irqrestore(&ata_scsi_rbuf_lock, flags);
		}
		cmd->result = SAM_STAT_GOOD;
	}
	qc->scsidone(cmd);
	ata_qc_free(qc);
}

int ata_scsi_translate(struct ata_device *dev, struct scsi_command *cmd, void (*done)(struct scsi_command *),
		       ata_xlat_func_t xlat_func)
{
	struct ata_port *ap = dev->link->ap;
	struct ata_queued_cmd *qc = ata_qc_new_init(dev);
	int rc;
	// With no free queued command the request ends with a task-set-full status, which makes the
	// SCSI layer try it again later.
	if (!qc) {
		cmd->result = SAM_STAT_TASK_SET_FULL;
		done(cmd);
		return 0;
	}
	qc->scsicmd = cmd;
	qc->scsidone = done;
	qc->sg = scsi_sglist(cmd);
	qc->n_elem = scsi_sg_count(cmd);
	if (cmd->sc_data_direction == DMA_FROM_DEVICE || cmd->sc_data_direction == DMA_TO_DEVICE) {
		// A transfer direction with an empty buffer contradicts itself and is failed before there
		// is a list to map.
		if (unlikely(scsi_bufflen(cmd) < 1)) {
			ata_dev_printk(dev, KERN_WARNING, "WARNING: zero len r/w req\n");
			goto err_did;
		}
		ata_sg_init(qc, scsi_sglist(cmd), scsi_sg_count(cmd));
		qc->dma_dir = cmd->sc_data_direction;
	}
	// Set before the translator runs, because atapi_xlat replaces it with its own completion.
	qc->complete_fn = ata_scsi_qc_complete;
	if (xlat_func(qc))
		goto early_finish;
	// The driver can postpone a command. The non-zero return then stands in for done, which must
	// not be called, and the SCSI layer queues the command again: 1 holds back this device,
	// another value the whole host.
	if (ap->ops->qc_defer) {
		if ((rc = ap->ops->qc_defer(qc)))
			goto defer;
	}
	ata_qc_issue(qc);
	return 0;
early_finish:
	ata_qc_free(qc);
	// Uses the pointer in qc and not the done argument, as ata_scsi_start_stop_xlat may have
	// exchanged it.
	qc->scsidone(cmd);
	return 0;
err_did:
	ata_qc_free(qc);
	cmd->result = DID_ERROR << 16;
	done(cmd);
	return 0;
defer:
	ata_qc_free(qc);
	return rc == 1 ? SCSI_MLQUEUE_DEVICE_BUSY : SCSI_MLQUEUE_HOST_BUSY;
}

ata_xlat_func_t ata_get_xlat_func(struct ata_device *dev, u8 cmd)
{
	// A null answer is not an error: it sends the command to ata_scsi_simulate.
	switch (cmd) {
	case READ_6:
	case READ_10:
	case READ_16:
	case WRITE_6:
	case WRITE_10:
	case WRITE_16:
		return ata_scsi_rw_xlat;
	case SYNCHRONIZE_CACHE:
		if (ata_try_flush_cache(dev))
			return ata_scsi_flush_xlat;
		break;
	case 0x2f:
	case 0x8f:
		return ata_scsi_verify_xlat;
	case 0x85:
	case 0xa1:
		return ata_scsi_pass_thru;
	case START_STOP:
		return ata_scsi_start_stop_xlat;
	}
	return nullptr;
}

int __ata_scsi_queuecmd(struct scsi_command *scmd, void (*done)(struct scsi_command *), struct ata_device *dev)
{
	u8 scsi_op = scmd->cmnd[0];
	ata_xlat_func_t xlat_func;
	if (dev->class_ == ATA_DEV_ATA) {
		if (unlikely(!scmd->cmd_len || scmd->cmd_len > dev->cdb_len))
			goto bad_cdb_len;
		xlat_func = ata_get_xlat_func(dev, scsi_op);
	} else {
		if (unlikely(!scmd->cmd_len))
			goto bad_cdb_len;
		xlat_func = nullptr;
		// Packet devices get the SCSI command as it is. The exception is opcode 0x85 with
		// atapi_passthru16 set, which is treated as an ATA command.
		if (likely(scsi_op != 0x85 || !atapi_passthru16)) {
			// The length implied by the opcode must be covered by the bytes supplied and must fit
			// the device's packet.
			unsigned len = scsi_command_size(scmd->cmnd);
			if (unlikely(len > scmd->cmd_len || len > dev->cdb_len))
				goto bad_cdb_len;
			xlat_func = atapi_xlat;
		} else {
			if (unlikely(scmd->cmd_len > 16))
				goto bad_cdb_len;
			xlat_func = ata_get_xlat_func(dev, scsi_op);
		}
	}
	if (xlat_func)
		return ata_scsi_translate(dev, scmd, done, xlat_func);
	ata_scsi_simulate(dev, scmd, done);
	return 0;
bad_cdb_len:
	scmd->result = DID_ERROR << 16;
	done(scmd);
	return 0;
}

} // namespace

extern "C" int ata_scsi_queuecmd(struct scsi_command *cmd, void (*done)(struct scsi_command *))
{
	struct scsi_device *scsidev = cmd->device;
	struct scsi_host *shost = scsidev->host;
	struct ata_port *ap = ata_shost_to_port(shost);
	int rc = 0;
	// The caller holds the host lock with interrupts off and expects it back on return, so it is
	// exchanged for the port lock and restored at the end. The lookup and the issue both need the
	// port lock.
	spin_unlock_irqs_off(shost->host_lock);
	spin_lock_irqs_off(ap->lock);
	struct ata_device *dev = ata_scsi_find_enabled_dev(ap, scsidev);
	if (likely(dev)) {
		rc = __ata_scsi_queuecmd(cmd, done, dev);
	} else {
		cmd->result = DID_BAD_TARGET << 16;
		done(cmd);
	}
	spin_unlock_irqs_off(ap->lock);
	spin_lock_irqs_off(shost->host_lock);
	return rc;
}
EXPORT_SYMBOL(ata_scsi_queuecmd);

// Simulated commands

namespace {

int sim_inquiry_std(struct ata_device *dev, u8 *rbuf)
{
	static const u8 versions[] = {0x60, 0x03, 0x20, 0x02, 0x60};
	const u16 *id = dev->id;
	// Byte 4 counts the bytes after itself: 95 - 4 = 91, for a reply of 96 bytes.
	u8 hdr[] = {0, 0, 0x5, 2, 95 - 4};
	if (ata_id_removable(id))
		hdr[1] |= 1 << 7;
	memcpy(rbuf, hdr, sizeof(hdr));
	memcpy(&rbuf[8], "ATA     ", 8);
	ata_id_string(id, &rbuf[16], ATA_ID_PROD, 16);
	// The revision field has room for four characters of the firmware string; a blank start is
	// replaced by "n/a ".
	ata_id_string(id, &rbuf[32], ATA_ID_FW_REV, 4);
	if (rbuf[32] == 0 || rbuf[32] == ' ')
		memcpy(&rbuf[32], "n/a ", 4);
	memcpy(rbuf + 59, versions, sizeof(versions));
	return -1;
}

int sim_vpd(struct ata_device *dev, u8 page, u8 *rbuf)
{
	const u16 *id = dev->id;
	switch (page) {
	case 0x00: {
		// Must match the cases below, since hosts request the pages they find listed here.
		static const u8 pages[] = {0x00, 0x80, 0x83, 0x89, 0xb1};
		rbuf[3] = sizeof(pages);
		memcpy(rbuf + 4, pages, sizeof(pages));
		return -1;
	}
	case 0x80: {
		static const u8 hdr[] = {0, 0x80, 0, ATA_ID_SERNO_LEN};
		memcpy(rbuf, hdr, sizeof(hdr));
		ata_id_string(id, &rbuf[4], ATA_ID_SERNO, ATA_ID_SERNO_LEN);
		return -1;
	}
	case 0x83: {
		// Two identifiers follow: the serial number alone, then vendor, model and serial with 8 +
		// 40 + 20 = 68 bytes. num ends at 4 + 24 + 72 = 100, so the length byte is 96.
		int num = 4;
		rbuf[1] = 0x83;
		rbuf[num + 0] = 2;
		rbuf[num + 3] = ATA_ID_SERNO_LEN;
		num += 4;
		ata_id_string(id, rbuf + num, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
		num += ATA_ID_SERNO_LEN;
		rbuf[num + 0] = 2;
		rbuf[num + 1] = 1;
		rbuf[num + 3] = 68;
		num += 4;
		memcpy(rbuf + num, "ATA     ", 8);
		num += 8;
		ata_id_string(id, rbuf + num, ATA_ID_PROD, ATA_ID_PROD_LEN);
		num += ATA_ID_PROD_LEN;
		ata_id_string(id, rbuf + num, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
		num += ATA_ID_SERNO_LEN;
		rbuf[3] = num - 4;
		return -1;
	}
	case 0x89: {
		struct ata_taskfile tf;
		rbuf[1] = 0x89;
		// The page length 0x0238 is 568: 60 bytes up to the IDENTIFY data plus 512, less the
		// 4-byte header.
		rbuf[2] = 0x02;
		rbuf[3] = 0x38;
		memcpy(&rbuf[8], "quarn   ", 8);
		memcpy(&rbuf[16], "libata          ", 16);
		ata_id_string(id, &rbuf[32], ATA_ID_FW_REV, 4);
		memset(&tf, 0, sizeof(tf));
		tf.command = ATA_DRDY;
		tf.lbal = 0x1;
		tf.nsect = 0x1;
		ata_tf_to_fis(&tf, 0, 1, &rbuf[36]);
		// ata_tf_to_fis builds a frame sent by the host; the type byte is changed to the
		// device-to-host kind that this page must show.
		rbuf[36] = 0x34;
		rbuf[56] = ATA_CMD_ID_ATA;
		memcpy(&rbuf[60], id, 512);
		return -1;
	}
	case 0xb1: {
		rbuf[1] = 0xb1;
		rbuf[3] = 0x3c;
		// The two IDENTIFY words are used from major version 8 on; for older devices the fields
		// stay zero, meaning not reported.
		if (ata_id_major_version(id) >= 8) {
			rbuf[4] = id[217] >> 8;
			rbuf[5] = id[217] & 0xff;
			rbuf[7] = id[168] & 0xf;
		}
		return -1;
	}
	}
	return -2;
}

// In these templates byte 1 is the page size less two: 10 for 12 bytes, 18 for 20. It must follow
// if a template grows.
const u8 def_rw_recovery_mpage[] = {0x01, 10, 1 << 7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u8 def_cache_mpage[] = {0x08, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u8 def_control_mpage[] = {0x0a, 10, 2, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 30};

unsigned ata_msense_caching(const u16 *id, u8 *buf)
{
	memcpy(buf, def_cache_mpage, sizeof(def_cache_mpage));
	if (ata_id_wcache_enabled(id))
		buf[2] |= 1 << 2;
	// The bit means read-ahead disabled, so it is set when the feature is off.
	if (!ata_id_rahead_enabled(id))
		buf[12] |= 1 << 5;
	return sizeof(def_cache_mpage);
}

bool ata_dev_supports_fua(const u16 *id)
{
	unsigned char model[ATA_ID_PROD_LEN + 1], fw[ATA_ID_FW_REV_LEN + 1];
	if (!libata_fua)
		return false;
	if (!ata_id_has_fua(id))
		return false;
	ata_id_c_string(id, model, ATA_ID_PROD, sizeof(model));
	ata_id_c_string(id, fw, ATA_ID_FW_REV, sizeof(fw));
	// strcmp is non-zero on a difference, so only the exact pair of this model and this firmware
	// is denied the feature.
	if (strcmp((char *)model, "Maxtor"))
		return true;
	if (strcmp((char *)fw, "BANC1G10"))
		return true;
	return false;
}

// 0 when sense was set, -1 with a good reply.
int sim_mode_sense(struct ata_device *dev, const u8 *scsicmd, u8 *rbuf, u8 *sense_out)
{
	const u8 sat_blk_desc[] = {0, 0, 0, 0, 0, 0, 0x2, 0x0};
	u8 pg, spg;
	unsigned ebd, page_control, six_byte;
	u8 dpofua;
	u8 *p = rbuf;
	six_byte = scsicmd[0] == MODE_SENSE;
	ebd = !(scsicmd[1] & 0x8);
	page_control = scsicmd[2] >> 6;
	// Only current values (0) are served. Saved values (3) have their own error code 0x39, while
	// changeable and default values are refused as an invalid field.
	switch (page_control) {
	case 0:
		break;
	case 3:
		sense_out[0] = ILLEGAL_REQUEST;
		sense_out[1] = 0x39;
		return 0;
	default:
		sense_out[0] = ILLEGAL_REQUEST;
		sense_out[1] = 0x24;
		return 0;
	}
	// Leaves a gap for the header and block descriptor, which are written last because the length
	// is known only then. Pages start at 12 in the six-byte form with a descriptor and at 16 in
	// the ten-byte form.
	p += (six_byte ? 4 : 8) + (ebd ? 8 : 0);
	pg = scsicmd[2] & 0x3f;
	spg = scsicmd[3];
	if (spg && spg != 0xff) {
		sense_out[0] = ILLEGAL_REQUEST;
		sense_out[1] = 0x24;
		return 0;
	}
	switch (pg) {
	case 0x01:
		memcpy(p, def_rw_recovery_mpage, sizeof(def_rw_recovery_mpage));
		p += sizeof(def_rw_recovery_mpage);
		break;
	case 0x08:
		p += ata_msense_caching(dev->id, p);
		break;
	case 0x0a:
		memcpy(p, def_control_mpage, sizeof(def_control_mpage));
		p += sizeof(def_control_mpage);
		break;
	case 0x3f:
		memcpy(p, def_rw_recovery_mpage, sizeof(def_rw_recovery_mpage));
		p += sizeof(def_rw_recovery_mpage);
		p += ata_msense_caching(dev->id, p);
		memcpy(p, def_control_mpage, sizeof(def_control_mpage));
		p += sizeof(def_control_mpage);
		break;
	default:
		sense_out[0] = ILLEGAL_REQUEST;
		sense_out[1] = 0x24;
		return 0;
	}
	dpofua = 0;
	// Forced writes are announced only for a device with 48-bit commands that uses DMA, or PIO
	// with several sectors per block.
	if (ata_dev_supports_fua(dev->id) && (dev->flags & ATA_DFLAG_LBA48) &&
	    (!(dev->flags & ATA_DFLAG_PIO) || dev->multi_count))
		dpofua = 1 << 4;
	if (six_byte) {
		// The length leaves out its own field. The caching page with a descriptor takes 4 + 8 + 20
		// = 32 bytes, stored as 31; in the ten-byte form it is 8 + 8 + 20 = 36, stored as 34.
		rbuf[0] = p - rbuf - 1;
		rbuf[2] |= dpofua;
		if (ebd) {
			rbuf[3] = sizeof(sat_blk_desc);
			memcpy(rbuf + 4, sat_blk_desc, sizeof(sat_blk_desc));
		}
	} else {
		unsigned output_len = p - rbuf - 2;
		rbuf[0] = output_len >> 8;
		rbuf[1] = output_len;
		rbuf[3] |= dpofua;
		if (ebd) {
			rbuf[7] = sizeof(sat_blk_desc);
			memcpy(rbuf + 8, sat_blk_desc, sizeof(sat_blk_desc));
		}
	}
	return -1;
}

} // namespace

// The reply for a simulated command: -1 good with rbuf filled, a result
// word otherwise; sense[0..2] = key, asc, ascq when the result is a check
// condition.
extern "C" int ata_scsi_sim_reply(struct ata_device *dev, const u8 *scsicmd, unsigned, u8 *rbuf, u8 *sense)
{
	int r;
	// Clears the full buffer size, so the caller's buffer must be that large. The builders depend
	// on it, as they leave out fields that are zero.
	memset(rbuf, 0, ATA_SCSI_RBUF_SIZE);
	sense[0] = sense[1] = sense[2] = 0;
	auto invalid = [&]() {
		sense[0] = ILLEGAL_REQUEST;
		sense[1] = 0x24;
		return (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
	};
	switch (scsicmd[0]) {
	case INQUIRY:
		if (scsicmd[1] & 2)
			return invalid();
		if ((scsicmd[1] & 1) == 0)
			return sim_inquiry_std(dev, rbuf);
		r = sim_vpd(dev, scsicmd[2], rbuf);
		return r == -1 ? -1 : invalid();
	case MODE_SENSE:
	case MODE_SENSE_10:
		if (sim_mode_sense(dev, scsicmd, rbuf, sense) == -1)
			return -1;
		return (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
	case READ_CAPACITY: {
		// The reply is the last address, not the number of sectors. One that does not fit 32 bits
		// is given as 0xffffffff, which tells the host to ask with the 16-byte command.
		u64 last_lba = dev->n_sectors - 1;
		put_be32(rbuf, last_lba >= 0xffffffffull ? 0xffffffffu : (u32)last_lba);
		put_be16(rbuf + 6, ATA_SECT_SIZE);
		return -1;
	}
	case SERVICE_ACTION_IN:
		if ((scsicmd[1] & 0x1f) == SAI_READ_CAPACITY_16) {
			put_be64(rbuf, dev->n_sectors - 1);
			put_be16(rbuf + 10, ATA_SECT_SIZE);
			return -1;
		}
		return invalid();
	case REPORT_LUNS:
		// The list is 8 bytes long, a single entry, and its zeros stand for LUN 0.
		rbuf[3] = 8;
		return -1;
	case REQUEST_SENSE:
		// There is no stored error to report. This result carries no check condition, so
		// ata_scsi_simulate can tell it apart and answers with empty sense.
		return DRIVER_SENSE << 24;
	case 0x1d:
		// Accepts just the default self-test without a parameter list, whatever bit 3 says, and
		// reports success without running anything.
		if ((scsicmd[1] & ~(1 << 3)) == 0x4 && scsicmd[3] == 0 && scsicmd[4] == 0)
			return -1;
		return invalid();
	case TEST_UNIT_READY:
	case 0x01:
	case 0x0b:
	case 0x2b:
	case SYNCHRONIZE_CACHE:
		return -1;
	case 0x04:
	case MODE_SELECT:
	case MODE_SELECT_10:
		return invalid();
	default:
		sense[0] = ILLEGAL_REQUEST;
		sense[1] = 0x20;
		return (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
	}
}

extern "C" void ata_scsi_simulate(struct ata_device *dev, struct scsi_command *cmd,
				  void (*done)(struct scsi_command *))
{
	u8 sense[3];
	unsigned long flags;
	spin_lock_irqsave(&ata_scsi_rbuf_lock, flags);
	int r = ata_scsi_sim_reply(dev, cmd->cmnd, cmd->cmd_len, ata_scsi_rbuf, sense);
	if (r == -1) {
		// The whole buffer is offered, but the copy ends with the command's own list, so a shorter
		// request gets the start of the reply.
		sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), ata_scsi_rbuf, ATA_SCSI_RBUF_SIZE);
		cmd->result = SAM_STAT_GOOD;
	} else if (r == (DRIVER_SENSE << 24)) {
		scsi_build_sense_buffer(0, cmd->sense_buffer, 0, 0, 0);
		cmd->result = r;
	} else {
		ata_scsi_set_sense(cmd, sense[0], sense[1], sense[2]);
	}
	// Released before done, so the completion does not run with the buffer lock held.
	spin_unlock_irqrestore(&ata_scsi_rbuf_lock, flags);
	done(cmd);
}
EXPORT_SYMBOL(ata_scsi_simulate);

// SCSI device hooks

extern "C" int ata_std_bios_param(struct scsi_device *, struct block_device *, u64 capacity, int geom[3])
{
	// An invented geometry of 255 heads and 63 sectors, 16065 sectors per cylinder: a capacity of
	// 976773168 gives 60801 cylinders.
	geom[0] = 255;
	geom[1] = 63;
	geom[2] = (int)(capacity / (255 * 63));
	return 0;
}
EXPORT_SYMBOL(ata_std_bios_param);

namespace {

constexpr unsigned ATAPI_DRAIN_SIZE = 16384;

// Packet commands that read an unknown amount (neither reads nor writes of
// data blocks) may get more from the device than was asked for: the rest
// lands in the queue's drain buffer.
int atapi_drain_needed(struct request *rq)
{
	if (!blk_pc_request(rq) || !rq->data_length || rq_data_dir(rq))
		return 0;
	return atapi_cmd_type(rq->command[0]) == ATAPI_MISC;
}

void ata_scsi_sdev_config(struct scsi_device *sdev)
{
	sdev->use_10_for_rw = 1;
	sdev->use_10_for_ms = 1;
	sdev->max_device_blocked = 1;
}

int ata_scsi_dev_config(struct scsi_device *sdev, struct ata_device *dev)
{
	struct request_queue *q = sdev->request_queue;
	blk_queue_max_sectors(q, dev->max_sectors);
	if (dev->class_ == ATA_DEV_ATAPI) {
		// The value is a mask: 3 asks for buffers aligned, and lengths padded, to four bytes.
		blk_queue_dma_alignment(q, 3);
		blk_queue_dma_pad(q, 3);
		if (q->drain_buffer)
			return 0;
		void *buf = kmalloc(ATAPI_DRAIN_SIZE, q->bounce_alloc_flags | GFP_KERNEL);
		if (!buf) {
			ata_dev_printk(dev, KERN_ERR, "drain buffer allocation failed\n");
			return -ENOMEM;
		}
		// On success the queue keeps the buffer, and ata_scsi_slave_destroy frees it; on failure
		// it is still ours to free.
		if (int rc = blk_queue_dma_drain(q, atapi_drain_needed, buf, ATAPI_DRAIN_SIZE); rc) {
			kfree(buf);
			return rc;
		}
	} else {
		blk_queue_dma_alignment(q, ATA_SECT_SIZE - 1);
		// Makes the SCSI disk driver send START_STOP around shutdown and suspend, which
		// ata_scsi_start_stop_xlat turns into standby or verify.
		sdev->manage_start_stop = 1;
	}
	if (dev->flags & ATA_DFLAG_AN)
		sdev->supported_events |= 1ul << SDEV_EVT_MEDIA_CHANGE;
	if (dev->flags & ATA_DFLAG_NCQ) {
		// The depth is the smallest of what the host, the device and the tag space allow.
		int depth = min(sdev->host->can_queue, (int)ata_id_queue_depth(dev->id));
		depth = min(ATA_MAX_QUEUE - 1, depth);
		scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, depth);
	}
	return 0;
}

} // namespace

extern "C" int ata_scsi_slave_config(struct scsi_device *sdev)
{
	struct ata_port *ap = ata_shost_to_port(sdev->host);
	struct ata_device *dev = ata_scsi_find_dev(ap, sdev);
	ata_scsi_sdev_config(sdev);
	if (!dev)
		return 0;
	return ata_scsi_dev_config(sdev, dev);
}
EXPORT_SYMBOL(ata_scsi_slave_config);

extern "C" int ata_sas_slave_configure(struct scsi_device *sdev, struct ata_port *ap)
{
	ata_scsi_sdev_config(sdev);
	// The port comes from the caller and the device is its first slot; the host's private area is
	// not read on this path.
	return ata_scsi_dev_config(sdev, &ap->link.device[0]);
}
EXPORT_SYMBOL(ata_sas_slave_configure);

extern "C" int ata_sas_queuecmd(struct scsi_command *cmd, void (*done)(struct scsi_command *), struct ata_port *ap)
{
	if (ata_dev_enabled(&ap->link.device[0]))
		return __ata_scsi_queuecmd(cmd, done, &ap->link.device[0]);
	cmd->result = DID_BAD_TARGET << 16;
	done(cmd);
	return 0;
}
EXPORT_SYMBOL(ata_sas_queuecmd);

extern "C" void ata_scsi_slave_destroy(struct scsi_device *sdev)
{
	struct ata_port *ap = ata_shost_to_port(sdev->host);
	if (ap->ops->error_handler) {
		// Comparing and clearing dev->sdev must be one step under the lock. When ata_scsi_hotplug
		// removes a device it has cleared the pointer already, so the test fails and no second
		// detach is scheduled.
		irqsave_guard g(*ap->lock);
		struct ata_device *dev = ata_scsi_find_dev(ap, sdev);
		// A slot that already holds a newer SCSI device keeps it.
		if (dev && dev->sdev == sdev) {
			dev->sdev = nullptr;
			dev->flags |= ATA_DFLAG_DETACH;
			ata_port_schedule_eh(ap);
		}
	}
	struct request_queue *q = sdev->request_queue;
	if (q && q->drain_buffer) {
		kfree(q->drain_buffer);
		q->drain_buffer = nullptr;
		q->drain_size = 0;
	}
}
EXPORT_SYMBOL(ata_scsi_slave_destroy);

extern "C" int ata_scsi_change_queue_depth(struct scsi_device *sdev, int queue_depth)
{
	struct ata_port *ap = ata_shost_to_port(sdev->host);
	if (queue_depth < 1 || queue_depth == sdev->queue_depth)
		return sdev->queue_depth;
	struct ata_device *dev = ata_scsi_find_dev(ap, sdev);
	if (!dev || !ata_dev_enabled(dev))
		return sdev->queue_depth;
	{
		irqsave_guard g(*ap->lock);
		// Cleared first, so that the test below judges the device itself and not an earlier
		// request for depth 1.
		dev->flags &= ~ATA_DFLAG_NCQ_OFF;
		if (queue_depth == 1 || !ata_ncq_enabled(dev)) {
			dev->flags |= ATA_DFLAG_NCQ_OFF;
			queue_depth = 1;
		}
	}
	queue_depth = min(queue_depth, sdev->host->can_queue);
	queue_depth = min(queue_depth, (int)ata_id_queue_depth(dev->id));
	queue_depth = min(queue_depth, ATA_MAX_QUEUE - 1);
	// The comparison comes after the limits: asking for more than they allow while already at the
	// limit changes nothing and is an error.
	if (sdev->queue_depth == queue_depth)
		return -EINVAL;
	scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, queue_depth);
	return queue_depth;
}
EXPORT_SYMBOL(ata_scsi_change_queue_depth);

// HDIO ioctls

namespace {

int ata_get_identity(struct scsi_device *sdev, void *arg)
{
	struct ata_port *ap = ata_shost_to_port(sdev->host);
	struct ata_device *dev = ata_scsi_find_dev(ap, sdev);
	if (!dev)
		return -ENOMSG;
	// Works on a copy, because dev->id must keep the raw words: the strings have their bytes
	// swapped within each word, and user space expects them in reading order.
	u16 id[ATA_ID_WORDS];
	memcpy(id, dev->id, sizeof(id));
	unsigned char buf[40];
	ata_id_string(dev->id, buf, ATA_ID_PROD, ATA_ID_PROD_LEN);
	memcpy(&id[ATA_ID_PROD], buf, ATA_ID_PROD_LEN);
	ata_id_string(dev->id, buf, ATA_ID_FW_REV, ATA_ID_FW_REV_LEN);
	memcpy(&id[ATA_ID_FW_REV], buf, ATA_ID_FW_REV_LEN);
	ata_id_string(dev->id, buf, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
	memcpy(&id[ATA_ID_SERNO], buf, ATA_ID_SERNO_LEN);
	if (copy_to_user(arg, id, sizeof(id)))
		return -EFAULT;
	return 0;
}

// The result after the rules for sense: -EIO when still non-zero.
int ata_task_result(int cmd_result, u8 *sensebuf, u8 *regs, bool task)
{
	if (driver_byte(cmd_result) == DRIVER_SENSE) {
		struct scsi_sense_hdr sshdr;
		scsi_normalize_sense(sensebuf, SCSI_SENSE_BUFFERSIZE, &sshdr);
		cmd_result &= ~(0xff << 24);
		// Pass-through commands that ask for registers end in a check condition even when they
		// succeed. Sense that is zero throughout marks that case, so the status is removed and the
		// result can become 0.
		if (cmd_result & SAM_STAT_CHECK_CONDITION) {
			if (sshdr.sense_key == 0 && sshdr.asc == 0 && sshdr.ascq == 0)
				cmd_result &= ~SAM_STAT_CHECK_CONDITION;
		}
		const u8 *desc = sensebuf + 8;
		// Reads back the descriptor written by ata_gen_passthru_sense, so the offsets here must
		// match that function. If it is absent, regs keeps the caller's values.
		if (sensebuf[0] == 0x72 && desc[0] == 0x09) {
			regs[0] = desc[13];
			regs[1] = desc[3];
			regs[2] = desc[5];
			if (task) {
				regs[3] = desc[7];
				regs[4] = desc[9];
				regs[5] = desc[11];
				regs[6] = desc[12];
			}
		}
	}
	return cmd_result ? -EIO : 0;
}

int ata_cmd_ioctl(struct scsi_device *scsidev, void *arg)
{
	u8 scsi_cmd[MAX_COMMAND_SIZE] = {};
	u8 args[4], *argbuf = nullptr;
	int argsize = 0, data_dir, rc = 0;
	u8 sensebuf[SCSI_SENSE_BUFFERSIZE] = {};
	if (!arg)
		return -EINVAL;
	if (copy_from_user(args, arg, sizeof(args)))
		return -EFAULT;
	if (args[3]) {
		// args[3] is a sector count of one byte, which limits the buffer to 255 * 512 = 130560
		// bytes.
		argsize = 512 * args[3];
		argbuf = (u8 *)kmalloc(argsize, GFP_KERNEL);
		if (!argbuf)
			return -ENOMEM;
		scsi_cmd[1] = (4 << 1);
		scsi_cmd[2] = 0x0e;
		data_dir = DMA_FROM_DEVICE;
	} else {
		scsi_cmd[1] = (3 << 1);
		// 0x20 asks for the registers even on success; it is the bit that ata_scsi_qc_complete
		// tests.
		scsi_cmd[2] = 0x20;
		data_dir = DMA_NONE;
	}
	scsi_cmd[0] = 0x85;
	scsi_cmd[4] = args[2];
	// For SMART the second argument is the sector number and not the count, and the command needs
	// the fixed values 0x4f and 0xc2 in the cylinder registers to be accepted.
	if (args[0] == ATA_CMD_SMART) {
		scsi_cmd[6] = args[3];
		scsi_cmd[8] = args[1];
		scsi_cmd[10] = 0x4f;
		scsi_cmd[12] = 0xc2;
	} else {
		scsi_cmd[6] = args[1];
	}
	scsi_cmd[14] = args[0];
	int cmd_result = scsi_execute(scsidev, scsi_cmd, data_dir, argbuf, argsize, sensebuf, 10 * HZ, 5, 0);
	u8 regs[7] = {args[0], args[1], args[2], args[3]};
	rc = ata_task_result(cmd_result, sensebuf, regs, false);
	// The registers are returned even when the command failed, so the caller can see status and
	// error. The data, placed after the four argument bytes, is copied only on success.
	if (regs[0] != args[0] || regs[1] != args[1] || regs[2] != args[2]) {
		u8 out[3] = {regs[0], regs[1], regs[2]};
		if (copy_to_user(arg, out, sizeof(out)))
			rc = -EFAULT;
	}
	if (!rc && argsize && copy_to_user((u8 *)arg + sizeof(args), argbuf, argsize))
		rc = -EFAULT;
	kfree(argbuf);
	return rc;
}

int ata_task_ioctl(struct scsi_device *scsidev, void *arg)
{
	u8 scsi_cmd[MAX_COMMAND_SIZE] = {};
	u8 args[7];
	u8 sensebuf[SCSI_SENSE_BUFFERSIZE] = {};
	if (!arg)
		return -EINVAL;
	if (copy_from_user(args, arg, sizeof(args)))
		return -EFAULT;
	scsi_cmd[0] = 0x85;
	scsi_cmd[1] = (3 << 1);
	scsi_cmd[2] = 0x20;
	scsi_cmd[4] = args[1];
	scsi_cmd[6] = args[2];
	scsi_cmd[8] = args[3];
	scsi_cmd[10] = args[4];
	scsi_cmd[12] = args[5];
	// Keeps the LBA bit and the four head bits. The select bit is dropped here and set from the
	// slot in ata_scsi_pass_thru.
	scsi_cmd[13] = args[6] & 0x4f;
	scsi_cmd[14] = args[0];
	int cmd_result = scsi_execute(scsidev, scsi_cmd, DMA_NONE, nullptr, 0, sensebuf, 10 * HZ, 5, 0);
	u8 regs[7];
	memcpy(regs, args, sizeof(regs));
	int rc = ata_task_result(cmd_result, sensebuf, regs, true);
	if (memcmp(regs, args, sizeof(regs)) && copy_to_user(arg, regs, sizeof(regs)))
		rc = -EFAULT;
	return rc;
}

} // namespace

extern "C" int ata_scsi_ioctl(struct scsi_device *scsidev, int cmd, void *arg)
{
	switch (cmd) {
	case HDIO_GET_32BIT: {
		u8 val = 0;
		if (copy_to_user(arg, &val, 1))
			return -EFAULT;
		return 0;
	}
	case HDIO_SET_32BIT:
		// Zero is the only setting, matching what HDIO_GET_32BIT reports.
		if ((unsigned long)arg != 0)
			return -EINVAL;
		return 0;
	case HDIO_GET_IDENTITY:
		return ata_get_identity(scsidev, arg);
	case HDIO_DRIVE_CMD:
		// Both privileges are needed, since the caller chooses the command that goes to the drive.
		if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
			return -EACCES;
		return ata_cmd_ioctl(scsidev, arg);
	case HDIO_DRIVE_TASK:
		if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
			return -EACCES;
		return ata_task_ioctl(scsidev, arg);
	}
	return -ENOTTY;
}
EXPORT_SYMBOL(ata_scsi_ioctl);

// Hosts, scans and hot-plug

namespace {

struct scsi_transport_template ata_scsi_transport_template = {
	.user_scan = ata_scsi_user_scan,
	.eh_strategy_handler = ata_scsi_eh_handler,
	.eh_timed_out = ata_scsi_timed_out,
};

} // namespace

extern "C" int ata_scsi_add_hosts(struct ata_host *host, struct scsi_host_template *sht)
{
	unsigned i;
	int rc;
	for (i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		rc = -ENOMEM;
		struct scsi_host *shost = scsi_host_alloc(sht, sizeof(struct ata_port *));
		if (!shost)
			goto err_alloc;
		*reinterpret_cast<struct ata_port **>(shost->hostdata) = ap;
		// The pointers and limits are in place before scsi_add_host, because the host can be used
		// from then on.
		ap->scsi_host = shost;
		shost->transport = &ata_scsi_transport_template;
		shost->unique_id = ap->print_id;
		shost->max_id = 16;
		shost->max_lun = 1;
		shost->max_channel = 1;
		shost->max_cmd_len = 16;
		shost->max_host_blocked = 1;
		rc = scsi_add_host(ap->scsi_host, ap->host->dev);
		if (rc)
			goto err_add;
	}
	return 0;
err_add:
	// The host that failed was never added and only loses its reference; those of the ports before
	// it must be removed as well. The loop starts just below i, so the failed port is not handled
	// twice.
	scsi_host_put(host->ports[i]->scsi_host);
	host->ports[i]->scsi_host = nullptr;
err_alloc:
	while (i-- > 0) {
		struct scsi_host *shost = host->ports[i]->scsi_host;
		scsi_remove_host(shost);
		scsi_host_put(shost);
		host->ports[i]->scsi_host = nullptr;
	}
	return rc;
}

extern "C" void ata_scsi_scan_host(struct ata_port *ap, int sync)
{
	int tries = 5;
	struct ata_device *last_failed_dev = nullptr;
	struct ata_link *link = &ap->link;
	struct ata_device *dev;
	if (ap->flags & ATA_FLAG_DISABLED)
		return;
repeat:
	ata_for_each_dev(dev, link) {
		if (!ata_dev_enabled(dev) || dev->sdev)
			continue;
		struct scsi_device *sdev = __scsi_add_device(ap->scsi_host, 0, dev->devno, 0, nullptr);
		if (!IS_ERR_OR_NULL(sdev)) {
			dev->sdev = sdev;
			// Drops the reference gained by adding the device. dev->sdev is kept without one,
			// which is why ata_scsi_slave_destroy has to clear it.
			scsi_device_put(sdev);
		}
	}
	dev = nullptr;
	{
		struct ata_device *d;
		ata_for_each_dev(d, link) {
			if (ata_dev_enabled(d) && !d->sdev) {
				dev = d;
				break;
			}
		}
	}
	if (!dev)
		return;
	if (sync) {
		// A different first failure than last time counts as progress and uses up no try. If the
		// same device keeps failing, the first pass and five more run before giving up: tries goes
		// 4, 3, 2, 1, 0.
		if (dev != last_failed_dev) {
			msleep(100);
			last_failed_dev = dev;
			goto repeat;
		}
		if (--tries) {
			msleep(100);
			goto repeat;
		}
		ata_port_printk(ap, KERN_ERR,
				"WARNING: synchronous SCSI scan failed without making any progress,\n"
				"                  switching to async\n");
	}
	// The work runs ata_scsi_hotplug, which scans again without waiting, so a missing device is
	// retried about once a second.
	queue_delayed_work(ata_aux_wq, &ap->hotplug_task, round_jiffies_relative(HZ));
}

extern "C" void ata_scsi_hotplug(struct work_struct *work)
{
	struct ata_port *ap = container_of(work, struct ata_port, hotplug_task.work);
	if (ap->pflags & ATA_PFLAG_UNLOADING)
		return;
	struct ata_device *dev;
	ata_for_each_dev(dev, &ap->link) {
		if (!(dev->flags & ATA_DFLAG_DETACHED))
			continue;
		struct scsi_device *sdev = nullptr;
		{
			irqsave_guard g(*ap->lock);
			dev->flags &= ~ATA_DFLAG_DETACHED;
		}
		mutex_lock(&ap->scsi_host->scan_mutex);
		{
			irqsave_guard g(*ap->lock);
			sdev = dev->sdev;
			// The pointer is cleared under both the scan mutex and the port lock, so this removal
			// owns the device and ata_scsi_slave_destroy will not ask for another detach.
			dev->sdev = nullptr;
			// The extra reference keeps sdev alive once the locks are dropped, as
			// scsi_remove_device can sleep and runs without them. If the device is already going
			// away, there is nothing left to remove.
			if (sdev && scsi_device_get(sdev) == 0) {
				(void)scsi_device_set_state(sdev, SDEV_OFFLINE);
			} else {
				sdev = nullptr;
			}
		}
		mutex_unlock(&ap->scsi_host->scan_mutex);
		if (sdev) {
			ata_dev_printk(dev, KERN_INFO, "detaching (SCSI %s)\n", dev_name(&sdev->sdev_gendev));
			scsi_remove_device(sdev);
			scsi_device_put(sdev);
		}
	}
	ata_scsi_scan_host(ap, 0);
}

extern "C" void ata_scsi_dev_rescan(struct work_struct *work)
{
	struct ata_port *ap = container_of(work, struct ata_port, scsi_rescan_task);
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	struct ata_device *dev;
	ata_for_each_dev(dev, &ap->link) {
		struct scsi_device *sdev = dev->sdev;
		if (!ata_dev_enabled(dev) || !sdev)
			continue;
		if (scsi_device_get(sdev))
			continue;
		// The rescan can sleep, so the lock is released around it; the reference taken above keeps
		// sdev valid meanwhile.
		spin_unlock_irqrestore(ap->lock, flags);
		scsi_rescan_device(&sdev->sdev_gendev);
		scsi_device_put(sdev);
		spin_lock_irqsave(ap->lock, flags);
	}
	spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" int ata_scsi_user_scan(struct scsi_host *shost, unsigned channel, unsigned id, unsigned lun)
{
	struct ata_port *ap = ata_shost_to_port(shost);
	if (!ap->ops->error_handler)
		return -EOPNOTSUPP;
	if (lun != SCAN_WILD_CARD && lun)
		return -EINVAL;
	if (channel != SCAN_WILD_CARD && channel)
		return -EINVAL;
	int rc = 0;
	{
		irqsave_guard g(*ap->lock);
		struct ata_link_error_info *ehi = &ap->link.eh_info;
		if (id == SCAN_WILD_CARD) {
			// One bit per slot: with two slots the mask is (1 << 2) - 1 = 3.
			ehi->probe_mask |= (1u << ata_link_max_devices(&ap->link)) - 1;
			ehi->action |= ATA_EH_RESET;
		} else if (id < ata_link_max_devices(&ap->link)) {
			ehi->probe_mask |= 1u << id;
			ehi->action |= ATA_EH_RESET;
		} else {
			rc = -EINVAL;
		}
		if (rc == 0)
			ata_port_schedule_eh(ap);
	}
	// The wait sleeps and the error handler needs the port lock, so it comes after the guarded
	// block.
	if (rc == 0)
		ata_port_wait_eh(ap);
	return rc;
}

// Attributes

namespace {

struct policy_name {
	enum link_pm value;
	const char *name;
};
// The first entry shares its name with a later one. It serves for showing only: the store function
// starts at index 1, so writing "max_performance" selects the real policy.
const policy_name link_pm_policy[] = {
	{NOT_AVAILABLE, "max_performance"},
	{MIN_POWER, "min_power"},
	{MAX_PERFORMANCE, "max_performance"},
	{MEDIUM_POWER, "medium_power"},
};

ssize_t ata_scsi_lpm_put(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct scsi_host *shost = class_to_shost(dev);
	struct ata_port *ap = ata_shost_to_port(shost);
	enum link_pm policy = NOT_AVAILABLE;
	for (unsigned i = 1; i < ARRAY_SIZE(link_pm_policy); i++) {
		const char *name = link_pm_policy[i].name;
		size_t len = strlen(name);
		// The text must be the name and one newline, nothing else: "min_power" has 9 characters,
		// so count must be 10.
		if (count == len + 1 && !strncmp(name, buf, len) && buf[len] == '\n') {
			policy = link_pm_policy[i].value;
			break;
		}
	}
	// Depends on NOT_AVAILABLE being zero, the value kept when no name fits.
	if (!policy)
		return -EINVAL;
	irqsave_guard g(*ap->lock);
	ata_lpm_schedule(ap, policy);
	return count;
}

ssize_t ata_scsi_lpm_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct scsi_host *shost = class_to_shost(dev);
	struct ata_port *ap = ata_shost_to_port(shost);
	const char *policy = nullptr;
	for (const auto &p : link_pm_policy)
		if (p.value == ap->pm_policy) {
			policy = p.name;
			break;
		}
	if (!policy)
		return -EINVAL;
	// The limit of 23 is enough: the longest name with newline and terminator takes 17 bytes.
	return snprintf(buf, 23, "%s\n", policy);
}

ssize_t ata_scsi_em_message_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct ata_port *ap = ata_shost_to_port(class_to_shost(dev));
	// Both are needed: the driver's hook and the port flag saying that the feature is present.
	if (ap->ops->em_store && (ap->flags & ATA_FLAG_EM))
		return ap->ops->em_store(ap, buf, count);
	return -EINVAL;
}

ssize_t ata_scsi_em_message_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct ata_port *ap = ata_shost_to_port(class_to_shost(dev));
	if (ap->ops->em_show && (ap->flags & ATA_FLAG_EM))
		return ap->ops->em_show(ap, buf);
	return -EINVAL;
}

ssize_t ata_scsi_em_message_type_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct ata_port *ap = ata_shost_to_port(class_to_shost(dev));
	return snprintf(buf, 23, "%d\n", ap->em_message_type);
}

ssize_t ata_scsi_activity_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct scsi_device *sdev = to_scsi_device(dev);
	struct ata_port *ap = ata_shost_to_port(sdev->host);
	struct ata_device *atadev = ata_scsi_find_dev(ap, sdev);
	if (ap->ops->sw_activity_show && (ap->flags & ATA_FLAG_SW_ACTIVITY) && atadev)
		return ap->ops->sw_activity_show(atadev, buf);
	return -EINVAL;
}

ssize_t ata_scsi_activity_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct scsi_device *sdev = to_scsi_device(dev);
	struct ata_port *ap = ata_shost_to_port(sdev->host);
	struct ata_device *atadev = ata_scsi_find_dev(ap, sdev);
	if (ap->ops->sw_activity_store && (ap->flags & ATA_FLAG_SW_ACTIVITY) && atadev) {
		unsigned long val = simple_strtoul(buf, nullptr, 0);
		// Accepts 0, 1 and 2. Text that does not start with a number is read as 0.
		if (val > 2)
			return -EINVAL;
		ssize_t rc = ap->ops->sw_activity_store(atadev, (int)val);
		// The hook returns 0 on success, but sysfs expects the number of bytes taken; a return of
		// 0 would look as if nothing had been written.
		return rc ? rc : (ssize_t)count;
	}
	return -EINVAL;
}

struct device_attribute dev_attr_link_power_management_policy =
	__ATTR(link_power_management_policy, 0644, ata_scsi_lpm_show, ata_scsi_lpm_put);
struct device_attribute dev_attr_em_message = __ATTR(em_message, 0644, ata_scsi_em_message_show,
						     ata_scsi_em_message_store);
struct device_attribute dev_attr_em_message_type = __ATTR(em_message_type, 0444, ata_scsi_em_message_type_show,
							  nullptr);
struct device_attribute dev_attr_sw_activity = __ATTR(sw_activity, 0644, ata_scsi_activity_show,
						      ata_scsi_activity_store);

} // namespace

// Both lists end with a null pointer, which is how their readers find the end.
struct device_attribute *ata_common_shost_attrs[] = {&dev_attr_link_power_management_policy,
						     &dev_attr_em_message_type, &dev_attr_em_message, nullptr};
struct device_attribute *ata_common_sdev_attrs[] = {&dev_attr_sw_activity, nullptr};

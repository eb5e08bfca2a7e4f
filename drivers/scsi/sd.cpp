// The SCSI disk driver "sd": every direct-access, optical-memory or RBC
// unit becomes a disk sda, sdb, ... of 16 minors. Attach learns capacity,
// sector size, write protection and cache mode from the unit; the prepare
// hook turns block requests into READ and WRITE commands.
#include <quarn/blockdev.h>
#include <quarn/capability.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/scsi.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "sd.h"

namespace {

constexpr int SD_TIMEOUT = 30 * HZ;
constexpr int SD_MOD_TIMEOUT = 75 * HZ;
constexpr int SD_MAX_RETRIES = 5;
constexpr int SD_BUF_SIZE = 512;

struct scsi_disk {
	struct scsi_driver *driver; // the gendisk's private data points here
	struct scsi_device *device;
	struct device dev;
	struct gendisk *disk;
	unsigned int openers;
	u64 capacity;
	u32 index;
	u8 media_present;
	u8 write_protect;
	u8 protection_type;
	unsigned last_media_change : 1;
	unsigned ATO : 1;
	unsigned WCE : 1;
	unsigned RCD : 1;
	unsigned DPOFUA : 1;
};
#define to_scsi_disk(obj) container_of(obj, struct scsi_disk, dev)

DEFINE_MUTEX(sd_record_mutex);
DEFINE_SPINLOCK(sd_index_lock);
struct ida sd_index_ids;

const char *const sd_cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};

#define sd_printk(level, sdkp, fmt, ...)                                                                         \
	do {                                                                                                     \
		if ((sdkp)->disk)                                                                                \
			sdev_printk(level, (sdkp)->device, "[%s] " fmt, (sdkp)->disk->name, ##__VA_ARGS__);      \
		else                                                                                             \
			sdev_printk(level, (sdkp)->device, fmt, ##__VA_ARGS__);                                  \
	} while (0)

bool hlq(unsigned level) { return scsi_log_field(SCSI_LOG_HLQUEUE_SHIFT) > level; }

void sd_print_result(struct scsi_disk *sdkp, int result)
{
	sd_printk(KERN_INFO, sdkp, "");
	scsi_show_result(result);
}

void sd_print_sense_hdr(struct scsi_disk *sdkp, struct scsi_sense_hdr *sshdr)
{
	sd_printk(KERN_INFO, sdkp, "");
	scsi_show_sense_hdr(sshdr);
	sd_printk(KERN_INFO, sdkp, "");
	scsi_show_extd_sense(sshdr->asc, sshdr->ascq);
}

struct scsi_disk *scsi_disk(struct gendisk *disk) { return container_of(disk->private_data, struct scsi_disk, driver); }

struct scsi_disk *__scsi_disk_get(struct gendisk *disk)
{
	if (!disk->private_data)
		return nullptr;
	struct scsi_disk *sdkp = scsi_disk(disk);
	if (scsi_device_get(sdkp->device))
		return nullptr;
	get_device(&sdkp->dev);
	return sdkp;
}

struct scsi_disk *scsi_disk_get(struct gendisk *disk)
{
	mutex_lock(&sd_record_mutex);
	struct scsi_disk *sdkp = __scsi_disk_get(disk);
	mutex_unlock(&sd_record_mutex);
	return sdkp;
}

struct scsi_disk *scsi_disk_get_from_dev(struct device *dev)
{
	mutex_lock(&sd_record_mutex);
	auto *sdkp = static_cast<struct scsi_disk *>(dev_get_drvdata(dev));
	if (sdkp)
		sdkp = __scsi_disk_get(sdkp->disk);
	mutex_unlock(&sd_record_mutex);
	return sdkp;
}

void scsi_disk_put(struct scsi_disk *sdkp)
{
	struct scsi_device *sdev = sdkp->device;
	mutex_lock(&sd_record_mutex);
	put_device(&sdkp->dev);
	scsi_device_put(sdev);
	mutex_unlock(&sd_record_mutex);
}

bool unit_has_protection(struct scsi_device *sdp)
{
	return sdp->scsi_level > SCSI_2 && sdp->inquiry && (sdp->inquiry[5] & 1);
}

int sd_revalidate_disk(struct gendisk *disk);

// The prepare hook.
int sd_init_command(struct request_queue *q, struct request *rq)
{
	auto *sdp = static_cast<struct scsi_device *>(q->driver_data);
	int timeout = sdp->timeout;
	int ret;
	if (blk_pc_request(rq)) {
		ret = scsi_setup_blk_pc_cmnd(sdp, rq);
		return scsi_prep_return(q, rq, ret);
	}
	if (!blk_fs_request(rq))
		return scsi_prep_return(q, rq, 1);
	ret = scsi_setup_fs_cmnd(sdp, rq);
	if (ret)
		return scsi_prep_return(q, rq, ret);
	auto *cmd = static_cast<struct scsi_command *>(rq->driver_special);
	struct gendisk *disk = rq->disk;
	u64 block = rq->sector;
	unsigned this_count = rq->sectors_left;
	struct scsi_disk *sdkp = scsi_disk(disk);
	if (hlq(1))
		scmd_printk(KERN_INFO, cmd, "sd_init_command: block=%llu, count=%d\n", (unsigned long long)block, this_count);
	if (!scsi_device_online(sdp) || block + rq->sectors_left > get_capacity(disk)) {
		if (hlq(2)) {
			scmd_printk(KERN_INFO, cmd, "Finishing %ld sectors\n", (long)rq->sectors_left);
			scmd_printk(KERN_INFO, cmd, "Retry with 0x%p\n", cmd);
		}
		return scsi_prep_return(q, rq, 1);
	}
	if (sdp->changed)
		return scsi_prep_return(q, rq, 1);
	if (hlq(2))
		scmd_printk(KERN_INFO, cmd, "block=%llu\n", (unsigned long long)block);
	if (rq_data_dir(rq) == WRITE && !sdp->writeable)
		return scsi_prep_return(q, rq, 1);
	static constexpr unsigned char protect_bit[4] = {0, 1, 2, 4};
	unsigned char protect = 0;
	if (sdkp->protection_type && (sdp->host->prot_capabilities & protect_bit[sdkp->protection_type & 3]))
		protect = 0x20;
	struct sd_rw_request r = {
		.block = block,
		.count = this_count,
		.write = rq_data_dir(rq) == WRITE,
		.fua = blk_fua_rq(rq),
		.sector_size = sdp->sector_size,
		.capacity = get_capacity(disk),
		.last_sector_bug = sdp->last_sector_bug != 0,
		.use_10_for_rw = sdp->use_10_for_rw != 0,
		.protection = unit_has_protection(sdp),
		.protect = protect,
	};
	unsigned hw_count;
	int why;
	int len = sd_build_rw_cdb(&r, cmd->cmnd, &hw_count, &why);
	if (!len) {
		if (why == 1)
			scmd_printk(KERN_ERR, cmd, "Bad block number requested\n");
		else
			scmd_printk(KERN_ERR, cmd, "FUA write on READ/WRITE(6) drive\n");
		return scsi_prep_return(q, rq, 1);
	}
	cmd->sc_data_direction = r.write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
	if (hlq(2))
		scmd_printk(KERN_INFO, cmd, "%s %d/%ld 512 byte blocks.\n", r.write ? "writing" : "reading", this_count,
			    (long)rq->sectors_left);
	cmd->cmd_len = len;
	cmd->sdb.length = hw_count * sdp->sector_size;
	cmd->transfersize = sdp->sector_size;
	cmd->underflow = hw_count * 512;
	cmd->allowed = SD_MAX_RETRIES;
	cmd->timeout_per_command = timeout;
	return scsi_prep_return(q, rq, 0);
}

void sd_prepare_flush(struct request_queue *q, struct request *rq)
{
	rq->type = REQ_TYPE_BLOCK_PC;
	rq->timeout = SD_TIMEOUT;
	rq->command[0] = SYNCHRONIZE_CACHE;
	rq->command_length = 10;
}

unsigned sd_good_bytes(struct scsi_command *cmd)
{
	struct request *rq = cmd->request;
	u64 bad;
	if (!blk_fs_request(rq) || !scsi_get_sense_info_fld(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &bad))
		return 0;
	return sd_good_bytes_of(rq->sector, scsi_bufflen(cmd), cmd->device->sector_size, bad);
}

int sd_done(struct scsi_command *cmd)
{
	int result = cmd->result;
	unsigned good = result ? 0 : scsi_bufflen(cmd);
	struct scsi_sense_hdr sshdr;
	bool sense_valid = false, sense_deferred = false;
	if (result) {
		sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
		if (sense_valid)
			sense_deferred = scsi_sense_is_deferred(&sshdr);
	}
	if (scsi_log_field(SCSI_LOG_HLCOMPLETE_SHIFT) > 1) {
		scsi_print_result(cmd);
		if (sense_valid)
			scmd_printk(KERN_INFO, cmd, "sd_done: sb[respc,sk,asc,ascq]=%x,%x,%x,%x\n", sshdr.response_code,
				    sshdr.sense_key, sshdr.asc, sshdr.ascq);
	}
	if (driver_byte(result) != DRIVER_SENSE && (!sense_valid || sense_deferred))
		return good;
	switch (sshdr.sense_key) {
	case NO_SENSE:
		scsi_print_sense("sd", cmd);
		cmd->result = 0;
		memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
		break;
	case RECOVERED_ERROR:
		scsi_print_sense("sd", cmd);
		cmd->result = 0;
		memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
		good = scsi_bufflen(cmd);
		break;
	case MEDIUM_ERROR:
	case HARDWARE_ERROR:
		good = sd_good_bytes(cmd);
		break;
	case ILLEGAL_REQUEST:
		if (sshdr.asc == 0x10) {
			scsi_print_result(cmd);
			scsi_print_sense("sd", cmd);
			good = sd_good_bytes(cmd);
		}
		if (!unit_has_protection(cmd->device) && (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10))
			cmd->device->use_10_for_rw = 0;
		if (cmd->cmnd[0] == MODE_SENSE_10 || cmd->cmnd[0] == MODE_SELECT_10)
			cmd->device->use_10_for_ms = 0;
		break;
	case ABORTED_COMMAND:
		if (sshdr.asc == 0x10) {
			scsi_print_result(cmd);
			scsi_print_sense("sd", cmd);
			good = sd_good_bytes(cmd);
		}
		break;
	default:
		break;
	}
	return good;
}

bool sd_medium_absent(struct scsi_disk *sdkp, struct scsi_sense_hdr *sshdr)
{
	if (!scsi_sense_valid(sshdr))
		return false;
	if (sshdr->sense_key != NOT_READY && sshdr->sense_key != UNIT_ATTENTION)
		return false;
	if (sshdr->asc != 0x3a)
		return false;
	sdkp->media_present = 0;
	sdkp->capacity = 0;
	sdkp->device->changed = 1;
	return true;
}

void sd_spinup(struct scsi_disk *sdkp)
{
	unsigned char cmd[10];
	unsigned long spintime_expire = 0;
	int retries, spintime = 0;
	int result;
	struct scsi_sense_hdr sshdr;
	bool sense_valid = false;
	do {
		retries = 0;
		do {
			memset(cmd, 0, sizeof(cmd));
			cmd[0] = TEST_UNIT_READY;
			result = scsi_execute_req(sdkp->device, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT,
						  SD_MAX_RETRIES);
			if (sd_medium_absent(sdkp, &sshdr))
				return;
			if (result)
				sense_valid = scsi_sense_valid(&sshdr);
			retries++;
		} while (retries < 3 && (!scsi_status_is_good(result) ||
					 ((driver_byte(result) & DRIVER_SENSE) && sense_valid &&
					  sshdr.sense_key == UNIT_ATTENTION)));
		if (!(driver_byte(result) & DRIVER_SENSE)) {
			if (!spintime && !scsi_status_is_good(result)) {
				sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
				sd_print_result(sdkp, result);
			}
			break;
		}
		if (sdkp->device->no_start_on_add)
			break;
		if (sense_valid && sshdr.sense_key == NOT_READY) {
			if (sshdr.asc == 4 && sshdr.ascq == 3)
				break;
			if (!spintime) {
				sd_printk(KERN_NOTICE, sdkp, "Spinning up disk...");
				memset(cmd, 0, sizeof(cmd));
				cmd[0] = START_STOP;
				cmd[1] = 1;
				cmd[4] = sdkp->device->start_stop_pwr_cond ? 0x11 : 1;
				(void)scsi_execute_req(sdkp->device, cmd, DMA_NONE, nullptr, 0, nullptr, SD_TIMEOUT,
						       SD_MAX_RETRIES);
				spintime_expire = jiffies + 100 * HZ;
				spintime = 1;
			}
			msleep(1000);
			printk(".");
		} else if (sense_valid && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) {
			if (!spintime) {
				spintime_expire = jiffies + 5 * HZ;
				spintime = 1;
			}
			msleep(1000);
		} else {
			if (!spintime) {
				sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
				sd_print_sense_hdr(sdkp, &sshdr);
			}
			break;
		}
	} while (spintime && time_before_eq(jiffies, spintime_expire));
	if (spintime)
		printk(scsi_status_is_good(result) ? "ready\n" : "not responding...\n");
}

void sd_read_protection_type(struct scsi_disk *sdkp, unsigned char *buffer)
{
	struct scsi_device *sdp = sdkp->device;
	u8 type = 0;
	if (unit_has_protection(sdp) && (buffer[12] & 1))
		type = ((buffer[12] >> 1) & 7) + 1;
	switch (type) {
	case 0:
	case 1:
	case 3:
		sdkp->protection_type = type;
		break;
	case 2:
		sd_printk(KERN_ERR, sdkp,
			  "formatted with DIF Type 2 protection which is currently unsupported. Disabling disk!\n");
		sdkp->protection_type = 0;
		sdkp->capacity = 0;
		break;
	default:
		sd_printk(KERN_ERR, sdkp, "formatted with unknown protection type %d. Disabling disk!\n", type);
		sdkp->protection_type = 0;
		sdkp->capacity = 0;
	}
}

void sd_read_capacity(struct scsi_disk *sdkp, unsigned char *buffer)
{
	struct scsi_device *sdp = sdkp->device;
	struct scsi_sense_hdr sshdr;
	unsigned char cmd[16];
	int longrc = unit_has_protection(sdp) ? 1 : 0;
	int result = 0, retries;
	unsigned sector_size = 0;
	bool sense_valid = false, skip_quirks = false;
repeat:
	retries = 3;
	do {
		memset(cmd, 0, sizeof(cmd));
		if (longrc) {
			cmd[0] = SERVICE_ACTION_IN;
			cmd[1] = SAI_READ_CAPACITY_16;
			cmd[13] = 13;
			memset(buffer, 0, 13);
		} else {
			cmd[0] = READ_CAPACITY;
			memset(buffer, 0, 8);
		}
		result = scsi_execute_req(sdp, cmd, DMA_FROM_DEVICE, buffer, longrc ? 13 : 8, &sshdr, SD_TIMEOUT,
					  SD_MAX_RETRIES);
		if (sd_medium_absent(sdkp, &sshdr))
			return;
		if (result)
			sense_valid = scsi_sense_valid(&sshdr);
		retries--;
	} while (result && retries);
	if (result && !longrc) {
		sd_printk(KERN_NOTICE, sdkp, "READ CAPACITY failed\n");
		sd_print_result(sdkp, result);
		if (driver_byte(result) & DRIVER_SENSE)
			sd_print_sense_hdr(sdkp, &sshdr);
		else
			sd_printk(KERN_NOTICE, sdkp, "Sense not available.\n");
		if (sdp->removable && sense_valid && sshdr.sense_key == NOT_READY)
			sdp->changed = 1;
		sdkp->capacity = 0;
		return;
	}
	if (result && longrc) {
		sd_printk(KERN_NOTICE, sdkp, "READ CAPACITY(16) failed\n");
		sd_print_result(sdkp, result);
		sd_printk(KERN_NOTICE, sdkp, "Use 0xffffffff as device size\n");
		sdkp->capacity = 1 + (u64)0xffffffff;
		skip_quirks = true;
	} else if (!longrc) {
		sector_size = (u32)buffer[4] << 24 | buffer[5] << 16 | buffer[6] << 8 | buffer[7];
		if (buffer[0] == 0xff && buffer[1] == 0xff && buffer[2] == 0xff && buffer[3] == 0xff) {
			sd_printk(KERN_NOTICE, sdkp, "Very big device. Trying to use READ CAPACITY(16).\n");
			longrc = 1;
			goto repeat;
		}
		sdkp->capacity = 1 + ((u64)buffer[0] << 24 | buffer[1] << 16 | buffer[2] << 8 | buffer[3]);
	} else {
		u64 last = 0;
		for (int i = 0; i < 8; i++)
			last = last << 8 | buffer[i];
		sdkp->capacity = last + 1;
		sector_size = (u32)buffer[8] << 24 | buffer[9] << 16 | buffer[10] << 8 | buffer[11];
		sd_read_protection_type(sdkp, buffer);
	}
	if (!skip_quirks) {
		if (sdp->fix_capacity)
			--sdkp->capacity;
		else if (sdp->guess_capacity && (sdkp->capacity & 1))
			--sdkp->capacity;
	}
	if (sector_size == 0) {
		sector_size = 512;
		sd_printk(KERN_NOTICE, sdkp, "Sector size 0 reported, assuming 512.\n");
	}
	if (sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096 &&
	    sector_size != 256) {
		sd_printk(KERN_NOTICE, sdkp, "Unsupported sector size %d.\n", sector_size);
		sdkp->capacity = 0;
		sector_size = 512;
	}
	blk_queue_hardsect_size(sdp->request_queue, sector_size);
	sd_printk(KERN_NOTICE, sdkp, "%llu %d-byte hardware sectors (%llu MB)\n", (unsigned long long)sdkp->capacity,
		  sector_size, (unsigned long long)sd_capacity_mb(sdkp->capacity, sector_size));
	switch (sector_size) {
	case 4096:
		sdkp->capacity <<= 3;
		break;
	case 2048:
		sdkp->capacity <<= 2;
		break;
	case 1024:
		sdkp->capacity <<= 1;
		break;
	case 256:
		sdkp->capacity >>= 1;
		break;
	}
	sdp->sector_size = sector_size;
}

int sd_do_mode_sense(struct scsi_device *sdp, int dbd, int modepage, unsigned char *buffer, int len,
		     struct scsi_mode_data *data, struct scsi_sense_hdr *sshdr)
{
	return scsi_mode_sense(sdp, dbd, modepage, buffer, len, SD_TIMEOUT, SD_MAX_RETRIES, data, sshdr);
}

void sd_read_write_protect(struct scsi_disk *sdkp, unsigned char *buffer)
{
	struct scsi_device *sdp = sdkp->device;
	struct scsi_mode_data data;
	int res;
	set_disk_ro(sdkp->disk, 0);
	if (sdp->skip_ms_page_3f) {
		sd_printk(KERN_NOTICE, sdkp, "Assuming Write Enabled\n");
		return;
	}
	if (sdp->use_192_bytes_for_3f) {
		res = sd_do_mode_sense(sdp, 0, 0x3f, buffer, 192, &data, nullptr);
	} else {
		res = sd_do_mode_sense(sdp, 0, 0x3f, buffer, 4, &data, nullptr);
		if (!scsi_status_is_good(res))
			res = sd_do_mode_sense(sdp, 0, 0, buffer, 4, &data, nullptr);
		if (!scsi_status_is_good(res))
			res = sd_do_mode_sense(sdp, 0, 0x3f, buffer, 255, &data, nullptr);
	}
	if (!scsi_status_is_good(res)) {
		sd_printk(KERN_WARNING, sdkp, "Test WP failed, assume Write Enabled\n");
		return;
	}
	sdkp->write_protect = (data.device_specific & 0x80) != 0;
	set_disk_ro(sdkp->disk, sdkp->write_protect);
	sd_printk(KERN_DEBUG, sdkp, "Write Protect is %s\n", sdkp->write_protect ? "on" : "off");
	sd_printk(KERN_DEBUG, sdkp, "Mode Sense: %02x %02x %02x %02x\n", buffer[0], buffer[1], buffer[2], buffer[3]);
}

void sd_read_cache_type(struct scsi_disk *sdkp, unsigned char *buffer)
{
	struct scsi_device *sdp = sdkp->device;
	struct scsi_mode_data data;
	struct scsi_sense_hdr sshdr;
	int len, res, offset;
	int dbd = 0, modepage = 8;
	if (sdp->skip_ms_page_8)
		goto defaults;
	if (sdp->type == TYPE_RBC) {
		modepage = 6;
		dbd = 8;
	}
	res = sd_do_mode_sense(sdp, dbd, modepage, buffer, 4, &data, &sshdr);
	if (!scsi_status_is_good(res))
		goto bad_sense;
	if (!data.header_length) {
		modepage = 6;
		sd_printk(KERN_ERR, sdkp, "Missing header in MODE_SENSE response\n");
	}
	len = data.length;
	if (len < 3)
		goto bad_sense;
	if (len > 20)
		len = 20;
	len += data.header_length + data.block_descriptor_length;
	if (len > SD_BUF_SIZE)
		goto bad_sense;
	res = sd_do_mode_sense(sdp, dbd, modepage, buffer, len, &data, &sshdr);
	if (!scsi_status_is_good(res))
		goto bad_sense;
	offset = data.header_length + data.block_descriptor_length;
	if (offset >= SD_BUF_SIZE - 2) {
		sd_printk(KERN_ERR, sdkp, "Malformed MODE SENSE response\n");
		goto defaults;
	}
	if ((buffer[offset] & 0x3f) != modepage) {
		sd_printk(KERN_ERR, sdkp, "Got wrong page\n");
		goto defaults;
	}
	if (modepage == 8) {
		sdkp->WCE = (buffer[offset + 2] & 0x04) != 0;
		sdkp->RCD = (buffer[offset + 2] & 0x01) != 0;
	} else {
		sdkp->WCE = (buffer[offset + 2] & 0x01) == 0;
		sdkp->RCD = 0;
	}
	sdkp->DPOFUA = (data.device_specific & 0x10) != 0;
	if (sdkp->DPOFUA && !sdp->use_10_for_rw) {
		sd_printk(KERN_NOTICE, sdkp, "Uses READ/WRITE(6), disabling FUA\n");
		sdkp->DPOFUA = 0;
	}
	sd_printk(KERN_NOTICE, sdkp, "Write cache: %s, read cache: %s, %s\n", sdkp->WCE ? "enabled" : "disabled",
		  sdkp->RCD ? "disabled" : "enabled",
		  sdkp->DPOFUA ? "supports DPO and FUA" : "doesn't support DPO or FUA");
	return;
bad_sense:
	if (scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x24 && sshdr.ascq == 0)
		sd_printk(KERN_NOTICE, sdkp, "Cache data unavailable\n");
	else
		sd_printk(KERN_ERR, sdkp, "Asking for cache data failed\n");
defaults:
	sd_printk(KERN_DEBUG, sdkp, "Assuming drive cache: write through\n");
	sdkp->WCE = 0;
	sdkp->RCD = 0;
	sdkp->DPOFUA = 0;
}

void sd_read_app_tag_own(struct scsi_disk *sdkp, unsigned char *buffer)
{
	struct scsi_device *sdp = sdkp->device;
	struct scsi_mode_data data;
	struct scsi_sense_hdr sshdr;
	if (sdp->type != TYPE_DISK || !sdkp->protection_type)
		return;
	int res = scsi_mode_sense(sdp, 1, 0x0a, buffer, 36, SD_TIMEOUT, SD_MAX_RETRIES, &data, &sshdr);
	if (!scsi_status_is_good(res) || !data.header_length || data.length < 6) {
		sd_printk(KERN_WARNING, sdkp, "getting Control mode page failed, assume no ATO\n");
		if (scsi_sense_valid(&sshdr))
			sd_print_sense_hdr(sdkp, &sshdr);
		return;
	}
	int offset = data.header_length + data.block_descriptor_length;
	// Only what the 36 bytes read hold: a longer descriptor says nothing.
	if (offset + 5 >= 36) {
		sd_printk(KERN_WARNING, sdkp, "getting Control mode page failed, assume no ATO\n");
		return;
	}
	if ((buffer[offset] & 0x3f) != 0x0a) {
		sd_printk(KERN_ERR, sdkp, "ATO Got wrong page\n");
		return;
	}
	if (buffer[offset + 5] & 0x80)
		sdkp->ATO = 1;
}

int sd_revalidate_disk(struct gendisk *disk)
{
	struct scsi_disk *sdkp = scsi_disk(disk);
	struct scsi_device *sdp = sdkp->device;
	if (hlq(3))
		sd_printk(KERN_INFO, sdkp, "sd_revalidate_disk\n");
	if (!scsi_device_online(sdp))
		return 0;
	auto *buffer = static_cast<unsigned char *>(kmalloc(SD_BUF_SIZE, GFP_KERNEL));
	if (!buffer) {
		sd_printk(KERN_WARNING, sdkp, "sd_revalidate_disk: Memory allocation failure.\n");
		return 0;
	}
	sdp->sector_size = 512;
	sdkp->capacity = 0;
	sdkp->media_present = 1;
	sdkp->write_protect = 0;
	sdkp->WCE = 0;
	sdkp->RCD = 0;
	sdkp->ATO = 0;
	sd_spinup(sdkp);
	if (sdkp->media_present) {
		sd_read_capacity(sdkp, buffer);
		sd_read_write_protect(sdkp, buffer);
		sd_read_cache_type(sdkp, buffer);
		sd_read_app_tag_own(sdkp, buffer);
	}
	unsigned ordered = sdkp->WCE ? (sdkp->DPOFUA ? QUEUE_ORDERED_DRAIN_FUA : QUEUE_ORDERED_DRAIN_FLUSH)
				     : QUEUE_ORDERED_BY_DRAIN;
	(void)blk_queue_ordered(sdkp->device->request_queue, ordered, sd_prepare_flush);
	set_capacity(disk, sdkp->capacity);
	kfree(buffer);
	return 0;
}

// Block operations

int sd_open(struct inode *inode, struct file *filp)
{
	struct gendisk *disk = inode->i_bdev->disk;
	struct scsi_disk *sdkp = scsi_disk_get(disk);
	if (!sdkp)
		return -ENXIO;
	struct scsi_device *sdev = sdkp->device;
	int retval;
	if (hlq(3))
		sd_printk(KERN_INFO, sdkp, "sd_open\n");
	retval = -ENXIO;
	if (!scsi_block_when_processing_errors(sdev))
		goto error_out;
	if (sdev->removable || sdkp->write_protect)
		check_disk_change(inode->i_bdev);
	retval = -ENOMEDIUM;
	if (sdev->removable && !sdkp->media_present && !(filp->f_flags & O_NDELAY))
		goto error_out;
	retval = -EROFS;
	if (sdkp->write_protect && (filp->f_mode & FILE_MODE_WRITE))
		goto error_out;
	retval = -ENXIO;
	if (!scsi_device_online(sdev))
		goto error_out;
	if (!sdkp->openers++ && sdev->removable && scsi_block_when_processing_errors(sdev))
		(void)scsi_set_medium_removal(sdev, 1);
	return 0;
error_out:
	scsi_disk_put(sdkp);
	return retval;
}

int sd_release(struct inode *inode, struct file *filp)
{
	struct scsi_disk *sdkp = scsi_disk(inode->i_bdev->disk);
	struct scsi_device *sdev = sdkp->device;
	if (hlq(3))
		sd_printk(KERN_INFO, sdkp, "sd_release\n");
	if (!--sdkp->openers && sdev->removable && scsi_block_when_processing_errors(sdev))
		(void)scsi_set_medium_removal(sdev, 0);
	scsi_disk_put(sdkp);
	return 0;
}

int sd_get_geometry(struct block_device *bdev, struct hd_geometry *geo)
{
	struct scsi_disk *sdkp = scsi_disk(bdev->disk);
	struct scsi_device *sdp = sdkp->device;
	struct scsi_host *host = sdp->host;
	int diskinfo[3] = {0x40, 0x20, (int)(sdkp->capacity >> 11)};
	if (host->hostt->bios_param)
		host->hostt->bios_param(sdp, bdev, sdkp->capacity, diskinfo);
	else
		scsicam_bios_param(bdev, sdkp->capacity, diskinfo);
	geo->heads = diskinfo[0];
	geo->sectors = diskinfo[1];
	geo->cylinders = diskinfo[2];
	return 0;
}

long sd_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = filp->f_path.dentry->d_inode->i_bdev;
	struct gendisk *disk = bdev->disk;
	struct scsi_device *sdp = scsi_disk(disk)->device;
	void *p = reinterpret_cast<void *>(arg);
	if (scsi_log_field(SCSI_LOG_IOCTL_SHIFT) > 1)
		printk("sd_ioctl: disk=%s, cmd=0x%x\n", disk->name, cmd);
	int error = scsi_nonblockable_ioctl(sdp, cmd, p, filp);
	if (!scsi_block_when_processing_errors(sdp) || error != -ENODEV)
		return error;
	switch (cmd) {
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		return scsi_ioctl(sdp, cmd, p);
	default:
		error = scsi_cmd_ioctl(filp, disk->queue, disk, cmd, arg);
		if (error != -ENOTTY)
			return error;
	}
	return scsi_ioctl(sdp, cmd, p);
}

long sd_compat_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = filp->f_path.dentry->d_inode->i_bdev;
	struct scsi_device *sdev = scsi_disk(bdev->disk)->device;
	if (!scsi_block_when_processing_errors(sdev))
		return -ENODEV;
	if (sdev->host->hostt->compat_ioctl)
		return sdev->host->hostt->compat_ioctl(sdev, cmd, reinterpret_cast<void *>(arg));
	return -ENOIOCTLCMD;
}

void set_media_not_present(struct scsi_disk *sdkp)
{
	sdkp->media_present = 0;
	sdkp->capacity = 0;
	sdkp->device->changed = 1;
}

int sd_media_changed(struct gendisk *disk)
{
	struct scsi_disk *sdkp = scsi_disk(disk);
	struct scsi_device *sdp = sdkp->device;
	if (hlq(3))
		sd_printk(KERN_INFO, sdkp, "sd_media_changed\n");
	if (!sdp->removable)
		return 0;
	int retval;
	if (!scsi_device_online(sdp)) {
		set_media_not_present(sdkp);
		retval = 1;
		goto out;
	}
	{
		struct scsi_sense_hdr sshdr;
		int r = -ENODEV;
		if (scsi_block_when_processing_errors(sdp))
			r = scsi_test_unit_ready(sdp, SD_TIMEOUT, SD_MAX_RETRIES, &sshdr);
		if (r || (scsi_sense_valid(&sshdr) && sshdr.asc == 0x3a)) {
			set_media_not_present(sdkp);
			retval = 1;
			goto out;
		}
		sdkp->media_present = 1;
		retval = sdp->changed;
		sdp->changed = 0;
	}
out:
	if (retval != sdkp->last_media_change)
		sdev_evt_send_simple(sdp, SDEV_EVT_MEDIA_CHANGE, GFP_KERNEL);
	sdkp->last_media_change = retval;
	return retval;
}

const struct block_device_operations sd_block_ops = {
	.open = sd_open,
	.release = sd_release,
	.unlocked_ioctl = sd_ioctl,
	.compat_ioctl = sd_compat_ioctl,
	.media_changed = sd_media_changed,
	.revalidate_disk = sd_revalidate_disk,
	.getgeo = sd_get_geometry,
};

int sd_sync_cache(struct scsi_disk *sdkp)
{
	struct scsi_device *sdp = sdkp->device;
	struct scsi_sense_hdr sshdr;
	if (!scsi_device_online(sdp))
		return -ENODEV;
	int res = 0;
	for (int retries = 3; retries > 0; --retries) {
		unsigned char cmd[10] = {SYNCHRONIZE_CACHE};
		res = scsi_execute_req(sdp, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES);
		if (res == 0)
			break;
	}
	if (res) {
		sd_print_result(sdkp, res);
		if (driver_byte(res) & DRIVER_SENSE)
			sd_print_sense_hdr(sdkp, &sshdr);
		return -EIO;
	}
	return 0;
}

int sd_start_stop(struct scsi_disk *sdkp, int start)
{
	struct scsi_device *sdp = sdkp->device;
	unsigned char cmd[6] = {START_STOP, 0, 0, 0, (unsigned char)(start ? 1 : 0), 0};
	struct scsi_sense_hdr sshdr;
	if (sdp->start_stop_pwr_cond)
		cmd[4] |= start ? 1 << 4 : 3 << 4;
	if (!scsi_device_online(sdp))
		return -ENODEV;
	int res = scsi_execute_req(sdp, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES);
	if (res) {
		sd_printk(KERN_WARNING, sdkp, "START_STOP FAILED\n");
		sd_print_result(sdkp, res);
		if (driver_byte(res) & DRIVER_SENSE)
			sd_print_sense_hdr(sdkp, &sshdr);
	}
	return res;
}

// A restart leaves the disks spinning: the reboot chain says which it is.
bool sd_restarting;
int sd_reboot_event(struct notifier_block *, unsigned long event, void *)
{
	sd_restarting = event == SYS_RESTART;
	return 0;
}
struct notifier_block sd_reboot_notifier = {.notifier_call = sd_reboot_event};

void sd_shutdown(struct device *dev)
{
	struct scsi_disk *sdkp = scsi_disk_get_from_dev(dev);
	if (!sdkp)
		return;
	if (sdkp->WCE) {
		sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
		(void)sd_sync_cache(sdkp);
	}
	if (!sd_restarting && sdkp->device->manage_start_stop) {
		sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
		(void)sd_start_stop(sdkp, 0);
	}
	scsi_disk_put(sdkp);
}

int sd_suspend(struct device *dev, pm_message_t mesg)
{
	struct scsi_disk *sdkp = scsi_disk_get_from_dev(dev);
	int ret = 0;
	if (!sdkp)
		return 0;
	if (sdkp->WCE) {
		sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
		ret = sd_sync_cache(sdkp);
		if (ret)
			goto done;
	}
	if ((mesg.event & 0x6) && sdkp->device->manage_start_stop) {
		sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
		ret = sd_start_stop(sdkp, 0);
	}
done:
	scsi_disk_put(sdkp);
	return ret;
}

int sd_resume(struct device *dev)
{
	struct scsi_disk *sdkp = scsi_disk_get_from_dev(dev);
	int ret = 0;
	if (!sdkp)
		return 0;
	if (sdkp->device->manage_start_stop) {
		sd_printk(KERN_NOTICE, sdkp, "Starting disk\n");
		ret = sd_start_stop(sdkp, 1);
	}
	scsi_disk_put(sdkp);
	return ret;
}

void sd_rescan(struct device *dev)
{
	struct scsi_disk *sdkp = scsi_disk_get_from_dev(dev);
	if (sdkp) {
		sd_revalidate_disk(sdkp->disk);
		scsi_disk_put(sdkp);
	}
}

// Class "scsi_disk"

ssize_t sd_show_cache_type(struct device *dev, struct device_attribute *, char *buf)
{
	struct scsi_disk *sdkp = to_scsi_disk(dev);
	return snprintf(buf, 40, "%s\n", sd_cache_types[sdkp->WCE * 2 + sdkp->RCD]);
}

ssize_t sd_store_cache_type(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct scsi_disk *sdkp = to_scsi_disk(dev);
	struct scsi_device *sdp = sdkp->device;
	if (sdp->type != TYPE_DISK)
		return -EINVAL;
	int ct = -1;
	for (int i = 0; i < (int)ARRAY_SIZE(sd_cache_types); i++) {
		size_t len = strlen(sd_cache_types[i]);
		if (count == len + 1 && !strncmp(sd_cache_types[i], buf, len) && buf[len] == '\n') {
			ct = i;
			break;
		}
	}
	if (ct < 0)
		return -EINVAL;
	unsigned char buffer[64];
	struct scsi_mode_data data;
	struct scsi_sense_hdr sshdr;
	if (scsi_mode_sense(sdp, 0x08, 8, buffer, sizeof(buffer), SD_TIMEOUT, SD_MAX_RETRIES, &data, nullptr))
		return -EINVAL;
	// The page must lie within what was read.
	int offset = data.header_length + data.block_descriptor_length;
	int len = (int)data.length - offset;
	if (len > (int)sizeof(buffer))
		len = sizeof(buffer);
	if (offset + 2 >= (int)sizeof(buffer) || len < 3 || offset + len > (int)sizeof(buffer))
		return -EINVAL;
	unsigned char *page = buffer + offset;
	page[2] &= ~0x05;
	page[2] |= (ct & 2) << 1 | (ct & 1);
	int sp = page[0] & 0x80 ? 1 : 0;
	if (scsi_mode_select(sdp, 1, sp, 8, page, len, SD_TIMEOUT, SD_MAX_RETRIES, &data, &sshdr)) {
		if (scsi_sense_valid(&sshdr))
			sd_print_sense_hdr(sdkp, &sshdr);
		return -EINVAL;
	}
	sd_revalidate_disk(sdkp->disk);
	return count;
}

ssize_t sd_show_fua(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->DPOFUA);
}

ssize_t sd_show_allow_restart(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 40, "%d\n", to_scsi_disk(dev)->device->allow_restart);
}

ssize_t sd_store_allow_restart(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	struct scsi_device *sdp = to_scsi_disk(dev)->device;
	if (sdp->type != TYPE_DISK)
		return -EINVAL;
	sdp->allow_restart = simple_strtoul(buf, nullptr, 10) & 1;
	return count;
}

ssize_t sd_show_manage_start_stop(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->device->manage_start_stop);
}

ssize_t sd_store_manage_start_stop(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	to_scsi_disk(dev)->device->manage_start_stop = simple_strtoul(buf, nullptr, 10) & 1;
	return count;
}

ssize_t sd_show_protection_type(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->protection_type);
}

ssize_t sd_show_app_tag_own(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->ATO);
}

struct device_attribute sd_disk_attrs[] = {
	__ATTR(cache_type, 0644, sd_show_cache_type, sd_store_cache_type),
	__ATTR(FUA, 0444, sd_show_fua, nullptr),
	__ATTR(allow_restart, 0644, sd_show_allow_restart, sd_store_allow_restart),
	__ATTR(manage_start_stop, 0644, sd_show_manage_start_stop, sd_store_manage_start_stop),
	__ATTR(protection_type, 0444, sd_show_protection_type, nullptr),
	__ATTR(app_tag_own, 0444, sd_show_app_tag_own, nullptr),
	__ATTR(nullptr, 0, nullptr, nullptr),
};

void scsi_disk_release(struct device *dev)
{
	struct scsi_disk *sdkp = to_scsi_disk(dev);
	struct gendisk *disk = sdkp->disk;
	spin_lock(&sd_index_lock);
	ida_remove(&sd_index_ids, sdkp->index);
	spin_unlock(&sd_index_lock);
	disk->private_data = nullptr;
	put_disk(disk);
	put_device(&sdkp->device->sdev_gendev);
	kfree(sdkp);
}

struct dev_class sd_disk_class = {
	.name = "scsi_disk",
	.dev_attrs = sd_disk_attrs,
	.dev_release = scsi_disk_release,
};

int sd_probe(struct device *dev);
int sd_remove(struct device *dev);

struct scsi_driver sd_driver = {
	.gendrv =
		{
			.name = "sd",
			.probe = sd_probe,
			.remove = sd_remove,
			.shutdown = sd_shutdown,
			.suspend = sd_suspend,
			.resume = sd_resume,
		},
	.rescan = sd_rescan,
	.done = sd_done,
};

int sd_probe(struct device *dev)
{
	struct scsi_device *sdp = to_scsi_device(dev);
	if (sdp->type != TYPE_DISK && sdp->type != TYPE_MOD && sdp->type != TYPE_RBC)
		return -ENODEV;
	if (hlq(3))
		sdev_printk(KERN_INFO, sdp, "sd_attach\n");
	int error = -ENOMEM;
	auto *sdkp = static_cast<struct scsi_disk *>(kzalloc(sizeof(struct scsi_disk), GFP_KERNEL));
	if (!sdkp)
		return error;
	struct gendisk *gd = alloc_disk(SD_MINORS);
	int index;
	if (!gd)
		goto out_free;
	do {
		if (!ida_pre_get(&sd_index_ids, GFP_KERNEL))
			goto out_put;
		spin_lock(&sd_index_lock);
		error = ida_get_new(&sd_index_ids, &index);
		spin_unlock(&sd_index_lock);
	} while (error == -EAGAIN);
	if (error)
		goto out_put;
	error = -EBUSY;
	if (index >= SD_MAX_DISKS)
		goto out_free_index;
	sdkp->device = sdp;
	sdkp->driver = &sd_driver;
	sdkp->disk = gd;
	sdkp->index = index;
	sdkp->openers = 0;
	sdkp->last_media_change = 1;
	if (!sdp->timeout)
		sdp->timeout = sdp->type == TYPE_MOD ? SD_MOD_TIMEOUT : SD_TIMEOUT;
	device_initialize(&sdkp->dev);
	sdkp->dev.parent = &sdp->sdev_gendev;
	sdkp->dev.cls = &sd_disk_class;
	dev_set_name(&sdkp->dev, "%s", dev_name(&sdp->sdev_gendev));
	if (device_add(&sdkp->dev))
		goto out_free_index;
	get_device(&sdp->sdev_gendev);
	gd->major = sd_major(index);
	gd->minor_base = sd_first_minor(index);
	gd->minors = SD_MINORS;
	gd->ops = &sd_block_ops;
	sd_disk_name(index, gd->name);
	gd->private_data = &sdkp->driver;
	gd->queue = sdp->request_queue;
	sd_revalidate_disk(gd);
	blk_queue_prep_rq(sdp->request_queue, sd_init_command);
	gd->parent_dev = &sdp->sdev_gendev;
	gd->flags = GENHD_FL_DRIVERFS;
	if (sdp->removable)
		gd->flags |= GENHD_FL_REMOVABLE;
	dev_set_drvdata(dev, sdkp);
	add_disk(gd);
	sd_printk(KERN_NOTICE, sdkp, "Attached SCSI %sdisk\n", sdp->removable ? "removable " : "");
	return 0;
out_free_index:
	spin_lock(&sd_index_lock);
	ida_remove(&sd_index_ids, index);
	spin_unlock(&sd_index_lock);
out_put:
	put_disk(gd);
out_free:
	kfree(sdkp);
	return error;
}

int sd_remove(struct device *dev)
{
	auto *sdkp = static_cast<struct scsi_disk *>(dev_get_drvdata(dev));
	device_del(&sdkp->dev);
	del_gendisk(sdkp->disk);
	sd_shutdown(dev);
	mutex_lock(&sd_record_mutex);
	dev_set_drvdata(dev, nullptr);
	put_device(&sdkp->dev);
	mutex_unlock(&sd_record_mutex);
	return 0;
}

int __init init_sd(void)
{
	if (hlq(3))
		printk("init_sd: sd driver entry point\n");
	int majors = 0;
	for (unsigned i = 0; i < SD_MAJORS; i++)
		if (register_blkdev(sd_major(i << 4), "sd") == 0)
			majors++;
	if (!majors)
		return -ENODEV;
	ida_init(&sd_index_ids);
	int err = class_register(&sd_disk_class);
	if (err)
		goto err_out;
	err = scsi_register_driver(&sd_driver.gendrv);
	if (err)
		goto err_out_class;
	if (register_reboot_notifier(&sd_reboot_notifier))
		printk(KERN_WARNING "sd: restarts are not told apart from power-offs\n");
	return 0;
err_out_class:
	class_unregister(&sd_disk_class);
err_out:
	for (unsigned i = 0; i < SD_MAJORS; i++)
		unregister_blkdev(sd_major(i << 4), "sd");
	return err;
}

} // namespace

device_initcall(init_sd);

// Built into the image the driver is never unloaded; this is what an
// unload would run.
extern "C" void exit_sd(void)
{
	if (hlq(3))
		printk("exit_sd: exiting sd driver\n");
	(void)unregister_reboot_notifier(&sd_reboot_notifier);
	driver_unregister(&sd_driver.gendrv);
	class_unregister(&sd_disk_class);
	for (unsigned i = 0; i < SD_MAJORS; i++)
		unregister_blkdev(sd_major(i << 4), "sd");
}

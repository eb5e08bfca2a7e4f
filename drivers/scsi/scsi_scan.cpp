// Scanning: for each channel and target id, INQUIRY on LUN 0, then the
// other LUNs by REPORT LUNS or one by one. Hosts scan synchronously or on
// a thread of their own; asynchronous scans register their units in the
// order the scans were prepared.
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/init.h>
#include <quarn/module.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "scsi_priv.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "scsi_mod."
#include <quarn/moduleparam.h>

namespace {

// A probe gives one of three answers. NO_RESPONSE means no usable device came of it,
// TARGET_PRESENT that the target answered but this LUN gets no device, LUN_PRESENT that a device
// exists. For LUN 0 either of the last two lets a wildcard scan go on to the other LUNs.
constexpr int SCSI_SCAN_NO_RESPONSE = 0;
constexpr int SCSI_SCAN_TARGET_PRESENT = 1;
constexpr int SCSI_SCAN_LUN_PRESENT = 2;

// Exclusive bound for the one by one scan, so 512 ends it after LUN 511. BLIST_SPARSELUN and
// BLIST_FORCELUN put the host's own limit in its place.
unsigned int max_scsi_luns = 512;
// Counts LUN entries, not bytes. The reply also has an 8 byte header, so 511 makes a buffer of
// (511 + 1) * 8 = 4096 bytes.
unsigned int max_scsi_report_luns = 511;
// In seconds. Half a second is added for each INQUIRY, which makes 5.5 seconds with the default.
unsigned int scsi_inq_timeout = 5;
// Only the first four characters are compared, and only "sync" and "none" change anything; any
// other text means threaded scans.
char scsi_scan_type[7] = "async";

// One place in the queue of asynchronous scans. scsi_complete_async_scans() also queues an entry,
// with a null host, just to wait for its turn.
struct async_scan_data {
	struct list_head list;
	struct scsi_host *host;
	// Completed once the entry is at the head of scanning_hosts: at queueing if the list was
	// empty, otherwise by whoever removes the entry before it.
	struct completion prev_finished;
};

// First in, first out: only the entry at the head may register devices, and it stays linked until
// it has done so. async_scan_lock covers the list and is dropped before any wait.
LIST_HEAD(scanning_hosts);
DEFINE_SPINLOCK(async_scan_lock);

#define SCAN_LOG(level, ...) SCSI_LOG(SCSI_LOG_SCAN_SHIFT, level, printk(__VA_ARGS__))

bool scan_mode_is(const char *mode) { return !strncmp(scsi_scan_type, mode, 4); }

// Lets earlier asynchronous scans finish before a direct scan goes on. A host that is itself
// scanning asynchronously must skip the wait: its own entry is in the queue and leaves only after
// this scan, so waiting here would never end.
void scsi_complete_async_scans_for(struct scsi_host *host)
{
	if (!host->async_scan)
		scsi_complete_async_scans();
}

// Makes a fixed-width INQUIRY field printable. Everything from the first NUL on turns into spaces,
// even printable bytes, so 'A' 'B' 0 'C' becomes "AB" and two spaces. No terminator is added.
void sanitize_inquiry_string(unsigned char *s, int len)
{
	bool terminated = false;
	for (; len > 0; --len, ++s) {
		if (*s == 0)
			terminated = true;
		if (terminated || *s < 0x20 || *s > 0x7e)
			*s = ' ';
	}
}

// Sends INQUIRY in up to three passes. Pass 1 asks for a short, widely accepted length; pass 2
// asks for more if the answer or the device flags call for it; pass 3 returns to the first length
// if pass 2 failed. Fills inq_result, *bflags, the device's inquiry_len and the SCSI level of
// device and target, or returns -EIO.
int scsi_probe_lun(struct scsi_device *sdev, unsigned char *inq_result, int result_len, unsigned *bflags)
{
	int first_inquiry_len = sdev->inquiry_len ? sdev->inquiry_len : 36;
	int try_inquiry_len = first_inquiry_len;
	int response_len = 0;
	int pass = 1, result = 0;
	*bflags = 0;
next_pass:
	SCAN_LOG(3, "%s %s: scsi scan: INQUIRY pass %d length %d\n", dev_driver_string(&sdev->sdev_gendev),
		 dev_name(&sdev->sdev_gendev), pass, try_inquiry_len);
	for (int count = 0; count < 3; ++count) {
		unsigned char cmd[6] = {INQUIRY, 0, 0, 0, (unsigned char)try_inquiry_len, 0};
		struct scsi_sense_hdr sshdr;
		// Clearing before each try means that bytes a short transfer doesn't reach read as zero,
		// not as left over from the previous try.
		memset(inq_result, 0, try_inquiry_len);
		result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, inq_result, try_inquiry_len, &sshdr,
					  HZ / 2 + HZ * scsi_inq_timeout, 3);
		SCAN_LOG(3, "scsi scan: INQUIRY %s with code 0x%x\n", result ? "failed" : "successful", result);
		if (result) {
			// Unit attention with 0x28 (medium may have changed) or 0x29 (power on or reset) is a
			// one-time notice that can be expected from a newly found device, so the command is
			// repeated, up to three tries in all. Other errors end the loop.
			if ((driver_byte(result) & DRIVER_SENSE) && scsi_sense_valid(&sshdr) &&
			    sshdr.sense_key == UNIT_ATTENTION && (sshdr.asc == 0x28 || sshdr.asc == 0x29) &&
			    sshdr.ascq == 0)
				continue;
		}
		break;
	}
	if (result == 0) {
		// Vendor, model and revision are cleaned before scsi_devinfo_lookup() gets the first two
		// to find the device's flags.
		sanitize_inquiry_string(&inq_result[8], 8);
		sanitize_inquiry_string(&inq_result[16], 16);
		sanitize_inquiry_string(&inq_result[32], 4);
		// Byte 4 counts the bytes that follow it: 31 means 36 in all, 91 means 96. A total above
		// 255 wouldn't fit the one byte length in the CDB, so the first length is used instead.
		response_len = inq_result[4] + 5;
		if (response_len > 255)
			response_len = first_inquiry_len;
		*bflags = scsi_devinfo_lookup(sdev, (const char *)&inq_result[8], (const char *)&inq_result[16]);
		if (pass == 1) {
			int next;
			// Order of trust for the second length: the device flags, then a length already set in
			// inquiry_len, and last what the device claims.
			if (*bflags & BLIST_INQUIRY_36)
				next = 36;
			else if (*bflags & BLIST_INQUIRY_58)
				next = 58;
			else if (sdev->inquiry_len)
				next = sdev->inquiry_len;
			else
				next = response_len;
			if (next > result_len)
				next = result_len;
			// Only a longer request is worth another pass. With a first length of 36, a claim of
			// 96 leads to pass 2, while BLIST_INQUIRY_36 ends the probe here.
			if (next > try_inquiry_len) {
				try_inquiry_len = next;
				pass = 2;
				goto next_pass;
			}
		}
	} else if (pass == 2) {
		printk(KERN_INFO "scsi scan: %d byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n",
		       try_inquiry_len);
		// The failed pass cleared the buffer, so the short INQUIRY has to be sent again to get its
		// data back.
		try_inquiry_len = first_inquiry_len;
		pass = 3;
		goto next_pass;
	}
	if (result)
		return -EIO;
	// Bytes count as valid only if they were both asked for and claimed. The floor of 36 is there
	// because the revision field ends at byte 35 and later code reads all three name fields.
	sdev->inquiry_len = try_inquiry_len < response_len ? try_inquiry_len : response_len;
	if (sdev->inquiry_len < 36) {
		printk(KERN_INFO "scsi scan: INQUIRY result too short (%d), using 36\n", sdev->inquiry_len);
		sdev->inquiry_len = 36;
	}
	// The stored level is one above the ANSI version from 2 up, so 2 becomes 3 and 5 becomes 6.
	// That frees the value 2 for version 1 devices with response format 1, the ones logged as CCS.
	sdev->scsi_level = inq_result[2] & 0x07;
	if (sdev->scsi_level >= 2 || (sdev->scsi_level == 1 && (inq_result[3] & 0x0f) == 1))
		sdev->scsi_level++;
	sdev->target->scsi_level = sdev->scsi_level;
	return 0;
}

// Turns the INQUIRY data and flags into device settings, sets the device running and lets the host
// driver configure it. Any failure returns SCSI_SCAN_NO_RESPONSE, on which the caller destroys the
// device.
int scsi_add_lun(struct scsi_device *sdev, unsigned char *inq_result, unsigned *bflags, int async)
{
	unsigned len = sdev->inquiry_len > 36 ? sdev->inquiry_len : 36;
	sdev->inquiry = static_cast<unsigned char *>(kmalloc(len, GFP_ATOMIC));
	if (sdev->inquiry)
		memcpy(sdev->inquiry, inq_result, len);
	if (!sdev->inquiry)
		return SCSI_SCAN_NO_RESPONSE;
	// These point into the kept copy and live as long as it does. They have no terminator, hence
	// the widths 8, 16 and 4 when they are printed.
	sdev->vendor = (char *)(sdev->inquiry + 8);
	sdev->model = (char *)(sdev->inquiry + 16);
	sdev->rev = (char *)(sdev->inquiry + 32);
	if (*bflags & BLIST_ISROM) {
		sdev->type = TYPE_ROM;
		sdev->removable = 1;
	} else {
		sdev->type = inq_result[0] & 0x1f;
		sdev->removable = (inq_result[1] & 0x80) >> 7;
	}
	switch (sdev->type) {
	case 0x00: case 0x01: case 0x02: case 0x03: case 0x06: case 0x07:
	case 0x08: case 0x09: case 0x0c: case 0x0d: case 0x0e:
		sdev->writeable = 1;
		break;
	case 0x04:
	case 0x05:
		sdev->writeable = 0;
		break;
	// An unknown type is still added; writeable keeps the value it had before.
	default:
		printk(KERN_INFO "scsi: unknown device type %d\n", sdev->type);
	}
	if ((sdev->type == TYPE_RBC || sdev->type == TYPE_ROM) && !(*bflags & BLIST_REPORTLUN2))
		*bflags |= BLIST_NOREPORTLUN;
	sdev->peripheral_qualifier = (inq_result[0] >> 5) & 7;
	sdev->lockable = sdev->removable;
	// Believed only when the response data format is 2.
	sdev->soft_reset = (inq_result[7] & 1) && ((inq_result[3] & 7) == 2);
	// Byte 56 is looked at only if the INQUIRY data really reaches it.
	if (sdev->scsi_level >= SCSI_3 || (sdev->inquiry_len > 56 && (inq_result[56] & 0x04)))
		sdev->ppr = 1;
	if (inq_result[7] & 0x60)
		sdev->wdtr = 1;
	if (inq_result[7] & 0x10)
		sdev->sdtr = 1;
	sdev_printk(KERN_NOTICE, sdev, "%s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", scsi_device_type(sdev->type), sdev->vendor,
		    sdev->model, sdev->rev, sdev->peripheral_qualifier, inq_result[2] & 0x07,
		    (inq_result[3] & 0x0f) == 1 ? " CCS" : "");
	if (sdev->scsi_level >= SCSI_2 && (inq_result[7] & 2) && !(*bflags & BLIST_NOTQ))
		sdev->tagged_supported = 1;
	if (!(*bflags & BLIST_SLOW_HANDSHAKE))
		sdev->slow_handshake = 0;
	if (*bflags & BLIST_NO_ULD_ATTACH)
		sdev->no_uld_attach = 1;
	if (*bflags & BLIST_SELECT_NO_ATN)
		sdev->select_no_atn = 1;
	if (*bflags & BLIST_MAX_512)
		blk_queue_max_sectors(sdev->request_queue, 512);
	if (*bflags & BLIST_NOSTARTONADD)
		sdev->no_start_on_add = 1;
	if (*bflags & BLIST_SINGLELUN)
		scsi_target(sdev)->single_lun = 1;
	sdev->use_10_for_rw = 1;
	if (*bflags & BLIST_MS_SKIP_PAGE_08)
		sdev->skip_ms_page_8 = 1;
	if (*bflags & BLIST_MS_SKIP_PAGE_3F)
		sdev->skip_ms_page_3f = 1;
	if (*bflags & BLIST_USE_10_BYTE_MS)
		sdev->use_10_for_ms = 1;
	// Must come before the device is registered: scsi_finish_async_scan() picks up devices that
	// are running but not yet registered.
	if (scsi_device_set_state(sdev, SDEV_RUNNING))
		return SCSI_SCAN_NO_RESPONSE;
	if (*bflags & BLIST_MS_192_BYTES_FOR_3F)
		sdev->use_192_bytes_for_3f = 1;
	// Comes after lockable was copied from removable, so the flag has the last word.
	if (*bflags & BLIST_NOT_LOCKABLE)
		sdev->lockable = 0;
	if (*bflags & BLIST_RETRY_HWERROR)
		sdev->retry_hwerror = 1;
	if (sdev->host->hostt->slave_configure) {
		int ret = sdev->host->hostt->slave_configure(sdev);
		// The driver can refuse a device quietly with -ENXIO; any other error is logged too. Both
		// drop the device.
		if (ret) {
			if (ret != -ENXIO)
				sdev_printk(KERN_ERR, sdev, "failed to configure device\n");
			return SCSI_SCAN_NO_RESPONSE;
		}
	}
	// In an asynchronous scan registration is left to scsi_finish_async_scan(), which keeps the
	// order between hosts.
	if (!async && scsi_sdev_sysfs_add(sdev))
		return SCSI_SCAN_NO_RESPONSE;
	return SCSI_SCAN_LUN_PRESENT;
}

// Probes one LUN and adds a device for it. On SCSI_SCAN_LUN_PRESENT a caller that passed sdevp
// gets the device with a reference it must drop; on any other result *sdevp is untouched. The
// callers here hold the host's scan_mutex.
int scsi_probe_and_add_lun(struct scsi_target *starget, unsigned lun, unsigned *bflagsp, struct scsi_device **sdevp,
			   int rescan, void *hostdata)
{
	struct scsi_host *host = dev_to_shost(starget->dev.parent);
	unsigned bflags = 0;
	int res = SCSI_SCAN_NO_RESPONSE;
	unsigned char *result;
	struct scsi_device *sdev = scsi_device_lookup_by_target(starget, lun);
	if (sdev) {
		if (rescan || sdev->state != SDEV_CREATED) {
			SCAN_LOG(3, "scsi scan: device exists on %s\n", dev_name(&sdev->sdev_gendev));
			if (sdevp)
				*sdevp = sdev;
			else
				scsi_device_put(sdev);
			if (bflagsp)
				*bflagsp = scsi_devinfo_lookup(sdev, sdev->vendor, sdev->model);
			return SCSI_SCAN_LUN_PRESENT;
		}
		scsi_device_put(sdev);
	} else {
		sdev = scsi_alloc_sdev(starget, lun, hostdata);
	}
	if (!sdev)
		return SCSI_SCAN_NO_RESPONSE;
	// Hosts limited to ISA DMA need the buffer in low memory, since the INQUIRY data is
	// transferred straight into it.
	result = static_cast<unsigned char *>(kmalloc(256, GFP_ATOMIC | (host->unchecked_isa_dma ? __GFP_DMA : 0)));
	if (!result)
		goto out_free_sdev;
	if (scsi_probe_lun(sdev, result, 256, &bflags))
		goto out_free_result;
	if (bflagsp)
		*bflagsp = bflags;
	// Qualifier 3 says the target can't support a device at this LUN. The target itself did
	// answer, so its other LUNs are still worth a look.
	if (((result[0] >> 5) == 3) && !(bflags & BLIST_ATTACH_PQ3)) {
		SCAN_LOG(2, "%s %s: scsi scan: peripheral qualifier of 3, device not added\n",
			 dev_driver_string(&sdev->sdev_gendev), dev_name(&sdev->sdev_gendev));
		if (lun == 0 && scsi_log_field(SCSI_LOG_SCAN_SHIFT) > 1) {
			unsigned char vend[9], mod[17];
			// Keeps bytes the device never claimed out of the hint. With a claimed total of 20,
			// the vendor gets its full 8 bytes and the model 20 - 16 = 4.
			int limit = result[4] + 5;
			int vl = 8, ml = 16;
			if (limit < 16)
				vl = limit > 8 ? limit - 8 : 0;
			if (limit < 32)
				ml = limit > 16 ? limit - 16 : 0;
			memcpy(vend, result + 8, vl);
			vend[vl] = 0;
			memcpy(mod, result + 16, ml);
			mod[ml] = 0;
			while (vl && vend[vl - 1] <= ' ')
				vend[--vl] = 0;
			while (ml && mod[ml - 1] <= ' ')
				mod[--ml] = 0;
			sdev_printk(KERN_INFO, sdev,
				    "scsi scan: consider passing scsi_mod.dev_flags=%s:%s:0x240 or 0x1000240\n", vend, mod);
		}
		res = SCSI_SCAN_TARGET_PRESENT;
		goto out_free_result;
	}
	// Type 0x1f means no known device type. It rules the LUN out when the qualifier is 1, or with
	// any qualifier on targets marked type_1f_means_no_lun.
	if (((result[0] & 0x1f) == 0x1f && (result[0] >> 5) == 1) ||
	    ((result[0] & 0x1f) == 0x1f && starget->type_1f_means_no_lun)) {
		// LUNs 0xc100 to 0xc1ff are the well known logical units, which are added in spite of such
		// an answer.
		if ((lun & 0xff00) != 0xc100) {
			SCAN_LOG(3, "scsi scan: peripheral device type of 31, no device added\n");
			res = SCSI_SCAN_TARGET_PRESENT;
			goto out_free_result;
		}
	}
	res = scsi_add_lun(sdev, result, &bflags, host->async_scan);
	if (res == SCSI_SCAN_LUN_PRESENT && (bflags & BLIST_UNLOCK_KEY)) {
		sdev->lockable = 0;
		printk(KERN_NOTICE "scsi: unlocking floptical drive\n");
		unsigned char cmd[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
		(void)scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, result, 0x2a, nullptr, 2 * HZ, 3);
	}
out_free_result:
	kfree(result);
out_free_sdev:
	// Shared exit. res still holds NO_RESPONSE when the allocation or the probe failed, so every
	// path that didn't add a LUN destroys the device here.
	if (res == SCSI_SCAN_LUN_PRESENT) {
		if (sdevp) {
			if (scsi_device_get(sdev) == 0) {
				*sdevp = sdev;
			} else {
				// The device was already added, so it has to be removed in full, not just
				// destroyed, when no reference can be had for the caller.
				scsi_remove_device_locked(sdev);
				res = SCSI_SCAN_NO_RESPONSE;
			}
		}
	} else {
		scsi_destroy_sdev(sdev);
	}
	return res;
}

// Fallback when REPORT LUNS can't be used: tries LUN 1 upwards and stops at the first one without
// a device, unless the target is flagged as having gaps.
void scsi_sequential_lun_scan(struct scsi_target *starget, unsigned bflags, int scsi_level, int rescan)
{
	struct scsi_host *host = dev_to_shost(starget->dev.parent);
	SCAN_LOG(3, "scsi scan: Sequential scan of%s\n", dev_name(&starget->dev));
	unsigned max_dev_lun = max_scsi_luns < host->max_lun ? max_scsi_luns : host->max_lun;
	bool sparse = false;
	if (bflags & BLIST_SPARSELUN) {
		max_dev_lun = host->max_lun;
		sparse = true;
	}
	if (bflags & BLIST_FORCELUN)
		max_dev_lun = host->max_lun;
	// The caps come after the flags that raise the limit, so they win: BLIST_MAX5LUN leaves LUNs 0
	// to 4, and below SCSI_3 without BLIST_LARGELUN it is LUNs 0 to 7.
	if ((bflags & BLIST_MAX5LUN) && max_dev_lun > 5)
		max_dev_lun = 5;
	if (!(bflags & BLIST_LARGELUN) && scsi_level < SCSI_3 && max_dev_lun > 8)
		max_dev_lun = 8;
	for (unsigned lun = 1; lun < max_dev_lun; ++lun)
		if (scsi_probe_and_add_lun(starget, lun, nullptr, nullptr, rescan, nullptr) != SCSI_SCAN_LUN_PRESENT &&
		    !sparse)
			return;
}

// Returns 1 if the caller should try the LUNs one by one, 0 if the target is done with. Running
// out of memory also gives 0, so no sequential scan follows it.
int scsi_report_lun_scan(struct scsi_target *starget, unsigned bflags, int rescan)
{
	struct scsi_host *host = dev_to_shost(starget->dev.parent);
	if (bflags & BLIST_NOREPORTLUN)
		return 1;
	if (starget->scsi_level < SCSI_2 && starget->scsi_level != SCSI_UNKNOWN)
		return 1;
	// Below SCSI_3 the command is sent only if the target is flagged as handling it and the host
	// can address more than 8 LUNs.
	if (starget->scsi_level < SCSI_3 && (!(bflags & BLIST_REPORTLUN2) || host->max_lun <= 8))
		return 1;
	if (bflags & BLIST_NOLUN)
		return 0;
	struct scsi_device *sdev = scsi_device_lookup_by_target(starget, 0);
	// REPORT LUNS needs a device to be sent through. If LUN 0 has none, a temporary one is made;
	// it stays in SDEV_CREATED unless the scan below finds a real LUN 0.
	if (!sdev) {
		sdev = scsi_alloc_sdev(starget, 0, nullptr);
		if (!sdev)
			return 0;
		if (scsi_device_get(sdev)) {
			scsi_destroy_sdev(sdev);
			return 0;
		}
	}
	char devname[64];
	snprintf(devname, sizeof(devname), "host %d channel %d id %d", host->host_no, sdev->channel, sdev->id);
	unsigned length = (max_scsi_report_luns + 1) * 8;
	int ret = 0, result = 0;
	auto *lun_data = static_cast<unsigned char *>(
		kmalloc(length, GFP_ATOMIC | (host->unchecked_isa_dma ? __GFP_DMA : 0)));
	if (!lun_data) {
		printk(KERN_ERR "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
		       "scsi_report_lun_scan");
		goto out;
	}
	{
		unsigned char cmd[12] = {REPORT_LUNS};
		// Allocation length, big-endian in bytes 6 to 9; 4096 is sent as 00 00 10 00.
		cmd[6] = length >> 24;
		cmd[7] = length >> 16;
		cmd[8] = length >> 8;
		cmd[9] = length;
		for (int retries = 0; retries < 3; retries++) {
			struct scsi_sense_hdr sshdr;
			SCAN_LOG(3, "scsi scan: Sending REPORT LUNS to %s (try %d)\n", devname, retries);
			result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, lun_data, length, &sshdr, 6 * HZ, 3);
			SCAN_LOG(3, "scsi scan: REPORT LUNS %s (try %d) result 0x%x\n", result ? "failed" : "successful",
				 retries, result);
			if (result == 0)
				break;
			// Unit attention, or a failure without valid sense, is worth another try. Any other
			// sense key is taken as a real refusal.
			if (scsi_sense_valid(&sshdr) && sshdr.sense_key != UNIT_ATTENTION)
				break;
		}
	}
	if (result) {
		ret = 1;
		goto out_free;
	}
	{
		// The header gives the list length in bytes, without the header itself: 24 means three
		// LUNs.
		unsigned list_len = (u32)lun_data[0] << 24 | lun_data[1] << 16 | lun_data[2] << 8 | lun_data[3];
		unsigned num_luns = list_len / 8;
		if (num_luns > max_scsi_report_luns) {
			printk(KERN_WARNING "scsi: On %s only %d (max_scsi_report_luns) of %d luns reported, try increasing "
			       "max_scsi_report_luns.\n",
			       devname, max_scsi_report_luns, num_luns);
			num_luns = max_scsi_report_luns;
		}
		SCAN_LOG(3, "%s %s: scsi scan: REPORT LUN scan\n", dev_driver_string(&sdev->sdev_gendev),
			 dev_name(&sdev->sdev_gendev));
		// Starts at 1 because slot 0 of the buffer is the header.
		for (unsigned i = 1; i <= num_luns; i++) {
			const unsigned char *lunp = lun_data + 8 * i;
			unsigned lun = scsilun_to_int(lunp);
			// LUN numbers are held in 32 bits, and scsilun_to_int() reads only the first four
			// bytes. An entry that uses the last four would be cut down to a different LUN, so it
			// is skipped.
			if (lunp[4] | lunp[5] | lunp[6] | lunp[7]) {
				char hex[17];
				for (int k = 0; k < 8; k++)
					snprintf(hex + 2 * k, 3, "%02x", lunp[k]);
				printk(KERN_WARNING "scsi: %s lun 0x%s has a LUN larger than currently supported.\n", devname, hex);
			} else if (lun > host->max_lun) {
				printk(KERN_WARNING "scsi: %s lun%d has a LUN larger than allowed by the host adapter\n", devname, lun);
			} else if (scsi_probe_and_add_lun(starget, lun, nullptr, nullptr, rescan, nullptr) ==
				   SCSI_SCAN_NO_RESPONSE) {
				sdev_printk(KERN_ERR, sdev, "Unexpected response from lun %d while scanning, scan aborted\n", lun);
				break;
			}
		}
	}
out_free:
	kfree(lun_data);
out:
	scsi_device_put(sdev);
	if (sdev->state == SDEV_CREATED)
		scsi_destroy_sdev(sdev);
	return ret;
}

// Scans one LUN, or the whole target if lun is SCAN_WILD_CARD. Runs under the host's scan_mutex,
// taken by the entry points.
void __scsi_scan_target(struct device *parent, unsigned channel, unsigned id, unsigned lun, int rescan)
{
	struct scsi_host *host = dev_to_shost(parent);
	// The host's own id on the bus is not a target.
	if (host->own_id == (int)id)
		return;
	struct scsi_target *starget = scsi_alloc_target(parent, channel, id);
	if (!starget)
		return;
	if (lun != SCAN_WILD_CARD) {
		scsi_probe_and_add_lun(starget, lun, nullptr, nullptr, rescan, nullptr);
	} else {
		unsigned bflags = 0;
		int res = scsi_probe_and_add_lun(starget, 0, &bflags, nullptr, rescan, nullptr);
		// If LUN 0 gives no answer at all, the target is taken as absent and its other LUNs are
		// not tried.
		if (res == SCSI_SCAN_LUN_PRESENT || res == SCSI_SCAN_TARGET_PRESENT)
			if (scsi_report_lun_scan(starget, bflags, rescan) != 0)
				scsi_sequential_lun_scan(starget, bflags, starget->scsi_level, rescan);
	}
	scsi_target_put_ref(starget);
	put_device(&starget->dev);
}

void scsi_scan_channel(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun, int rescan)
{
	if (id != SCAN_WILD_CARD) {
		__scsi_scan_target(&host->shost_gendev, channel, id, lun, rescan);
		return;
	}
	for (unsigned order_id = 0; order_id < host->max_id; ++order_id) {
		// With max_id 8 the reverse order runs from 7 down to 0.
		unsigned i = host->reverse_ordering ? host->max_id - order_id - 1 : order_id;
		__scsi_scan_target(&host->shost_gendev, channel, i, lun, rescan);
	}
}

// Queues the host for an asynchronous scan. Null means that the caller must scan synchronously: by
// setting, because a scan is already pending, or for lack of memory or a host reference.
struct async_scan_data *scsi_prep_async_scan(struct scsi_host *host)
{
	if (scan_mode_is("sync"))
		return nullptr;
	if (host->async_scan) {
		printk("%s called twice for host %d", "scsi_prep_async_scan", host->host_no);
		dump_stack();
		return nullptr;
	}
	auto *data = static_cast<struct async_scan_data *>(kmalloc(sizeof(struct async_scan_data), GFP_KERNEL));
	if (!data)
		return nullptr;
	// Keeps the host alive for the scanning thread; scsi_finish_async_scan() drops it.
	data->host = scsi_host_get(host);
	if (!data->host) {
		kfree(data);
		return nullptr;
	}
	init_completion(&data->prev_finished);
	mutex_lock(&host->scan_mutex);
	{
		irqsave_guard g(*host->host_lock);
		host->async_scan = 1;
	}
	mutex_unlock(&host->scan_mutex);
	spin_lock(&async_scan_lock);
	// Nobody is ahead, so nobody would ever signal this entry. The test and the insertion share
	// one hold of the lock, or the previous head could leave between them.
	if (list_empty(&scanning_hosts))
		complete(&data->prev_finished);
	list_add_tail(&data->list, &scanning_hosts);
	spin_unlock(&async_scan_lock);
	return data;
}

// Waits its turn, registers the devices found, hands the turn on, and frees data along with the
// host reference. data is gone when it returns normally.
void scsi_finish_async_scan(struct async_scan_data *data)
{
	struct scsi_host *host = data->host;
	mutex_lock(&host->scan_mutex);
	if (!host->async_scan) {
		printk("%s called twice for host %d", "scsi_finish_async_scan", host->host_no);
		dump_stack();
		mutex_unlock(&host->scan_mutex);
		return;
	}
	// scan_mutex stays held during the wait, so no other scan of this host gets in before its
	// devices are registered.
	wait_for_completion(&data->prev_finished);
	struct scsi_device *sdev;
	shost_for_each_device(sdev, host) {
		if (sdev->state == SDEV_RUNNING && !device_is_registered(&sdev->sdev_gendev)) {
			// If the host is no longer running, or registration fails, the device is taken down
			// rather than left half set up.
			if (host->state != SHOST_RUNNING || scsi_sdev_sysfs_add(sdev) != 0)
				scsi_remove_device_locked(sdev);
		}
	}
	{
		irqsave_guard g(*host->host_lock);
		host->async_scan = 0;
	}
	mutex_unlock(&host->scan_mutex);
	spin_lock(&async_scan_lock);
	// Only now does the next host get its turn. Signalling it before the loop above would let the
	// two hosts' devices mix.
	list_del(&data->list);
	if (!list_empty(&scanning_hosts)) {
		auto *next = list_entry(scanning_hosts.next, struct async_scan_data, list);
		complete(&next->prev_finished);
	}
	spin_unlock(&async_scan_lock);
	scsi_host_put(host);
	kfree(data);
}

// A host driver with scan_finished finds its devices itself: it is started once, if it has a
// scan_start, then polled every 10 ms with the time passed in jiffies.
void do_scsi_scan_host(struct scsi_host *host)
{
	if (host->hostt->scan_finished) {
		unsigned long start = jiffies;
		if (host->hostt->scan_start)
			host->hostt->scan_start(host);
		while (!host->hostt->scan_finished(host, jiffies - start))
			msleep(10);
	} else {
		(void)scsi_scan_host_selected(host, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD, 0);
	}
}

int do_scan_async(void *arg)
{
	auto *data = static_cast<struct async_scan_data *>(arg);
	do_scsi_scan_host(data->host);
	scsi_finish_async_scan(data);
	return 0;
}

} // namespace

module_param_named(max_luns, max_scsi_luns, uint, 0644);
module_param_named(max_report_luns, max_scsi_report_luns, uint, 0644);
module_param_named(inq_timeout, scsi_inq_timeout, uint, 0644);
module_param_string(scan, scsi_scan_type, sizeof(scsi_scan_type), 0444);

extern "C" int scsi_scan_mode_none(void) { return scan_mode_is("none"); }

// Stores the number as 16-bit levels, lowest first, each one big-endian: 0x00020001 becomes 00 01
// 00 02 00 00 00 00.
extern "C" void int_to_scsilun(unsigned lun, unsigned char scsilun[8])
{
	memset(scsilun, 0, 8);
	for (int i = 0; i < 8 && lun; i += 2) {
		scsilun[i] = (lun >> 8) & 0xff;
		scsilun[i + 1] = lun & 0xff;
		lun >>= 16;
	}
}

// Reverse of int_to_scsilun() for the first two levels: 00 01 00 02 gives 0x00020001. Bytes 4 to 7
// are ignored, so a caller that cares must check them.
extern "C" unsigned scsilun_to_int(const unsigned char scsilun[8])
{
	unsigned lun = 0;
	for (int i = 0; i < 4; i += 2)
		lun |= ((scsilun[i] << 8) | scsilun[i + 1]) << (i * 8);
	return lun;
}

// Waits for the scans queued so far by joining the queue behind them. Scans queued later wait
// behind this entry in turn.
extern "C" int scsi_complete_async_scans(void)
{
	spin_lock(&async_scan_lock);
	bool none = list_empty(&scanning_hosts);
	spin_unlock(&async_scan_lock);
	if (none)
		return 0;
	struct async_scan_data *data;
	// Giving up would let the caller carry on before the scans are done, so it sleeps and tries
	// again until there is memory.
	while (!(data = static_cast<struct async_scan_data *>(kmalloc(sizeof(*data), GFP_KERNEL))))
		msleep(1);
	data->host = nullptr;
	init_completion(&data->prev_finished);
	spin_lock(&async_scan_lock);
	// The queue may have emptied during the allocation. An entry added to an empty list here would
	// never be signalled.
	if (list_empty(&scanning_hosts)) {
		spin_unlock(&async_scan_lock);
		kfree(data);
		return 0;
	}
	list_add_tail(&data->list, &scanning_hosts);
	spin_unlock(&async_scan_lock);
	printk(KERN_INFO "scsi: waiting for bus probes to complete ...\n");
	wait_for_completion(&data->prev_finished);
	spin_lock(&async_scan_lock);
	list_del(&data->list);
	// This entry held the head of the queue, so it must pass the turn on just as a real scan does.
	if (!list_empty(&scanning_hosts)) {
		auto *next = list_entry(scanning_hosts.next, struct async_scan_data, list);
		complete(&next->prev_finished);
	}
	spin_unlock(&async_scan_lock);
	kfree(data);
	return 0;
}
// Holds up late boot until the scans already queued have registered their devices.
late_initcall(scsi_complete_async_scans);

extern "C" int scsi_scan_host_selected(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun,
				       int rescan)
{
	SCAN_LOG(3, "%s %s: %s: <%u:%u:%u>\n", dev_driver_string(&host->shost_gendev), dev_name(&host->shost_gendev),
		 "scsi_scan_host_selected", channel, id, lun);
	// The bounds differ: max_channel and max_lun are themselves allowed, max_id is not. With
	// max_id 16, id 15 is the last one accepted.
	if ((channel != SCAN_WILD_CARD && channel > host->max_channel) ||
	    (id != SCAN_WILD_CARD && id >= host->max_id) || (lun != SCAN_WILD_CARD && lun > host->max_lun))
		return -EINVAL;
	mutex_lock(&host->scan_mutex);
	scsi_complete_async_scans_for(host);
	// Checked under scan_mutex. A host that isn't running is skipped without an error, so 0
	// doesn't mean that anything was scanned.
	if (host->state == SHOST_RUNNING) {
		if (channel == SCAN_WILD_CARD)
			for (channel = 0; channel <= host->max_channel; channel++)
				scsi_scan_channel(host, channel, id, lun, rescan);
		else
			scsi_scan_channel(host, channel, id, lun, rescan);
	}
	mutex_unlock(&host->scan_mutex);
	return 0;
}

extern "C" void scsi_scan_target(struct device *parent, unsigned channel, unsigned id, unsigned lun, int rescan)
{
	struct scsi_host *host = dev_to_shost(parent);
	if (scan_mode_is("none"))
		return;
	mutex_lock(&host->scan_mutex);
	scsi_complete_async_scans_for(host);
	if (host->state == SHOST_RUNNING)
		__scsi_scan_target(parent, channel, id, lun, rescan);
	mutex_unlock(&host->scan_mutex);
}

// Adds or finds one device and returns it with a reference, or an ERR_PTR. It probes with rescan
// set, so an existing device is simply returned.
extern "C" struct scsi_device *__scsi_add_device(struct scsi_host *host, unsigned channel, unsigned id,
						 unsigned lun, void *hostdata)
{
	// Stays in place if the host isn't running or the probe finds no device, as sdev is written
	// only on success.
	struct scsi_device *sdev = static_cast<struct scsi_device *>(ERR_PTR(-ENODEV));
	if (scan_mode_is("none"))
		return sdev;
	struct scsi_target *starget = scsi_alloc_target(&host->shost_gendev, channel, id);
	if (!starget)
		return static_cast<struct scsi_device *>(ERR_PTR(-ENOMEM));
	mutex_lock(&host->scan_mutex);
	scsi_complete_async_scans_for(host);
	if (host->state == SHOST_RUNNING)
		scsi_probe_and_add_lun(starget, lun, nullptr, &sdev, 1, hostdata);
	mutex_unlock(&host->scan_mutex);
	scsi_target_put_ref(starget);
	put_device(&starget->dev);
	return sdev;
}

extern "C" int scsi_add_device(struct scsi_host *host, unsigned channel, unsigned id, unsigned lun)
{
	struct scsi_device *sdev = __scsi_add_device(host, channel, id, lun, nullptr);
	if (IS_ERR(sdev))
		return PTR_ERR(sdev);
	scsi_device_put(sdev);
	return 0;
}

extern "C" void scsi_rescan_device(struct device *dev)
{
	if (!dev->driver)
		return;
	struct module *owner = dev->driver->owner;
	// Pins the driver's module so that it can't be unloaded during its rescan callback.
	if (owner && !try_module_get(owner))
		return;
	struct scsi_driver *drv = to_scsi_driver(dev->driver);
	if (drv->rescan)
		drv->rescan(dev);
	if (owner)
		module_put(owner);
}

extern "C" void scsi_scan_host(struct scsi_host *host)
{
	if (scan_mode_is("none"))
		return;
	struct async_scan_data *data = scsi_prep_async_scan(host);
	if (!data) {
		do_scsi_scan_host(host);
		return;
	}
	struct task_struct *p = kthread_run(do_scan_async, data, "scsi_scan_%d", host->host_no);
	// Without a thread the scan runs right here. It can't be dropped, because the queued entry
	// would block every later one.
	if (IS_ERR(p))
		do_scan_async(data);
}

// Makes a device that stands for the host adapter itself, at its own id, without an INQUIRY. Null
// if the host isn't running or memory is short; scsi_free_host_dev() undoes it.
extern "C" struct scsi_device *scsi_get_host_dev(struct scsi_host *host)
{
	struct scsi_device *sdev = nullptr;
	mutex_lock(&host->scan_mutex);
	if (host->state == SHOST_RUNNING) {
		struct scsi_target *starget = scsi_alloc_target(&host->shost_gendev, 0, host->own_id);
		if (starget) {
			sdev = scsi_alloc_sdev(starget, 0, nullptr);
			if (sdev) {
				// The device keeps a target reference of its own, as the one from
				// scsi_alloc_target() is dropped below.
				sdev->sdev_gendev.parent = get_device(&starget->dev);
				sdev->slow_handshake = 0;
			} else {
				scsi_target_put_ref(starget);
			}
			put_device(&starget->dev);
		}
	}
	mutex_unlock(&host->scan_mutex);
	return sdev;
}

extern "C" void scsi_free_host_dev(struct scsi_device *sdev)
{
	BUG_ON((int)sdev->id != sdev->host->own_id);
	scsi_destroy_sdev(sdev);
}

// The SCSI side of the driver: the host template, command queueing,
// abort and resets, the hooks that tune each unit for what USB devices
// get wrong, the /proc text and the "max_sectors" attribute.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>

#include "usb_storage.h"

// Passes one SCSI command at a time to the transport side: queueing parks it in us->srb and
// signals cmnd_ready, and an abort waits on notify before it reports success. The host lock guards
// us->srb and the state bits that an abort tests. Unit setup has two steps, slave_alloc for the
// INQUIRY length and buffer alignment, then slave_configure for what depends on the unit's type
// and SCSI level. The template at the end hands the hooks to the SCSI core.
extern "C" const char *usb_stor_host_info(struct scsi_host *)
{
	return "SCSI emulation for USB Mass Storage devices";
}

// Called with the host lock held.
extern "C" int usb_stor_queuecommand(struct scsi_command *srb, void (*done)(struct scsi_command *))
{
	struct usb_stor_device *us = host_to_us(srb->device->host);
	// There is a single slot, in step with can_queue = 1 in the template. A command that finds it
	// taken is refused without calling done, so the one in the slot is never overwritten.
	if (us->srb) {
		printk(KERN_ERR "usb-storage: Error in %s: us->srb = %p\n", "queuecommand", us->srb);
		return SCSI_MLQUEUE_HOST_BUSY;
	}
	if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags)) {
		// The host byte of result starts at bit 16. The command ends here through done, so the
		// return is 0: a busy code on top would have a finished command queued again.
		srb->result = DID_NO_CONNECT << 16;
		done(srb);
		return 0;
	}
	// The callback and the slot must both be set before complete() lets the waiting side run.
	srb->scsi_done = done;
	us->srb = srb;
	complete(&us->cmnd_ready);
	return 0;
}

extern "C" int usb_stor_abort(struct scsi_command *srb)
{
	struct scsi_host *host = srb->device->host;
	struct usb_stor_device *us = host_to_us(host);
	spin_lock_irq(host->host_lock);
	// Tested under the lock, as the command may be ending at this moment. If it is not in the slot
	// there is nothing to stop, and a wait on notify might not end.
	if (us->srb != srb) {
		spin_unlock_irq(host->host_lock);
		return FAILED;
	}
	// During a reset the command is ended by the reset itself.
	set_bit(US_FLIDX_TIMED_OUT, &us->dflags);
	if (!test_bit(US_FLIDX_RESETTING, &us->dflags)) {
		set_bit(US_FLIDX_ABORTING, &us->dflags);
		usb_stor_stop_transport(us);
	}
	// wait_for_completion() sleeps, so the spinlock has to go first.
	spin_unlock_irq(host->host_lock);
	wait_for_completion(&us->notify);
	return SUCCESS;
}

extern "C" int usb_stor_device_reset(struct scsi_command *srb)
{
	struct usb_stor_device *us = host_to_us(srb->device->host);
	// dev_mutex keeps the reset from overlapping other work done under the same mutex.
	mutex_lock(&us->dev_mutex);
	int result = us->transport_reset(us);
	mutex_unlock(&us->dev_mutex);
	return result < 0 ? FAILED : SUCCESS;
}

extern "C" int usb_stor_bus_reset(struct scsi_command *srb)
{
	struct usb_stor_device *us = host_to_us(srb->device->host);
	return usb_stor_port_reset(us) < 0 ? FAILED : SUCCESS;
}

// Called with the host lock held.
extern "C" void usb_stor_report_device_reset(struct usb_stor_device *us)
{
	struct scsi_host *host = us_to_host(us);
	scsi_report_device_reset(host, 0, 0);
	if (us->fflags & US_FL_SCM_MULT_TARG)
		for (unsigned i = 1; i < host->max_id; i++)
			scsi_report_device_reset(host, 0, i);
}

// Takes the host lock itself, so the caller must not hold it, unlike for
// usb_stor_report_device_reset.
extern "C" void usb_stor_report_bus_reset(struct usb_stor_device *us)
{
	struct scsi_host *host = us_to_host(us);
	spin_lock_irq(host->host_lock);
	scsi_report_bus_reset(host, 0);
	spin_unlock_irq(host->host_lock);
}

extern "C" int usb_stor_slave_alloc(struct scsi_device *sdev)
{
	struct usb_stor_device *us = host_to_us(sdev->host);
	// Many devices answer nothing but the 36 bytes the standard requires.
	sdev->inquiry_len = 36;
	// Controllers move whole packets: buffers start on a sector.
	blk_queue_update_dma_alignment(sdev->request_queue, 511);
	if (us->subclass == US_SC_UFI)
		sdev->target->type_1f_means_no_lun = 1;
	return 0;
}

namespace {

// The flags a disk on a USB bridge needs: most bridges know only the
// commands Windows sends.
void configure_disk(struct scsi_device *sdev, struct usb_stor_device *us)
{
	// Has to precede the FIX_CAPACITY tests below, which read the flag set here. A device already
	// marked CAPACITY_OK keeps its reported size.
	switch (us->pusb_dev->descriptor.idVendor) {
	case 0x0421: // phones and cameras whose firmware reports one sector too many
	case 0x04b0:
	case 0x0a17:
	case 0x22b8:
		if (!(us->fflags & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK)))
			us->fflags |= US_FL_FIX_CAPACITY;
		break;
	}
	if (us->subclass != US_SC_SCSI && us->subclass != US_SC_SCSI_MS6)
		sdev->use_10_for_ms = 1;
	sdev->use_192_bytes_for_3f = 1;
	if (us->fflags & US_FL_NO_WP_DETECT)
		sdev->skip_ms_page_3f = 1;
	sdev->skip_ms_page_8 = 1;
	if (us->fflags & US_FL_FIX_CAPACITY)
		sdev->fix_capacity = 1;
	if (us->fflags & US_FL_CAPACITY_HEURISTICS)
		sdev->guess_capacity = 1;
	// The cap keeps the core from sending commands that belong to later levels, such as REPORT
	// LUNS. Unit and target are lowered together so that they agree.
	if (sdev->scsi_level > SCSI_2)
		sdev->scsi_level = sdev->target->scsi_level = SCSI_2;
	sdev->retry_hwerror = 1;
	sdev->allow_restart = 1;
	sdev->last_sector_bug = 1;
	// Only Bulk-only devices whose capacity no flag has settled get this; the vendors listed above
	// are out, as they carry one of the two capacity flags by now.
	if (us->protocol == US_PR_BULK && !(us->fflags & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK | US_FL_SCM_MULT_TARG)))
		us->use_last_sector_hacks = 1;
}

} // namespace

extern "C" int usb_stor_slave_configure(struct scsi_device *sdev)
{
	struct usb_stor_device *us = host_to_us(sdev->host);
	struct request_queue *q = sdev->request_queue;
	// US_FL_MAX_SECTORS_MIN wins if both flags are set: with 4096-byte pages it gives 4096 >> 9 =
	// 8 sectors instead of 64. The limit is only ever lowered here.
	if (us->fflags & (US_FL_MAX_SECTORS_64 | US_FL_MAX_SECTORS_MIN)) {
		unsigned int max_sectors = (us->fflags & US_FL_MAX_SECTORS_MIN) ? PAGE_SIZE >> 9 : 64;
		if (q->max_sectors > max_sectors)
			blk_queue_max_sectors(q, max_sectors);
	} else if (sdev->type == TYPE_TAPE) {
		// 0x7fffff sectors of 512 bytes is just under 4 GiB, so in practice other queue limits
		// decide the size of a tape transfer.
		blk_queue_max_sectors(q, 0x7fffff);
	}
	if (sdev->type == TYPE_DISK)
		configure_disk(sdev, us);
	else
		sdev->use_10_for_ms = 1;
	// CB and CBI devices that claim no SCSI level often hang on LUN 1.
	if ((us->protocol == US_PR_CB || us->protocol == US_PR_CBI) && sdev->scsi_level == SCSI_UNKNOWN)
		us->max_lun = 0;
	if (us->fflags & US_FL_NOT_LOCKABLE)
		sdev->lockable = 0;
	return 0;
}

// ---- Locally made INQUIRY answers ----

extern "C" void usb_stor_fill_inquiry(struct usb_stor_device *us, unsigned char *data, unsigned int length)
{
	// A shorter buffer could not hold the fields up to byte 35; nothing is copied to the command
	// then.
	if (length < 36)
		return;
	// This bit belongs to the peripheral qualifier and marks a unit that is not connected, so
	// bytes 8 to 35 carry no names or revision.
	if (data[0] & 0x20) {
		memset(data + 8, 0, 28);
	} else {
		const char *vendor = us->unusual_dev->vendorName ? us->unusual_dev->vendorName : "";
		const char *product = us->unusual_dev->productName ? us->unusual_dev->productName : "";
		memset(data + 8, 0, 24);
		// Vendor has 8 bytes and product 16. Longer names are cut, shorter ones keep the zeros
		// from the memset, and no terminator is stored.
		memcpy(data + 8, vendor, min_t(size_t, strlen(vendor), 8));
		memcpy(data + 16, product, min_t(size_t, strlen(product), 16));
		const u16 bcd = us->pusb_dev->descriptor.bcdDevice;
		// One character for each BCD digit, high digit first: bcdDevice 0x0110 becomes "0110".
		data[32] = 0x30 + ((bcd >> 12) & 0x0f);
		data[33] = 0x30 + ((bcd >> 8) & 0x0f);
		data[34] = 0x30 + ((bcd >> 4) & 0x0f);
		data[35] = 0x30 + (bcd & 0x0f);
	}
	// The answer goes to us->srb, so this may run only while the command being answered is in that
	// slot.
	usb_stor_set_xfer_buf(data, length, us->srb);
}

// ---- /proc/scsi/usb-storage/N ----

namespace {

// The index is the bit number in fflags, so the order must follow the US_FL_ values. The null
// entry holds the place of bit 15, which is not printed.
const char *const quirk_names[] = {
	"SINGLE_LUN",	 "NEED_OVERRIDE",   "SCM_MULT_TARG", "FIX_INQUIRY",	    "FIX_CAPACITY",
	"IGNORE_RESIDUE", "BULK32",	     "NOT_LOCKABLE",  "GO_SLOW",		    "NO_WP_DETECT",
	"MAX_SECTORS_64", "IGNORE_DEVICE",   "CAPACITY_HEURISTICS", "MAX_SECTORS_MIN", "BULK_IGNORE_TAG",
	nullptr,	  "CAPACITY_OK",
};

const char *or_else(const char *a, const char *b, const char *c) { return a ? a : b ? b : c; }

// The whole text into buf (size bytes); its length.
int proc_text(struct scsi_host *host, char *buf, int size)
{
	struct usb_stor_device *us = host_to_us(host);
	struct usb_device *udev = us->pusb_dev;
	int n = 0;
	// scnprintf returns what it stored, not what it wanted to store, so n stays below size and
	// text that is too long is cut.
	n += scnprintf(buf + n, size - n, "   Host scsi%d: usb-storage\n", host->host_no);
	n += scnprintf(buf + n, size - n, "       Vendor: %s\n",
		       or_else(udev->manufacturer, us->unusual_dev->vendorName, "Unknown"));
	n += scnprintf(buf + n, size - n, "      Product: %s\n",
		       or_else(udev->product, us->unusual_dev->productName, "Unknown"));
	n += scnprintf(buf + n, size - n, "Serial Number: %s\n", or_else(udev->serial, nullptr, "None"));
	n += scnprintf(buf + n, size - n, "     Protocol: %s\n", us->protocol_name);
	n += scnprintf(buf + n, size - n, "    Transport: %s\n", us->transport_name);
	n += scnprintf(buf + n, size - n, "       Quirks:");
	for (unsigned i = 0; i < ARRAY_SIZE(quirk_names); i++)
		if (quirk_names[i] && (us->fflags & (1ul << i)))
			n += scnprintf(buf + n, size - n, " %s", quirk_names[i]);
	n += scnprintf(buf + n, size - n, "\n");
	return n;
}

} // namespace

// The text is built from the buffer's start and the window handed back
// through start.
extern "C" int usb_stor_proc_info(struct scsi_host *host, char *buffer, char **start, long offset, int length,
				  int write)
{
	// Writes are accepted in full and ignored.
	if (write)
		return length;
	int n = proc_text(host, buffer, PAGE_SIZE - 1024);
	if (offset >= n)
		return 0;
	if (start)
		*start = buffer + offset;
	// With 300 bytes of text, offset 280 and length 50, the reader gets 20 bytes; the next call,
	// at offset 300, returned 0 above and ends the read.
	return min_t(long, n - offset, length);
}

// ---- The "max_sectors" attribute of each unit ----

namespace {

ssize_t max_sectors_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct scsi_device *sdev = to_scsi_device(dev);
	return scnprintf(buf, PAGE_SIZE, "%u\n", sdev->request_queue->max_sectors);
}

ssize_t max_sectors_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct scsi_device *sdev = to_scsi_device(dev);
	// simple_strtoul reports no error, so the first character is checked here; this turns away
	// empty input, signs and leading blanks.
	if (buf[0] < '0' || buf[0] > '9')
		return -EINVAL;
	// Parsed as an unsigned short, as the attribute always was.
	const unsigned short ms = (unsigned short)simple_strtoul(buf, nullptr, 10);
	if (ms > 1024)
		return -EINVAL;
	blk_queue_max_sectors(sdev->request_queue, ms);
	return count;
}

struct device_attribute dev_attr_max_sectors = __ATTR(max_sectors, 0644, max_sectors_show, max_sectors_store);
struct device_attribute *sysfs_device_attr_list[] = {&dev_attr_max_sectors, nullptr};

} // namespace

// max_sectors is the starting limit for a unit; slave_configure and the attribute can change it on
// the unit's own queue.
struct scsi_host_template usb_stor_host_template = {
	.name = "usb-storage",
	.info = usb_stor_host_info,
	.queuecommand = usb_stor_queuecommand,
	.eh_abort_handler = usb_stor_abort,
	.eh_device_reset_handler = usb_stor_device_reset,
	.eh_bus_reset_handler = usb_stor_bus_reset,
	.slave_alloc = usb_stor_slave_alloc,
	.slave_configure = usb_stor_slave_configure,
	.proc_info = usb_stor_proc_info,
	.proc_name = "usb-storage",
	.can_queue = 1,
	.own_id = -1,
	.sg_tablesize = SCSI_MAX_SG_SEGMENTS,
	.max_sectors = 240,
	.cmd_per_lun = 1,
	.clustering = 1,
	.emulated = 1,
	.skip_settle_delay = 1,
	.device_attrs = sysfs_device_attr_list,
};

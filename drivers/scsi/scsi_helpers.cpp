// Stopping and restarting a host's or a unit's I/O, and commands issued
// from kernel code as packet requests through the unit's own queue, so
// that they are ordered with normal I/O and obey the unit's state.
#include <quarn/blkdev.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "scsi_priv.h"

// Pauses and resumes I/O for a host, target or device, and sends SCSI commands that the caller
// waits for. Blocking sets the device state and stops the queue at once, while quiescing sets the
// state and waits for outstanding commands to drain. The command helpers stack up:
// scsi_test_unit_ready, scsi_mode_sense and scsi_mode_select build a command block,
// scsi_execute_req turns raw sense into a parsed header, and scsi_execute fills the request, waits
// and returns its error_status. These helpers sleep, so they need process context.
extern "C" void scsi_block_requests(struct scsi_host *host) { host->self_blocked = 1; }

extern "C" void scsi_unblock_requests(struct scsi_host *host)
{
	// Cleared before the queues run, because scsi_host_queue_ready refuses requests while the flag
	// is set.
	host->self_blocked = 0;
	scsi_run_all_queues(host);
}

extern "C" int scsi_internal_device_block(struct scsi_device *sdev)
{
	int err = scsi_device_set_state(sdev, SDEV_BLOCK);
	// A refused state change leaves the queue running. On success, commands already dispatched are
	// still not waited for.
	if (err)
		return err;
	struct request_queue *q = sdev->request_queue;
	irqsave_guard g(*q->lock);
	blk_stop_queue(q);
	return 0;
}

extern "C" int scsi_internal_device_unblock(struct scsi_device *sdev)
{
	// The state must change before the queue starts: a normal request prepared under SDEV_BLOCK
	// would be deferred again by scsi_prep_state_check.
	int err = scsi_device_set_state(sdev, SDEV_RUNNING);
	if (err)
		return err;
	struct request_queue *q = sdev->request_queue;
	irqsave_guard g(*q->lock);
	blk_start_queue(q);
	return 0;
}

namespace {

void device_block(struct scsi_device *sdev, void *) { (void)scsi_internal_device_block(sdev); }
void device_unblock(struct scsi_device *sdev, void *) { (void)scsi_internal_device_unblock(sdev); }

int target_block(struct device *dev, void *)
{
	if (scsi_is_target_device(dev))
		starget_for_each_device(to_scsi_target(dev), nullptr, device_block);
	return 0;
}

int target_unblock(struct device *dev, void *)
{
	if (scsi_is_target_device(dev))
		starget_for_each_device(to_scsi_target(dev), nullptr, device_unblock);
	return 0;
}

void device_quiesce(struct scsi_device *sdev, void *) { (void)scsi_device_quiesce(sdev); }
void device_resume(struct scsi_device *sdev, void *) { scsi_device_resume(sdev); }

} // namespace

extern "C" void scsi_target_block(struct device *dev)
{
	// dev is a target or the direct parent of targets. device_block drops the failures of single
	// devices, so the caller does not learn of them.
	if (scsi_is_target_device(dev))
		starget_for_each_device(to_scsi_target(dev), nullptr, device_block);
	else
		(void)device_for_each_child(dev, nullptr, target_block);
}

extern "C" void scsi_target_unblock(struct device *dev)
{
	if (scsi_is_target_device(dev))
		starget_for_each_device(to_scsi_target(dev), nullptr, device_unblock);
	else
		(void)device_for_each_child(dev, nullptr, target_unblock);
}

extern "C" int scsi_device_quiesce(struct scsi_device *sdev)
{
	int err = scsi_device_set_state(sdev, SDEV_QUIESCE);
	if (err)
		return err;
	scsi_run_device_queue(sdev->request_queue);
	// Polls until no command is outstanding, running the queue each time so that waiting requests
	// can move on. A signal only shortens the sleep; it does not end the wait.
	while (sdev->device_busy) {
		msleep_interruptible(200);
		scsi_run_device_queue(sdev->request_queue);
	}
	return 0;
}

extern "C" void scsi_device_resume(struct scsi_device *sdev)
{
	if (scsi_device_set_state(sdev, SDEV_RUNNING))
		return;
	scsi_run_device_queue(sdev->request_queue);
}

extern "C" void scsi_target_quiesce(struct scsi_target *starget)
{
	starget_for_each_device(starget, nullptr, device_quiesce);
}

extern "C" void scsi_target_resume(struct scsi_target *starget)
{
	starget_for_each_device(starget, nullptr, device_resume);
}

extern "C" int scsi_execute(struct scsi_device *sdev, const unsigned char *cmd, int data_direction, void *buffer,
			    unsigned bufflen, unsigned char *sense, int timeout, int retries, int flags)
{
	int write = data_direction == DMA_TO_DEVICE;
	struct request *req = blk_get_request(sdev->request_queue, write, __GFP_WAIT);
	int ret = DRIVER_ERROR << 24;
	if (!req)
		return ret;
	if (bufflen && blk_rq_map_kern(sdev->request_queue, req, buffer, bufflen, __GFP_WAIT))
		goto out;
	req->command_length = scsi_command_size(cmd);
	memcpy(req->command, cmd, req->command_length);
	req->sense = sense;
	req->sense_length = 0;
	req->retries = retries;
	req->timeout = timeout;
	req->type = REQ_TYPE_BLOCK_PC;
	// REQ_PREEMPT lets the command pass scsi_prep_state_check in SDEV_QUIESCE and SDEV_BLOCK, and
	// REQ_QUIET keeps scsi_io_completion from printing its errors.
	req->flags |= flags | REQ_QUIET | REQ_PREEMPT;
	// Waits for completion. scsi_io_completion leaves the residual in data_length, so a 96-byte
	// buffer with a residual of 60 has bytes 36 to 95 cleared below.
	blk_execute_rq(req->queue, nullptr, req, 1);
	// What the device did not send is not left stale.
	if (req->data_length > 0 && req->data_length <= bufflen)
		memset(static_cast<char *>(buffer) + bufflen - req->data_length, 0, req->data_length);
	ret = req->error_status;
out:
	blk_put_request(req);
	return ret;
}

extern "C" int scsi_execute_req(struct scsi_device *sdev, const unsigned char *cmd, int data_direction,
				void *buffer, unsigned bufflen, struct scsi_sense_hdr *sshdr, int timeout, int retries)
{
	unsigned char *sense = nullptr;
	if (sshdr) {
		// Zeroed, so that a command that returned no sense yields a header scsi_sense_valid
		// rejects. GFP_NOIO keeps the allocation from starting I/O that could wait on this same
		// device.
		sense = static_cast<unsigned char *>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO));
		if (!sense)
			return DRIVER_ERROR << 24;
	}
	int result = scsi_execute(sdev, cmd, data_direction, buffer, bufflen, sense, timeout, retries, 0);
	if (sshdr)
		scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, sshdr);
	kfree(sense);
	return result;
}

extern "C" int scsi_test_unit_ready(struct scsi_device *sdev, int timeout, int retries,
				    struct scsi_sense_hdr *sshdr_external)
{
	const unsigned char cmd[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
	struct scsi_sense_hdr *sshdr = sshdr_external;
	if (!sshdr)
		sshdr = static_cast<struct scsi_sense_hdr *>(kzalloc(sizeof(*sshdr), GFP_KERNEL));
	int result;
	// Repeats while the device reports a unit attention. With retries at 3 there are at most three
	// rounds, and the shrinking count is also each command's own retry limit. Without a header
	// there is one round, as the sense key cannot be read.
	do {
		result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, sshdr, timeout, retries);
	} while ((driver_byte(result) & DRIVER_SENSE) && sshdr && sshdr->sense_key == UNIT_ATTENTION && --retries);
	if (!sshdr)
		return result;
	// On removable media these sense keys point to changed or absent media, so the result becomes
	// 0 and sdev->changed is set. Callers must look at that flag too, not just at the result.
	if (sdev->removable && (driver_byte(result) & DRIVER_SENSE) && scsi_sense_valid(sshdr) &&
	    (sshdr->sense_key == UNIT_ATTENTION || sshdr->sense_key == NOT_READY)) {
		sdev->changed = 1;
		result = 0;
	}
	if (!sshdr_external)
		kfree(sshdr);
	return result;
}

extern "C" int scsi_mode_sense(struct scsi_device *sdev, int dbd, int modepage, unsigned char *buffer, int len,
			       int timeout, int retries, struct scsi_mode_data *data, struct scsi_sense_hdr *sshdr)
{
	unsigned char cmd[12];
	struct scsi_sense_hdr my_sshdr;
	memset(data, 0, sizeof(*data));
	memset(cmd, 0, sizeof(cmd));
	cmd[1] = dbd & 0x18;
	cmd[2] = modepage;
	if (!sshdr)
		sshdr = &my_sshdr;
	int use_10, header_length, result;
retry:
	use_10 = sdev->use_10_for_ms;
	if (use_10) {
		// The length is raised to cover the header, so buffer needs room for 8 bytes even if the
		// caller passes a smaller len.
		if (len < 8)
			len = 8;
		cmd[0] = MODE_SENSE_10;
		cmd[8] = len;
		header_length = 8;
	} else {
		if (len < 4)
			len = 4;
		cmd[0] = MODE_SENSE;
		cmd[4] = len;
		header_length = 4;
	}
	memset(buffer, 0, len);
	result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, sshdr, timeout, retries);
	// Sense 0x20/0 is an invalid opcode: the device lacks the 10-byte form. Clearing the flag
	// makes the retry, and scsi_mode_select as well, use the 6-byte form, and keeps this branch
	// from being taken twice in a call.
	if (use_10 && !scsi_status_is_good(result) && (driver_byte(result) & DRIVER_SENSE) && scsi_sense_valid(sshdr) &&
	    sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x20 && sshdr->ascq == 0) {
		sdev->use_10_for_ms = 0;
		goto retry;
	}
	if (scsi_status_is_good(result)) {
		if (buffer[0] == 0x86 && buffer[1] == 0x0b && (modepage == 6 || modepage == 8)) {
			// A header that some devices get wrong.
			data->length = 13;
			data->header_length = 0;
		} else if (use_10) {
			// The length field does not count its own two bytes, hence the 2: bytes 0x00 0x1a give
			// 28.
			data->length = (buffer[0] << 8 | buffer[1]) + 2;
			data->medium_type = buffer[2];
			data->device_specific = buffer[3];
			data->longlba = buffer[4] & 1;
			data->block_descriptor_length = buffer[6] << 8 | buffer[7];
			data->header_length = header_length;
		} else {
			data->length = buffer[0] + 1;
			data->medium_type = buffer[1];
			data->device_specific = buffer[2];
			data->block_descriptor_length = buffer[3];
			data->header_length = header_length;
		}
	}
	return result;
}

extern "C" int scsi_mode_select(struct scsi_device *sdev, int pf, int sp, int modepage, unsigned char *buffer,
				int len, int timeout, int retries, struct scsi_mode_data *data,
				struct scsi_sense_hdr *sshdr)
{
	unsigned char cmd[10];
	memset(cmd, 0, sizeof(cmd));
	cmd[1] = (pf ? 0x10 : 0) | (sp ? 0x01 : 0);
	unsigned char *real;
	int total;
	if (sdev->use_10_for_ms) {
		// buffer holds what follows the header, which is built here. The total must fit two length
		// bytes: len 20 gives 28, sent as 0x00 0x1c.
		if (len > 65535 - 8)
			return -EINVAL;
		total = len + 8;
		real = static_cast<unsigned char *>(kmalloc(total, GFP_KERNEL));
		if (!real)
			return -ENOMEM;
		memset(real, 0, 8);
		real[2] = data->medium_type;
		real[3] = data->device_specific;
		real[4] = data->longlba ? 0x01 : 0;
		real[6] = data->block_descriptor_length >> 8;
		real[7] = data->block_descriptor_length;
		memcpy(real + 8, buffer, len);
		cmd[0] = MODE_SELECT_10;
		cmd[7] = total >> 8;
		cmd[8] = total;
	} else {
		// The length byte holds the header too: a longer list would be cut.
		if (len + 4 > 255 || data->block_descriptor_length > 255 || data->longlba)
			return -EINVAL;
		total = len + 4;
		real = static_cast<unsigned char *>(kmalloc(total, GFP_KERNEL));
		if (!real)
			return -ENOMEM;
		real[0] = 0;
		real[1] = data->medium_type;
		real[2] = data->device_specific;
		real[3] = data->block_descriptor_length;
		memcpy(real + 4, buffer, len);
		cmd[0] = MODE_SELECT;
		cmd[4] = total;
	}
	// From here the return value is a SCSI result, while the earlier failures are negative errno
	// values; callers must tell the two apart.
	int ret = scsi_execute_req(sdev, cmd, DMA_TO_DEVICE, real, total, sshdr, timeout, retries);
	kfree(real);
	return ret;
}

// Carrying one command over the wire: the synchronous transfers on the
// record's one URB or scatter-gather request (so that an abort can cancel
// them), the Bulk-Only, Control/Bulk and Control/Bulk/Interrupt
// transports, automatic sense, and recovery by port and device resets.
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/genhd.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>

#include "usb_storage.h"

namespace {

void usb_stor_blocking_completion(struct urb *urb)
{
	complete(static_cast<struct completion *>(urb->context));
}

// Submits the current URB and waits for it, at most timeout jiffies (0:
// no limit): its status (that of the kill when the wait ran out), -EIO
// when the command is being aborted.
int usb_stor_msg_common(struct usb_stor_device *us, int timeout)
{
	if (test_bit(US_FLIDX_ABORTING, &us->dflags))
		return -EIO;
	struct urb *urb = us->current_urb;
	struct completion urb_done;
	init_completion(&urb_done);
	urb->context = &urb_done;
	urb->actual_bytes = 0;
	urb->iso_errors = 0;
	urb->status = 0;
	// cr and iobuf come from the controller's own pools.
	urb->flags = setup_dma_mapped;
	if (urb->buffer == us->iobuf) {
		urb->flags |= dma_mapped;
		urb->buffer_bus_address = us->iobuf_dma;
	}
	urb->setup_bus_address = us->cr_dma;
	if (int status = usb_submit_urb(urb, GFP_NOIO); status)
		return status;
	set_bit(US_FLIDX_URB_ACTIVE, &us->dflags);
	// An abort between the test at the top and here found nothing to stop.
	if (test_bit(US_FLIDX_ABORTING, &us->dflags) && test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags))
		usb_unlink_urb(urb);
	long left = timeout ? wait_for_completion_interruptible_timeout(&urb_done, timeout)
			    : wait_for_completion_interruptible(&urb_done);
	clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags);
	if (left < 0 || (timeout && left == 0))
		usb_kill_urb(urb);
	return urb->status;
}

void fill_setup(struct usb_stor_device *us, u8 request, u8 requesttype, u16 value, u16 index, u16 size)
{
	us->cr->bRequestType = requesttype;
	us->cr->bRequest = request;
	us->cr->wValue = value;
	us->cr->wIndex = index;
	us->cr->wLength = size;
}

} // namespace

extern "C" int usb_stor_control_msg(struct usb_stor_device *us, unsigned int pipe, u8 request, u8 requesttype,
				    u16 value, u16 index, void *data, u16 size, int timeout)
{
	fill_setup(us, request, requesttype, value, index, size);
	usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, reinterpret_cast<unsigned char *>(us->cr), data,
			     size, usb_stor_blocking_completion, nullptr);
	int status = usb_stor_msg_common(us, timeout);
	return status ? status : us->current_urb->actual_bytes;
}

extern "C" int usb_stor_clear_halt(struct usb_stor_device *us, unsigned int pipe)
{
	unsigned int endp = usb_pipeendpoint(pipe);
	if (usb_pipein(pipe))
		endp |= USB_DIR_IN;
	int result = usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
					  USB_ENDPOINT_HALT, endp, nullptr, 0, 3 * HZ);
	if (result >= 0)
		usb_settoggle(us->pusb_dev, usb_pipeendpoint(pipe), usb_pipeout(pipe), 0);
	return result;
}

extern "C" int usb_stor_interpret_urb_result(struct usb_stor_device *us, unsigned int pipe, unsigned int length,
					     int result, unsigned int partial)
{
	switch (result) {
	case 0:
		return partial != length ? USB_STOR_XFER_SHORT : USB_STOR_XFER_GOOD;
	case -EPIPE:
		if (usb_pipecontrol(pipe))
			return USB_STOR_XFER_STALLED;
		if (usb_stor_clear_halt(us, pipe) < 0)
			return USB_STOR_XFER_ERROR;
		return USB_STOR_XFER_STALLED;
	case -EOVERFLOW:
		return USB_STOR_XFER_LONG;
	case -EREMOTEIO:
		return USB_STOR_XFER_SHORT;
	default:
		return USB_STOR_XFER_ERROR;
	}
}

extern "C" int usb_stor_ctrl_transfer(struct usb_stor_device *us, unsigned int pipe, u8 request, u8 requesttype,
				      u16 value, u16 index, void *data, u16 size)
{
	fill_setup(us, request, requesttype, value, index, size);
	usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, reinterpret_cast<unsigned char *>(us->cr), data,
			     size, usb_stor_blocking_completion, nullptr);
	int result = usb_stor_msg_common(us, 0);
	return usb_stor_interpret_urb_result(us, pipe, size, result, us->current_urb->actual_bytes);
}

// The status of a CBI device from its interrupt endpoint.
extern "C" int usb_stor_intr_transfer(struct usb_stor_device *us, void *buf, unsigned int length)
{
	unsigned int pipe = us->recv_intr_pipe;
	unsigned int maxp = usb_maxpacket(us->pusb_dev, pipe, usb_pipeout(pipe));
	if (maxp > length)
		maxp = length;
	// An interval of 0 is no interval a device may give; it polls at once.
	int interval = us->ep_bInterval ? us->ep_bInterval : 1;
	usb_fill_int_urb(us->current_urb, us->pusb_dev, pipe, buf, maxp, usb_stor_blocking_completion, nullptr,
			 interval);
	int result = usb_stor_msg_common(us, 0);
	return usb_stor_interpret_urb_result(us, pipe, length, result, us->current_urb->actual_bytes);
}

extern "C" int usb_stor_bulk_transfer_buf(struct usb_stor_device *us, unsigned int pipe, void *buf,
					  unsigned int length, unsigned int *act_len)
{
	usb_fill_bulk_urb(us->current_urb, us->pusb_dev, pipe, buf, length, usb_stor_blocking_completion, nullptr);
	int result = usb_stor_msg_common(us, 0);
	if (act_len)
		*act_len = us->current_urb->actual_bytes;
	return usb_stor_interpret_urb_result(us, pipe, length, result, us->current_urb->actual_bytes);
}

extern "C" int usb_stor_bulk_transfer_sglist(struct usb_stor_device *us, unsigned int pipe, struct scatterlist *sg,
					     int num_sg, unsigned int length, unsigned int *act_len)
{
	if (test_bit(US_FLIDX_ABORTING, &us->dflags))
		return USB_STOR_XFER_ERROR;
	if (usb_sg_init(&us->current_sg, us->pusb_dev, pipe, 0, sg, num_sg, length, GFP_NOIO))
		return USB_STOR_XFER_ERROR;
	set_bit(US_FLIDX_SG_ACTIVE, &us->dflags);
	if (test_bit(US_FLIDX_ABORTING, &us->dflags) && test_and_clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags))
		usb_sg_cancel(&us->current_sg);
	usb_sg_wait(&us->current_sg);
	clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags);
	int result = us->current_sg.status;
	if (act_len)
		*act_len = us->current_sg.bytes;
	return usb_stor_interpret_urb_result(us, pipe, length, result, us->current_sg.bytes);
}

extern "C" int usb_stor_bulk_srb(struct usb_stor_device *us, unsigned int pipe, struct scsi_command *srb)
{
	unsigned int partial = 0;
	int result = usb_stor_bulk_transfer_sglist(us, pipe, scsi_sglist(srb), scsi_sg_count(srb), scsi_bufflen(srb),
						   &partial);
	scsi_set_resid(srb, scsi_bufflen(srb) - partial);
	return result;
}

extern "C" int usb_stor_bulk_transfer_sg(struct usb_stor_device *us, unsigned int pipe, void *buf,
					 unsigned int length_left, int use_sg, int *residual)
{
	unsigned int partial = 0;
	int result;
	if (use_sg)
		result = usb_stor_bulk_transfer_sglist(us, pipe, static_cast<struct scatterlist *>(buf), use_sg,
						       length_left, &partial);
	else
		result = usb_stor_bulk_transfer_buf(us, pipe, buf, length_left, &partial);
	if (residual)
		*residual = length_left - partial;
	return result;
}

extern "C" void usb_stor_stop_transport(struct usb_stor_device *us)
{
	if (test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags))
		usb_unlink_urb(us->current_urb);
	if (test_and_clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags))
		usb_sg_cancel(&us->current_sg);
}

// ---- Bulk-Only ----

namespace {

// The fixed-format sense blocks the driver makes up itself.
constexpr unsigned char usb_stor_sense_invalidCDB[18] = {0x70, 0, ILLEGAL_REQUEST, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24};
constexpr unsigned char record_not_found[18] = {0x70, 0, MEDIUM_ERROR, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x14};

int bulk_send_cbw(struct scsi_command *srb, struct usb_stor_device *us)
{
	auto *bcb = reinterpret_cast<struct bulk_cb_wrap *>(us->iobuf);
	unsigned int cbwlen = US_BULK_CB_WRAP_LEN;
	// Some bridges want a whole 32-byte packet.
	if (us->fflags & US_FL_BULK32) {
		cbwlen = 32;
		us->iobuf[31] = 0;
	}
	const unsigned int cdb_len = min_t(unsigned int, srb->cmd_len, sizeof(bcb->CDB));
	bcb->Signature = US_BULK_CB_SIGN;
	bcb->DataTransferLength = scsi_bufflen(srb);
	bcb->Flags = srb->sc_data_direction == DMA_FROM_DEVICE ? US_BULK_FLAG_IN : 0;
	bcb->Tag = ++us->tag;
	bcb->Lun = srb->device->lun & 0x0f;
	if (us->fflags & US_FL_SCM_MULT_TARG)
		bcb->Lun |= srb->device->id << 4;
	bcb->Length = cdb_len;
	memset(bcb->CDB, 0, sizeof(bcb->CDB));
	memcpy(bcb->CDB, srb->cmnd, cdb_len);
	return usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, bcb, cbwlen, nullptr);
}

// Reads the status wrapper, again once after an empty packet and once
// more after a stall.
int bulk_read_csw(struct usb_stor_device *us)
{
	unsigned int cswlen = 0;
	void *bcs = us->iobuf;
	int result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
	if (result == USB_STOR_XFER_SHORT && cswlen == 0)
		result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
	if (result == USB_STOR_XFER_STALLED)
		result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, nullptr);
	return result;
}

void bulk_take_residue(struct scsi_command *srb, struct usb_stor_device *us, const struct bulk_cs_wrap *bcs)
{
	unsigned int residue = bcs->Residue;
	const unsigned int transfer_length = scsi_bufflen(srb);
	if (!residue || (us->fflags & US_FL_IGNORE_RESIDUE))
		return;
	// Devices that get the residue of these two wrong get it wrong always.
	if (bcs->Status == US_BULK_STAT_OK && scsi_get_resid(srb) == 0 &&
	    ((srb->cmnd[0] == INQUIRY && transfer_length == 36) ||
	     (srb->cmnd[0] == READ_CAPACITY && transfer_length == 8))) {
		us->fflags |= US_FL_IGNORE_RESIDUE;
		return;
	}
	residue = min(residue, transfer_length);
	scsi_set_resid(srb, max(scsi_get_resid(srb), (int)residue));
}

} // namespace

extern "C" int usb_stor_bulk_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	if (bulk_send_cbw(srb, us) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	// Some slow bridges lose the data phase if it follows at once.
	if (us->fflags & US_FL_GO_SLOW)
		udelay(125);
	bool fake_sense = false;
	if (scsi_bufflen(srb)) {
		unsigned int pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
		int result = usb_stor_bulk_srb(us, pipe, srb);
		if (result == USB_STOR_XFER_ERROR)
			return USB_STOR_TRANSPORT_ERROR;
		if (result == USB_STOR_XFER_LONG)
			fake_sense = true;
	}
	if (bulk_read_csw(us) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	const auto *bcs = reinterpret_cast<const struct bulk_cs_wrap *>(us->iobuf);
	if ((bcs->Tag != us->tag && !(us->fflags & US_FL_BULK_IGNORE_TAG)) || bcs->Status > US_BULK_STAT_PHASE)
		return USB_STOR_TRANSPORT_ERROR;
	// Some devices sign with something else than "USBS", always the same.
	if (!us->bcs_signature)
		us->bcs_signature = bcs->Signature;
	else if (bcs->Signature != us->bcs_signature)
		return USB_STOR_TRANSPORT_ERROR;
	bulk_take_residue(srb, us, bcs);
	switch (bcs->Status) {
	case US_BULK_STAT_OK:
		if (fake_sense) {
			memcpy(srb->sense_buffer, usb_stor_sense_invalidCDB, sizeof(usb_stor_sense_invalidCDB));
			return USB_STOR_TRANSPORT_NO_SENSE;
		}
		return USB_STOR_TRANSPORT_GOOD;
	case US_BULK_STAT_FAIL:
		return USB_STOR_TRANSPORT_FAILED;
	default: // a phase error: only a reset gets the device back in step
		return USB_STOR_TRANSPORT_ERROR;
	}
}

// ---- Control/Bulk and Control/Bulk/Interrupt ----

namespace {

// The command stage and the data stage of both: a transport outcome, or
// -1 to go on; pipe is the data pipe used, 0 if none.
int cb_command_and_data(struct scsi_command *srb, struct usb_stor_device *us, unsigned int *pipe)
{
	*pipe = 0;
	const unsigned int cdb_len = min_t(unsigned int, srb->cmd_len, 16);
	// The command block goes from the DMA-able scratch buffer.
	memcpy(us->iobuf, srb->cmnd, cdb_len);
	int result = usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, US_CBI_ADSC, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0,
					    us->ifnum, us->iobuf, cdb_len);
	if (result == USB_STOR_XFER_STALLED)
		return USB_STOR_TRANSPORT_FAILED;
	if (result != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (scsi_bufflen(srb)) {
		*pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
		result = usb_stor_bulk_srb(us, *pipe, srb);
		if (result == USB_STOR_XFER_STALLED)
			return USB_STOR_TRANSPORT_FAILED;
		if (result > USB_STOR_XFER_STALLED)
			return USB_STOR_TRANSPORT_ERROR;
	}
	return -1;
}

} // namespace

extern "C" int usb_stor_cb_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	unsigned int pipe;
	int outcome = cb_command_and_data(srb, us, &pipe);
	return outcome >= 0 ? outcome : USB_STOR_TRANSPORT_GOOD;
}

extern "C" int usb_stor_cbi_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	unsigned int pipe;
	int outcome = cb_command_and_data(srb, us, &pipe);
	if (outcome >= 0)
		return outcome;
	if (usb_stor_intr_transfer(us, us->iobuf, 2) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (us->subclass == US_SC_UFI) {
		// UFI devices report the status of these two only through sense.
		if (srb->cmnd[0] == REQUEST_SENSE || srb->cmnd[0] == INQUIRY)
			return USB_STOR_TRANSPORT_GOOD;
		outcome = us->iobuf[0] ? USB_STOR_TRANSPORT_FAILED : USB_STOR_TRANSPORT_GOOD;
	} else if (us->iobuf[0]) {
		outcome = USB_STOR_TRANSPORT_FAILED;
	} else {
		switch (us->iobuf[1] & 0x0f) {
		case 0x00:
			return USB_STOR_TRANSPORT_GOOD;
		case 0x01:
			outcome = USB_STOR_TRANSPORT_FAILED;
			break;
		default:
			return USB_STOR_TRANSPORT_ERROR;
		}
	}
	if (outcome == USB_STOR_TRANSPORT_FAILED && pipe)
		usb_stor_clear_halt(us, pipe);
	return outcome;
}

extern "C" int usb_stor_bulk_max_lun(struct usb_stor_device *us)
{
	us->iobuf[0] = 0;
	int result = usb_stor_control_msg(us, us->recv_ctrl_pipe, US_BULK_GET_MAX_LUN,
					  USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf, 1,
					  10 * HZ);
	return result > 0 ? us->iobuf[0] : 0;
}

// ---- Resets ----

extern "C" int usb_stor_reset_common(struct usb_stor_device *us, u8 request, u8 requesttype, u16 value, u16 index,
				     void *data, u16 size)
{
	if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags))
		return -EIO;
	int result = usb_stor_control_msg(us, us->send_ctrl_pipe, request, requesttype, value, index, data, size, 5 * HZ);
	if (result < 0)
		return result;
	// The device gets time to recover, unless it goes away meanwhile.
	long left = wait_event_interruptible_timeout(us->delay_wait, test_bit(US_FLIDX_DISCONNECTING, &us->dflags),
						     6 * HZ);
	(void)left;
	if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags))
		return -EIO;
	int result_in = usb_stor_clear_halt(us, us->recv_bulk_pipe);
	int result_out = usb_stor_clear_halt(us, us->send_bulk_pipe);
	return result_in < 0 ? result_in : result_out;
}

extern "C" int usb_stor_bulk_reset(struct usb_stor_device *us)
{
	return usb_stor_reset_common(us, US_BULK_RESET_REQUEST, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum,
				     nullptr, 0);
}

extern "C" int usb_stor_cb_reset(struct usb_stor_device *us)
{
	// SEND DIAGNOSTIC with the self-test bit: the class's reset.
	memset(us->iobuf, 0xff, 12);
	us->iobuf[0] = 0x1d;
	us->iobuf[1] = 0x04;
	return usb_stor_reset_common(us, US_CBI_ADSC, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf, 12);
}

extern "C" int usb_stor_port_reset(struct usb_stor_device *us)
{
	// 1: the lock was taken here; 0: the caller, binding, holds it.
	int rc_lock = usb_lock_device_for_reset(us->pusb_dev, us->pusb_intf);
	if (rc_lock < 0)
		return rc_lock;
	int result = test_bit(US_FLIDX_DISCONNECTING, &us->dflags) ? -EIO : usb_reset_device(us->pusb_dev);
	if (rc_lock)
		usb_unlock_device(us->pusb_dev);
	return result;
}

// ---- Invoking the transport ----

namespace {

// The disk's size in its own sectors, 0 if the command is not for a disk.
u64 disk_sectors(struct scsi_command *srb)
{
	struct gendisk *disk = srb->request ? srb->request->disk : nullptr;
	unsigned int per = srb->device->sector_size >> 9;
	return disk && per ? get_capacity(disk) / per : 0;
}

} // namespace

// Some devices fail reads of their last sector until retried; one that
// never answers gets the sense of a missing record after three tries.
extern "C" void usb_stor_last_sector_fixup(struct scsi_command *srb, struct usb_stor_device *us)
{
	if (!us->use_last_sector_hacks)
		return;
	if (srb->cmnd[0] == READ_10 || srb->cmnd[0] == WRITE_10) {
		const u32 sector = (u32)srb->cmnd[2] << 24 | (u32)srb->cmnd[3] << 16 | (u32)srb->cmnd[4] << 8 | srb->cmnd[5];
		if (sector + 1ull == disk_sectors(srb)) {
			if (srb->result == SAM_STAT_GOOD && scsi_get_resid(srb) == 0) {
				us->use_last_sector_hacks = 0;
			} else {
				if (++us->last_sector_retries < 3)
					return;
				srb->result = SAM_STAT_CHECK_CONDITION;
				memcpy(srb->sense_buffer, record_not_found, sizeof(record_not_found));
			}
		}
	}
	if (srb->cmnd[0] != TEST_UNIT_READY)
		us->last_sector_retries = 0;
}

// ---- Invoking the transport ----

namespace {

// DID_ERROR with the suggestion to retry: too little data came.
constexpr int underflow_result = DID_ERROR << 16 | 0x10 << 24;

// Runs REQUEST SENSE in the command's place: the sense transport's
// outcome, the sense in the command's sense buffer.
int fetch_sense(struct scsi_command *srb, struct usb_stor_device *us)
{
	struct scsi_eh_save ses;
	scsi_eh_prep_cmnd(srb, &ses, nullptr, 0, US_SENSE_SIZE);
	// Command sets of six-byte commands get the six-byte form.
	if (us->subclass == US_SC_RBC || us->subclass == US_SC_SCSI || us->subclass == US_SC_SCSI_MS6)
		srb->cmd_len = 6;
	else
		srb->cmd_len = 12;
	scsi_set_resid(srb, 0);
	int outcome = us->transport(srb, us);
	scsi_eh_restore_cmnd(srb, &ses);
	return outcome;
}

// After a transport failure: a port reset, and if that fails, the
// transport's own reset.
void handle_errors(struct scsi_command *srb, struct usb_stor_device *us)
{
	struct scsi_host *host = us_to_host(us);
	spin_lock_irq(host->host_lock);
	set_bit(US_FLIDX_RESETTING, &us->dflags);
	clear_bit(US_FLIDX_ABORTING, &us->dflags);
	spin_unlock_irq(host->host_lock);
	// The port reset's pre_reset hook takes the mutex itself.
	mutex_unlock(&us->dev_mutex);
	int result = usb_stor_port_reset(us);
	mutex_lock(&us->dev_mutex);
	if (result < 0) {
		spin_lock_irq(host->host_lock);
		usb_stor_report_device_reset(us);
		spin_unlock_irq(host->host_lock);
		us->transport_reset(us);
	}
	clear_bit(US_FLIDX_RESETTING, &us->dflags);
	usb_stor_last_sector_fixup(srb, us);
}

// Good, check condition with sense, or a host error; false when the
// command ended in a way that needs recovery.
bool judge(struct scsi_command *srb, struct usb_stor_device *us, int outcome, bool *recover)
{
	*recover = true;
	if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
		srb->result = DID_ABORT << 16;
		return false;
	}
	if (outcome == USB_STOR_TRANSPORT_ERROR) {
		srb->result = DID_ERROR << 16;
		return false;
	}
	if (outcome == USB_STOR_TRANSPORT_NO_SENSE) {
		srb->result = SAM_STAT_CHECK_CONDITION;
		return true;
	}
	srb->result = SAM_STAT_GOOD;
	// CB devices say how a command went only through sense.
	bool need_sense = outcome == USB_STOR_TRANSPORT_FAILED ||
			  ((us->protocol == US_PR_CB || us->protocol == US_PR_DPCM_USB) &&
			   srb->sc_data_direction != DMA_FROM_DEVICE);
	if (!need_sense)
		return true;
	int sense_outcome = fetch_sense(srb, us);
	if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
		srb->result = DID_ABORT << 16;
		return false;
	}
	if (sense_outcome != USB_STOR_TRANSPORT_GOOD) {
		srb->result = DID_ERROR << 16;
		*recover = !(us->fflags & US_FL_SCM_MULT_TARG);
		return false;
	}
	srb->result = SAM_STAT_CHECK_CONDITION;
	const unsigned char *sense = srb->sense_buffer;
	if (outcome == USB_STOR_TRANSPORT_GOOD && (sense[2] & 0xaf) == 0 && sense[12] == 0 && sense[13] == 0) {
		srb->result = SAM_STAT_GOOD;
		srb->sense_buffer[0] = 0;
	}
	return true;
}

} // namespace

extern "C" void usb_stor_invoke_transport(struct scsi_command *srb, struct usb_stor_device *us)
{
	scsi_set_resid(srb, 0);
	int outcome = us->transport(srb, us);
	bool recover;
	if (!judge(srb, us, outcome, &recover)) {
		if (recover)
			handle_errors(srb, us);
		return;
	}
	if (srb->result == SAM_STAT_GOOD && outcome != USB_STOR_TRANSPORT_NO_SENSE &&
	    scsi_bufflen(srb) - scsi_get_resid(srb) < srb->underflow)
		srb->result = underflow_result;
	usb_stor_last_sector_fixup(srb, us);
}
